// Events, the abort event and the run-loop wait with its inactivity time-out.
#include "async/AYEvent.h"

#include <gtest/gtest.h>

#include "async/AYOperation.h"
#include "async/AYProxy.h"
#include "platform/RunLoop.h"
#include "support/AsyncTestSupport.h"

using namespace kvxtest;

namespace {

// A run-loop based operation whose only source is an optional repeating timer; it ends
// itself after `ticksToEnd` ticks (0: never).
class WaitingOperation : public KVX_AYOperation {
public:
    // The wait below is refused with an exception unless the operation answers true here.
    bool isRunLoopBased() const override { return true; }
    // Times are in seconds. A timeOut of 0 means no limit, and a tick of 0 adds no timer, leaving
    // only a time-out or an event to end the wait.
    void wait(unsigned timeOut, double tick, int ticksToEnd) {
        thread = KVX_Thread::currentThread();
        // The run loop belongs to the thread, not to the operation, so it may already hold
        // sources. Only the difference from this count shows what the wait left behind.
        size_t sourcesBefore = KVX_RunLoop::currentRunLoop()->sourceCount(KVX_AYOperationRunLoopMode);
        std::shared_ptr<KVX_Timer> timer;
        if (tick > 0) {
            // The callback may hold a bare this because the timer is invalidated before this
            // method returns. The count is raised before it is compared, so it starts at 1 and a
            // ticksToEnd of 0 never matches.
            timer = KVX_Timer::timerWithInterval(tick, true, [this, ticksToEnd](KVX_Timer&) {
                if (++ticks == ticksToEnd) endOperationWithError(nullptr);
            });
            KVX_RunLoop::currentRunLoop()->addSource(timer, KVX_AYOperationRunLoopMode);
        }
        // Raised before the loop is entered, so a test that goes on from here may send its event
        // too early for the loop. The event must wait and not be lost.
        started.raise();
        runOperationWithTimeOut(timeOut);
        // A repeating timer stays in the run loop until invalidated. Left there, it would be
        // counted as a leftover and could fire after the operation is gone.
        if (timer) timer->invalidate();
        sourcesLeft = KVX_RunLoop::currentRunLoop()->sourceCount(KVX_AYOperationRunLoopMode) - sourcesBefore;
    }
    void operationWillAbort() override { willAbortThread = KVX_Thread::currentThread(); }
    void operationHasAborted() override {
        hasAbortedThread = KVX_Thread::currentThread();
        KVX_AYOperation::operationHasAborted();
    }
    // Returning true claims the event. All others go on to the base class, which has to see the
    // abort event for aborting to work.
    bool handleEventInThread(const std::shared_ptr<KVX_AYEvent>& event) override {
        if (event->domain() == "Mine") {
            mine.add();
            return true;
        }
        return KVX_AYOperation::handleEventInThread(event);
    }
    // A child that waits inside this operation.
    void waitInChild(std::shared_ptr<WaitingOperation> child) {
        // The child runs synchronously with no timer and no time-out, so only an event can end it,
        // and the parent's method stays blocked here until then.
        child->syncFor(std::static_pointer_cast<KVX_AYOperation>(shared_from_this()))
            ->call(&WaitingOperation::wait, 0u, 0.0, 0);
    }

    int ticks = 0;
    // Starts at a value no test expects, so a wait that never reached its end can't pass for one
    // that left 0 sources.
    size_t sourcesLeft = 99;
    Signal started;
    Counter mine;
    std::shared_ptr<KVX_Thread> thread, willAbortThread, hasAbortedThread;
};

class PlainOperation : public KVX_AYOperation {
public:
    // Keeps the base class's answer about being run-loop based, which is what makes this call
    // fail.
    void wait() { runOperationWithTimeOut(1); }
};

}  // namespace

TEST(AYEventTest, DescriptionShowsClassAddressDomainAndCode) {
    auto event = KVX_AYEvent::eventWithDomain("AYEventDomain", -1);
    EXPECT_EQ(event->description(), "<KVX_AYEvent " + KVX_addressString(event.get()) + ": AYEventDomain -1>");
    EXPECT_EQ(KVX_AYOperation::abortEvent()->domain(), "AYEventDomain");
    EXPECT_EQ(KVX_AYOperation::abortEvent()->code(), -1);
}

TEST(AYEventTest, SilentSourceTimesTheWaitOutWithTheTimeOutError) {
    auto op = std::make_shared<WaitingOperation>();
    auto delegate = std::make_shared<RecordingDelegate>();
    op->setNotificationDelegate(delegate);
    // With no timer nothing ever happens in the loop, so the one-second limit must run out.
    op->async()->call(&WaitingOperation::wait, 1u, 0.0, 0);
    ASSERT_TRUE(delegate->ended.waitFor(1));
    auto error = op->error();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain(), KVX_AYErrorDomain);
    EXPECT_EQ(error->code(), 2);
    EXPECT_EQ(error->localizedDescription(), "Async Operation timed out");
    EXPECT_EQ(error->userInfo()->objectForKey(KVX_AYTimeOutLengthKey).integerValue(), 1);
    // The end is reported from inside the wait, before sourcesLeft is written. Waiting until the
    // pool is idle makes sure that the method has returned and the value can be read.
    EXPECT_TRUE(waitForIdlePool());
    EXPECT_EQ(op->sourcesLeft, 0u);
}

TEST(AYEventTest, TheTimeOutCountsInactivityNotTotalDuration) {
    // Ticks every 0.3 s for 1.5 s: five times the 1-second time-out would allow in total.
    auto op = std::make_shared<WaitingOperation>();
    auto delegate = std::make_shared<RecordingDelegate>();
    op->setNotificationDelegate(delegate);
    // Each tick has to restart the count. A limit on the whole wait would strike after the third
    // tick, at 0.9 s, and leave an error and 3 ticks instead of none and 5.
    op->async()->call(&WaitingOperation::wait, 1u, 0.3, 5);
    ASSERT_TRUE(delegate->ended.waitFor(1));
    EXPECT_EQ(op->error(), nullptr);
    EXPECT_EQ(op->ticks, 5);
}

TEST(AYEventTest, TimeOutZeroNeverTimesOut) {
    auto op = std::make_shared<WaitingOperation>();
    auto delegate = std::make_shared<RecordingDelegate>();
    op->setNotificationDelegate(delegate);
    op->async()->call(&WaitingOperation::wait, 0u, 1.2, 1);  // the first event comes after 1.2 s
    ASSERT_TRUE(delegate->ended.waitFor(1));
    EXPECT_EQ(op->error(), nullptr);
}

TEST(AYEventTest, WaitingInAnOperationThatIsNotRunLoopBasedIsRefused) {
    auto op = std::make_shared<PlainOperation>();
    try {
        // Called directly in the test's thread, so the exception reaches the catch below instead
        // of ending up in a worker.
        op->wait();
        FAIL() << "expected the precondition to fail";
    } catch (const KVX_Exception& e) {
        EXPECT_EQ(e.reason(), "Can't call runOperationWithTimeOut if operation is not declared as run-loop based");
    }
}

TEST(AYEventTest, AbortingARunningOperationAbortsItInItsOwnThreadAndReportsOneEnd) {
    auto op = std::make_shared<WaitingOperation>();
    auto delegate = std::make_shared<RecordingDelegate>();
    op->setNotificationDelegate(delegate);
    op->async()->call(&WaitingOperation::wait, 0u, 0.0, 0);
    // The abort must meet an operation that is already running in its worker. By then its thread
    // is also recorded, for the comparisons at the end.
    ASSERT_TRUE(op->started.wait());
    op->abortOperation();
    ASSERT_TRUE(delegate->ended.waitFor(1));
    // Gives a second, unwanted end notification time to arrive before the count is checked, and
    // lets the worker finish its hooks.
    EXPECT_TRUE(waitForIdlePool());
    EXPECT_EQ(delegate->endedCount(), 1);
    EXPECT_EQ(op->error(), KVX_AYOperation::abortError());
    EXPECT_TRUE(op->operationWasAborted());
    EXPECT_EQ(op->willAbortThread, op->thread);
    EXPECT_EQ(op->hasAbortedThread, op->thread);
}

TEST(AYEventTest, AnEventNoOperationHandlesIsDroppedAndAnOwnEventIsHandled) {
    auto op = std::make_shared<WaitingOperation>();
    auto delegate = std::make_shared<RecordingDelegate>();
    op->setNotificationDelegate(delegate);
    op->async()->call(&WaitingOperation::wait, 0u, 0.0, 0);
    ASSERT_TRUE(op->started.wait());
    op->sendEventToThread(KVX_AYEvent::eventWithDomain("Unknown", 3));
    // Sent second on purpose: once it has been counted, the unknown event has been passed over
    // too, and the operation must still be waiting.
    op->sendEventToThread(KVX_AYEvent::eventWithDomain("Mine", 1));
    ASSERT_TRUE(op->mine.waitFor(1));
    EXPECT_FALSE(op->operationEnded());
    op->abortOperation();
    ASSERT_TRUE(delegate->ended.waitFor(1));
    op->sendEventToThread(KVX_AYEvent::eventWithDomain("Mine", 2));  // ended: dropped
    EXPECT_TRUE(waitForIdlePool());
    EXPECT_EQ(op->mine.value(), 1);
}

// With no thread running the operation the event is handled in the sender's thread; the
// handler ends the operation, which takes the operation lock the sender was holding.
TEST(AYEventTest, AnEventForAnOperationThatNoThreadRunsIsHandledWithoutSelfDeadlock) {
    auto op = std::make_shared<WaitingOperation>();
    auto delegate = std::make_shared<RecordingDelegate>();
    op->setNotificationDelegate(delegate);
    op->async();  // prepared, so it has its lock, but not running
    // Everything happens inside this call, so the checks that follow need no waiting. If the
    // sender kept the lock while handling the event, the call would never return.
    op->sendEventToThread(KVX_AYOperation::abortEvent());
    EXPECT_TRUE(op->operationWasAborted());
    EXPECT_EQ(delegate->endedCount(), 1);
}

TEST(AYEventTest, AbortReachesTheInnermostRunningChild) {
    auto parent = std::make_shared<WaitingOperation>();
    auto child = std::make_shared<WaitingOperation>();
    auto delegate = std::make_shared<RecordingDelegate>();
    parent->setNotificationDelegate(delegate);
    parent->async()->call(&WaitingOperation::waitInChild, child);
    ASSERT_TRUE(child->started.wait());
    // The abort is asked of the parent, but the worker is deep in the child's wait, so the child
    // has to receive it first.
    parent->abortOperation();
    // The child has no delegate and its end is not reported, so polling its state is the way to
    // notice it.
    ASSERT_TRUE(spinUntil([&] { return child->operationEnded(); }));
    EXPECT_TRUE(child->operationWasAborted());
    EXPECT_EQ(child->error(), KVX_AYOperation::abortError());
    EXPECT_EQ(child->willAbortThread, child->thread);
    // The root is marked ended by the event and aborted by the child's wait; it reports
    // no end of its own, as a child's end is never reported.
    EXPECT_TRUE(spinUntil([&] { return parent->operationWasAborted(); }));
    EXPECT_TRUE(waitForIdlePool());
}
