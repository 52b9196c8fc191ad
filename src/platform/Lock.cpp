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
// The lock is the locked_ flag under mutex_, so "free and the condition is c" is
// one predicate of one condition variable. Every release notifies all waiters:
// they wait for different conditions, and notify_one could wake the wrong one.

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

int KVX_ConditionLock::condition() const {
    std::lock_guard guard(mutex_);
    return condition_;
}

void KVX_ConditionLock::lock() {
    std::unique_lock guard(mutex_);
    checkNotHeldByCaller();
    changed_.wait(guard, [this] { return !locked_; });
    take();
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
    if (!changed_.wait_until(guard, limit.steadyDeadline(), [this] { return !locked_; })) return false;
    take();
    return true;
}

void KVX_ConditionLock::lockWhenCondition(int condition) {
    std::unique_lock guard(mutex_);
    checkNotHeldByCaller();
    changed_.wait(guard, [this, condition] { return !locked_ && condition_ == condition; });
    take();
}

bool KVX_ConditionLock::lockWhenConditionBeforeDate(int condition, KVX_Date limit) {
    std::unique_lock guard(mutex_);
    checkNotHeldByCaller();
    if (!changed_.wait_until(guard, limit.steadyDeadline(),
                             [this, condition] { return !locked_ && condition_ == condition; }))
        return false;
    take();
    return true;
}

void KVX_ConditionLock::unlock() {
    {
        std::lock_guard guard(mutex_);
        release();
    }
    changed_.notify_all();
}

void KVX_ConditionLock::unlockWithCondition(int condition) {
    {
        std::lock_guard guard(mutex_);
        release();
        condition_ = condition;
    }
    changed_.notify_all();
}
