// The request engine on the wire, against the scripted server: headers, connection reuse,
// redirects, bodies both ways, notifications, and the ways an exchange fails. Most cases run
// both directly and on the pool, which must behave the same.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "DAVTestSupport.h"
#include "dav/DAVRequest.h"
#include "dav/DAVRequestBody.h"
#include "dav/DAVSession.h"
#include "dav/DAVSourceIdentifier.h"
#include "platform/Base64.h"
#include "platform/Log.h"

namespace {

using namespace kvxtest;
using std::chrono::milliseconds;

// Each TEST_P of this suite runs once per Dispatch value listed below, with run() taking the way
// the parameter names. A test looks at GetParam() only where the two ways may differ, as in the
// count of connections.
class DAVRequestTest : public DAVBothWays {};
INSTANTIATE_TEST_SUITE_P(, DAVRequestTest, ::testing::Values(Dispatch::Direct, Dispatch::OnPool), dispatchName);

// ---- What every request carries ----

TEST_P(DAVRequestTest, SessionHeadersOnEveryMethod) {
    // contentType says whether the session's content type must arrive. PUT and QZCREATE carry it
    // although no body is set here; for the other three the header has to be missing altogether.
    struct Case {
        const char* method;
        bool contentType;
    };
    const Case cases[] = {{"GET", false}, {"PUT", true}, {"QZCREATE", true}, {"PROPFIND", false}, {"DELETE", false}};
    ScriptedServer server({{.reply = {.status = 201}, .times = 5}});
    auto session = sessionFor(server);
    session->setUserAgent("SelvarTest/1");
    session->_setTrustHeaderValue("TRELAPPS");
    session->_setContentType("application/x-test");
    for (const auto& c : cases) {
        auto request = KVX_DAVRequest::requestWithSession(session, c.method, "/item");
        request->setHeader("X-Source-Id", "made-up");  // the session's value wins
        run(request);
        EXPECT_EQ(errorText(request->error()), "none") << c.method;
    }
    ASSERT_TRUE(server.allStepsUsed()) << server.problems();
    auto received = server.requests();
    ASSERT_EQ(received.size(), std::size(cases));
    for (size_t i = 0; i < received.size(); ++i) {
        SCOPED_TRACE(cases[i].method);
        const auto& r = received[i];
        EXPECT_EQ(r.method, cases[i].method);
        EXPECT_EQ(r.target, "/item");
        EXPECT_EQ(r.header("User-Agent"), "SelvarTest/1");
        EXPECT_EQ(r.header("X-Source-Id"), KVX__sourceId());
        EXPECT_EQ(r.header("Glimmet-Trust-Group"), "TRELAPPS");
        EXPECT_EQ(r.header("Content-Type"),
                  cases[i].contentType ? std::optional<std::string>("application/x-test") : std::nullopt);
        EXPECT_EQ(r.header("Authorization"), std::nullopt);
    }
}

TEST_P(DAVRequestTest, URIsAreSentAsEscapedOnce) {
    ScriptedServer server({
        {.expect = {.target = "/a%20b/c%3Fx"}},
        {.expect = {.target = "/d%20e?x=1"}},
    });
    // A path given to a session is plain text: the space becomes %20 and the question mark, part
    // of the name here, becomes %3F. A URL is taken as already escaped, so its %20 is not turned
    // into %2520 and its question mark still starts the query.
    run(KVX_DAVRequest::requestWithSession(sessionFor(server), "GET", "/a b/c?x"));
    run(KVX_DAVRequest::requestWithURL(KVX_URL::URLWithString(server.url("/d%20e?x=1")), "GET"));
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
}

TEST_P(DAVRequestTest, UnsendableHeaderValueFailsUnsent) {
    ScriptedServer server;
    auto request = KVX_DAVRequest::requestWithSession(sessionFor(server), "UNLOCK", "/x");
    // A CR LF inside the value would end this header on the wire and begin another, X-Evil. The
    // value is refused before a connection is opened, which is why the server below counts none.
    request->setHeader("Lock-Token", "<opaquelocktoken:1>\r\nX-Evil: 1");
    KVX_LogCapture log;
    run(request);
    EXPECT_EQ(errorText(request->error()), "DAVErrorDomain 5");
    EXPECT_EQ(log.count("\"Lock-Token\""), 1u);
    EXPECT_EQ(log.count("X-Evil"), 0u);  // the value never reaches the log
    EXPECT_EQ(server.connectionCount(), 0);
}

// ---- Connections ----

TEST_P(DAVRequestTest, SequentialRequestsShareOneConnection) {
    // No reader is attached, yet each 3000-byte body has to be drained before its HTTP/1.1
    // connection can carry the next request.
    ScriptedServer server({{.reply = {.body = std::string(3000, 'x')}, .times = 100}});
    auto session = sessionFor(server);
    for (int i = 0; i < 100; ++i) {
        auto request = KVX_DAVRequest::requestWithSession(session, i % 2 ? "GET" : "PROPFIND", "/r");
        run(request);
        ASSERT_EQ(errorText(request->error()), "none") << "request " << i;
        // The finished stream stays parked, uncounted, until the next one opens.
        EXPECT_TRUE(session->_hasParkedStream());
        EXPECT_EQ(session->_openStreamCount(), 0);
    }
    // The HTTP service keeps connections per thread (libcurl cannot share one cache between
    // threads that run transfers at once): on the pool each worker reuses its own.
    if (GetParam() == Dispatch::Direct)
        EXPECT_EQ(server.connectionCount(), 1);
    else
        EXPECT_LE(server.connectionCount(), static_cast<int>(KVX_AYOperation::kMaxThreadCount));
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
}

// A thread's finished transfers leave their curl handles for its next ones with their options
// as they were: each exchange must go out as its own request all the same, whatever came before.
TEST_P(DAVRequestTest, EachExchangeGoesOutAsItsOwnWhateverCameBefore) {
    struct Case {
        const char* method;
        const char* body;  // sent, and expected on the wire
    };
    // The order matters, since options left on a handle would show in a later row: the GET after
    // the first PUT would send "put body" again, the PROPFIND after a HEAD would lose its reply,
    // and the GET after that would go out under the wrong method.
    const Case cases[] = {
        {"PUT", "put body"}, {"GET", ""}, {"HEAD", ""}, {"PROPFIND", "<propfind/>"}, {"GET", ""},
        {"DELETE", ""}, {"HEAD", ""}, {"PUT", "again"}, {"GET", ""},
    };
    ScriptedServer server;
    for (const auto& c : cases) {
        ExpectedRequest expect{.method = c.method, .target = "/r", .body = std::string(c.body)};
        // A request without a body must announce none, so a length left over from the PUT before
        // it would fail the step.
        if (!*c.body) expect.absent = {"Content-Length", "Transfer-Encoding"};
        server.add({.expect = expect, .reply = {.headers = {{"X-Method", c.method}}, .body = "reply"}});
    }
    auto session = sessionFor(server);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        auto request = KVX_DAVRequest::requestWithSession(session, c.method, "/r");
        if (*c.body) request->setRequestBodyWithData(KVX_Data::dataWithString(c.body));
        auto reader = std::make_shared<RecordingReader>();
        request->addResponseBodyReader(reader);
        run(request);
        EXPECT_EQ(errorText(request->error()), "none");
        EXPECT_EQ(request->httpStatusCode(), 200u);
        EXPECT_EQ(reader->body, std::string(c.method) == "HEAD" ? "" : "reply");  // a HEAD waits for no body
    }
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
}

TEST_P(DAVRequestTest, ConnectionClosedWhileIdleIsReplaced) {
    // The server closes the first connection once it has replied, so the one kept for reuse is
    // dead when the second request starts. Two connections and no error show that it was replaced
    // without the caller noticing.
    ScriptedServer server({
        {.reply = {.body = "first"}, .behaviour = {.closeAfterReply = true}},
        {.reply = {.body = "second"}},
    });
    auto session = sessionFor(server);
    for (const char* expected : {"first", "second"}) {
        auto request = KVX_DAVRequest::requestWithSession(session, "GET", "/r");
        auto reader = std::make_shared<RecordingReader>();
        request->addResponseBodyReader(reader);
        run(request);
        EXPECT_EQ(errorText(request->error()), "none");
        EXPECT_EQ(reader->body, expected);
    }
    EXPECT_EQ(server.connectionCount(), 2);
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
}

// ---- Redirects ----

struct RedirectCase {
    // Becomes part of the generated test name, where GoogleTest accepts letters, digits and
    // underscores, and must differ from row to row.
    const char* name;
    const char* method;
    int status;
    std::string location;  // "{}" stands for the server's base URL
    int hops;              // redirect answers the server gives before a 200
    // Passed to setBuiltinRedirect; when false, the redirect answer itself ends the request with
    // an error.
    bool builtin;
    const char* error;
    // Requests that reached the server, followed redirects included: one redirect and the final
    // answer make 2.
    size_t requestsSeen;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name on a
// failure instead of the bytes of the struct.
void PrintTo(const RedirectCase& c, std::ostream* out) { *out << c.name; }

class DAVRedirectTest : public ::testing::TestWithParam<std::tuple<Dispatch, RedirectCase>> {};

// The script holds c.hops redirects and the final answer, but a row that is stopped early leaves
// steps unused. The number of requests seen is therefore checked, not allStepsUsed().
TEST_P(DAVRedirectTest, Rules) {
    const auto& [how, c] = GetParam();
    ScriptedServer server;
    // The parameter is const, so the base URL, known once this test's server exists, is put into a
    // copy.
    std::string location = c.location;
    if (auto at = location.find("{}"); at != std::string::npos) location.replace(at, 2, server.baseURL());
    server.add({.expect = {.target = "/start"},
                .reply = {.status = c.status, .headers = location.empty() ? HeaderList{} : HeaderList{{"Location", location}}},
                .times = c.hops});
    server.add({.expect = {.target = "/next/end"}, .reply = {.body = "arrived"}});
    auto session = sessionFor(server);
    session->setBuiltinRedirect(c.builtin);
    auto request = KVX_DAVRequest::requestWithSession(session, c.method, "/start");
    auto reader = std::make_shared<RecordingReader>();
    request->addResponseBodyReader(reader);
    runRequest(how, request);
    EXPECT_EQ(errorText(request->error()), c.error);
    EXPECT_EQ(server.requests().size(), c.requestsSeen);
    // Readers see only the final answer.
    const bool arrives = std::string(c.error) == "none" && std::string(c.method) != "HEAD";
    EXPECT_EQ(reader->body, arrives ? "arrived" : "");
}

// A redirect that is not followed ends in DAVErrorDomain 2, one without a Location in
// DAVErrorDomain 1. In FifthRedirectFails /start points to itself: the first request and four
// followed redirects draw five 307 answers, and the fifth of them is the error, hence 5 requests
// seen.
const RedirectCase kRedirectCases[] = {
    {"PropfindIsNotRedirected", "PROPFIND", 301, "/next/end", 1, true, "DAVErrorDomain 2", 1},
    {"RelativeLocation", "GET", 301, "/next/end", 1, true, "none", 2},
    {"AbsoluteLocation", "HEAD", 307, "{}/next/end", 1, true, "none", 2},
    {"FifthRedirectFails", "GET", 307, "/start", 5, true, "DAVErrorDomain 2", 5},
    {"BuiltinRedirectsOff", "GET", 307, "/next/end", 1, false, "DAVErrorDomain 2", 1},
    {"OnlyHttpAndHttps", "GET", 301, "ftp://127.0.0.1/next/end", 1, true, "DAVErrorDomain 2", 1},
    {"NoLocation", "GET", 301, "", 1, true, "DAVErrorDomain 1", 1},
};

INSTANTIATE_TEST_SUITE_P(, DAVRedirectTest,
                         ::testing::Combine(::testing::Values(Dispatch::Direct, Dispatch::OnPool),
                                            ::testing::ValuesIn(kRedirectCases)),
                         [](const auto& info) {
                             // Gives names such as RelativeLocation_Direct; the suffix keeps the
                             // two runs of a row apart, as the names in a suite must be unique.
                             return std::string(std::get<1>(info.param).name) +
                                    (std::get<0>(info.param) == Dispatch::Direct ? "_Direct" : "_OnPool");
                         });

TEST_P(DAVRequestTest, ChainOfFourRedirectsArrives) {
    ScriptedServer server;
    // /hop0 to /hop3 each point to the next, so /hop4 is reached after four redirects, the most
    // that are followed; FifthRedirectFails above shows the next one refused.
    for (int i = 0; i < 4; ++i)
        server.add({.expect = {.target = "/hop" + std::to_string(i)},
                    .reply = {.status = 307, .headers = {{"Location", "/hop" + std::to_string(i + 1)}}}});
    server.add({.expect = {.target = "/hop4"}, .reply = {.body = "end"}});
    auto request = KVX_DAVRequest::requestWithSession(sessionFor(server), "GET", "/hop0");
    run(request);
    EXPECT_EQ(errorText(request->error()), "none");
    EXPECT_EQ(request->httpStatusCode(), 200u);
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
    EXPECT_EQ(server.connectionCount(), 1);  // every attempt of a request runs in one thread
}

// Credentials belong to the session's origin: another port is another origin.
TEST_P(DAVRequestTest, RedirectToAnotherOriginCarriesNoCredentials) {
    ScriptedServer other({{.expect = {.target = "/there", .absent = {"Authorization"}}, .reply = {.body = "ok"}}});
    ScriptedServer server({
        {.expect = {.target = "/here", .present = {"Authorization"}},
         .reply = {.status = 301, .headers = {{"Location", other.url("/there")}}}},
    });
    auto session = sessionFor(server);
    session->setUsername("alice", "secret");
    // With this set the session's credentials go out on the first request, without a 401 asking
    // for them.
    session->_setUseBasicAuth(true);
    auto request = KVX_DAVRequest::requestWithSession(session, "GET", "/here");
    // The application's own header takes the place of the session's Basic value at the first
    // server, as the last line checks, and it too must stay behind when the request moves on.
    request->setHeader("Authorization", "Bearer application-token");
    run(request);
    EXPECT_EQ(errorText(request->error()), "none");
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
    EXPECT_TRUE(other.allStepsUsed()) << other.problems();
    EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer application-token");
}

// The scheme is part of the origin: from https to http on the same host and port, neither the
// session's Basic value nor the application's own "Authorization" follows the request.
TEST_P(DAVRequestTest, RedirectFromHTTPSToHTTPCarriesNoCredentials) {
    // One server answers both TLS and plain HTTP on the same port, so the origin changes by its
    // scheme alone. The steps are added afterwards because they need its address.
    ScriptedServer server({}, {.tls = true});
    server.add({.expect = {.target = "/here", .present = {"Authorization"}},
                .reply = {.status = 301, .headers = {{"Location", server.url("/there")}}},
                .times = 2});
    server.add({.expect = {.target = "/there", .absent = {"Authorization"}}, .reply = {.body = "ok"}, .times = 2});
    auto session = KVX_DAVSession::sessionWithURL(KVX_URL::URLWithString(server.httpsURL("/")));
    // The certificate is the test server's own, so the session must be given it before TLS can be
    // verified.
    session->setCAFile(server.certificateFile());
    session->setUsername("alice", "secret");
    session->_setUseBasicAuth(true);
    for (const char* own : {"", "Bearer application-token"}) {
        SCOPED_TRACE(*own ? own : "the session's Basic value");
        auto request = KVX_DAVRequest::requestWithSession(session, "GET", "/here");
        if (*own) request->setHeader("Authorization", own);
        auto reader = std::make_shared<RecordingReader>();
        request->addResponseBodyReader(reader);
        run(request);
        EXPECT_EQ(errorText(request->error()), "none");
        EXPECT_EQ(reader->body, "ok");
    }
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
    // The four arrive as /here, /there, /here, /there: even places came over TLS, odd ones in the
    // clear, and places 0 and 2 start the first and second pass of the loop.
    auto received = server.requests();
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received[0].header("Authorization"), "Basic " + KVX_base64Encode("alice:secret"));
    EXPECT_EQ(received[2].header("Authorization"), "Bearer application-token");
    for (size_t i = 0; i < received.size(); ++i) EXPECT_EQ(received[i].tls, i % 2 == 0) << "request " << i;
}

TEST_P(DAVRequestTest, DispatchedAgainForgetsThePreviousRun) {
    ScriptedServer server({
        {.reply = {.status = 301, .headers = {{"Location", "/elsewhere"}}}},
        {.reply = {.status = 207, .body = "<multistatus/>"}},
    });
    auto request = KVX_DAVRequest::requestWithSession(sessionFor(server), "PROPFIND", "/x");
    // A PROPFIND is not redirected, so this run leaves an error behind. If the second run of the
    // same object did not clear it, the 207 would still be reported as a failure.
    run(request);
    EXPECT_EQ(errorText(request->error()), "DAVErrorDomain 2");
    run(request);
    EXPECT_EQ(errorText(request->error()), "none");
    EXPECT_EQ(request->httpStatusCode(), 207u);
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
}

// ---- Bodies in and out, and what is told of them ----

TEST_P(DAVRequestTest, ReadersGetTheChunksThenTheEnd) {
    const std::string body(200000, 'b');
    ScriptedServer server({{.reply = {.status = 207, .body = body}}});
    auto request = KVX_DAVRequest::requestWithSession(sessionFor(server), "PROPFIND", "/big");
    // The reader that lists 207 takes the body; the one that lists 200 turns it down and then
    // hears neither chunks nor the end.
    auto accepting = std::make_shared<RecordingReader>(std::vector<int32_t>{207});
    auto refusing = std::make_shared<RecordingReader>(std::vector<int32_t>{200});
    request->addResponseBodyReader(accepting);
    request->addResponseBodyReader(refusing);
    auto log = std::make_shared<NotificationLog>();
    run(request, log);
    EXPECT_EQ(errorText(request->error()), "none");
    EXPECT_EQ(accepting->body, body);
    EXPECT_EQ(accepting->ends, 1);
    EXPECT_EQ(accepting->offered, std::vector<int32_t>{207});
    EXPECT_EQ(refusing->body, "");
    EXPECT_EQ(refusing->ends, 0);
    EXPECT_EQ(request->acceptingReaders().size(), 1u);
    EXPECT_EQ(request->readLength(), static_cast<int64_t>(body.size()));
    EXPECT_EQ(request->responseContentLength(), static_cast<int64_t>(body.size()));
    // No chunk is larger than the buffer size it was read with, and some come larger than 1 KB.
    EXPECT_GT(*std::max_element(accepting->chunkSizes.begin(), accepting->chunkSizes.end()), 1024u);

    auto headers = log->named(KVX_DAVAcceptingHeadersNotification);
    ASSERT_EQ(headers.size(), 1u);
    const KVX_Dictionary& info = *headers[0]->userInfo();
    EXPECT_EQ(info.objectForKey(KVX_DAVResponseHTTPStatus).integerValue(), 207);
    EXPECT_EQ(info.objectForKey(KVX_DAVResponseContentLength).integerValue(), static_cast<int64_t>(body.size()));
    EXPECT_EQ(info.objectForKey(KVX_DAVResponseHeaders).dictionary()->objectForKey("Content-Length").stringValue(),
              std::to_string(body.size()));
    auto reads = log->named(KVX_DAVRequestReadDataNotification);
    // One notification goes out for each chunk the accepting reader got, and its read length
    // includes the chunk it carries: after chunks of 1000 and 500 bytes the second says 1500.
    ASSERT_EQ(reads.size(), accepting->chunkSizes.size());
    int64_t total = 0;
    for (size_t i = 0; i < reads.size(); ++i) {
        const KVX_Dictionary& r = *reads[i]->userInfo();
        total += static_cast<int64_t>(r.objectForKey(KVX_DAVResponseDataChunk).data()->length());
        EXPECT_EQ(r.objectForKey(KVX_DAVResponseReadLength).integerValue(), total);
        EXPECT_EQ(r.objectForKey(KVX_DAVResponseContentLength).integerValue(), static_cast<int64_t>(body.size()));
        EXPECT_TRUE(r.objectForKey(KVX_DAVResponseHeaders).dictionary());
    }
    EXPECT_EQ(total, static_cast<int64_t>(body.size()));
}

// A delegate that asks for some names hears those alone, the pool's marks included; the
// exchange is the same.
TEST_P(DAVRequestTest, DelegateHearsOnlyTheNamesItWants) {
    const std::string body(200000, 'b');
    ScriptedServer server({{.reply = {.body = body}}});
    auto request = KVX_DAVRequest::requestWithSession(sessionFor(server), "GET", "/big");
    auto reader = std::make_shared<RecordingReader>(std::vector<int32_t>{200});
    request->addResponseBodyReader(reader);
    auto log = std::make_shared<NotificationLog>();
    // The list of names is compared whole below, so a data notification or a pool mark slipping
    // past this filter would fail the test.
    log->wanted = {KVX_DAVAcceptingHeadersNotification, KVX_AYOperationEndedNotification};
    run(request, log);
    EXPECT_EQ(errorText(request->error()), "none");
    EXPECT_EQ(reader->body, body);
    EXPECT_EQ(reader->ends, 1);
    EXPECT_EQ(log->names(),
              (std::vector<std::string>{KVX_DAVAcceptingHeadersNotification, KVX_AYOperationEndedNotification}));
    auto headers = log->named(KVX_DAVAcceptingHeadersNotification);
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers[0]->userInfo()->objectForKey(KVX_DAVResponseHeaders).dictionary()->objectForKey("Content-Length")
                  .stringValue(),
              std::to_string(body.size()));
}

TEST_P(DAVRequestTest, ContentLengthThatIsNoNumberIsUnknown) {
    const std::pair<HeaderList, bool> cases[] = {
        {{{"Transfer-Encoding", "chunked"}}, true},
        {{{"Content-Length", "12abc"}}, false},
    };
    for (const auto& [headers, chunked] : cases) {
        Reply reply{.headers = headers, .body = "hello"};
        // Raw text puts the malformed length on the wire exactly as written. Closing the
        // connection marks the end of the body, since no usable length does.
        if (!chunked) reply.raw = "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\nConnection: close\r\n\r\nhello";
        ScriptedServer server({{.reply = reply, .behaviour = {.chunked = chunked}}});
        auto request = KVX_DAVRequest::requestWithSession(sessionFor(server), "GET", "/x");
        auto log = std::make_shared<NotificationLog>();
        run(request, log);
        SCOPED_TRACE(chunked ? "chunked" : "12abc");
        if (chunked) {
            EXPECT_EQ(errorText(request->error()), "none");
            auto headersTaken = log->named(KVX_DAVAcceptingHeadersNotification);
            ASSERT_EQ(headersTaken.size(), 1u);
            // -1 stands for an unknown length, in the notification as on the request.
            EXPECT_EQ(headersTaken[0]->userInfo()->objectForKey(KVX_DAVResponseContentLength).integerValue(), -1);
        }
        // However the stream judges a malformed length, the engine never reports it as known.
        EXPECT_EQ(request->responseContentLength(), -1);
    }
}

TEST_P(DAVRequestTest, BodyGoesOutInPiecesWithPutNotifications) {
    const std::string body(3000, 'u');
    ScriptedServer server({{.expect = {.method = "PUT", .headers = {{"Content-Length", "3000"}}, .body = body},
                            .reply = {.status = 201}}});
    auto request = KVX_DAVRequest::requestWithSession(sessionFor(server), "PUT", "/file");
    request->setRequestBodyWithData(KVX_Data::dataWithString(body));
    auto log = std::make_shared<NotificationLog>();
    run(request, log);
    EXPECT_EQ(errorText(request->error()), "none");
    EXPECT_EQ(request->httpStatusCode(), 201u);
    EXPECT_EQ(request->requestLength(), 3000);
    EXPECT_EQ(request->putLength(), 3000);
    auto puts = log->named(KVX_DAVRequestPutDataNotification);
    ASSERT_FALSE(puts.empty());
    // Each notification carries the total sent so far, not the size of its piece. The total must
    // grow every time, so one without new bytes would fail, and the last has to reach 3000.
    int64_t previous = 0;
    for (const auto& n : puts) {
        int64_t put = n->userInfo()->objectForKey(KVX_DAVRequestPutLength).integerValue();
        EXPECT_GT(put, previous);
        EXPECT_EQ(n->userInfo()->objectForKey(KVX_DAVRequestContentLength).integerValue(), 3000);
        previous = put;
    }
    EXPECT_EQ(previous, 3000);
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
}

namespace {

// A temporary file holding text; removed with the object.
struct TempFile {
    explicit TempFile(const std::string& text) {
        // mkstemp writes the chosen name over the X's, so this has to be a writable array, and
        // path is copied from it afterwards.
        char name[] = "/tmp/selvarkit-body-XXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        path = name;
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }
    ~TempFile() { std::remove(path.c_str()); }
    std::string path;
};

// Text in which a lost or moved piece is likely to show, unlike a run of one letter. Steps of 7
// give a, h, o, v, c and would repeat every 26 bytes; i / 251 moves the pattern on by one letter
// every 251 bytes, so that index 251 holds q, not p.
std::string patterned(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
}

}  // namespace

// A body read from a file as it is sent: whole, and whole again on the attempt that answers
// a challenge (the source is read from its start for each attempt).
TEST_P(DAVRequestTest, FileBodySourceIsSentWholeOnEveryAttempt) {
    const std::string body = patterned(300'000);
    TempFile file(body);
    // Both steps demand all 300000 bytes, so an attempt continuing where the last one stopped
    // would fail the second step.
    ScriptedServer server({
        {.expect = {.method = "PUT", .headers = {{"Content-Length", "300000"}}, .body = body},
         .reply = {.status = 401, .headers = {{"WWW-Authenticate", "Basic realm=\"r\""}}}},
        {.expect = {.method = "PUT", .headers = {{"Content-Length", "300000"}}, .body = body},
         .reply = {.status = 201}},
    });
    auto session = sessionFor(server);
    session->setUsername("alice", "secret");
    auto request = KVX_DAVRequest::requestWithSession(session, "PUT", "/file");
    auto source = KVX_DAVFileBodySource::sourceWithPath(file.path);
    ASSERT_NE(source, nullptr);
    request->setRequestBodySource(source);
    run(request);
    EXPECT_EQ(errorText(request->error()), "none");
    EXPECT_EQ(request->httpStatusCode(), 201u);
    // The count is for the attempt that succeeded: two whole bodies went out, yet it says 300000
    // and not 600000.
    EXPECT_EQ(request->putLength(), 300000);
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
}

// A file that shrinks after its length was taken fails the request: less than announced is
// never sent as if it were the body.
TEST_P(DAVRequestTest, BodySourceEndingEarlyFailsTheRequest) {
    TempFile file(patterned(200'000));
    auto source = KVX_DAVFileBodySource::sourceWithPath(file.path);
    ASSERT_NE(source, nullptr);
    // The order matters: the source took its length, 200000, when it was made, and 1000 bytes are
    // left when it is read. Truncated earlier, the file would simply be a shorter body.
    ASSERT_EQ(truncate(file.path.c_str(), 1000), 0);
    ScriptedServer server({{.expect = {.method = "PUT"}, .reply = {.status = 201}}});
    auto request = KVX_DAVRequest::requestWithSession(sessionFor(server), "PUT", "/file");
    request->setRequestBodySource(source);
    run(request);
    EXPECT_NE(request->error(), nullptr);
    EXPECT_NE(request->httpStatusCode(), 201u);
    // A path that cannot be opened gives null at once, so a caller learns of it before a request
    // is made.
    EXPECT_EQ(KVX_DAVFileBodySource::sourceWithPath("/nonexistent/file"), nullptr);
    EXPECT_EQ(KVX_DAVFileBodySource::sourceWithPath("/tmp"), nullptr);  // not a regular file
}

// No body goes out, but its length does: without it a server cannot tell an empty body from
// a missing one (nginx answers such a PUT 500). Other bodiless requests announce nothing.
TEST_P(DAVRequestTest, EmptyBodySendsNoBodyButItsLength) {
    ScriptedServer server({
        {.expect = {.method = "PUT", .headers = {{"Content-Length", "0"}}, .absent = {"Transfer-Encoding"}, .body = ""}},
        {.expect = {.method = "PUT", .headers = {{"Content-Length", "0"}}}},
        {.expect = {.method = "GET", .absent = {"Content-Length", "Transfer-Encoding"}}},
    });
    auto session = sessionFor(server);
    auto request = KVX_DAVRequest::requestWithSession(session, "PUT", "/file");
    request->setRequestBodyWithData(KVX_Data::dataWithString(""));
    run(request);
    // An empty body counts as no body in the request's own account: -1, not 0, although the wire
    // says Content-Length: 0.
    EXPECT_EQ(request->requestLength(), -1);
    run(KVX_DAVRequest::requestWithSession(session, "PUT", "/no-body-set"));
    run(KVX_DAVRequest::requestWithSession(session, "GET", "/file"));
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
}

TEST_P(DAVRequestTest, ReaderErrorEndsTheRequestAtOnce) {
    ScriptedServer server({{.reply = {.body = std::string(50000, 'r')}}});
    auto request = KVX_DAVRequest::requestWithSession(sessionFor(server), "GET", "/x");
    auto failing = std::make_shared<RecordingReader>();
    failing->failOnChunk = true;
    auto later = std::make_shared<RecordingReader>();
    // The failing reader is added first and so is offered the chunk first. Its error stops that
    // chunk from going on to the later reader, and the data notification, which would follow the
    // readers, is not sent either.
    request->addResponseBodyReader(failing);
    request->addResponseBodyReader(later);
    auto log = std::make_shared<NotificationLog>();
    run(request, log);
    EXPECT_EQ(errorText(request->error()), "TestReaderDomain 7");
    EXPECT_EQ(failing->chunkSizes.size(), 1u);
    // No end is told after a failure, so a reader does not mistake what it has for the whole body.
    EXPECT_EQ(failing->ends, 0);
    EXPECT_EQ(later->body, "");
    EXPECT_TRUE(log->named(KVX_DAVRequestReadDataNotification).empty());
}

namespace {

// Says it uses its chunks in passing, yet keeps them, to show what it would find: a chunk
// given in passing is empty after the call. Fails once it holds failAfter bytes, keeping the
// chunk it failed on.
class PassingReader : public RecordingReader {
public:
    using RecordingReader::request;
    bool usesChunksInPassing() const override { return true; }
    void request(KVX_DAVRequest& request, const std::shared_ptr<const KVX_Data>& chunk) override {
        // A null chunk is the end and skips the check. The size is tested before the chunk is
        // added, so body may pass failAfter by part of a chunk, and the chunk failed on is not in
        // body.
        if (chunk && body.size() >= failAfter) {
            failedOn = chunk;
            request.setError(KVX_AYError::errorWithDomain("TestReaderDomain", 7, std::nullopt));
            return;
        }
        if (chunk) kept.push_back(chunk);
        // The base class copies the bytes into body during the call; that is why body stays whole
        // although the chunk kept above may be emptied afterwards.
        RecordingReader::request(request, chunk);
    }
    // An emptied chunk among those kept is the trace of one given in passing, since a chunk from
    // the stream keeps its bytes.
    size_t emptiedChunks() const {
        return static_cast<size_t>(std::count_if(kept.begin(), kept.end(), [](const auto& c) { return c->length() == 0; }));
    }
    size_t failAfter = SIZE_MAX;
    std::vector<std::shared_ptr<const KVX_Data>> kept;
    std::shared_ptr<const KVX_Data> failedOn;
};

}  // namespace

// Readers that use their chunks in passing get the body whole and in order, most of it
// straight from the transfer; beside a reader that keeps its chunks, every chunk comes from
// the stream. One failing in passing ends the request with its own error. (With a listener
// for the data notifications every chunk comes from the stream: the tests above.)
TEST_P(DAVRequestTest, ReadersUsingChunksInPassingGetTheWholeBody) {
    // 8388608 bytes, well beyond what the stream holds, so a large part has to come straight from
    // the transfer. A smaller body might fit the stream and leave nothing to pass on.
    const std::string body = patterned(8u << 20);
    struct Case {
        const char* name;
        bool besideKeeper, fail;
    };
    for (const Case& c : {Case{"in passing", false, false}, Case{"beside a keeper", true, false},
                          Case{"failing in passing", false, true}}) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({{.reply = {.body = body}}});
        auto request = KVX_DAVRequest::requestWithSession(sessionFor(server), "GET", "/big");
        auto passing = std::make_shared<PassingReader>();
        // Chunks are taken until 2097152 bytes are held, a quarter of the body; the next one is
        // refused.
        if (c.fail) passing->failAfter = 2u << 20;
        request->addResponseBodyReader(passing);
        auto keeper = std::make_shared<RecordingReader>();
        if (c.besideKeeper) request->addResponseBodyReader(keeper);
        auto log = std::make_shared<NotificationLog>();
        log->wanted = {KVX_AYOperationEndedNotification};  // nobody listens for the data
        run(request, log);
        if (c.fail) {
            EXPECT_EQ(errorText(request->error()), "TestReaderDomain 7");
            EXPECT_EQ(passing->ends, 0);
            EXPECT_LT(passing->body.size(), body.size());
            // Every chunk after the stream's first comes in passing (the stream holds at most
            // half the body), and the first never fails: it failed on a piece in passing.
            ASSERT_TRUE(passing->failedOn);
            EXPECT_EQ(passing->failedOn->length(), 0u);
            continue;
        }
        EXPECT_EQ(errorText(request->error()), "none");
        // Compared as a bool, so a mismatch prints two sizes and not megabytes of text.
        EXPECT_TRUE(passing->body == body) << passing->body.size() << " bytes of " << body.size();
        EXPECT_EQ(passing->ends, 1);
        EXPECT_EQ(request->readLength(), static_cast<int64_t>(body.size()));
        if (c.besideKeeper) {
            EXPECT_TRUE(keeper->body == body);
            // One reader that keeps chunks is enough to rule out passing them: not a single one
            // may be empty. Without it some must be, but how many is left open.
            EXPECT_EQ(passing->emptiedChunks(), 0u);
        } else {
            EXPECT_GT(passing->emptiedChunks(), 0u);
        }
    }
}

TEST_P(DAVRequestTest, StatusesOfFourHundredAreNoEngineError) {
    ScriptedServer server({{.reply = {.status = 404, .body = "missing"}}});
    auto request = KVX_DAVRequest::requestWithSession(sessionFor(server), "PROPFIND", "/x");
    auto multistatusOnly = std::make_shared<RecordingReader>(std::vector<int32_t>{207});
    request->addResponseBodyReader(multistatusOnly);
    run(request);
    // An HTTP error is an answer: the request reports no error, and the caller has to look at the
    // status code.
    EXPECT_EQ(errorText(request->error()), "none");
    EXPECT_EQ(request->httpStatusCode(), 404u);
    EXPECT_EQ(request->httpStatus(), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(multistatusOnly->body, "");
}

TEST_P(DAVRequestTest, MarksOfAnExchange) {
    ScriptedServer server({{.reply = {.status = 201}}});
    auto request = KVX_DAVRequest::requestWithSession(sessionFor(server), "PUT", "/x");
    request->setRequestBodyWithData(KVX_Data::dataWithString("body"));
    auto log = std::make_shared<NotificationLog>();
    run(request, log);
    std::vector<int64_t> marks;
    for (const auto& n : log->named(KVX_AYMarkNotification)) {
        int64_t tag = n->userInfo()->objectForKey(KVX_AYMarkTagKey).integerValue();
        if (tag > 0) marks.push_back(tag);  // the pool's own marks come on the pool only
    }
    std::sort(marks.begin(), marks.end());
    EXPECT_EQ(marks, (std::vector<int64_t>{1, 2}));  // only the stream's and the body's open are told
}

// ---- Multistatus bodies that end badly ----

class MultiStatusStandIn : public KVX_Object, public DAVResponseBodyReader, public DAVMultiStatusResponses {
public:
    bool request(KVX_DAVRequest&, int32_t status) override { return status == 207; }
    void request(KVX_DAVRequest&, const std::shared_ptr<const KVX_Data>& chunk) override {
        if (chunk) body += chunk->stringView();
        else ended = true;
    }
    // Needs both the end and a response element, so a body cut off in the middle does not count as
    // having responses, however much of it has come.
    bool hasResponses() const override { return ended && body.find("<response>") != std::string::npos; }
    std::string body;
    bool ended = false;
};

// A Content-Length beside a Transfer-Encoding says nothing: the body is its chunks (RFC 9112,
// 6.3), shorter or longer than the length claims, as curl reads it.
TEST_P(DAVRequestTest, ChunksDecideTheLengthWhateverContentLengthSays) {
    // The chunk size c is hexadecimal for the 12 bytes of "hello, world". Going by the claimed
    // length, a client would wait for 88 bytes more at 100 and stop after "hello" at 5.
    for (const char* claimed : {"100", "5"}) {
        SCOPED_TRACE(claimed);
        ScriptedServer server({{.reply = {.raw = std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + claimed +
                                                 "\r\nTransfer-Encoding: chunked\r\n\r\nc\r\nhello, world\r\n0\r\n\r\n"}}});
        auto request = KVX_DAVRequest::requestWithSession(sessionFor(server), "GET", "/x");
        auto body = std::make_shared<RecordingReader>();
        request->addResponseBodyReader(body);
        run(request);
        EXPECT_EQ(errorText(request->error()), "none");
        EXPECT_EQ(body->body, "hello, world");
        EXPECT_EQ(body->ends, 1);
        // The claimed length is dropped, not corrected: the request reports neither 100, 5 nor 12
        // but -1.
        EXPECT_EQ(request->responseContentLength(), -1);
    }
}

TEST_P(DAVRequestTest, MultiStatusSurvivesOnlyABadTrailer) {
    const std::string xml = "<multistatus><response>a</response></multistatus>";
    struct Case {
        const char* name;
        Reply reply;
        Behaviour behaviour;
        bool succeeds;
    };
    // Chunk sizes go on the wire in hexadecimal: the document is 49 bytes, written as 31.
    char chunkSize[16];
    std::snprintf(chunkSize, sizeof chunkSize, "%zx", xml.size());
    // In BadTrailer the document and the closing 0 chunk have come before the malformed line, so
    // nothing of the body is missing. The other two break off after 44 of 49 bytes, inside the
    // closing tag, and there the XML is incomplete even though a whole response element has
    // arrived.
    const Case cases[] = {
        {"BadTrailer",
         {.raw = "HTTP/1.1 207 Multi-Status\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(chunkSize) + "\r\n" +
                 xml + "\r\n0\r\nthis is no trailer field\r\n\r\n"},
         {},
         true},
        {"CutShort", {.status = 207, .body = xml}, {.cutAfter = xml.size() - 5}, false},
        {"ResetMidBody", {.status = 207, .body = xml}, {.cutAfter = xml.size() - 5, .cut = Cut::Reset}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({{.reply = c.reply, .behaviour = c.behaviour}});
        auto request = KVX_DAVRequest::requestWithSession(sessionFor(server), "PROPFIND", "/x");
        auto reader = std::make_shared<MultiStatusStandIn>();
        request->addResponseBodyReader(reader);
        request->setInfo(KVX_Value(std::static_pointer_cast<KVX_Object>(reader)), "_DAVMultiStatusBodyReaderInfo");
        run(request);
        EXPECT_EQ(request->error() == nullptr, c.succeeds) << errorText(request->error());
        // The bad trailer must not keep the end from the reader, and after the cuts no end may be
        // told.
        EXPECT_EQ(reader->ended, c.succeeds);
    }
}

// ---- Failures ----

TEST_P(DAVRequestTest, SilentServerTimesOut) {
    // The delay is far longer than the time-out set below, so the late reply cannot win the race.
    ScriptedServer server({{.reply = {.body = "late"}, .behaviour = {.delay = std::chrono::seconds(30)}}});
    auto session = sessionFor(server);
    session->setReadTimeOut(1);
    auto request = KVX_DAVRequest::requestWithSession(session, "GET", "/slow");
    run(request);
    EXPECT_EQ(errorText(request->error()), "AYErrorDomain 2");
    EXPECT_EQ(session->_openStreamCount(), 0);
}

TEST_P(DAVRequestTest, RefusedConnectionIsAPosixError) {
    int port = 0;
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is still 0 from the zeroed address, so bind picks a free port and getsockname
        // has to read back which one.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port = ntohs(address.sin_port);
        ::close(fd);  // bound, never listening: nothing accepts there
    }
    auto request = KVX_DAVRequest::requestWithSession(KVX_DAVSession::sessionWithScheme("http", "127.0.0.1", port),
                                                      "GET", "/");
    run(request);
    EXPECT_EQ(errorText(request->error()), std::string(KVX_AYPOSIXErrorDomain) + " " + std::to_string(ECONNREFUSED));
}

TEST_P(DAVRequestTest, UnknownHostIsANetDBError) {
    // The .invalid domain is reserved and never resolves in the DNS, so the lookup fails on
    // whatever machine runs this.
    auto session = KVX_DAVSession::sessionWithScheme("http", "no-such-host.invalid", 80);
    // Through a proxy the name would be handed on and looked up there, and no lookup error would
    // arise here.
    session->setBypassProxies(true);
    auto request = KVX_DAVRequest::requestWithSession(session, "GET", "/");
    run(request);
    ASSERT_NE(request->error(), nullptr);
    // Only the domain is checked, as resolvers differ in the code they give for a failed lookup.
    EXPECT_EQ(request->error()->domain(), "AYNetDBErrorDomain");
}

// An abort from another thread ends a running request in its own thread, at once.
TEST(DAVRequestAbortTest, AbortFromAnotherThreadEndsARunningRequest) {
    // The reply is held back for a minute, so the request is still waiting for it when the abort
    // comes.
    ScriptedServer server({{.reply = {.body = "late"}, .behaviour = {.delay = std::chrono::seconds(60)}}});
    auto session = sessionFor(server);
    auto request = KVX_DAVRequest::requestWithSession(session, "GET", "/slow");
    auto log = std::make_shared<NotificationLog>();
    request->setNotificationDelegate(log);
    // Runs on the pool, because a direct dispatch would hold this thread until the exchange is
    // over and leave nobody to abort it.
    request->async()->call(&KVX_DAVRequest::dispatch);
    // Waits until the request has arrived, so the abort meets a running exchange and not an
    // operation still queued.
    ASSERT_TRUE(server.waitForRequests(1));
    std::thread aborter([&] { request->abortOperation(); });
    aborter.join();
    ASSERT_TRUE(log->ended.waitFor(1));
    // The end may be told while the worker is still busy with the request, so its fields are read
    // only once the pool is idle.
    ASSERT_TRUE(waitForIdlePool());
    // An abort has its own code, 1, apart from the 2 of a time-out.
    EXPECT_EQ(errorText(request->error()), "AYErrorDomain 1");
    EXPECT_TRUE(request->operationWasAborted());
    EXPECT_EQ(session->_openStreamCount(), 0);
    EXPECT_EQ(log->ended.value(), 1);
    request->abortOperation();  // after the end: nothing happens
    EXPECT_EQ(log->ended.value(), 1);
}

}  // namespace
