// Transactions against the scripted server: states and error types reached by real exchanges,
// the handlers' order and threads, the delegate's thread, abort, the tracker and the failure log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "async/AYError.h"
#include "dav/DAVErrors.h"
#include "dav/DAVTestSupport.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"
#include "qz/QZServiceSettings.h"
#include "qz/QZTransaction.h"
#include "support/AsyncTestSupport.h"
#include "support/ScriptedServer.h"

namespace {

using namespace kvxtest;

// Records every callback with the thread it came in.
class RecordingDelegate : public KVX_QZTransactionDelegate {
public:
    // The three callbacks differ only in the word they pass on, so a test can check which outcome
    // was told and how often with one list.
    void transactionSuccessful(const std::shared_ptr<KVX_QZTransaction>& t) override { record("successful", t); }
    void transactionHadError(const std::shared_ptr<KVX_QZTransaction>& t) override { record("error", t); }
    void transactionAborted(const std::shared_ptr<KVX_QZTransaction>& t) override { record("aborted", t); }

    // Keeps copies taken during the callback and no pointer to the transaction. A stored
    // shared_ptr would keep it alive and break the tests that expect a weak_ptr to expire, and the
    // state would be that of a later moment.
    struct Call {
        std::string what;
        std::string identifier;
        std::thread::id thread;
        int32_t state;
    };
    // Returns a copy made under the lock, so a caller can walk through it while another thread is
    // still recording.
    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    size_t count() {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }

private:
    // Outcomes come in the creating thread but an abort in whichever thread called it, so the list
    // needs the mutex. The thread id is taken here because this still runs in the thread that was
    // told.
    void record(std::string what, const std::shared_ptr<KVX_QZTransaction>& t) {
        std::lock_guard lock(mutex_);
        calls_.push_back({std::move(what), t->identifier(), std::this_thread::get_id(), t->transactionState()});
    }
    std::mutex mutex_;
    std::vector<Call> calls_;
};

// Runs this thread's loop, a pass at a time, until the predicate holds or the deadline passes.
bool runLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kDeadline) {
    // The condition is tested before the deadline, so one that already holds returns true without
    // running the loop. A condition that is never true turns this into running the loop for a
    // fixed time, which the test of an abort from another thread uses.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // Waits at most 0.05 s, so the condition is looked at again soon even when no source
        // fires.
        KVX_RunLoop::currentRunLoop()->runInMode(KVX_DefaultRunLoopMode, 0.05, true);
    }
    return true;
}

// Handles whatever the loop holds now, without waiting for more.
void drainLoop() {
    // A timeout of 0 keeps a pass from waiting, and the first pass that handles no source ends the
    // loop. The bound of 100 passes stops it even if sources keep firing.
    for (int i = 0; i < 100; ++i)
        if (KVX_RunLoop::currentRunLoop()->runInMode(KVX_DefaultRunLoopMode, 0, true) != KVX_RunLoopResult::HandledSource)
            break;
}

// Each test points the user defaults at a private file.
class QZTransactionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel runs apart. Tests in this process use the same path one
        // after the other, each finding it empty because TearDown removed it.
        dir_ = std::filesystem::temp_directory_path() / ("qz-transaction-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        setenv("SELVARKIT_DEFAULTS", (dir_ / "defaults.plist").c_str(), 1);
        // Comes after setenv, so that the defaults are already read from the private path.
        KVX_UserDefaults::standardUserDefaults()->synchronize();
        KVX_AYOperation::_initCurrentThread();  // the pool's own port in this loop counts from here
        // Both counts are starting values that TearDown compares with, so a test must leave them
        // as it found them. They have to be taken after the thread was set up, or its own port
        // would look like a leftover listener.
        trackedBefore_ = KVX_QZTransaction::_trackedCount();
        sourcesBefore_ = KVX_RunLoop::currentRunLoop()->sourceCount(KVX_DefaultRunLoopMode);
    }
    void TearDown() override {
        // The order matters. Workers may still send messages until the pool is idle, and a
        // transaction can leave the tracker only after the loop has handled its message, so the
        // counts are compared last.
        EXPECT_TRUE(waitForIdlePool());
        drainLoop();
        EXPECT_EQ(KVX_QZTransaction::_trackedCount(), trackedBefore_) << "a transaction stayed in the tracker";
        EXPECT_EQ(KVX_RunLoop::currentRunLoop()->sourceCount(KVX_DefaultRunLoopMode), sourcesBefore_)
            << "a listener stayed in this thread's loop";
        std::filesystem::remove_all(dir_);
    }
    // Takes the bare text of the level, so a test can also store a value that is not one of the
    // known constants.
    void setLoggingLevel(const char* level) {
        auto defaults = KVX_UserDefaults::standardUserDefaults();
        defaults->setObject(KVX_Value(level), KVX_kQZLoggingLevel);
        defaults->synchronize();
    }

    std::filesystem::path dir_;
    size_t trackedBefore_ = 0;
    size_t sourcesBefore_ = 0;
};

// Builds a plain GET for tests in which the path does not matter.
std::shared_ptr<KVX_DAVRequest> get(const ScriptedServer& server, const std::string& path = "/f") {
    return KVX_DAVRequest::requestWithSession(sessionFor(server), "GET", path);
}

// ---- Synchronous ----

struct SyncCase {
    // One exchange and what must come of it. The handler's runs are a count and not a flag, so a
    // handler that runs twice fails the case too.
    const char* name;
    int status;
    bool resultRequired;
    bool postHandlerSetsResult;
    int32_t state;
    int32_t errorType;
    int postHandlerRuns;
};

class QZTransactionSyncTest : public QZTransactionTest, public ::testing::WithParamInterface<SyncCase> {};

TEST_P(QZTransactionSyncTest, StateErrorTypeAndHandlers) {
    const SyncCase& c = GetParam();
    ScriptedServer server({{.reply = {.status = c.status, .body = "answer"}}});
    auto request = get(server);
    auto delegate = std::make_shared<RecordingDelegate>();
    auto t = KVX_QZTransaction::_transactionWithRequest(request, true, delegate);
    // 99 is a value the real count does not take here. If the pre-handler never ran it would stay,
    // and the check for 0 would fail.
    size_t requestsWhenPreHandlerRan = 99;
    int postRuns = 0;
    t->_setPreHandler([&](KVX_QZTransaction&) { requestsWhenPreHandlerRan = server.requests().size(); });
    t->_setPostHandler([&](KVX_QZTransaction& tx) {
        ++postRuns;
        // Leaves the result unset when the case asks for that, which matters only if a result is
        // required.
        if (c.postHandlerSetsResult) tx._setResult(KVX_Value("parsed"));
    });
    t->_setResultRequired(c.resultRequired);
    EXPECT_EQ(t->transactionState(), kQZTransactionStateNotStarted);

    // Blocks until the exchange and the handlers are done, so the checks below need no loop and no
    // waiting.
    t->_dispatch();

    EXPECT_EQ(requestsWhenPreHandlerRan, 0u) << "the pre-handler runs before the request";
    // The handler runs once for each 200, even when it then sets nothing, and not at all when the
    // status is already a failure.
    EXPECT_EQ(postRuns, c.postHandlerRuns);
    EXPECT_EQ(t->transactionState(), c.state);
    EXPECT_EQ(t->errorType(), c.errorType);
    EXPECT_EQ(t->httpStatusCode(), c.status);
    EXPECT_TRUE(t->isFinished());
    EXPECT_FALSE(t->_isBeingTracked());
    EXPECT_EQ(delegate->count(), 0u) << "a synchronous transaction calls no delegate";
}

// In RequiredResultMissing the server answers 200, the handler runs once and sets nothing, and the
// required result is missing. The state becomes Failed with type Other while httpStatusCode()
// still gives 200. The names go into the test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, QZTransactionSyncTest,
    ::testing::Values(SyncCase{"Ok", 200, false, false, kQZTransactionStateSucceeded, kQZErrorTypeNone, 1},
                      SyncCase{"OkWithRequiredResult", 200, true, true, kQZTransactionStateSucceeded, kQZErrorTypeNone, 1},
                      SyncCase{"RequiredResultMissing", 200, true, false, kQZTransactionStateFailed, kQZErrorTypeOther, 1},
                      SyncCase{"Unauthorized", 401, false, false, kQZTransactionStateFailed, kQZErrorTypeUnauthorized, 0},
                      SyncCase{"InsufficientStorage", 507, false, false, kQZTransactionStateFailed,
                               kQZErrorTypeInsufficientStorage, 0},
                      SyncCase{"NotFound", 404, false, false, kQZTransactionStateFailed, kQZErrorTypeOther, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QZTransactionTest, QueriesReadTheExchange) {
    // The three GET entries expect the same method and nothing else, so only their order tells
    // them apart. The transactions below must be sent in the order of the script.
    ScriptedServer server({{.expect = {.method = "PUT"}, .reply = {.status = 201}},
                           {.expect = {.method = "GET"},
                            .reply = {.headers = {{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}, {"X-Extra", "v"}},
                                      .body = std::string(1000, 'x')}},
                           {.expect = {.method = "GET"}, .reply = {.body = "chunked"}, .behaviour = {.chunked = true}},
                           {.expect = {.method = "GET"},
                            .reply = {.headers = {{"date", "Sun, 06 Nov 1994 08:49:37 GMT"}}, .body = "h2"}}});
    auto session = sessionFor(server);

    auto put = KVX_DAVRequest::requestWithSession(session, "PUT", "/u/a b.txt");
    // The 300 bytes of this body are what contentLength() must report, and not the length of the
    // answer to the PUT.
    put->setRequestBodyWithData(KVX_Data::dataWithString(std::string(300, 'p')));
    auto tp = KVX_QZTransaction::_transactionWithRequest(put, true);
    tp->_dispatch();
    EXPECT_EQ(tp->contentLength(), 300) << "an upload's length is its body's";
    EXPECT_EQ(tp->bytesTransferred(), 300);
    EXPECT_EQ(tp->uri(), "/a b.txt") << "the owner's name removed, escapes decoded";

    // For a download the length comes from the answer instead: 1000 bytes announced and 1000
    // received.
    auto g = KVX_QZTransaction::_transactionWithRequest(KVX_DAVRequest::requestWithSession(session, "GET", "/g"), true);
    g->_dispatch();
    EXPECT_EQ(g->contentLength(), 1000);
    EXPECT_EQ(g->bytesTransferred(), 1000);
    EXPECT_EQ(g->_headerWithName("X-Extra"), "v");
    EXPECT_EQ(g->_headerWithName("X-Missing"), std::nullopt);
    ASSERT_TRUE(g->_serverSideDate());
    // 6 November 1994 is day 9075 after 1 January 1970, so 9075 * 86400 = 784080000 seconds, and
    // 08:49:37 adds 31777, which makes 784111777.
    EXPECT_EQ(g->_serverSideDate()->timeIntervalSince1970(), 784111777);
    EXPECT_TRUE(g->result().isNone()) << "no result, and no raw-data access";

    auto c = KVX_QZTransaction::_transactionWithRequest(KVX_DAVRequest::requestWithSession(session, "GET", "/c"), true);
    c->_dispatch();
    EXPECT_EQ(c->contentLength(), -1) << "a chunked answer has no announced length";
    // This answer's script sets no Date header, and its absence gives an empty optional instead of
    // some default date.
    EXPECT_EQ(c->_serverSideDate(), std::nullopt);

    // Field names in any case, as an HTTP/2 answer has them.
    auto lower = KVX_QZTransaction::_transactionWithRequest(KVX_DAVRequest::requestWithSession(session, "GET", "/l"), true);
    lower->_dispatch();
    // The server sends the name as "date", and it is found both by the date query and under "DATE"
    // below.
    ASSERT_TRUE(lower->_serverSideDate());
    EXPECT_EQ(lower->_serverSideDate()->timeIntervalSince1970(), 784111777);
    EXPECT_EQ(lower->_headerWithName("DATE"), "Sun, 06 Nov 1994 08:49:37 GMT");

    // Without a request the three numbers are -1, the same value that stands for an unknown length
    // above. The transaction is not dispatched for this.
    auto none = KVX_QZTransaction::_transactionWithRequest(nullptr, true);
    EXPECT_EQ(none->httpStatusCode(), -1);
    EXPECT_EQ(none->contentLength(), -1);
    EXPECT_EQ(none->bytesTransferred(), -1);
}

TEST_F(QZTransactionTest, IdentifiersCountUp) {
    auto a = KVX_QZTransaction::_transactionWithRequest(nullptr, true);
    auto b = KVX_QZTransaction::_transactionWithRequest(nullptr, true);
    // Takes the number in front of the first colon, so an identifier that begins with "12:" gives
    // 12. No other transaction is made between the two, so their numbers must be neighbours.
    auto first = [](const std::string& id) { return std::stoul(id.substr(0, id.find(':'))); };
    EXPECT_EQ(first(b->identifier()), first(a->identifier()) + 1);
    EXPECT_NE(a->identifier(), b->identifier());
}

// errorType by the request's error, whatever the status: errno names, not BSD numbers.
TEST_F(QZTransactionTest, ErrorTypeOfRequestErrors) {
    // An error as the request would carry it, and the type the transaction must derive from its
    // domain and code.
    struct Case {
        const char* domain;
        int32_t code;
        int32_t type;
    };
    // In the POSIX domain the code decides. Failing to reach a host is Network, while EPFNOSUPPORT
    // is Other although it also comes from socket calls. An error of the resolver's domain is
    // Network, and one of the DAV domain is Other.
    const Case cases[] = {
        {KVX_AYPOSIXErrorDomain, ECONNREFUSED, kQZErrorTypeNetwork},
        {KVX_AYPOSIXErrorDomain, ETIMEDOUT, kQZErrorTypeNetwork},
        {KVX_AYPOSIXErrorDomain, EHOSTUNREACH, kQZErrorTypeNetwork},
        {KVX_AYPOSIXErrorDomain, ENOTSOCK, kQZErrorTypeNetwork},
        {KVX_AYPOSIXErrorDomain, ELOOP, kQZErrorTypeOther},
        {KVX_AYPOSIXErrorDomain, ENAMETOOLONG, kQZErrorTypeOther},
        {KVX_AYPOSIXErrorDomain, EPFNOSUPPORT, kQZErrorTypeOther},
        {KVX_AYPOSIXErrorDomain, 61, kQZErrorTypeOther},  // ENODATA here, not ECONNREFUSED
        {KVX_AYNetDBErrorDomain, 1, kQZErrorTypeNetwork},
        {KVX_DAVErrorDomain, 30, kQZErrorTypeOther},
    };
    for (const auto& c : cases) {
        auto request = KVX_DAVRequest::requestWithSession(KVX_DAVSession::sessionWithScheme("http", "h", 80), "GET", "/");
        // The error is set by hand and nothing is dispatched, so the host "h" is not contacted and
        // each code can be tested without provoking it.
        request->setError(KVX_AYError::errorWithDomain(c.domain, c.code, std::nullopt));
        auto t = KVX_QZTransaction::_transactionWithRequest(request, true);
        // Stands in for the end of an exchange, as there is no _dispatch() here to reach it.
        t->_setTransactionFinished(true);
        EXPECT_EQ(t->errorType(), c.type) << c.domain << " " << c.code;
    }
}

TEST_F(QZTransactionTest, ConnectionRefusedIsANetworkFailure) {
    int port;
    {
        ScriptedServer closed;  // a port that was just free and is closed again
        port = closed.port();
    }
    // Uses a real refused connection, where the table above sets its errors by hand. This also
    // covers the way from the socket's error to the request.
    auto session = KVX_DAVSession::sessionWithScheme("http", "127.0.0.1", port);
    auto t = KVX_QZTransaction::_transactionWithRequest(KVX_DAVRequest::requestWithSession(session, "GET", "/"), true);
    bool postRan = false;
    t->_setPostHandler([&](KVX_QZTransaction&) { postRan = true; });
    t->_dispatch();
    EXPECT_EQ(t->transactionState(), kQZTransactionStateFailed);
    EXPECT_EQ(t->errorType(), kQZErrorTypeNetwork) << errorText(t->_request()->error());
    EXPECT_EQ(t->httpStatusCode(), -1);
    // There was no answer to parse, so the post-handler must be left out just as it is for a
    // failing status.
    EXPECT_FALSE(postRan);
}

TEST_F(QZTransactionTest, ForcedSuccessWithoutRequestDeliversAtOnce) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto t = KVX_QZTransaction::_transactionWithRequest(nullptr, true, delegate);
    // Forcing success makes a transaction without a request report Succeeded and 200, before
    // anything is dispatched. Without it the status would be -1.
    t->_setForceSuccess(true);
    t->_setResult(KVX_Value(KVX_Value::Array{KVX_Value("Kofra")}));
    EXPECT_EQ(t->transactionState(), kQZTransactionStateSucceeded);
    EXPECT_EQ(t->httpStatusCode(), 200);
    // Called directly, this tells the delegate in the calling thread with no loop involved. It
    // does so even though the transaction is synchronous, which tells no delegate when it ends
    // through _dispatch().
    t->handlePortMessage();
    ASSERT_EQ(delegate->count(), 1u);
    EXPECT_EQ(delegate->calls()[0].what, "successful");
    EXPECT_EQ(delegate->calls()[0].thread, std::this_thread::get_id());
}

// ---- Asynchronous ----

TEST_F(QZTransactionTest, AsyncOutcomeReachesTheCreatingThreadThroughItsLoop) {
    ScriptedServer server({{.reply = {.body = "data"}}});
    auto delegate = std::make_shared<RecordingDelegate>();
    std::thread::id preThread, postThread;
    // Raised on the worker when the post-handler runs, so this thread can wait for that moment
    // without running its loop, which would deliver the outcome too early for the checks.
    Signal postRan;
    std::string identifier;
    {
        auto t = KVX_QZTransaction::_transactionWithRequest(get(server), false, delegate);
        identifier = t->identifier();
        // Written by the pre-handler on the worker through a reference, so this block waits for
        // the idle pool before it reads the value and ends.
        size_t requestsAtPre = 99;
        t->_setPreHandler([&](KVX_QZTransaction&) {
            preThread = std::this_thread::get_id();
            requestsAtPre = server.requests().size();
        });
        t->_setPostHandler([&](KVX_QZTransaction&) {
            postThread = std::this_thread::get_id();
            postRan.raise();
        });
        // Tracking starts when the transaction is created and not when it is dispatched.
        EXPECT_TRUE(t->_isBeingTracked());
        t->_dispatch();
        EXPECT_EQ(t->transactionState(), kQZTransactionStateInProgress) << "started when queued";
        ASSERT_TRUE(postRan.wait());
        // The post-handler is not the last thing the worker does. Only once the pool is idle does
        // a count of 0 below show that the outcome waits for the loop and is not merely late.
        ASSERT_TRUE(waitForIdlePool());
        EXPECT_EQ(requestsAtPre, 0u);
        // Ended on the worker; nothing is told until this thread runs its loop.
        EXPECT_EQ(delegate->count(), 0u);
        // One more than at the start: the ended transaction stays in the tracker until its outcome
        // has been handled here.
        EXPECT_EQ(KVX_QZTransaction::_trackedCount(), trackedBefore_ + 1);
    }  // the creator lets go: the tracker keeps it alive
    ASSERT_TRUE(runLoopUntil([&] { return delegate->count() > 0; }));
    // Handles whatever else is waiting, so that a second outcome would be seen by the count of one
    // below.
    drainLoop();
    auto calls = delegate->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, "successful");
    EXPECT_EQ(calls[0].identifier, identifier);
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
    // The state was recorded during the callback, so this shows that it was already final when the
    // delegate was told.
    EXPECT_EQ(calls[0].state, kQZTransactionStateSucceeded);
    EXPECT_NE(preThread, std::this_thread::get_id()) << "handlers run on the worker";
    // Both handlers of one transaction run in the same worker thread.
    EXPECT_EQ(preThread, postThread);
}

TEST_F(QZTransactionTest, AsyncFailureIsToldAsAnError) {
    ScriptedServer server({{.reply = {.status = 401}}});
    auto delegate = std::make_shared<RecordingDelegate>();
    // Held here until the end of the test, so its error type can still be read after the outcome
    // was told.
    auto t = KVX_QZTransaction::_transactionWithRequest(get(server), false, delegate);
    t->_dispatch();
    ASSERT_TRUE(runLoopUntil([&] { return delegate->count() > 0; }));
    ASSERT_EQ(delegate->count(), 1u);
    // The answer did arrive, but its status is a failure, so the delegate hears an error and not a
    // success.
    EXPECT_EQ(delegate->calls()[0].what, "error");
    EXPECT_EQ(t->errorType(), kQZErrorTypeUnauthorized);
}

TEST_F(QZTransactionTest, AsyncWithoutDelegateLeavesTheTrackerWhenItEnds) {
    ScriptedServer server({{.reply = {.body = "x"}}});
    std::weak_ptr<KVX_QZTransaction> weak;
    {
        auto t = KVX_QZTransaction::_transactionWithRequest(get(server), false);
        // Without a delegate there is nobody to tell, so no listener is put in this thread's loop,
        // and the release cannot depend on a message being handled there.
        EXPECT_FALSE(t->_hasListener());
        weak = t;
        t->_dispatch();
    }
    ASSERT_TRUE(waitForIdlePool());
    // Polls instead of checking once, because the worker may drop its last reference slightly
    // after the pool counts as idle.
    EXPECT_TRUE(spinUntil([&] { return weak.expired(); })) << "nobody holds an ended transaction without delegate";
}

TEST_F(QZTransactionTest, AbortOfAQueuedRequestIsTheOnlyOutcome) {
    // The limit is shared by the whole process and must be raised again before the test ends, or
    // the requests of later tests would stay queued too.
    KVX_DAVSession::setMaxWorkerThreadsPerSession(0);  // every request of every session stays queued
    ScriptedServer server;
    auto delegate = std::make_shared<RecordingDelegate>();
    auto t = KVX_QZTransaction::_transactionWithRequest(get(server), false, delegate);
    int postRuns = 0;
    t->_setPostHandler([&](KVX_QZTransaction&) { ++postRuns; });
    t->_dispatch();
    EXPECT_EQ(t->transactionState(), kQZTransactionStateInProgress);

    t->abort();
    t->abort();  // the second does nothing

    // No loop has run since the abort, so abort() itself must have told the delegate, in the
    // calling thread, before it returned.
    ASSERT_EQ(delegate->count(), 1u);
    EXPECT_EQ(delegate->calls()[0].what, "aborted");
    EXPECT_EQ(delegate->calls()[0].thread, std::this_thread::get_id());
    EXPECT_EQ(t->errorType(), kQZErrorTypeNone);
    // With workers allowed again, an aborted request that was still in the queue could now be
    // taken up. The loop is drained before and after the pool is idle, so a late outcome would be
    // counted, and the server must have seen no request at all.
    KVX_DAVSession::setMaxWorkerThreadsPerSession(20);
    drainLoop();
    EXPECT_TRUE(waitForIdlePool());
    drainLoop();
    EXPECT_EQ(delegate->count(), 1u) << "nothing follows the abort";
    EXPECT_EQ(postRuns, 0);
    EXPECT_EQ(server.requests().size(), 0u);
}

// Aborting a queued request ends it in the aborting thread. When that is the creating thread,
// whose outcomes wait in its own port until its loop runs, the abort must not queue a message
// there: past the port's capacity the thread would wait for itself for ever.
TEST_F(QZTransactionTest, ManyAbortsInTheCreatingThreadNeverWaitForItself) {
    KVX_DAVSession::setMaxWorkerThreadsPerSession(0);  // every request stays queued
    ScriptedServer server;
    auto session = sessionFor(server);
    auto delegate = std::make_shared<RecordingDelegate>();
    // 16 more than the port can hold. The creating thread never runs its loop, so if each abort
    // left one message there, the port would fill up and the next send would block.
    constexpr size_t kAborts = KVX_MessagePort::kDefaultCapacity + 16;
    auto done = std::make_shared<Signal>();  // shared: a stuck thread outlives this test
    auto made = std::make_shared<std::atomic<size_t>>(0);
    // Captures by value, because the thread may be detached below and must not refer to this
    // test's own variables after it has returned.
    std::thread creator([session, delegate, done, made] {
        for (size_t i = 0; i < kAborts; ++i) {
            auto t = KVX_QZTransaction::_transactionWithRequest(
                KVX_DAVRequest::requestWithSession(session, "GET", "/q"), false, delegate);
            t->_dispatch();
            t->abort();
            made->fetch_add(1);
        }
        done->raise();
    });
    // Stuck is no progress for a while: a loaded machine (and ASan) may take long for them all.
    bool finished = false;
    // The wait gives false when its time runs out, and then the progress decides. If 40 aborts are
    // done after the first wait, seen becomes 40 and the wait starts again. If it is still 40 the
    // next time, the thread counts as stuck. A slow run that keeps advancing is therefore given as
    // long as it needs.
    for (size_t seen = 0;;) {
        if ((finished = done->wait())) break;
        if (made->load() == seen) break;
        seen = made->load();
    }
    // Restored before the result is looked at, since FAIL() returns from the test and would leave
    // the limit at 0.
    KVX_DAVSession::setMaxWorkerThreadsPerSession(20);
    if (!finished) {
        // Destroying a thread that is still joinable ends the whole program, and joining this one
        // would hang, so it is let go.
        creator.detach();  // stuck sending to its own port
        FAIL() << "the creating thread waits for itself";
    }
    creator.join();
    // Exactly one call for each transaction: none was lost, and no further outcome came on top of
    // an abort.
    EXPECT_EQ(delegate->count(), kAborts);
    for (const auto& call : delegate->calls()) ASSERT_EQ(call.what, "aborted");
}

TEST_F(QZTransactionTest, AbortFromAnotherThreadIsToldThereAndNothingFollows) {
    // The answer is held back for 60 seconds, so the abort finds the exchange waiting for it.
    ScriptedServer server({{.reply = {.body = "late"}, .behaviour = {.delay = std::chrono::seconds(60)}}});
    auto delegate = std::make_shared<RecordingDelegate>();
    std::weak_ptr<KVX_QZTransaction> weak;
    std::thread::id aborterThread;
    {
        auto t = KVX_QZTransaction::_transactionWithRequest(get(server), false, delegate);
        weak = t;
        t->_dispatch();
        // Once the server has the request it is no longer queued, so this is the abort of a
        // running exchange and not the case tested above.
        ASSERT_TRUE(server.waitForRequests(1));
        std::thread aborter([&] {
            aborterThread = std::this_thread::get_id();
            t->abort();
        });
        // After the join aborterThread can be read here without a lock, and the call to abort()
        // has returned.
        aborter.join();
        // The worker ends the interrupted request at its own pace, so either state may be seen at
        // this moment.
        EXPECT_EQ(t->transactionState() == kQZTransactionStateAborted ||
                      t->transactionState() == kQZTransactionStateFailed,
                  true);
    }
    ASSERT_TRUE(waitForIdlePool());
    // The end arrives after the abort: the listener in this thread must not tell it.
    runLoopUntil([] { return false; }, std::chrono::milliseconds(200));
    auto calls = delegate->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, "aborted");
    // The abort was told where abort() was called, although this thread created the transaction
    // and later outcomes would come here.
    EXPECT_EQ(calls[0].thread, aborterThread);
    EXPECT_TRUE(weak.expired()) << "released once its request's end was handled";
}

TEST_F(QZTransactionTest, AbortAfterTheEndDoesNothing) {
    ScriptedServer server({{.reply = {.body = "x"}}});
    auto delegate = std::make_shared<RecordingDelegate>();
    auto t = KVX_QZTransaction::_transactionWithRequest(get(server), false, delegate);
    t->_dispatch();
    // The outcome has to be told before the abort is tried, so that abort() meets a transaction
    // that is completely done.
    ASSERT_TRUE(runLoopUntil([&] { return delegate->count() > 0; }));
    t->abort();
    // A late abort changes neither the state nor the number of calls, so a caller need not check
    // first whether the transaction has ended.
    EXPECT_EQ(t->transactionState(), kQZTransactionStateSucceeded);
    ASSERT_EQ(delegate->count(), 1u);
    EXPECT_EQ(delegate->calls()[0].what, "successful");
}

// Thousands of transactions from several threads, ending at once on the workers: each outcome
// reaches its own creating thread exactly once.
TEST_F(QZTransactionTest, StressEveryOutcomeOnceInItsThread) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    // One entry answers all 4 * 500 = 2000 requests.
    ScriptedServer server({{.reply = {.body = "ok"}, .times = kThreads * kPerThread}});
    // Atomic because all four threads add to them at the end of their work.
    std::atomic<int> duplicates{0}, wrongThread{0}, delivered{0};
    std::vector<std::thread> threads;
    for (int n = 0; n < kThreads; ++n) {
        // Each thread has its own delegate and session and, through currentRunLoop(), its own
        // loop. Capturing by reference works because all of the threads are joined before the
        // captured variables go away.
        threads.emplace_back([&] {
            auto delegate = std::make_shared<RecordingDelegate>();
            auto session = sessionFor(server);
            for (int i = 0; i < kPerThread; ++i) {
                auto t = KVX_QZTransaction::_transactionWithRequest(
                    KVX_DAVRequest::requestWithSession(session, "GET", "/s" + std::to_string(i)), false, delegate);
                t->_dispatch();
            }
            // Runs only after all 500 are dispatched, so outcomes can pile up in the port
            // meanwhile. The result is not checked here, because a timeout shows as too few
            // deliveries below. The drain afterwards lets outcomes beyond the 500th be noticed.
            runLoopUntil([&] { return delegate->count() >= kPerThread; });
            drainLoop();
            std::map<std::string, int> seen;
            for (const auto& call : delegate->calls()) {
                // The first call with an identifier makes its count 1 and passes, and each further
                // one is a duplicate.
                if (++seen[call.identifier] > 1) ++duplicates;
                if (call.thread != std::this_thread::get_id()) ++wrongThread;
                if (call.what == "successful") ++delivered;
            }
        });
    }
    for (auto& t : threads) t.join();
    // This total alone could hide an error, as one lost outcome and one told twice still add up to
    // 2000. The count of duplicates rules that out.
    EXPECT_EQ(delivered.load(), kThreads * kPerThread);
    EXPECT_EQ(duplicates.load(), 0);
    EXPECT_EQ(wrongThread.load(), 0);
}

// ---- Failure log ----

TEST_F(QZTransactionTest, FailureLogFollowsThePreference) {
    int closedPort;
    {
        ScriptedServer closed;
        closedPort = closed.port();
    }
    ScriptedServer server({{.expect = {.method = "PROPFIND"}, .reply = {.status = 404}, .times = 2},
                           {.expect = {.method = "GET"}, .reply = {.status = 500}, .times = 2}});
    // Sends one request and returns the transaction's log lines. The capture is made anew for each
    // call, so lines of earlier requests do not mix in.
    auto run = [&](const std::shared_ptr<KVX_DAVRequest>& request) {
        KVX_LogCapture capture;
        KVX_QZTransaction::_transactionWithRequest(request, true)->_dispatch();
        std::vector<std::string> lines;  // the engine may log the failure of its own
        for (auto& line : capture.lines())
            if (line.starts_with("Transaction")) lines.push_back(line);
        return lines;
    };
    auto session = sessionFor(server);
    auto refused = KVX_DAVSession::sessionWithScheme("http", "127.0.0.1", closedPort);

    EXPECT_TRUE(run(KVX_DAVRequest::requestWithSession(session, "GET", "/e")).empty()) << "logging is off by default";

    setLoggingLevel("QZErrorLogging");
    // The same preference is in force as for the next check, so the empty log comes from the
    // exception for PROPFIND with 404 and not from logging being off.
    EXPECT_TRUE(run(KVX_DAVRequest::requestWithSession(session, "PROPFIND", "/missing")).empty())
        << "a PROPFIND answered 404 is expected";
    EXPECT_EQ(run(KVX_DAVRequest::requestWithSession(session, "GET", "/e")),
              std::vector<std::string>{"Transaction failed, method=GET, uri=/e, httpResponseCode=500"});
    // A request that got no answer gives the longer line: the status is -1, and the domain and
    // number of the error follow it.
    auto put = KVX_DAVRequest::requestWithSession(refused, "PUT", "/p");
    put->setRequestBodyWithData(KVX_Data::dataWithString("body"));
    auto lines = run(put);
    ASSERT_EQ(lines.size(), 1u);
    // The number is taken from ECONNREFUSED and not written out, since it differs between
    // platforms; on Linux it is usually 111.
    EXPECT_EQ(lines[0], "Transaction failed, method=PUT, uri=/p, httpResponseCode=-1, domain=FxPOSIXErrorDomain, errno=" +
                            std::to_string(ECONNREFUSED));

    // The resolver's domain is shown by its short name; a DAV error gives the short line.
    for (const auto& [domain, line] :
         {std::pair{KVX_AYNetDBErrorDomain, "Transaction failed, method=GET, uri=/n, httpResponseCode=-1, "
                                            "domain=NetDBErrorDomain, errno=2"},
          std::pair{KVX_DAVErrorDomain, "Transaction failed, method=GET, uri=/n, httpResponseCode=-1"}}) {
        auto failed = KVX_DAVRequest::requestWithSession(refused, "GET", "/n");
        // The same code 2 is used with both domains, so the difference between the two lines comes
        // from the domain alone.
        failed->setError(KVX_AYError::errorWithDomain(domain, 2, std::nullopt));
        auto t = KVX_QZTransaction::_transactionWithRequest(failed, true);
        KVX_LogCapture capture;
        // Called directly, without a dispatch, so no exchange can replace the error set by hand.
        // As no engine runs that could log lines of its own, the whole capture is compared and not
        // only the lines that start with "Transaction".
        t->_logFailure();
        EXPECT_EQ(capture.lines(), std::vector<std::string>{line}) << domain;
    }

    // A different level must not count as error logging, so the failing GET stays silent again as
    // it did with no preference set.
    setLoggingLevel("Verbose");
    EXPECT_TRUE(run(KVX_DAVRequest::requestWithSession(session, "GET", "/e")).empty());
}

}  // namespace
