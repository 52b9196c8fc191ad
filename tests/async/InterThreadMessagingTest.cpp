// Calls and notifications carried out inside another thread.
#include "async/InterThreadMessaging.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/AsyncTestSupport.h"

using namespace kvxtest;

namespace {

// Exercises requests that one thread sends to another: method calls and notifications go through
// the target thread's message port and are carried out by its run loop. Receiver is the target of
// the calls and logs each one with the thread it ran in. A thread must be prepared before it can
// receive; LoopThread supplies one that is ready and running, while some tests prepare their own
// thread. Tests wait on a counter before they compare results, because sending does not wait for
// the request to run.
class Receiver : public KVX_Object {
public:
    void ping() { record("ping"); }
    void one(std::string a) { record(a); }
    void two(std::string a, std::string b) { record(a + b); }
    void record(const std::string& what) {
        std::lock_guard lock(mutex);
        calls.push_back(what);
        threads.push_back(KVX_Thread::currentThread());
        // Raised last, with the lock still held: a test that waits for count and then takes mutex
        // finds the matching entries in both vectors.
        count.add();
    }
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<std::shared_ptr<KVX_Thread>> threads;
    Counter count;
};

}  // namespace

TEST(InterThreadMessagingTest, CallsRunInTheTargetThreadInSendingOrder) {
    LoopThread target;
    auto receiver = std::make_shared<Receiver>();
    KVX__ay_performSelector(receiver, &Receiver::ping, target.thread());
    KVX__ay_performSelector(receiver, &Receiver::one, std::string("a"), target.thread());
    // The limit date bounds the wait for room in the port, and a send with a date must keep its
    // place behind those sent without one.
    KVX__ay_performSelector(receiver, &Receiver::two, std::string("b"), std::string("c"), target.thread(),
                            KVX_Date::dateWithTimeIntervalSinceNow(5));
    ASSERT_TRUE(receiver->count.waitFor(3));
    std::lock_guard lock(receiver->mutex);
    EXPECT_EQ(receiver->calls, (std::vector<std::string>{"ping", "a", "bc"}));
    for (auto& t : receiver->threads) EXPECT_EQ(t, target.thread());
}

TEST(InterThreadMessagingTest, SeveralSendersLoseNothingAndKeepEachSendersOrder) {
    LoopThread target;
    auto receiver = std::make_shared<Receiver>();
    constexpr int kSenders = 4, kEach = 500;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([&, s] {
            for (int i = 0; i < kEach; ++i)
                KVX__ay_performSelector(receiver, &Receiver::one, std::to_string(s) + ":" + std::to_string(i),
                                        target.thread());
        });
    for (auto& t : senders) t.join();
    ASSERT_TRUE(receiver->count.waitFor(kSenders * kEach));
    std::vector<int> next(kSenders, 0);
    std::lock_guard lock(receiver->mutex);
    for (auto& c : receiver->calls) {
        int s = std::stoi(c.substr(0, c.find(':')));
        // next[s] is the number expected from sender s. With "2:0", "0:0", "2:1", next[2] goes 0,
        // 1, 2 whatever the other senders mix in between; a lost or swapped call breaks the match.
        EXPECT_EQ(std::stoi(c.substr(c.find(':') + 1)), next[s]++);
    }
    EXPECT_EQ(next, std::vector<int>(kSenders, kEach));
}

TEST(InterThreadMessagingTest, ANotificationIsPostedInTheTargetThread) {
    LoopThread target;
    Counter heardCount;
    std::shared_ptr<KVX_Thread> heardIn;
    auto sender = std::make_shared<Receiver>();
    auto observation = KVX_NotificationCenter::defaultCenter().addObserver(
        "TestNotification", sender.get(), [&](const std::shared_ptr<KVX_Notification>& n) {
            // Written before heardCount goes up, so the sending thread can read it once its wait
            // has returned.
            heardIn = KVX_Thread::currentThread();
            EXPECT_EQ(n->userInfo()->objectForKey("k").stringValue(), "v");
            heardCount.add();
        });
    KVX__ay_postNotificationName(KVX_NotificationCenter::defaultCenter(), "TestNotification", sender,
                                 KVX_Dictionary{{"k", "v"}}, target.thread());
    ASSERT_TRUE(heardCount.waitFor(1));
    EXPECT_EQ(heardIn, target.thread());
}

TEST(InterThreadMessagingTest, PreparingTwiceKeepsOnePort) {
    KVX__ay_prepareForInterThreadMessages();
    auto port = KVX__ay_messagePortForThread(KVX_Thread::currentThread());
    KVX__ay_prepareForInterThreadMessages();
    EXPECT_EQ(KVX__ay_messagePortForThread(KVX_Thread::currentThread()), port);
    // A second preparation that added the port again would make this 2. The count covers the whole
    // default mode, so it also relies on this thread having no other source there.
    EXPECT_EQ(KVX_RunLoop::currentRunLoop()->sourceCount(KVX_DefaultRunLoopMode), 1u);
}

TEST(InterThreadMessagingTest, AnUnpreparedThreadAndAnExitedOneRefuseRequests) {
    auto receiver = std::make_shared<Receiver>();
    std::shared_ptr<KVX_Thread> plain;
    // The KVX_Thread object outlives the thread it stands for, so it can still be named as a
    // target after the join.
    std::thread([&] { plain = KVX_Thread::currentThread(); }).join();  // never prepared, now gone
    try {
        KVX__ay_performSelector(receiver, &Receiver::ping, plain);
        FAIL() << "expected a refusal";
    } catch (const KVX_Exception& e) {
        EXPECT_EQ(e.name(), KVX_InvalidArgumentException);
        EXPECT_EQ(e.reason(), KVX_format("Thread %@ is not prepared to receive inter-thread messages.  You must invoke "
                                         "+prepareForInterThreadMessages first.",
                                         plain));
    }
    std::shared_ptr<KVX_Thread> exited;
    {
        LoopThread target;
        // Kept beyond the block, at whose end the LoopThread is destroyed; this thread was
        // prepared once, unlike the plain one above.
        exited = target.thread();
    }
    EXPECT_THROW(KVX__ay_performSelector(receiver, &Receiver::ping, exited), KVX_Exception);
}

TEST(InterThreadMessagingTest, ANullReceiverSendsNothing) {
    LoopThread target;
    std::shared_ptr<Receiver> none;
    // The target is ready to receive, so the null receiver alone stops the request, and it does so
    // without an exception.
    KVX__ay_performSelector(none, &Receiver::ping, target.thread());
    EXPECT_EQ(KVX__ay_messagePortForThread(target.thread())->pendingCount(), 0u);
}

TEST(InterThreadMessagingTest, AFullPortRaisesThePortTimeOutAtTheLimitDate) {
    // This thread is prepared but does not run its loop, so nothing drains its port.
    KVX__ay_prepareForInterThreadMessages();
    auto me = KVX_Thread::currentThread();
    auto receiver = std::make_shared<Receiver>();
    auto port = KVX__ay_messagePortForThread(me);
    // Each send adds one request and nothing takes any out, so the loop ends with the port exactly
    // full. These sends need no limit date because there is still room for them.
    while (port->pendingCount() < KVX_MessagePort::kDefaultCapacity)
        KVX__ay_performSelector(receiver, &Receiver::ping, me);
    // With the port full, the next send waits in this same thread, which therefore cannot drain
    // it; only the date ends the wait, after about 0.2 seconds.
    auto limit = KVX_Date::dateWithTimeIntervalSinceNow(0.2);
    try {
        KVX__ay_performSelector(receiver, &Receiver::ping, me, limit);
        FAIL() << "expected a time-out";
    } catch (const KVX_Exception& e) {
        EXPECT_EQ(e.name(), KVX_PortTimeoutException);
        EXPECT_EQ(e.reason(), KVX_format("Can't send message to thread %@: timeout before date %@", me, limit));
    }
    EXPECT_GE(KVX_Date::now(), limit);
    // Requests to one's own thread are queued as well and not run on the spot, so no ping has
    // happened by now.
    EXPECT_EQ(receiver->count.value(), 0);
}
