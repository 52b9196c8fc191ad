/*
 * Checks how KVX_NotificationCenter delivers posts, chiefly through observers that append a mark
 * to a string, so that one comparison shows who ran and in what order. The observation returned by
 * addObserver owns the registration: once it is destroyed the observer is gone, so the tests hold
 * each one in a local for as long as it must listen. Posting is synchronous, which is why the
 * strings can be compared right after a post returns.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/Notification.h"

namespace {

using Observed = std::shared_ptr<KVX_Notification>;

// In addObserver a nullopt name or a null sender matches anything, whereas a post with a null
// sender does not reach an observer that asks for a certain one. So "Y" from sender reaches
// observers 2 and 4, giving "24", and "Z" without a sender reaches none, not even observer 2,
// which takes every name.
TEST(NotificationTest, ObserversRunInRegistrationOrderFilteredByNameAndSender) {
    KVX_NotificationCenter center;
    auto sender = std::make_shared<KVX_Object>(), another = std::make_shared<KVX_Object>();
    std::string calls;
    auto o1 = center.addObserver("X", nullptr, [&](const Observed&) { calls += "1"; });
    auto o2 = center.addObserver(std::nullopt, sender.get(), [&](const Observed&) { calls += "2"; });
    auto o3 = center.addObserver("X", sender.get(), [&](const Observed&) { calls += "3"; });
    auto o4 = center.addObserver("Y", nullptr, [&](const Observed&) { calls += "4"; });
    struct Case {
        const char* name;
        std::shared_ptr<KVX_Object> sender;
        const char* expected;
    };
    const Case cases[] = {{"X", sender, "123"}, {"X", another, "1"}, {"Y", sender, "24"}, {"Z", nullptr, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        center.postNotificationName(c.name, c.sender);
        EXPECT_EQ(calls, c.expected);
    }
}

// A poster skips building what nobody would receive: the answer must follow every way an
// observer can match (by name, of every name, whatever the sender) and its removal.
TEST(NotificationTest, HasObserversForNameFollowsRegistrations) {
    KVX_NotificationCenter center;
    auto sender = std::make_shared<KVX_Object>();
    EXPECT_FALSE(center.hasObserversForName("X"));
    // The query takes no sender, so an observer restricted to one sender still counts: some post
    // of "X" could reach it.
    auto named = center.addObserver("X", sender.get(), [](const Observed&) {});
    EXPECT_TRUE(center.hasObserversForName("X"));
    EXPECT_FALSE(center.hasObserversForName("Y"));
    auto every = center.addObserver(std::nullopt, nullptr, [](const Observed&) {});
    EXPECT_TRUE(center.hasObserversForName("Y"));
    every.remove();
    EXPECT_FALSE(center.hasObserversForName("Y"));
    named.remove();
    EXPECT_FALSE(center.hasObserversForName("X"));
}

TEST(NotificationTest, RemovalTakesEffectWithinTheSamePost) {
    KVX_NotificationCenter center;
    std::string calls;
    // Declared ahead of the lambdas that capture them by reference; both are assigned before the
    // first post, when remove() is first called on them.
    KVX_NotificationObservation second, third;
    auto first = center.addObserver("N", nullptr, [&](const Observed&) {
        calls += "1";
        third.remove();  // a later observer of this very post
    });
    second = center.addObserver("N", nullptr, [&](const Observed&) {
        calls += "2";
        second.remove();  // itself, while it runs
    });
    third = center.addObserver("N", nullptr, [&](const Observed&) { calls += "3"; });
    // The first post gives "12", since observer 3 is removed before its turn. The second gives "1"
    // alone, and its third.remove() meets an observation already removed, which must do no harm.
    center.postNotificationName("N", nullptr);
    center.postNotificationName("N", nullptr);
    EXPECT_EQ(calls, "121");

    {
        auto scoped = center.addObserver("N", nullptr, [&](const Observed&) { calls += "s"; });
        KVX_NotificationObservation moved = std::move(scoped);  // the registration moves with it
        center.postNotificationName("N", nullptr);
    }
    center.postNotificationName("N", nullptr);
    EXPECT_EQ(calls, "1211s1");
}

TEST(NotificationTest, ObserversRunInThePostingThreadOutsideTheCentresLock) {
    KVX_NotificationCenter center;
    std::thread::id observedIn;
    std::string calls;
    KVX_NotificationObservation late;
    auto outer = center.addObserver("Outer", nullptr, [&](const Observed& n) {
        observedIn = std::this_thread::get_id();
        calls += "outer:" + n->userInfo()->objectForKey("k").stringValue() + ";";
        // Would deadlock if the centre held its lock while calling observers.
        late = center.addObserver("Inner", nullptr, [&](const Observed&) { calls += "inner;"; });
        center.postNotificationName("Inner", nullptr);
    });
    std::thread::id poster;
    std::thread([&] {
        poster = std::this_thread::get_id();
        center.postNotificationName("Outer", nullptr, KVX_Dictionary{{"k", "v"}});
    }).join();
    // join() has returned, so what the thread wrote can be read here without a lock.
    EXPECT_EQ(observedIn, poster);
    EXPECT_EQ(calls, "outer:v;inner;");
}

}  // namespace
