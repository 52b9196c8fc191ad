// The online-disk session: what an application uses to work with a member's online disk.
//
// A session is made for one account and owns one WebDAV session that carries the disk's
// endpoint, the account's credentials and its user agent. Each operation turns an application
// path ("Documents/a.txt") into a disk path ("/<owner>/Documents/a.txt"), builds one request
// of the online-disk family and hands it to the dispatcher, which wraps it in a transaction
// with the credential check as pre-handler and the operation's post-handler, and runs it in
// the session's mode (synchronous: finished on return; asynchronous: the delegate hears of it
// in the calling thread's run loop).
//
// The credential check probes "/<owner>/Documents/" with HEAD before the session's first
// request. When the member's password is refused there but accepted as the password of the
// identity "public" on "/<owner>/Public/", the session switches to that identity for every
// request built afterwards; the member's identity is not restored. The check's outcome never
// stops a request: a refused member still sends it, and it then fails on its own.
//
// Lock tokens (QZKofraSessionLocks.cpp): tokens of successful LOCKs and refreshes are kept in
// memory, per session, by disk path, until their time-out passes, the resource is unlocked
// through this session, or the session goes. A write below a locked folder finds the folder's
// token through _lockTokenForURI().
//
// Threads. Operations may be called from any thread. Configure the session before issuing
// requests: a setting changed later may or may not reach a request already built. The check
// runs under _authLock(), in the caller's thread (validateAccess) or in the thread that runs
// the transaction's pre-handler (a worker, for asynchronous transactions), so two
// transactions starting together check once. A transaction owns the session as its handlers'
// target: the session lives while any of its transactions does.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/ThreadSafeMutableDictionary.h"
#include "dav/DAVRequest.h"
#include "dav/DAVSession.h"
#include "platform/Lock.h"
#include "platform/Object.h"
#include "qz/QZAccount.h"
#include "qz/QZTransaction.h"

// The trust-group value _setAddTrustHeader(true) puts on the WebDAV session.
extern const char* const kQZTrelappsTrustGroup;  // "TRELAPPS"

// Results of the credential check; 100 and 101 are the transaction's kQZErrorTypeOther and
// kQZErrorTypeUnauthorized, in the same number space:
//   1    the server accepted the credentials (2xx, or 404: the folder is missing, not refused)
//   100  no usable answer: no request, no status (a network failure), a status below 200
//   101  refused: a 3xx, or a 4xx other than 404
//   104  a 407 that could not be answered
//   105  a redirect that may not be followed
//   106  the exchange could not be started, or no response head arrived
//   108  a server error (500 or more)
enum : int32_t {
    kQZValidationSucceeded = 1,
    kQZErrorTypeProxyAuthentication = 104,
    kQZErrorTypeRedirection = 105,
    kQZErrorTypeNoResponse = 106,
    kQZErrorTypeServer = 108,
};

// Property names asked for by the attribute calls, in this order; made by the session class's
// initialisation. Basic: "DAV:getlastmodified", "DAV:getcontentlength". Extended: those two,
// then "DAV:getcontenttype", "DAV:lockdiscovery", "DAV:resourcetype", "DAV:displayname".
const std::vector<std::string>& KVX__basicAttributes();
const std::vector<std::string>& KVX__extendedAttributes();

// Lock identifiers of disk paths (the keys of the lock-token cache).
// The path percent-escaped, runs of "/" collapsed to one and one trailing "/" removed (a lone
// "/" stays): '/user1/Documents//a b/' gives '/user1/Documents/a%20b'.
std::string _removeMultipleSlashes(const std::string& path);
std::string _getLockID(const std::string& path);
// Shortens the text in place to its parent: everything from the last "/" on goes
// ('/user1/Documents/a' → '/user1/Documents', '/user1' → ""); without a "/" it becomes "".
std::string& _getPathPrefix(std::string& path);

class KVX_QZKofraSession : public KVX_Object {
public:
    // A post-handler: a member function run with the transaction after a 2xx answer; none runs
    // none. It reads the transaction's request and stores the application's result.
    using PostHandler = void (KVX_QZKofraSession::*)(KVX_QZTransaction&);

    // Makes the process-wide attribute lists and the temporary-file prefix, once; every
    // factory calls it, later calls do nothing.
    static void initialize();
    // The process's temporary-file prefix, for the staging folders of downloads.
    static const std::string& _tempDownloadPrefix();

    // On the account's disk URL (its scheme's port when it names none), else on the default
    // disk endpoint setting. None without an account or when no WebDAV session can be made.
    // Nothing is sent.
    [[nodiscard]] static std::shared_ptr<KVX_QZKofraSession> kofraSessionWithAccount(
        std::shared_ptr<KVX_QZAccount> account);
    // On an explicit endpoint; port 0 means the scheme's port. None without an account, host
    // or scheme, or when no WebDAV session can be made.
    [[nodiscard]] static std::shared_ptr<KVX_QZKofraSession> _kofraSessionWithAccount(
        std::shared_ptr<KVX_QZAccount> account, const std::optional<std::string>& host, int32_t port,
        const std::optional<std::string>& scheme);
    ~KVX_QZKofraSession() override;

    // ---- Configuration ----
    std::shared_ptr<KVX_QZAccount> account() const;
    void _setAccount(std::shared_ptr<KVX_QZAccount> account);
    // Given to every new transaction; not owned.
    std::shared_ptr<KVX_QZTransactionDelegate> delegate() const;
    void setDelegate(std::weak_ptr<KVX_QZTransactionDelegate> delegate);
    bool isSynchronous() const { return _use_synchronous; }
    void setIsSynchronous(bool synchronous) { _use_synchronous = synchronous; }
    std::shared_ptr<KVX_DAVSession> _sessionData() const;
    void _setSessionData(std::shared_ptr<KVX_DAVSession> session);
    bool _isChecked() const { return _checked; }
    void _setIsChecked(bool checked) { _checked = checked; }
    bool _doCheckPreAuth() const { return _checkPreAuth_; }
    void _setDoCheckPreAuth(bool check) { _checkPreAuth_ = check; }
    KVX_Lock& _authLock() { return _auth_lock; }
    // Forwarded to the WebDAV session (seconds without any stream event; 0 waits forever).
    void _setReadTimeOut(uint32_t seconds);
    uint32_t _readTimeOut() const;
    void _setContentType(std::optional<std::string> contentType);
    std::optional<std::string> _contentType() const;
    void _setUseBasicAuth(bool on);
    bool _useBasicAuth() const;
    void _setTrustHeaderValue(std::optional<std::string> value);
    // True: kQZTrelappsTrustGroup unless a trust value is set already. False: no trust value.
    void _setAddTrustHeader(bool add);
    bool _addTrustHeader() const;

    // ---- Paths and identity ----
    // "/<owner>/" + the path without its leading "/"; none and "" give "/<owner>". Not escaped.
    std::string _kofraPathForURI(const std::optional<std::string>& uri) const;
    // The WebDAV session's user name is "public".
    bool _hasPublicUsername() const;

    // ---- Credential check ----
    // Runs the check now, under the check's lock, whatever ran before; blocks for up to two
    // HEAD exchanges.
    int32_t validateAccess();
    // The check itself; call it with _authLock() held. An account without a password is not
    // probed (100). Marks the session checked, except when the "public" session could not
    // be made.
    int32_t _validateSessionCredentials();
    // One HEAD of the disk path on the WebDAV session, run in the calling thread, classified.
    int32_t _validateCredentialsWithPath(const std::string& path, const std::shared_ptr<KVX_DAVSession>& session);
    // The transactions' pre-handler: runs the check once per session, when pre-authentication
    // is on and the account has a password.
    void _checkPreAuth();

    // ---- Dispatch ----
    // Wraps the request in a transaction in the session's mode, with the session's delegate,
    // the credential check as pre-handler and the post-handler (none: none); with
    // requiringResult the transaction succeeds only with a result. None for a none request.
    // Synchronous: the request, both handlers and the judgement have run when this returns;
    // no delegate call. Asynchronous: returns at once; the handlers run on the worker that
    // runs the request, and the delegate is told once, in the calling thread's run loop,
    // never before this call returns.
    [[nodiscard]] std::shared_ptr<KVX_QZTransaction> _dispatchRequest(std::shared_ptr<KVX_DAVRequest> request,
                                                                     PostHandler postHandler, bool requiringResult);
    [[nodiscard]] std::shared_ptr<KVX_QZTransaction> _dispatchRequest(std::shared_ptr<KVX_DAVRequest> request,
                                                                     bool requiringResult);

    // ---- Locks (QZKofraSessionLocks.cpp) ----
    // Each yields the transaction, or none when no request could be built or, for refresh and
    // unlock, no token was found (neither cached for the path itself nor reported by the
    // server, which is asked with a PROPFIND in the calling thread). A successful LOCK or
    // refresh has the result {KVX_kQZLockToken: token, KVX_kQZLockTimeout: seconds granted};
    // a LOCK answered 207 the paths locked by others. LOCK sends no token.
    [[nodiscard]] std::shared_ptr<KVX_QZTransaction> lockResourceAtPath(const std::optional<std::string>& path);
    [[nodiscard]] std::shared_ptr<KVX_QZTransaction> lockResourceAtPath(const std::optional<std::string>& path,
                                                                       double duration);
    [[nodiscard]] std::shared_ptr<KVX_QZTransaction> relockResourceAtPath(const std::optional<std::string>& path);
    [[nodiscard]] std::shared_ptr<KVX_QZTransaction> relockResourceAtPath(const std::optional<std::string>& path,
                                                                         double duration);
    [[nodiscard]] std::shared_ptr<KVX_QZTransaction> unlockResourceAtPath(const std::optional<std::string>& path);
    // Set the WebDAV session's lock owner (kept for later locks), then lock or refresh.
    [[nodiscard]] std::shared_ptr<KVX_QZTransaction> _lockResourceAtPath(const std::optional<std::string>& path,
                                                                        double duration,
                                                                        const std::optional<std::string>& owner);
    [[nodiscard]] std::shared_ptr<KVX_QZTransaction> _relockResourceAtPath(const std::optional<std::string>& path,
                                                                          double duration,
                                                                          const std::optional<std::string>& owner);
    // Seconds asked for by lockResourceAtPath(path) and relockResourceAtPath(path); 300 at first.
    double defaultLockDuration() const { return _lockDuration; }
    void setDefaultLockDuration(double seconds) { _lockDuration = seconds; }

    // ---- Lock-token cache (disk paths) ----
    [[nodiscard]] bool _initLockDictionary();
    const std::shared_ptr<KVX_ThreadSafeMutableDictionary>& _recentLockTokens() const { return _recent_lock_tokens; }
    // The token of the path or, failing that, of its nearest ancestor that has an entry (never
    // the root). The first entry met decides: an expired one is removed and answers none.
    std::optional<std::string> _lockTokenForURI(const std::optional<std::string>& uri);
    std::optional<std::string> _lockTokenForURI(const std::optional<std::string>& uri, bool orForParent);
    // Stores (token, now, duration in seconds) under the path's identifier, replacing any entry.
    void _setLockToken(const std::optional<std::string>& token, const std::optional<std::string>& uri,
                       double duration);
    void _removeLockTokenForURI(const std::optional<std::string>& uri);
    // "LockToken" of a depth-0 PROPFIND of the extended attributes, run in the calling thread
    // without a transaction; not cached.
    std::optional<std::string> _queryServerForLockToken(const std::string& uri);

    // ---- Post-handlers ----
    void _lockRequestPostHandler(KVX_QZTransaction& transaction);
    void _unlockRequestPostHandler(KVX_QZTransaction& transaction);

    // ---- Resource operations (QZKofraSessionOperations.cpp) ----

    // ---- File manager (QZKofraFileManager.cpp) ----

    std::string description() const override;

protected:
    KVX_QZKofraSession() = default;
    [[nodiscard]] bool initWithAccount(std::shared_ptr<KVX_QZAccount> account);
    [[nodiscard]] bool _initWithAccount(std::shared_ptr<KVX_QZAccount> account, const std::optional<std::string>& host,
                                        int32_t port, const std::optional<std::string>& scheme);
    [[nodiscard]] bool _initSessionDataWithHost(const std::optional<std::string>& host, int32_t port,
                                                const std::optional<std::string>& scheme);

private:
    // The session made for the identity "public" on the same endpoint, carrying the
    // connection settings of the current one; none when it cannot be made.
    std::shared_ptr<KVX_DAVSession> _makePublicSession(const KVX_DAVSession& current, const KVX_QZAccount& account);
    std::optional<std::string> _ownerName() const;

    // Guards the account, the WebDAV session and the delegate: the check replaces the WebDAV
    // session in whatever thread runs it while others build requests.
    mutable std::mutex _fieldsMutex;
    std::shared_ptr<KVX_QZAccount> _account;
    std::shared_ptr<KVX_ThreadSafeMutableDictionary> _recent_lock_tokens;
    std::weak_ptr<KVX_QZTransactionDelegate> _delegate;
    std::atomic<bool> _use_synchronous{false};
    std::atomic<double> _lockDuration{300};
    std::shared_ptr<KVX_DAVSession> _session_data;
    std::atomic<bool> _checked{false};
    std::atomic<bool> _checkPreAuth_{true};
    KVX_Lock _auth_lock;
    std::shared_ptr<KVX_Object> _my_private_ivars;  // reserved
};
