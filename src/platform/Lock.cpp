#include "platform/Lock.h"

#include "platform/Exception.h"

// ---- KVX_Lock

void KVX_Lock::checkNotHeldByCaller() const {
#ifndef NDEBUG
    KVX_ASSERT(owner_.load() != std::this_thread::get_id());  // not recursive: it would deadlock
#endif
}

void KVX_Lock::tookLock() {
#ifndef NDEBUG
    owner_ = std::this_thread::get_id();
#endif
}

void KVX_Lock::lock() {
    checkNotHeldByCaller();
    mutex_.lock();
    tookLock();
}

void KVX_Lock::unlock() {
#ifndef NDEBUG
    KVX_ASSERT(owner_.load() == std::this_thread::get_id());
    owner_ = std::thread::id();
#endif
    mutex_.unlock();
}

bool KVX_Lock::tryLock() {
    checkNotHeldByCaller();  // try_lock by the owner of a non-recursive mutex is undefined
    if (!mutex_.try_lock()) return false;
    tookLock();
    return true;
}

bool KVX_Lock::lockBeforeDate(KVX_Date limit) {
    checkNotHeldByCaller();
    if (!mutex_.try_lock_until(limit.steadyDeadline())) return false;
    tookLock();
    return true;
}

// ---- KVX_ConditionLock
//
// The lock is the locked_ flag under mutex_. Waiters sleep on a condition variable
// of their kind (any condition, or one given condition), and a release wakes one
// waiter of each kind that could take the lock now, not every waiter: a pool's idle
// workers all wait for "queue not empty", and waking them all for each queued call
// would send a herd through the mutex. A woken waiter that finds the lock taken
// again sleeps on; whoever took it wakes the next one when it releases.

void KVX_ConditionLock::checkNotHeldByCaller() const {
#ifndef NDEBUG
    KVX_ASSERT(!locked_ || owner_ != std::this_thread::get_id());
#endif
}

void KVX_ConditionLock::take() {
    locked_ = true;
#ifndef NDEBUG
    owner_ = std::this_thread::get_id();
#endif
}

void KVX_ConditionLock::release() {
    KVX_ASSERT(locked_);
#ifndef NDEBUG
    KVX_ASSERT(owner_ == std::this_thread::get_id());
    owner_ = std::thread::id();
#endif
    locked_ = false;
}

KVX_ConditionLock::Waiters& KVX_ConditionLock::waitersFor(int condition) { return byCondition_[condition]; }

void KVX_ConditionLock::wakeEligibleWaiters() {
    if (anyCondition_.count > 0) anyCondition_.cv.notify_one();
    auto it = byCondition_.find(condition_);
    if (it != byCondition_.end() && it->second.count > 0) it->second.cv.notify_one();
}

template <class Wait>
bool KVX_ConditionLock::waitAs(Waiters& waiters, std::unique_lock<std::mutex>& guard, Wait wait) {
    ++waiters.count;
    bool taken = wait(waiters.cv, guard);
    --waiters.count;
    if (taken) {
        take();
    } else if (!locked_) {
        // Timed out at the moment a release woke this waiter: pass the wake-up on.
        wakeEligibleWaiters();
    }
    return taken;
}

int KVX_ConditionLock::condition() const {
    std::lock_guard guard(mutex_);
    return condition_;
}

void KVX_ConditionLock::lock() {
    std::unique_lock guard(mutex_);
    checkNotHeldByCaller();
    if (!locked_) return take();
    waitAs(anyCondition_, guard, [this](std::condition_variable& cv, std::unique_lock<std::mutex>& g) {
        cv.wait(g, [this] { return !locked_; });
        return true;
    });
}

bool KVX_ConditionLock::tryLock() {
    std::lock_guard guard(mutex_);
    if (locked_) return false;
    take();
    return true;
}

bool KVX_ConditionLock::lockBeforeDate(KVX_Date limit) {
    std::unique_lock guard(mutex_);
    checkNotHeldByCaller();
    if (!locked_) {
        take();
        return true;
    }
    auto deadline = limit.steadyDeadline();
    return waitAs(anyCondition_, guard, [this, deadline](std::condition_variable& cv, std::unique_lock<std::mutex>& g) {
        return cv.wait_until(g, deadline, [this] { return !locked_; });
    });
}

void KVX_ConditionLock::lockWhenCondition(int condition) {
    std::unique_lock guard(mutex_);
    checkNotHeldByCaller();
    if (!locked_ && condition_ == condition) return take();
    waitAs(waitersFor(condition), guard, [this, condition](std::condition_variable& cv, std::unique_lock<std::mutex>& g) {
        cv.wait(g, [this, condition] { return !locked_ && condition_ == condition; });
        return true;
    });
}

bool KVX_ConditionLock::lockWhenConditionBeforeDate(int condition, KVX_Date limit) {
    std::unique_lock guard(mutex_);
    checkNotHeldByCaller();
    if (!locked_ && condition_ == condition) {
        take();
        return true;
    }
    auto deadline = limit.steadyDeadline();
    return waitAs(waitersFor(condition), guard,
                  [this, condition, deadline](std::condition_variable& cv, std::unique_lock<std::mutex>& g) {
                      return cv.wait_until(g, deadline, [this, condition] { return !locked_ && condition_ == condition; });
                  });
}

void KVX_ConditionLock::unlock() {
    std::lock_guard guard(mutex_);
    release();
    wakeEligibleWaiters();
}

void KVX_ConditionLock::unlockWithCondition(int condition) {
    std::lock_guard guard(mutex_);
    release();
    condition_ = condition;
    wakeEligibleWaiters();
}
