// An in-process HTTP/1.1 server on 127.0.0.1 for tests: it answers each request from a
// script of steps, records every request exactly, counts the TCP connections it accepted,
// and misbehaves on purpose when a step says so (slow, truncated, dropped, malformed).
//
// It uses nothing of the library: plain POSIX sockets, one thread accepting and one
// thread per connection, so it stays an independent referee of the client's wire
// behaviour. Connections are kept alive unless a step, the request or the reply says
// otherwise. Every public member may be called from any thread; the server never calls
// into the test. The destructor stops every thread, interrupting delays, and closes
// every socket.
//
//   kvxtest::ScriptedServer server({
//       {.expect = {.method = "PROPFIND", .target = "/dav/", .headers = {{"Depth", "1"}}},
//        .reply = {.status = 207, .headers = {{"Content-Type", "text/xml"}}, .body = xml}},
//       {.reply = {.body = std::string(4096, 'x')}, .times = 1000},   // any request
//   });
//   ... point the client at server.url("/dav/") ...
//   EXPECT_TRUE(server.allStepsUsed()) << server.problems();
//
// With ServerOptions::tls it also speaks TLS, on the same port (OpenSSL, with a certificate
// it makes for 127.0.0.1 at start), so one server answers https://127.0.0.1:PORT and
// http://127.0.0.1:PORT alike: a redirect from one to the other changes the scheme alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvxtest {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What a step accepts. An empty method or target matches any. The checks below are made
// once the whole request has been read; a request that fails them is answered
// "500 Scripted Server Mismatch", leaves the step unused and is listed by problems().
struct ExpectedRequest {
    std::string method;
    std::string target;                // the request target exactly as sent: "/a%20b?x=1"
    HeaderList headers;                // each present with exactly this value (names: any case)
    std::vector<std::string> present;  // names that must be present, any value
    std::vector<std::string> absent;   // names that must not be present
    std::optional<std::string> body;   // the body exactly (chunked bodies decoded)
};

// The answer. The headers go out in this order; "Content-Length" (or, for a chunked
// reply, "Transfer-Encoding: chunked") is added unless the headers name it already or
// the status has no body (1xx, 204, 304). A HEAD request gets the headers only.
// A raw reply is sent byte for byte instead, and the connection is then closed: use it
// for malformed answers ("HTTP/1.1 banana\r\n\r\n"), and an empty one to close a
// kept-alive connection without answering the request read on it.
struct Reply {
    int status = 200;
    std::string reason;  // empty: the usual phrase for the status
    HeaderList headers;
    std::string body;
    std::optional<std::string> raw;
};

// How a connection ends when a reply is cut short.
enum class Cut {
    Close,  // orderly close (FIN): the client reads end of file
    Reset,  // abortive close (RST): the client reads ECONNRESET
};

// What to do with "Expect: 100-continue".
enum class Expect100 {
    Continue,         // send "100 Continue", then read the body (what servers usually do)
    FinalReplyFirst,  // send the final reply without reading the body (so the step's body
                      // check is skipped), then close
};

struct Behaviour {
    std::chrono::milliseconds delay{0};         // wait before the reply's first byte
    std::size_t trickleBytes = 0;               // send the body in pieces of this size (0: at once)
    std::chrono::milliseconds tricklePause{0};  // ... with this pause before each piece but the first
    std::optional<std::size_t> stallAt;         // after this many bytes of the body as framed on the
    std::chrono::milliseconds stall{0};         // wire, wait this long once before the rest
    bool chunked = false;                       // chunked encoding, one chunk per piece
    std::optional<std::size_t> cutAfter;        // send only this many bytes of the body as framed on
                                                // the wire, then end the connection as `cut` says
    Cut cut = Cut::Close;
    bool closeAfterReply = false;               // close after the reply without saying so: the
                                                // client holds an idle connection the server dropped
    Expect100 expect100 = Expect100::Continue;
};

// A request is answered by the first step, in script order, that has uses left and whose
// method and target match; `times` is how many requests the step answers.
struct Step {
    ExpectedRequest expect;
    Reply reply;
    Behaviour behaviour;
    int times = 1;
};

// A request as received.
struct ReceivedRequest {
    int connection = 0;       // ordinal of the accepted connection it came on, from 1
    int step = -1;            // index of the step that answered it, -1 when none did
    std::string requestLine;  // without its CRLF
    std::string method, target, version;
    HeaderList headers;       // in order, names as sent, values without surrounding blanks
    std::string head;         // request line and headers as received, up to the empty line
    std::string body;         // chunked bodies decoded
    std::string rawBody;      // as on the wire, chunk framing and trailers included
    bool chunked = false;
    bool tls = false;         // came over TLS

    // The first value of a header, names compared in any case.
    std::optional<std::string> header(std::string_view name) const;
};

struct ServerOptions {
    // A connection whose first bytes open a TLS handshake is served over TLS, any other as
    // plain HTTP. The certificate (its own issuer, for IP 127.0.0.1) is certificateFile().
    bool tls = false;
};

class ScriptedServer {
public:
    // Binds 127.0.0.1 on a free port and starts accepting at once; throws
    // std::system_error when the socket cannot be set up (std::runtime_error when TLS cannot).
    explicit ScriptedServer(std::vector<Step> script = {}, ServerOptions options = {});
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    int port() const;
    std::string baseURL() const;                // "http://127.0.0.1:PORT"
    std::string url(std::string_view target) const;  // baseURL() + target
    // With tls: "https://127.0.0.1:PORT" + target, and the PEM file of the certificate, for a
    // client to trust (removed with the server); empty without tls.
    std::string httpsURL(std::string_view target) const;
    const std::string& certificateFile() const;

    // Appends a step to the script; requests already waiting for one may take it.
    void add(Step step);

    std::vector<ReceivedRequest> requests() const;  // every complete request, in arrival order
    int connectionCount() const;                    // TCP connections accepted so far
    // When each stall (Behaviour::stallAt) ended and the rest of its body went out, in order.
    std::vector<std::chrono::steady_clock::time_point> stallEnds() const;

    // Waits until at least n complete requests were received; false at the limit.
    // A request counts once read, before its reply is sent.
    [[nodiscard]] bool waitForRequests(std::size_t n,
                                       std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

    // True when every step answered all its `times` and nothing went wrong: no request
    // without a step, none failing its step's checks, none malformed.
    [[nodiscard]] bool allStepsUsed() const;
    // One line per problem (unused steps included); empty when allStepsUsed().
    std::string problems() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kvxtest
