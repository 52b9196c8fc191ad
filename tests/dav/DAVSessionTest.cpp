// The session on its own: creation, URLs, credentials, the buffer size, the group limit, and
// where authentication may put credentials.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "dav/DAVRequest.h"
#include "dav/DAVSession.h"
#include "dav/DAVSourceIdentifier.h"
#include "platform/Base64.h"
#include "platform/HTTPMessage.h"
#include "support/AsyncTestSupport.h"
#include "support/ScriptedServer.h"
#include "DAVTestSupport.h"

namespace {

// Shows a session as scheme, host, port and root URL in one string. The port is always printed by
// itself because the URL leaves it out when it is the scheme's default; a null session gives
// "none".
std::string describe(const std::shared_ptr<KVX_DAVSession>& session) {
    if (!session) return "none";
    return session->scheme() + " " + session->host() + " " + std::to_string(session->port()) + " " +
           session->URLToURI(std::nullopt)->absoluteString();
}

TEST(DAVSessionTest, CreationFromURLs) {
    struct Case {
        const char* url;
        const char* expected;
    };
    // A missing port is filled in for lower-case "http" and "https" alone, so "HTTP" gives no
    // session and ftp needs its port spelled out. The URL drops a port just when it is the default
    // of its own scheme: https on 80 keeps ":80". An IPv6 host is held without brackets and gets
    // them back in the URL.
    const Case cases[] = {
        {"http://dav.example/x", "http dav.example 80 http://dav.example/"},
        {"https://dav.example/x", "https dav.example 443 https://dav.example/"},
        {"http://dav.example:8080/", "http dav.example 8080 http://dav.example:8080/"},
        {"https://dav.example:80/", "https dav.example 80 https://dav.example:80/"},
        {"ftp://dav.example/", "none"},
        {"ftp://dav.example:21/", "ftp dav.example 21 ftp://dav.example:21/"},
        {"HTTP://dav.example/", "none"},
        {"http://10.0.0.1/", "http 10.0.0.1 80 http://10.0.0.1/"},
        {"http://[::1]:8080/", "http ::1 8080 http://[::1]:8080/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(describe(KVX_DAVSession::sessionWithURL(KVX_URL::URLWithString(c.url))), c.expected);
    }
    EXPECT_EQ(KVX_DAVSession::sessionWithURL(nullptr), nullptr);
}

TEST(DAVSessionTest, CreationFromParts) {
    // Without a URL there is no default to fall back on: port 0, a port above 65535 and a missing
    // host or scheme each give no session.
    EXPECT_EQ(describe(KVX_DAVSession::sessionWithScheme("http", "dav.example", 0)), "none");
    EXPECT_EQ(describe(KVX_DAVSession::sessionWithScheme("http", std::nullopt, 80)), "none");
    EXPECT_EQ(describe(KVX_DAVSession::sessionWithScheme(std::nullopt, "dav.example", 80)), "none");
    EXPECT_EQ(describe(KVX_DAVSession::sessionWithScheme("http", "dav.example", 70000)), "none");
    // Numeric hosts are written back from the address: IPv6 bracketed, IPv4 normalised.
    EXPECT_EQ(describe(KVX_DAVSession::sessionWithScheme("https", "::1", 8443)), "https ::1 8443 https://[::1]:8443/");
    // The session's host stays as it was given, "127.1"; the normalised address appears in the
    // URL.
    EXPECT_EQ(describe(KVX_DAVSession::sessionWithScheme("http", "127.1", 80)), "http 127.1 80 http://127.0.0.1/");
}

TEST(DAVSessionTest, DefaultsAndDescription) {
    auto session = KVX_DAVSession::sessionWithScheme("http", "dav.example", 80);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->userAgent(), "Tessil2Ombra/0.1");
    EXPECT_EQ(session->readTimeOut(), 30u);
    EXPECT_TRUE(session->isBuiltinRedirect());
    EXPECT_FALSE(session->isBypassProxies());
    EXPECT_FALSE(session->_useBasicAuth());
    // The starting size that BufferSizeFollowsTheReads grows from.
    EXPECT_EQ(session->bufferSize(), 1024);
    EXPECT_FALSE(session->hasCredentials());
    EXPECT_EQ(session->_basicAuthString(), std::nullopt);
    // The description contains the session's address, so the expected text has to be formatted
    // from the same pointer.
    EXPECT_EQ(session->description(), KVX_format("<DAVSession %p http://dav.example/>", session.get()));
    EXPECT_EQ(session->URLToURI("/a/b")->absoluteString(), "http://dav.example/a/b");
    session->setLockOwner("owner@example");
    EXPECT_EQ(session->lockOwner(), "owner@example");
    // The lock owner lives in the session's info under this key, so the accessor and infoForKey()
    // must agree.
    EXPECT_EQ(session->infoForKey("_DAVLockOwnerInfo").stringValue(), "owner@example");
    // The order counts as well as the names: a PROPFIND body lists the properties in this
    // sequence.
    EXPECT_EQ(KVX__commonProperties(),
              (std::vector<std::string>{"DAV:getlastmodified", "DAV:getcontentlength", "DAV:getcontenttype",
                                        "DAV:lockdiscovery", "DAV:resourcetype", "DAV:displayname"}));
}

TEST(DAVSessionTest, BasicValueEncodesTheWholeUserAndPassword) {
    auto session = KVX_DAVSession::sessionWithScheme("http", "dav.example", 80);
    session->setUsername("alice", std::nullopt);
    // A user without a password gives no value at all, unlike the empty password below, which is
    // encoded as "alice:".
    EXPECT_EQ(session->_basicAuthString(), std::nullopt);
    const std::string longPassword(600, 'p');  // longer than any fixed buffer would hold
    const std::pair<std::string, std::string> cases[] = {
        {"alice", "secret"}, {"alice", ""}, {"", "secret"}, {"alice", longPassword}};
    for (const auto& [user, password] : cases) {
        // The trace shows at most ten characters of the password, so the 600-character case stays
        // readable.
        SCOPED_TRACE(user + ":" + password.substr(0, 10));
        // The same session is used throughout, so each call must replace the value left by the
        // case before it.
        session->setUsername(user, password);
        EXPECT_EQ(session->_basicAuthString(), "Basic " + KVX_base64Encode(user + ":" + password));
    }
}

TEST(DAVSessionTest, BufferSizeFollowsTheReads) {
    auto session = KVX_DAVSession::sessionWithScheme("http", "dav.example", 80);
    // Each read is told as the engine does: when it filled the buffer or used less than half.
    struct Step {
        int64_t read;
        int32_t sizeAfter;
    };
    // A read equal to the size multiplies it by four, up to 131072; one below half halves it, down
    // to 1024. So 1024 grows to 4096, 16384 and 65536, and a read of 100 then brings it to 32768.
    // The read of 40000 against 32768 changes nothing, because growth needs an exact match and not
    // just a larger number.
    const Step steps[] = {
        {1024, 4096}, {4096, 16384}, {16384, 65536}, {100, 32768}, {32768, 131072},
        {131072, 131072}, {10, 65536}, {10, 32768}, {40000, 32768}, {10, 16384},
        {10, 8192}, {10, 4096}, {10, 2048}, {10, 1024}, {10, 1024},
    };
    for (const auto& step : steps) {
        // The size carries over from step to step, so the table holds only in its given order.
        session->correctBufferSizeWithSize(step.read);
        EXPECT_EQ(session->bufferSize(), step.sizeAfter) << "after a read of " << step.read;
    }
}

TEST(DAVSessionTest, AdaptersHearOfEveryRequest) {
    struct Adapter : KVX_DAVAdapter {
        void sessionCreatedRequest(KVX_DAVSession&, KVX_DAVRequest& request) override { heard += "+" + request.uri(); }
        // Reads the request's URI, so the notice has to come while the request is still whole.
        void sessionWillDestroyRequest(KVX_DAVSession&, KVX_DAVRequest& request) override { heard += "-" + request.uri(); }
        std::string heard;
    };
    auto session = KVX_DAVSession::sessionWithScheme("http", "dav.example", 80);
    auto adapter = std::make_shared<Adapter>();
    session->addAdapter(adapter);
    // Added a second time on purpose: the adapter must still hear of each request once.
    session->addAdapter(adapter);
    {
        // The two requests live in a block of their own so that they are destroyed before the
        // check. Locals go in reverse order, which is why "-/b" comes before "-/a".
        auto a = KVX_DAVRequest::requestWithSession(session, "GET", "/a");
        auto b = KVX_DAVRequest::requestWithSession(session, "GET", "/b");
    }
    EXPECT_EQ(adapter->heard, "+/a+/b-/b-/a");
}

TEST(DAVSessionTest, RequestURIs) {
    auto session = KVX_DAVSession::sessionWithScheme("http", "dav.example", 80);
    // With a session the argument is a plain path, so its "?" is part of a name and becomes "%3F".
    // A URL, as used below, is already escaped and keeps its query.
    auto escaped = KVX_DAVRequest::requestWithSession(session, "GET", "/a b/c?x");
    EXPECT_EQ(escaped->uri(), "/a%20b/c%3Fx");
    EXPECT_EQ(escaped->url()->absoluteString(), "http://dav.example/a%20b/c%3Fx");
    auto fromURL = KVX_DAVRequest::requestWithURL(KVX_URL::URLWithString("https://dav.example/a%20b?x=1"), "GET");
    EXPECT_EQ(fromURL->uri(), "/a%20b?x=1");
    EXPECT_EQ(fromURL->session()->port(), 443);
    EXPECT_EQ(KVX_DAVRequest::requestWithSession(nullptr, "GET", "/"), nullptr);
    // A doubled percent sign in the format stands for one in the text, so this expects
    // "/a%20b/c%3Fx".
    EXPECT_EQ(escaped->description(),
              KVX_format("<[Request %p] GET /a%%20b/c%%3Fx (for %@)>", escaped.get(), session->description()));
}

TEST(DAVSessionTest, IfHeaderFromLockTokens) {
    using Tokens = std::vector<std::optional<std::string>>;
    // Each token becomes a parenthesised list of its own, in the given order. A missing token
    // still takes its place as "()", but an empty vector sets no header at all.
    const std::pair<Tokens, std::optional<std::string>> cases[] = {
        {{"A", std::nullopt, "B"}, "(<A>) () (<B>)"},
        {{"A", "B"}, "(<A>) (<B>)"},
        {{std::nullopt}, "()"},
        {{}, std::nullopt},
    };
    auto session = KVX_DAVSession::sessionWithScheme("http", "dav.example", 80);
    for (const auto& [tokens, expected] : cases) {
        auto request = KVX_DAVRequest::requestWithSession(session, "PUT", "/x");
        request->grantRequestWithLockTokens(tokens);
        KVX_Value value = request->requestHeaders().objectForKey("If");
        // An absent header gives an empty value, which is turned into nullopt here so that it
        // cannot be confused with an empty string.
        EXPECT_EQ(value ? std::optional<std::string>(value.stringValue()) : std::nullopt, expected);
    }
    auto single = KVX_DAVRequest::requestWithSession(session, "PUT", "/x");
    single->grantRequestWithLockToken("opaquelocktoken:1");
    // The second call must replace the "If" header set by the lock token, not add another one,
    // hence the count of 1.
    single->setHeader("if", "(<opaquelocktoken:2>)");  // names compare in any case
    EXPECT_EQ(single->requestHeaders().count(), 1u);
    EXPECT_EQ(single->requestHeaders().objectForKey("if").stringValue(), "(<opaquelocktoken:2>)");
}

TEST(DAVSessionTest, BodyFromStringInAnEncoding) {
    auto session = KVX_DAVSession::sessionWithScheme("http", "dav.example", 80);
    auto request = KVX_DAVRequest::requestWithSession(session, "PUT", "/x");
    EXPECT_TRUE(request->setRequestBodyWithString("caf\xc3\xa9", KVX_StringEncodingUTF8));
    EXPECT_EQ(request->requestBodyData()->stringView(), "caf\xc3\xa9");
    // The same text takes one byte in Latin-1, e9, where UTF-8 needs the two bytes c3 a9.
    EXPECT_TRUE(request->setRequestBodyWithString("caf\xc3\xa9", KVX_StringEncodingISOLatin1));
    EXPECT_EQ(request->requestBodyData()->stringView(), "caf\xe9");
    // The euro sign has no ASCII form, so the call fails. It also clears the body set before, so
    // no earlier body is left behind to be sent by mistake.
    EXPECT_FALSE(request->setRequestBodyWithString("\xe2\x82\xac", KVX_StringEncodingASCII));
    EXPECT_EQ(request->requestBodyData(), nullptr);
}

// Where the server step may put credentials: on the session's own origin only.
TEST(DAVSessionTest, CredentialsStayWithTheSessionsOrigin) {
    struct Case {
        const char* session;
        const char* message;
        bool carries;
    };
    // The origin is scheme, host and port together. Host names match in any case and a default
    // port equals a missing one, so "DAV.example:80" is the session's own origin, while port 8080
    // on the same host is not.
    const Case cases[] = {
        {"http://dav.example/", "http://dav.example/x", true},
        {"http://dav.example/", "http://DAV.example:80/x", true},
        {"https://dav.example/", "https://dav.example:443/x", true},
        {"https://dav.example/", "http://dav.example/x", false},  // never from https to http
        {"http://dav.example/", "http://dav.example:8080/x", false},
        {"http://dav.example/", "http://other.example/x", false},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.session) + " " + c.message);
        auto session = KVX_DAVSession::sessionWithURL(KVX_URL::URLWithString(c.session));
        session->setUsername("alice", "secret");
        // A new session has Basic authentication off, as DefaultsAndDescription shows, so it is
        // switched on here for the header to be possible at all.
        session->_setUseBasicAuth(true);
        auto request = KVX_DAVRequest::requestWithSession(session, "GET", "/x");
        // The message has its own URL, apart from the request's, which lies on the session's
        // origin in every case. The URL of the message decides whether the header is added.
        auto message = KVX_HTTPMessage::requestWithMethod("GET", KVX_URL::URLWithString(c.message));
        // Null comes back whether the credentials were added or held back, so the header is what
        // tells the two apart.
        EXPECT_EQ(session->_DAVRequestAddAuthentication(*message, *request, *message->url()), nullptr);
        EXPECT_EQ(message->headerField("Authorization").has_value(), c.carries);
    }
}

TEST(DAVSessionTest, NaiveStoreKeepsOneAnswerForOneEndpoint) {
    auto session = KVX_DAVSession::sessionWithScheme("http", "dav.example", 80);
    auto store = KVX__DAVNaiveAuthStore::store();
    // The answer is made from a 401 that carries a Basic challenge and the URL it came from; the
    // store is then given that same URL.
    auto response = KVX_HTTPMessage::responseWithStatus(401, "HTTP/1.1 401 Unauthorized");
    response->addHeaderField("WWW-Authenticate", "Basic realm=\"r\"");
    response->setURL(KVX_URL::URLWithString("http://dav.example/x"));
    auto answer = KVX__DAVTotalChallenge::challengeWithBadAuthResponse(response, "alice", "secret");
    ASSERT_NE(answer, nullptr);
    EXPECT_FALSE(store->hasCredentialsForSession(*session));
    // With an answer and a URL the call files the answer; the two-argument form used below applies
    // it to a message and returns whether it did.
    store->session(*session, answer, *response->url());
    EXPECT_TRUE(store->hasCredentialsForSession(*session));

    // The answer was earned on "/x" but serves "/y" too, since the path does not count. Another
    // scheme, port or host gets nothing.
    const std::pair<const char*, bool> messages[] = {
        {"http://dav.example/y", true}, {"https://dav.example/y", false},
        {"http://dav.example:8080/y", false}, {"http://other.example/y", false}};
    for (const auto& [url, added] : messages) {
        SCOPED_TRACE(url);
        auto message = KVX_HTTPMessage::requestWithMethod("GET", KVX_URL::URLWithString(url));
        EXPECT_EQ(store->session(*session, *message), added);
        EXPECT_EQ(message->headerField("Authorization"),
                  added ? std::optional<std::string>("Basic " + KVX_base64Encode("alice:secret")) : std::nullopt);
        // The store must return the very object it was given, as pointers are compared, and null
        // for the foreign endpoints.
        EXPECT_EQ(store->challengeForMessage(*session, *message), added ? answer : nullptr);
    }
    store->clearAuthChallengeForSession(*session);
    EXPECT_FALSE(store->hasCredentialsForSession(*session));
    // A fresh message, so that no header from the loop above is in play.
    auto message = KVX_HTTPMessage::requestWithMethod("GET", KVX_URL::URLWithString("http://dav.example/y"));
    EXPECT_FALSE(store->session(*session, *message));
}

TEST(DAVSessionTest, AnInstalledStoreIsNotOwned) {
    auto session = KVX_DAVSession::sessionWithScheme("http", "dav.example", 80);
    // Keeps the session's own store at hand, to check later that the same object comes back and
    // not a new one.
    auto own = session->authStore();
    {
        struct HoldingStore : DAVAuthStore {
            bool hasCredentialsForSession(KVX_DAVSession&) override { return true; }
        };
        // This is the one owning pointer the test holds, so the store dies at the end of the block
        // unless the session kept it alive.
        auto store = std::make_shared<HoldingStore>();
        session->setAuthStore(store);
        EXPECT_EQ(session->authStore(), store);
        // No user name was ever set, so the true comes from the installed store.
        EXPECT_TRUE(session->hasCredentials());
    }
    EXPECT_EQ(session->authStore(), own);  // gone: the session's own store is back
    EXPECT_FALSE(session->hasCredentials());
}

// With a limit of n, the pool runs n requests of a session and parks the next until one of
// them ends (here by an abort, so that nothing hangs on timing); it then runs beside the
// others that are still running.
TEST(DAVSessionTest, PerSessionLimitParksTheNextRequest) {
    // With 1 the last request has the session to itself after the abort; with 2 it must run beside
    // a request that is still held.
    for (int limit : {1, 2}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        kvxtest::ScriptedServer server;
        // The delay of 60 seconds keeps these requests running through the checks; they are ended
        // by an abort and not by their reply.
        for (int i = 0; i < limit; ++i)
            server.add({.expect = {.target = "/held" + std::to_string(i)},
                        .behaviour = {.delay = std::chrono::seconds(60)}});
        server.add({.expect = {.target = "/last"}, .reply = {.body = "last"}});
        // Set through the class and not through one session, before any request is dispatched.
        KVX_DAVSession::setMaxWorkerThreadsPerSession(static_cast<uint32_t>(limit));
        auto session = kvxtest::sessionFor(server);
        std::vector<std::shared_ptr<KVX_DAVRequest>> held;
        std::vector<std::shared_ptr<kvxtest::NotificationLog>> heldLogs;
        for (int i = 0; i < limit; ++i) {
            held.push_back(KVX_DAVRequest::requestWithSession(session, "GET", "/held" + std::to_string(i)));
            heldLogs.push_back(std::make_shared<kvxtest::NotificationLog>());
            held.back()->setNotificationDelegate(heldLogs.back());
            // Dispatches on the pool and returns at once, so that several requests can be under
            // way together.
            held.back()->async()->call(&KVX_DAVRequest::dispatch);
        }
        // Every place must be taken before the last request is dispatched; otherwise it could get
        // one and never be parked.
        ASSERT_TRUE(server.waitForRequests(static_cast<size_t>(limit)));
        auto last = KVX_DAVRequest::requestWithSession(session, "GET", "/last");
        auto lastLog = std::make_shared<kvxtest::RecordingDelegate>();
        last->setNotificationDelegate(lastLog);
        last->async()->call(&KVX_DAVRequest::dispatch);
        // Parked while the others run: marked blocked, nothing sent.
        ASSERT_TRUE(kvxtest::spinUntil([&] { return KVX_AYOperation::_blockedCount() == 1; }));
        EXPECT_EQ(session->workerThreadsCount(), limit);
        EXPECT_EQ(server.requests().size(), static_cast<size_t>(limit));

        // Frees one place. With a limit of 2, "/held0" ends, "/held1" keeps running and "/last"
        // moves into the free place.
        held.front()->abortOperation();
        ASSERT_TRUE(lastLog->ended.waitFor(1));
        EXPECT_EQ(heldLogs.front()->ended.value(), 1);
        // An abort ends the request with an error of its own domain, and it must not spill over to
        // the request that was parked.
        EXPECT_EQ(kvxtest::errorText(held.front()->error()), "AYErrorDomain 1");
        EXPECT_EQ(kvxtest::errorText(last->error()), "none");
        EXPECT_EQ(last->httpStatusCode(), 200u);
        auto marks = lastLog->marks();
        // The request has finished by now, so its recorded marks are the evidence that it was
        // blocked on the way.
        EXPECT_NE(std::find(marks.begin(), marks.end(), KVX_AYMarkBlocked), marks.end());
        EXPECT_EQ(server.requests().size(), static_cast<size_t>(limit) + 1);
        // The ones still held kept their places: the last one ran in the place the first left.
        for (size_t i = 1; i < held.size(); ++i) EXPECT_FALSE(held[i]->operationEnded()) << "request " << i;

        // Without these aborts the remaining requests would hold their places for the rest of the
        // 60 seconds.
        for (size_t i = 1; i < held.size(); ++i) held[i]->abortOperation();
        for (auto& log : heldLogs) EXPECT_TRUE(log->ended.waitFor(1));
        // The worker count is compared with 0 only once the pool is idle, as the end of a request
        // alone does not show that its thread has been given back.
        ASSERT_TRUE(kvxtest::waitForIdlePool());
        EXPECT_EQ(session->workerThreadsCount(), 0);
        // The limit outlives this session, so it is raised again for whatever runs next.
        KVX_DAVSession::setMaxWorkerThreadsPerSession(20);
    }
}

}  // namespace
