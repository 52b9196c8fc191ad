// The request engine: one HTTP or WebDAV exchange (a method on a URI of a session), run as a
// run-loop based operation. It sends the request through the HTTP stream service, follows
// redirects and answers challenges by starting further attempts (the session builds each),
// and hands the final response's body, chunk by chunk, to the body readers that accept its
// status. A status of 400 or above is no error of the engine: the request ends without one
// and the caller judges httpStatusCode().
//
// Threads. dispatch runs the whole exchange in the calling thread: the stream is scheduled on
// that thread's run loop in KVX_AYOperationRunLoopMode and every stream event, body-stream
// call, reader call and notification happens there, while dispatch waits in
// runOperationWithTimeOut. dispatch returns once the request has ended; the ended
// notification is posted once, by that thread, before dispatch returns. Run it through the
// pool (op->async()->call(&KVX_DAVRequest::dispatch)), where the session may hold it back, or
// directly. An abort from another thread reaches the request as an event in its own thread.
// The results (status, headers, counters) are meant to be read after the end or from the
// request's own notifications; the counters may be read from any thread at any time.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "async/AYOperation.h"
#include "async/AYProxy.h"  // op->async()->call(&KVX_DAVRequest::dispatch)
#include "dav/DAVRequestBody.h"
#include "dav/DAVSession.h"
#include "platform/Data.h"
#include "platform/HTTPMessage.h"
#include "platform/HTTPStream.h"
#include "platform/URL.h"
#include "platform/URLUtilities.h"
#include "platform/Value.h"

class KVX_DAVRequest;
class KVX_DAVChallenge;

// ---- Header names ----
extern const char* const KVX_DAVAuthorizationHeader;       // "Authorization"
extern const char* const KVX_DAVBasicAuthHeader;           // "Basic"
extern const char* const KVX_DAVConnectionHeader;          // "Connection"
extern const char* const KVX_DAVContentLengthHeader;       // "Content-Length"
extern const char* const KVX_DAVContentRangeHeader;        // "Content-Range"
extern const char* const KVX_DAVContentTypeHeader;         // "Content-Type"
extern const char* const KVX_DAVDepthHeader;               // "Depth"
extern const char* const KVX_DAVHostHeader;                // "Host"
extern const char* const KVX_DAVIfHeader;                  // "If"
extern const char* const KVX_DAVIfModifiedSinceHeader;     // "If-Modified-Since"
extern const char* const KVX_DAVLocationHeader;            // "Location"
extern const char* const KVX_DAVLockTokenHeader;           // "Lock-Token"
extern const char* const KVX_DAVProxyAuthorizationHeader;  // "Proxy-Authorization"
extern const char* const KVX_DAVRangeHeader;               // "Range"
extern const char* const KVX_DAVRealmHeader;               // "Realm"
extern const char* const KVX_DAVServerHeader;              // "Server"
extern const char* const KVX_DAVTimeoutHeader;             // "Timeout"
extern const char* const KVX_DAVUserAgentHeader;           // "User-Agent"
extern const char* const KVX_DAVXSourceIdHeader;           // "X-Source-Id"
extern const char* const KVX_DAVLastModifiedHeader;        // "Last-Modified"

// ---- Methods ----
extern const char* const KVX_DAVCOPYMethod;       // "COPY"
extern const char* const KVX_DAVDELETEMethod;     // "DELETE"
extern const char* const KVX_DAVGETMethod;        // "GET"
extern const char* const KVX_DAVHEADMethod;       // "HEAD"
extern const char* const KVX_DAVLOCKMethod;       // "LOCK"
extern const char* const KVX_DAVMKCOLMethod;      // "MKCOL"
extern const char* const KVX_DAVMOVEMethod;       // "MOVE"
extern const char* const KVX_DAVPOSTMethod;       // "POST"
extern const char* const KVX_DAVPROPFINDMethod;   // "PROPFIND"
extern const char* const KVX_DAVPROPPATCHMethod;  // "PROPPATCH"
extern const char* const KVX_DAVPUTMethod;        // "PUT"
extern const char* const KVX_DAVUNLOCKMethod;     // "UNLOCK"

// ---- Notifications (sent as the request's own, so they reach its parent or notification
// delegate at once in the request's thread) and their keys ----
extern const char* const KVX_DAVAcceptingHeadersNotification;   // response head taken: status, content length, headers
extern const char* const KVX_DAVRequestReadDataNotification;    // a body chunk was read: chunk, read length, content length, headers
extern const char* const KVX_DAVRequestPutDataNotification;     // a piece of the body went out: put length, request length
extern const char* const KVX_DAVRequestCompletionNotification;  // exported; never posted (the end is the operation's)
extern const char* const KVX_DAVResponseHTTPStatus;             // number: the status code
extern const char* const KVX_DAVResponseContentLength;          // number: Content-Length, -1 when unknown
extern const char* const KVX_DAVResponseHeaders;                // dictionary: the response's header fields
extern const char* const KVX_DAVResponseDataChunk;              // data: the chunk
extern const char* const KVX_DAVResponseReadLength;             // number: body bytes read so far
extern const char* const KVX_DAVRequestPutLength;               // number: body bytes handed out so far
extern const char* const KVX_DAVRequestContentLength;           // number: the body's length

// ---- Status-line keys; exported, not used here ----
extern const char* const KVX_DAVStatusMajorVersion;  // "DAVStatusMajorVersion"
extern const char* const KVX_DAVStatusMinorVersion;  // "DAVStatusMinorVersion"
extern const char* const KVX_DAVStatusCode;          // "DAVStatusCode"
extern const char* const KVX_DAVStatusClass;         // "DAVStatusClass"
extern const char* const KVX_DAVStatusReason;        // "DAVStatusReason"

// Marks the request sets (only 1 and the body stream's open are notified).
enum : int32_t {
    KVX_DAVMarkStreamOpened = 1,   // an attempt's stream opened (notified)
    KVX_DAVMarkBodySent = 2,       // the body stream opened (notified), or a piece went out
    KVX_DAVMarkHeadersTaken = 3,   // the response head was taken and the readers chosen
    KVX_DAVMarkBodyRead = 4,       // a chunk went to the readers
};

// Receives the body of the final response of a request. Both calls come in the request's
// thread. A reader that cannot use what it got sets the request's error (setError); the
// request then ends with it and later readers do not see the chunk.
class DAVResponseBodyReader {
public:
    virtual ~DAVResponseBodyReader() = default;
    // request:acceptResponseWithHTTPStatusCode: once per final response; true to receive its body.
    virtual bool request(KVX_DAVRequest& request, int32_t statusCode) { return false; }
    // request:readResponseBody: each chunk in order, then once with none at the end of a
    // complete body (never after a failure).
    virtual void request(KVX_DAVRequest& request, const std::shared_ptr<const KVX_Data>& chunk) {}
    // Whether the reader is done with a chunk when request(request, chunk) returns: it keeps
    // neither the chunk nor its bytes, and does nothing there but use the bytes and, when it
    // cannot, set the request's error. Once the body has begun, if every reader of it says so
    // and nobody listens for the data notifications, the rest of the body goes to the readers
    // as it arrives, from inside the transfer and without the stream's copy of it; a chunk
    // kept anyway is empty after the call.
    virtual bool usesChunksInPassing() const { return false; }
};

// What the engine asks of the reader a multistatus request keeps in its information store
// under "_DAVMultiStatusBodyReaderInfo": a complete multistatus body followed by a bad
// trailer still succeeds when the reader made at least one response of it.
class DAVMultiStatusResponses {
public:
    virtual ~DAVMultiStatusResponses() = default;
    virtual bool hasResponses() const = 0;
};

class KVX_DAVRequest : public KVX_AYOperation {
public:
    // Makes sure the session class is initialised; every factory calls it.
    static void initialize();

    // The URI is percent-escaped here ('/a b/c?x' is sent as '/a%20b/c%3Fx'). This is also the
    // path form (requestWithSession:method:path:). None when the session is none.
    [[nodiscard]] static std::shared_ptr<KVX_DAVRequest> requestWithSession(std::shared_ptr<KVX_DAVSession> session,
                                                                          std::string method, std::string_view uri);
    // A new session for the URL, and the URL's request URI as it is written (already
    // escaped, so never escaped again). None when no session can be made for the URL.
    [[nodiscard]] static std::shared_ptr<KVX_DAVRequest> requestWithURL(const std::shared_ptr<KVX_URL>& url,
                                                                      std::string method);
    // Tells the session's adapters first.
    ~KVX_DAVRequest() override;

    // ---- Configuration, before dispatch ----
    // setHeader:withValue: a later value for the same name (in any case) replaces the earlier
    // one. Values holding CR, LF or NUL make the request fail unsent.
    void setHeader(std::string name, std::string value);
    const KVX_Dictionary& requestHeaders() const { return _requestHeaders; }
    // The request holds the buffer itself, not a copy. An empty buffer sends no body.
    void setRequestBodyWithData(std::shared_ptr<const KVX_Data> data);
    // setRequestBodyWithString:encoding: false, and no body, when the text cannot be
    // converted to that encoding.
    bool setRequestBodyWithString(std::string_view text, KVX_StringEncoding encoding);
    const std::shared_ptr<const KVX_Data>& requestBodyData() const { return _requestBodyData; }
    // A body read as it is sent (a file, generated bytes), in place of a buffer; the request
    // holds the source. A source of length 0 sends no body.
    void setRequestBodySource(std::shared_ptr<DAVRequestBodySource> source);
    const std::shared_ptr<DAVRequestBodySource>& requestBodySource() const { return _requestBodySource; }
    void addResponseBodyReader(std::shared_ptr<DAVResponseBodyReader> reader);
    // "If": "(<token>)" (lock headers, DAVLockHeaders.cpp).
    void grantRequestWithLockToken(const std::string& token);
    // "If": "(<A>) () (<B>)" for [A, none, B]; an empty list sets nothing.
    void grantRequestWithLockTokens(const std::vector<std::optional<std::string>>& tokens);
    // setUsername:andPassword: of the session.
    void setUsername(std::optional<std::string> username, std::optional<std::string> password);
    std::optional<std::string> username() const;
    std::optional<std::string> password() const;

    // ---- Running ----
    // Runs the exchange in the calling thread; returns when the request has ended. A request
    // dispatched again starts afresh: the previous run's responses and counts are forgotten.
    void dispatch();
    // Called first by dispatch; a subclass may set an error here to end the request unsent.
    virtual void initBeforeDispatch() {}
    bool isRunLoopBased() const override { return true; }
    // Closes the body stream and, on an error, hands the stream back to the session.
    void endOperationWithError(const std::shared_ptr<KVX_AYError>& error) override;

    // ---- Results ----
    const std::shared_ptr<KVX_DAVSession>& session() const { return _session; }
    const std::string& method() const { return _method; }
    const std::string& uri() const { return _uri; }
    [[nodiscard]] std::shared_ptr<KVX_URL> url() const;
    uint32_t httpStatusCode() const { return _httpStatusCode; }
    const std::optional<std::string>& httpStatus() const { return _httpStatus; }
    // The last response's fields; a name sent several times holds its values joined by ", ".
    const std::optional<KVX_Dictionary>& responseHeaders() const;
    int64_t responseContentLength() const { return _contentLength; }
    int64_t readLength() const { return _readLength; }
    int64_t requestLength() const { return _requestLength; }
    int64_t putLength() const { return _putLength; }
    int64_t operationProgress() const override { return _readLength; }
    int64_t operationTotal() const override { return _contentLength; }
    std::vector<std::shared_ptr<DAVResponseBodyReader>> acceptingReaders() const { return _acceptingReaders; }
    // "<[Request %p] %@ %@ (for %@)>"
    std::string description() const override;

    // ---- Used by the session and the authentication ----
    const std::shared_ptr<KVX_HTTPMessage>& lastRequestMessage() const { return _requestMessage; }
    const std::shared_ptr<KVX_HTTPMessage>& lastResponseMessage() const { return _responseMessage; }
    // Why the last attempt's exchange failed, in the transfer library's words, when its
    // error came from the stream; "" otherwise. For people: the error's domain and code are
    // what to act on.
    const std::string& streamErrorDescription() const { return _streamErrorDescription; }
    // The number of earlier calls with that code in this run (0 the first time); each call counts.
    int32_t attemptForHTTPCode(int32_t code);
    // A new stream for the message: the request's headers copied in, and the body with its
    // "Content-Length" when there is one. None when no stream can be made.
    [[nodiscard]] virtual std::shared_ptr<KVX_HTTPStream> newStreamWithRequestMessage(
        const std::shared_ptr<KVX_HTTPMessage>& message);
    // The stored answer that the current message carries, so that a 401 to it can tell a
    // different stored answer from the one that failed.
    const std::shared_ptr<KVX_DAVChallenge>& _sentChallenge() const { return _sentChallengeValue; }
    void _setSentChallenge(std::shared_ptr<KVX_DAVChallenge> challenge) { _sentChallengeValue = std::move(challenge); }

protected:
    KVX_DAVRequest() = default;
    [[nodiscard]] bool initWithSession(std::shared_ptr<KVX_DAVSession> session, std::string method,
                                       std::string_view uri);
    [[nodiscard]] bool initWithURL(const std::shared_ptr<KVX_URL>& url, std::string method);

private:
    friend class KVX__DAVRequestBodyStream;
    [[nodiscard]] bool _initWithEscapedURI(std::shared_ptr<KVX_DAVSession> session, std::string method,
                                           std::string uri);
    // Starts an attempt; true when its stream is open.
    [[nodiscard]] bool _initHTTPRequest();
    // Takes the response head; false when the current stream's events must stop.
    [[nodiscard]] bool _computeHeaders();
    void _readStreamEvent(KVX_HTTPStream& stream, KVX_HTTPStreamEvent event);
    void _bytesAvailable();
    // The body's bytes from here on straight to the readers (usesChunksInPassing), if they can.
    void _passBodyToReadersIfTheyCan();
    // Inside the transfer: one piece of the body to every reader; false when one failed.
    bool _passBodyPiece(const uint8_t* bytes, size_t length);
    // The chunk to every accepting reader, counted as read; false when one set the error.
    bool _giveReadersChunk(const std::shared_ptr<const KVX_Data>& chunk);
    void _endEncountered();
    void _errorOccurred();
    void _forgetPreviousRun();
    void _releaseBodyStream();
    // The response fields: as a dictionary, or (head) made from it when first asked for.
    void _setHeaders(std::optional<KVX_Dictionary> headers, std::shared_ptr<const KVX_HTTPMessage> head);
    // _headers as one shared value, made on the first notification that carries it.
    const KVX_Value& _headersForNotifications();

    // The body stream's calls, in the request's thread.
    bool _bodyStreamOpen();
    ssize_t _bodyStreamRead(uint8_t* buffer, size_t length, bool& atEOF);
    bool _bodyStreamCanRead() const;
    bool _bodyStreamRewind();

    std::shared_ptr<KVX_HTTPMessage> _requestMessage;
    std::shared_ptr<KVX_HTTPMessage> _responseMessage;
    std::string _streamErrorDescription;
    std::shared_ptr<KVX_HTTPStream> _readStream;
    std::shared_ptr<KVX_HTTPBodyStream> _bodyStream;
    std::shared_ptr<KVX_DAVSession> _session;
    std::string _method;
    std::string _uri;
    std::vector<std::shared_ptr<DAVResponseBodyReader>> _bodyReaders;
    std::vector<std::shared_ptr<DAVResponseBodyReader>> _acceptingReaders;
    KVX_Dictionary _requestHeaders;
    // The fields as a dictionary, made from the head when first asked for (most callers never
    // ask); the lock keeps two readers of a finished request from both making it.
    mutable std::mutex _headersLock;
    mutable std::optional<KVX_Dictionary> _headers;
    mutable std::shared_ptr<const KVX_HTTPMessage> _headersPending;  // the head _headers is still to be made from
    KVX_Value _headersValue;  // _headers as one shared value, once a notification needed it
    std::optional<std::string> _httpStatus;
    std::atomic<uint32_t> _httpStatusCode{0};
    std::map<int32_t, int32_t> _attemptDictionary;
    std::shared_ptr<const KVX_Data> _requestBodyData;
    std::shared_ptr<DAVRequestBodySource> _requestBodySource;
    std::atomic<int64_t> _contentLength{-2};
    std::atomic<int64_t> _readLength{-1};
    std::atomic<int64_t> _requestLength{-2};
    std::atomic<int64_t> _putLength{-1};
    std::shared_ptr<KVX_DAVChallenge> _sentChallengeValue;
    std::thread::id _runThread;  // the thread of the current dispatch; events must come there
    bool _adaptersTold = false;
    bool _bodyInPassing = false;     // the current stream gives the body to the readers directly
    bool _passingReaderFailed = false;  // and a reader failed on a piece: the request has its error
};
