// The inside of KVX_HTTPStream (not installed): the libcurl side, which HTTPStreamCurl.cpp
// alone talks to curl for, and the pure helpers both sides and the tests use.
//
// One curl easy handle per stream (a transfer); one curl multi handle per run loop and mode
// (a scheduler), whose sockets are file-descriptor watchers and whose timer is one run-loop
// timer in that mode. Everything here runs in the loop's thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/HTTPMessage.h"
#include "platform/HTTPStream.h"

class KVX_RunLoop;

// ---- Pure helpers

// curl's timer callback value as the interval to arm a run-loop timer with, in seconds:
// none (negative) disarms; 0 arms for the loop's next pass (never disarms); any other value
// replaces the previous deadline.
std::optional<double> KVX__timerIntervalForCurlTimeout(long timeoutMs);

// The receive low-water mark (SO_RCVLOWAT) for a connection whose body arrives at
// bytesPerSecond with `remaining` bytes of it still to read, into a socket buffer of
// receiveBuffer bytes: 1 (woken for every arrival) unless 2 ms of the body at that rate make
// at least 32 KiB; then that much, rounded down to a power of two, at most 256 KiB, a quarter
// of the buffer, and half of what remains beyond a TLS record, so the body's last bytes never
// wait on it.
int KVX__receiveLowWater(double bytesPerSecond, int64_t remaining, int receiveBuffer);

// What a failed transfer's CURLcode means as a stream-error pair. osErrno: CURLINFO_OS_ERRNO;
// requestSent: the connection was up and the request went out; inTrailer: the failure came
// while reading the trailer section of a complete chunked body.
KVX_StreamError KVX__streamErrorForCurlResult(int curlCode, long osErrno, bool requestSent, bool inTrailer);

// The URL a transfer gives curl, as curl reads its parts back ("url=... scheme=... user=...
// password=... host=... port=... path=... query=... fragment=...", "-" for a part it lacks), or
// "refused". Made as a transfer makes it: a URL on the thread's previous origin reuses that
// origin's parse.
std::string KVX__curlURLParts(const std::string& text);

// Codes KVX_HTTPStream sets itself (the CURLcodes of the same meaning).
inline constexpr int32_t KVX__kCurlRefusedRequest = 43;  // CURLE_BAD_FUNCTION_ARGUMENT
inline constexpr int32_t KVX__kCurlBodyFailed = 26;      // CURLE_READ_ERROR
inline constexpr int32_t KVX__kCurlAbandoned = 42;       // CURLE_ABORTED_BY_CALLBACK

// Why the request cannot go out as it stands, in words fit for the log (header names, never
// values); none when it can.
std::optional<std::string> KVX__HTTPRequestProblem(const KVX_HTTPMessage& request, bool hasBodyStream);

// Assembles the response head from the header lines curl hands over, one at a time, CRLF
// included: interim 1xx heads are dropped, lines after a complete head are trailers.
class KVX__HTTPHeadParser {
public:
    enum class Line {
        Field,    // part of a head not yet complete
        Interim,  // the blank line ending a 1xx head: dropped
        Final,    // the blank line ending the final head: head() is ready
        Trailer,  // a trailer line, after the final head
        Bad,      // not HTTP: a malformed status line, a field without a colon
    };
    Line feed(std::string_view line);
    bool complete() const { return complete_; }
    // The final head once complete, else none.
    std::shared_ptr<KVX_HTTPMessage> head() const { return complete_ ? head_ : nullptr; }
    void reset();

private:
    std::shared_ptr<KVX_HTTPMessage> head_;
    bool building_ = false, complete_ = false;
    std::string version_, statusLine_;
    int code_ = 0;
    KVX_HTTPMessage::HeaderFields fields_;
};

// ---- What a transfer tells its stream

// Called in the loop's thread. The transfer... methods run inside curl: they record and
// return, and never call curl, run the loop or call the stream's handler.
class KVX__HTTPTransferDelegate {
public:
    virtual ~KVX__HTTPTransferDelegate() = default;

    // The connection (and tunnel) is up; the request goes out next. Again after curl retried
    // on a new connection.
    virtual void transferConnected() = 0;
    enum class HeaderVerdict { Take, TakeTrailer, Refuse };  // Refuse fails the transfer: (4, -1)
    virtual HeaderVerdict transferHeaderLine(std::string_view line) = 0;
    // Body bytes: Take, Pause (takes none of them and pauses receiving until
    // resumeReceiving()) or Refuse (fails the transfer: (20, 23)).
    enum class ReceiveVerdict { Take, Pause, Refuse };
    virtual ReceiveVerdict transferReceived(const char* data, size_t length) = 0;
    static constexpr ssize_t kPullPause = -1, kPullFailed = -2;
    // Fills buffer with request body bytes: the count, 0 at the end of the body, kPullPause
    // (nothing now; resumeSending() asks again) or kPullFailed.
    virtual ssize_t transferPullBody(char* buffer, size_t length) = 0;
    // The body from its first byte again; false when that cannot be.
    virtual bool transferRewindBody() = 0;

    // After curl returned: the transfer ended, with error (0, 0) on success.
    virtual void transferEnded(KVX_StreamError error, const std::string& curlMessage) = 0;
    // After curl returned: hand pending events to the handler.
    virtual void transferDeliverEvents() = 0;
};

// ---- Schedulers and transfers

// The multi handle of a run loop and mode, shared by the streams scheduled there.
class KVX__HTTPScheduler;

// The calling thread's scheduler for its loop and mode, made on first use. The thread keeps
// the last one it used, idle and without sources in the loop once no stream holds it, for
// its next stream.
std::shared_ptr<KVX__HTTPScheduler> KVX__HTTPSchedulerForRunLoop(const std::shared_ptr<KVX_RunLoop>& loop,
                                                                 const std::string& mode);
// Calls the delegate's transferDeliverEvents() at the loop's next pass in the mode.
void KVX__HTTPSchedulerRequestDelivery(KVX__HTTPScheduler& scheduler,
                                       std::weak_ptr<KVX__HTTPTransferDelegate> delegate);

struct KVX__HTTPTransferRequest {
    std::string url;                            // absolute http or https URL
    std::string method;
    std::vector<std::string> headerLines;       // "Name: value" (or "Name;" for an empty value)
    std::vector<std::string> proxyHeaderLines;  // to the proxy only
    bool hasBody = false;
    std::optional<int64_t> bodyLength;          // none: sent chunked
    bool persistent = true;
    std::string proxyURL;                       // empty: connect directly
    bool tunnel = false;                        // CONNECT through the proxy
    std::vector<std::string> caFiles;           // trusted besides the system store
};

// One request through curl. Made unscheduled; runs once started on a scheduler.
class KVX__HTTPTransfer {
public:
    // None, with error set, when curl refuses the request (its URL, say).
    [[nodiscard]] static std::unique_ptr<KVX__HTTPTransfer> transferWithRequest(const KVX__HTTPTransferRequest& request,
                                                                               KVX__HTTPTransferDelegate& delegate,
                                                                               KVX_StreamError& error);
    // Stops it, if it runs.
    ~KVX__HTTPTransfer();

    void start(std::shared_ptr<KVX__HTTPScheduler> scheduler, std::weak_ptr<KVX__HTTPTransferDelegate> delegate);
    bool isRunning() const;
    // Gives up a running transfer; its delegate hears nothing more. Within curl, the handle
    // leaves the multi once curl has returned.
    void stop();
    // Undo a pause that transferReceived or transferPullBody asked for; nothing otherwise.
    void resumeReceiving();
    void resumeSending();

    struct Easy;

private:
    KVX__HTTPTransfer() = default;
    std::unique_ptr<Easy> easy_;
    std::shared_ptr<KVX__HTTPScheduler> scheduler_;
};
