// Helpers for tests of threads, run loops and operations: waiting with deadlines,
// a thread that runs its run loop, and a delegate that records notifications.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "async/AYOperation.h"
#include "async/InterThreadMessaging.h"
#include "platform/Notification.h"
#include "platform/RunLoop.h"
#include "platform/Thread.h"

namespace kvxtest {

// Generous: only there so that a broken build fails instead of hanging.
constexpr auto kDeadline = std::chrono::seconds(20);

// A flag another thread raises; waiting has a deadline.
class Signal {
public:
    void raise() {
        std::lock_guard lock(mutex_);
        raised_ = true;
        changed_.notify_all();
    }
    [[nodiscard]] bool wait(std::chrono::milliseconds limit = kDeadline) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return raised_; });
    }
    bool isRaised() {
        std::lock_guard lock(mutex_);
        return raised_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool raised_ = false;
};

// A counter that can be waited on until it reaches a value.
class Counter {
public:
    void add(int n = 1) {
        std::lock_guard lock(mutex_);
        value_ += n;
        changed_.notify_all();
    }
    int value() {
        std::lock_guard lock(mutex_);
        return value_;
    }
    [[nodiscard]] bool waitFor(int atLeast, std::chrono::milliseconds limit = kDeadline) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return value_ >= atLeast; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int value_ = 0;
};

// Runs the calling thread's run loop in mode until pred holds or the deadline passes.
inline bool runLoopUntil(const std::function<bool()>& pred, const std::string& mode = KVX_DefaultRunLoopMode,
                         std::chrono::milliseconds limit = kDeadline) {
    auto end = std::chrono::steady_clock::now() + limit;
    auto loop = KVX_RunLoop::currentRunLoop();
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        loop->runInMode(mode, 0.05, true);
    }
    return true;
}

// A thread prepared for inter-thread messages that runs its loop until destroyed.
// The destructor returns once the thread has exited (its will-exit notification posted).
class LoopThread {
public:
    explicit LoopThread(std::string mode = KVX_DefaultRunLoopMode) {
        auto ready = std::make_shared<Signal>();
        auto state = state_;
        KVX_Thread::detachNewThread([state, ready, mode] {
            KVX__ay_prepareForInterThreadMessages();
            state->thread = KVX_Thread::currentThread();
            ready->raise();
            EXPECT_TRUE(state->observing.wait());
            auto loop = KVX_RunLoop::currentRunLoop();
            while (!state->quit) loop->runInMode(mode, 1000, true);
        }, "test loop thread");
        EXPECT_TRUE(ready->wait());
        exitObservation_ = KVX_NotificationCenter::defaultCenter().addObserver(
            KVX_ThreadWillExitNotification, state->thread.get(), [state](auto&) { state->exited.raise(); });
        state->observing.raise();
    }
    ~LoopThread() {
        auto state = state_;
        KVX__ay_postCall([state] { state->quit = true; }, state->thread, std::nullopt);
        EXPECT_TRUE(state->exited.wait());
    }
    const std::shared_ptr<KVX_Thread>& thread() const { return state_->thread; }

private:
    struct State {
        std::shared_ptr<KVX_Thread> thread;
        std::atomic<bool> quit{false};
        Signal observing, exited;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    KVX_NotificationObservation exitObservation_;
};

// One notification as heard: its name, the mark tag (or 0), the hearing thread.
struct Heard {
    std::string name;
    int32_t tag = 0;
    std::shared_ptr<KVX_Thread> thread;
    std::shared_ptr<KVX_AYError> error;  // the operation's error when heard
};

inline Heard heard(const std::shared_ptr<KVX_AYOperation>& op, const std::shared_ptr<KVX_Notification>& n) {
    Heard h;
    h.name = n->name();
    if (n->userInfo()) h.tag = static_cast<int32_t>(n->userInfo()->objectForKey(KVX_AYMarkTagKey).integerValue());
    h.thread = KVX_Thread::currentThread();
    if (op) h.error = op->error();
    return h;
}

// Records every notification it hears; ended() counts ended notifications.
class RecordingDelegate : public AYNotificationDelegate {
public:
    void operation(const std::shared_ptr<KVX_AYOperation>& op, const std::shared_ptr<KVX_Notification>& n) override {
        {
            std::lock_guard lock(mutex_);
            heard_.push_back(kvxtest::heard(op, n));
        }
        if (n->name() == KVX_AYOperationEndedNotification) ended.add();
    }
    std::vector<Heard> heard() {
        std::lock_guard lock(mutex_);
        return heard_;
    }
    std::vector<int32_t> marks() {
        std::vector<int32_t> tags;
        for (auto& h : heard())
            if (h.name == KVX_AYMarkNotification) tags.push_back(h.tag);
        return tags;
    }
    int endedCount() { return ended.value(); }
    Counter ended;

private:
    std::mutex mutex_;
    std::vector<Heard> heard_;
};

// A group that admits at most `limit` operations at a time and unblocks the rest as they end.
class LimitGroup : public AYGroup, public std::enable_shared_from_this<LimitGroup> {
public:
    explicit LimitGroup(int limit) : limit_(limit) {}
    bool operationShouldBeLaunchedNow(const std::shared_ptr<KVX_AYOperation>&) override {
        ++asked;
        if (running_ >= limit_) return false;
        ++running_;
        return true;
    }
    void operationHasEnded(const std::shared_ptr<KVX_AYOperation>& op) override {
        --running_;
        if (onEnded) onEnded(op);
        KVX_AYOperation::unblockAllOperationsForGroup(shared_from_this());
        ended.add();
    }
    void limit(int limit) { limit_ = limit; }
    std::function<void(const std::shared_ptr<KVX_AYOperation>&)> onEnded;
    std::atomic<int> asked{0};
    Counter ended;

private:
    std::atomic<int> limit_;
    int running_ = 0;  // only touched under the operations lock
};

// Yields until pred holds (for pool states that no notification announces).
inline bool spinUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = kDeadline) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::yield();
    }
    return true;
}

// Waits until the pool has no waiting, blocked or running calls.
inline bool waitForIdlePool(std::chrono::milliseconds limit = kDeadline) {
    // The dispatched list empties right after an operation's end has been delivered.
    return spinUntil([] {
        return KVX_AYOperation::_waitingCount() + KVX_AYOperation::_blockedCount() +
                   KVX_AYOperation::_dispatchedCount() == 0;
    }, limit);
}

}  // namespace kvxtest
