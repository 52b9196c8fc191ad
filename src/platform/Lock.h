// Locks: plain, recursive, conditioned on an integer, and a semaphore that one
// thread may take and another release.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <semaphore>
#include <thread>

#include "platform/Date.h"
#include "platform/Object.h"

// Not recursive. Debug builds check that the thread that unlocks is the one that locked,
// and that a thread does not lock again a lock it holds.
class KVX_Lock : public KVX_Object {
public:
    void lock();
    void unlock();
    [[nodiscard]] bool tryLock();
    [[nodiscard]] bool lockBeforeDate(KVX_Date limit);

private:
    // Debug owner bookkeeping; nothing in release builds.
    void checkNotHeldByCaller() const;
    void tookLock();

    std::timed_mutex mutex_;
#ifndef NDEBUG
    std::atomic<std::thread::id> owner_{};  // read by other threads' checks, so atomic
#endif
};

class KVX_RecursiveLock : public KVX_Object {
public:
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    [[nodiscard]] bool tryLock() { return mutex_.try_lock(); }
    [[nodiscard]] bool lockBeforeDate(KVX_Date limit) { return mutex_.try_lock_until(limit.steadyDeadline()); }

private:
    std::recursive_timed_mutex mutex_;
};

// A lock with an integer condition: a thread can wait to take it while the
// condition has a given value, and releases it setting a new value. Not recursive;
// debug builds check that the thread that unlocks is the one that locked.
class KVX_ConditionLock : public KVX_Object {
public:
    explicit KVX_ConditionLock(int condition = 0) : condition_(condition) {}
    int condition() const;
    void lock();
    [[nodiscard]] bool tryLock();
    [[nodiscard]] bool lockBeforeDate(KVX_Date limit);
    void lockWhenCondition(int condition);
    [[nodiscard]] bool lockWhenConditionBeforeDate(int condition, KVX_Date limit);
    void unlock();
    void unlockWithCondition(int condition);

private:
    // Waiters of one kind: for the lock whatever the condition, or for one condition.
    struct Waiters {
        std::condition_variable cv;
        int count = 0;
    };
    // Debug owner bookkeeping; called with mutex_ held; nothing in release builds.
    void checkNotHeldByCaller() const;
    void take();
    void release();
    // Wakes one waiter of each kind that could take the lock now (called with mutex_ held).
    void wakeEligibleWaiters();
    Waiters& waitersFor(int condition);
    template <class Wait>
    bool waitAs(Waiters& waiters, std::unique_lock<std::mutex>& guard, Wait wait);

    mutable std::mutex mutex_;
    Waiters anyCondition_;
    std::map<int, Waiters> byCondition_;  // nodes are stable: waiters keep references
    bool locked_ = false;
    int condition_;
#ifndef NDEBUG
    std::thread::id owner_;
#endif
};

// A counting semaphore; with an initial count of 1 it is a lock that any thread may release.
class KVX_Semaphore : public KVX_Object {
public:
    explicit KVX_Semaphore(int initial = 0) : sem_(initial) {}
    void wait() { sem_.acquire(); }
    [[nodiscard]] bool waitBeforeDate(KVX_Date limit) { return sem_.try_acquire_until(limit.steadyDeadline()); }
    void signal() { sem_.release(); }

private:
    std::counting_semaphore<> sem_;
};
