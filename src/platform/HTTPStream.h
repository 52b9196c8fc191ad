// HTTP response streams: one request message out (with a body pulled from a body stream,
// if any), its response head and body in, driven by a thread's run loop over libcurl's
// multi-socket interface.
//
// Threads. A stream is used by one thread at a time. While it is scheduled, only the thread
// of its run loop may call it (debug builds check this). A stream that is closed, or not
// scheduled, may be handed to another thread and used or destroyed there.
//
// Events reach the event handler in the loop's thread, from that loop, while it runs in the
// stream's mode; never from inside a call on the stream (open, read, close, ...). The handler
// may read, close or unschedule the stream, release it, and open other streams.
//
// Connections, DNS answers and TLS sessions are shared by the streams of a thread: a stream to
// a server whose previous stream in that thread has ended reuses that stream's connection.
// Threads keep connections of their own (libcurl cannot share one cache between threads that
// run transfers at the same time).
// A connection the server closed while it was idle is replaced without failing the request.
// Redirects and authentication challenges are reported by their status, never followed or
// answered here. Only http and https are spoken; TLS peers and host names are always verified.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Data.h"
#include "platform/HTTPMessage.h"
#include "platform/Object.h"
#include "platform/Value.h"

class KVX_RunLoop;

enum class KVX_HTTPStreamEvent {
    // The connection (and any proxy tunnel) is up and the request is going out. Once, before
    // any other event but ErrorOccurred.
    OpenCompleted,
    // The response head is available and at least one body byte can be read. Again after a
    // read() that leaves bytes, and when more bytes arrive (unless a body sink takes them).
    HasBytesAvailable,
    // The stream failed; error() says why. Once, after every byte received before the failure
    // has been read; nothing follows.
    ErrorOccurred,
    // The response is complete and every byte of it has been read. Once; nothing follows.
    EndEncountered,
};

// Error domains; each line says when the code comes and whether trying again can help.
inline constexpr int32_t KVX_StreamErrorDomainPOSIX = 1;  // errno of the failed socket call: ECONNREFUSED
                                                          // (nothing listens), ECONNRESET (the peer reset the
                                                          // connection, also mid-body), ETIMEDOUT, EHOSTUNREACH,
                                                          // ENETUNREACH. Later may help.
inline constexpr int32_t KVX_StreamErrorDomainOSStatus = 2;  // not produced on Linux.
inline constexpr int32_t KVX_StreamErrorDomainHTTP = 4;   // -1 only: the response could not be parsed (status
                                                          // line, header, or a bad trailer after a complete body).
                                                          // Retrying rarely helps.
inline constexpr int32_t KVX_StreamErrorDomainNetDB = 12;  // resolver code; EAI_NONAME: the host name is unknown.
                                                           // Helps only once DNS changes.
inline constexpr int32_t KVX_StreamErrorDomainCurl = 20;  // the CURLcode of any other failure, among them:
                                                          // 18 the body was cut short (fewer bytes than announced);
                                                          // 56 receiving failed (a broken chunk);
                                                          // 52 the server closed without answering;
                                                          // 60 the server's certificate is not trusted;
                                                          // 35 the TLS handshake failed;
                                                          // 77 an extra CA file cannot be read;
                                                          // 43 refused before sending: a method or header name
                                                          //    that is not a token, a header value with CR, LF or
                                                          //    NUL, a bad Content-Length (never retry);
                                                          // 26 the body stream failed or did not open;
                                                          // 65 the body had to go again on a new connection (a
                                                          //    reused one died under it) and cannot rewind;
                                                          // 42 the stream was unscheduled before its end.
inline constexpr int32_t KVX_StreamErrorUnparsableResponse = -1;  // the code of domain 4

// The error of a failed stream as (domain, code); (0, 0) while it has not failed.
struct KVX_StreamError {
    int32_t domain = 0;
    int32_t code = 0;
    bool operator==(const KVX_StreamError&) const = default;
};

// A pull source of a request body. Its methods are called in the thread of the stream's run
// loop, read and rewind from inside the transfer: they must not call the HTTP stream, other
// than resumeBodyStream(), and must not run the loop. An exception counts as a failure.
// description() names it in the log.
class KVX_HTTPBodyStream : public KVX_Object {
public:
    // At the stream's open(); false fails the open.
    virtual bool open() = 0;
    // Whether bytes can be read now. False before the end holds the upload until the stream's
    // resumeBodyStream() is called.
    virtual bool canRead() = 0;
    // Up to length bytes into buffer: the count, or negative on a failure. Sets atEOF once the
    // last byte has been given (with it or with a later call); 0 without atEOF holds the
    // upload as canRead() false does.
    virtual ssize_t read(uint8_t* buffer, size_t length, bool& atEOF) = 0;
    // Starts over from the first byte, so the body can be sent again on a new connection when
    // a reused one died under the request; false (the default) when it cannot.
    virtual bool rewind() { return false; }
    // Once, when the HTTP stream that opened it closes.
    virtual void close() {}
};

class KVX_HTTPStream : public KVX_Object {
public:
    using EventHandler = std::function<void(KVX_HTTPStream& stream, KVX_HTTPStreamEvent event)>;
    static constexpr size_t kDefaultBufferLimit = 4 * 1024 * 1024;

    // A stream for the request; none when it is not a request message with an http or https
    // URL. The message is read when the stream is opened, not before. With a body stream the
    // body's length is the message's Content-Length, or unknown (sent chunked) without one.
    [[nodiscard]] static std::shared_ptr<KVX_HTTPStream> streamWithRequest(
        std::shared_ptr<KVX_HTTPMessage> request, std::shared_ptr<KVX_HTTPBodyStream> body = nullptr);

    // Settings read by open(). Persistent connections are on by default; off, the connection
    // is closed after this response.
    void setPersistentConnection(bool persistent);
    // Proxy settings (keys in platform/SystemFacts.h); KVX_proxyRouteForURL picks the proxy
    // for the request's URL, tunnelling https. Without settings, or when none applies, the
    // stream connects directly, whatever the environment says. A "Proxy-Authorization" header
    // of the message goes to the proxy only (for https, on the CONNECT request).
    void setProxySettings(std::optional<KVX_Dictionary> settings);
    // A PEM file of CA certificates trusted in addition to the system's; the file named by
    // SSL_CERT_FILE, when that is set, is trusted in addition too.
    void setCAFile(std::optional<std::string> path);
    // How many received bytes are held for read() before receiving pauses (at least 1; one
    // network read more may be held). Memory stays within a few times it (in blocks
    // of at most 4 MiB) whatever the body's size.
    void setBufferLimit(size_t bytes);

    // None removes the handler. Closing the stream removes it too.
    void setEventHandler(EventHandler handler);
    // Body bytes as they arrive, in place of reads: once a sink is set, the bytes that arrive go
    // to it from inside the transfer, without being copied into the stream's buffer, after the
    // bytes held already (which may also still be read until then). bytes is good only during
    // the call: the sink must not keep it, call the stream or run the loop. false stops the
    // transfer and drops what is still held: the stream fails with (20, 23). The end and errors
    // still come as events. None
    // removes the sink; closing the stream removes it too.
    using BodySink = std::function<bool(const uint8_t* bytes, size_t length)>;
    void setBodySink(BodySink sink);

    // Schedules on the calling thread's own run loop for a mode (or KVX_RunLoopCommonModes);
    // a stream is scheduled in one loop and mode at a time. Events are held while it is not
    // scheduled. Unscheduling a stream whose response has not ended gives up the transfer
    // (error (20, 42)); bytes already received can still be read.
    void scheduleInRunLoop(const std::shared_ptr<KVX_RunLoop>& loop, const std::string& mode);
    void unscheduleFromRunLoop(const std::shared_ptr<KVX_RunLoop>& loop, const std::string& mode);

    // Starts the request; the transfer runs while the stream is scheduled. False when the
    // stream was opened before, its request cannot be sent (a header value with CR, LF or
    // NUL, say: logged by header name) or its body stream did not open; error() then says
    // why and no event follows.
    [[nodiscard]] bool open();
    // Up to maxLength received body bytes: the count; 0 when nothing can be read now (at the
    // end: nothing is left); negative when the stream failed with nothing left, or is not open.
    ssize_t read(uint8_t* buffer, size_t maxLength);
    // The same without copying: the bytes in place, shared with the stream's buffer and
    // never changed, however long data is kept (it holds up to one received block, not the
    // buffer's memory as a whole). Fewer than maxLength when the bytes held are not in one
    // piece, though more are held. data is none when the answer is not positive.
    ssize_t readData(size_t maxLength, std::shared_ptr<const KVX_Data>& data);
    bool hasBytesAvailable() const;
    // Body bytes received and not read yet.
    size_t bufferedByteCount() const;
    // Ends the transfer (closing its connection when the response has not ended), closes the
    // body stream and drops the handler and the schedule. No event follows; calling it again
    // does nothing. The destructor closes.
    void close();
    // Tells a stream whose body stream could not give bytes to ask it again.
    void resumeBodyStream();

    // The final response head (interim 1xx heads are skipped) once it has arrived: status
    // code, status line, every field, and the request's URL; none before.
    std::shared_ptr<KVX_HTTPMessage> responseHeader() const;
    KVX_StreamError error() const;
    // What the transfer library said of the failure ("SSL certificate problem: unable to get
    // local issuer certificate"); "" while the stream has not failed or when it said nothing.
    std::string errorDescription() const;

    // Method and URL without user information or query.
    std::string description() const override;
    ~KVX_HTTPStream() override;

    struct Impl;

private:
    KVX_HTTPStream() = default;
    std::shared_ptr<Impl> impl_;
};
