// A mutable dictionary that several threads may use at once.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/Object.h"
#include "platform/Value.h"

// Keys and values are KVX_Values (a key may be a string or an object; objects
// compare by identity). Every operation holds the lock for its whole duration
// and calls nothing outside the dictionary while holding it.
class KVX_ThreadSafeMutableDictionary : public KVX_Object {
public:
    // Plain construction also gets an empty backing dictionary, so the object is usable.
    [[nodiscard]] static std::shared_ptr<KVX_ThreadSafeMutableDictionary> dictionary();
    [[nodiscard]] static std::shared_ptr<KVX_ThreadSafeMutableDictionary> dictionaryWithCapacity(size_t capacity);

    // Read under the lock; may be stale by the time the caller uses it.
    size_t count() const;
    // The caller gets its own reference: a removal right after the look-up leaves the value usable.
    KVX_Value objectForKey(const KVX_Value& key) const;
    // A snapshot of the keys taken under the lock, so enumerating it never races with changes.
    std::vector<KVX_Value> keyEnumerator() const;
    // Stores the pair when both are present; otherwise nothing.
    void setObject(const KVX_Value& value, const KVX_Value& key);
    // A key of none is ignored.
    void removeObjectForKey(const KVX_Value& key);
    // setObject when the value is present, removeObjectForKey when it is none.
    void setValue(const KVX_Value& value, const KVX_Value& key);

private:
    KVX_ThreadSafeMutableDictionary() = default;
    std::map<KVX_Value, KVX_Value> realDictionary;
    mutable std::mutex lock;
};
