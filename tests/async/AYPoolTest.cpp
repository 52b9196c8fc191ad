// The worker pool: thread limit, idle workers, groups, pending ends, aborts, and the
// lock-order deadlocks the pool must not fall into.
#include <gtest/gtest.h>

#include <thread>

#include "async/AYOperation.h"
#include "async/AYProxy.h"
#include "platform/Lock.h"
#include "support/AsyncTestSupport.h"

using namespace kvxtest;

namespace {

class TestOperation : public KVX_AYOperation {
public:
    // Blocks until released; counts how many run at once.
    void block(std::shared_ptr<Signal> release) {
        int now = ++running;
        int seen = maxRunning.load();
        while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
        }
        started.add();
        EXPECT_TRUE(release->wait());
        --running;
    }
    void work() { order.push_back(name); }
    void fail(std::shared_ptr<KVX_AYError> error) { setError(error); }
    bool operationCanAbort() const override { return canAbort; }

    std::string name;
    bool canAbort = true;
    static inline std::atomic<int> running{0};
    static inline std::atomic<int> maxRunning{0};
    static inline Counter started;
    static inline std::vector<std::string> order;  // only appended by one worker at a time in these tests
};

std::shared_ptr<TestOperation> named(const std::string& name, const std::shared_ptr<AYNotificationDelegate>& d,
                                     const std::shared_ptr<AYGroup>& group = nullptr) {
    auto op = std::make_shared<TestOperation>();
    op->name = name;
    op->setNotificationDelegate(d);
    op->setOperationGroup(group);
    return op;
}

std::shared_ptr<KVX_AYError> testError() { return KVX_AYError::errorWithDomain("TestDomain", 9, std::nullopt); }

}  // namespace

TEST(AYPoolTest, SixteenLongCallsRunOnFifteenWorkersAndTheLastStartsWhenOneEnds) {
    auto delegate = std::make_shared<RecordingDelegate>();
    std::vector<std::shared_ptr<Signal>> releases;
    std::vector<std::shared_ptr<TestOperation>> ops;
    for (int i = 0; i < 16; ++i) {
        releases.push_back(std::make_shared<Signal>());
        ops.push_back(named("op", delegate));
        ops.back()->async()->call(&TestOperation::block, releases.back());
    }
    ASSERT_TRUE(TestOperation::started.waitFor(15));
    EXPECT_EQ(KVX_AYOperation::_currentThreadCount(), 15u);
    EXPECT_EQ(KVX_AYOperation::_waitingCount(), 1u);
    releases[0]->raise();
    ASSERT_TRUE(TestOperation::started.waitFor(16));
    for (auto& r : releases) r->raise();
    ASSERT_TRUE(delegate->ended.waitFor(16));
    EXPECT_EQ(TestOperation::maxRunning, 15);
    EXPECT_LE(KVX_AYOperation::_currentThreadCount(), 15u);
    EXPECT_TRUE(waitForIdlePool());
}

TEST(AYPoolTest, AnIdleWorkerEndsAfterItsIdleTime) {
    KVX_AYOperation::_setWorkerIdleTime(0.2);
    Counter exited;
    auto observation = KVX_NotificationCenter::defaultCenter().addObserver(
        KVX_ThreadWillExitNotification, nullptr, [&](auto&) { exited.add(); });
    auto delegate = std::make_shared<RecordingDelegate>();
    auto op = named("op", delegate);
    op->async()->call(&TestOperation::work);
    ASSERT_TRUE(delegate->ended.waitFor(1));
    EXPECT_EQ(KVX_AYOperation::_currentThreadCount(), 1u);
    ASSERT_TRUE(exited.waitFor(1));
    EXPECT_EQ(KVX_AYOperation::_currentThreadCount(), 0u);
    // A new call starts a new worker.
    op->async()->call(&TestOperation::work);
    ASSERT_TRUE(delegate->ended.waitFor(2));
}

TEST(AYPoolTest, GroupParksARefusedCallWithOneMarkAndReleasesItWhenTheFirstEnds) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto group = std::make_shared<LimitGroup>(1);
    auto release = std::make_shared<Signal>();
    TestOperation::order.clear();

    auto first = named("first", delegate, group);
    first->async()->call(&TestOperation::block, release);
    ASSERT_TRUE(TestOperation::started.waitFor(1));
    auto second = named("second", delegate, group);
    second->async()->call(&TestOperation::work);
    ASSERT_TRUE(spinUntil([] { return KVX_AYOperation::_blockedCount() == 1; }));
    EXPECT_EQ(second->currentMark(), KVX_AYMarkBlocked);

    // Offered again while the first still runs: refused again, parked again, not marked again.
    int askedBefore = group->asked;
    KVX_AYOperation::unblockAllOperationsForGroup(group);
    ASSERT_TRUE(spinUntil([&] { return group->asked > askedBefore && KVX_AYOperation::_blockedCount() == 1; }));

    release->raise();
    ASSERT_TRUE(delegate->ended.waitFor(2));
    EXPECT_EQ(TestOperation::order, (std::vector<std::string>{"second"}));
    int blockedMarks = 0;
    for (auto& h : delegate->heard())
        if (h.tag == KVX_AYMarkBlocked) ++blockedMarks;
    EXPECT_EQ(blockedMarks, 1);
    EXPECT_TRUE(waitForIdlePool());
}

TEST(AYPoolTest, UnblockedCallsRunBeforeCallsThatWereQueuedEarlier) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto group = std::make_shared<LimitGroup>(0);  // refuses everything until opened
    TestOperation::order.clear();
    auto a = named("a", delegate, group), b = named("b", delegate, group);
    a->async()->call(&TestOperation::work);
    b->async()->call(&TestOperation::work);
    ASSERT_TRUE(spinUntil([] { return KVX_AYOperation::_blockedCount() == 2; }));

    // Fill every worker so that the next calls wait in the queue.
    std::vector<std::shared_ptr<Signal>> releases;
    std::vector<std::shared_ptr<TestOperation>> busy;
    int startedBefore = TestOperation::started.value();
    for (int i = 0; i < 15; ++i) {
        releases.push_back(std::make_shared<Signal>());
        busy.push_back(named("busy", delegate));
        busy.back()->async()->call(&TestOperation::block, releases.back());
    }
    ASSERT_TRUE(TestOperation::started.waitFor(startedBefore + 15));
    auto c = named("c", delegate);
    c->async()->call(&TestOperation::work);
    group->limit(2);
    KVX_AYOperation::unblockAllOperationsForGroup(group);
    EXPECT_EQ(KVX_AYOperation::_waitingCount(), 3u);
    releases[0]->raise();  // one worker: it takes the queue in order
    ASSERT_TRUE(delegate->ended.waitFor(4));
    for (auto& r : releases) r->raise();
    ASSERT_TRUE(delegate->ended.waitFor(18));
    ASSERT_GE(TestOperation::order.size(), 3u);
    EXPECT_EQ(TestOperation::order[0], "a");
    EXPECT_EQ(TestOperation::order[1], "b");
    EXPECT_EQ(TestOperation::order[2], "c");
    EXPECT_TRUE(waitForIdlePool());
}

TEST(AYPoolTest, ACallRefusedWhileItsOperationCarriesAnErrorEndsAtOnceUnparked) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto group = std::make_shared<LimitGroup>(0);
    auto op = named("op", delegate, group);
    auto error = testError();
    op->async()->call(&TestOperation::work);
    // Refused now or parked already: either way the next refusal sees the error and ends it.
    op->setError(error);
    KVX_AYOperation::unblockAllOperationsForGroup(group);
    ASSERT_TRUE(delegate->ended.waitFor(1));
    EXPECT_EQ(op->error(), error);
    EXPECT_EQ(group->ended.value(), 0);  // the group never hears of it
    EXPECT_EQ(KVX_AYOperation::_blockedCount(), 0u);
}

TEST(AYPoolTest, EndAllPendingOperationsOfAGroupEndsOnlyThatGroupsCalls) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto mine = std::make_shared<LimitGroup>(0), other = std::make_shared<LimitGroup>(0);
    auto a = named("a", delegate, mine), b = named("b", delegate, mine), c = named("c", delegate, other);
    for (auto& op : {a, b, c}) op->async()->call(&TestOperation::work);
    ASSERT_TRUE(spinUntil([] { return KVX_AYOperation::_blockedCount() == 3; }));

    auto error = testError();
    KVX_AYOperation::endAllPendingOperationsOfGroup(mine, error);
    EXPECT_EQ(delegate->endedCount(), 2);  // ended in this thread, before the call returns
    EXPECT_EQ(a->error(), error);
    EXPECT_EQ(b->error(), error);
    EXPECT_FALSE(c->operationEnded());
    EXPECT_EQ(KVX_AYOperation::_blockedCount(), 1u);

    KVX_AYOperation::endAllPendingOperationsOfGroup(nullptr, error);  // every group
    EXPECT_EQ(delegate->endedCount(), 3);
    EXPECT_EQ(mine->ended.value() + other->ended.value(), 0);  // none of them started
}

TEST(AYPoolTest, AbortingAWaitingOperationEndsItWithTheAbortErrorAndReportsTheEndTwice) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto group = std::make_shared<LimitGroup>(0);
    auto op = named("op", delegate, group);
    op->async()->call(&TestOperation::work);
    op->abortOperation();
    EXPECT_TRUE(op->operationWasAborted());
    EXPECT_EQ(op->error(), KVX_AYOperation::abortError());
    EXPECT_EQ(op->error()->localizedDescription(), "Async Operation was aborted");
    EXPECT_EQ(delegate->endedCount(), 2);
    EXPECT_EQ(KVX_AYOperation::_waitingCount() + KVX_AYOperation::_blockedCount(), 0u);
    op->abortOperation();  // after the end: nothing
    EXPECT_EQ(delegate->endedCount(), 2);
}

TEST(AYPoolTest, AnOperationNeverSentAsyncCannotBeAborted) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto op = named("op", delegate);
    op->abortOperation();
    EXPECT_FALSE(op->operationWasAborted());
    EXPECT_FALSE(op->operationEnded());
    EXPECT_EQ(delegate->endedCount(), 0);
}

TEST(AYPoolTest, AbortAllOperationsAbortsWaitingOnesAndSignalsRunningOnes) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto group = std::make_shared<LimitGroup>(0);
    auto blocked = named("blocked", delegate, group);
    blocked->async()->call(&TestOperation::work);
    ASSERT_TRUE(spinUntil([] { return KVX_AYOperation::_blockedCount() == 1; }));
    // A full pool, then three waiting calls and one whose operation refuses to be aborted.
    std::vector<std::shared_ptr<Signal>> releases;
    std::vector<std::shared_ptr<TestOperation>> busy;
    for (int i = 0; i < 15; ++i) {
        releases.push_back(std::make_shared<Signal>());
        busy.push_back(named("busy", delegate));
        busy.back()->async()->call(&TestOperation::block, releases.back());
    }
    ASSERT_TRUE(TestOperation::started.waitFor(15));
    std::vector<std::shared_ptr<TestOperation>> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(named("waiting", delegate));
        waiting.back()->async()->call(&TestOperation::work);
    }
    auto stubborn = named("stubborn", delegate);
    stubborn->canAbort = false;
    stubborn->async()->call(&TestOperation::work);

    KVX_AYOperation::abortAllOperations();

    for (auto& op : waiting) {
        EXPECT_TRUE(op->operationWasAborted());
        EXPECT_EQ(op->error(), KVX_AYOperation::abortError());
    }
    EXPECT_EQ(delegate->endedCount(), 3 * 2);  // aborted while waiting: each end reported twice
    EXPECT_FALSE(stubborn->operationEnded());
    // The running ones got the abort event; a plain operation takes it in the run-loop pass
    // its worker makes right after the call has returned.
    for (auto& r : releases) r->raise();
    ASSERT_TRUE(delegate->ended.waitFor(3 * 2 + 15 + 1));
    ASSERT_TRUE(spinUntil([] { return KVX_AYOperation::_dispatchedCount() + KVX_AYOperation::_waitingCount() == 0; }));
    for (auto& op : busy) EXPECT_TRUE(op->operationWasAborted());
    EXPECT_FALSE(stubborn->operationWasAborted());
    EXPECT_FALSE(blocked->operationEnded());  // blocked calls stay blocked
    EXPECT_EQ(KVX_AYOperation::_blockedCount(), 1u);
    KVX_AYOperation::endAllPendingOperationsOfGroup(group, testError());
}

TEST(AYPoolTest, WaitForOperationsToEndReturnsAtOnce) {
    KVX_AYOperation::waitForOperationsToEndWithDelegate(nullptr);
}

// Thousands of calls from several threads: every operation ends exactly once.
TEST(AYPoolTest, ManyCallsFromSeveralThreadsEachEndExactlyOnce) {
    constexpr int kThreads = 4, kPerThread = 2000;
    auto delegate = std::make_shared<RecordingDelegate>();
    std::vector<std::thread> threads;
    std::vector<std::vector<std::shared_ptr<TestOperation>>> ops(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                auto op = std::make_shared<TestOperation>();
                op->setNotificationDelegate(delegate);
                op->setSilent(true);
                op->async()->call(&TestOperation::fail, std::shared_ptr<KVX_AYError>());
                ops[t].push_back(op);
            }
        });
    }
    for (auto& th : threads) th.join();
    ASSERT_TRUE(delegate->ended.waitFor(kThreads * kPerThread));
    EXPECT_TRUE(waitForIdlePool());
    EXPECT_EQ(delegate->endedCount(), kThreads * kPerThread);
    for (auto& list : ops)
        for (auto& op : list) EXPECT_TRUE(op->operationEnded());
}

// ---- Lock orders that meet: each would hang without the pool's deferral ----

// A thread that aborts takes the operation's lock, then the operations lock. Here a thread
// holds an operation's lock and waits for the operations lock while the pool, holding the
// operations lock, finds that the operation must end (refused while carrying an error).
TEST(AYPoolTest, EndingARefusedOperationDoesNotDeadlockWithAThreadHoldingItsLock) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto op = named("op", delegate);
    auto aborterHoldsLock = std::make_shared<Signal>();

    struct RefusingGroup : AYGroup {
        std::shared_ptr<Signal> waitFor;
        bool operationShouldBeLaunchedNow(const std::shared_ptr<KVX_AYOperation>&) override {
            EXPECT_TRUE(waitFor->wait());  // the other thread now holds the operation's lock
            return false;
        }
    };
    auto group = std::make_shared<RefusingGroup>();
    group->waitFor = aborterHoldsLock;
    op->setOperationGroup(group);
    op->async()->call(&TestOperation::work);
    op->setError(testError());

    std::thread aborter([&] {
        op->lockOperation();  // the order abortOperation takes them in
        aborterHoldsLock->raise();
        KVX_AYOperation::lockOperations();
        KVX_AYOperation::unlockOperations();
        op->unlockOperation();
    });
    aborter.join();
    ASSERT_TRUE(delegate->ended.waitFor(1));
}

// The same meeting inside a group's operationHasEnded, which may end the group's pending
// operations with the operations lock held.
TEST(AYPoolTest, EndingPendingOperationsFromOperationHasEndedDoesNotDeadlock) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto group = std::make_shared<LimitGroup>(1);
    auto release = std::make_shared<Signal>();
    auto first = named("first", delegate, group);
    auto pending = named("pending", delegate, group);
    auto aborterHoldsLock = std::make_shared<Signal>();
    auto aborterDone = std::make_shared<Signal>();
    std::thread aborter;
    group->onEnded = [&](const std::shared_ptr<KVX_AYOperation>& ended) {
        if (ended != first) return;
        aborter = std::thread([&] {
            pending->lockOperation();
            aborterHoldsLock->raise();
            KVX_AYOperation::lockOperations();
            KVX_AYOperation::unlockOperations();
            pending->unlockOperation();
            aborterDone->raise();
        });
        EXPECT_TRUE(aborterHoldsLock->wait());
        KVX_AYOperation::endAllPendingOperationsOfGroup(group, testError());
    };
    first->async()->call(&TestOperation::block, release);
    ASSERT_TRUE(TestOperation::started.waitFor(1));
    pending->async()->call(&TestOperation::work);
    ASSERT_TRUE(spinUntil([] { return KVX_AYOperation::_blockedCount() == 1; }));
    release->raise();
    ASSERT_TRUE(delegate->ended.waitFor(2));
    EXPECT_TRUE(aborterDone->wait());
    aborter.join();
    EXPECT_EQ(pending->error()->code(), 9);
}

// abortAllOperations aborts every waiting operation while another thread aborts one of
// them on its own: the two abort paths take the locks in the same order.
TEST(AYPoolTest, AbortAllOperationsDoesNotDeadlockWithAConcurrentAbort) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto group = std::make_shared<LimitGroup>(0);
    std::vector<std::shared_ptr<TestOperation>> ops;
    for (int i = 0; i < 200; ++i) {
        ops.push_back(named("op", delegate, group));
        ops.back()->async()->call(&TestOperation::work);
    }
    KVX_AYOperation::unblockAllOperationsForGroup(group);  // move them back to the waiting queue
    std::thread single([&] {
        for (auto it = ops.rbegin(); it != ops.rend(); ++it) (*it)->abortOperation();
    });
    KVX_AYOperation::abortAllOperations();
    single.join();
    KVX_AYOperation::endAllPendingOperationsOfGroup(nullptr, testError());
    for (auto& op : ops) EXPECT_TRUE(op->operationEnded());
}
