// The HTTP stream service against the scripted server (plain HTTP, proxies, misbehaviour)
// and a small in-test TLS server, plus the pure helpers of the curl seam.
#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Format.h"
#include "platform/HTTPStream.h"
#include "platform/HTTPStreamCurl.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/SystemFacts.h"
#include "support/ScriptedServer.h"

namespace {

using namespace std::chrono_literals;
using kvxtest::ScriptedServer;
using Event = KVX_HTTPStreamEvent;

std::string str(KVX_StreamError e) { return KVX_format("(%d, %d)", e.domain, e.code); }

std::shared_ptr<KVX_HTTPMessage> request(const std::string& method, const std::string& url,
                                         const kvxtest::HeaderList& headers = {}) {
    auto m = KVX_HTTPMessage::requestWithMethod(method, KVX_URL::URLWithString(url));
    EXPECT_TRUE(m) << url;
    for (const auto& [name, value] : headers) m->setHeaderField(name, value);
    return m;
}

uint8_t patternByte(size_t i) { return static_cast<uint8_t>('a' + (i * 7 + i / 251) % 26); }

std::string pattern(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(patternByte(i));
    return s;
}

// A body of pattern bytes, given in pieces; a dry one gives nothing until made readable.
class PatternBody : public KVX_HTTPBodyStream {
public:
    PatternBody(size_t size, size_t piece, bool dry = false) : size_(size), piece_(piece), readable_(!dry) {}
    bool open() override { return opened = true; }
    bool canRead() override {
        if (!readable_ && !askedWhileDry && onFirstDryAsk) onFirstDryAsk();
        if (!readable_) askedWhileDry = true;
        return readable_;
    }
    ssize_t read(uint8_t* buffer, size_t length, bool& atEOF) override {
        size_t n = std::min({length, piece_, size_ - offset_});
        for (size_t i = 0; i < n; ++i) buffer[i] = patternByte(offset_ + i);
        offset_ += n;
        atEOF = offset_ == size_;
        return static_cast<ssize_t>(n);
    }
    bool rewind() override {
        offset_ = 0;
        ++rewinds;
        return true;
    }
    void close() override { ++closes; }
    void makeReadable() { readable_ = true; }

    bool opened = false, askedWhileDry = false;
    int rewinds = 0, closes = 0;
    std::function<void()> onFirstDryAsk;  // runs inside the transfer: it may only arrange things

private:
    size_t size_, piece_, offset_ = 0;
    bool readable_;
};

// What a stream did, run to its end.
struct Outcome {
    // "open bytes end": a run of bytes-available events shows once; "headless" marks a
    // bytes-available or end event that came before the response head.
    std::string events;
    std::string body;
    KVX_StreamError error;
    std::string description;  // the stream's errorDescription()
    std::shared_ptr<KVX_HTTPMessage> head;
    size_t mostBuffered = 0;

    int status() const { return head ? head->statusCode() : 0; }
    // "STATUS EVENTS (DOMAIN, CODE) BODY"
    std::string summary() const { return KVX_format("%d %@ %@ %@", status(), events, str(error), body); }
};

using Sink = std::function<void(const uint8_t*, size_t)>;

// Runs the calling thread's loop in mode until done() or a generous deadline; false at the
// deadline or when the mode has nothing left to wait on.
bool runUntil(const std::string& mode, const std::function<bool()>& done) {
    auto loop = KVX_RunLoop::currentRunLoop();
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (loop->runInMode(mode, 1.0, true) == KVX_RunLoopResult::Finished) return done();
    }
    return true;
}

// Opens the stream on the calling thread's loop in mode and reads it to its end, at most
// readSize bytes for each bytes-available event. Closes it.
Outcome runStream(const std::shared_ptr<KVX_HTTPStream>& stream, const std::string& mode, size_t readSize = 64 * 1024,
                 Sink sink = {}) {
    Outcome out;
    bool done = false;
    std::vector<uint8_t> chunk(readSize);
    auto note = [&](const char* what) {
        if (std::string_view(what) == "bytes" && out.events.ends_with("bytes")) return;
        out.events += out.events.empty() ? what : std::string(" ") + what;
    };
    stream->setEventHandler([&](KVX_HTTPStream& s, Event e) {
        if (e != Event::OpenCompleted && e != Event::ErrorOccurred && !s.responseHeader()) note("headless");
        switch (e) {
        case Event::OpenCompleted:
            note("open");
            break;
        case Event::HasBytesAvailable: {
            note("bytes");
            out.mostBuffered = std::max(out.mostBuffered, s.bufferedByteCount());
            ssize_t n = s.read(chunk.data(), chunk.size());
            if (n > 0) {
                if (sink)
                    sink(chunk.data(), static_cast<size_t>(n));
                else
                    out.body.append(reinterpret_cast<const char*>(chunk.data()), static_cast<size_t>(n));
            }
            break;
        }
        case Event::EndEncountered:
            note("end");
            done = true;
            break;
        case Event::ErrorOccurred:
            note("error");
            done = true;
            break;
        }
    });
    stream->scheduleInRunLoop(KVX_RunLoop::currentRunLoop(), mode);
    if (!stream->open()) {
        out.events = "refused";
    } else if (!runUntil(mode, [&] { return done; })) {
        note("stuck");
    }
    out.error = stream->error();
    out.description = stream->errorDescription();
    out.head = stream->responseHeader();
    stream->close();
    return out;
}

KVX_Dictionary proxySettings(int port) {
    std::string url = KVX_format("http://127.0.0.1:%d", port);
    return KVX_Dictionary{
        {KVX_kProxiesHTTPEnable, true},   {KVX_kProxiesHTTPProxy, "127.0.0.1"},  {KVX_kProxiesHTTPPort, port},
        {KVX_kProxiesHTTPProxyURL, url},  {KVX_kProxiesHTTPSEnable, true},       {KVX_kProxiesHTTPSProxy, "127.0.0.1"},
        {KVX_kProxiesHTTPSPort, port},    {KVX_kProxiesHTTPSProxyURL, url},
        {KVX_kProxiesExceptionsList, KVX_Value::Array{}},
    };
}

// Each test runs the main thread's loop in a mode of its own, and ends by proving that the
// stream left no source behind in it.
class HTTPStreamTest : public ::testing::Test {
protected:
    const std::string mode =
        std::string("HTTPStreamTest.") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::shared_ptr<KVX_RunLoop> loop = KVX_RunLoop::currentRunLoop();

    Outcome run(const std::shared_ptr<KVX_HTTPStream>& stream, size_t readSize = 64 * 1024, Sink sink = {}) {
        return runStream(stream, mode, readSize, std::move(sink));
    }
    void TearDown() override { EXPECT_EQ(loop->sourceCount(mode), 0u); }
};

// ---- Pure helpers

TEST(HTTPStreamCurlSeamTest, CurlTimeoutBecomesTimerInterval) {
    struct Case {
        long timeoutMs;
        std::optional<double> interval;
    };
    const std::array<Case, 6> cases{{
        {-1, std::nullopt},  // disarm
        {-7, std::nullopt},
        {0, 0.0},  // due at the next pass, not a disarm
        {1, 0.001},
        {1500, 1.5},
        {86'400'000, 86'400.0},
    }};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeoutMs);
        EXPECT_EQ(KVX__timerIntervalForCurlTimeout(c.timeoutMs), c.interval);
    }
}

TEST(HTTPStreamCurlSeamTest, FastBodiesWakeTheLoopLessOften) {
    constexpr int64_t kGiB = int64_t{1} << 30;
    constexpr int kBuffer = 6 << 20;
    struct Case {
        const char* name;
        double bytesPerSecond;
        int64_t remaining;
        int receiveBuffer;
        int lowWater;
    };
    const std::array<Case, 8> cases{{
        {"loopback", 2e9, kGiB, kBuffer, 256 * 1024},
        {"a gigabit network", 110e6, kGiB, kBuffer, 128 * 1024},
        {"slower than 16 MB/s", 15e6, kGiB, kBuffer, 1},
        {"no rate yet", 0, kGiB, kBuffer, 1},
        {"not a number", std::numeric_limits<double>::quiet_NaN(), kGiB, kBuffer, 1},
        // The last bytes must not wait for a mark they cannot reach.
        {"near the end", 2e9, 64 * 1024 + 200 * 1024, kBuffer, 64 * 1024},
        {"at the end", 2e9, 64 * 1024 + 60 * 1024, kBuffer, 1},
        // A mark beyond a quarter of the buffer would have the kernel clamp the window to it.
        {"small buffer", 2e9, kGiB, 300 * 1024, 64 * 1024},
    }};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KVX__receiveLowWater(c.bytesPerSecond, c.remaining, c.receiveBuffer), c.lowWater);
    }
}

TEST(HTTPStreamCurlSeamTest, CurlResultsBecomeStreamErrors) {
    struct Case {
        const char* name;
        int code;
        long osErrno;
        bool sent, trailer;
        KVX_StreamError expected;
    };
    const std::array<Case, 13> cases{{
        {"refused", CURLE_COULDNT_CONNECT, ECONNREFUSED, false, false, {1, ECONNREFUSED}},
        {"unreachable", CURLE_COULDNT_CONNECT, ENETUNREACH, false, false, {1, ENETUNREACH}},
        {"reset mid-body", CURLE_RECV_ERROR, ECONNRESET, true, false, {1, ECONNRESET}},
        {"stale errno of another address", CURLE_RECV_ERROR, ECONNREFUSED, true, false, {20, CURLE_RECV_ERROR}},
        {"broken chunk", CURLE_RECV_ERROR, 0, true, false, {20, CURLE_RECV_ERROR}},
        {"cut short", CURLE_PARTIAL_FILE, 0, true, false, {20, CURLE_PARTIAL_FILE}},
        {"bad trailer", CURLE_PARTIAL_FILE, 0, true, true, {4, -1}},
        {"trailer line refused by curl", CURLE_BAD_FUNCTION_ARGUMENT, 0, true, false, {4, -1}},
        {"weird reply", CURLE_WEIRD_SERVER_REPLY, 0, true, false, {4, -1}},
        {"no HTTP answer", CURLE_UNSUPPORTED_PROTOCOL, 0, true, false, {4, -1}},
        {"scheme refused", CURLE_UNSUPPORTED_PROTOCOL, 0, false, false, {20, CURLE_UNSUPPORTED_PROTOCOL}},
        {"unknown host", CURLE_COULDNT_RESOLVE_HOST, 0, false, false, {12, EAI_NONAME}},
        {"untrusted", CURLE_PEER_FAILED_VERIFICATION, 0, false, false, {20, CURLE_PEER_FAILED_VERIFICATION}},
    }};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(str(KVX__streamErrorForCurlResult(c.code, c.osErrno, c.sent, c.trailer)), str(c.expected));
    }
}

// Feeds lines to the parser: "verdicts | status line | fields" of the final head.
std::string parse(const std::vector<std::string>& lines) {
    KVX__HTTPHeadParser parser;
    std::string verdicts;
    for (const auto& line : lines) {
        static const char* names[] = {"F", "I", "H", "T", "BAD"};
        verdicts += names[static_cast<int>(parser.feed(line))];
    }
    std::string fields;
    if (auto head = parser.head()) {
        for (const auto& [n, v] : head->allHeaderFields()) fields += n + "=" + v + ";";
        return verdicts + " | " + std::to_string(head->statusCode()) + " " + head->version() + " [" +
               head->statusLine() + "] | " + fields;
    }
    return verdicts;
}

// A URL on the previous origin is made from that origin's parse: curl must read back exactly
// what a whole parse of the text gives, paths as written, queries as they are.
TEST(HTTPStreamCurlSeamTest, URLOnTheLastOriginIsWhatAWholeParseGives) {
    const char* urls[] = {
        "http://127.0.0.1:8080/a/b.bin",
        "http://127.0.0.1:8080/a%20b/./../c/?x=1&y=%2F;z",
        "http://127.0.0.1:8080/a%2Fb%C3%A9/c",  // escapes: parsed whole
        "http://127.0.0.1:8080/a/./../c/?x=1&y=/;z",
        "http://127.0.0.1:8080/",
        "http://127.0.0.1:8080/p?",  // an empty query: parsed whole
        "http://user:secret@127.0.0.1:8080/p",  // user information goes, parsed whole
        "http://127.0.0.1:8080/p#fragment",
        "https://[::1]:8443/dav/x?depth=1",
        "https://[::1]:8443/dav//y",
        "HTTP://Example.COM/Mixed/Case",
    };
    for (const char* url : urls) {
        SCOPED_TRACE(url);
        KVX__curlURLParts("http://elsewhere.invalid/");  // the next one is parsed whole
        const std::string whole = KVX__curlURLParts(url);
        EXPECT_EQ(KVX__curlURLParts(url), whole);
        EXPECT_EQ(whole.find("secret"), std::string::npos);
        EXPECT_EQ(whole.find("fragment="), whole.find("fragment=-"));
    }
    EXPECT_EQ(KVX__curlURLParts("http://127.0.0.1:8080/a%20b/./../c/?x=1"),
              "url=http://127.0.0.1:8080/a%20b/./../c/?x=1 scheme=http user=- password=- host=127.0.0.1 "
              "port=8080 path=/a%20b/./../c/ query=x=1 fragment=-");
}

TEST(HTTPStreamCurlSeamTest, HeadParserKeepsTheFinalHead) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"plain", {"HTTP/1.1 200 OK\r\n", "A: 1\r\n", "B:2 \r\n", "\r\n"},
         "FFFH | 200 HTTP/1.1 [HTTP/1.1 200 OK] | A=1;B=2;"},
        {"interim skipped", {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 201 Created\r\n", "\r\n"},
         "FIFH | 201 HTTP/1.1 [HTTP/1.1 201 Created] | "},
        {"repeated fields kept", {"HTTP/1.0 401 No\r\n", "WWW-Authenticate: Basic\r\n", "WWW-Authenticate: Digest\r\n", "\r\n"},
         "FFFH | 401 HTTP/1.0 [HTTP/1.0 401 No] | WWW-Authenticate=Basic;WWW-Authenticate=Digest;"},
        {"folded", {"HTTP/1.1 200 OK\r\n", "A: x\r\n", "  y\r\n", "\r\n"}, "FFFH | 200 HTTP/1.1 [HTTP/1.1 200 OK] | A=x y;"},
        {"no reason", {"HTTP/1.1 204\r\n", "\r\n"}, "FH | 204 HTTP/1.1 [HTTP/1.1 204] | "},
        {"trailers", {"HTTP/1.1 200 OK\r\n", "\r\n", "T: 1\r\n", "\r\n"}, "FHTT | 200 HTTP/1.1 [HTTP/1.1 200 OK] | "},
        {"bad trailer", {"HTTP/1.1 200 OK\r\n", "\r\n", "garbage\r\n"}, "FHBAD | 200 HTTP/1.1 [HTTP/1.1 200 OK] | "},
        {"bad status", {"HTTP/1.1 banana\r\n"}, "BAD"},
        {"two-digit status", {"HTTP/1.1 20 OK\r\n"}, "BAD"},
        {"field without colon", {"HTTP/1.1 200 OK\r\n", "nonsense\r\n"}, "FBAD"},
        {"incomplete", {"HTTP/1.1 200 OK\r\n", "A: 1\r\n"}, "FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(c.lines), c.expected);
    }
}

// Every byte once: the 77 token characters pass, whatever else (separators, controls, DEL,
// bytes above 127) does not, alone or inside a name.
TEST(HTTPStreamCurlSeamTest, TokenCharactersAreExactlyThoseOfTheGrammar) {
    const std::string_view specials = "!#$%&'*+-.^_`|~";
    int accepted = 0;
    for (int c = 0; c < 256; ++c) {
        const char ch = static_cast<char>(c);
        const bool expected = std::isalnum(c) != 0 ? c < 128 : specials.find(ch) != std::string_view::npos;
        SCOPED_TRACE(c);
        EXPECT_EQ(KVX_isHTTPToken(std::string(1, ch)), expected);
        EXPECT_EQ(KVX_isHTTPToken(std::string("X-") + ch + "Name"), expected);
        accepted += expected ? 1 : 0;
    }
    EXPECT_EQ(accepted, 26 + 26 + 10 + 15);
    EXPECT_FALSE(KVX_isHTTPToken(""));
}

TEST(HTTPStreamCurlSeamTest, RequestsThatCannotBeSentAreNamed) {
    struct Case {
        const char* name;
        std::string method, header, value;
        bool body;
        std::optional<std::string> problem;
    };
    const std::array<Case, 7> cases{{
        {"fine", "PROPFIND", "Depth", "1", false, std::nullopt},
        {"empty value", "GET", "X-Empty", "", false, std::nullopt},
        {"CRLF", "GET", "X-A", "a\r\nInjected: 1", false, "header field \"X-A\" holds CR, LF or NUL"},
        {"NUL", "GET", "X-A", std::string("a\0b", 3), false, "header field \"X-A\" holds CR, LF or NUL"},
        {"bad name", "GET", "Bad Name", "v", false, "a header field name is not an HTTP token"},
        {"bad method", "GE T", "X-A", "v", false, "the method is not an HTTP token"},
        {"bad length", "PUT", "Content-Length", "12x", true, "Content-Length is not a decimal byte count"},
    }};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = request(c.method, "http://h.invalid/", {{c.header, c.value}});
        EXPECT_EQ(KVX__HTTPRequestProblem(*m, c.body), c.problem);
    }
}

// ---- Exchanges with the scripted server

TEST_F(HTTPStreamTest, GetIsReadThroughEventsToTheEnd) {
    ScriptedServer server({{
        .expect = {.method = "GET",
                   .target = "/a/b%20c?x=1",
                   .headers = {{"X-Custom", "v"}, {"X-Empty", ""}, {"User-Agent", "t/1"}},
                   .absent = {"Accept", "Expect", "Authorization", "Proxy-Authorization"}},
        .reply = {.headers = {{"X-Reply", "r"}}, .body = "hello, world"},
    }});
    auto url = server.url("/a/b%20c?x=1");
    auto stream = KVX_HTTPStream::streamWithRequest(
        request("GET", url, {{"X-Custom", "v"}, {"X-Empty", ""}, {"User-Agent", "t/1"}}));
    ASSERT_TRUE(stream);
    Outcome out = run(stream);
    EXPECT_EQ(out.summary(), "200 open bytes end (0, 0) hello, world");
    ASSERT_TRUE(out.head);
    EXPECT_EQ(out.head->statusLine(), "HTTP/1.1 200 OK");
    EXPECT_EQ(out.head->headerField("x-reply"), "r");
    ASSERT_TRUE(out.head->url());
    EXPECT_EQ(out.head->url()->absoluteString(), url);
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
}

TEST_F(HTTPStreamTest, UserInformationOfTheURLIsNeverSent) {
    ScriptedServer server({{.expect = {.target = "/p", .absent = {"Authorization"}}, .reply = {.status = 401}}});
    std::string url = KVX_format("http://user:secret@127.0.0.1:%d/p#fragment", server.port());
    EXPECT_EQ(run(KVX_HTTPStream::streamWithRequest(request("GET", url))).summary(), "401 open end (0, 0) ");
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
}

TEST_F(HTTPStreamTest, LargeBodyReadSlowlyKeepsBufferedBytesUnderTheLimit) {
    constexpr size_t kSize = 64u << 20;
    ScriptedServer server({{.reply = {.body = pattern(kSize)}}});
    auto stream = KVX_HTTPStream::streamWithRequest(request("GET", server.url("/big")));
    size_t received = 0, wrong = 0;
    Outcome out = run(stream, 4096, [&](const uint8_t* bytes, size_t n) {
        for (size_t i = 0; i < n; ++i) wrong += bytes[i] != patternByte(received + i);
        received += n;
    });
    EXPECT_EQ(out.summary(), "200 open bytes end (0, 0) ");
    EXPECT_EQ(received, kSize);
    EXPECT_EQ(wrong, 0u);
    // The limit, plus at most one network read taken before the pause.
    EXPECT_LE(out.mostBuffered, KVX_HTTPStream::kDefaultBufferLimit + 64 * 1024);
    EXPECT_GT(out.mostBuffered, KVX_HTTPStream::kDefaultBufferLimit / 2);  // it did fill up: the reader is slow
}

// A fast body makes its connection wake the loop only once many bytes have come. Bytes that
// did come are still read when the server then stalls, in order, and the connection serves
// the next request.
TEST_F(HTTPStreamTest, BytesThatCameAreReadWhileAFastServerStalls) {
    // Pieces of 64 KiB at about 30 MB/s (each at least the mark), then fewer bytes than any
    // raised mark before the stall.
    constexpr size_t kStallAt = (4u << 20) + 20 * 1024, kSize = 5u << 20;
    constexpr auto kStall = 2000ms;
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        ScriptedServer server(
            {{.reply = {.body = pattern(kSize)},
              .behaviour = {.trickleBytes = 64 * 1024, .tricklePause = 2ms, .stallAt = kStallAt, .stall = kStall}},
             {.reply = {.body = "next"}}},
            {.tls = tls});
        auto get = [&](const char* target) {
            auto stream = KVX_HTTPStream::streamWithRequest(
                request("GET", tls ? server.httpsURL(target) : server.url(target)));
            if (tls) stream->setCAFile(server.certificateFile());
            return stream;
        };
        size_t received = 0, wrong = 0;
        std::chrono::steady_clock::time_point beforeStallRead;
        Outcome out = run(get("/big"), 64 * 1024, [&](const uint8_t* bytes, size_t n) {
            for (size_t i = 0; i < n; ++i) wrong += bytes[i] != patternByte(received + i);
            if (received < kStallAt && received + n >= kStallAt) beforeStallRead = std::chrono::steady_clock::now();
            received += n;
        });
        EXPECT_EQ(out.summary(), "200 open bytes end (0, 0) ");
        EXPECT_EQ(received, kSize);
        EXPECT_EQ(wrong, 0u);
        // Read as they came, before the server went on: not with the rest. (Measured against
        // the server's own clock, so a client running behind on a loaded machine still passes
        // unless it is a whole stall behind.)
        const auto stallEnds = server.stallEnds();
        ASSERT_EQ(stallEnds.size(), 1u);
        EXPECT_LT(beforeStallRead, stallEnds.front());
        EXPECT_EQ(run(get("/n")).summary(), "200 open bytes end (0, 0) next");
        EXPECT_EQ(server.connectionCount(), 1);
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
    }
}

// Pieces handed out in place stay as they were while the stream goes on filling (and
// reusing) its blocks and after it closes, also when another thread lets go of them; copies
// and pieces taken in turn make the body.
TEST_F(HTTPStreamTest, BodyReadInPlaceKeepsEveryPieceIntact) {
    constexpr size_t kSize = 24u << 20;
    ScriptedServer server({{.reply = {.body = pattern(kSize)}}});
    auto stream = KVX_HTTPStream::streamWithRequest(request("GET", server.url("/big")));
    stream->setBufferLimit(1 << 20);
    struct Kept {
        std::shared_ptr<const KVX_Data> data;
        size_t offset;
    };
    std::vector<Kept> kept;
    // Another thread checks some pieces and drops them, giving their blocks back from there.
    std::mutex handedMutex;
    std::condition_variable handedReady;
    std::vector<Kept> handed;
    bool handingDone = false;
    std::atomic<size_t> wrongThere{0}, checkedThere{0};
    std::thread checker([&] {
        std::unique_lock lock(handedMutex);
        while (true) {
            handedReady.wait(lock, [&] { return handingDone || !handed.empty(); });
            if (handed.empty()) return;
            Kept k = std::move(handed.back());
            handed.pop_back();
            lock.unlock();
            for (size_t i = 0; i < k.data->length(); ++i) wrongThere += k.data->bytes()[i] != patternByte(k.offset + i);
            ++checkedThere;
            k.data.reset();
            lock.lock();
        }
    });
    std::vector<uint8_t> copy(100 * 1000);
    size_t received = 0, wrong = 0, reads = 0, largest = 0;
    bool done = false;
    auto check = [&](const uint8_t* bytes, size_t n, size_t offset) {
        for (size_t i = 0; i < n; ++i) wrong += bytes[i] != patternByte(offset + i);
    };
    stream->setEventHandler([&](KVX_HTTPStream& s, Event e) {
        if (e == Event::EndEncountered || e == Event::ErrorOccurred) done = true;
        if (e != Event::HasBytesAvailable) return;
        if (++reads % 3 == 0) {  // a copy now and then, of a size that splits blocks
            ssize_t n = s.read(copy.data(), copy.size());
            ASSERT_GT(n, 0);
            check(copy.data(), static_cast<size_t>(n), received);
            received += static_cast<size_t>(n);
            return;
        }
        std::shared_ptr<const KVX_Data> data;
        ssize_t n = s.readData(reads % 2 ? SIZE_MAX : 7000, data);
        ASSERT_GT(n, 0);
        ASSERT_TRUE(data);
        ASSERT_EQ(data->length(), static_cast<size_t>(n));
        largest = std::max(largest, data->length());
        if (reads % 5 == 1) kept.push_back({data, received});
        if (reads % 5 == 2) {
            std::lock_guard guard(handedMutex);
            handed.push_back({data, received});
            handedReady.notify_one();
        }
        check(data->bytes(), data->length(), received);
        received += data->length();
    });
    stream->scheduleInRunLoop(loop, mode);
    ASSERT_TRUE(stream->open());
    ASSERT_TRUE(runUntil(mode, [&] { return done; }));
    EXPECT_EQ(stream->error(), KVX_StreamError{});
    std::shared_ptr<const KVX_Data> none;
    EXPECT_EQ(stream->readData(SIZE_MAX, none), 0);
    EXPECT_FALSE(none);
    stream->close();
    stream.reset();
    {
        std::lock_guard guard(handedMutex);
        handingDone = true;
        handedReady.notify_one();
    }
    checker.join();
    EXPECT_GT(checkedThere.load(), 10u);
    EXPECT_EQ(wrongThere.load(), 0u);
    EXPECT_EQ(received, kSize);
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(largest, 64u * 1024);  // in place, a read takes what came, not a fixed size
    EXPECT_LE(largest, 1u << 20);    // never more than the limit's block
    ASSERT_GT(kept.size(), 10u);
    for (const auto& k : kept) check(k.data->bytes(), k.data->length(), k.offset);
    EXPECT_EQ(wrong, 0u);
}

// A sink set while bytes are held takes those first, then every byte as it comes, in order;
// a sink that refuses stops the transfer with (20, 23).
TEST_F(HTTPStreamTest, BodySinkTakesEveryByteInOrder) {
    constexpr size_t kSize = 24u << 20;
    for (const bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "refusing" : "taking");
        ScriptedServer server({{.reply = {.body = pattern(kSize)}}});
        auto stream = KVX_HTTPStream::streamWithRequest(request("GET", server.url("/big")));
        stream->setBufferLimit(1 << 20);
        size_t received = 0, wrong = 0, sunk = 0, heldWhenSet = 0;
        std::optional<Event> last;
        auto check = [&](const uint8_t* bytes, size_t n) {
            for (size_t i = 0; i < n; ++i) wrong += bytes[i] != patternByte(received + i);
            received += n;
        };
        stream->setEventHandler([&](KVX_HTTPStream& s, Event e) {
            if (e != Event::HasBytesAvailable) {
                if (e != Event::OpenCompleted) last = e;
                return;
            }
            std::shared_ptr<const KVX_Data> data;
            ASSERT_GT(s.readData(7000, data), 0);
            check(data->bytes(), data->length());
            if (sunk > 0 || heldWhenSet > 0) return;
            heldWhenSet = s.bufferedByteCount();
            s.setBodySink([&](const uint8_t* bytes, size_t n) {
                if (refuse && sunk >= (2u << 20)) return false;
                sunk += n;
                check(bytes, n);
                return true;
            });
        });
        stream->scheduleInRunLoop(loop, mode);
        ASSERT_TRUE(stream->open());
        ASSERT_TRUE(runUntil(mode, [&] { return last.has_value(); }));
        EXPECT_EQ(wrong, 0u);
        EXPECT_GT(heldWhenSet, 0u);  // the sink came while bytes were held
        if (refuse) {
            EXPECT_EQ(*last, Event::ErrorOccurred);
            EXPECT_EQ(stream->error(), (KVX_StreamError{KVX_StreamErrorDomainCurl, 23}));
            EXPECT_LT(received, kSize);
        } else {
            EXPECT_EQ(*last, Event::EndEncountered);
            EXPECT_EQ(stream->error(), KVX_StreamError{});
            EXPECT_EQ(received, kSize);
            EXPECT_GT(sunk, kSize - (2u << 20));  // all but the first reads went to the sink
        }
    }
}

// A sink set while receiving is paused (the buffer full, curl holding the next bytes back)
// takes the held bytes during the resume; refusing them there fails the stream at once.
TEST_F(HTTPStreamTest, ASinkRefusingWhatCurlHeldBackFailsTheStream) {
    ScriptedServer server({{.reply = {.body = pattern(8u << 20)}}});
    auto stream = KVX_HTTPStream::streamWithRequest(request("GET", server.url("/big")));
    stream->setBufferLimit(256 << 10);
    std::optional<Event> last;
    bool sinkSet = false;
    stream->setEventHandler([&](KVX_HTTPStream& s, Event e) {
        if (e == Event::HasBytesAvailable) {
            std::shared_ptr<const KVX_Data> data;
            while (sinkSet && s.hasBytesAvailable() && s.readData(64 << 10, data) > 0) {
            }
        } else if (e != Event::OpenCompleted) {
            last = e;
        }
    });
    stream->scheduleInRunLoop(loop, mode);
    ASSERT_TRUE(stream->open());
    // Nothing is read before the sink: the buffer fills, and the next bytes make the transfer
    // pause (8 MiB on loopback: long before the fifth of a second is over).
    ASSERT_TRUE(runUntil(mode, [&] { return stream->bufferedByteCount() > 0; }));
    loop->runInMode(mode, 0.2, false);
    size_t calls = 0;
    sinkSet = true;
    stream->setBodySink([&](const uint8_t*, size_t) { return ++calls > 1; });
    ASSERT_TRUE(runUntil(mode, [&] { return last.has_value(); })) << "the refusal was lost";
    EXPECT_EQ(*last, Event::ErrorOccurred);
    EXPECT_EQ(stream->error(), (KVX_StreamError{KVX_StreamErrorDomainCurl, 23}));
    EXPECT_EQ(calls, 1u);
}

TEST_F(HTTPStreamTest, PutPullsItsBodyFromTheBodyStream) {
    struct Case {
        const char* name;
        size_t size;
        bool withLength, dry;
    };
    const std::array<Case, 3> cases{{
        {"with Content-Length", 3u << 20, true, false},
        {"chunked", 200'000, false, false},
        {"source dry at first", 100'000, true, true},
    }};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({{
            .expect = {.method = "PUT", .target = "/up", .absent = {"Expect"}, .body = pattern(c.size)},
            .reply = {.status = 201, .body = "stored"},
        }});
        auto body = std::make_shared<PatternBody>(c.size, 10'000, c.dry);
        auto m = request("PUT", server.url("/up"));
        if (c.withLength) m->setHeaderField("Content-Length", std::to_string(c.size));
        auto stream = KVX_HTTPStream::streamWithRequest(m, body);
        // Asked while dry, the source turns readable a pass later, as a pipe would, and
        // tells the stream so.
        body->onFirstDryAsk = [&] {
            loop->addSource(KVX_Timer::timerWithInterval(0, false, [&](KVX_Timer&) {
                body->makeReadable();
                stream->resumeBodyStream();
            }), mode);
        };
        EXPECT_EQ(run(stream).summary(), "201 open bytes end (0, 0) stored");
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
        auto received = server.requests();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].chunked, !c.withLength);
        EXPECT_TRUE(body->opened);
        EXPECT_EQ(body->closes, 1);
        EXPECT_EQ(body->askedWhileDry, c.dry);
    }
}

// A final answer before the body went out (a 401 to "Expect: 100-continue") ends the
// exchange; the rest of the body is never asked for.
TEST_F(HTTPStreamTest, FinalAnswerBeforeTheBodyEndsTheUpload) {
    ScriptedServer server({{
        .expect = {.method = "PUT", .headers = {{"Expect", "100-continue"}}},
        .reply = {.status = 401, .headers = {{"WWW-Authenticate", "Basic realm=\"r\""}}, .body = "auth"},
        .behaviour = {.expect100 = kvxtest::Expect100::FinalReplyFirst},
    }});
    auto body = std::make_shared<PatternBody>(1u << 20, 65536);
    auto m = request("PUT", server.url("/up"), {{"Expect", "100-continue"}, {"Content-Length", "1048576"}});
    EXPECT_EQ(run(KVX_HTTPStream::streamWithRequest(m, body)).summary(), "401 open bytes end (0, 0) auth");
    EXPECT_EQ(body->closes, 1);
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
}

TEST_F(HTTPStreamTest, MethodsGoOutAsGiven) {
    struct Case {
        const char* method;
        size_t body;
        std::string expected;
    };
    // HEAD gets a Content-Length and no body: the stream must not wait for one.
    const std::array<Case, 5> cases{{
        {"HEAD", 0, "200 open end (0, 0) "},
        {"DELETE", 0, "200 open bytes end (0, 0) answer"},
        {"MKCOL", 0, "200 open bytes end (0, 0) answer"},
        {"PROPFIND", 300, "200 open bytes end (0, 0) answer"},
        {"POST", 300, "200 open bytes end (0, 0) answer"},
    }};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        ScriptedServer server({{
            .expect = {.method = c.method, .target = "/m", .body = pattern(c.body)},
            .reply = {.body = "answer"},
        }});
        auto m = request(c.method, server.url("/m"));
        std::shared_ptr<PatternBody> body;
        if (c.body) {
            m->setHeaderField("Content-Length", std::to_string(c.body));
            body = std::make_shared<PatternBody>(c.body, c.body);
        }
        EXPECT_EQ(run(KVX_HTTPStream::streamWithRequest(m, body)).summary(), c.expected);
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
    }
}

TEST_F(HTTPStreamTest, SequentialStreamsOfAThreadShareOneConnection) {
    ScriptedServer server({{.reply = {.body = "same"}, .times = 6}});
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(run(KVX_HTTPStream::streamWithRequest(request("GET", server.url("/n")))).summary(),
                  "200 open bytes end (0, 0) same");
    // The next one is made here and run on another thread, where it is destroyed too: threads
    // keep connections of their own (libcurl cannot share one between concurrent threads).
    auto stream = KVX_HTTPStream::streamWithRequest(request("GET", server.url("/n")));
    std::string other;
    std::thread([&] {
        std::string otherMode = mode + ".other";
        other = runStream(stream, otherMode).summary();
        EXPECT_EQ(KVX_RunLoop::currentRunLoop()->sourceCount(otherMode), 0u);
        stream.reset();
    }).join();
    EXPECT_EQ(other, "200 open bytes end (0, 0) same");
    EXPECT_EQ(server.connectionCount(), 2);
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
}

// Threads run their streams at once, each on its own loop: each keeps reusing one connection.
TEST_F(HTTPStreamTest, ConcurrentThreadsEachReuseTheirConnection) {
    constexpr int kThreads = 4, kEach = 15;
    ScriptedServer server({{.reply = {.body = std::string(20'000, 'c')}, .times = kThreads * kEach}});
    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::string threadMode = KVX_format("%@.%d", mode, t);
            for (int i = 0; i < kEach; ++i) {
                Outcome out = runStream(KVX_HTTPStream::streamWithRequest(request("GET", server.url("/c"))), threadMode);
                succeeded += out.summary() == "200 open bytes end (0, 0) " + std::string(20'000, 'c');
            }
            EXPECT_EQ(KVX_RunLoop::currentRunLoop()->sourceCount(threadMode), 0u);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(succeeded, kThreads * kEach);
    EXPECT_LE(server.connectionCount(), kThreads);
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
}

TEST_F(HTTPStreamTest, PersistentConnectionOffClosesAfterTheResponse) {
    ScriptedServer server({{.reply = {.body = "x"}, .times = 2}});
    for (int i = 0; i < 2; ++i) {
        auto stream = KVX_HTTPStream::streamWithRequest(request("GET", server.url("/")));
        stream->setPersistentConnection(false);
        EXPECT_EQ(run(stream).summary(), "200 open bytes end (0, 0) x");
    }
    EXPECT_EQ(server.connectionCount(), 2);
}

TEST_F(HTTPStreamTest, ServerClosingAnIdleConnectionDoesNotFailTheNextRequest) {
    struct Case {
        const char* name;
        std::string method;
        kvxtest::Behaviour first;  // of the first reply
        std::optional<kvxtest::Reply> second;  // the answer to the next request on that connection
    };
    const std::array<Case, 3> cases{{
        // The close reaches the client before its next request: the pooled connection is dead.
        {"closed after the reply", "GET", {.closeAfterReply = true}, std::nullopt},
        // The next request goes out on the kept connection, which closes without an answer:
        // curl retries on a new one.
        {"closed under the next request", "GET", {}, kvxtest::Reply{.raw = ""}},
        {"closed under the next upload", "PUT", {}, kvxtest::Reply{.raw = ""}},
    }};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<kvxtest::Step> script{{.expect = {.target = "/1"}, .reply = {.body = "one"}, .behaviour = c.first}};
        if (c.second) script.push_back({.expect = {.target = "/2"}, .reply = *c.second});
        script.push_back({.expect = {.target = "/2", .body = c.method == "PUT" ? std::optional(pattern(5000)) : std::nullopt},
                          .reply = {.body = "two"}});
        ScriptedServer server(script);
        auto make = [&](const char* target) {
            auto m = request(c.method, server.url(target));
            if (c.method != "PUT") return KVX_HTTPStream::streamWithRequest(m);
            m->setHeaderField("Content-Length", "5000");
            return KVX_HTTPStream::streamWithRequest(m, std::make_shared<PatternBody>(5000, 5000));
        };
        EXPECT_EQ(run(make("/1")).summary(), "200 open bytes end (0, 0) one");
        EXPECT_EQ(run(make("/2")).summary(), "200 open bytes end (0, 0) two");
        EXPECT_EQ(server.connectionCount(), 2);
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
    }
}

TEST_F(HTTPStreamTest, ConnectionRefusedIsAPOSIXError) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length), 0);
    ::close(fd);  // bound, never listening, now free: nothing answers on the port
    std::string url = KVX_format("http://127.0.0.1:%d/", ntohs(a.sin_port));
    Outcome out = run(KVX_HTTPStream::streamWithRequest(request("GET", url)));
    EXPECT_EQ(out.summary(), KVX_format("0 error (1, %d) ", ECONNREFUSED));
}

TEST_F(HTTPStreamTest, UnresolvableHostIsAResolverError) {
    Outcome out = run(KVX_HTTPStream::streamWithRequest(request("GET", "http://no-such-host.invalid/")));
    EXPECT_EQ(out.summary(), KVX_format("0 error (12, %d) ", EAI_NONAME));
}

TEST_F(HTTPStreamTest, BadResponsesAndCutBodiesAreTold) {
    struct Case {
        const char* name;
        kvxtest::Reply reply;
        kvxtest::Behaviour behaviour;
        std::string expected;
    };
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";
    const std::vector<Case> cases{
        {"interim responses skipped",
         {.raw = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
         {},
         "200 open bytes end (0, 0) ok"},
        {"bad status line", {.raw = "HTTP/1.1 banana\r\n\r\n"}, {}, "0 open error (4, -1) "},
        {"not HTTP at all", {.raw = "SSH-2.0-OpenSSH\r\n\r\n"}, {}, "0 open error (4, -1) "},
        {"field without colon", {.raw = "HTTP/1.1 200 OK\r\nnonsense\r\n\r\n"}, {}, "0 open error (4, -1) "},
        {"no reply", {.raw = ""}, {}, KVX_format("0 open error (20, %d) ", int(CURLE_GOT_NOTHING))},
        {"cut short, closed", {.body = std::string(1000, 'x')}, {.cutAfter = 10},
         KVX_format("200 open bytes error (20, %d) xxxxxxxxxx", int(CURLE_PARTIAL_FILE))},
        {"cut short, reset", {.body = std::string(1000, 'x')}, {.cutAfter = 10, .cut = kvxtest::Cut::Reset},
         KVX_format("200 open bytes error (1, %d) xxxxxxxxxx", ECONNRESET)},
        // "3e8\r\n" and 15 bytes of the chunk.
        {"chunked, cut short", {.body = std::string(1000, 'x')}, {.chunked = true, .cutAfter = 20},
         KVX_format("200 open bytes error (20, %d) xxxxxxxxxxxxxxx", int(CURLE_PARTIAL_FILE))},
        {"broken chunk", {.raw = chunked + "zz\r\n"}, {}, KVX_format("200 open bytes error (20, %d) hello", int(CURLE_RECV_ERROR))},
        // The body is whole; only what follows it is wrong.
        {"bad trailer", {.raw = chunked + "0\r\nnot a trailer\r\n\r\n"}, {}, "200 open bytes error (4, -1) hello"},
        {"trailer", {.raw = chunked + "0\r\nX-Sum: 1\r\n\r\n"}, {}, "200 open bytes end (0, 0) hello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({{.reply = c.reply, .behaviour = c.behaviour}});
        EXPECT_EQ(run(KVX_HTTPStream::streamWithRequest(request("GET", server.url("/r")))).summary(), c.expected);
    }
}

TEST_F(HTTPStreamTest, HeaderValueWithLineBreakIsNeverSent) {
    ScriptedServer server;
    for (std::string value : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
        KVX_LogCapture log;
        auto stream = KVX_HTTPStream::streamWithRequest(request("GET", server.url("/"), {{"X-Token", value}}));
        Outcome out = run(stream);
        EXPECT_EQ(out.summary(), KVX_format("0 refused (20, %d) ", KVX__kCurlRefusedRequest));
        EXPECT_EQ(log.count("header field \"X-Token\" holds CR, LF or NUL"), 1u);
        EXPECT_EQ(log.count("X-Injected"), 0u);  // the value is never logged
    }
    EXPECT_EQ(server.connectionCount(), 0);
}

TEST_F(HTTPStreamTest, ProxyAuthorizationGoesToTheProxyOnly) {
    // Plain http: the proxy gets the request itself, in absolute form, with every header.
    ScriptedServer proxy({
        {.expect = {.method = "GET",
                    .target = "http://origin.invalid/p",
                    .headers = {{"Proxy-Authorization", "Basic cHg6cHc="}, {"X-Origin", "o"}}},
         .reply = {.body = "via proxy"}},
        // https: the tunnel's CONNECT carries the proxy's credentials and none of the origin's
        // headers. A refusal is the response, so that the caller can answer it.
        {.expect = {.method = "CONNECT",
                    .target = "origin.invalid:443",
                    .headers = {{"Proxy-Authorization", "Basic cHg6cHc="}},
                    .absent = {"X-Origin", "Authorization"}},
         .reply = {.status = 407, .headers = {{"Proxy-Authenticate", "Basic realm=\"px\""}}, .body = "no"}},
    });
    for (std::string scheme : {"http", "https"}) {
        SCOPED_TRACE(scheme);
        auto m = request("GET", scheme + "://origin.invalid/p",
                         {{"Proxy-Authorization", "Basic cHg6cHc="}, {"X-Origin", "o"}, {"Authorization", "Basic b3JpZ2lu"}});
        auto stream = KVX_HTTPStream::streamWithRequest(m);
        stream->setProxySettings(proxySettings(proxy.port()));
        Outcome out = run(stream);
        if (scheme == "http") {
            EXPECT_EQ(out.summary(), "200 open bytes end (0, 0) via proxy");
        } else {
            EXPECT_EQ(out.summary(), "407 open end (0, 0) ");
            ASSERT_TRUE(out.head);
            EXPECT_EQ(out.head->headerField("Proxy-Authenticate"), "Basic realm=\"px\"");
        }
    }
    EXPECT_TRUE(proxy.allStepsUsed()) << proxy.problems();
}

// Only a challenge to the CONNECT is an answer to take; any other refusal of the tunnel is a
// failure of the exchange, in curl's words, never the server's answer with a body cut short.
TEST_F(HTTPStreamTest, ATunnelRefusedWithoutAChallengeFailsTheExchange) {
    for (int status : {403, 405, 502}) {
        SCOPED_TRACE(status);
        ScriptedServer proxy({{.expect = {.method = "CONNECT", .target = "origin.invalid:443"},
                               .reply = {.status = status, .body = "no tunnels here"}}});
        auto stream = KVX_HTTPStream::streamWithRequest(request("GET", "https://origin.invalid/p"));
        stream->setProxySettings(proxySettings(proxy.port()));
        Outcome out = run(stream);
        EXPECT_EQ(out.status(), 0);
        EXPECT_EQ(str(out.error), str(KVX_StreamError{KVX_StreamErrorDomainCurl, CURLE_RECV_ERROR}));
        EXPECT_NE(out.description.find("CONNECT tunnel failed, response " + std::to_string(status)), std::string::npos)
            << out.description;
        EXPECT_TRUE(proxy.allStepsUsed()) << proxy.problems();
    }
}

TEST_F(HTTPStreamTest, EnvironmentProxyIsIgnoredWithoutSettings) {
    ScriptedServer origin({{.reply = {.body = "direct"}}});
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);  // the discard port: nothing would answer
    Outcome out = run(KVX_HTTPStream::streamWithRequest(request("GET", origin.url("/"))));
    ::unsetenv("http_proxy");
    EXPECT_EQ(out.summary(), "200 open bytes end (0, 0) direct");
}

TEST_F(HTTPStreamTest, ClosingOrUnschedulingMidResponseLeavesNoSource) {
    for (bool unschedule : {false, true}) {
        SCOPED_TRACE(unschedule ? "unscheduled" : "closed");
        ScriptedServer server({{.reply = {.body = "late"}, .behaviour = {.delay = 60s}}});
        auto stream = KVX_HTTPStream::streamWithRequest(request("GET", server.url("/slow")));
        std::vector<Event> events;
        size_t sourcesAfter = 99;
        stream->setEventHandler([&](KVX_HTTPStream& s, Event e) {
            events.push_back(e);
            if (unschedule)
                s.unscheduleFromRunLoop(loop, mode);
            else
                s.close();
            sourcesAfter = loop->sourceCount(mode);
        });
        stream->scheduleInRunLoop(loop, mode);
        ASSERT_TRUE(stream->open());
        EXPECT_TRUE(runUntil(mode, [&] { return !events.empty(); }));
        EXPECT_EQ(events, std::vector<Event>{Event::OpenCompleted});
        EXPECT_EQ(sourcesAfter, 0u);
        EXPECT_EQ(loop->runInMode(mode, 0, false), KVX_RunLoopResult::Finished);
        if (unschedule) {
            EXPECT_EQ(str(stream->error()), KVX_format("(20, %d)", KVX__kCurlAbandoned));
            // Unscheduled, it may go to another thread and end there.
            std::thread([s = std::move(stream)]() mutable { s.reset(); }).join();
        }
    }
}

// ---- TLS

// A self-signed certificate for 127.0.0.1, made for the test with the openssl tool.
struct SelfSignedCertificate {
    std::string dir, cert, key;
    bool made = false;
    SelfSignedCertificate() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvx-http-tls-XXXXXX";
        if (!::mkdtemp(pattern.data())) return;
        dir = pattern;
        cert = dir + "/cert.pem";
        key = dir + "/key.pem";
        std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
            "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
            key + "' -out '" + cert + "' >/dev/null 2>&1";
        made = std::system(command.c_str()) == 0;
    }
    ~SelfSignedCertificate() {
        ::unlink(cert.c_str());
        ::unlink(key.c_str());
        if (!dir.empty()) ::rmdir(dir.c_str());
    }
};

// Answers every request on every connection "200" with "hello", over TLS; one thread per
// connection, so an idle kept-alive connection never holds up another.
class TLSServer {
public:
    TLSServer(const std::string& cert, const std::string& key) {
        context_ = SSL_CTX_new(TLS_server_method());
        EXPECT_EQ(SSL_CTX_use_certificate_chain_file(context_, cert.c_str()), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM), 1);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listener_, 16), 0);
        EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length), 0);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~TLSServer() {
        ::shutdown(listener_, SHUT_RDWR);  // wakes accept
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : threads_) t.join();
        for (int fd : connections_) ::close(fd);
        ::close(listener_);
        SSL_CTX_free(context_);
    }
    int port() const { return port_; }
    int connectionCount() {
        std::lock_guard lock(mutex_);
        return static_cast<int>(connections_.size());
    }

private:
    void acceptLoop() {
        for (;;) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR) continue;
                return;
            }
            std::lock_guard lock(mutex_);
            connections_.push_back(fd);
            threads_.emplace_back([this, fd] { serve(fd); });
        }
    }
    void serve(int fd) {
        // Writing to a client that hung up must not kill the test with SIGPIPE: blocked in
        // this thread, the write fails with EPIPE instead.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        SSL* ssl = SSL_new(context_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            std::string in;
            char buffer[4096];
            for (bool open = true; open;) {
                size_t end;
                while (open && (end = in.find("\r\n\r\n")) == std::string::npos) {
                    int n = SSL_read(ssl, buffer, sizeof buffer);
                    if (n <= 0)
                        open = false;
                    else
                        in.append(buffer, static_cast<size_t>(n));
                }
                if (!open) break;
                in.erase(0, end + 4);
                static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
                open = SSL_write(ssl, reply, sizeof reply - 1) > 0;
            }
        }
        SSL_free(ssl);
    }

    SSL_CTX* context_ = nullptr;
    int listener_ = -1, port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> connections_;
    std::vector<std::thread> threads_;
};

TEST_F(HTTPStreamTest, TLSPeersAreAlwaysVerified) {
    SelfSignedCertificate certificate;
    ASSERT_TRUE(certificate.made) << "the openssl command is needed (Debian package openssl)";
    TLSServer server(certificate.cert, certificate.key);
    std::string url = KVX_format("https://127.0.0.1:%d/", server.port());
    const std::string untrusted = KVX_format("0 error (20, %d) ", int(CURLE_PEER_FAILED_VERIFICATION));
    // curl's own CA bundle, the system store: named by SSL_CERT_FILE (as it often is), it adds
    // nothing and takes nothing away.
    std::string systemBundle;
    if (CURL* probe = curl_easy_init()) {
        char* path = nullptr;
        if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &path) == CURLE_OK && path) systemBundle = path;
        curl_easy_cleanup(probe);
    }
    ASSERT_FALSE(systemBundle.empty());
    struct Case {
        const char* name;
        bool caFile;
        const std::string* environment;  // SSL_CERT_FILE
        std::string expected;
    };
    // In this order: the third proves that a connection or TLS session verified with the
    // extra CA file is not reused by a stream that does not trust it.
    const std::array<Case, 6> cases{{
        {"self-signed, untrusted", false, nullptr, untrusted},
        {"trusted through setCAFile", true, nullptr, "200 open bytes end (0, 0) hello"},
        {"untrusted again after a trusted exchange", false, nullptr, untrusted},
        {"trusted through SSL_CERT_FILE", false, &certificate.cert, "200 open bytes end (0, 0) hello"},
        {"SSL_CERT_FILE naming the system bundle", false, &systemBundle, untrusted},
        {"setCAFile beside SSL_CERT_FILE naming the system bundle", true, &systemBundle,
         "200 open bytes end (0, 0) hello"},
    }};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = KVX_HTTPStream::streamWithRequest(request("GET", url));
        if (c.caFile) stream->setCAFile(certificate.cert);
        if (c.environment) ::setenv("SSL_CERT_FILE", c.environment->c_str(), 1);
        EXPECT_EQ(run(stream).summary(), c.expected);
        ::unsetenv("SSL_CERT_FILE");
    }
}

// CA files are parsed once per process and kept while they are unchanged: a file replaced
// between two connections must be read again.
TEST_F(HTTPStreamTest, ReplacedCAFileIsReadAgain) {
    SelfSignedCertificate certificate, unrelated;
    ASSERT_TRUE(certificate.made && unrelated.made) << "the openssl command is needed (Debian package openssl)";
    TLSServer server(certificate.cert, certificate.key);
    const std::string url = KVX_format("https://127.0.0.1:%d/", server.port());
    const std::string bundle = unrelated.dir + "/bundle.pem";
    auto install = [&](const std::string& from) {
        const std::string staged = bundle + ".new";
        ASSERT_EQ(std::system(("cp '" + from + "' '" + staged + "'").c_str()), 0);
        ASSERT_EQ(::rename(staged.c_str(), bundle.c_str()), 0);
    };
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);  // the second CA file, beside setCAFile's
    auto fetch = [&] {
        auto stream = KVX_HTTPStream::streamWithRequest(request("GET", url));
        stream->setCAFile(unrelated.cert);
        return run(stream).summary();
    };
    install(unrelated.cert);
    EXPECT_EQ(fetch(), KVX_format("0 error (20, %d) ", int(CURLE_PEER_FAILED_VERIFICATION)));
    install(certificate.cert);
    EXPECT_EQ(fetch(), "200 open bytes end (0, 0) hello");
    ::unsetenv("SSL_CERT_FILE");
    ::unlink(bundle.c_str());
}

}  // namespace
