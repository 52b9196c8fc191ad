// The WebDAV session: one server endpoint (scheme, host, port) and everything its requests
// share: credentials, user agent, read time-out, proxy and redirect switches, upload content
// type, trust-group header, lock owner, authentication store, an information store and
// adapters. It is the operation group of its requests (at most __maxWorkerThreadPerSession run
// at once on the pool), builds each attempt's message and stream, and keeps the stream of the
// last finished request parked until the next one has opened; sequential requests reuse one
// connection.
//
// Threads. A session is shared by its requests, which run in any threads at once. The
// settings are meant to be made before requests are; they are guarded, so a late change is
// safe but may or may not reach a request already running. Everything else here states its
// own rule.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/AYAddress.h"
#include "async/AYError.h"
#include "async/AYGroup.h"
#include "dav/DAVAdapter.h"
#include "dav/DAVAuthentication.h"
#include "dav/DAVErrors.h"
#include "platform/HTTPMessage.h"
#include "platform/HTTPStream.h"
#include "platform/Lock.h"
#include "platform/Object.h"
#include "platform/URL.h"
#include "platform/Value.h"

class KVX_DAVRequest;

// Information-store key of the lock owner (read by the LOCK request).
extern const char* const KVX__DAVLockOwnerInfo;  // "_DAVLockOwnerInfo"
// The user agent of a new session.
extern const char* const KVX_DAVDefaultUserAgent;  // "Tessil2Ombra/0.1"
// The header that carries the trust value.
extern const char* const KVX_DAVTrustGroupHeader;  // "Glimmet-Trust-Group"

// The six properties the resource requests ask for: "DAV:getlastmodified",
// "DAV:getcontentlength", "DAV:getcontenttype", "DAV:lockdiscovery", "DAV:resourcetype",
// "DAV:displayname", in this order.
const std::vector<std::string>& KVX__commonProperties();

class KVX_DAVSession : public KVX_Object, public AYGroup {
public:
    // Reads the system proxy settings and computes the source identifier, once per process.
    // Every factory calls it; calling it again does nothing.
    static void initialize();

    // None when the scheme or the host is none or empty, or the port is 0.
    [[nodiscard]] static std::shared_ptr<KVX_DAVSession> sessionWithScheme(const std::optional<std::string>& scheme,
                                                                         const std::optional<std::string>& host,
                                                                         int32_t port);
    // The URL's scheme, host and port; without a port, 80 for exactly "http", 443 for exactly
    // "https", and none for any other scheme.
    [[nodiscard]] static std::shared_ptr<KVX_DAVSession> sessionWithURL(const std::shared_ptr<KVX_URL>& url);
    // Closes a parked stream for good.
    ~KVX_DAVSession() override;

    // ---- Endpoint and settings ----
    const std::string& scheme() const { return _scheme; }
    const std::string& host() const { return _host; }
    int32_t port() const { return _port; }

    // setUsername:andPassword: also makes the Basic value; none until both are set. The whole
    // "user:password" is encoded, however long.
    void setUsername(std::optional<std::string> username, std::optional<std::string> password);
    std::optional<std::string> username() const;
    std::optional<std::string> password() const;
    // Whether the authentication store holds an answer. Must not be called from inside the
    // session delegate's callback (the session's lock is held there).
    bool hasCredentials();

    void setUserAgent(std::string userAgent);
    std::string userAgent() const;
    // Seconds without any stream event before a request ends with "AYErrorDomain" code 2;
    // 0 waits forever. Default 30.
    void setReadTimeOut(uint32_t seconds) { _readTimeOut = seconds; }
    uint32_t readTimeOut() const { return _readTimeOut; }
    void setBypassProxies(bool bypass) { _bypassProxies = bypass; }
    bool isBypassProxies() const { return _bypassProxies; }
    // Whether 301 and 307 answers to GET and HEAD are followed. Default true.
    void setBuiltinRedirect(bool on) { _builtinRedirect = on; }
    bool isBuiltinRedirect() const { return _builtinRedirect; }
    // A PEM file of CA certificates trusted for https besides the system's. Default none.
    void setCAFile(std::optional<std::string> path);
    std::optional<std::string> CAFile() const;

    // Not owned.
    void setDelegate(std::weak_ptr<DAVSessionDelegate> delegate);
    std::shared_ptr<DAVSessionDelegate> delegate() const;
    // Not owned; none (or a store that is gone) brings back the session's own naive store.
    void setAuthStore(std::weak_ptr<DAVAuthStore> store);
    std::shared_ptr<DAVAuthStore> authStore() const;
    void clearAuthChallenge();

    // Owned. Adding one twice keeps one.
    void addAdapter(std::shared_ptr<KVX_DAVAdapter> adapter);
    void setInfo(KVX_Value object, const std::string& key);
    KVX_Value infoForKey(const std::string& key) const;
    void setLockOwner(std::optional<std::string> owner);
    std::optional<std::string> lockOwner() const;

    // "Content-Type" of PUT and QZCREATE requests.
    void _setContentType(std::optional<std::string> contentType);
    std::optional<std::string> _contentType() const;
    // "Glimmet-Trust-Group" of every request.
    void _setTrustHeaderValue(std::optional<std::string> value);
    std::optional<std::string> _trustHeaderValue() const;
    // The Basic value on every message to the session's own origin, replacing any other
    // "Authorization".
    void _setUseBasicAuth(bool on) { _useBasicAuthFlag = on; }
    bool _useBasicAuth() const { return _useBasicAuthFlag; }

    // The absolute URL of a request URI on this endpoint ("/" without one); the port is left
    // out when it is the scheme's usual one, and a numeric IPv6 host is bracketed.
    [[nodiscard]] std::shared_ptr<KVX_URL> URLToURI(const std::optional<std::string>& uri) const;
    // True when the URL has the scheme, host and port of URLToURI: the origin the session's
    // credentials belong to.
    bool _isOwnOrigin(const KVX_URL& url) const;
    // "<DAVSession %p %@>"
    std::string description() const override;

    // ---- Class-level settings ----
    static void setMaxWorkerThreadsPerSession(uint32_t count);  // default 20; 0 blocks every request
    static uint32_t maxWorkerThreadsPerSession();
    static void setMaxRedirection(int32_t count);  // default 3: four redirects are followed
    static int32_t maxRedirection();
    // Not owned.
    static void setProxiesDelegate(std::weak_ptr<DAVProxiesDelegate> delegate);
    static std::shared_ptr<DAVProxiesDelegate> proxiesDelegate();

    // ---- Group (called by the pool with its operations lock held) ----
    bool operationShouldBeLaunchedNow(const std::shared_ptr<KVX_AYOperation>& operation) override;
    void operationHasEnded(const std::shared_ptr<KVX_AYOperation>& operation) override;
    // Requests of this session that the pool started and that have not ended.
    int32_t workerThreadsCount() const;

    // ---- Used by the request engine, in the thread that runs the request ----
    // The message and the (unopened) stream of the request's next attempt, judging the
    // previous attempt's response: redirect, 401, 407. On an error both stay none.
    [[nodiscard]] std::shared_ptr<KVX_AYError> getNewRequestMessage(std::shared_ptr<KVX_HTTPMessage>& message,
                                                                    std::shared_ptr<KVX_HTTPStream>& stream,
                                                                    KVX_DAVRequest& request);
    // Opens a stream scheduled in the calling thread; true when it opened. The first stream
    // to open while none is open closes the parked one.
    [[nodiscard]] bool openReadStream(const std::shared_ptr<KVX_HTTPStream>& stream);
    // Takes the stream off the calling thread's loop, closes it there and clears the variable.
    // The last open stream of the session to end is then kept as the parked one (when its
    // response was complete) until the next stream opens; forceClose is for the parked one.
    // The connection itself waits in the HTTP service's process-wide pool, which is what lets
    // the next stream to the server reuse it.
    void safeCloseReadStream(std::shared_ptr<KVX_HTTPStream>& stream, bool forceClose);
    // The read size the session has learnt: 1024, growing by 4 while reads come full (up to
    // 65536 or 131072) and halving, down to 1024, while they bring less than half. Reads hand
    // over whatever one of the stream's blocks holds, so this follows how full they come
    // rather than bounding each one. Any thread.
    int32_t bufferSize() const { return _bufferSize.load(std::memory_order_relaxed); }
    void correctBufferSizeWithSize(int64_t bytes);
    void notifyAdaptersRequestCreated(KVX_DAVRequest& request);
    void notifyAdaptersRequestDestroyed(KVX_DAVRequest& request);

    // The authentication steps of message building (DAVAuthentication.cpp). The server step
    // puts a stored answer on the message and answers a 401 (code 3 when it cannot); the proxy
    // step, called only when a proxy applies, answers a 407 (code 4 when it cannot).
    [[nodiscard]] std::shared_ptr<KVX_AYError> _DAVRequestAddAuthentication(KVX_HTTPMessage& message,
                                                                           KVX_DAVRequest& request,
                                                                           const KVX_URL& url);
    [[nodiscard]] std::shared_ptr<KVX_AYError> _DAVRequestProxyAuthentication(KVX_HTTPMessage& message,
                                                                             KVX_DAVRequest& request,
                                                                             const KVX_URL& url, bool usingHttps);

    // For tests: open streams (the parked one not counted) and whether one is parked.
    int32_t _openStreamCount() const;
    bool _hasParkedStream() const;
    // The Basic value; none until both user name and password are set. Never logged.
    std::optional<std::string> _basicAuthString() const;

protected:
    KVX_DAVSession() = default;
    [[nodiscard]] bool initWithScheme(const std::optional<std::string>& scheme,
                                      const std::optional<std::string>& host, int32_t port);
    [[nodiscard]] bool initWithURL(const std::shared_ptr<KVX_URL>& url);

private:
    // The URL a 301 or 307 sends the request to (DAVRedirect.cpp); an error when it may not be
    // followed.
    [[nodiscard]] std::shared_ptr<KVX_AYError> _redirectURLForRequest(KVX_DAVRequest& request,
                                                                     const std::shared_ptr<KVX_URL>& base,
                                                                     std::shared_ptr<KVX_URL>& url);
    std::shared_ptr<KVX_AYError> _answerChallenge(KVX_HTTPMessage& message, KVX_DAVRequest& request,
                                                  const KVX_URL& url, DAVAuthStore& store);

    std::string _scheme;
    std::string _host;
    std::shared_ptr<KVX_AYAddress> _address;  // numeric hosts only
    int32_t _port = 0;
    std::atomic<bool> _bypassProxies{false};
    std::atomic<bool> _builtinRedirect{true};
    std::atomic<uint32_t> _readTimeOut{30};
    std::atomic<bool> _useBasicAuthFlag{false};

    // Guards the strings, the delegate, the store pointer, the information store and the
    // adapters; never held while calling out.
    mutable std::mutex _settingsMutex;
    std::optional<std::string> _basicAuthStr;
    std::string _userAgent;
    std::optional<std::string> _username;
    std::optional<std::string> _password;
    std::optional<std::string> _contentTypeValue;
    std::optional<std::string> _trustHeader;
    std::optional<std::string> _caFile;
    std::weak_ptr<DAVSessionDelegate> _delegate;
    std::weak_ptr<DAVAuthStore> _authStore;
    std::optional<KVX_Dictionary> _privateInfos;
    std::vector<std::shared_ptr<KVX_DAVAdapter>> _adapters;

    std::atomic<int32_t> _bufferSize{1024};
    // Guards the authentication step and hasCredentials, so one request at a time consults
    // and updates the store and asks the delegate.
    KVX_Lock _sessionLock;
    // Guards the running count alone: the pool asks for it with its operations lock held and
    // must never wait for a delegate that the authentication step is asking.
    mutable std::mutex _countMutex;
    int32_t _numWorkerThread = 0;
    // Guarded by the process-wide stream lock.
    std::shared_ptr<KVX_HTTPStream> _oldStream;
    int32_t _openStreamCountValue = 0;

    std::shared_ptr<KVX__DAVNaiveAuthStore> _simpleAuthStore;
    std::shared_ptr<KVX_URL> _originURL;  // URLToURI(none), made once
    std::string _originPrefix;            // its text without the final "/": what a URI follows
};
