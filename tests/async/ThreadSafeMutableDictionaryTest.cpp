/*
 * Tests a shared, mutable dictionary of KVX_Value keys and values, first from one thread and then
 * from several. The early tests fix the rules for single calls: what a none key or value does, how
 * object keys compare, and that a key list is a copy. The later ones cover ownership across
 * threads: a dropped value is released outside the lock, and a value already read outlives its
 * removal. The last test runs adds, reads, removals and enumeration at the same time and compares
 * the final keys with a list built by hand. Payload and OnDestroy are the stored objects that make
 * these effects visible.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "async/ThreadSafeMutableDictionary.h"
#include "support/ValuePrinting.h"

namespace {

using Dictionary = KVX_ThreadSafeMutableDictionary;

// Two payloads with equal text also have equal descriptions, so only their identity tells them
// apart as keys.
class Payload : public KVX_Object {
public:
    explicit Payload(std::string text) : text(std::move(text)) {}
    std::string description() const override { return "<payload " + text + ">"; }
    const std::string text;
};

// Runs a callback when destroyed, to see what runs while the dictionary drops a value.
class OnDestroy : public KVX_Object {
public:
    explicit OnDestroy(std::function<void()> f) : f_(std::move(f)) {}
    // The callback runs in the destructor body, while f_ and all it captured still exist; the
    // captures go only afterwards. It must not throw, since a destructor is noexcept by default.
    ~OnDestroy() override { f_(); }

private:
    std::function<void()> f_;
};

// Sorts a copy of the key list, so that a test can compare whole lists without relying on the
// order in which the dictionary gives its keys.
std::vector<KVX_Value> sortedKeys(const Dictionary& d) {
    auto keys = d.keyEnumerator();
    std::sort(keys.begin(), keys.end());
    return keys;
}

TEST(ThreadSafeMutableDictionaryTest, EitherConstructionGivesAUsableDictionary) {
    for (auto d : {Dictionary::dictionary(), Dictionary::dictionaryWithCapacity(10)}) {
        ASSERT_NE(d, nullptr);
        // A capacity of 10 still gives a count of 0: it is not a number of entries.
        EXPECT_EQ(d->count(), 0u);
        d->setObject(KVX_Value(1), KVX_Value("one"));
        EXPECT_EQ(d->count(), 1u);
        EXPECT_EQ(d->objectForKey(KVX_Value("one")), KVX_Value(1));
        EXPECT_TRUE(d->objectForKey(KVX_Value("two")).isNone());
    }
}

TEST(ThreadSafeMutableDictionaryTest, StoringWithNoneChangesNothing) {
    auto d = Dictionary::dictionary();
    d->setObject(KVX_Value("kept"), KVX_Value("k"));
    // The cases run in order on one dictionary, so a change made by one would also fail those
    // after it. The first aims at the key that exists: setObject with none must leave "kept" in
    // place, where setValue with none would remove it.
    struct Case {
        const char* name;
        std::function<void()> change;
    } cases[] = {
        {"none value", [&] { d->setObject(KVX_Value(), KVX_Value("k")); }},
        {"none key", [&] { d->setObject(KVX_Value("v"), KVX_Value()); }},
        {"both none", [&] { d->setObject(KVX_Value(), KVX_Value()); }},
        {"remove with none key", [&] { d->removeObjectForKey(KVX_Value()); }},
        {"remove an absent key", [&] { d->removeObjectForKey(KVX_Value("absent")); }},
        {"set none value for a none key", [&] { d->setValue(KVX_Value(), KVX_Value()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NO_THROW(c.change());
        EXPECT_EQ(sortedKeys(*d), std::vector<KVX_Value>{KVX_Value("k")});
        // The key list alone would not show a value that was replaced under the same key.
        EXPECT_EQ(d->objectForKey(KVX_Value("k")), KVX_Value("kept"));
    }
}

TEST(ThreadSafeMutableDictionaryTest, SetValueStoresOrRemoves) {
    auto d = Dictionary::dictionary();
    d->setValue(KVX_Value(1), KVX_Value("k"));
    // Storing under the same key replaces the value and adds no entry, so the one removal below
    // brings the count to 0.
    d->setValue(KVX_Value(2), KVX_Value("k"));
    EXPECT_EQ(d->objectForKey(KVX_Value("k")), KVX_Value(2));
    d->setValue(KVX_Value(), KVX_Value("k"));
    EXPECT_EQ(d->count(), 0u);
    EXPECT_TRUE(d->objectForKey(KVX_Value("k")).isNone());
}

TEST(ThreadSafeMutableDictionaryTest, ObjectKeysCompareByIdentity) {
    auto d = Dictionary::dictionary();
    auto first = std::make_shared<Payload>("same");
    auto second = std::make_shared<Payload>("same");
    d->setObject(KVX_Value(1), KVX_Value(first));
    d->setObject(KVX_Value(2), KVX_Value(second));
    // This string equals the description of both payloads. It still makes a third entry, so an
    // object key is not matched by its description.
    d->setObject(KVX_Value(3), KVX_Value("<payload same>"));
    EXPECT_EQ(d->count(), 3u);
    EXPECT_EQ(d->objectForKey(KVX_Value(first)), KVX_Value(1));
    EXPECT_EQ(d->objectForKey(KVX_Value(second)), KVX_Value(2));
}

TEST(ThreadSafeMutableDictionaryTest, KeyEnumeratorIsASnapshot) {
    auto d = Dictionary::dictionary();
    for (const char* k : {"a", "b", "c"}) d->setObject(KVX_Value(true), KVX_Value(k));
    auto keys = d->keyEnumerator();
    for (const auto& k : keys) d->removeObjectForKey(k);  // changing the dictionary while walking the keys
    // Added after the snapshot was taken, so "d" must show up in the dictionary but not in keys.
    d->setObject(KVX_Value(true), KVX_Value("d"));
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<KVX_Value>{KVX_Value("a"), KVX_Value("b"), KVX_Value("c")}));
    EXPECT_EQ(sortedKeys(*d), std::vector<KVX_Value>{KVX_Value("d")});
}

// A value the dictionary lets go of is released after its lock, so its destructor may use the
// dictionary (a tracked transaction may untrack others as it goes). Run on another thread with a
// deadline, so a lock held across the release fails the test instead of hanging it.
TEST(ThreadSafeMutableDictionaryTest, ReleasedValuesMayUseTheDictionary) {
    auto d = Dictionary::dictionary();
    // The detached thread may outlive this test when the deadline passes, so it shares ownership
    // of the promise and the dictionary instead of referring to locals.
    auto done = std::make_shared<std::promise<std::vector<size_t>>>();
    auto result = done->get_future();
    std::thread([d, done] {
        std::vector<size_t> countsSeen;
        // The callback holds a reference to countsSeen, so all three values must be gone before
        // the thread function returns. Each stored callback also owns the dictionary that holds
        // it, a cycle that ends when its entry is dropped.
        auto record = [&countsSeen, d] { countsSeen.push_back(d->count()); };
        d->setObject(KVX_Value(std::make_shared<OnDestroy>(record)), KVX_Value("replaced"));
        d->setObject(KVX_Value(std::make_shared<OnDestroy>(record)), KVX_Value("removed"));
        d->setObject(KVX_Value(std::make_shared<OnDestroy>(record)), KVX_Value("unset"));
        // Replacing keeps three entries, so the first callback sees 3. The removal leaves 2 and
        // the unset leaves 1, which shows that each value is released after its entry has changed.
        d->setObject(KVX_Value(1), KVX_Value("replaced"));
        d->removeObjectForKey(KVX_Value("removed"));
        d->setValue(KVX_Value(), KVX_Value("unset"));
        done->set_value(countsSeen);
    }).detach();
    // An ASSERT, because get() below would block for as long as the result is missing.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "a value was released while the dictionary's lock was held";
    EXPECT_EQ(result.get(), (std::vector<size_t>{3, 2, 1}));
}

TEST(ThreadSafeMutableDictionaryTest, ValueStaysUsableAfterAnotherThreadRemovesIt) {
    auto d = Dictionary::dictionary();
    std::weak_ptr<Payload> watch;
    {
        // The local pointer ends with this block, which leaves the dictionary as the owner of the
        // payload.
        auto payload = std::make_shared<Payload>("alive");
        watch = payload;
        d->setObject(KVX_Value(payload), KVX_Value("key"));
    }
    KVX_Value held = d->objectForKey(KVX_Value("key"));
    // The join makes the removal complete before anything below is checked.
    std::thread([d] { d->removeObjectForKey(KVX_Value("key")); }).join();

    EXPECT_EQ(d->count(), 0u);
    auto payload = held.objectAs<Payload>();
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->text, "alive");
    // At this point payload and held are the remaining owners known to the test; both must let go
    // before watch can expire.
    payload.reset();
    held = KVX_Value();
    EXPECT_TRUE(watch.expired()) << "the dictionary kept a value it no longer holds";
}

// Threads add their own keys, read them back, drop every odd one and enumerate all the while.
TEST(ThreadSafeMutableDictionaryTest, ConcurrentAddsAndRemovesOfDistinctKeysLeaveTheExpectedEntries) {
    constexpr int kThreads = 4, kKeys = 200;
    auto d = Dictionary::dictionaryWithCapacity(10);
    auto key = [](int t, int k) { return KVX_Value("t" + std::to_string(t) + "-" + std::to_string(k)); };
    std::vector<std::thread> threads;
    // Each thread writes its own element, so the counters need no lock.
    std::vector<int> misreads(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // After this loop just the odd keys are left: k = 1 stores key 1 and removes key 0, k
            // = 3 stores key 3 and removes key 2, and so on.
            for (int k = 0; k < kKeys; ++k) {
                d->setObject(KVX_Value(std::make_shared<Payload>(std::to_string(k))), key(t, k));
                if (k % 2) d->setValue(KVX_Value(), key(t, k - 1));  // removed, then stored again below
            }
            for (int k = 0; k < kKeys; ++k) {
                // Even keys come back here before they are read, so every read in this loop must
                // succeed. The odd ones go right after their read, which leaves 100 even keys per
                // thread, 400 in all.
                if (k % 2 == 0) d->setObject(KVX_Value(std::make_shared<Payload>(std::to_string(k))), key(t, k));
                auto p = d->objectForKey(key(t, k)).objectAs<Payload>();
                // The text must be the key's own number, so a value stored under a wrong key
                // counts as a misread just like a missing one.
                if (!p || p->text != std::to_string(k)) ++misreads[t];
                if (k % 2) d->removeObjectForKey(key(t, k));
                // Runs at k = 0, 50, 100 and 150 while other threads may be changing entries; the
                // results are dropped, as no exact count can be expected yet.
                if (k % 50 == 0) (void)d->keyEnumerator(), (void)d->count();
            }
        });
    }
    for (auto& t : threads) t.join();

    std::vector<KVX_Value> expected;
    for (int t = 0; t < kThreads; ++t)
        for (int k = 0; k < kKeys; k += 2) expected.push_back(key(t, k));
    // Sorted in the same way as sortedKeys, so both lists have the same order whatever the
    // comparison of values is.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(misreads, std::vector<int>(kThreads, 0));
    EXPECT_EQ(d->count(), expected.size());
    EXPECT_EQ(sortedKeys(*d), expected);
}

}  // namespace
