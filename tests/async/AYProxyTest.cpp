// Call proxies: asynchronous capture, synchronous children, refusal of foreign methods.
#include "async/AYProxy.h"

#include <gtest/gtest.h>

#include "async/AYOperation.h"
#include "platform/Log.h"
#include "support/AsyncTestSupport.h"

using namespace kvxtest;

namespace {

// Exercises calls made through an operation's proxies: async() hands the call to a pool worker,
// while syncFor(parent) runs it in the calling thread before returning. Adder notes how often and
// in which thread it ran, so a test can tell the two paths apart, and Other supplies a method that
// Adder lacks. Tests of asynchronous calls wait on the delegate's ended counter before they read
// what the worker wrote; synchronous ones read it straight after the call.
class Adder : public KVX_AYOperation {
public:
    int add(int a, std::string b) {
        // Goes up before thread is set, so a test that reads thread has to wait for the
        // operation's end and not for ran.
        ran.add();
        thread = KVX_Thread::currentThread();
        return a + static_cast<int>(b.size());
    }
    // As a child: what the parent sees while the call runs.
    int observeParent(std::shared_ptr<KVX_AYOperation> parent) {
        childDuringCallWasSelf = parent->_currentChildOperation().get() == this;
        return 1;
    }
    int fail() { throw std::runtime_error("boom"); }
    Counter ran;
    std::shared_ptr<KVX_Thread> thread;
    bool childDuringCallWasSelf = false;
};

class Other : public KVX_AYOperation {
public:
    void otherMethod() {}
};

}  // namespace

TEST(AYProxyTest, AsynchronousCallReturnsAnEmptyResultAtOnceAndRunsOnAWorker) {
    auto op = std::make_shared<Adder>();
    auto delegate = std::make_shared<RecordingDelegate>();
    op->setNotificationDelegate(delegate);
    // The 0 is an empty int and not the sum, which would be 2 + 3 = 5; the real result never
    // reaches an asynchronous caller.
    EXPECT_EQ(op->async()->call(&Adder::add, 2, std::string("abc")), 0);
    ASSERT_TRUE(delegate->ended.waitFor(1));
    EXPECT_EQ(op->ran.value(), 1);
    EXPECT_NE(op->thread, KVX_Thread::currentThread());
    EXPECT_TRUE(op->isAsync());
    EXPECT_TRUE(waitForIdlePool());
}

TEST(AYProxyTest, AsynchronousCallKeepsItsArgumentsAndOperationAlive) {
    auto delegate = std::make_shared<RecordingDelegate>();
    std::weak_ptr<Adder> weak;
    {
        auto op = std::make_shared<Adder>();
        weak = op;
        op->setNotificationDelegate(delegate);
        std::string text = "four";
        // op and text go out of scope at the brace below, perhaps before a worker has taken the
        // call, so the queued call has to hold both by itself.
        op->async()->call(&Adder::add, 1, text);
    }
    ASSERT_TRUE(delegate->ended.waitFor(1));
    EXPECT_TRUE(waitForIdlePool());
    // and let go once it has ended: the worker drops its captured call just after the pool's lists
    EXPECT_TRUE(spinUntil([&] { return weak.expired(); }));
}

TEST(AYProxyTest, SynchronousCallReturnsTheResultWithTheOperationAsTheParentsChild) {
    auto parent = std::make_shared<Adder>();
    auto child = std::make_shared<Adder>();
    EXPECT_EQ(child->syncFor(parent)->call(&Adder::add, 2, std::string("abc")), 5);
    EXPECT_EQ(child->thread, KVX_Thread::currentThread());
    EXPECT_EQ(child->syncFor(parent)->call(&Adder::observeParent, std::shared_ptr<KVX_AYOperation>(parent)), 1);
    EXPECT_TRUE(child->childDuringCallWasSelf);
    // The child link lasts only for the call, whereas the link from child to parent, checked
    // below, stays after it.
    EXPECT_EQ(parent->_currentChildOperation(), nullptr);
    EXPECT_EQ(child->operationThread(), nullptr);
    EXPECT_EQ(child->parentOperation(), parent);
    EXPECT_FALSE(child->isAsync());  // a parent that never went async has no main operation
}

TEST(AYProxyTest, ExceptionInASynchronousCallIsLoggedAndSwallowed) {
    auto op = std::make_shared<Adder>();
    KVX_LogCapture log;
    // The caller gets the same 0 that a successful call could return, so the log line is the only
    // trace of the exception.
    EXPECT_EQ(op->syncFor(nullptr)->call(&Adder::fail), 0);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], KVX_format("Uncatched exception %@ in operation %@", "boom", op));
}

TEST(AYProxyTest, ExceptionInAnAsynchronousCallIsLoggedAndTheOperationStillEnds) {
    auto op = std::make_shared<Adder>();
    auto delegate = std::make_shared<RecordingDelegate>();
    op->setNotificationDelegate(delegate);
    KVX_LogCapture log;
    op->async()->call(&Adder::fail);
    ASSERT_TRUE(delegate->ended.waitFor(1));
    EXPECT_EQ(log.count(KVX_format("Async operation %@ raised exception boom", op)), 1u);
    // An exception does not become the operation's error, so a null error() after the end does not
    // prove that the method finished.
    EXPECT_EQ(op->error(), nullptr);
}

TEST(AYProxyTest, MethodTheOperationLacksIsRefusedBeforeAnythingRuns) {
    auto op = std::make_shared<Adder>();
    auto delegate = std::make_shared<RecordingDelegate>();
    op->setNotificationDelegate(delegate);
    auto proxy = op->async();
    EXPECT_TRUE(proxy->respondsTo<Adder>());
    EXPECT_FALSE(proxy->respondsTo<Other>());
    try {
        // Compiles because the proxy checks the method's class at run time: Other and Adder are
        // siblings under KVX_AYOperation, so the cast an Other method needs cannot succeed.
        proxy->call(&Other::otherMethod);
        FAIL() << "expected a refusal";
    } catch (const KVX_Exception& e) {
        EXPECT_EQ(e.name(), KVX_InvalidArgumentException);
    }
    EXPECT_EQ(KVX_AYOperation::_waitingCount(), 0u);
    EXPECT_TRUE(delegate->heard().empty());
}

TEST(AYProxyTest, DescriptionNamesTheOperation) {
    auto op = std::make_shared<Adder>();
    EXPECT_EQ(op->async()->description(), "Async proxy for " + op->description());
}
