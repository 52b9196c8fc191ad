/*
 * Exercises the locks and the semaphore across real threads, since ownership and blocking only
 * show when a second thread contends. Helper threads are joined before their results are checked
 * or the locks they use are destroyed. Timed failures share one helper that measures the wait,
 * while misuse is provoked inside death tests.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "platform/Lock.h"

namespace {

// Runs attempt(limit) in another thread; true when it failed, and not before its limit.
bool failsAtItsLimitDate(const std::function<bool(KVX_Date)>& attempt) {
    KVX_Date limit = KVX_Date::dateWithTimeIntervalSinceNow(0.02);
    bool took = true;
    std::thread([&] { took = attempt(limit); }).join();
    // The 1 ms slack absorbs small clock differences: returning 0.5 ms early gives -0.0005 and
    // passes, but giving up at once gives about -0.02 and fails.
    return !took && KVX_Date::now().timeIntervalSinceDate(limit) > -0.001;
}

TEST(LockTest, ConditionLockIsTakenWhenItsConditionHolds) {
    KVX_ConditionLock lock(0);
    int value = 0;
    std::thread worker([&] {
        // The condition starts at 0, so the worker waits here even if it runs first; value
        // therefore goes 0, 1, 10.
        lock.lockWhenCondition(1);
        value *= 10;
        lock.unlockWithCondition(2);
    });
    lock.lock();
    value = 1;
    lock.unlockWithCondition(1);
    lock.lockWhenCondition(2);
    EXPECT_EQ(value, 10);
    EXPECT_EQ(lock.condition(), 2);
    lock.unlock();
    worker.join();
}

TEST(LockTest, TimedAttemptsFailAtTheirLimitDate) {
    KVX_Lock plain;
    plain.lock();
    EXPECT_TRUE(failsAtItsLimitDate([&](KVX_Date limit) { return plain.lockBeforeDate(limit); }));
    plain.unlock();

    KVX_ConditionLock conditioned(0);
    // Nobody holds the lock here; only the condition, 0 instead of 1, makes the attempt time out.
    EXPECT_TRUE(failsAtItsLimitDate([&](KVX_Date limit) { return conditioned.lockWhenConditionBeforeDate(1, limit); }));
    conditioned.lock();
    EXPECT_TRUE(failsAtItsLimitDate([&](KVX_Date limit) { return conditioned.lockBeforeDate(limit); }));
    bool took = true;
    std::thread([&] { took = conditioned.tryLock(); }).join();
    EXPECT_FALSE(took);
    conditioned.unlock();
    // Succeeds only if the plain unlock left the condition at 0.
    EXPECT_TRUE(conditioned.lockWhenConditionBeforeDate(0, KVX_Date::dateWithTimeIntervalSinceNow(60)));
    conditioned.unlock();

    KVX_Semaphore semaphore(0);
    EXPECT_TRUE(failsAtItsLimitDate([&](KVX_Date limit) { return semaphore.waitBeforeDate(limit); }));
}

TEST(LockTest, SemaphoreIsReleasedByAnotherThread) {
    KVX_Semaphore semaphore(1);
    semaphore.wait();
    std::thread([&] { semaphore.signal(); }).join();
    EXPECT_TRUE(semaphore.waitBeforeDate(KVX_Date::dateWithTimeIntervalSinceNow(60)));
}

TEST(LockTest, UnlockByAnotherThreadThanTheOwnerIsAProgrammingError) {
#ifdef NDEBUG
    GTEST_SKIP() << "the owner check is a debug-build assertion";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death statements run in a child process, so this lock stays unlocked in the parent.
    KVX_Lock plain;
    EXPECT_DEATH(
        {
            plain.lock();
            std::thread([&] { plain.unlock(); }).join();
        },
        "failed assertion");
    KVX_ConditionLock conditioned;
    EXPECT_DEATH(
        {
            conditioned.lock();
            std::thread([&] { conditioned.unlock(); }).join();
        },
        "failed assertion");
}

}  // namespace
