// The life of one exchange: dispatch, the attempts, the stream's events, the body going out
// and coming in, and the end. The session builds each attempt (DAVSession.cpp), with its
// redirect rules (DAVRedirect.cpp) and authentication (DAVAuthentication.cpp).
#include "dav/DAVRequest.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "dav/DAVMultiStatusBodyReader.h"
#include "platform/Exception.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/Thread.h"

const char* const KVX_DAVAuthorizationHeader = "Authorization";
const char* const KVX_DAVBasicAuthHeader = "Basic";
const char* const KVX_DAVConnectionHeader = "Connection";
const char* const KVX_DAVContentLengthHeader = "Content-Length";
const char* const KVX_DAVContentRangeHeader = "Content-Range";
const char* const KVX_DAVContentTypeHeader = "Content-Type";
const char* const KVX_DAVDepthHeader = "Depth";
const char* const KVX_DAVHostHeader = "Host";
const char* const KVX_DAVIfHeader = "If";
const char* const KVX_DAVIfModifiedSinceHeader = "If-Modified-Since";
const char* const KVX_DAVLocationHeader = "Location";
const char* const KVX_DAVLockTokenHeader = "Lock-Token";
const char* const KVX_DAVProxyAuthorizationHeader = "Proxy-Authorization";
const char* const KVX_DAVRangeHeader = "Range";
const char* const KVX_DAVRealmHeader = "Realm";
const char* const KVX_DAVServerHeader = "Server";
const char* const KVX_DAVTimeoutHeader = "Timeout";
const char* const KVX_DAVUserAgentHeader = "User-Agent";
const char* const KVX_DAVXSourceIdHeader = "X-Source-Id";
const char* const KVX_DAVLastModifiedHeader = "Last-Modified";

const char* const KVX_DAVCOPYMethod = "COPY";
const char* const KVX_DAVDELETEMethod = "DELETE";
const char* const KVX_DAVGETMethod = "GET";
const char* const KVX_DAVHEADMethod = "HEAD";
const char* const KVX_DAVLOCKMethod = "LOCK";
const char* const KVX_DAVMKCOLMethod = "MKCOL";
const char* const KVX_DAVMOVEMethod = "MOVE";
const char* const KVX_DAVPOSTMethod = "POST";
const char* const KVX_DAVPROPFINDMethod = "PROPFIND";
const char* const KVX_DAVPROPPATCHMethod = "PROPPATCH";
const char* const KVX_DAVPUTMethod = "PUT";
const char* const KVX_DAVUNLOCKMethod = "UNLOCK";

const char* const KVX_DAVAcceptingHeadersNotification = "DAVAcceptingHeadersNotification";
const char* const KVX_DAVRequestReadDataNotification = "DAVRequestReadDataNotification";
const char* const KVX_DAVRequestPutDataNotification = "DAVRequestPutDataNotification";
const char* const KVX_DAVRequestCompletionNotification = "DAVRequestCompletionNotification";
const char* const KVX_DAVResponseHTTPStatus = "DAVResponseHTTPStatus";
const char* const KVX_DAVResponseContentLength = "DAVResponseContentLength";
const char* const KVX_DAVResponseHeaders = "DAVResponseHeaders";
const char* const KVX_DAVResponseDataChunk = "DAVResponseDataChunk";
const char* const KVX_DAVResponseReadLength = "DAVResponseReadLength";
const char* const KVX_DAVRequestPutLength = "DAVRequestPutLength";
const char* const KVX_DAVRequestContentLength = "DAVRequestContentLength";

const char* const KVX_DAVStatusMajorVersion = "DAVStatusMajorVersion";
const char* const KVX_DAVStatusMinorVersion = "DAVStatusMinorVersion";
const char* const KVX_DAVStatusCode = "DAVStatusCode";
const char* const KVX_DAVStatusClass = "DAVStatusClass";
const char* const KVX_DAVStatusReason = "DAVStatusReason";

namespace {

// The mode and the notification names and keys as strings, made once: passed as C strings,
// each notification would build every one of them again, a dictionary key twice.
struct EngineStrings {
    const std::string operationMode = KVX_AYOperationRunLoopMode;
    const std::string acceptingHeaders = KVX_DAVAcceptingHeadersNotification;
    const std::string readData = KVX_DAVRequestReadDataNotification;
    const std::string putData = KVX_DAVRequestPutDataNotification;
    const std::string httpStatus = KVX_DAVResponseHTTPStatus;
    const std::string contentLength = KVX_DAVResponseContentLength;
    const std::string headers = KVX_DAVResponseHeaders;
    const std::string dataChunk = KVX_DAVResponseDataChunk;
    const std::string readLength = KVX_DAVResponseReadLength;
    const std::string putLength = KVX_DAVRequestPutLength;
    const std::string requestContentLength = KVX_DAVRequestContentLength;
};

// Never destroyed: requests may still end while the process exits.
const EngineStrings& strings() {
    static const auto* s = new EngineStrings();
    return *s;
}

// Whether a notification of that name would reach anyone: every route ends in the parent, the
// delegate (if it wants the name) or the default centre's observers. Building the information
// of one nobody receives costs thousands of instructions a request.
bool notificationWanted(const KVX_AYOperation& op, const std::string& name) {
    if (op.isSilent()) return false;
    if (op.parentOperation()) return true;
    if (auto delegate = op.notificationDelegate()) return delegate->wantsNotificationNamed(name);
    return KVX_NotificationCenter::defaultCenter().hasObserversForName(name);
}

// A stream-error pair as the request's error.
std::shared_ptr<KVX_AYError> errorForStreamError(KVX_StreamError error) {
    switch (error.domain) {
        case KVX_StreamErrorDomainPOSIX:
            return KVX_AYError::errorWithDomain(KVX_AYPOSIXErrorDomain, error.code, std::nullopt);
        case KVX_StreamErrorDomainOSStatus:
            return KVX_AYError::errorWithDomain(KVX_AYOSStatusErrorDomain, error.code, std::nullopt);
        case KVX_StreamErrorDomainNetDB:
            return KVX_AYError::errorWithDomain(KVX_AYNetDBErrorDomain, error.code, std::nullopt);
        default:
            return KVX_AYError::errorWithDomain(KVX_format("Error domain %i", error.domain), error.code, std::nullopt);
    }
}

// The whole text as a decimal number, or none ("12abc" is none).
std::optional<int64_t> decimal(const std::string& text) {
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::optional<std::vector<uint8_t>> convertFromUTF8(std::string_view text, const std::string& charset) {
    iconv_t cd = iconv_open(charset.c_str(), "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::vector<uint8_t> out(text.size() * 4 + 16);
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    char* outPtr = reinterpret_cast<char*>(out.data());
    size_t outLeft = out.size();
    bool ok = iconv(cd, &in, &inLeft, &outPtr, &outLeft) != static_cast<size_t>(-1) &&
              iconv(cd, nullptr, nullptr, &outPtr, &outLeft) != static_cast<size_t>(-1);
    iconv_close(cd);
    if (!ok) return std::nullopt;
    out.resize(out.size() - outLeft);
    return out;
}

}  // namespace

// The pull source of a request body: pieces of the body buffer, handed out on demand.
class KVX__DAVRequestBodyStream final : public KVX_HTTPBodyStream {
public:
    explicit KVX__DAVRequestBodyStream(std::weak_ptr<KVX_DAVRequest> request) : _request(std::move(request)) {}
    bool open() override {
        auto request = _request.lock();
        return request && request->_bodyStreamOpen();
    }
    bool canRead() override {
        auto request = _request.lock();
        return request && request->_bodyStreamCanRead();
    }
    ssize_t read(uint8_t* buffer, size_t length, bool& atEOF) override {
        auto request = _request.lock();
        return request ? request->_bodyStreamRead(buffer, length, atEOF) : -1;
    }
    bool rewind() override {
        auto request = _request.lock();
        return request && request->_bodyStreamRewind();
    }
    std::string description() const override { return KVX_format("Body Stream for %@", _request.lock()); }

private:
    std::weak_ptr<KVX_DAVRequest> _request;
};

// ---- Creation ----

void KVX_DAVRequest::initialize() { KVX_DAVSession::initialize(); }

std::shared_ptr<KVX_DAVRequest> KVX_DAVRequest::requestWithSession(std::shared_ptr<KVX_DAVSession> session,
                                                                 std::string method, std::string_view uri) {
    initialize();
    std::shared_ptr<KVX_DAVRequest> request(new KVX_DAVRequest());
    if (!request->initWithSession(std::move(session), std::move(method), uri)) return nullptr;
    return request;
}

std::shared_ptr<KVX_DAVRequest> KVX_DAVRequest::requestWithURL(const std::shared_ptr<KVX_URL>& url,
                                                             std::string method) {
    initialize();
    std::shared_ptr<KVX_DAVRequest> request(new KVX_DAVRequest());
    if (!request->initWithURL(url, std::move(method))) return nullptr;
    return request;
}

bool KVX_DAVRequest::initWithSession(std::shared_ptr<KVX_DAVSession> session, std::string method,
                                     std::string_view uri) {
    return _initWithEscapedURI(std::move(session), std::move(method), KVX_stringByURLQuoting(uri));
}

bool KVX_DAVRequest::initWithURL(const std::shared_ptr<KVX_URL>& url, std::string method) {
    auto session = KVX_DAVSession::sessionWithURL(url);
    if (!session) return false;
    // The URL's own request URI is escaped already.
    return _initWithEscapedURI(std::move(session), std::move(method), KVX_uri(*url).value_or("/"));
}

bool KVX_DAVRequest::_initWithEscapedURI(std::shared_ptr<KVX_DAVSession> session, std::string method,
                                         std::string uri) {
    if (!session) return false;
    _session = std::move(session);
    setOperationGroup(_session);
    _method = std::move(method);
    _uri = std::move(uri);
    _session->notifyAdaptersRequestCreated(*this);
    _adaptersTold = true;
    return true;
}

KVX_DAVRequest::~KVX_DAVRequest() {
    if (_adaptersTold) _session->notifyAdaptersRequestDestroyed(*this);
    _releaseBodyStream();
}

// ---- Configuration ----

void KVX_DAVRequest::setHeader(std::string name, std::string value) {
    for (const std::string& key : _requestHeaders.allKeys())
        if (KVX_headerNameEquals(key, name)) _requestHeaders.removeObjectForKey(key);
    _requestHeaders.setObject(std::move(value), std::move(name));
}

void KVX_DAVRequest::setRequestBodyWithData(std::shared_ptr<const KVX_Data> data) {
    _requestBodyData = std::move(data);
    _requestBodySource.reset();
}

void KVX_DAVRequest::setRequestBodySource(std::shared_ptr<DAVRequestBodySource> source) {
    _requestBodySource = std::move(source);
    _requestBodyData.reset();
}

bool KVX_DAVRequest::setRequestBodyWithString(std::string_view text, KVX_StringEncoding encoding) {
    _requestBodyData.reset();
    if (encoding == KVX_StringEncodingUTF8) {
        _requestBodyData = KVX_Data::dataWithString(text);
        return true;
    }
    auto charset = KVX_IANACharSetNameFromEncoding(encoding);
    auto bytes = charset ? convertFromUTF8(text, *charset) : std::nullopt;
    if (!bytes) {
        KVX_Log("%@: the body cannot be converted to the encoding %u; no body is sent", *this, encoding);
        return false;
    }
    _requestBodyData = KVX_Data::dataWithVector(std::move(*bytes));
    return true;
}

void KVX_DAVRequest::addResponseBodyReader(std::shared_ptr<DAVResponseBodyReader> reader) {
    if (reader && std::find(_bodyReaders.begin(), _bodyReaders.end(), reader) == _bodyReaders.end())
        _bodyReaders.push_back(std::move(reader));
}

void KVX_DAVRequest::setUsername(std::optional<std::string> username, std::optional<std::string> password) {
    _session->setUsername(std::move(username), std::move(password));
}

std::optional<std::string> KVX_DAVRequest::username() const { return _session->username(); }
std::optional<std::string> KVX_DAVRequest::password() const { return _session->password(); }

// ---- Results ----

std::shared_ptr<KVX_URL> KVX_DAVRequest::url() const { return _session->URLToURI(_uri); }

std::string KVX_DAVRequest::description() const {
    return KVX_format("<[Request %p] %@ %@ (for %@)>", static_cast<const void*>(this), _method, _uri, _session);
}

int32_t KVX_DAVRequest::attemptForHTTPCode(int32_t code) { return _attemptDictionary[code]++; }

// ---- Running ----

void KVX_DAVRequest::_forgetPreviousRun() {
    if (_readStream) _session->safeCloseReadStream(_readStream, false);
    _releaseBodyStream();
    _requestMessage.reset();
    _responseMessage.reset();
    _attemptDictionary.clear();
    _sentChallengeValue.reset();
    _httpStatusCode = 0;
    _httpStatus.reset();
    _setHeaders(std::nullopt, nullptr);
    _acceptingReaders.clear();
}

void KVX_DAVRequest::_setHeaders(std::optional<KVX_Dictionary> headers, std::shared_ptr<const KVX_HTTPMessage> head) {
    {
        std::lock_guard guard(_headersLock);
        _headers = std::move(headers);
        _headersPending = std::move(head);
    }
    _headersValue = KVX_Value();
}

void KVX_DAVRequest::dispatch() {
    auto self = std::static_pointer_cast<KVX_DAVRequest>(shared_from_this());  // alive to the end
    // Dispatched again directly: the operation starts over (async() and syncFor() reset it
    // themselves, and a reset here would drop an abort already sent to this run).
    if (operationEnded()) resetOperation();
    _runThread = std::this_thread::get_id();
    _forgetPreviousRun();
    const unsigned timeOut = _session->readTimeOut();
    initBeforeDispatch();
    if (auto error = this->error()) {
        endOperationWithError(error);
        return;
    }
    if (!_initHTTPRequest()) {
        endOperationWithError(error());
        return;
    }
    runOperationWithTimeOut(timeOut);
}

bool KVX_DAVRequest::_initHTTPRequest() {
    std::shared_ptr<KVX_HTTPMessage> message;
    std::shared_ptr<KVX_HTTPStream> stream;
    if (auto error = _session->getNewRequestMessage(message, stream, *this)) {
        setError(error);
        return false;
    }
    if (_readStream) _session->safeCloseReadStream(_readStream, false);
    _requestMessage = std::move(message);
    _readStream = stream;
    _streamErrorDescription.clear();
    _contentLength = -1;
    _readLength = 0;
    _putLength = 0;
    _setHeaders(KVX_Dictionary(), nullptr);
    _httpStatus.reset();
    _acceptingReaders.clear();
    _bodyInPassing = _passingReaderFailed = false;

    std::weak_ptr<KVX_DAVRequest> weak = std::static_pointer_cast<KVX_DAVRequest>(shared_from_this());
    stream->setEventHandler([weak](KVX_HTTPStream& s, KVX_HTTPStreamEvent event) {
        if (auto request = weak.lock()) request->_readStreamEvent(s, event);
    });
    stream->scheduleInRunLoop(KVX_RunLoop::currentRunLoop(), strings().operationMode);
    if (!_session->openReadStream(stream)) {
        stream->close();
        _readStream.reset();
        _releaseBodyStream();
        setError(KVX__DAVError(KVX_DAVErrorNoResponse));
        return false;
    }
    setError(nullptr);
    return true;
}

void KVX_DAVRequest::endOperationWithError(const std::shared_ptr<KVX_AYError>& error) {
    if (operationEnded()) return;
    _releaseBodyStream();
    if (error && _readStream) _session->safeCloseReadStream(_readStream, false);
    KVX_AYOperation::endOperationWithError(error);
}

void KVX_DAVRequest::_releaseBodyStream() { _bodyStream.reset(); }

// ---- Stream events ----

void KVX_DAVRequest::_readStreamEvent(KVX_HTTPStream& stream, KVX_HTTPStreamEvent event) {
    // Events of a stream handed back already, or of an ended run, are nobody's business.
    if (&stream != _readStream.get() || operationEnded()) return;
#ifndef NDEBUG
    KVX_ASSERT(std::this_thread::get_id() == _runThread);
#endif
    auto self = std::static_pointer_cast<KVX_DAVRequest>(shared_from_this());
    auto keep = _readStream;  // the handler may hand the stream back while it runs
    switch (event) {
        case KVX_HTTPStreamEvent::OpenCompleted:
            _responseMessage.reset();  // the previous attempt's response is forgotten now
            markWithTag(KVX_DAVMarkStreamOpened, true);
            break;
        case KVX_HTTPStreamEvent::HasBytesAvailable:
            _bytesAvailable();
            break;
        case KVX_HTTPStreamEvent::EndEncountered:
            _endEncountered();
            break;
        case KVX_HTTPStreamEvent::ErrorOccurred:
            _errorOccurred();
            break;
    }
}

void KVX_DAVRequest::_bytesAvailable() {
    _releaseBodyStream();  // an answer is coming: the request has gone out
    const int32_t size = _session->bufferSize();
    // The chunk is the stream's received bytes in place, not a copy of them: as many as it
    // holds in one piece (a network read's worth at most), so that a large body goes to the
    // readers as fast as it comes, one chunk per loop pass.
    const int64_t held = static_cast<int64_t>(_readStream->bufferedByteCount());
    std::shared_ptr<const KVX_Data> chunk;
    const ssize_t count = _readStream->readData(static_cast<size_t>(std::max<int64_t>(size, held)), chunk);
    if (count < 0) return;  // the error event follows
    // The size follows what a read could have had, not where the stream's blocks end.
    const int64_t fill = std::min<int64_t>(size, held);
    if (fill < size / 2 || fill == size) _session->correctBufferSizeWithSize(fill);
    if (!_responseMessage && !_computeHeaders()) return;
    if (count == 0) return;

    if (!_giveReadersChunk(chunk)) {
        endOperationWithError(error());
        return;
    }
    const EngineStrings& k = strings();
    if (!notificationWanted(*this, k.readData)) {
        if (!_bodyInPassing) _passBodyToReadersIfTheyCan();
        return;
    }
    KVX_Dictionary info;
    info.setObject(KVX_Value(chunk), k.dataChunk);
    info.setObject(KVX_Value(_readLength.load()), k.readLength);
    info.setObject(KVX_Value(_contentLength.load()), k.contentLength);
    info.setObject(_headersForNotifications(), k.headers);
    notifyWithName(k.readData, std::move(info));
}

namespace {

// Bytes of a body passing to the readers, good during their calls only: emptied after them, so
// that a chunk kept anyway holds nothing rather than bytes that are gone.
class PassingChunk final : public KVX_Data {
public:
    PassingChunk(const uint8_t* bytes, size_t length) : bytes_(bytes), length_(length) {}
    const uint8_t* bytes() const override { return bytes_; }
    size_t length() const override { return length_; }
    std::string className() const override { return "KVX_Data"; }
    void empty() {
        bytes_ = nullptr;
        length_ = 0;
    }

private:
    const uint8_t* bytes_;
    size_t length_;
};

}  // namespace

void KVX_DAVRequest::_passBodyToReadersIfTheyCan() {
    if (_acceptingReaders.empty() || !_readStream) return;
    if (_contentLength >= 0 && _readLength >= _contentLength) return;  // all of it came already
    for (const auto& reader : _acceptingReaders)
        if (!reader->usesChunksInPassing()) return;
    _bodyInPassing = true;
    std::weak_ptr<KVX_DAVRequest> weak = std::static_pointer_cast<KVX_DAVRequest>(shared_from_this());
    _readStream->setBodySink([weak](const uint8_t* bytes, size_t length) {
        auto request = weak.lock();
        return request && request->_passBodyPiece(bytes, length);
    });
}

bool KVX_DAVRequest::_passBodyPiece(const uint8_t* bytes, size_t length) {
    if (operationEnded()) return false;
    auto chunk = std::make_shared<PassingChunk>(bytes, length);
    const bool given = _giveReadersChunk(chunk);
    chunk->empty();
    // On a failure the transfer stops; the stream's error event ends the request with the error.
    _passingReaderFailed = !given;
    return given;
}

bool KVX_DAVRequest::_giveReadersChunk(const std::shared_ptr<const KVX_Data>& chunk) {
    _readLength += static_cast<int64_t>(chunk->length());
    for (const auto& reader : std::vector(_acceptingReaders)) {
        reader->request(*this, chunk);
        if (error()) return false;
    }
    markWithTag(KVX_DAVMarkBodyRead, false);
    return true;
}

void KVX_DAVRequest::_endEncountered() {
    if (!_responseMessage && !_computeHeaders()) return;
    _releaseBodyStream();
    // The stream reports a short body as an error itself; this only keeps a short body from
    // ever counting as a whole one.
    const uint32_t status = _httpStatusCode;
    const bool bodyExpected = _method != KVX_DAVHEADMethod && status >= 200 && status != 204 && status != 304;
    if (bodyExpected && _contentLength >= 0 && _readLength < _contentLength) {
        endOperationWithError(errorForStreamError({KVX_StreamErrorDomainCurl, 18}));
        return;
    }
    _session->safeCloseReadStream(_readStream, false);
    for (const auto& reader : std::vector(_acceptingReaders)) reader->request(*this, nullptr);
    endOperationWithError(error());
}

void KVX_DAVRequest::_errorOccurred() {
    if (_passingReaderFailed) {  // the stream stopped because a reader could not use a piece
        endOperationWithError(error());
        return;
    }
    const KVX_StreamError streamError = _readStream->error();
    _streamErrorDescription = _readStream->errorDescription();
    // Only a bad trailer after a complete body (the head was taken, every byte was read) may
    // let a multistatus request succeed; a body cut short never does.
    if (streamError == KVX_StreamError{KVX_StreamErrorDomainHTTP, KVX_StreamErrorUnparsableResponse} &&
        _responseMessage && _readStream->responseHeader()) {
        auto multiStatus = infoForKey(KVX__DAVMultiStatusBodyReaderInfo).objectAs<DAVMultiStatusResponses>();
        if (multiStatus) {
            _releaseBodyStream();
            _session->safeCloseReadStream(_readStream, false);
            for (const auto& reader : std::vector(_acceptingReaders)) reader->request(*this, nullptr);
            endOperationWithError(multiStatus->hasResponses() ? error() : errorForStreamError(streamError));
            return;
        }
    }
    endOperationWithError(errorForStreamError(streamError));
}

bool KVX_DAVRequest::_computeHeaders() {
    auto head = _readStream ? _readStream->responseHeader() : nullptr;
    if (!head) {
        endOperationWithError(KVX__DAVError(KVX_DAVErrorNoResponse));
        return false;
    }
    _responseMessage = head;
    const int32_t status = head->statusCode();
    _httpStatusCode = static_cast<uint32_t>(status);
    _httpStatus = head->statusLine();
    _setHeaders(KVX_Dictionary(), head);

    if (status == 401 || status == 407 || status == 307 || status == 301) {
        if (_initHTTPRequest()) return false;  // the new stream's events follow
        if (_readStream) _session->safeCloseReadStream(_readStream, false);
        endOperationWithError(error());
        return false;
    }

    for (const auto& reader : _bodyReaders)
        if (reader->request(*this, status)) _acceptingReaders.push_back(reader);
    // With a Transfer-Encoding the body is as long as its chunks, whatever a Content-Length
    // beside it says (RFC 9112, 6.3): curl reads it so, and a short-body check must too.
    if (!head->headerField("Transfer-Encoding"))
        if (auto length = head->headerField(KVX_DAVContentLengthHeader))
            if (auto value = decimal(*length)) _contentLength = *value;
    markWithTag(KVX_DAVMarkHeadersTaken, false);
    const EngineStrings& k = strings();
    if (!notificationWanted(*this, k.acceptingHeaders)) return true;
    KVX_Dictionary info;
    info.setObject(KVX_Value(status), k.httpStatus);
    info.setObject(KVX_Value(_contentLength.load()), k.contentLength);
    info.setObject(_headersForNotifications(), k.headers);
    notifyWithName(k.acceptingHeaders, std::move(info));
    return true;
}

// One shared immutable value for the head's and every chunk's notification, made only when
// one is sent: most requests notify nobody, and the copy costs a node per field.
const KVX_Value& KVX_DAVRequest::_headersForNotifications() {
    if (_headersValue.type() == KVX_Value::Type::None) {
        if (const auto& headers = responseHeaders()) _headersValue = KVX_Value(*headers);
    }
    return _headersValue;
}

const std::optional<KVX_Dictionary>& KVX_DAVRequest::responseHeaders() const {
    std::lock_guard guard(_headersLock);
    if (_headersPending) {
        KVX_Dictionary fields;
        for (const auto& [name, value] : _headersPending->allHeaderFields()) {
            const KVX_Value* earlier = fields.find(name);
            fields.setObject(earlier ? KVX_Value(earlier->stringValue() + ", " + value) : KVX_Value(value), name);
        }
        _headers = std::move(fields);
        _headersPending.reset();
    }
    return _headers;
}

// ---- The body going out ----

std::shared_ptr<KVX_HTTPStream> KVX_DAVRequest::newStreamWithRequestMessage(
    const std::shared_ptr<KVX_HTTPMessage>& message) {
    for (const auto& [name, value] : _requestHeaders) message->setHeaderField(name, value.stringValue());
    std::shared_ptr<KVX_HTTPStream> stream;
    int64_t bodyLength = _requestBodySource ? _requestBodySource->length()
                         : _requestBodyData    ? static_cast<int64_t>(_requestBodyData->length())
                                               : 0;
    if (bodyLength > 0) {
        // Every attempt sends the body from its first byte.
        if (_requestBodySource && !_requestBodySource->rewind()) return nullptr;
        _releaseBodyStream();
        _bodyStream = std::make_shared<KVX__DAVRequestBodyStream>(
            std::static_pointer_cast<KVX_DAVRequest>(shared_from_this()));
        _requestLength = bodyLength;
        message->setHeaderField(KVX_DAVContentLengthHeader, std::to_string(bodyLength));
        stream = KVX_HTTPStream::streamWithRequest(message, _bodyStream);
    } else {
        _requestLength = -1;
        // An empty body is still a body: without a length a server cannot tell it from a
        // missing one (nginx refuses such a PUT).
        const bool empty = _requestBodySource || _requestBodyData || _method == KVX_DAVPUTMethod ||
                           _method == KVX_DAVPOSTMethod;
        if (empty && !message->headerField(KVX_DAVContentLengthHeader))
            message->setHeaderField(KVX_DAVContentLengthHeader, "0");
        stream = KVX_HTTPStream::streamWithRequest(message);
    }
    if (!stream) _releaseBodyStream();
    return stream;
}

bool KVX_DAVRequest::_bodyStreamOpen() {
    markWithTag(KVX_DAVMarkBodySent, true);
    return true;
}

bool KVX_DAVRequest::_bodyStreamCanRead() const { return _requestLength > _putLength; }

ssize_t KVX_DAVRequest::_bodyStreamRead(uint8_t* buffer, size_t length, bool& atEOF) {
    const auto& body = _requestBodyData;
    const int64_t put = _putLength;
    const int64_t total = _requestLength;
    if (put < 0 || total < put) return -1;
    size_t count = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(length), total - put));
    if (_requestBodySource) {
        ssize_t n = count ? _requestBodySource->read(buffer, count) : 0;
        // A source that ends before its announced length fails the request: never send less.
        if (n < 0 || (n == 0 && count > 0)) return -1;
        count = static_cast<size_t>(n);
    } else {
        if (!body || static_cast<uint64_t>(total) > body->length()) return -1;
        std::memcpy(buffer, body->bytes() + put, count);
    }
    _putLength = put + static_cast<int64_t>(count);
    atEOF = _putLength == total;
    markWithTag(KVX_DAVMarkBodySent, false);
    const EngineStrings& k = strings();
    if (!notificationWanted(*this, k.putData)) return static_cast<ssize_t>(count);
    KVX_Dictionary info;
    info.setObject(KVX_Value(_putLength.load()), k.putLength);
    info.setObject(KVX_Value(_requestLength.load()), k.requestContentLength);
    notifyWithName(k.putData, std::move(info));
    return static_cast<ssize_t>(count);
}

// The body sent again on a new connection, when the reused one died under the request.
bool KVX_DAVRequest::_bodyStreamRewind() {
    if (_requestBodySource && !_requestBodySource->rewind()) return false;
    _putLength = 0;
    return true;
}
