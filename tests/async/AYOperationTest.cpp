// The operation's lifecycle: ending, errors, marks, notifications and reuse.
#include "async/AYOperation.h"

#include <gtest/gtest.h>

#include "async/AYProxy.h"
#include "platform/Log.h"
#include "support/AsyncTestSupport.h"

using namespace kvxtest;

namespace {

// Records its hooks in order.
class HookedOperation : public KVX_AYOperation {
public:
    void finalizeOperation() override { calls.push_back("finalize"); }
    void postOperation() override { calls.push_back("post"); }
    void work() { calls.push_back("work"); }
    void markTwice() {
        markWithTag(1);
        markWithTag(2);
    }
    void handleNotificationOfChildOperation(const std::shared_ptr<KVX_AYOperation>& child,
                                            const std::shared_ptr<KVX_Notification>& n) override {
        childNotifications.push_back(heard(child, n));
    }
    // Runs child synchronously as this operation's child.
    void runChild(std::shared_ptr<HookedOperation> child) {
        child->syncFor(std::static_pointer_cast<KVX_AYOperation>(shared_from_this()))
            ->call(&HookedOperation::markAndEnd);
    }
    void markAndEnd() {
        markWithTag(7);
        endOperationWithError(nullptr);
    }
    std::vector<std::string> calls;
    std::vector<Heard> childNotifications;
};

std::shared_ptr<KVX_AYError> someError(int code = 5) {
    return KVX_AYError::errorWithDomain("TestDomain", code, std::nullopt);
}

}  // namespace

TEST(AYOperationTest, EndingRunsFinalizeAndPostOnceThenOneEndedNotification) {
    auto op = std::make_shared<HookedOperation>();
    auto delegate = std::make_shared<RecordingDelegate>();
    op->setNotificationDelegate(delegate);
    KVX_LogCapture log;

    op->endOperationWithError(nullptr);
    op->endOperationWithError(someError());  // ignored: the first end stands, nothing logged

    EXPECT_EQ(op->calls, (std::vector<std::string>{"finalize", "post"}));
    EXPECT_EQ(delegate->endedCount(), 1);
    EXPECT_EQ(op->error(), nullptr);
    EXPECT_TRUE(log.lines().empty());
}

TEST(AYOperationTest, EndingWithAnErrorSkipsFinalizeButStillPostsAndNotifies) {
    auto op = std::make_shared<HookedOperation>();
    auto delegate = std::make_shared<RecordingDelegate>();
    op->setNotificationDelegate(delegate);
    auto error = someError();
    op->endOperationWithError(error);
    EXPECT_EQ(op->calls, (std::vector<std::string>{"post"}));
    EXPECT_EQ(op->error(), error);
    ASSERT_EQ(delegate->heard().size(), 1u);
    EXPECT_EQ(delegate->heard()[0].error, error);
}

TEST(AYOperationTest, SettingADifferentErrorIsLoggedOnceAndWins) {
    auto op = std::make_shared<HookedOperation>();
    auto first = someError(1), second = someError(2);
    KVX_LogCapture log;
    op->setError(first);
    op->setError(first);
    EXPECT_TRUE(log.lines().empty());
    op->setError(second);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], KVX_format("%@ is setting its error twice (current is %@ and new is %@)", op, first,
                                         second));
    EXPECT_EQ(op->error(), second);
    op->setError(nullptr);  // none replaces too, and is logged as the new value
    EXPECT_EQ(op->error(), nullptr);
    EXPECT_EQ(log.count("(null)"), 1u);
}

TEST(AYOperationTest, SilentOperationReportsOnlyItsEnd) {
    auto op = std::make_shared<HookedOperation>();
    auto delegate = std::make_shared<RecordingDelegate>();
    op->setNotificationDelegate(delegate);
    op->setSilent(true);
    op->markTwice();
    op->endOperationWithError(nullptr);
    auto heardList = delegate->heard();
    ASSERT_EQ(heardList.size(), 1u);
    EXPECT_EQ(heardList[0].name, KVX_AYOperationEndedNotification);
    EXPECT_EQ(op->currentMark(), 2);  // marks are still recorded
}

TEST(AYOperationTest, SynchronousChildReportsMarksToItsParentAndItsEndToNobody) {
    auto parent = std::make_shared<HookedOperation>();
    auto child = std::make_shared<HookedOperation>();
    auto delegate = std::make_shared<RecordingDelegate>();
    child->setNotificationDelegate(delegate);  // the parent takes precedence over the delegate
    KVX_NotificationCenter& center = KVX_NotificationCenter::defaultCenter();
    int posted = 0;
    auto observation = center.addObserver(std::nullopt, child.get(), [&](auto&) { ++posted; });

    parent->runChild(child);

    ASSERT_EQ(parent->childNotifications.size(), 1u);
    EXPECT_EQ(parent->childNotifications[0].name, KVX_AYMarkNotification);
    EXPECT_EQ(parent->childNotifications[0].tag, 7);
    EXPECT_EQ(delegate->heard().size(), 0u);
    EXPECT_EQ(posted, 0);
    EXPECT_EQ(child->calls, (std::vector<std::string>{"finalize", "post"}));
}

TEST(AYOperationTest, WithoutDelegateWorkerNotificationsArePostedInTheBaseThread) {
    auto op = std::make_shared<HookedOperation>();
    auto me = KVX_Thread::currentThread();
    std::vector<Heard> atCenter;
    auto observation = KVX_NotificationCenter::defaultCenter().addObserver(
        std::nullopt, op.get(), [&](const std::shared_ptr<KVX_Notification>& n) { atCenter.push_back(heard(op, n)); });

    op->async()->call(&HookedOperation::work);
    // The queued mark is caused here and posted at once.
    ASSERT_EQ(atCenter.size(), 1u);
    EXPECT_EQ(atCenter[0].tag, KVX_AYMarkQueued);

    // The rest is caused in the worker and reaches this thread only through its run loop.
    ASSERT_TRUE(runLoopUntil([&] { return atCenter.size() == 3; }));
    EXPECT_EQ(atCenter[1].tag, KVX_AYMarkStarted);
    EXPECT_EQ(atCenter[2].name, KVX_AYOperationEndedNotification);
    for (auto& h : atCenter) EXPECT_EQ(h.thread, me);
    EXPECT_EQ(op->calls, (std::vector<std::string>{"work", "finalize", "post"}));
    EXPECT_TRUE(waitForIdlePool());
}

// Run directly, with no parent or delegate, an operation posts at once in its own thread: each
// observer hears exactly the names it observes, also when no observer wants some of them.
TEST(AYOperationTest, DirectRunPostsToTheObserversOfEachName) {
    const std::string mark = KVX_AYMarkNotification, ended = KVX_AYOperationEndedNotification;
    struct Case {
        const char* label;
        std::vector<std::optional<std::string>> observed;  // one observer of the operation per entry
        std::vector<std::string> expected;                 // every observer's hearings, in order
    };
    const std::vector<Case> cases = {
        {"none", {}, {}},
        {"every name", {std::nullopt}, {mark, ended}},
        {"marks only", {mark}, {mark}},
        {"end only", {ended}, {ended}},
        {"another name", {std::string("SomeOtherNotification")}, {}},
        {"marks and end apart", {mark, ended}, {mark, ended}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto op = std::make_shared<HookedOperation>();
        std::vector<std::string> names;
        std::vector<KVX_NotificationObservation> observations;
        for (const auto& name : c.observed)
            observations.push_back(KVX_NotificationCenter::defaultCenter().addObserver(
                name, op.get(), [&](const std::shared_ptr<KVX_Notification>& n) { names.push_back(n->name()); }));
        op->markAndEnd();
        EXPECT_EQ(names, c.expected);
        EXPECT_EQ(op->currentMark(), 7);
        EXPECT_EQ(op->calls, (std::vector<std::string>{"finalize", "post"}));
    }
}

// A notification for the base thread is posted there whatever the centre held when the worker
// caused it: an observer that the base thread adds before running its loop still hears it.
TEST(AYOperationTest, BaseThreadObserverAddedAfterTheEndStillHearsIt) {
    auto op = std::make_shared<HookedOperation>();
    op->async()->call(&HookedOperation::work);  // its queued mark reaches nobody
    ASSERT_TRUE(spinUntil([&] { return op->operationEnded(); }));
    std::vector<Heard> atCenter;
    auto observation = KVX_NotificationCenter::defaultCenter().addObserver(
        std::nullopt, op.get(), [&](const std::shared_ptr<KVX_Notification>& n) { atCenter.push_back(heard(op, n)); });
    ASSERT_TRUE(runLoopUntil([&] { return atCenter.size() == 2; }));
    EXPECT_EQ(atCenter[0].tag, KVX_AYMarkStarted);
    EXPECT_EQ(atCenter[1].name, KVX_AYOperationEndedNotification);
    EXPECT_TRUE(waitForIdlePool());
}

TEST(AYOperationTest, AsyncBringsAnEndedOperationBackAndItRunsAgain) {
    auto op = std::make_shared<HookedOperation>();
    auto delegate = std::make_shared<RecordingDelegate>();
    op->setNotificationDelegate(delegate);
    op->async()->call(&HookedOperation::work);
    ASSERT_TRUE(delegate->ended.waitFor(1));
    op->async();
    EXPECT_FALSE(op->operationEnded());
    EXPECT_EQ(op->error(), nullptr);
    EXPECT_EQ(op->currentMark(), 0);
    op->async()->call(&HookedOperation::work);
    ASSERT_TRUE(delegate->ended.waitFor(2));
    EXPECT_EQ(op->calls, (std::vector<std::string>{"work", "finalize", "post", "work", "finalize", "post"}));
    // Each run: queued, started, ended.
    EXPECT_EQ(delegate->marks(), (std::vector<int32_t>{-3, -2, -3, -2}));
    EXPECT_TRUE(waitForIdlePool());
}

TEST(AYOperationTest, InformationStore) {
    auto op = std::make_shared<HookedOperation>();
    EXPECT_TRUE(op->infoForKey("k").isNone());
    op->removeInfoForKey("k");  // no store yet: nothing happens
    op->setInfo(KVX_Value("v"), "k");
    EXPECT_EQ(op->infoForKey("k").stringValue(), "v");
    op->resetOperation();  // the store survives a reset
    EXPECT_EQ(op->infoForKey("k").stringValue(), "v");
    op->removeInfoForKey("k");
    EXPECT_TRUE(op->infoForKey("k").isNone());
}
