// 401 and 407 flows against the scripted server: the exact headers sent, who is asked for
// credentials and how often, and when a request gives up.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <map>
#include <mutex>
#include <string>

#include "DAVTestSupport.h"
#include "dav/DAVAuthentication.h"
#include "dav/DAVProxies.h"
#include "dav/DAVRequest.h"
#include "platform/Base64.h"
#include "platform/CredentialStore.h"
#include "support/FakeSystemTree.h"

namespace {

using namespace kvxtest;

// The value expected in Authorization or Proxy-Authorization: "alice" and "secret" are joined to
// "alice:secret" and encoded as "YWxcN1T6w3LerkR7". An empty password keeps the colon, so "alice:"
// is what gets encoded.
std::string basic(const std::string& user, const std::string& password) {
    return "Basic " + KVX_base64Encode(user + ":" + password);
}

// The challenge goes into the header as given, so this serves Basic and Digest alike.
Reply challenge401(const std::string& wwwAuthenticate) {
    return {.status = 401, .headers = {{"WWW-Authenticate", wwwAuthenticate}}};
}

// The parameters of a Digest credentials value, quotes removed.
std::map<std::string, std::string> digestParameters(std::string_view value) {
    std::map<std::string, std::string> out;
    // Another scheme gives an empty map, so the comparisons made on it fail instead of reading
    // wrong values.
    if (!value.starts_with("Digest ")) return out;
    // Seven characters are the length of "Digest " with its space.
    value.remove_prefix(7);
    // Each pass takes one name and value. With username="alice", nc=00000001 the first pass stores
    // alice and leaves the text from the comma on; the second skips comma and space and stores
    // 00000001.
    while (!value.empty()) {
        while (!value.empty() && (value.front() == ' ' || value.front() == ',')) value.remove_prefix(1);
        size_t eq = value.find('=');
        // Text without a further equals sign holds no more parameters.
        if (eq == value.npos) break;
        std::string key(value.substr(0, eq));
        value.remove_prefix(eq + 1);
        std::string item;
        if (!value.empty() && value.front() == '"') {
            // The search starts behind the opening quote, so a comma inside the quotes stays part
            // of the value. For "vault" in quotes end is 6: five characters are taken, and seven
            // are removed with both quotes.
            size_t end = value.find('"', 1);
            item = std::string(value.substr(1, end - 1));
            value.remove_prefix(end + 1);
        } else {
            // An unquoted value runs to the next comma, or to the end of the text for the last
            // parameter.
            size_t end = value.find(',');
            item = std::string(value.substr(0, end));
            // The comma stays for the skipping step of the next pass. Without a comma the whole
            // rest is removed, since remove_prefix must not be given more than the view holds.
            value.remove_prefix(end == value.npos ? value.size() : end);
        }
        out[key] = item;
    }
    return out;
}

// Gives the digest as 32 lower-case hex digits. The case matters, because Digest hashes the text
// of earlier hashes again, and upper-case letters would give another result.
std::string md5(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    // The high half of each byte comes first, so 0x3f becomes "3f".
    for (unsigned i = 0; i < length; ++i) out += {hex[digest[i] >> 4], hex[digest[i] & 15]};
    return out;
}

// Checks a qop=auth MD5 answer the way the server does.
void expectDigestAnswer(const std::optional<std::string>& authorization, const std::string& method,
                        const std::string& user, const std::string& password, const std::string& nonce) {
    // This leaves only the helper when the header is missing; the calling test goes on.
    ASSERT_TRUE(authorization);
    auto p = digestParameters(*authorization);
    // Reading the map with [] gives an empty string for a parameter that was not sent, so its
    // absence shows as a failed comparison.
    EXPECT_EQ(p["username"], user);
    EXPECT_EQ(p["nonce"], nonce);
    EXPECT_EQ(p["qop"], "auth");
    // The opaque value of the challenge must come back unchanged. It is fixed here, so a challenge
    // whose answer goes through this check has to carry the same one.
    EXPECT_EQ(p["opaque"], "op4que");
    // The realm, uri, nc and cnonce are taken from the answer itself, as the client picks the
    // cnonce and counts nc. User, password, method and nonce come from the test, so a client that
    // used others ends up with a different response hash.
    std::string ha1 = md5(user + ":" + p["realm"] + ":" + password);
    std::string ha2 = md5(method + ":" + p["uri"]);
    EXPECT_EQ(p["response"], md5(ha1 + ":" + nonce + ":" + p["nc"] + ":" + p["cnonce"] + ":auth:" + ha2));
}

// Its nonce and opaque values are repeated in the checks of the answers, so they have to change
// together.
const char* const kDigest = "Digest realm=\"vault\", nonce=\"n0nce1\", qop=\"auth\", algorithm=MD5, opaque=\"op4que\"";

// Every TEST_P of this suite runs twice, once with Dispatch::Direct and once with
// Dispatch::OnPool, and must give the same result both ways.
class DAVServerAuthTest : public DAVBothWays {};
INSTANTIATE_TEST_SUITE_P(, DAVServerAuthTest, ::testing::Values(Dispatch::Direct, Dispatch::OnPool), dispatchName);

// Asked for credentials; answers from a list, one per attempt, then refuses.
class ListDelegate : public DAVSessionDelegate {
public:
    explicit ListDelegate(std::vector<std::pair<std::string, std::string>> answers) : answers_(std::move(answers)) {}
    // The attempt number starts at 0 and is the index into the list, so a request that is refused
    // again gets the next pair. Past the end of the list the method returns false, which means
    // there are no credentials to offer.
    bool session(KVX_DAVSession&, const KVX_URL& url, const std::optional<std::string>& realm, int32_t attempt,
                 std::optional<std::string>& username, std::optional<std::string>& password) override {
        std::lock_guard lock(mutex_);
        // Written down before the decision, so an ask that gets no answer is listed too. An entry
        // reads as the URL, the realm and the attempt, separated by spaces.
        asked.push_back(url.absoluteString() + " " + realm.value_or("(none)") + " " + std::to_string(attempt));
        if (onAsk) onAsk();
        if (static_cast<size_t>(attempt) >= answers_.size()) return false;
        username = answers_[attempt].first;
        password = answers_[attempt].second;
        return true;
    }
    std::vector<std::string> asked;
    std::function<void()> onAsk;

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> answers_;
};

TEST_P(DAVServerAuthTest, BasicChallengeIsAnsweredAndTheAnswerKept) {
    ScriptedServer server({
        {.expect = {.target = "/private", .absent = {"Authorization"}}, .reply = challenge401("Basic realm=\"vault\"")},
        {.expect = {.target = "/private", .headers = {{"Authorization", basic("alice", "secret")}}},
         .reply = {.body = "in"}},
        // The next request is answered before the server asks.
        {.expect = {.target = "/next", .headers = {{"Authorization", basic("alice", "secret")}}}},
    });
    auto session = sessionFor(server);
    // Having credentials does not mean sending them at once: the first message must still go out
    // without Authorization, and only the challenge brings the answer.
    session->setUsername("alice", "secret");
    auto first = KVX_DAVRequest::requestWithSession(session, "GET", "/private");
    auto reader = std::make_shared<RecordingReader>();
    first->addResponseBodyReader(reader);
    run(first);
    EXPECT_EQ(errorText(first->error()), "none");
    EXPECT_EQ(first->httpStatusCode(), 200u);
    EXPECT_EQ(reader->offered, std::vector<int32_t>{200});  // the readers never see the 401
    EXPECT_TRUE(session->hasCredentials());
    run(KVX_DAVRequest::requestWithSession(session, "GET", "/next"));
    // An ASSERT, because the received requests are read by index below.
    ASSERT_TRUE(server.allStepsUsed()) << server.problems();
    auto received = server.requests();
    EXPECT_EQ(received[0].connection, received[1].connection);  // the 401 did not cost the connection
}

TEST_P(DAVServerAuthTest, DigestChallengeIsAnsweredAndTheAnswerKept) {
    ScriptedServer server({
        {.expect = {.method = "PROPFIND", .absent = {"Authorization"}}, .reply = challenge401(kDigest)},
        {.expect = {.method = "PROPFIND", .present = {"Authorization"}}, .reply = {.status = 207}},
        {.expect = {.method = "GET", .present = {"Authorization"}}},
    });
    auto session = sessionFor(server);
    session->setUsername("alice", "digest-secret");
    auto first = KVX_DAVRequest::requestWithSession(session, "PROPFIND", "/dav/");
    run(first);
    EXPECT_EQ(errorText(first->error()), "none");
    run(KVX_DAVRequest::requestWithSession(session, "GET", "/dav/file"));
    ASSERT_TRUE(server.allStepsUsed()) << server.problems();
    auto received = server.requests();
    // Both answers use the same nonce, but the method is part of the hash, so the PROPFIND answer
    // could not serve for the GET.
    expectDigestAnswer(received[1].header("Authorization"), "PROPFIND", "alice", "digest-secret", "n0nce1");
    expectDigestAnswer(received[2].header("Authorization"), "GET", "alice", "digest-secret", "n0nce1");
    // The uri parameter has to name the target of the request, or the server would hash something
    // else.
    EXPECT_EQ(digestParameters(*received[1].header("Authorization"))["uri"], "/dav/");
    // The nonce is used a second time, so its use count must have moved on; a server may take a
    // repeated count for a replay.
    EXPECT_NE(digestParameters(*received[1].header("Authorization"))["nc"],
              digestParameters(*received[2].header("Authorization"))["nc"]);
}

// A refused answer, Digest or Basic, is not sent again: the request fails with code 3, and its
// status stays 401.
TEST_P(DAVServerAuthTest, SecondChallengeWithoutDelegateFails) {
    // Each scheme gets a server and a session of its own, so no kept answer passes from the Basic
    // round to the Digest one.
    for (const char* scheme : {"Basic realm=\"vault\"", kDigest}) {
        SCOPED_TRACE(scheme);
        ScriptedServer server({
            {.expect = {.absent = {"Authorization"}}, .reply = challenge401(scheme)},
            {.expect = {.present = {"Authorization"}}, .reply = challenge401(scheme)},
        });
        auto session = sessionFor(server);
        // The password itself decides nothing here; the script refuses whatever comes with the
        // second message.
        session->setUsername("alice", "wrong");
        auto request = KVX_DAVRequest::requestWithSession(session, "GET", "/private");
        run(request);
        EXPECT_EQ(errorText(request->error()), "DAVErrorDomain 3");
        EXPECT_EQ(request->httpStatusCode(), 401u);
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
    }
}

TEST_P(DAVServerAuthTest, StaleNonceIsAnsweredAgainWithoutAsking) {
    ScriptedServer server({
        {.expect = {.absent = {"Authorization"}}, .reply = challenge401(kDigest)},
        {.expect = {.present = {"Authorization"}},
         .reply = challenge401("Digest realm=\"vault\", nonce=\"n0nce2\", qop=\"auth\", opaque=\"op4que\", stale=true")},
        {.expect = {.present = {"Authorization"}}, .reply = {.body = "fresh"}},
    });
    auto session = sessionFor(server);
    // One pair is enough: stale=true says that the nonce was too old, not that the credentials
    // were wrong, so the same pair is hashed again with the new nonce. Asking a second time would
    // find the list at its end.
    auto delegate = std::make_shared<ListDelegate>(std::vector<std::pair<std::string, std::string>>{{"alice", "pw"}});
    session->setDelegate(delegate);
    auto request = KVX_DAVRequest::requestWithSession(session, "GET", "/private");
    run(request);
    EXPECT_EQ(errorText(request->error()), "none");
    // Asked for the first challenge, not for the stale one.
    EXPECT_EQ(delegate->asked.size(), 1u);
    ASSERT_TRUE(server.allStepsUsed()) << server.problems();
    // The third message must be computed with the nonce of the second challenge, n0nce2.
    expectDigestAnswer(server.requests()[2].header("Authorization"), "GET", "alice", "pw", "n0nce2");
}

TEST_P(DAVServerAuthTest, DelegateIsAskedOnEachChallengeUntilItGivesUp) {
    // The three refusals meet a message without credentials, one with "one" and one with "two".
    ScriptedServer server({{.reply = challenge401("Basic realm=\"vault\""), .times = 3}});
    auto session = sessionFor(server);
    auto delegate = std::make_shared<ListDelegate>(
        std::vector<std::pair<std::string, std::string>>{{"bob", "one"}, {"bob", "two"}});
    session->setDelegate(delegate);
    auto request = KVX_DAVRequest::requestWithSession(session, "GET", "/private");
    run(request);
    EXPECT_EQ(errorText(request->error()), "DAVErrorDomain 3");
    const std::string url = server.url("/private");
    // The third ask, attempt 2, is past the two pairs and returns false, and that ends the request
    // with code 3.
    EXPECT_EQ(delegate->asked,
              (std::vector<std::string>{url + " vault 0", url + " vault 1", url + " vault 2"}));
    ASSERT_TRUE(server.allStepsUsed()) << server.problems();
    auto received = server.requests();
    // Index 0 is the message sent before any challenge, so the first answer is found at index 1.
    EXPECT_EQ(received[1].header("Authorization"), basic("bob", "one"));
    EXPECT_EQ(received[2].header("Authorization"), basic("bob", "two"));
}

TEST_P(DAVServerAuthTest, EmptyPasswordOfTheSessionButNotOfTheDelegate) {
    // The first two steps belong to /a, the third to /b, which gets no further than its challenge.
    ScriptedServer server({
        {.reply = challenge401("Basic realm=\"vault\"")},
        {.expect = {.headers = {{"Authorization", basic("alice", "")}}}},
        {.reply = challenge401("Basic realm=\"vault\"")},
    });
    auto session = sessionFor(server);
    // An empty password set on the session counts as a real one and is sent, as the encoded
    // "alice:".
    session->setUsername("alice", "");
    auto accepted = KVX_DAVRequest::requestWithSession(session, "GET", "/a");
    run(accepted);
    EXPECT_EQ(errorText(accepted->error()), "none");

    // A new session, so that neither the credentials nor the answer kept by the first one can
    // answer for /b.
    auto other = KVX_DAVSession::sessionWithScheme("http", "127.0.0.1", server.port());
    // The delegate returns true here, yet its empty password is taken as no answer: no second
    // message is sent and the request fails with code 3.
    auto delegate = std::make_shared<ListDelegate>(std::vector<std::pair<std::string, std::string>>{{"alice", ""}});
    other->setDelegate(delegate);
    auto refused = KVX_DAVRequest::requestWithSession(other, "GET", "/b");
    run(refused);
    EXPECT_EQ(errorText(refused->error()), "DAVErrorDomain 3");
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
}

// The session's own credentials never answer another origin's challenge.
TEST_P(DAVServerAuthTest, ChallengeOfAnotherOriginIsNotAnsweredWithTheSessionsCredentials) {
    // Built before the redirecting server, whose Location header needs this one's URL. It expects
    // a single message without Authorization.
    ScriptedServer other({{.expect = {.absent = {"Authorization"}}, .reply = challenge401("Basic realm=\"elsewhere\"")}});
    ScriptedServer server({{.reply = {.status = 307, .headers = {{"Location", other.url("/x")}}}}});
    auto session = sessionFor(server);
    // These credentials are for the first server. After the redirect they must not be used, and as
    // no delegate is set, the challenge ends the request.
    session->setUsername("alice", "secret");
    auto request = KVX_DAVRequest::requestWithSession(session, "GET", "/x");
    run(request);
    EXPECT_EQ(errorText(request->error()), "DAVErrorDomain 3");
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
    EXPECT_TRUE(other.allStepsUsed()) << other.problems();
}

// Another request stored an answer while this one's first message was on its way: the 401 is
// answered with that answer, which differs from the none sent, and nobody is asked. The store
// publishes its answer right after the first message was built, as a concurrent request would.
TEST_P(DAVServerAuthTest, AnswerStoredMeanwhileIsUsedWithoutAsking) {
    ScriptedServer server({
        {.expect = {.absent = {"Authorization"}}, .reply = challenge401("Basic realm=\"vault\"")},
        {.expect = {.headers = {{"Authorization", basic("carl", "pw")}}}},
    });
    struct PublishingStore : DAVAuthStore {
        // The first call adds nothing and returns false, so the first message leaves without
        // credentials; from then on the stored answer counts as published. Later calls let it add
        // its header to the message.
        bool session(KVX_DAVSession& s, KVX_HTTPMessage& message) override {
            if (!published) {
                published = true;
                return false;
            }
            return stored->addAuthHeaderToMessage(message);
        }
        // Gives null until the answer is published, so the 401 to the first message is the
        // earliest point at which the request can find it.
        std::shared_ptr<KVX_DAVChallenge> challengeForMessage(KVX_DAVSession&, const KVX_HTTPMessage&) override {
            return published ? stored : nullptr;
        }
        bool published = false;
        std::shared_ptr<KVX_DAVChallenge> stored;
    };
    // A 401 made by hand stands for the one that the other request met.
    auto earlier = KVX_HTTPMessage::responseWithStatus(401, "HTTP/1.1 401 Unauthorized");
    earlier->addHeaderField("WWW-Authenticate", "Basic realm=\"vault\"");
    // Another path on the same server, so the answer belongs to the origin that the request below
    // will ask.
    earlier->setURL(KVX_URL::URLWithString(server.url("/elsewhere")));
    auto store = std::make_shared<PublishingStore>();
    store->stored = KVX__DAVTotalChallenge::challengeWithBadAuthResponse(earlier, "carl", "pw");
    auto session = sessionFor(server);
    session->setAuthStore(store);
    // With an empty list, any ask would be written down and then refused, so a needless question
    // cannot go unnoticed.
    auto delegate = std::make_shared<ListDelegate>(std::vector<std::pair<std::string, std::string>>{});
    session->setDelegate(delegate);
    auto request = KVX_DAVRequest::requestWithSession(session, "GET", "/a");
    run(request);
    EXPECT_EQ(errorText(request->error()), "none");
    EXPECT_TRUE(delegate->asked.empty());
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
}

// Many requests of one session meet 401s at once, on the pool: every one is answered once,
// whether its first message carried an answer another request stored meanwhile or none.
TEST(DAVServerAuthConcurrencyTest, ConcurrentChallengesAreAllAnswered) {
    constexpr int kRequests = 12;
    ScriptedServer server;
    // Each target gets two steps. The first sets no condition on Authorization, since the message
    // may already carry an answer stored by another request. It is refused in either case, and the
    // second message must carry the credentials.
    for (int i = 0; i < kRequests; ++i) {
        const std::string target = "/r" + std::to_string(i);
        server.add({.expect = {.target = target}, .reply = challenge401("Basic realm=\"vault\"")});
        server.add({.expect = {.target = target, .headers = {{"Authorization", basic("carl", "pw")}}}});
    }
    auto session = sessionFor(server);
    session->setUsername("carl", "pw");
    std::vector<std::shared_ptr<KVX_DAVRequest>> requests;
    // One delegate listens to all requests, so a single wait can cover all twelve ends.
    auto log = std::make_shared<RecordingDelegate>();
    for (int i = 0; i < kRequests; ++i) {
        requests.push_back(KVX_DAVRequest::requestWithSession(session, "GET", "/r" + std::to_string(i)));
        requests.back()->setNotificationDelegate(log);
    }
    // Dispatched through async(), so no request waits here for the one before it.
    for (auto& request : requests) request->async()->call(&KVX_DAVRequest::dispatch);
    ASSERT_TRUE(log->ended.waitFor(kRequests));
    // The results are read only once the pool is idle as well, so no work there is still under
    // way.
    ASSERT_TRUE(waitForIdlePool());
    for (auto& request : requests) EXPECT_EQ(errorText(request->error()), "none") << request->uri();
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
    EXPECT_TRUE(session->hasCredentials());
}

// ---- Proxies ----

// Requests to dav.example go through the scripted server acting as the HTTP proxy; the
// settings, the proxy answers and the credential store are process-wide, so each test sets
// them and puts them back.
class DAVProxyAuthTest : public DAVBothWays {
protected:
    // The proxy settings are reset before they are set, so nothing from an earlier test remains.
    // Kept proxy answers are dropped too, or a first message could already carry credentials where
    // a test expects none.
    void SetUp() override {
        DAVBothWays::SetUp();
        _DAVResetProxiesSupportForTesting();
        // Names the scripted server as the proxy for http. It is a member, so it is already built
        // and its address known when this runs.
        _DAVInitProxiesSupport(environmentOnly({{"http_proxy", proxy.baseURL()}}));
        store = KVX_InMemoryCredentialStore::store();
        KVX_CredentialStore::install(store);
        DAVAuthentication::_removeAllProxyCredentials();
    }
    // Takes back all process-wide state: the store, the kept answers, the proxies delegate and the
    // settings. The base class comes last, in the reverse order of SetUp.
    void TearDown() override {
        KVX_CredentialStore::install(nullptr);
        DAVAuthentication::_removeAllProxyCredentials();
        KVX_DAVSession::setProxiesDelegate({});
        _DAVResetProxiesSupportForTesting();
        DAVBothWays::TearDown();
    }
    // The host is a reserved example name that no test has to reach: the scripted proxy answers in
    // its place.
    std::shared_ptr<KVX_DAVSession> proxiedSession() {
        return KVX_DAVSession::sessionWithScheme("http", "dav.example", 80);
    }
    static Reply challenge407() {
        return {.status = 407, .headers = {{"Proxy-Authenticate", "Basic realm=\"gate\""}}};
    }

    ScriptedServer proxy;
    std::shared_ptr<KVX_InMemoryCredentialStore> store;
};
INSTANTIATE_TEST_SUITE_P(, DAVProxyAuthTest, ::testing::Values(Dispatch::Direct, Dispatch::OnPool), dispatchName);

TEST_P(DAVProxyAuthTest, ChallengeIsAnsweredFromTheCredentialStore) {
    // The entry is found by protocol, host and port, so it has to name the proxy and not
    // dav.example.
    ASSERT_TRUE(store->addInternetPassword(KVX_CredentialProtocolHTTPProxy, "127.0.0.1", proxy.port(), "carol",
                                           "proxy-secret"));
    // A client talking to an HTTP proxy puts the whole URL in the request line, which is why the
    // target here is more than a path.
    proxy.add({.expect = {.target = "http://dav.example/x", .absent = {"Proxy-Authorization"}},
               .reply = challenge407()});
    // The proxy's credentials belong in Proxy-Authorization alone; Authorization is meant for the
    // server behind it and must stay absent.
    proxy.add({.expect = {.target = "http://dav.example/x",
                          .headers = {{"Proxy-Authorization", basic("carol", "proxy-secret")}},
                          .absent = {"Authorization"}},
               .reply = {.body = "through"}});
    // A later request to the same origin carries the listed answer from its first message.
    proxy.add({.expect = {.target = "http://dav.example/y",
                          .headers = {{"Proxy-Authorization", basic("carol", "proxy-secret")}}}});
    auto session = proxiedSession();
    auto request = KVX_DAVRequest::requestWithSession(session, "GET", "/x");
    run(request);
    EXPECT_EQ(errorText(request->error()), "none");
    EXPECT_EQ(request->httpStatusCode(), 200u);
    run(KVX_DAVRequest::requestWithSession(session, "GET", "/y"));
    EXPECT_TRUE(proxy.allStepsUsed()) << proxy.problems();
    // The answer made for /x also served /y, so one entry is listed, not one per request.
    EXPECT_EQ(DAVAuthentication::_proxyCredentialsCount(), 1u);
}

TEST_P(DAVProxyAuthTest, ProxiesDelegateAnswersWhenTheStoreCannot) {
    struct Delegate : DAVProxiesDelegate {
        bool session(KVX_DAVSession&, const KVX_HTTPMessage&, const std::optional<std::string>& realm, int32_t attempt,
                     const std::shared_ptr<const KVX_Dictionary>& config, std::optional<std::string>& username,
                     std::optional<std::string>& password) override {
            attempts.push_back(attempt);
            // The realm arrives empty even though the challenge names "gate", so a proxies
            // delegate cannot choose credentials by it.
            EXPECT_EQ(realm, std::nullopt);
            // The proxy configuration is passed along, so the delegate has that to go by.
            EXPECT_TRUE(config);
            username = "dave";
            password = "gate-pw";
            return true;
        }
        std::vector<int32_t> attempts;
    };
    auto delegate = std::make_shared<Delegate>();
    KVX_DAVSession::setProxiesDelegate(delegate);
    // The credential store is empty in this test, which leaves the delegate to answer.
    proxy.add({.reply = challenge407()});
    proxy.add({.expect = {.headers = {{"Proxy-Authorization", basic("dave", "gate-pw")}}}});
    auto request = KVX_DAVRequest::requestWithSession(proxiedSession(), "GET", "/x");
    run(request);
    EXPECT_EQ(errorText(request->error()), "none");
    // Asked once, with attempt 0, as the proxy accepts the first answer.
    EXPECT_EQ(delegate->attempts, std::vector<int32_t>{0});
    EXPECT_TRUE(proxy.allStepsUsed()) << proxy.problems();
}

TEST_P(DAVProxyAuthTest, RefusedOrMissingProxyCredentialsFail) {
    // Nothing to answer with: the first 407 ends the request.
    proxy.add({.reply = challenge407()});
    auto unanswered = KVX_DAVRequest::requestWithSession(proxiedSession(), "GET", "/x");
    run(unanswered);
    // Failed proxy credentials end with code 4, while those of a server end with code 3.
    EXPECT_EQ(errorText(unanswered->error()), "DAVErrorDomain 4");
    // A challenge that got no answer leaves nothing in the list of proxy answers.
    EXPECT_EQ(DAVAuthentication::_proxyCredentialsCount(), 0u);

    // Refused again and again: answered five times, then given up.
    ASSERT_TRUE(store->addInternetPassword(KVX_CredentialProtocolHTTPProxy, "127.0.0.1", proxy.port(), "carol", "no"));
    // Six refusals: one for the message without credentials and five for the answered ones. The
    // sixth 407 ends the request.
    proxy.add({.reply = challenge407(), .times = 6});
    auto refused = KVX_DAVRequest::requestWithSession(proxiedSession(), "GET", "/x");
    run(refused);
    EXPECT_EQ(errorText(refused->error()), "DAVErrorDomain 4");
    // The last refusal stays visible as the status next to the error.
    EXPECT_EQ(refused->httpStatusCode(), 407u);
    EXPECT_TRUE(proxy.allStepsUsed()) << proxy.problems();
}

// A 407 from a server reached directly has nobody to answer it: the request ends at once.
TEST_P(DAVProxyAuthTest, ProxyChallengeWithoutAProxyEndsAtOnce) {
    ScriptedServer direct({{.reply = challenge407()}});
    auto request = KVX_DAVRequest::requestWithSession(sessionFor(direct), "GET", "/x");  // 127.0.0.1: no proxy
    run(request);
    EXPECT_EQ(errorText(request->error()), "DAVErrorDomain 4");
    EXPECT_TRUE(direct.allStepsUsed()) << direct.problems();
    // Shows that the request really went straight to the server, so its 407 did not come from the
    // configured proxy.
    EXPECT_EQ(proxy.requests().size(), 0u);
}

TEST(DAVProxyCredentialsTest, StoreLookupUsesTheProxyOfTheScheme) {
    // Two proxies with different hosts and ports, so a lookup that takes the wrong one cannot find
    // the expected user.
    const auto config = std::make_shared<const KVX_Dictionary>(KVX_Dictionary{
        {KVX_kProxiesHTTPEnable, true},     {KVX_kProxiesHTTPProxy, "web-proxy"},  {KVX_kProxiesHTTPPort, 3128},
        {KVX_kProxiesHTTPSEnable, true},    {KVX_kProxiesHTTPSProxy, "tls-proxy"}, {KVX_kProxiesHTTPSPort, 8443}});
    auto store = KVX_InMemoryCredentialStore::store();
    // The user names tell the entries apart: "plain" is reached through the http settings,
    // "secure" through the https ones.
    ASSERT_TRUE(store->addInternetPassword("http-proxy", "web-proxy", 3128, "plain", "p1"));
    ASSERT_TRUE(store->addInternetPassword("https-proxy", "tls-proxy", 8443, "secure", "p2"));
    KVX_CredentialStore::install(store);
    auto response = KVX_HTTPMessage::responseWithStatus(407, "HTTP/1.1 407 Proxy Authentication Required");
    response->addHeaderField("Proxy-Authenticate", "Basic realm=\"gate\"");
    // The response has an http URL in both cases, so the https case can pass only if the scheme is
    // taken from the request message.
    response->setURL(KVX_URL::URLWithString("http://dav.example/"));
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"http://dav.example/x", "plain"},
        {"https://dav.example/x", "secure"},
    };
    for (const auto& [url, user] : cases) {
        SCOPED_TRACE(url);
        // A new answer for each case, so the user found for the first cannot be mistaken for that
        // of the second.
        auto answer = DAVAuthentication::authenticationWithHTTPResponse(*response);
        ASSERT_NE(answer, nullptr);
        auto message = KVX_HTTPMessage::requestWithMethod("GET", KVX_URL::URLWithString(url));
        // Returns whether the store had an entry for the proxy that the configuration names for
        // the message's scheme.
        EXPECT_EQ(answer->setProxyAuthFromCredentialStoreForRequest(*message, config), user.has_value());
        EXPECT_EQ(answer->username(), user);
        // Once a user and password were found, nobody has to be asked for them.
        EXPECT_FALSE(answer->requiresProxyAuthCredentials());
    }
    // The store and the proxy answers are process-wide and this test has no fixture to clear them,
    // so it does so itself.
    KVX_CredentialStore::install(nullptr);
    DAVAuthentication::_removeAllProxyCredentials();

    auto upper = KVX_HTTPMessage::responseWithStatus(200, "HTTP/1.1 200 OK");
    // An upper-case scheme must still count as "http", since URL schemes are compared without
    // regard to case, and it must not match "https", which merely begins the same way.
    upper->setURL(KVX_URL::URLWithString("HTTP://dav.example/"));
    EXPECT_TRUE(messageUsesProtocol(*upper, "http"));
    EXPECT_FALSE(messageUsesProtocol(*upper, "https"));
}

}  // namespace
