// The scripted server, driven by a raw socket client so that every byte each way is the
// test's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/ScriptedServer.h"

namespace kvxtest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A blocking TCP client whose reads all have a deadline.
class RawClient {
public:
    // The failed connect is recorded with ADD_FAILURE because a constructor returns nothing, which
    // GoogleTest's ASSERT macros need. The object then exists all the same, and the failure is
    // already on record when a later send or read goes wrong.
    explicit RawClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect: " << errno;
    }
    // hangUp sets the descriptor to -1, so destroying a client that has already hung up closes
    // nothing a second time.
    ~RawClient() { hangUp(); }
    // The client owns its descriptor; a copy would close the same number twice, perhaps after
    // another socket had been given it.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // A stream socket may accept only part of the bytes, so the rest is sent again until none is
    // left. MSG_NOSIGNAL makes a connection the server has ended an error here instead of a
    // SIGPIPE that would end the whole test program.
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                ADD_FAILURE() << "send: " << errno;
                return;
            }
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }
    void hangUp() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Lent, not given: the client still closes it, so whoever borrows it must be done before the
    // client goes.
    int descriptor() const { return fd_; }

    // Reads until n bytes have come or the connection ended.
    std::string read(size_t n) {
        // Bytes beyond n stay in the buffer for the next call. When the connection ends early the
        // result is shorter than n, which the caller sees by comparing.
        while (buffer_.size() < n && more()) {
        }
        return take(std::min(n, buffer_.size()));
    }

    // Everything up to the end of the connection, and how it ended: closed, reset or timed out.
    std::pair<std::string, std::string> readToEnd() {
        // The ending is kept, so a second call returns no bytes and the same ending.
        while (more()) {
        }
        return {take(buffer_.size()), ending_};
    }

    // One response as received, framed as HTTP frames it ("" when the connection ends first).
    std::string readResponse() {
        size_t headEnd;
        // The blank line may arrive split over two reads, so the whole buffer is searched again
        // after each one. On an early end the partial bytes stay in the buffer.
        while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!more()) return "";
        std::string head = buffer_.substr(0, headEnd + 4);
        // From here on this is the index in the buffer just past what is known to belong to the
        // response; each framing below moves it forward.
        size_t at = head.size();
        // The status follows "HTTP/1.1 ", eight characters of version and a space, so it starts at
        // index 9.
        int status = std::atoi(head.c_str() + 9);
        // The header names are matched exactly as the server writes them. Chunked is tried before
        // Content-Length, as HTTP gives it precedence.
        if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
            for (;;) {  // chunk size lines; the zero chunk ends it (these tests send no trailers)
                size_t lineEnd;
                while ((lineEnd = buffer_.find("\r\n", at)) == std::string::npos)
                    if (!more()) return "";
                // The hexadecimal number stops at the first other character, which is the CR or
                // the ";" of a chunk extension.
                size_t size = std::strtoul(buffer_.c_str() + at, nullptr, 16);
                // Past the size line, its CRLF, the data and the CRLF after the data. For
                // "5\r\nhello\r\n" at index 0, lineEnd is 1 and the next chunk starts at 1 + 2 + 5
                // + 2 = 10.
                at = lineEnd + 2 + size + 2;
                while (buffer_.size() < at)
                    if (!more()) return "";
                // Tested only after the wait above, so that the CRLF closing the zero chunk is
                // taken with this response and not left in front of the next one.
                if (size == 0) break;
            }
        } else if (auto cl = head.find("Content-Length: "); cl != std::string::npos) {
            // 16 is the length of "Content-Length: ", so the number is read from just behind it.
            at += std::strtoul(head.c_str() + cl + 16, nullptr, 10);
            while (buffer_.size() < at)
                if (!more()) return "";
        } else if (status >= 200 && status != 204 && status != 304) {
            // Without a length the body runs to the end of the connection. The 1xx, 204 and 304
            // responses have no body and are complete at their head, so they must not wait here:
            // after a 100 the connection stays open.
            while (more()) {
            }
            at = buffer_.size();
        }
        // What has already arrived of a following response stays in the buffer.
        return take(at);
    }

private:
    // One read into the buffer; false once the connection has ended (ending_ says how).
    bool more() {
        // The first ending is final: nothing is read after it, so a later error cannot replace
        // what it said.
        if (!ending_.empty()) return false;
        pollfd p{fd_, POLLIN, 0};
        // The 20 seconds are for each read, not for a whole response, so a slowly trickled reply
        // does not run out of time while bytes keep coming. A hang-up or a socket error wakes the
        // poll as well, and recv then tells which it was.
        if (::poll(&p, 1, 20000) != 1) {
            ending_ = "timed out";
            return false;
        }
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n > 0) {
            buffer_.append(chunk, static_cast<size_t>(n));
            return true;
        }
        // A receive of 0 is an orderly end and ECONNRESET an abortive one. The tests tell a
        // truncated reply from a dropped one by this alone.
        ending_ = n == 0 ? "closed" : errno == ECONNRESET ? "reset" : "error " + std::to_string(errno);
        return false;
    }
    // An n greater than the buffer takes all of it, as substr and erase both stop at the end.
    std::string take(size_t n) {
        std::string out = buffer_.substr(0, n);
        buffer_.erase(0, n);
        return out;
    }

    int fd_ = -1;
    // Received but not yet handed out by take.
    std::string buffer_;
    // Empty while the connection can still be read; after that the word for how it ended.
    std::string ending_;
};

// Without a CRLF, find gives npos and the whole text comes back, so an empty response gives an
// empty line.
std::string statusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

const std::string kGetA = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
// The last five bytes are the body, so dropping two leaves "hel" under a head that still promises
// 5.
const std::string kHello = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

TEST(ScriptedServerTest, RecordsRequestsExactlyOnOneKeptAliveConnection) {
    ScriptedServer server({
        {.expect = {.method = "PUT", .target = "/a%20b?x=1", .headers = {{"content-type", "text/plain"}}, .body = "body"},
         .reply = {.status = 201}},
        {.expect = {.method = "POST", .target = "/c", .body = "hello world"}, .reply = {.status = 204}},
    });
    RawClient client(server.port());
    // X-Second comes twice, once with spaces around its value, and with another header between:
    // the record must keep the head byte for byte but trim the parsed values, and keep both fields
    // in their order.
    const std::string put =
        "PUT /a%20b?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Second:  two  \r\nContent-Type: text/plain\r\n"
        "X-Second: again\r\nContent-Length: 4\r\n\r\n";
    // Two chunks of 5 and 6 bytes, an extension and a trailer. They decode to the 11 bytes "hello
    // world", while rawBody must keep the sizes, the extension and the trailer too.
    const std::string chunked = "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n";
    client.send(put + "body");
    EXPECT_EQ(client.readResponse(), "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
    client.send("POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked);
    // A 204 goes out without a Content-Length, unlike the empty 201 above, which says 0.
    EXPECT_EQ(client.readResponse(), "HTTP/1.1 204 No Content\r\n\r\n");

    auto got = server.requests();
    // Fatal, since the lines below index the first two requests.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].requestLine, "PUT /a%20b?x=1 HTTP/1.1");
    EXPECT_EQ(got[0].method + "|" + got[0].target + "|" + got[0].version, "PUT|/a%20b?x=1|HTTP/1.1");
    EXPECT_EQ(got[0].head, put);
    EXPECT_EQ(got[0].headers, (HeaderList{{"Host", "127.0.0.1"}, {"X-Second", "two"}, {"Content-Type", "text/plain"},
                                          {"X-Second", "again"}, {"Content-Length", "4"}}));
    // The lookup ignores case and gives the first of the repeated fields, not "again".
    EXPECT_EQ(got[0].header("x-second"), "two");
    EXPECT_EQ(got[0].body, "body");
    EXPECT_FALSE(got[0].chunked);
    EXPECT_EQ(got[1].body, "hello world");
    EXPECT_EQ(got[1].rawBody, chunked);
    EXPECT_TRUE(got[1].chunked);
    // Step indexes count from 0, while connections count from 1.
    EXPECT_EQ(std::to_string(got[0].step) + std::to_string(got[1].step), "01");
    EXPECT_EQ(got[0].connection, 1);
    EXPECT_EQ(got[1].connection, 1);
    EXPECT_EQ(server.connectionCount(), 1);
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
}

TEST(ScriptedServerTest, ReportsMismatchedUnexpectedAndMalformedRequestsAndUnusedSteps) {
    // The first request will match step 0 in method and target and fail it in each other way a
    // step can ask: a header's value, a header that must be there, one that must not, and the
    // body. Nobody asks for the second step.
    ScriptedServer server({
        {.expect = {.method = "PUT", .target = "/a", .headers = {{"Depth", "1"}}, .present = {"If"},
                    .absent = {"X-No"}, .body = "b"}},
        {.expect = {.method = "GET", .target = "/never"}},
    });
    {
        RawClient client(server.port());
        client.send("PUT /a HTTP/1.1\r\nDepth: 0\r\nX-No: x\r\nContent-Length: 1\r\n\r\nc");
        EXPECT_EQ(statusLine(client.readResponse()), "HTTP/1.1 500 Scripted Server Mismatch");
        // The same connection goes on after a mismatch. This target is in neither step, so the
        // request has no step to answer it although step 1 is still unanswered.
        client.send("GET /other HTTP/1.1\r\n\r\n");
        EXPECT_EQ(statusLine(client.readResponse()), "HTTP/1.1 500 Scripted Server Mismatch");
    }
    RawClient bad(server.port());
    bad.send("NONSENSE\r\n\r\n");
    EXPECT_EQ(statusLine(bad.readToEnd().first), "HTTP/1.1 400 Bad Request");

    EXPECT_FALSE(server.allStepsUsed());
    // The requests' problems come first in order of arrival, then the steps that are short of
    // their count. A mismatched request does not count as an answer, so step 0 is listed as well.
    EXPECT_EQ(server.problems(),
              "request 1 \"PUT /a HTTP/1.1\" on connection 1: step 0: header Depth is \"0\", expected \"1\"; "
              "header If is missing; header X-No should be absent, is \"x\"; "
              "body is 1 bytes \"c\", expected 1 bytes \"b\"\n"
              "request 2 \"GET /other HTTP/1.1\" on connection 1: no step left for it\n"
              "connection 2: bad request line \"NONSENSE\"\n"
              "step 0 (PUT /a) answered 0 of 1 requests\n"
              "step 1 (GET /never) answered 0 of 1 requests\n");
    // The malformed request line is reported by its connection only and is not recorded as a
    // request.
    EXPECT_EQ(server.requests().size(), 2u);
}

// Each case: one step answering the request; the bytes the client reads; then either
// the connection is still usable ("open": a second request is answered on it) or it
// ended as said. atLeast is the least time the reply may take.
TEST(ScriptedServerTest, MisbehavesAsEachStepSays) {
    struct Case {
        const char* name;
        Step step;
        std::string request;
        std::string expected;
        // Either "open" or one of the words that the client's readToEnd gives for an ending.
        std::string end;
        std::chrono::milliseconds atLeast{0};
    };
    const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // cutAfter counts the bytes behind the head as they are sent. With a plain body 3 leaves
    // "hel"; with a chunked one the size line counts too, so 4 leaves "5\r\n" and "h". Trickling
    // two bytes at a time makes a chunk of each piece, "he", "ll" and "o", and its 60 ms are three
    // pauses of 20 ms.
    const Case cases[] = {
        {"kept alive", {.reply = {.body = "hello"}}, kGetA, kHello, "open"},
        {"headers in order, own reason",
         {.reply = {.status = 201, .reason = "Made", .headers = {{"X-B", "2"}, {"X-A", "1"}}, .body = "hello"}}, kGetA,
         "HTTP/1.1 201 Made\r\nX-B: 2\r\nX-A: 1\r\nContent-Length: 5\r\n\r\nhello", "open"},
        {"HEAD gets the headers only", {.reply = {.body = "hello"}}, "HEAD /a HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "open"},
        {"delayed", {.reply = {.body = "hello"}, .behaviour = {.delay = 100ms}}, kGetA, kHello, "open", 100ms},
        {"chunked, trickled",
         {.reply = {.body = "hello"}, .behaviour = {.trickleBytes = 2, .tricklePause = 20ms, .chunked = true}}, kGetA,
         chunkedHead + "2\r\nhe\r\n2\r\nll\r\n1\r\no\r\n0\r\n\r\n", "open", 60ms},
        {"truncated", {.reply = {.body = "hello"}, .behaviour = {.cutAfter = 3}}, kGetA,
         kHello.substr(0, kHello.size() - 2), "closed"},
        {"dropped mid-body", {.reply = {.body = "hello"}, .behaviour = {.cutAfter = 3, .cut = Cut::Reset}}, kGetA,
         kHello.substr(0, kHello.size() - 2), "reset"},
        {"chunk cut short", {.reply = {.body = "hello"}, .behaviour = {.chunked = true, .cutAfter = 4}}, kGetA,
         chunkedHead + "5\r\nh", "closed"},
        {"closed after the reply", {.reply = {.body = "hello"}, .behaviour = {.closeAfterReply = true}}, kGetA, kHello,
         "closed"},
        {"client asked to close", {.reply = {.body = "hello"}}, "GET /a HTTP/1.1\r\nConnection: close\r\n\r\n", kHello,
         "closed"},
        {"unparsable status line", {.reply = {.raw = "HTTP/1.1 banana\r\n\r\n"}}, kGetA, "HTTP/1.1 banana\r\n\r\n",
         "closed"},
        {"closed without answering", {.reply = {.raw = ""}}, kGetA, "", "closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case keeps the connection count at 1. The second step is there to
        // prove that the connection can still be used; where the connection ends it stays unused,
        // so allStepsUsed is asked only in the open branch.
        ScriptedServer server({c.step, {.expect = {.target = "/again"}, .reply = {.body = "again"}}});
        RawClient client(server.port());
        auto start = Clock::now();
        client.send(c.request);
        if (c.end == "open") {
            // Read by count, not with readResponse: the reply to HEAD announces 5 bytes that never
            // come, and readResponse would wait for them. Bytes sent in excess would stay in the
            // buffer and spoil the comparison of the second reply.
            EXPECT_EQ(client.read(c.expected.size()), c.expected);
            EXPECT_GE(Clock::now() - start, c.atLeast);
            client.send("GET /again HTTP/1.1\r\n\r\n");
            EXPECT_EQ(client.readResponse(), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nagain");
            EXPECT_TRUE(server.allStepsUsed()) << server.problems();
        } else {
            EXPECT_EQ(client.readToEnd(), std::pair(c.expected, c.end));
        }
        EXPECT_EQ(server.connectionCount(), 1);
    }
}

TEST(ScriptedServerTest, AnswersExpectContinueAsTheStepSays) {
    const std::string head = "PUT /up HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n";
    {
        // By default the server answers the head with a 100 and then waits for the body, so the
        // client holds "data" back until it has read that.
        ScriptedServer server({{.expect = {.body = "data"}, .reply = {.status = 201}}});
        RawClient client(server.port());
        client.send(head);
        EXPECT_EQ(client.readResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
        client.send("data");
        EXPECT_EQ(client.readResponse(), "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
    }
    // Here the final reply comes without the body being asked for. The client never sends its 4
    // bytes, and the server closes the connection, since it could not tell a late body from a next
    // request.
    ScriptedServer server({{.reply = {.status = 401}, .behaviour = {.expect100 = Expect100::FinalReplyFirst}}});
    RawClient client(server.port());
    client.send(head);
    EXPECT_EQ(client.readToEnd(),
              std::pair(std::string("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"), std::string("closed")));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body, "");
}

TEST(ScriptedServerTest, ServesConcurrentClientsFromOneRepeatedStep) {
    const std::string body(4096, 'x');
    constexpr int kClients = 4, kEach = 250;
    // One step answers all 4 * 250 = 1000 requests, so its count is shared by the four
    // connections.
    ScriptedServer server({{.reply = {.body = body}, .times = kClients * kEach}});
    const std::string expected = "HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n" + body;
    std::vector<std::thread> clients;
    // The index is captured by value because the loop changes it while the threads run. The rest
    // is captured by reference, which holds because all threads are joined before those objects
    // go.
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] {
            RawClient client(server.port());
            for (int n = 0; n < kEach; ++n) {
                client.send("GET /load/" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
                // A client stops at its first wrong response, so one fault does not give up to 250
                // failures.
                if (client.readResponse() != expected) {
                    ADD_FAILURE() << "client " << i << " request " << n;
                    return;
                }
            }
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(server.requests().size(), size_t(kClients * kEach));
    // Each client made its 250 requests on a single connection.
    EXPECT_EQ(server.connectionCount(), kClients);
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
}

TEST(ScriptedServerTest, SurvivesClientsThatLeaveAtAnyPoint) {
    // 1 MiB in pieces of 16384 bytes is 64 pieces with pauses between them, so the server is still
    // sending when the client leaves after 100 bytes.
    ScriptedServer server({
        {.expect = {.target = "/slow"}, .reply = {.body = std::string(1 << 20, 's')},
         .behaviour = {.trickleBytes = 16384, .tricklePause = 1ms}},
        {.expect = {.target = "/ok"}, .reply = {.body = "fine"}},
    });
    // In turn these stop within the request line, within a header, after 3 of 10 body bytes, after
    // 2 of 5 chunk bytes, and where the 100 is awaited. Only the last is a whole request, so it
    // alone is recorded and uses a step.
    const char* leavings[] = {
        "GET /a HT",
        "GET /a HTTP/1.1\r\nHost: h",
        "PUT /a HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
        "PUT /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
        "PUT /a HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n",
        "GET /slow HTTP/1.1\r\n\r\n",
    };
    for (const char* bytes : leavings) {
        RawClient client(server.port());
        client.send(bytes);
        if (std::string_view(bytes).starts_with("GET /slow")) {
            // Without this wait the client could leave before its request was read, and the record
            // and the step count below would depend on timing.
            ASSERT_TRUE(server.waitForRequests(1));
            client.read(100);  // the reply has begun
        }
    }
    RawClient client(server.port());
    client.send("GET /ok HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.readResponse(), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfine");
    auto got = server.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].target + " " + got[1].target, "/slow /ok");
    // Six clients that left and the one that was answered.
    EXPECT_EQ(server.connectionCount(), 7);
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
}

TEST(ScriptedServerTest, StopsWhileRepliesAreDelayedOrTrickledAndClientsIdle) {
    // Declared outside the block so that the clients outlive the server and can read how it left
    // them.
    std::vector<std::unique_ptr<RawClient>> clients;
    {
        ScriptedServer server({
            {.expect = {.target = "/delayed"}, .behaviour = {.delay = 1h}},
            {.expect = {.target = "/trickled"}, .reply = {.body = "abcdef"},
             .behaviour = {.trickleBytes = 1, .tricklePause = 1h}},
        });
        // One for the delay, one for the trickle, and one that never sends anything.
        for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<RawClient>(server.port()));
        clients[0]->send("GET /delayed HTTP/1.1\r\n\r\n");
        clients[1]->send("GET /trickled HTTP/1.1\r\n\r\n");
        // Both requests must have reached the server before the block ends, or the destructor
        // would not meet a delay and a trickle in progress. Each would last an hour if stopping
        // did not interrupt it.
        ASSERT_TRUE(server.waitForRequests(2));
        EXPECT_FALSE(server.waitForRequests(3, 10ms));
        // The head and the first one-byte piece are sent before the first pause.
        const std::string begun = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\na";
        EXPECT_EQ(clients[1]->read(begun.size()), begun);
    }
    // The destructor has returned, so the server's threads have ended; each client reads the end.
    for (auto& c : clients) EXPECT_EQ(c->readToEnd().second, "closed");
}

// One exchange over TLS with OpenSSL, on a blocking socket: the certificate checked against
// trustFile (none: the system's, which the server's is not in) and the IP 127.0.0.1. The
// response as read up to the end of the connection, or the failure.
std::string exchangeOverTLS(int port, const std::string& trustFile, const std::string& request) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    // Both calls return 1 on success, so each branch gives true for failure.
    if (trustFile.empty() ? SSL_CTX_set_default_verify_paths(context.get()) != 1
                          : SSL_CTX_load_verify_locations(context.get(), trustFile.c_str(), nullptr) != 1)
        return "no trust store";
    // Declared before the SSL object and so destroyed after it: the socket stays open for as long
    // as OpenSSL may use it.
    RawClient tcp(port);  // its socket, driven by OpenSSL
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
    // Without this only the chain would be checked, and a trusted certificate for another address
    // would pass.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), "127.0.0.1");
    SSL_set_fd(ssl.get(), tcp.descriptor());
    // With SSL_VERIFY_PEER set above, a certificate that fails the check fails the handshake too,
    // so no request is sent.
    if (SSL_connect(ssl.get()) != 1) return "handshake failed";
    if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size()))
        return "write failed";
    std::string response;
    char chunk[4096];
    for (int n; (n = SSL_read(ssl.get(), chunk, sizeof chunk)) > 0;) response.append(chunk, static_cast<size_t>(n));
    return response;
}

TEST(ScriptedServerTest, SpeaksTLSAndPlainHTTPOnOnePort) {
    // Three answers for four clients: the one that gives up in the handshake sends no request and
    // uses none. The Connection header makes the server close after each reply, which is what ends
    // the clients' reading.
    ScriptedServer server({{.reply = {.headers = {{"Connection", "close"}}, .body = "hello"}, .times = 3}},
                          {.tls = true});
    EXPECT_EQ(server.httpsURL("/a"), "https://127.0.0.1:" + std::to_string(server.port()) + "/a");
    ASSERT_FALSE(server.certificateFile().empty());
    const std::string closing = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello";
    EXPECT_EQ(exchangeOverTLS(server.port(), server.certificateFile(), "GET /tls HTTP/1.1\r\n\r\n"), closing);
    // A client that does not trust the certificate gives up; the server goes on serving.
    EXPECT_EQ(exchangeOverTLS(server.port(), "", "GET /untrusted HTTP/1.1\r\n\r\n"), "handshake failed");
    RawClient plain(server.port());
    plain.send("GET /plain HTTP/1.1\r\n\r\n");
    EXPECT_EQ(plain.readToEnd().first, closing);
    EXPECT_EQ(exchangeOverTLS(server.port(), server.certificateFile(), "GET /again HTTP/1.1\r\n\r\n"), closing);
    auto got = server.requests();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].target + " " + got[1].target + " " + got[2].target, "/tls /plain /again");
    EXPECT_TRUE(got[0].tls);
    EXPECT_FALSE(got[1].tls);
    EXPECT_TRUE(got[2].tls);
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
}

TEST(ScriptedServerTest, CertificateFileGoesWithItsServer) {
    std::string file;
    {
        ScriptedServer server({}, {.tls = true});
        // Copied out, because the path is needed once the server is gone.
        file = server.certificateFile();
        EXPECT_EQ(::access(file.c_str(), R_OK), 0);
        EXPECT_TRUE(ScriptedServer().certificateFile().empty());
    }
    EXPECT_NE(::access(file.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace kvxtest
