// The online-disk session against the scripted server: disk paths, creation, the credential
// check (its classification, the switch to the identity "public"), the dispatcher in both
// modes, and the lock operations with their token cache.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "dav/DAVErrors.h"
#include "dav/DAVTestSupport.h"
#include "platform/UserDefaults.h"
#include "qz/QZDAVPropertiesRequest.h"
#include "qz/QZKofraSession.h"
#include "qz/QZMemberAccount.h"
#include "qz/QZSuperAccount.h"
#include "support/AsyncTestSupport.h"
#include "support/ScriptedServer.h"

namespace {

using namespace kvxtest;

// ---- Canned answers ----

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
const std::string kBasicChallenge = "Basic realm=\"members\"";
const std::string kUser1Basic = "Basic dXNlcjE6cHc=";    // user1:pw
const std::string kPublicBasic = "Basic cHVibGljOnB3";   // public:pw

// A missing argument leaves out the whole element, which is a different case from an element with
// unreadable text. The tests of the cache need both: no time-out at all, and a time-out of
// "Forever".
std::string lockAnswer(const std::optional<std::string>& token, const std::optional<std::string>& timeout) {
    std::string inner = "<D:locktype><D:write/></D:locktype><D:lockscope><D:exclusive/></D:lockscope>"
                        "<D:depth>infinity</D:depth>";
    if (timeout) inner += "<D:timeout>" + *timeout + "</D:timeout>";
    if (token) inner += "<D:locktoken><D:href>" + *token + "</D:href></D:locktoken>";
    return kDecl + "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock>" + inner +
           "</D:activelock></D:lockdiscovery></D:prop>";
}

// The headers are what the request must carry, not what the reply contains. The target has to be
// in its escaped form, as it appears in the request line.
Step lockStep(const std::string& target, const std::optional<std::string>& token,
              const std::optional<std::string>& timeout, HeaderList headers = {}) {
    return {.expect = {.method = "LOCK", .target = target, .headers = std::move(headers)},
            .reply = {.status = 200, .headers = {{"Content-Type", "text/xml"}}, .body = lockAnswer(token, timeout)}};
}

// A depth-0 PROPFIND answer for the path, with an active lock of that token or none.
std::string lockDiscovery(const std::string& href, const std::optional<std::string>& token) {
    // Without a token the property is still present but empty, which is how a server tells that it
    // supports locks and none is held.
    std::string lock = token ? "<D:lockdiscovery><D:activelock><D:locktype><D:write/></D:locktype>"
                               "<D:lockscope><D:exclusive/></D:lockscope><D:locktoken><D:href>" +
                                   *token + "</D:href></D:locktoken></D:activelock></D:lockdiscovery>"
                             : "<D:lockdiscovery/>";
    return kDecl + "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>" + href +
           "</D:href><D:propstat><D:prop><D:getcontentlength>3</D:getcontentlength>" + lock +
           "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>";
}

// The target serves both as the expected request line and as the href of the answer, so the two
// name the same resource. Depth 0 is demanded because only the resource itself is asked about.
Step propfindStep(const std::string& target, const std::optional<std::string>& token) {
    return {.expect = {.method = "PROPFIND", .target = target, .headers = {{"Depth", "0"}}},
            .reply = {.status = 207, .headers = {{"Content-Type", "text/xml"}}, .body = lockDiscovery(target, token)}};
}

// The header must be absent, which proves that credentials are not sent before the server asks for
// them. The client is then expected to repeat the request with them, so the script needs a further
// step for that.
Step challenge(const std::string& target) {
    return {.expect = {.method = "HEAD", .target = target, .absent = {"Authorization"}},
            .reply = {.status = 401, .headers = {{"WWW-Authenticate", kBasicChallenge}}}};
}

std::vector<std::string> methods(const ScriptedServer& server) {
    std::vector<std::string> out;
    for (auto& r : server.requests()) out.push_back(r.method + " " + r.target);
    return out;
}

// Keeps what it is told, in the thread it is told in.
class Outcomes : public KVX_QZTransactionDelegate {
public:
    // Both callbacks end in told(), and only the flag tells success from failure.
    void transactionSuccessful(const std::shared_ptr<KVX_QZTransaction>& t) override { told(t, true); }
    void transactionHadError(const std::shared_ptr<KVX_QZTransaction>& t) override { told(t, false); }
    // The lock is taken even for reading, since a callback may arrive in another thread while the
    // test looks.
    size_t count() {
        std::lock_guard lock(mutex_);
        return succeeded_.size();
    }
    // There are three answers: true, false, and none while the transaction has not been reported.
    // A waiting test must look for a value, because false already is a final outcome.
    std::optional<bool> succeeded(const std::shared_ptr<KVX_QZTransaction>& t) {
        std::lock_guard lock(mutex_);
        auto it = succeeded_.find(t->identifier());
        return it == succeeded_.end() ? std::nullopt : std::optional<bool>(it->second);
    }
    // The list is returned as a copy made under the lock, so the caller can walk it while further
    // calls arrive.
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    void told(const std::shared_ptr<KVX_QZTransaction>& t, bool ok) {
        std::lock_guard lock(mutex_);
        // The check stands before the assignment, which would overwrite the first outcome and hide
        // that a transaction was reported twice.
        EXPECT_EQ(succeeded_.count(t->identifier()), 0u) << "told twice";
        succeeded_[t->identifier()] = ok;
        // The thread is noted so that a test can compare it with the thread that dispatched the
        // request.
        threads_.push_back(std::this_thread::get_id());
    }
    // Guards both the map and the list, which told() changes together.
    std::mutex mutex_;
    std::map<std::string, bool> succeeded_;
    std::vector<std::thread::id> threads_;
};

// Fixture for the scripted tests. It gives each test its own defaults file and checks at the end
// that no work and no tracked transaction is left behind.
class QZKofraSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("qz-kofra-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        setenv("SELVARKIT_DEFAULTS", (dir_ / "defaults.plist").c_str(), 1);
        // A disk URL inherited from the environment would change the endpoint of sessions made
        // without one, so it is cleared before each test.
        unsetenv("SELVARKIT_DISK_URL");
        KVX_UserDefaults::standardUserDefaults()->synchronize();
        KVX_AYOperation::_initCurrentThread();
        // The count at the start is the baseline. Comparing with it, and not with zero, keeps
        // transactions that were tracked before this test from failing it.
        trackedBefore_ = KVX_QZTransaction::_trackedCount();
    }
    void TearDown() override {
        // The order matters: first the pool finishes, then this thread's loop runs until the
        // tracker is back at its baseline, and only then is the folder removed.
        EXPECT_TRUE(waitForIdlePool());
        EXPECT_TRUE(runLoopUntil([&] { return KVX_QZTransaction::_trackedCount() == trackedBefore_; }))
            << "a transaction stayed in the tracker";
        std::filesystem::remove_all(dir_);
    }

    // The default fits kUser1Basic, the encoding of user1:pw. Passing no value makes an account
    // without a password, which is a different case from a wrong one.
    static std::shared_ptr<KVX_QZMemberAccount> member(const std::optional<std::string>& password = "pw") {
        return KVX_QZMemberAccount::accountWithName("user1", password, "TestApp1");
    }
    // A synchronous session of user1 on the scripted server.
    static std::shared_ptr<KVX_QZKofraSession> sessionOn(const ScriptedServer& server,
                                                        std::shared_ptr<KVX_QZAccount> account = member()) {
        // This changes the account that was passed in. The default argument is evaluated at each
        // call, so sessions made without an explicit account do not share one.
        account->_setDiskHost("127.0.0.1", server.port(), "http");
        auto session = KVX_QZKofraSession::kofraSessionWithAccount(account);
        EXPECT_TRUE(session);
        // The expectation above does not stop the test, so a null session is returned as it is for
        // the caller to see.
        if (session) session->setIsSynchronous(true);
        return session;
    }

    std::filesystem::path dir_;
    // Number of tracked transactions before the test ran; TearDown waits until it is reached
    // again.
    size_t trackedBefore_ = 0;
};

// ---- Paths and creation ----

TEST_F(QZKofraSessionTest, DiskPathsBeginWithTheDiskOwner) {
    // For a super user the disk belongs to the managed member, so the expected paths start with
    // /alice and never with the login name.
    auto admin = KVX_QZSuperAccount::accountWithName("admin", "pw", "TestApp1");
    admin->setManagedName("alice");
    struct Case {
        std::shared_ptr<KVX_QZAccount> account;
        std::optional<std::string> path;
        std::string expected;
    };
    const Case cases[] = {
        {member(), "Documents/a.txt", "/user1/Documents/a.txt"},
        {member(), "/Documents/a.txt", "/user1/Documents/a.txt"},
        {member(), "x", "/user1/x"},
        {member(), std::nullopt, "/user1"},
        {member(), "", "/user1"},
        {member(), "/", "/user1/"},
        {member(), "a b/%41", "/user1/a b/%41"},  // not escaped here
        {admin, "Documents/", "/alice/Documents/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.value_or("(none)"));
        auto session = KVX_QZKofraSession::kofraSessionWithAccount(c.account);
        ASSERT_TRUE(session);
        // None and an empty path give the owner's folder without a slash, while "/" keeps its
        // slash. Otherwise exactly one slash stands between owner and path, whether or not the
        // path brought its own.
        EXPECT_EQ(session->_kofraPathForURI(c.path), c.expected);
    }
}

// A refused creation is turned into the text "none", so one table can hold both endpoints and
// failures.
std::string endpointOf(const std::shared_ptr<KVX_QZKofraSession>& session) {
    if (!session) return "none";
    auto dav = session->_sessionData();
    return dav->scheme() + "://" + dav->host() + ":" + std::to_string(dav->port());
}

TEST_F(QZKofraSessionTest, EndpointOfANewSession) {
    // The URL is put directly into the account's info under the key the session reads, and this
    // happens before the session is created.
    auto withURL = [](const std::string& url) {
        auto account = member();
        account->_accountInfo().setObject(KVX_Value(KVX_URL::URLWithString(url)), "QZDiskURLKey");
        return KVX_QZKofraSession::kofraSessionWithAccount(account);
    };
    struct Case {
        const char* name;
        // A function and not a finished session: each one runs inside the loop, under its own
        // trace, and can change the environment just for itself.
        std::function<std::shared_ptr<KVX_QZKofraSession>()> make;
        std::string endpoint;
    };
    const Case cases[] = {
        {"the default disk", [] { return KVX_QZKofraSession::kofraSessionWithAccount(member()); },
         "http://disk.tavrin.example:80"},
        {"the default disk setting",
         [] {
             // The variable is set only while the session is made. The endpoint is fixed at that
             // moment, so clearing it afterwards leaves this session alone and keeps the later
             // cases unaffected.
             setenv("SELVARKIT_DISK_URL", "https://127.0.0.1:8443", 1);
             auto s = KVX_QZKofraSession::kofraSessionWithAccount(member());
             unsetenv("SELVARKIT_DISK_URL");
             return s;
         },
         "https://127.0.0.1:8443"},
        {"a disk URL with a port", [&] { return withURL("https://h:8443"); }, "https://h:8443"},
        {"a disk URL without a port uses its scheme's", [&] { return withURL("https://h"); }, "https://h:443"},
        {"an http disk URL without a port", [&] { return withURL("http://h/"); }, "http://h:80"},
        {"no account", [] { return KVX_QZKofraSession::kofraSessionWithAccount(nullptr); }, "none"},
        {"explicit endpoint", [] { return KVX_QZKofraSession::_kofraSessionWithAccount(member(), "h", 81, "http"); },
         "http://h:81"},
        {"explicit port 0 is the scheme's",
         [] { return KVX_QZKofraSession::_kofraSessionWithAccount(member(), "h", 0, "https"); }, "https://h:443"},
        {"port 0 of a scheme without one",
         [] { return KVX_QZKofraSession::_kofraSessionWithAccount(member(), "h", 0, "ftp"); }, "none"},
        {"no host",
         [] { return KVX_QZKofraSession::_kofraSessionWithAccount(member(), std::nullopt, 80, "http"); }, "none"},
        {"no scheme", [] { return KVX_QZKofraSession::_kofraSessionWithAccount(member(), "h", 80, std::nullopt); },
         "none"},
        {"explicit, no account", [] { return KVX_QZKofraSession::_kofraSessionWithAccount(nullptr, "h", 80, "http"); },
         "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A port that is missing or 0 is filled in from the scheme: https gives 443 and http gives
        // 80. For ftp no port is filled in, so no session is made, just as with a missing host,
        // scheme or account.
        EXPECT_EQ(endpointOf(c.make()), c.endpoint);
    }
}

TEST_F(QZKofraSessionTest, ANewSessionCarriesTheAccountAndDefaults) {
    auto account = member();
    account->setApplicationName("Photo Tool");
    auto session = KVX_QZKofraSession::kofraSessionWithAccount(account);
    ASSERT_TRUE(session);
    // Pointers are compared: the session must hold the same account object, not an equal one.
    EXPECT_EQ(session->account(), account);
    EXPECT_FALSE(session->isSynchronous());
    // Not yet checked, but with the check enabled: this pair makes the first dispatched request
    // send a probe before itself.
    EXPECT_FALSE(session->_isChecked());
    EXPECT_TRUE(session->_doCheckPreAuth());
    EXPECT_EQ(session->defaultLockDuration(), 300);
    ASSERT_TRUE(session->_recentLockTokens());
    EXPECT_EQ(session->_recentLockTokens()->count(), 0u);
    auto dav = session->_sessionData();
    EXPECT_EQ(dav->username(), "user1");
    EXPECT_EQ(dav->password(), "pw");
    EXPECT_EQ(dav->userAgent(), account->_userAgent());
    EXPECT_FALSE(session->_hasPublicUsername());

    // Forwarded settings reach the WebDAV session.
    session->_setReadTimeOut(7);
    session->_setContentType("text/plain");
    session->_setUseBasicAuth(true);
    EXPECT_EQ(dav->readTimeOut(), 7u);
    EXPECT_EQ(session->_contentType(), "text/plain");
    EXPECT_TRUE(dav->_useBasicAuth());

    const auto& extended = KVX__extendedAttributes();
    // The vectors are compared element by element, so the order of the names counts as well as the
    // names.
    EXPECT_EQ(extended, (std::vector<std::string>{"DAV:getlastmodified", "DAV:getcontentlength", "DAV:getcontenttype",
                                                  "DAV:lockdiscovery", "DAV:resourcetype", "DAV:displayname"}));
    EXPECT_EQ(KVX__basicAttributes(), (std::vector<std::string>{"DAV:getlastmodified", "DAV:getcontentlength"}));
    // The process id is part of the prefix: in process 4711 it starts with ".QZ_4711:". Temporary
    // names of two processes therefore differ.
    EXPECT_TRUE(KVX_QZKofraSession::_tempDownloadPrefix().starts_with(".QZ_" + std::to_string(getpid()) + ":"));
}

TEST_F(QZKofraSessionTest, TrustHeaderSwitchKeepsAValueSetBefore) {
    auto session = KVX_QZKofraSession::kofraSessionWithAccount(member());
    ASSERT_TRUE(session);
    auto dav = session->_sessionData();
    EXPECT_FALSE(session->_addTrustHeader());
    session->_setAddTrustHeader(true);
    // Switching on a second time must change nothing, since by then a value is present.
    session->_setAddTrustHeader(true);
    EXPECT_EQ(dav->_trustHeaderValue(), "TRELAPPS");
    session->_setTrustHeaderValue("X");
    session->_setAddTrustHeader(true);
    // Switching on only fills in the default when there is no value. "X" was set before the last
    // call, so it stays and is not replaced by "TRELAPPS".
    EXPECT_EQ(dav->_trustHeaderValue(), "X");
    EXPECT_TRUE(session->_addTrustHeader());
    session->_setAddTrustHeader(false);
    // Switching off removes the value, including one the application had set. The switch has no
    // state of its own that could disagree: without a value it reads as off.
    EXPECT_EQ(dav->_trustHeaderValue(), std::nullopt);
    EXPECT_FALSE(session->_addTrustHeader());
}

// ---- Credential check ----

TEST_F(QZKofraSessionTest, ProbeAnswersAreClassified) {
    // The server takes a free port and gives it up at the end of the block. Nothing listens there
    // afterwards, so a connection to that port is refused.
    int closedPort;
    {
        ScriptedServer closed;
        closedPort = closed.port();
    }
    // Builds a script of one step. Cases that need a challenge and a second attempt write their
    // steps out, because a plain reply is answered by no further request.
    auto reply = [](int status, HeaderList headers = {}) {
        return std::vector<Step>{{.expect = {.method = "HEAD", .target = "/user1/Documents/"},
                                  .reply = {.status = status, .headers = std::move(headers)}}};
    };
    struct Case {
        const char* name;
        std::vector<Step> script;
        int32_t expected;
    };
    // The whole 2xx range and 404 count as success, because a missing folder says nothing against
    // the credentials. The remaining 4xx answers here are refusals, apart from 407, which concerns
    // a proxy. A 301 splits by its target: another scheme is a redirection error, and no location
    // at all counts as no response.
    const Case cases[] = {
        {"200", reply(200), kQZValidationSucceeded},
        {"207", reply(207), kQZValidationSucceeded},
        {"204", reply(204), kQZValidationSucceeded},
        {"302 is not followed", reply(302, {{"Location", "/elsewhere/"}}), kQZErrorTypeUnauthorized},
        {"304", reply(304), kQZErrorTypeUnauthorized},
        {"401 refused after the answer",
         {{.expect = {.method = "HEAD", .absent = {"Authorization"}},
           .reply = {.status = 401, .headers = {{"WWW-Authenticate", kBasicChallenge}}}},
          {.expect = {.method = "HEAD", .headers = {{"Authorization", kUser1Basic}}},
           .reply = {.status = 401, .headers = {{"WWW-Authenticate", kBasicChallenge}}}}},
         kQZErrorTypeUnauthorized},
        {"403", reply(403), kQZErrorTypeUnauthorized},
        {"404 is a missing folder, not a refusal", reply(404), kQZValidationSucceeded},
        {"409", reply(409), kQZErrorTypeUnauthorized},
        {"500", reply(500), kQZErrorTypeServer},
        {"503", reply(503), kQZErrorTypeServer},
        {"407 without a proxy", reply(407, {{"Proxy-Authenticate", "Basic realm=\"p\""}}),
         kQZErrorTypeProxyAuthentication},
        {"redirect to another scheme", reply(301, {{"Location", "ftp://127.0.0.1/x"}}), kQZErrorTypeRedirection},
        {"redirect without a location", reply(301), kQZErrorTypeNoResponse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own server and session, so credentials or connections from one answer
        // cannot influence the next.
        ScriptedServer server(c.script);
        auto session = sessionOn(server);
        // The probe only returns a class. Marking the session as checked and trying the public
        // identity belong to validateAccess, so code that calls the probe directly must do that
        // itself.
        EXPECT_EQ(session->_validateCredentialsWithPath("/user1/Documents/", session->_sessionData()), c.expected);
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
        EXPECT_FALSE(session->_isChecked()) << "one probe marks nothing";
    }
    SCOPED_TRACE("connection refused");
    auto session = KVX_QZKofraSession::_kofraSessionWithAccount(member(), "127.0.0.1", closedPort, "http");
    EXPECT_EQ(session->_validateCredentialsWithPath("/user1/Documents/", session->_sessionData()), kQZErrorTypeOther);
}

TEST_F(QZKofraSessionTest, PublicPasswordSwitchesTheSessionToThePublicIdentity) {
    // The steps are used in order: the member is challenged and refused at Documents, then the
    // name "public" is tried with the same password at the Public folder. The member's refusal
    // alone starts the second half.
    ScriptedServer server({
        challenge("/user1/Documents/"),
        {.expect = {.method = "HEAD", .target = "/user1/Documents/", .headers = {{"Authorization", kUser1Basic}}},
         .reply = {.status = 401, .headers = {{"WWW-Authenticate", kBasicChallenge}}}},
        challenge("/user1/Public/"),
        {.expect = {.method = "HEAD",
                    .target = "/user1/Public/",
                    .headers = {{"Authorization", kPublicBasic}, {"Glimmet-Trust-Group", "X"}}},
         .reply = {.status = 200}},
        // Built after the switch: the public identity, at once, and the settings made before.
        lockStep("/user1/Public/f", "opaquelocktoken:p", "Second-60",
                 {{"Authorization", kPublicBasic}, {"Glimmet-Trust-Group", "X"}}),
    });
    auto session = sessionOn(server);
    // Both settings are made before the check on purpose. The switch builds a new WebDAV session,
    // and they would be lost if it did not take them over.
    session->_setTrustHeaderValue("X");
    session->_setReadTimeOut(7);
    // Keeps the session from before the check, so that the test can tell a replaced object from a
    // changed one.
    auto memberSession = session->_sessionData();

    EXPECT_EQ(session->validateAccess(), kQZValidationSucceeded);
    EXPECT_TRUE(session->_isChecked());
    EXPECT_TRUE(session->_hasPublicUsername());
    // After a switch, a pointer fetched earlier still leads to the session of user1. Requests have
    // to be built with a fresh call of _sessionData(), or they go out with the refused identity.
    EXPECT_NE(session->_sessionData(), memberSession);
    EXPECT_EQ(session->_readTimeOut(), 7u);
    EXPECT_EQ(memberSession->username(), "user1") << "the member's own session is left as it was";

    // The check has been done, so this lock causes no new probe, and its credentials go out
    // without waiting for a challenge. The path still starts with /user1: the switch changes the
    // user name, not the disk.
    auto t = session->lockResourceAtPath("Public/f", 60);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->transactionState(), kQZTransactionStateSucceeded);
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
}

TEST_F(QZKofraSessionTest, OutcomesOfTheCheck) {
    // The number of requests is part of each case, because an extra probe would be an error even
    // if the result were right.
    struct Case {
        const char* name;
        std::optional<std::string> password;
        std::vector<Step> script;
        int32_t expected;
        size_t requests;
        bool checked;
    };
    // A plain 403 starts the public probe just as a 401 does, but a public folder that answers 200
    // unasked proves nothing about the password. That case ends as unauthorized after two
    // requests. A server error stops after one, since it says nothing about the credentials.
    const Case cases[] = {
        {"accepted", "pw", {{.expect = {.method = "HEAD", .target = "/user1/Documents/"}, .reply = {.status = 200}}},
         kQZValidationSucceeded, 1, true},
        {"refused as member and as public",
         "pw",
         {challenge("/user1/Documents/"),
          {.expect = {.target = "/user1/Documents/"}, .reply = {.status = 401, .headers = {{"WWW-Authenticate", kBasicChallenge}}}},
          challenge("/user1/Public/"),
          {.expect = {.target = "/user1/Public/", .headers = {{"Authorization", kPublicBasic}}},
           .reply = {.status = 401, .headers = {{"WWW-Authenticate", kBasicChallenge}}}}},
         kQZErrorTypeUnauthorized, 4, true},
        // Without a challenge the public credentials were never proven.
        {"public folder open to anyone",
         "pw",
         {{.expect = {.target = "/user1/Documents/"}, .reply = {.status = 403}},
          {.expect = {.target = "/user1/Public/"}, .reply = {.status = 200}}},
         kQZErrorTypeUnauthorized, 2, true},
        {"server error, no public probe", "pw", {{.expect = {.target = "/user1/Documents/"}, .reply = {.status = 500}}},
         kQZErrorTypeServer, 1, true},
        {"no password, no probe", std::nullopt, {}, kQZErrorTypeOther, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.script);
        auto session = sessionOn(server, member(c.password));
        EXPECT_EQ(session->validateAccess(), c.expected);
        EXPECT_EQ(server.requests().size(), c.requests);
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
        // The flag is set for each outcome in the table, even without a password, where nothing
        // was sent. It means that the check was made, not that it was passed.
        EXPECT_EQ(session->_isChecked(), c.checked);
        EXPECT_FALSE(session->_hasPublicUsername());
        // Every case here fails to reach the public identity, so the member's name must still be
        // in place.
        EXPECT_EQ(session->_sessionData()->username(), "user1");
    }
}

// ---- Dispatch, in both modes ----

class QZKofraSessionDispatch : public QZKofraSessionTest, public ::testing::WithParamInterface<bool> {
protected:
    bool synchronous() const { return GetParam(); }
    // Dispatches and, in asynchronous mode, runs this thread's loop until the delegate is told.
    std::shared_ptr<KVX_QZTransaction> finish(const std::shared_ptr<KVX_QZTransaction>& t) {
        // Waits for any outcome, success or failure. A synchronous transaction is already finished
        // and its delegate is not called, so waiting there would run until the time limit. Null
        // passes through for the caller to check.
        if (t && !synchronous()) EXPECT_TRUE(runLoopUntil([&] { return outcomes_->succeeded(t).has_value(); }));
        return t;
    }
    std::shared_ptr<KVX_QZKofraSession> modeSession(const ScriptedServer& server,
                                                   std::shared_ptr<KVX_QZAccount> account = member()) {
        auto session = sessionOn(server, std::move(account));
        // sessionOn makes a synchronous session, so the mode is set again here. It and the
        // delegate are in place before the first dispatch, or an early outcome could be missed.
        session->setIsSynchronous(synchronous());
        session->setDelegate(outcomes_);
        return session;
    }
    // Held by the fixture for the whole test, so it is still there when a late outcome arrives.
    std::shared_ptr<Outcomes> outcomes_ = std::make_shared<Outcomes>();
};

// Runs each test twice. The parameter false is the asynchronous mode and true the synchronous one,
// and the names show up in the test list.
INSTANTIATE_TEST_SUITE_P(Modes, QZKofraSessionDispatch, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Synchronous" : "Asynchronous"; });

TEST_P(QZKofraSessionDispatch, CredentialsAreCheckedOnceBeforeTheFirstRequests) {
    // One HEAD for two GETs: if both requests probed, the server would see a second HEAD that has
    // no step in the script.
    ScriptedServer server({
        {.expect = {.method = "HEAD", .target = "/user1/Documents/"}, .reply = {.status = 200}},
        {.expect = {.method = "GET", .target = "/user1/f"}, .reply = {.body = "abc"}, .times = 2},
    });
    auto session = modeSession(server);
    // A new request object for each dispatch, with the session data fetched anew at each call.
    auto get = [&] { return KVX_DAVRequest::requestWithSession(session->_sessionData(), "GET", "/user1/f"); };
    // Asynchronous: both start at once, and the second waits for the first one's check.
    auto a = session->_dispatchRequest(get(), false);
    auto b = session->_dispatchRequest(get(), false);
    ASSERT_TRUE(a && b);
    finish(a);
    finish(b);
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
    // The number of steps does not show their order. This makes sure that no GET overtook the
    // check.
    EXPECT_EQ(methods(server).front(), "HEAD /user1/Documents/");
    EXPECT_TRUE(session->_isChecked());
    EXPECT_EQ(a->transactionState(), kQZTransactionStateSucceeded);
    EXPECT_EQ(b->transactionState(), kQZTransactionStateSucceeded);
    if (!synchronous()) {
        EXPECT_EQ(outcomes_->succeeded(a), true);
        // Outcomes must arrive in the thread that dispatched the request, here the one whose loop
        // finish() runs, and not in a worker of the pool.
        for (auto id : outcomes_->threads()) EXPECT_EQ(id, std::this_thread::get_id());
    } else {
        EXPECT_EQ(outcomes_->count(), 0u) << "no delegate calls in synchronous mode";
    }
}

TEST_P(QZKofraSessionDispatch, NoProbeWithoutPreAuthenticationOrPassword) {
    // Two separate reasons to skip the probe: the check is turned off although there is a
    // password, or there is no password although the check is on.
    for (bool withPassword : {true, false}) {
        SCOPED_TRACE(withPassword);
        ScriptedServer server({{.expect = {.method = "GET", .target = "/user1/f"}, .reply = {.body = "abc"}}});
        auto session = modeSession(server, member(withPassword ? std::optional<std::string>("pw") : std::nullopt));
        if (withPassword) session->_setDoCheckPreAuth(false);
        auto t = finish(session->_dispatchRequest(
            KVX_DAVRequest::requestWithSession(session->_sessionData(), "GET", "/user1/f"), false));
        ASSERT_TRUE(t);
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
        // Skipping leaves the flag unset. This differs from calling validateAccess without a
        // password, which sends nothing either but does mark the session as checked.
        EXPECT_FALSE(session->_isChecked());
    }
}

TEST_P(QZKofraSessionDispatch, ResultRequiredAndPostHandler) {
    ScriptedServer server({
        {.expect = {.method = "GET"}, .reply = {.body = "abc"}, .times = 2},
        lockStep("/user1/Documents/a%20b", "opaquelocktoken:1", "Second-300", {{"Timeout", "Second-300"}}),
    });
    auto session = modeSession(server);
    // Turned off so that the script needs no HEAD step and the GET is the first request.
    session->_setDoCheckPreAuth(false);
    auto get = [&] { return KVX_DAVRequest::requestWithSession(session->_sessionData(), "GET", "/user1/f"); };

    // Without a request there is no transaction, and nothing reaches the server: the script has no
    // step for it.
    EXPECT_EQ(session->_dispatchRequest(nullptr, false), nullptr);
    // This request and the next are alike and get the same answer, 200 with "abc". Only the flag
    // differs, so the same reply is a failure when a result is required and a success when it is
    // not.
    auto required = finish(session->_dispatchRequest(get(), true));
    EXPECT_EQ(required->transactionState(), kQZTransactionStateFailed) << "no post-handler made a result";
    auto optional = finish(session->_dispatchRequest(get(), false));
    EXPECT_EQ(optional->transactionState(), kQZTransactionStateSucceeded);

    // A lock has a handler that turns the answer into a dictionary. The space in the name is sent
    // as %20, and the header asks for 300 seconds, the default duration.
    auto lock = finish(session->lockResourceAtPath("Documents/a b"));
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->transactionState(), kQZTransactionStateSucceeded);
    const KVX_Dictionary* result = lock->result().dictionary();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->objectForKey(KVX_kQZLockToken).stringValue(), "opaquelocktoken:1");
    // Checks the type before the value: the time-out is a number in seconds, not the text
    // "Second-300".
    ASSERT_TRUE(result->objectForKey(KVX_kQZLockTimeout).real());
    EXPECT_EQ(result->objectForKey(KVX_kQZLockTimeout).doubleValue(), 300.0);
    // The lookup takes the plain disk path with its space, not the escaped form that was sent.
    EXPECT_EQ(session->_lockTokenForURI("/user1/Documents/a b"), "opaquelocktoken:1");
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
}

// ---- Lock identifiers and the cache ----

TEST(QZKofraLockIdentifiers, IdentifiersAndParents) {
    struct Case {
        std::string path, id;
    };
    for (const Case& c : {Case{"/user1/Documents//a b/", "/user1/Documents/a%20b"}, Case{"/", "/"},
                          Case{"//", "/"}, Case{"", ""}, Case{"/user1/x?y&z", "/user1/x%3Fy%26z"},
                          Case{"/user1/%41", "/user1/%2541"}, Case{"///a///b//", "/a/b"}}) {
        SCOPED_TRACE(c.path);
        // Repeated slashes shrink to one, a slash at the end is dropped, and special characters
        // are escaped. The percent sign is escaped too, so a file really called "%41" becomes
        // "%2541" and is not mistaken for one called "A".
        EXPECT_EQ(_getLockID(c.path), c.id);
    }
    for (const Case& c : {Case{"/user1/Documents/a", "/user1/Documents"}, Case{"/user1", ""}, Case{"abc", ""},
                          Case{"", ""}, Case{"/a/", "/a"}}) {
        SCOPED_TRACE(c.path);
        // The function changes its argument, and the table is constant, so it works on a copy.
        std::string k = c.path;
        // The same address must come back: the path is shortened in place and no new string is
        // made. A loop that climbs the folders can therefore keep using one variable.
        EXPECT_EQ(&_getPathPrefix(k), &k);
        // Everything from the last slash on is cut off. "/user1" becomes empty, and so does "abc",
        // which has no slash, so repeated calls end at the empty string. "/a/" loses only its
        // final slash, so paths should be brought into identifier form first.
        EXPECT_EQ(k, c.id);
    }
}

TEST_F(QZKofraSessionTest, CachedTokensCoverThePathAndEverythingBelow) {
    auto session = KVX_QZKofraSession::kofraSessionWithAccount(member());
    ASSERT_TRUE(session);
    // Stored with a slash at the end, while the lookups below are written with and without one:
    // both sides are brought to the same identifier.
    session->_setLockToken("t-folder", "/user1/Documents/a b/", 300);
    struct Case {
        std::optional<std::string> uri;
        bool orForParent;
        std::optional<std::string> token;
    };
    // "/user1/Documents/a bc" begins with the same characters as the locked folder but is a
    // sibling. The lookup goes by whole path components, so it finds nothing. With orForParent
    // false only the path itself is considered, however it is spelled.
    const Case cases[] = {
        {"/user1/Documents/a b", true, "t-folder"},
        {"/user1/Documents//a b/", false, "t-folder"},
        {"/user1/Documents/a b/c/d.txt", true, "t-folder"},
        {"/user1/Documents/a b/c", false, std::nullopt},
        {"/user1/Documents", true, std::nullopt},
        {"/user1/Documents/a bc", true, std::nullopt},
        {std::nullopt, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri.value_or("(none)"));
        EXPECT_EQ(session->_lockTokenForURI(c.uri, c.orForParent), c.token);
    }
    session->_setLockToken(std::nullopt, "/user1/x", 300);
    session->_setLockToken("t", std::nullopt, 300);
    // Neither of the two incomplete calls adds or replaces anything, so only the folder's entry is
    // counted.
    EXPECT_EQ(session->_recentLockTokens()->count(), 1u) << "an entry needs a token and a path";
    // The removal normalizes its path as well, so the two slashes at the end still hit the entry
    // stored with one.
    session->_removeLockTokenForURI("/user1/Documents/a b//");
    EXPECT_EQ(session->_lockTokenForURI("/user1/Documents/a b"), std::nullopt);
}

TEST_F(QZKofraSessionTest, GrantsNameTheLockedResource) {
    auto session = KVX_QZKofraSession::kofraSessionWithAccount(member());
    ASSERT_TRUE(session);
    // Escapes written by the application and bytes that are not UTF-8 come back as they were.
    session->_setLockToken("t-folder", "/user1/a b%41//", 300);
    session->_setLockToken("t-raw", "/user1/\xff\xfe", 300);
    // Here path is the resource that holds the lock, which may be an ancestor of the uri asked
    // about.
    struct Case {
        std::string uri;
        std::optional<std::string> token, path;
    };
    // Asking for "/user1/a b%41//c/d.txt" climbs two levels and answers "/user1/a b%41", without
    // the slashes it was stored with. The name "/user1/a b" is another resource and gets no grant.
    const Case cases[] = {
        {"/user1/a b%41", "t-folder", "/user1/a b%41"},
        {"/user1/a b%41//c/d.txt", "t-folder", "/user1/a b%41"},
        {"/user1/\xff\xfe", "t-raw", "/user1/\xff\xfe"},
        {"/user1/\xff\xfe/x", "t-raw", "/user1/\xff\xfe"},
        {"/user1/a b", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        auto grant = session->_lockGrantForURI(c.uri);
        EXPECT_EQ(grant ? std::optional(grant->token) : std::nullopt, c.token);
        EXPECT_EQ(grant ? std::optional(grant->path) : std::nullopt, c.path);
        // The short form must give the same token as the full grant, since callers use either one.
        EXPECT_EQ(session->_lockTokenForURI(c.uri), c.token);
    }
}

TEST_F(QZKofraSessionTest, EntriesExpireWhenALookupMeetsThem) {
    auto session = KVX_QZKofraSession::kofraSessionWithAccount(member());
    ASSERT_TRUE(session);
    // The test writes into the cache itself, because the session's own call stores the current
    // time and could not make an entry that is already old.
    auto cache = session->_recentLockTokens();
    // An entry is an array of token, time of the grant and duration in seconds, in this order. The
    // key must already be a lock identifier, since nothing is normalized here.
    auto store = [&](const std::string& id, const std::string& token, double age, double duration) {
        KVX_Value::Array entry{KVX_Value(token), KVX_Value(KVX_Date::dateWithTimeIntervalSinceNow(-age)),
                               KVX_Value(duration)};
        cache->setObject(KVX_Value(std::move(entry)), KVX_Value(id));
    };
    // The age is compared in whole seconds: 301.2 counts as 301 and is past 300, while 300.2 below
    // counts as 300 and is still valid. The fraction leaves 0.8 seconds for the test itself before
    // the second entry would expire.
    store("/user1/old", "t-old", 301.2, 300);
    store("/user1/edge", "t-edge", 300.2, 300);
    EXPECT_EQ(session->_lockTokenForURI("/user1/old"), std::nullopt);
    // There is no timer that clears old entries; the lookup that meets one takes it out.
    EXPECT_TRUE(cache->objectForKey(KVX_Value("/user1/old")).isNone()) << "the expired entry is removed";
    EXPECT_EQ(session->_lockTokenForURI("/user1/edge"), "t-edge") << "300 whole seconds are still within 300";

    // The first entry met decides: an expired one on the path hides a valid lock further up.
    store("/user1/Documents", "t-parent", 0, 300);
    store("/user1/Documents/x", "t-child", 400, 300);
    // Nothing is stored for y, so the search reaches x, finds its entry 400 seconds old, removes
    // it and stops with no answer. Only the next lookup gets past x and finds the parent's token.
    EXPECT_EQ(session->_lockTokenForURI("/user1/Documents/x/y"), std::nullopt);
    EXPECT_EQ(session->_lockTokenForURI("/user1/Documents/x/y"), "t-parent") << "once it is gone";

    // A malformed entry answers none.
    cache->setObject(KVX_Value(KVX_Value::Array{KVX_Value("t")}), KVX_Value("/user1/bad"));
    // The entry has a token but no time and no duration, so its age cannot be judged and the token
    // is not given out.
    EXPECT_EQ(session->_lockTokenForURI("/user1/bad"), std::nullopt);
}

TEST_F(QZKofraSessionTest, OnlyLocksWithAKnownTimeLimitAreCached) {
    struct Case {
        const char* name;
        std::optional<std::string> token;
        std::optional<std::string> timeout;
        std::string result;  // "token|timeout" or "none"
        bool cached;
    };
    // An infinite and a missing time-out both read as 0, and an unreadable one as -1. None of them
    // is cached, as an entry needs a positive duration to expire by. The token is still in the
    // result, so the application can keep it itself.
    const Case cases[] = {
        {"seconds", "opaquelocktoken:1", "Second-300", "opaquelocktoken:1|300", true},
        {"infinite", "opaquelocktoken:1", "Infinite", "opaquelocktoken:1|0", false},
        {"no time-out", "opaquelocktoken:1", std::nullopt, "opaquelocktoken:1|0", false},
        {"unreadable time-out", "opaquelocktoken:1", "Forever", "opaquelocktoken:1|-1", false},
        {"no token", std::nullopt, "Second-300", "none", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({lockStep("/user1/Documents/f", c.token, c.timeout)});
        auto session = sessionOn(server);
        // Without this the session would probe first, and the script has no step for a HEAD.
        session->_setDoCheckPreAuth(false);
        auto t = session->lockResourceAtPath("Documents/f");
        ASSERT_TRUE(t);
        // Even an answer without a token counts as a success, because the server did reply 200.
        // Such a transaction just has no dictionary as its result.
        EXPECT_EQ(t->transactionState(), kQZTransactionStateSucceeded);
        std::string result = "none";
        if (const KVX_Dictionary* d = t->result().dictionary())
            result = d->objectForKey(KVX_kQZLockToken).stringValue() + "|" +
                     std::to_string(static_cast<int>(d->objectForKey(KVX_kQZLockTimeout).doubleValue()));
        EXPECT_EQ(result, c.result);
        // The caller sees the same success in all cases; only this lookup shows whether later
        // writes will find the token.
        EXPECT_EQ(session->_lockTokenForURI("/user1/Documents/f").has_value(), c.cached);
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
    }
}

TEST_F(QZKofraSessionTest, LockDurationAndOwner) {
    ScriptedServer server({
        // A second lock of a path with a cached token still sends no token.
        {.expect = {.method = "LOCK", .target = "/user1/a", .headers = {{"Timeout", "Second-60"}}, .absent = {"If"}},
         .reply = {.status = 200, .body = lockAnswer("opaquelocktoken:a", "Second-60")},
         .times = 2},
        {.expect = {.method = "LOCK", .target = "/user1/b", .headers = {{"Timeout", "Second-10"}}},
         .reply = {.status = 200, .body = lockAnswer("opaquelocktoken:b", "Second-10")}},
        {.expect = {.method = "LOCK", .target = "/user1/c"},
         .reply = {.status = 200, .body = lockAnswer("opaquelocktoken:c", "Second-60")}},
    });
    auto session = sessionOn(server);
    session->_setDoCheckPreAuth(false);
    // Replaces the initial 300 seconds for locks that name no duration, which gives the expected
    // "Second-60" for the first path.
    session->setDefaultLockDuration(60);
    EXPECT_EQ(session->defaultLockDuration(), 60);
    ASSERT_TRUE(session->lockResourceAtPath("a"));
    ASSERT_TRUE(session->lockResourceAtPath("a"));
    // The duration of 10 is given for this lock alone. The owner lasts longer: the next lock names
    // none and still sends this one.
    ASSERT_TRUE(session->_lockResourceAtPath("b", 10, "Tom & Jerry"));
    ASSERT_TRUE(session->lockResourceAtPath("c"));
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
    auto sent = server.requests();
    ASSERT_EQ(sent.size(), 4u);
    // The requests are in order of arrival: two for a, then b at index 2 and c at index 3. The
    // ampersand must arrive as an XML entity, or the body would not be well formed.
    EXPECT_NE(sent[2].body.find("Tom &amp; Jerry"), std::string::npos) << sent[2].body;
    EXPECT_NE(sent[3].body.find("Tom &amp; Jerry"), std::string::npos) << "the owner stays for later locks";
}

TEST_F(QZKofraSessionTest, LockAnswered207ListsTheResourcesLockedByOthers) {
    // Two different refusals: x y is locked by someone, and d itself fails only because of that,
    // which is what 424 means.
    const std::string body = kDecl +
                             "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/user1/d/x%20y</D:href>"
                             "<D:status>HTTP/1.1 423 Locked</D:status></D:response><D:response><D:href>/user1/d/"
                             "</D:href><D:status>HTTP/1.1 424 Failed Dependency</D:status></D:response>"
                             "</D:multistatus>";
    ScriptedServer server({{.expect = {.method = "LOCK", .target = "/user1/d/"},
                            .reply = {.status = 207, .headers = {{"Content-Type", "text/xml"}}, .body = body}}});
    auto session = sessionOn(server);
    session->_setDoCheckPreAuth(false);
    // The slash at the end is kept in the request target, so the folder is addressed as
    // "/user1/d/".
    auto t = session->lockResourceAtPath("d/");
    ASSERT_TRUE(t);
    // A 207 is in the success range, but for a lock it means that nothing was locked, so it has to
    // count as a failure.
    EXPECT_EQ(t->transactionState(), kQZTransactionStateFailed);
    const KVX_Value::Array* paths = t->result().array();
    ASSERT_TRUE(paths);
    // Only the 423 entry is listed. The 424 on d names a consequence and not a lock, and the path
    // is given decoded, with a space for %20.
    ASSERT_EQ(paths->size(), 1u);
    EXPECT_EQ((*paths)[0].stringValue(), "/user1/d/x y");
    // No token was granted, so there must be nothing a later write could pick up.
    EXPECT_EQ(session->_recentLockTokens()->count(), 0u);
}

TEST_F(QZKofraSessionTest, RefreshAndUnlockAskTheServerWhenThePathHasNoEntry) {
    // The script fixes the number of requests as well: a PROPFIND stands only where the path
    // itself has no entry, and the folder's own refresh has none before it.
    ScriptedServer server({
        lockStep("/user1/Documents/a%20b", "opaquelocktoken:folder", "Second-300"),
        // The member's refresh does not borrow the folder's token: it asks.
        propfindStep("/user1/Documents/a%20b/c", "opaquelocktoken:folder"),
        lockStep("/user1/Documents/a%20b/c", "opaquelocktoken:folder", "Second-120",
                 {{"If", "(<opaquelocktoken:folder>)"}, {"Timeout", "Second-120"}}),
        // The folder's own refresh takes its entry, and restarts it with the new time-out.
        lockStep("/user1/Documents/a%20b", "opaquelocktoken:folder", "Second-30",
                 {{"If", "(<opaquelocktoken:folder>)"}, {"Timeout", "Second-30"}}),
        // Unlock of a resource the session never locked, which shows a lock.
        propfindStep("/user1/other", "opaquelocktoken:other"),
        {.expect = {.method = "UNLOCK", .target = "/user1/other", .headers = {{"Lock-Token", "<opaquelocktoken:other>"}}},
         .reply = {.status = 204}},
        // And of one that shows none: nothing more is sent.
        propfindStep("/user1/free", std::nullopt),
        propfindStep("/user1/free", std::nullopt),
    });
    auto session = sessionOn(server);
    session->_setDoCheckPreAuth(false);
    ASSERT_TRUE(session->lockResourceAtPath("Documents/a b"));
    // A plain lookup for c would find the folder's token. The refresh looks at the exact path
    // only, misses, and learns the token from the PROPFIND.
    auto refresh = session->relockResourceAtPath("Documents/a b/c", 120);
    ASSERT_TRUE(refresh);
    EXPECT_EQ(refresh->transactionState(), kQZTransactionStateSucceeded);
    ASSERT_TRUE(session->relockResourceAtPath("Documents/a b", 30));
    // The cache itself is keyed by the escaped identifier, so reading it directly needs %20 where
    // the session's lookups take a space.
    auto entry = session->_recentLockTokens()->objectForKey(KVX_Value("/user1/Documents/a%20b"));
    ASSERT_TRUE(entry.array());
    // The third element is the duration. It has gone from 300 to 30, which shows that the refresh
    // rewrote the entry and did not keep the first one.
    EXPECT_EQ((*entry.array())[2].doubleValue(), 30.0);

    auto unlock = session->unlockResourceAtPath("other");
    ASSERT_TRUE(unlock);
    EXPECT_EQ(unlock->transactionState(), kQZTransactionStateSucceeded);
    // Each of these two calls sends one PROPFIND, hence the two equal steps. No lock is shown, so
    // both return null, and callers must be ready for that.
    EXPECT_EQ(session->unlockResourceAtPath("free"), nullptr);
    EXPECT_EQ(session->relockResourceAtPath("free"), nullptr);
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
}

TEST_F(QZKofraSessionTest, UnlockForgetsTheTokenOnlyWhenItSucceeds) {
    // Three spellings of one resource: as the application names it, as the cache is asked, and as
    // it goes over the wire.
    struct Case {
        std::string path, diskPath, target;
    };
    // The second name is not UTF-8: its URI does not decode back, and the entry must still be
    // the one that lookups and the unlock find.
    for (const Case& c : {Case{"f", "/user1/f", "/user1/f"}, Case{"d/\xff x", "/user1/d/\xff x", "/user1/d/%FF%20x"}}) {
        SCOPED_TRACE(c.target);
        ScriptedServer server({
            lockStep(c.target, "opaquelocktoken:1", "Second-300"),
            {.expect = {.method = "UNLOCK", .target = c.target, .headers = {{"Lock-Token", "<opaquelocktoken:1>"}}},
             .reply = {.status = 423}},
            {.expect = {.method = "UNLOCK", .target = c.target, .headers = {{"Lock-Token", "<opaquelocktoken:1>"}}},
             .reply = {.status = 204}},
        });
        // A new session for each name, so the cache starts empty and the count at the end covers
        // this name alone.
        auto session = sessionOn(server);
        session->_setDoCheckPreAuth(false);
        ASSERT_TRUE(session->lockResourceAtPath(c.path));
        // Climbing from a child must reach the entry as well, including the one whose name holds
        // the byte 0xFF.
        EXPECT_EQ(session->_lockTokenForURI(c.diskPath + "/below"), "opaquelocktoken:1");
        auto refused = session->unlockResourceAtPath(c.path);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->transactionState(), kQZTransactionStateFailed);
        // The 423 leaves the lock in force on the server, so its token must stay. The second
        // attempt can then send the same token without asking first, and the script has no
        // PROPFIND for it.
        EXPECT_EQ(session->_lockTokenForURI(c.diskPath), "opaquelocktoken:1");
        auto done = session->unlockResourceAtPath(c.path);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->transactionState(), kQZTransactionStateSucceeded);
        EXPECT_EQ(session->_lockTokenForURI(c.diskPath), std::nullopt);
        // The lookup above could also miss because the key was spelled differently. An empty cache
        // proves that the entry itself is gone.
        EXPECT_EQ(session->_recentLockTokens()->count(), 0u);
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
    }
}

}  // namespace
