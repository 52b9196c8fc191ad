/*
 * Guards one ordered map with one mutex, so that each method reading or changing the map does so
 * in a single step as seen by other threads. Look-ups hand out copies, never references into the
 * map. setValue takes no lock itself but passes on to setObject or removeObjectForKey; the mutex
 * is not recursive, so calling either with the lock held would deadlock.
 */
#include "async/ThreadSafeMutableDictionary.h"

std::shared_ptr<KVX_ThreadSafeMutableDictionary> KVX_ThreadSafeMutableDictionary::dictionary() {
    return std::shared_ptr<KVX_ThreadSafeMutableDictionary>(new KVX_ThreadSafeMutableDictionary());
}

std::shared_ptr<KVX_ThreadSafeMutableDictionary> KVX_ThreadSafeMutableDictionary::dictionaryWithCapacity(size_t) {
    return dictionary();  // an ordered map has no capacity to reserve
}

size_t KVX_ThreadSafeMutableDictionary::count() const {
    std::lock_guard guard(lock);
    return realDictionary.size();
}

KVX_Value KVX_ThreadSafeMutableDictionary::objectForKey(const KVX_Value& key) const {
    std::lock_guard guard(lock);
    auto it = realDictionary.find(key);
    // A missing key gives none. That is unambiguous, because setObject refuses to store none.
    return it == realDictionary.end() ? KVX_Value() : it->second;
}

std::vector<KVX_Value> KVX_ThreadSafeMutableDictionary::keyEnumerator() const {
    std::lock_guard guard(lock);
    std::vector<KVX_Value> keys;
    keys.reserve(realDictionary.size());
    for (auto& [k, v] : realDictionary) keys.push_back(k);
    return keys;
}

void KVX_ThreadSafeMutableDictionary::setObject(const KVX_Value& value, const KVX_Value& key) {
    if (value.isNone() || key.isNone()) return;
    KVX_Value previous;  // released after the lock, so a value's destructor never runs under it
    std::lock_guard guard(lock);
    auto [it, inserted] = realDictionary.try_emplace(key, value);
    if (!inserted) {
        previous = std::move(it->second);
        it->second = value;
    }
}

void KVX_ThreadSafeMutableDictionary::removeObjectForKey(const KVX_Value& key) {
    if (key.isNone()) return;
    // Declared outside the inner block so that the removed value is released only after the lock
    // has been given up.
    KVX_Value previous;
    {
        std::lock_guard guard(lock);
        auto it = realDictionary.find(key);
        if (it == realDictionary.end()) return;
        previous = std::move(it->second);
        realDictionary.erase(it);
    }
}

void KVX_ThreadSafeMutableDictionary::setValue(const KVX_Value& value, const KVX_Value& key) {
    if (value.isNone())
        removeObjectForKey(key);
    else
        setObject(value, key);
}
