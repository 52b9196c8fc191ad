#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "platform/Lock.h"
#include "platform/Notification.h"
#include "platform/RunLoop.h"
#include "platform/Thread.h"

namespace {

// Signals when the thread it lives in has finished exiting: thread-local objects made
// after the thread's state are destroyed after its will-exit notification and teardown.
struct ExitSignal {
    std::shared_ptr<KVX_Semaphore> semaphore;
    ~ExitSignal() {
        if (semaphore) semaphore->signal();
    }
};

// What the will-exit observer saw, recorded in the exiting thread itself.
struct Exit {
    long postedInTID;
    std::shared_ptr<KVX_Thread> sender;
    bool senderIsCurrentThread;
    size_t sourcesInItsLoop;  // the loop still works for the observers
};

class ThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        observation_ = KVX_NotificationCenter::defaultCenter().addObserver(
            KVX_ThreadWillExitNotification, nullptr, [this](const std::shared_ptr<KVX_Notification>& n) {
                auto sender = std::dynamic_pointer_cast<KVX_Thread>(n->object());
                bool current = sender && sender == KVX_Thread::currentThread();
                Exit exit{gettid(), sender, current,
                          current ? KVX_RunLoop::currentRunLoop()->sourceCount(KVX_DefaultRunLoopMode) : 0};
                std::lock_guard guard(mutex_);
                exits_.push_back(exit);
            });
    }
    std::vector<Exit> exitsPostedIn(long tid) {
        std::lock_guard guard(mutex_);
        std::vector<Exit> found;
        for (const auto& e : exits_)
            if (e.postedInTID == tid) found.push_back(e);
        return found;
    }

private:
    std::mutex mutex_;
    std::vector<Exit> exits_;
    KVX_NotificationObservation observation_;
};

TEST_F(ThreadTest, CurrentThreadIsOneObjectPerThread) {
    auto main = KVX_Thread::currentThread();
    EXPECT_EQ(main, KVX_Thread::currentThread());
    EXPECT_TRUE(main->isCurrentThread());
    EXPECT_TRUE(main->isMainThread());
    EXPECT_EQ(main->threadID(), gettid());
    std::string text = main->description();
    EXPECT_EQ(text.rfind("<KVX_Thread: 0x", 0), 0u) << text;
    EXPECT_NE(text.find(">{name = , tid = " + std::to_string(gettid()) + "}"), std::string::npos) << text;

    std::thread([&] {
        auto other = KVX_Thread::currentThread();
        EXPECT_NE(other, main);
        EXPECT_FALSE(other->isMainThread());
        EXPECT_FALSE(main->isCurrentThread());
        EXPECT_EQ(other->threadID(), gettid());
    }).join();
}

TEST_F(ThreadTest, DetachedThreadIsNamedAndPostsWillExitItselfBeforeItsLoopGoes) {
    auto exited = std::make_shared<KVX_Semaphore>(0);
    std::shared_ptr<KVX_Thread> worker;
    std::shared_ptr<KVX_MessagePort> port;
    long tid = 0;
    char kernelName[16] = {};
    KVX_Thread::detachNewThread(
        [&, exited] {
            worker = KVX_Thread::currentThread();
            tid = gettid();
            pthread_getname_np(pthread_self(), kernelName, sizeof kernelName);
            port = KVX_MessagePort::port();
            worker->runLoop()->addSource(port, KVX_DefaultRunLoopMode);
            thread_local ExitSignal signal;
            signal.semaphore = exited;
        },
        "selvar.worker.with.a.long.name");
    ASSERT_TRUE(exited->waitBeforeDate(KVX_Date::dateWithTimeIntervalSinceNow(60)));
    EXPECT_EQ(worker->name(), "selvar.worker.with.a.long.name");
    EXPECT_STREQ(kernelName, "selvar.worker.w");
    auto exits = exitsPostedIn(tid);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].sender, worker);
    EXPECT_TRUE(exits[0].senderIsCurrentThread);
    EXPECT_EQ(exits[0].sourcesInItsLoop, 1u);
    EXPECT_TRUE(worker->hasExited());
    EXPECT_FALSE(port->isValid()) << "the teardown invalidated the loop's sources";
}

TEST_F(ThreadTest, PlainThreadPostsWillExitIfItEverAskedForItsThread) {
    for (bool asks : {true, false}) {
        SCOPED_TRACE(asks ? "asked for currentThread()" : "never asked");
        std::shared_ptr<KVX_Thread> plain;
        std::shared_ptr<KVX_Timer> timer;
        long tid = 0;
        std::thread([&] {
            tid = gettid();
            if (!asks) return;
            plain = KVX_Thread::currentThread();
            timer = KVX_Timer::timerWithInterval(1e6, false, [](KVX_Timer&) {});
            KVX_RunLoop::currentRunLoop()->addSource(timer, KVX_DefaultRunLoopMode);
        }).join();  // thread-local destructors have run by now
        auto exits = exitsPostedIn(tid);
        if (!asks) {
            EXPECT_TRUE(exits.empty());
            continue;
        }
        ASSERT_EQ(exits.size(), 1u);
        EXPECT_EQ(exits[0].sender, plain);
        EXPECT_TRUE(exits[0].senderIsCurrentThread);
        EXPECT_EQ(exits[0].sourcesInItsLoop, 1u);
        EXPECT_TRUE(plain->hasExited());
        EXPECT_FALSE(timer->isValid());
    }
}

}  // namespace
