// Transactions of online-disk requests against the reference member service (Apache httpd with
// mod_dav, per-member disks, Basic and Digest, https, the QZCREATE script): every state and
// error type reached by a real exchange, outcomes in the creating thread, downloads to files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "dav/DAVSession.h"
#include "dav/DAVTestSupport.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"
#include "qz/QZDAVBaseRequests.h"
#include "qz/QZDataFromFile.h"
#include "qz/QZServiceSettings.h"
#include "qz/QZTransaction.h"
#include "support/AsyncTestSupport.h"
#include "support/ScriptedServer.h"
#include "qz/QZTestSupport.h"

namespace {

using namespace kvxtest;

// Runs transactions against a live member service and checks state, error type, HTTP status and
// what is left on disk. SetUp reads the service's addresses, passwords and CA file from the
// environment, then makes one directory that holds both the user defaults and the temporary files,
// so temporaryFiles() can count downloads kept on disk. session() builds logins from those
// settings and unique() keeps names on the server apart. Synchronous transactions can be read as
// soon as _dispatch() returns. Asynchronous ones need this thread's loop to run before an outcome
// is heard, and an idle pool before anything is checked for release.
class QZServiceInterop : public ::testing::Test {
public:  // the table of exchanges below builds its requests through these
    void SetUp() override {
        env_ = serverEnv("SELVARKIT_MEMBER_DIR");
        // A fatal failure in SetUp keeps gtest from running the test body, so no exchange is tried
        // without an address.
        ASSERT_FALSE(env_["MEMBER_URL"].empty());
        // The process id keeps runs that go on side by side apart. Tests in one process share the
        // path, which works because TearDown removes the whole directory each time.
        dir_ = std::filesystem::temp_directory_path() / ("qz-interop-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        // The last argument 1 replaces a value already set in the environment, so the defaults of
        // whoever runs the tests are not used.
        setenv("SELVARKIT_DEFAULTS", (dir_ / "defaults.plist").c_str(), 1);
        setenv("TMPDIR", dir_.c_str(), 1);  // the downloads' temporary files, to be counted
    }
    void TearDown() override {
        // The pool must be idle before the files are counted, because a worker that still holds a
        // request may also hold the file of its download.
        EXPECT_TRUE(waitForIdlePool());
        EXPECT_EQ(temporaryFiles(), 0u) << "a download left its temporary file";
        std::filesystem::remove_all(dir_);
    }
    // Looks only at the top level of the directory and only at names that start with ".QZ_", so
    // defaults.plist beside them is not counted.
    size_t temporaryFiles() const {
        size_t n = 0;
        for (auto& entry : std::filesystem::directory_iterator(dir_))
            if (entry.path().filename().string().starts_with(".QZ_")) ++n;
        return n;
    }
    // A session as the member (or another user) on one of the service's listeners.
    std::shared_ptr<KVX_DAVSession> session(const std::string& listener = "MEMBER_URL", const std::string& user = "alice",
                                            std::optional<std::string> password = std::nullopt) {
        auto s = KVX_DAVSession::sessionWithURL(KVX_URLWithDirtyString(env_[listener]));
        // The password's variable follows from the user name: "alice" gives MEMBER_alice_PASSWORD,
        // which the loop turns into MEMBER_ALICE_PASSWORD.
        std::string key = "MEMBER_" + user + "_PASSWORD";
        // toupper is undefined for a negative value, which a plain char can have, hence the cast
        // to unsigned char first.
        for (auto& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // The optional is tested and not the text, so a given password wins over the environment
        // even when it is empty.
        s->setUsername(user, password ? *password : env_[key]);
        s->setCAFile(env_["MEMBER_CA_FILE"]);
        return s;
    }
    // Callable only while a test is running, since current_test_info() is null otherwise. In
    // process 4242, unique("created") gives created-4242-CreateThenDownloadAsynchronously.
    std::string unique(const std::string& name) const {
        return name + "-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    // Reading with [] adds an empty string for a name that is not there, so a misspelled setting
    // shows up as an empty value and not as an exception.
    std::map<std::string, std::string> env_;
    std::filesystem::path dir_;
};

// One row of the table: how to build a request, and the three values its transaction must end
// with. The request is a function so that it is built just before it is sent, with the running
// fixture at hand. A status of -1 means that no HTTP answer came.
struct Exchange {
    const char* name;
    std::function<std::shared_ptr<KVX_DAVRequest>(QZServiceInterop&)> request;
    int32_t state;
    int32_t errorType;
    int32_t status;
};

TEST_F(QZServiceInterop, StatesAndErrorTypesOfRealExchanges) {
    int closedPort;
    {
        // The block ends the server before the table is built. Its port number stays known while
        // this test no longer listens on it.
        ScriptedServer closed;
        closedPort = closed.port();
    }
    // The status alone does not decide the error type. Both rows with -1 got no answer, yet the
    // refused connection is Network and the untrusted certificate is Other. Among the answered
    // failures 401 is Unauthorized and 404 is Other.
    const Exchange exchanges[] = {
        {"listing as the member",
         [](auto& t) { return KVX_QZDAVListMembers::listMembersRequestWithSession(t.session(), "/alice/Documents/", false); },
         kQZTransactionStateSucceeded, kQZErrorTypeNone, 207},
        {"GET over Digest",
         [](auto& t) {
             return KVX_QZDAVGet::getRequestWithSession(t.session("MEMBER_DIGEST_URL"), "/alice/Documents/hello.txt",
                                                        std::nullopt, false, 0, 0);
         },
         kQZTransactionStateSucceeded, kQZErrorTypeNone, 200},
        {"listing over https",
         [](auto& t) { return KVX_QZDAVListMembers::listMembersRequestWithSession(t.session("MEMBER_HTTPS_URL"), "/alice/", false); },
         kQZTransactionStateSucceeded, kQZErrorTypeNone, 207},
        {"missing file",
         [](auto& t) {
             return KVX_QZDAVGet::getRequestWithSession(t.session(), "/alice/Documents/missing.txt", std::nullopt, false, 0, 0);
         },
         kQZTransactionStateFailed, kQZErrorTypeOther, 404},
        {"wrong password",
         [](auto& t) {
             return KVX_QZDAVListMembers::listMembersRequestWithSession(t.session("MEMBER_URL", "alice", "wrong"),
                                                                        "/alice/Documents/", false);
         },
         kQZTransactionStateFailed, kQZErrorTypeUnauthorized, 401},
        {"another member's disk",
         [](auto& t) {
             // The login itself is valid here. The service still answers 401 for a disk that is
             // not the member's, so the transaction reports the same type as for a wrong password.
             return KVX_QZDAVGet::getRequestWithSession(t.session(), "/bob/Documents/hello.txt", std::nullopt, false, 0, 0);
         },
         kQZTransactionStateFailed, kQZErrorTypeUnauthorized, 401},
        {"the public identity outside Public",
         [](auto& t) {
             // The password is passed explicitly because session() would otherwise look for
             // MEMBER_PUBLIC_PASSWORD, derived from the user name "public".
             return KVX_QZDAVGet::getRequestWithSession(t.session("MEMBER_URL", "public", t.env_["MEMBER_ALICE_PUBLIC_PASSWORD"]),
                                                        "/alice/Documents/hello.txt", std::nullopt, false, 0, 0);
         },
         kQZTransactionStateFailed, kQZErrorTypeUnauthorized, 401},
        {"connection refused",
         [closedPort](auto&) {
             // Goes around session(), as the address is not one of the service's listeners. No
             // user or CA file is needed for a connection that is refused.
             return KVX_QZDAVGet::getRequestWithSession(KVX_DAVSession::sessionWithScheme("http", "127.0.0.1", closedPort),
                                                        "/alice/", std::nullopt, false, 0, 0);
         },
         kQZTransactionStateFailed, kQZErrorTypeNetwork, -1},
        {"https without trusting the service's CA",
         [](auto& t) {
             auto s = t.session("MEMBER_HTTPS_URL");
             // Takes back the CA file that session() has just set, so the exchange is expected to
             // end in the TLS handshake, before there is any HTTP status.
             s->setCAFile(std::nullopt);
             return KVX_QZDAVListMembers::listMembersRequestWithSession(s, "/alice/", false);
         },
         kQZTransactionStateFailed, kQZErrorTypeOther, -1},
    };
    for (const auto& e : exchanges) {
        // Adds the row's name to each failure reported in this pass of the loop.
        SCOPED_TRACE(e.name);
        auto request = e.request(*this);
        // Ends the whole test and not just this row, since the code below dereferences the
        // request.
        ASSERT_TRUE(request);
        // With true the transaction is synchronous: _dispatch() returns when the exchange has
        // ended, and the checks can follow directly.
        auto t = KVX_QZTransaction::_transactionWithRequest(request, true);
        // Runs for both kinds of request. For a GET the cast gives null and the handler sets no
        // result.
        t->_setPostHandler([](KVX_QZTransaction& tx) {
            if (auto list = dynamic_cast<KVX_QZDAVListMembers*>(tx._request().get()))
                if (auto members = list->members()) tx._setResult(KVX_Value(*members));
        });
        // A result is required below, and a 200 without one counts as failed. Raw-data access lets
        // the body of a GET serve as the result that the handler did not set.
        t->_setRawDataAccess(true);
        t->_setResultRequired(true);
        t->_dispatch();
        EXPECT_EQ(t->transactionState(), e.state) << errorText(request->error());
        EXPECT_EQ(t->errorType(), e.errorType) << errorText(request->error());
        EXPECT_EQ(t->httpStatusCode(), e.status);
        if (e.state == kQZTransactionStateSucceeded) EXPECT_FALSE(t->result().isNone());
    }
}

// An upload through QZCREATE, read back by an asynchronous download told in this thread; the
// download's file is gone once the data is let go.
TEST_F(QZServiceInterop, CreateThenDownloadAsynchronously) {
    // The name must be new on the server, because creating a file that exists is answered 405, as
    // the end of this test shows.
    std::string path = "/alice/Documents/" + unique("created") + ".txt";
    // 17 bytes of text and 100000 more make 100017, the number that the upload's contentLength()
    // and the download's bytesTransferred() must both give.
    std::string text = "made by QZCREATE\n" + std::string(100000, 'z');
    auto create = KVX_QZTransaction::_transactionWithRequest(
        KVX_QZDAVCreate::qzCreateRequestWithSession(session(), KVX_Data::dataWithString(text), std::nullopt, path), true);
    create->_dispatch();
    // Fatal, since the download below has nothing to read if the upload failed.
    ASSERT_EQ(create->transactionState(), kQZTransactionStateSucceeded) << create->httpStatusCode();
    EXPECT_EQ(create->httpStatusCode(), 201);
    EXPECT_EQ(create->contentLength(), static_cast<int64_t>(text.size()));

    KVX_AYOperation::_initCurrentThread();
    auto outcomes = std::make_shared<Outcomes>();
    std::shared_ptr<const KVX_Data> data;
    std::string identifier;
    {
        // With false the transaction is asynchronous and tells its outcome to the delegate. The
        // block lets go of it early, so that later only data can keep the body's file alive.
        auto t = KVX_QZTransaction::_transactionWithRequest(
            KVX_QZDAVGet::getRequestWithSession(session(), path, std::nullopt, false, 0, 0), false, outcomes);
        identifier = t->identifier();
        // Makes the body the result. Without this the required result would be missing and the
        // transaction would end as failed in spite of a 200.
        t->_setPostHandler([](KVX_QZTransaction& tx) { tx._setResult(KVX_Value(tx.resultData())); });
        t->_setResultRequired(true);
        t->_dispatch();
        auto end = std::chrono::steady_clock::now() + kDeadline;
        // The outcome arrives through this thread's loop, so sleeping instead would never see it.
        // Each pass waits at most 0.05 s before the deadline is checked again.
        while (outcomes->succeeded.empty() && std::chrono::steady_clock::now() < end)
            KVX_RunLoop::currentRunLoop()->runInMode(KVX_DefaultRunLoopMode, 0.05, true);
        // Must come before the lookup with [], which would add an entry with false for an
        // identifier that was never told.
        ASSERT_EQ(outcomes->succeeded.count(identifier), 1u);
        EXPECT_TRUE(outcomes->succeeded[identifier]);
        EXPECT_EQ(outcomes->thread, std::this_thread::get_id());
        // Keeps the body beyond the life of the transaction, which ends with this block.
        data = t->result().data();
        EXPECT_EQ(t->bytesTransferred(), static_cast<int64_t>(text.size()));
    }
    // The worker lets go of the request just after the outcome is on its way.
    ASSERT_TRUE(waitForIdlePool());
    ASSERT_TRUE(data);
    EXPECT_EQ(data->stringView(), text);
    // Shows that the data is backed by a file, which gives the two counts below their meaning: one
    // file while it is held, none after the reset.
    EXPECT_TRUE(dynamic_cast<const KVX_QZDataFromFile*>(data.get())) << "the body was not kept in a file";
    EXPECT_EQ(temporaryFiles(), 1u);
    data.reset();
    EXPECT_EQ(temporaryFiles(), 0u);

    // No data and a trailing slash ask for a folder. The added ".d" keeps its name apart from the
    // file just made.
    auto folder = KVX_QZTransaction::_transactionWithRequest(
        KVX_QZDAVCreate::qzCreateRequestWithSession(session(), nullptr, std::nullopt, path + ".d/"), true);
    folder->_dispatch();
    EXPECT_EQ(folder->httpStatusCode(), 201) << "a URI ending in / makes a folder";
    auto again = KVX_QZTransaction::_transactionWithRequest(
        KVX_QZDAVCreate::qzCreateRequestWithSession(session(), KVX_Data::dataWithString("x"), std::nullopt, path), true);
    again->_dispatch();
    EXPECT_EQ(again->httpStatusCode(), 405) << "it exists";
    EXPECT_EQ(again->transactionState(), kQZTransactionStateFailed);
}

// An abort while the body streams in: told at once in the aborting thread and nothing after it;
// the partial download's temporary file goes with the transaction.
TEST_F(QZServiceInterop, AbortDuringADownload) {
    std::string name = unique("sparse") + ".bin";
    // The file is made straight in the service's document root, so the test has to run where that
    // directory can be written.
    auto file = std::filesystem::path(env_["MEMBER_DOCUMENT_ROOT"]) / "alice" / "Documents" / name;
    {
        // Opening the stream creates an empty file, and the end of the block closes it before it
        // is resized.
        std::ofstream make(file);
    }
    // 2ull << 30 is 2147483648 bytes, one more than a 32-bit int can hold, hence the unsigned long
    // long.
    std::filesystem::resize_file(file, 2ull << 30);  // sparse: quick to make, long enough to send
    KVX_AYOperation::_initCurrentThread();
    auto outcomes = std::make_shared<Outcomes>();
    // Adds aborts to what Outcomes records. Its own thread field hides the inherited one, so
    // delegate->thread below is the thread that told the abort, while told() still writes the
    // field of the base class.
    struct Aborts : Outcomes {
        void transactionAborted(const std::shared_ptr<KVX_QZTransaction>&) override {
            ++count;
            thread = std::this_thread::get_id();
        }
        int count = 0;
        std::thread::id thread;
    };
    auto delegate = std::make_shared<Aborts>();
    std::weak_ptr<KVX_QZTransaction> weak;
    {
        auto request =
            KVX_QZDAVGet::getRequestWithSession(session(), "/alice/Documents/" + name, std::nullopt, false, 0, 0);
        auto t = KVX_QZTransaction::_transactionWithRequest(request, false, delegate);
        weak = t;
        t->_dispatch();
        // Waits until more than 1 MiB of the 2 GiB has been read, so the abort meets a body that
        // is really streaming and far from its end.
        ASSERT_TRUE(spinUntil([&] { return request->readLength() > (1 << 20); })) << "the body did not start";
        std::thread aborter([&] { t->abort(); });
        // count and thread are plain fields written in the other thread. Joining it first makes
        // them readable here without a lock.
        aborter.join();
        // An abort is not an error, so no error type is set for it.
        EXPECT_EQ(t->errorType(), kQZErrorTypeNone);
    }
    ASSERT_TRUE(waitForIdlePool());
    // Runs the loop for 300 ms after the pool is idle, so that an outcome wrongly sent after the
    // abort would have time to arrive and be counted.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < end)
        KVX_RunLoop::currentRunLoop()->runInMode(KVX_DefaultRunLoopMode, 0.05, true);
    EXPECT_EQ(delegate->count, 1);
    EXPECT_NE(delegate->thread, std::this_thread::get_id()) << "told in the aborting thread";
    EXPECT_TRUE(delegate->succeeded.empty()) << "no outcome follows an abort";
    EXPECT_TRUE(weak.expired());
    // TearDown clears only the local directory, so the file in the document root has to be removed
    // here.
    std::filesystem::remove(file);
}

// The quota properties the disk operations read, through a property request and a transaction.
TEST_F(QZServiceInterop, QuotaPropertiesAreThere) {
    // Depth "0" asks for the properties of the disk's root alone, without its members.
    auto request = KVX_QZDAVPropFind::propFindWithSession(session(), "0", "/alice/",
                                                          std::vector<std::string>{"quota", "quotaused"}, true);
    auto t = KVX_QZTransaction::_transactionWithRequest(request, true);
    t->_dispatch();
    ASSERT_EQ(t->transactionState(), kQZTransactionStateSucceeded) << t->httpStatusCode();
    // The parsed answer is kept with the request under this key, and is printed below so that the
    // property names can be searched for as text.
    auto results = request->infoForKey("_QZPropFindResults");
    ASSERT_FALSE(results.isNone());
    std::ostringstream shown;
    shown << results.description();
    EXPECT_NE(shown.str().find("DAV:quota"), std::string::npos) << shown.str();
    EXPECT_NE(shown.str().find("DAV:quotaused"), std::string::npos) << shown.str();
}

TEST_F(QZServiceInterop, FailuresAreLoggedWhenAsked) {
    auto defaults = KVX_UserDefaults::standardUserDefaults();
    // The preference has to be stored before the transactions run. It goes to the private file
    // that SetUp chose.
    defaults->setObject(KVX_Value(KVX_kQZErrorLogging), KVX_kQZLoggingLevel);
    defaults->synchronize();
    KVX_LogCapture capture;
    // Two failures follow, a GET answered 401 and a PROPFIND answered 404. Only the first may
    // leave a line, so the count below must be one and not two.
    KVX_QZTransaction::_transactionWithRequest(
        KVX_QZDAVGet::getRequestWithSession(session(), "/bob/Documents/hello.txt", std::nullopt, false, 0, 0), true)
        ->_dispatch();
    KVX_QZTransaction::_transactionWithRequest(
        KVX_QZDAVListMembers::listMembersRequestWithSession(session(), "/alice/Documents/missing/", false), true)
        ->_dispatch();
    std::vector<std::string> lines;
    for (auto& line : capture.lines())
        if (line.starts_with("Transaction failed")) lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u) << "the PROPFIND answered 404 is not logged";
    // rfind with position 0 can match only at the very start, so this is a prefix test, and
    // whatever follows the 401 is left open.
    EXPECT_EQ(lines[0].rfind("Transaction failed, method=GET, uri=/bob/Documents/hello.txt, httpResponseCode=401", 0), 0u)
        << lines[0];
}

}  // namespace
