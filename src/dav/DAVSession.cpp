// The session: creation, settings, the group interface, message building, the parked
// stream and the read-buffer size. Redirect rules are in DAVRedirect.cpp, the
// authentication steps in DAVAuthentication.cpp.
#include "dav/DAVSession.h"

#include <algorithm>
#include <mutex>
#include <string_view>

#include "async/AYOperation.h"
#include "dav/DAVProxies.h"
#include "dav/DAVRequest.h"
#include "dav/DAVSourceIdentifier.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/URLUtilities.h"

const char* const KVX__DAVLockOwnerInfo = "_DAVLockOwnerInfo";
const char* const KVX_DAVDefaultUserAgent = "Tessil2Ombra/0.1";
const char* const KVX_DAVTrustGroupHeader = "Glimmet-Trust-Group";

namespace {

struct SessionClassState {
    std::once_flag once;
    std::atomic<uint32_t> maxWorkerThreadPerSession{20};
    std::atomic<int32_t> maxRedirections{3};
    std::mutex delegateMutex;
    std::weak_ptr<DAVProxiesDelegate> proxiesDelegate;
};

// Never destroyed: requests may still end while the process exits.
SessionClassState& classState() {
    static auto* state = new SessionClassState();
    return *state;
}

// One recursive lock for every session's open-stream count and parked stream.
KVX_RecursiveLock& streamLock() {
    static auto* lock = new KVX_RecursiveLock();
    return *lock;
}

bool isSendableHeader(const std::string& name, const std::string& value) {
    return KVX_isHTTPToken(name) && value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

void _DAVAddProxiesToStream(KVX_HTTPStream& stream) {
    if (auto conf = _DAVProxiesConfiguration()) stream.setProxySettings(*conf);
}

}  // namespace

const std::vector<std::string>& KVX__commonProperties() {
    static const std::vector<std::string> properties{"DAV:getlastmodified", "DAV:getcontentlength",
                                                     "DAV:getcontenttype",  "DAV:lockdiscovery",
                                                     "DAV:resourcetype",    "DAV:displayname"};
    return properties;
}

// ---- Class initialisation and creation ----

void KVX_DAVSession::initialize() {
    std::call_once(classState().once, [] {
        _DAVInitProxiesSupport();
        (void)KVX__commonProperties();
        (void)KVX__sourceId();
        (void)streamLock();
    });
}

std::shared_ptr<KVX_DAVSession> KVX_DAVSession::sessionWithScheme(const std::optional<std::string>& scheme,
                                                                 const std::optional<std::string>& host,
                                                                 int32_t port) {
    initialize();
    std::shared_ptr<KVX_DAVSession> session(new KVX_DAVSession());
    if (!session->initWithScheme(scheme, host, port)) return nullptr;
    return session;
}

std::shared_ptr<KVX_DAVSession> KVX_DAVSession::sessionWithURL(const std::shared_ptr<KVX_URL>& url) {
    initialize();
    std::shared_ptr<KVX_DAVSession> session(new KVX_DAVSession());
    if (!session->initWithURL(url)) return nullptr;
    return session;
}

bool KVX_DAVSession::initWithScheme(const std::optional<std::string>& scheme, const std::optional<std::string>& host,
                                    int32_t port) {
    if (!scheme || scheme->empty() || !host || host->empty() || port == 0) return false;
    _host = *host;
    _address = KVX_AYAddress::addressWithString(_host);
    _scheme = *scheme;
    _port = port;
    _userAgent = KVX_DAVDefaultUserAgent;
    _simpleAuthStore = KVX__DAVNaiveAuthStore::store();
    // A session that cannot name its own URL (a port above 65535, a host that is no host)
    // could send nothing, and would have no origin to keep its credentials to.
    _originURL = URLToURI(std::nullopt);
    if (!_originURL) return false;
    _originPrefix = _originURL->absoluteString();
    if (_originPrefix.ends_with('/')) _originPrefix.pop_back();
    return true;
}

bool KVX_DAVSession::initWithURL(const std::shared_ptr<KVX_URL>& url) {
    if (!url) return false;
    int32_t port = url->port() ? url->port() : KVX_classicPortForScheme(url->scheme());
    return initWithScheme(url->scheme(), url->host(), port);
}

KVX_DAVSession::~KVX_DAVSession() {
    std::shared_ptr<KVX_HTTPStream> parked;
    {
        std::lock_guard guard(streamLock());
        parked = std::move(_oldStream);
    }
    if (parked) parked->close();
}

// ---- Settings ----

void KVX_DAVSession::setUsername(std::optional<std::string> username, std::optional<std::string> password) {
    std::lock_guard guard(_settingsMutex);
    _username = std::move(username);
    _password = std::move(password);
    _basicAuthStr.reset();
    if (!_username || !_password) return;
    if (auto encoded = KVX_EncodeAsBase64(*_username + ":" + *_password); encoded && !encoded->empty())
        _basicAuthStr = KVX_format("Basic %s", *encoded);
}

std::optional<std::string> KVX_DAVSession::username() const {
    std::lock_guard guard(_settingsMutex);
    return _username;
}

std::optional<std::string> KVX_DAVSession::password() const {
    std::lock_guard guard(_settingsMutex);
    return _password;
}

std::optional<std::string> KVX_DAVSession::_basicAuthString() const {
    std::lock_guard guard(_settingsMutex);
    return _basicAuthStr;
}

bool KVX_DAVSession::hasCredentials() {
    auto store = authStore();
    std::lock_guard guard(_sessionLock);
    return store->hasCredentialsForSession(*this);
}

void KVX_DAVSession::setUserAgent(std::string userAgent) {
    std::lock_guard guard(_settingsMutex);
    _userAgent = std::move(userAgent);
}

std::string KVX_DAVSession::userAgent() const {
    std::lock_guard guard(_settingsMutex);
    return _userAgent;
}

void KVX_DAVSession::setCAFile(std::optional<std::string> path) {
    std::lock_guard guard(_settingsMutex);
    _caFile = std::move(path);
}

std::optional<std::string> KVX_DAVSession::CAFile() const {
    std::lock_guard guard(_settingsMutex);
    return _caFile;
}

void KVX_DAVSession::setDelegate(std::weak_ptr<DAVSessionDelegate> delegate) {
    std::lock_guard guard(_settingsMutex);
    _delegate = std::move(delegate);
}

std::shared_ptr<DAVSessionDelegate> KVX_DAVSession::delegate() const {
    std::lock_guard guard(_settingsMutex);
    return _delegate.lock();
}

void KVX_DAVSession::setAuthStore(std::weak_ptr<DAVAuthStore> store) {
    std::lock_guard guard(_settingsMutex);
    _authStore = std::move(store);
}

std::shared_ptr<DAVAuthStore> KVX_DAVSession::authStore() const {
    std::lock_guard guard(_settingsMutex);
    if (auto store = _authStore.lock()) return store;
    return _simpleAuthStore;
}

void KVX_DAVSession::clearAuthChallenge() { authStore()->clearAuthChallengeForSession(*this); }

void KVX_DAVSession::addAdapter(std::shared_ptr<KVX_DAVAdapter> adapter) {
    if (!adapter) return;
    std::lock_guard guard(_settingsMutex);
    if (std::find(_adapters.begin(), _adapters.end(), adapter) == _adapters.end()) _adapters.push_back(std::move(adapter));
}

void KVX_DAVSession::setInfo(KVX_Value object, const std::string& key) {
    std::lock_guard guard(_settingsMutex);
    if (!_privateInfos) _privateInfos.emplace();
    _privateInfos->setObject(std::move(object), key);
}

KVX_Value KVX_DAVSession::infoForKey(const std::string& key) const {
    std::lock_guard guard(_settingsMutex);
    return _privateInfos ? _privateInfos->objectForKey(key) : KVX_Value();
}

void KVX_DAVSession::setLockOwner(std::optional<std::string> owner) {
    setInfo(owner ? KVX_Value(std::move(*owner)) : KVX_Value(), KVX__DAVLockOwnerInfo);
}

std::optional<std::string> KVX_DAVSession::lockOwner() const {
    KVX_Value owner = infoForKey(KVX__DAVLockOwnerInfo);
    if (const std::string* text = owner.string()) return *text;
    return std::nullopt;
}

void KVX_DAVSession::_setContentType(std::optional<std::string> contentType) {
    std::lock_guard guard(_settingsMutex);
    _contentTypeValue = std::move(contentType);
}

std::optional<std::string> KVX_DAVSession::_contentType() const {
    std::lock_guard guard(_settingsMutex);
    return _contentTypeValue;
}

void KVX_DAVSession::_setTrustHeaderValue(std::optional<std::string> value) {
    std::lock_guard guard(_settingsMutex);
    _trustHeader = std::move(value);
}

std::optional<std::string> KVX_DAVSession::_trustHeaderValue() const {
    std::lock_guard guard(_settingsMutex);
    return _trustHeader;
}

std::shared_ptr<KVX_URL> KVX_DAVSession::URLToURI(const std::optional<std::string>& uri) const {
    if (uri && !_originPrefix.empty()) {
        // Every request asks: an absolute path on the origin is put together without parsing
        // the authority again; anything else is parsed whole below.
        if (auto url = KVX_URL::URLWithPathOnOrigin(*_originURL, *uri)) return url;
        // The origin's own text before the URI saves building the authority again. As there, a
        // URI that would change the authority ("@host", ":port") gets none. Only white space
        // needs the cleaning (trimmed, spaces escaped); an escaped URI has none.
        std::string text = _originPrefix + *uri;
        auto url = uri->find_first_of(" \t\n\r\v\f") == std::string::npos ? KVX_URL::URLWithString(text)
                                                                            : KVX_URLWithDirtyString(text);
        const KVX_URL& origin = *_originURL;
        if (!url || url->user() || url->scheme() != origin.scheme() || url->host() != origin.host() ||
            url->hostIsIPLiteral() != origin.hostIsIPLiteral() || url->port() != origin.port())
            return nullptr;
        return url;
    }
    if (_address) return _address->URLToAddressWithScheme(_scheme, _port, uri);
    return KVX_URLWithScheme(_scheme, _host, _port, uri);
}

bool KVX_DAVSession::_isOwnOrigin(const KVX_URL& url) const { return _originURL && KVX__DAVSameOrigin(*_originURL, url); }

std::string KVX_DAVSession::description() const {
    return KVX_format("<DAVSession %p %@>", static_cast<const void*>(this), URLToURI(std::nullopt));
}

// ---- Class-level settings ----

void KVX_DAVSession::setMaxWorkerThreadsPerSession(uint32_t count) { classState().maxWorkerThreadPerSession = count; }
uint32_t KVX_DAVSession::maxWorkerThreadsPerSession() { return classState().maxWorkerThreadPerSession; }
void KVX_DAVSession::setMaxRedirection(int32_t count) { classState().maxRedirections = count; }
int32_t KVX_DAVSession::maxRedirection() { return classState().maxRedirections; }

void KVX_DAVSession::setProxiesDelegate(std::weak_ptr<DAVProxiesDelegate> delegate) {
    std::lock_guard guard(classState().delegateMutex);
    classState().proxiesDelegate = std::move(delegate);
}

std::shared_ptr<DAVProxiesDelegate> KVX_DAVSession::proxiesDelegate() {
    std::lock_guard guard(classState().delegateMutex);
    return classState().proxiesDelegate.lock();
}

// ---- Group ----

bool KVX_DAVSession::operationShouldBeLaunchedNow(const std::shared_ptr<KVX_AYOperation>&) {
    std::lock_guard guard(_countMutex);
    if (static_cast<uint32_t>(_numWorkerThread) >= maxWorkerThreadsPerSession()) return false;
    ++_numWorkerThread;
    return true;
}

void KVX_DAVSession::operationHasEnded(const std::shared_ptr<KVX_AYOperation>&) {
    {
        std::lock_guard guard(_countMutex);
        --_numWorkerThread;
    }
    // The pool calls this with its operations lock held; unblocking knows that.
    KVX_AYOperation::unblockAllOperationsForGroup(std::static_pointer_cast<KVX_DAVSession>(shared_from_this()));
}

int32_t KVX_DAVSession::workerThreadsCount() const {
    std::lock_guard guard(_countMutex);
    return _numWorkerThread;
}

// ---- Building an attempt ----

std::shared_ptr<KVX_AYError> KVX_DAVSession::getNewRequestMessage(std::shared_ptr<KVX_HTTPMessage>& message,
                                                                 std::shared_ptr<KVX_HTTPStream>& stream,
                                                                 KVX_DAVRequest& request) {
    message.reset();
    stream.reset();
    const auto& last = request.lastResponseMessage();
    const int code = last ? last->statusCode() : 0;
    const auto& previous = request.lastRequestMessage();

    std::shared_ptr<KVX_URL> url = previous ? previous->url() : request.url();
    if (code == 301 || code == 307) {
        const std::shared_ptr<KVX_URL> base = url;
        if (auto error = _redirectURLForRequest(request, base, url)) return error;
    } else if (!url) {
        KVX_Log(previous ? "%@: can't get URL from last HTTP message" : "%@: can't get URL from request object",
                request);
        return KVX__DAVError(KVX_DAVErrorNoResponse);
    }

    if (!KVX_isHTTPToken(request.method())) {
        KVX_Log("%@: the method is not a token; the request is not sent", request);
        return KVX__DAVError(KVX_DAVErrorUnsendableHeader);
    }
    auto m = KVX_HTTPMessage::requestWithMethod(request.method(), url);
    if (!m) return KVX__DAVError(KVX_DAVErrorNoResponse);
    // The settings this message takes, read under one lock: taken for each, the session's
    // mutex would be passed between the pool's workers several times a request.
    std::string userAgent;
    std::optional<std::string> caFile, trust, contentType;
    {
        std::lock_guard guard(_settingsMutex);
        userAgent = _userAgent;
        caFile = _caFile;
        trust = _trustHeader;
        contentType = _contentTypeValue;
    }
    m->setHeaderField(KVX_DAVUserAgentHeader, std::move(userAgent));

    if (auto error = _DAVRequestAddAuthentication(*m, request, *url)) return error;
    bool isHttps = false;
    const bool proxy = !_bypassProxies && _DAVUseProxyForURL(*url, isHttps);
    // Nobody answers for a proxy that is not in the way; retrying would loop.
    if (code == 407 && !proxy) return KVX__DAVError(KVX_DAVErrorProxyAuthentication);
    if (proxy) {
        if (auto error = _DAVRequestProxyAuthentication(*m, request, *url, isHttps)) return error;
    }

    // The request's own headers go in now and win over the two above, except that an
    // "Authorization" of its own never leaves the session's origin.
    const std::optional<std::string> answer = m->headerField(KVX_DAVAuthorizationHeader);
    auto s = request.newStreamWithRequestMessage(m);
    if (!s) return KVX__DAVError(KVX_DAVErrorNoResponse);
    if (!_isOwnOrigin(*url)) m->setHeaderField(KVX_DAVAuthorizationHeader, answer);

    s->setPersistentConnection(true);
    if (proxy) _DAVAddProxiesToStream(*s);
    if (caFile) s->setCAFile(std::move(caFile));

    m->setHeaderField(KVX_DAVXSourceIdHeader, KVX__sourceId());
    if (trust) m->setHeaderField(KVX_DAVTrustGroupHeader, std::move(trust));
    if (contentType && (request.method() == KVX_DAVPUTMethod || request.method() == "QZCREATE"))
        m->setHeaderField(KVX_DAVContentTypeHeader, std::move(contentType));

    // A line break in a value would let it write further headers, or a second request.
    for (const auto& [name, value] : m->allHeaderFields()) {
        if (isSendableHeader(name, value)) continue;
        KVX_Log("%@: the header \"%@\" holds a character that cannot be sent; the request is not sent", request,
                name);
        s->close();
        return KVX__DAVError(KVX_DAVErrorUnsendableHeader);
    }
    message = std::move(m);
    stream = std::move(s);
    return nullptr;
}

// ---- The parked stream ----

bool KVX_DAVSession::openReadStream(const std::shared_ptr<KVX_HTTPStream>& stream) {
    if (!stream || !stream->open()) return false;
    std::shared_ptr<KVX_HTTPStream> parked;
    {
        std::lock_guard guard(streamLock());
        if (++_openStreamCountValue == 1) parked = std::move(_oldStream);
    }
    if (parked) safeCloseReadStream(parked, true);
    return true;
}

void KVX_DAVSession::safeCloseReadStream(std::shared_ptr<KVX_HTTPStream>& stream, bool forceClose) {
    if (!stream) return;
    std::shared_ptr<KVX_HTTPStream> s = std::move(stream);
    stream.reset();
    try {
        if (forceClose) {  // the parked stream: closed already, and not counted
            s->close();
            return;
        }
        static const auto* mode = new std::string(KVX_AYOperationRunLoopMode);  // made once
        s->unscheduleFromRunLoop(KVX_RunLoop::currentRunLoop(), *mode);
        s->setEventHandler(nullptr);
        // Only a stream whose response ended cleanly leaves a connection worth keeping.
        const bool reusable = s->error() == KVX_StreamError{};
        // Closed here, in the thread whose loop it used: a stream whose response has ended
        // leaves its connection in the process-wide pool, where the next stream to the server
        // finds it, from any thread. What stays parked is the closed stream, which any thread
        // may let go of.
        s->close();
        std::shared_ptr<KVX_HTTPStream> replaced;
        {
            std::lock_guard guard(streamLock());
            if (--_openStreamCountValue <= 0) {
                _openStreamCountValue = 0;
                if (reusable) {
                    replaced = std::move(_oldStream);
                    _oldStream = std::move(s);
                }
            }
        }
    } catch (...) {
        // Closing is best effort: the caller has let go of the stream in every case.
    }
}

int32_t KVX_DAVSession::_openStreamCount() const {
    std::lock_guard guard(streamLock());
    return _openStreamCountValue;
}

bool KVX_DAVSession::_hasParkedStream() const {
    std::lock_guard guard(streamLock());
    return _oldStream != nullptr;
}

// ---- Read-buffer size ----

void KVX_DAVSession::correctBufferSizeWithSize(int64_t bytes) {
    int32_t size = _bufferSize.load();
    while (true) {
        int32_t next = size;
        if (bytes == size && size <= 49999) {
            next = size * 4;
        } else if (bytes < size / 2 && size > 1024) {
            next = size / 2;
        }
        if (next == size || _bufferSize.compare_exchange_weak(size, next)) return;
    }
}

// ---- Adapters ----

void KVX_DAVSession::notifyAdaptersRequestCreated(KVX_DAVRequest& request) {
    std::vector<std::shared_ptr<KVX_DAVAdapter>> adapters;
    {
        std::lock_guard guard(_settingsMutex);
        adapters = _adapters;
    }
    for (const auto& adapter : adapters) adapter->sessionCreatedRequest(*this, request);
}

void KVX_DAVSession::notifyAdaptersRequestDestroyed(KVX_DAVRequest& request) {
    std::vector<std::shared_ptr<KVX_DAVAdapter>> adapters;
    {
        std::lock_guard guard(_settingsMutex);
        adapters = _adapters;
    }
    for (const auto& adapter : adapters) adapter->sessionWillDestroyRequest(*this, request);
}
