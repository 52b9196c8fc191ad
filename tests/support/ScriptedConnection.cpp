// ScriptedServer: serving one connection. Reads each request (head, then the body framed
// by Content-Length or chunked encoding), finds its step, records it and sends the
// step's reply with the step's behaviour. The socket is non-blocking and every wait
// polls the server's stop descriptor too, so destruction interrupts any of them.
//
// Over TLS, OpenSSL works between two memory buffers and the socket's bytes still go
// through recv and send here (MSG_NOSIGNAL: a client that left never raises SIGPIPE).
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>

#include "support/ScriptedServerImpl.h"

namespace kvxtest {
namespace {

using Clock = std::chrono::steady_clock;

// Runs the server's side of one client connection until it closes. serveConnection puts the socket
// in a Wire, which hides whether bytes travel plain or through TLS and keeps received bytes that
// are not yet parsed; then it loops over reading a head, claiming a step, reading the body,
// comparing, recording and replying. The claim comes before the body because the step decides
// whether the body is read before the answer. Bytes left in the Wire after one request are the
// start of the next, so pipelined requests are served in order.
constexpr std::size_t kMaxHead = 64 * 1024;
// How long an orderly close goes on reading what the client still sends, so the
// client's unread bytes do not turn our close into a reset.
constexpr auto kLinger = std::chrono::seconds(2);

// Owns the socket and the TLS session but only borrows the stop descriptor. closeOrderly() and
// reset() close the socket early and set fd_ to -1, which keeps the destructor from closing it
// twice; nothing may be sent or read after either.
class Wire {
public:
    Wire(int fd, int stopFd) : fd_(fd), stopFd_(stopFd) {}
    ~Wire() {
        if (ssl_) SSL_free(ssl_);  // and its two buffers
        if (fd_ >= 0) ::close(fd_);
    }
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    std::string buffer;  // received, not yet taken

    // Whether the client's first byte opens a TLS handshake (a handshake record); the byte
    // stays unread. False too when the client leaves first.
    bool opensTLS() {
        for (;;) {
            if (!wait(POLLIN, -1)) return false;
            unsigned char first = 0;
            // Peeking leaves the byte in the socket, so the handshake or the request line is later
            // read from its very beginning.
            ssize_t n = ::recv(fd_, &first, 1, MSG_PEEK);
            // A plain request starts with a letter, such as G (0x47), so one byte is enough to
            // tell the two apart.
            if (n == 1) return first == 0x16;
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) return false;
        }
    }

    // The server's side of the handshake; from then on every byte goes through TLS.
    bool acceptTLS(void* context) {
        ssl_ = SSL_new(static_cast<SSL_CTX*>(context));
        if (!ssl_) return false;
        // The first buffer is the one OpenSSL reads from, the second the one it writes to. Both
        // belong to ssl_ from here on.
        SSL_set_bio(ssl_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
        SSL_set_accept_state(ssl_);
        for (;;) {
            int r = SSL_do_handshake(ssl_);
            // Flushed before the result is looked at: a finished handshake may still have its last
            // message in the buffer, and a failed one the alert that tells the client why.
            if (!flushTLS()) return false;
            if (r == 1) return true;
            // The time limit applies to each wait for bytes, not to the handshake as a whole.
            if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || !feedTLS(kHandshakeLimitMs)) return false;
        }
    }

    // Reads more into buffer; false at end of file, on an error, at the time limit, or stopping.
    bool fill(int timeoutMs = -1) {
        char chunk[64 * 1024];
        if (ssl_) {
            for (;;) {
                // OpenSSL is asked before the socket because it may already hold bytes from an
                // earlier feed. Waiting on the socket first could hang with data at hand.
                int n = SSL_read(ssl_, chunk, sizeof chunk);
                // Reading can also produce output, such as an alert or an answer to a key update,
                // and nothing else would send it.
                if (!flushTLS()) return false;
                if (n > 0) {
                    buffer.append(chunk, static_cast<std::size_t>(n));
                    return true;
                }
                // Anything but a request for more input ends the read, including the client's
                // close notification, which so counts as end of file.
                if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ || !feedTLS(timeoutMs)) return false;
            }
        }
        for (;;) {
            if (!wait(POLLIN, timeoutMs)) return false;
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n > 0) {
                buffer.append(chunk, static_cast<std::size_t>(n));
                return true;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) return false;
        }
    }

    bool send(std::string_view bytes) {
        if (!ssl_) return sendRaw(bytes);
        while (!bytes.empty()) {
            // The cap of 1 MiB keeps the length within an int, and flushing after each round keeps
            // the outgoing buffer from growing with the whole body.
            int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
            if (!flushTLS()) return false;
            if (n <= 0) return false;  // memory buffers never ask to wait
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Sends everything or returns false; a partial send just shortens the view and goes round
    // again. A client that stops reading holds this up without a time limit, until it leaves or
    // the server stops.
    bool sendRaw(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n >= 0) bytes.remove_prefix(static_cast<std::size_t>(n));
            else if (errno == EAGAIN) {
                if (!wait(POLLOUT, -1)) return false;
            } else if (errno != EINTR) return false;
        }
        return true;
    }

    // Waits for the time given; false when the server stops meanwhile.
    bool pause(std::chrono::milliseconds time) {
        auto end = Clock::now() + time;
        for (;;) {
            // Rounded up, so that a remainder of 0.4 ms polls for 1 ms instead of spinning with a
            // timeout of 0. The remainder is computed afresh each round, so an interrupted poll
            // does not lengthen the pause.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) return true;
            pollfd stop{stopFd_, POLLIN, 0};
            if (::poll(&stop, 1, static_cast<int>(left)) > 0) return false;
        }
    }

    // Takes bytes up to and including delimiter, reading as needed; false when the
    // connection ends first or more than limit bytes come without it.
    bool takeThrough(std::string_view delimiter, std::string& out, std::size_t limit) {
        std::size_t from = 0;
        for (;;) {
            auto at = buffer.find(delimiter, from);
            if (at != std::string::npos) {
                out = buffer.substr(0, at + delimiter.size());
                buffer.erase(0, at + delimiter.size());
                return true;
            }
            // Checked only after the search has failed, so a longer run of bytes still passes if
            // the delimiter is already among them. The buffer is left as it was on failure, and
            // readHead() uses its size to tell an overlong head from a client that left.
            if (buffer.size() > limit) return false;
            // The delimiter may be split between two reads, so its length less one is searched
            // again: with 100 bytes buffered and a delimiter of 4, the next search starts at 97.
            from = buffer.size() >= delimiter.size() ? buffer.size() - delimiter.size() + 1 : 0;
            if (!fill()) return false;
        }
    }

    // Takes exactly n bytes, reading as needed. When the connection ends first, out is unchanged
    // and the partial data stays in buffer; n = 0 succeeds without reading.
    bool take(std::size_t n, std::string& out) {
        while (buffer.size() < n)
            if (!fill()) return false;
        out = buffer.substr(0, n);
        buffer.erase(0, n);
        return true;
    }

    // Orderly close: FIN (after TLS's close notification), then read and drop what still
    // comes until the client closes.
    void closeOrderly() {
        if (ssl_) {
            // This only puts the close notification into the outgoing buffer; the flush sends it,
            // and it has to go before the FIN.
            SSL_shutdown(ssl_);
            flushTLS();
        }
        ::shutdown(fd_, SHUT_WR);
        // One deadline for the whole drain, so a client that keeps sending cannot extend it with
        // each read.
        auto end = Clock::now() + kLinger;
        while (Clock::now() < end) {
            buffer.clear();
            auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
            // Never below 1, because the deadline can pass after the loop's check and a negative
            // timeout would make poll wait without limit.
            if (!fill(static_cast<int>(std::max<long long>(left, 1)))) break;
        }
        ::close(std::exchange(fd_, -1));
    }

    // Abortive close: the client gets a reset.
    void reset() {
        // Lingering switched on with zero seconds makes close() discard unsent bytes and send a
        // reset instead of a FIN. No TLS close notification is sent either.
        linger hard{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(std::exchange(fd_, -1));
    }

private:
    static constexpr int kHandshakeLimitMs = 10000;

    // What OpenSSL wrote to its outgoing buffer goes to the socket.
    bool flushTLS() {
        // Has to follow each OpenSSL call that may write, since OpenSSL never touches the socket
        // itself.
        BIO* out = SSL_get_wbio(ssl_);
        char chunk[16 * 1024];
        while (BIO_ctrl_pending(out) > 0) {
            int n = BIO_read(out, chunk, sizeof chunk);
            if (n <= 0 || !sendRaw(std::string_view(chunk, static_cast<std::size_t>(n)))) return false;
        }
        return true;
    }

    // Bytes from the socket go to OpenSSL's incoming buffer; false as fill() says.
    bool feedTLS(int timeoutMs) {
        char chunk[16 * 1024];
        for (;;) {
            if (!wait(POLLIN, timeoutMs)) return false;
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            // One successful read is enough. If it brought only part of a TLS record, the caller's
            // next OpenSSL call asks for more and comes back here.
            if (n > 0) return BIO_write(SSL_get_rbio(ssl_), chunk, static_cast<int>(n)) == n;
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) return false;
        }
    }

    // Waits for the socket or the stop descriptor; a timeout of -1 means no limit. An interrupted
    // poll starts again with the full timeout.
    bool wait(short events, int timeoutMs) {
        pollfd fds[2] = {{fd_, events, 0}, {stopFd_, POLLIN, 0}};
        for (;;) {
            int n = ::poll(fds, 2, timeoutMs);
            if (n < 0 && errno == EINTR) continue;
            // Stopping wins even when the socket is ready too. An error or hangup on the socket
            // counts as ready, and the recv or send that follows finds out which it is.
            return n > 0 && fds[1].revents == 0;
        }
    }

    int fd_;
    int stopFd_;
    // Null until acceptTLS(); fill() and send() choose between the plain and the TLS path by it.
    SSL* ssl_ = nullptr;
};

// Gone covers a client that left and a server that is stopping, and ends the connection without a
// reply. Malformed comes with its reason in why, which is reported and sent back with status 400.
enum class Read { Ok, Gone, Malformed };

// Strips spaces and tabs only. The result points into the argument's characters and must not
// outlive them.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Whether a comma-separated header value has the token (any case).
bool hasToken(const std::optional<std::string>& value, std::string_view token) {
    // For "keep-alive, Close" and the token close, the first item fails and the second, trimmed,
    // matches. A missing header has no tokens.
    if (!value) return false;
    std::string_view rest = *value;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        if (equalsIgnoringCase(trim(rest.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

// Looks at the last item alone: "gzip, chunked" has chunked last, "chunked, gzip" does not.
// Position matters because only a final chunked coding marks where the body ends.
bool lastTokenIs(const std::optional<std::string>& value, std::string_view token) {
    if (!value) return false;
    std::string_view v = *value;
    auto comma = v.rfind(',');
    return equalsIgnoringCase(trim(comma == std::string_view::npos ? v : v.substr(comma + 1)), token);
}

Read readHead(Wire& wire, ReceivedRequest& r, std::string& why) {
    // An empty buffer and no more bytes is the normal end of a kept-alive connection, between two
    // requests. A pipelined request is already in the buffer and needs no read here.
    if (wire.buffer.empty() && !wire.fill()) return Read::Gone;
    if (!wire.takeThrough("\r\n\r\n", r.head, kMaxHead)) {
        if (wire.buffer.size() <= kMaxHead) return Read::Gone;  // the client left mid-head
        why = "request head longer than " + std::to_string(kMaxHead) + " bytes";
        return Read::Malformed;
    }
    std::string_view head(r.head);
    // Drops the final blank line, so lines are only separated by CRLF: in "GET / HTTP/1.1"
    // followed by one header, lineEnd is 14, and it is npos when there are no headers.
    head.remove_suffix(4);
    auto lineEnd = head.find("\r\n");
    r.requestLine = std::string(head.substr(0, lineEnd));
    auto sp1 = r.requestLine.find(' ');
    auto sp2 = sp1 == std::string::npos ? sp1 : r.requestLine.find(' ', sp1 + 1);
    // Exactly two spaces with something before and between them, then a version starting with
    // HTTP/. In "GET / HTTP/1.1" the spaces are at 3 and 5, which gives the method 3 characters
    // and the target 1.
    if (sp2 == std::string::npos || r.requestLine.find(' ', sp2 + 1) != std::string::npos ||
        r.requestLine.compare(sp2 + 1, 5, "HTTP/") != 0 || sp1 == 0 || sp2 == sp1 + 1) {
        why = "bad request line \"" + printable(r.requestLine) + "\"";
        return Read::Malformed;
    }
    r.method = r.requestLine.substr(0, sp1);
    r.target = r.requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    r.version = r.requestLine.substr(sp2 + 1);
    // Each round steps over the CRLF found last time. The last header has none after it, so
    // lineEnd becomes npos and the loop ends once that line is stored.
    while (lineEnd != std::string_view::npos) {
        head.remove_prefix(lineEnd + 2);
        lineEnd = head.find("\r\n");
        std::string_view line = head.substr(0, lineEnd);
        auto colon = line.find(':');
        std::string_view name = line.substr(0, colon);
        // Refusing blanks in the name rejects "Host : a" and also folded lines, which begin with a
        // space or tab.
        if (colon == std::string_view::npos || name.empty() || name.find_first_of(" \t") != std::string_view::npos) {
            why = "bad header line \"" + printable(line) + "\"";
            return Read::Malformed;
        }
        // Repeated headers are kept as separate entries in the order they arrived.
        r.headers.emplace_back(name, trim(line.substr(colon + 1)));
    }
    return Read::Ok;
}

// The whole text has to be a number that fits: "1a" in base 16 gives 26, while an empty text, a
// sign, "0x1a" and a value too large for size_t all fail.
bool parseNumber(std::string_view text, int base, std::size_t& out) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

Read readChunked(Wire& wire, ReceivedRequest& r, std::string& why) {
    for (;;) {
        std::string line;
        if (!wire.takeThrough("\r\n", line, kMaxHead)) return Read::Gone;
        // rawBody collects the bytes just as they came, with size lines, CRLFs and trailers; body
        // gets the chunk data alone.
        r.rawBody += line;
        std::string_view size = std::string_view(line).substr(0, line.size() - 2);
        // A chunk extension is ignored: "1a;name=x" is read as 1a, a chunk of 26 bytes.
        size = trim(size.substr(0, size.find(';')));
        std::size_t n = 0;
        if (!parseNumber(size, 16, n)) {
            why = "bad chunk size line \"" + printable(line) + "\"";
            return Read::Malformed;
        }
        if (n == 0) break;
        std::string data;
        // The CRLF after the data is taken along with it, so the next round starts at a size line.
        if (!wire.take(n + 2, data)) return Read::Gone;
        r.rawBody += data;
        if (data.compare(n, 2, "\r\n") != 0) {
            why = "chunk data not followed by CRLF";
            return Read::Malformed;
        }
        r.body.append(data, 0, n);
    }
    for (;;) {  // trailer fields, up to the empty line
        std::string line;
        if (!wire.takeThrough("\r\n", line, kMaxHead)) return Read::Gone;
        // Trailer fields are kept in rawBody only and are not added to the headers. Without
        // trailers, the first line read here is already the empty one.
        r.rawBody += line;
        if (line == "\r\n") return Read::Ok;
    }
}

Read readBody(Wire& wire, ReceivedRequest& r, std::string& why) {
    auto encoding = r.header("Transfer-Encoding");
    // Transfer-Encoding takes precedence; a Content-Length beside it is not looked at. Codings
    // before the final chunked are not undone, so a gzip body stays compressed in body.
    if (encoding) {
        r.chunked = lastTokenIs(encoding, "chunked");
        if (!r.chunked) {
            why = "request body framed by Transfer-Encoding \"" + printable(*encoding) + "\"";
            return Read::Malformed;
        }
        return readChunked(wire, r, why);
    }
    auto length = r.header("Content-Length");
    // Neither header means that the request has no body, so nothing more is read and the next
    // bytes belong to the next request.
    if (!length) return Read::Ok;
    std::size_t n = 0;
    if (!parseNumber(*length, 10, n)) {
        why = "bad Content-Length \"" + printable(*length) + "\"";
        return Read::Malformed;
    }
    if (!wire.take(n, r.rawBody)) return Read::Gone;
    r.body = r.rawBody;
    return Read::Ok;
}

// Supplies the phrase when a reply has no reason of its own. An unlisted status still gets a word,
// so the status line always has all its parts.
const char* reasonFor(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return "Status";
    }
}

bool named(const HeaderList& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return equalsIgnoringCase(h.first, name); });
}

// The first match wins when a name is repeated.
std::optional<std::string> valueOf(const HeaderList& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (equalsIgnoringCase(n, name)) return v;
    return std::nullopt;
}

// The body as it goes on the wire, in the pieces it is sent in.
std::vector<std::string> bodyPieces(const std::string& body, const Behaviour& b) {
    // With trickleBytes at 0 the body is one piece. A body of 10 bytes with trickleBytes 4 makes
    // pieces of 4, 4 and 2, and with chunked each piece is one chunk. An empty body makes no
    // pieces, apart from the final zero chunk when chunked.
    std::size_t size = b.trickleBytes ? b.trickleBytes : std::max<std::size_t>(body.size(), 1);
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < body.size(); at += size) {
        std::string piece = body.substr(at, size);
        if (b.chunked) {
            char line[32];
            // Chunk sizes are hexadecimal: a piece of 26 bytes gets the line "1a".
            std::snprintf(line, sizeof line, "%zx\r\n", piece.size());
            piece = line + piece + "\r\n";
        }
        pieces.push_back(std::move(piece));
    }
    if (b.chunked) pieces.emplace_back("0\r\n\r\n");
    return pieces;
}

// Sends the step's reply as its behaviour says; true when the connection stays open.
bool sendReply(ScriptedServer::Impl& server, Wire& wire, const Step& step, const ReceivedRequest& request,
               bool closeAfter) {
    const Reply& reply = step.reply;
    const Behaviour& b = step.behaviour;
    if (b.delay.count() > 0 && !wire.pause(b.delay)) return false;
    // Raw bytes go out untouched, without generated headers, and of the behaviour only the delay
    // applies. Closing afterwards marks the end, as nothing here knows how the raw reply is
    // framed.
    if (reply.raw) {
        wire.send(*reply.raw);
        wire.closeOrderly();
        return false;
    }
    bool statusHasBody = reply.status >= 200 && reply.status != 204 && reply.status != 304;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       (reply.reason.empty() ? reasonFor(reply.status) : reply.reason) + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    // A step that sets either header itself gets no generated one, so its value goes out even if
    // it disagrees with the body.
    if (statusHasBody && !named(reply.headers, "Content-Length") && !named(reply.headers, "Transfer-Encoding"))
        head += b.chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    head += "\r\n";
    if (!wire.send(head)) return false;

    std::vector<std::string> pieces;
    // A reply to HEAD keeps its framing header but sends no body.
    if (statusHasBody && request.method != "HEAD") pieces = bodyPieces(reply.body, b);
    // Counts body bytes as sent, chunk framing included, but not the head. A cutAfter of 0
    // therefore sends the head alone; without cutAfter the budget never runs out.
    std::size_t budget = b.cutAfter.value_or(std::numeric_limits<std::size_t>::max());
    std::size_t sent = 0;
    for (std::size_t i = 0; i < pieces.size() && budget > 0; ++i) {
        if (i > 0 && b.tricklePause.count() > 0 && !wire.pause(b.tricklePause)) return false;
        // The piece that crosses the budget is shortened: with pieces of 4 and cutAfter 6, 4 bytes
        // go out and then 2.
        std::string_view piece = std::string_view(pieces[i]).substr(0, budget);
        budget -= piece.size();
        // Finds the one piece that holds the stall position. With pieces of 4 and stallAt 6, the
        // second piece covers 4 to 7, so 2 of its bytes go out, then the pause, then the other 2.
        // A position at or past the end of what is sent never stalls.
        if (b.stallAt && *b.stallAt >= sent && *b.stallAt < sent + piece.size()) {
            std::size_t before = *b.stallAt - sent;
            if (!wire.send(piece.substr(0, before)) || !wire.pause(b.stall)) return false;
            // Reached only when the pause ran its full time; a stopping server has already
            // returned above.
            server.stallEnded();
            piece.remove_prefix(before);
            sent += before;
        }
        if (!wire.send(piece)) return false;
        sent += piece.size();
    }
    // The connection is cut even when the whole body fitted within the budget.
    if (b.cutAfter) {
        if (b.cut == Cut::Reset) wire.reset();
        else wire.closeOrderly();
        return false;
    }
    if (closeAfter || b.closeAfterReply || hasToken(valueOf(reply.headers, "Connection"), "close")) {
        wire.closeOrderly();
        return false;
    }
    return true;
}

// HTTP/1.0 closes unless keep-alive was asked for; later versions stay open unless the client says
// close.
bool clientWantsClose(const ReceivedRequest& r) {
    auto connection = r.header("Connection");
    if (hasToken(connection, "close")) return true;
    return r.version == "HTTP/1.0" && !hasToken(connection, "keep-alive");
}

// Builds a step for sendReply() with its behaviour left at the defaults. An empty reason is filled
// in from the status.
Step errorStep(int status, std::string reason, const std::string& text) {
    return {.reply = {.status = status, .reason = std::move(reason), .headers = {{"Content-Type", "text/plain"}},
                      .body = "scripted server: " + text + "\n"}};
}

}  // namespace

void serveConnection(ScriptedServer::Impl& server, int fd, int ordinal) {
    Wire wire(fd, server.stopFd);
    const std::string where = "connection " + std::to_string(ordinal);
    // The first byte is examined only when the server has TLS set up, and a plain client of such a
    // server is still served in plain text.
    const bool tls = server.tls && wire.opensTLS();
    if (tls && !wire.acceptTLS(server.tls->context())) return;  // the client's verdict, not ours to report
    for (;;) {
        ReceivedRequest request;
        request.connection = ordinal;
        request.tls = tls;
        std::string why;
        Read read = readHead(wire, request, why);
        if (read == Read::Gone) return;
        if (read == Read::Malformed) {
            server.problem(where + ": " + why);
            // The connection has to close, because after a broken head there is no telling where
            // the next request begins. No step has been claimed yet, so there is none to release.
            sendReply(server, wire, errorStep(400, "", why), request, true);
            return;
        }

        // From here on, each path that does not go on to answer with the claimed step must release
        // it: a body that fails to arrive, a malformed one and a mismatch all do.
        auto claimed = server.claim(request);
        const bool asksContinue = hasToken(request.header("Expect"), "100-continue");
        // Answered before its body is read, which then stays unread: the connection must close.
        const bool finalFirst =
            asksContinue && claimed && claimed->second.behaviour.expect100 == Expect100::FinalReplyFirst;
        // Sent even when no step was found, since the client may hold its body back until it sees
        // this and the body is read before the error reply.
        if (asksContinue && !finalFirst && !wire.send("HTTP/1.1 100 Continue\r\n\r\n")) read = Read::Gone;
        if (read == Read::Ok && !finalFirst) read = readBody(wire, request, why);
        if (read != Read::Ok) {
            if (claimed) server.release(claimed->first);
            if (read == Read::Malformed) {
                server.problem(where + ": " + why);
                sendReply(server, wire, errorStep(400, "", why), request, true);
            }
            return;
        }

        const bool close = finalFirst || clientWantsClose(request);
        // Stands when nothing was claimed. Otherwise mismatchOf() replaces it, and an empty string
        // then means that the request matched.
        std::string mismatch = "no step left for it";
        if (claimed) {
            ExpectedRequest expect = claimed->second.expect;
            // The body was never read, so comparing it would always fail for a step that expects
            // one. expect is a copy, and the claimed step keeps its own.
            if (finalFirst) expect.body.reset();
            mismatch = mismatchOf(expect, request);
            if (!mismatch.empty()) {
                mismatch = "step " + std::to_string(claimed->first) + ": " + mismatch;
                server.release(claimed->first);
            }
        }
        if (!mismatch.empty()) {
            server.record(request, mismatch);
            if (!sendReply(server, wire, errorStep(500, "Scripted Server Mismatch", mismatch), request, close)) return;
            // The body has been read in full unless close was set, so the connection can carry on
            // with the next request after the error reply.
            continue;
        }
        request.step = claimed->first;
        // Recorded before the reply goes out, so a test that has received the reply already finds
        // the request on record.
        server.record(request);
        if (!sendReply(server, wire, claimed->second, request, close)) return;
    }
}

}  // namespace kvxtest
