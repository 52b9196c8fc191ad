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
    // Paths are application paths ("Documents/a.txt"), mapped by _kofraPathForURI. Each
    // operation builds one request and yields its transaction (dispatched in the session's
    // mode, with the credential check first, unless said otherwise), or none when the request
    // cannot be built (a refused byte range, an unreadable local file, no WebDAV session); then
    // nothing is sent. Writes carry the cached lock token of their target, tagged with the
    // locked resource's URL (_lockGrantForURI). Reads need a result to succeed; writes do not.

    // The first byte and the number of bytes; sent as the inclusive range location to
    // location + length - 1. 64-bit, so files over 2 GiB can be read and written by range; a
    // length of 0 is refused.
    struct ByteRange {
        uint64_t location = 0;
        uint64_t length = 0;
    };
    // Depth values of the PROPFIND calls.
    static constexpr const char* KVX_kDAVZeroDepth = "0";
    static constexpr const char* KVX_kDAVOneDepth = "1";
    // A date in the HTTP form in GMT ("Sun, 06 Nov 1994 08:49:37 GMT"); none for none.
    static std::optional<std::string> _strFromFxDate(const std::optional<KVX_Date>& date);
    // "/" for none or ""; "/" put in front of a text that lacks it; otherwise unchanged.
    static std::string _ensureLeadingSlash(const std::optional<std::string>& path);

    // A cached token and the disk path of the resource its lock was taken on: the path
    // itself or the nearest locked ancestor, found as _lockTokenForURI finds the token
    // (QZKofraSessionLocks.cpp). The path is unescaped, without a trailing "/".
    struct LockGrant {
        std::string token;
        std::string path;
    };
    std::optional<LockGrant> _lockGrantForURI(const std::optional<std::string>& uri);

    // Reading. The result of a download is its data; If-Modified-Since is the date in the
    // HTTP form, and a 304 fails the transaction.
    [[nodiscard]] std::shared_ptr<KVX_QZTransaction> getDataAtPath(const std::optional<std::string>& path);
    [[nodiscard]] std::shared_ptr<KVX_QZTransaction> getDataAtPath(const std::optional<std::string>& path,
                                                                  const std::optional<KVX_Date>& ifModifiedSince);
    [[nodiscard]] std::shared_ptr<KVX_QZTransaction> getDataAtPath(const std::optional<std::string>& path,
                                                                  const std::optional<KVX_Date>& ifModifiedSince,
                                                                  ByteRange range);
    // {KVX_kQZLastModified, KVX_kQZContentLength}, each only when the server reported it.
    [[nodiscard]] std::shared_ptr<KVX_QZTransaction> basicAttributesAtPath(const std::optional<std::string>& path);
    // The resource's property dictionary of KVX__extendedAttributes / of the names given.
    [[nodiscard]] std::shared_ptr<KVX_QZTransaction> extendedAttributesAtPath(const std::optional<std::string>& path);
    [[nodiscard]] std::shared_ptr<KVX_QZTransaction> _attributes(const std::vector<std::string>& properties,
                                                                const std::optional<std::string>& path);
    // The members' property dictionaries, hidden ones included.
    [[nodiscard]] std::shared_ptr<KVX_QZTransaction> listCollectionAtPath(const std::optional<std::string>& path);
    // A depth-0 PROPFIND run in the calling thread whatever the session's mode, without the
    // credential check or the delegate: true when it succeeded.
    bool resourceExistsAtPath(const std::optional<std::string>& path);
    // {KVX_kQZKofraQuotaInBytes, KVX_kQZKofraSpaceUsedInBytes} in bytes, -1 for the one not
    // reported (the server counts 512-byte blocks); fails when neither is. No credential check.
    [[nodiscard]] std::shared_ptr<KVX_QZTransaction> quotaAttributes();

    // Writing; none of them has a result.
    [[nodiscard]] std::shared_ptr<KVX_QZTransaction> putData(std::shared_ptr<const KVX_Data> data,
                                                            const std::optional<std::string>& path);
    [[nodiscard]] std::shared_ptr<KVX_QZTransaction> putData(std::shared_ptr<const KVX_Data> data,
                                                            const std::optional<std::string>& path, ByteRange range);
    // The local file's contents, read as they are sent.
    [[nodiscard]] std::shared_ptr<KVX_QZTransaction> putLocalFileAtPath(const std::string& localPath,
                                                                        const std::optional<std::string>& path);
    [[nodiscard]] std::shared_ptr<KVX_QZTransaction> makeCollectionAtPath(const std::optional<std::string>& path);
    // QZCREATE of a file (the path without a trailing "/") or a folder (with one); the
    // properties are not sent. No token: the server's create method ignores locks.
    [[nodiscard]] std::shared_ptr<KVX_QZTransaction> _uploadData(std::shared_ptr<const KVX_Data> data,
                                                                const std::optional<std::string>& path,
                                                                const std::optional<KVX_Dictionary>& props);
    [[nodiscard]] std::shared_ptr<KVX_QZTransaction> _uploadLocalFileAtPath(
        const std::string& localPath, const std::optional<std::string>& path,
        const std::optional<KVX_Dictionary>& props);
    [[nodiscard]] std::shared_ptr<KVX_QZTransaction> _createCollectionAtPath(
        const std::optional<std::string>& path, const std::optional<KVX_Dictionary>& props);
    // COPY carries the destination's token; MOVE the source's and the destination's. The
    // underscore forms take disk paths.
    [[nodiscard]] std::shared_ptr<KVX_QZTransaction> copyResourceAtPath(const std::optional<std::string>& source,
                                                                       const std::optional<std::string>& destination);
    [[nodiscard]] std::shared_ptr<KVX_QZTransaction> _copySource(const std::optional<std::string>& source,
                                                                const std::optional<std::string>& destination);
    [[nodiscard]] std::shared_ptr<KVX_QZTransaction> moveResourceAtPath(const std::optional<std::string>& source,
                                                                       const std::optional<std::string>& destination);
    [[nodiscard]] std::shared_ptr<KVX_QZTransaction> _moveSource(const std::optional<std::string>& source,
                                                                const std::optional<std::string>& destination);
    // A DELETE answered with a multistatus fails with the paths it named as the result.
    [[nodiscard]] std::shared_ptr<KVX_QZTransaction> deleteResourceAtPath(const std::optional<std::string>& path);

    // Lower-level property calls, made without the credential check. The PROPFIND results
    // are a dictionary path → property dictionary (paths without the owner's component); the
    // namespace argument has no effect, names are sent as given.
    [[nodiscard]] std::shared_ptr<KVX_QZTransaction> _issuePropFindAtPath(
        const std::optional<std::string>& path, const std::string& depth,
        const std::optional<std::vector<std::string>>& properties, bool includingParent);
    [[nodiscard]] std::shared_ptr<KVX_QZTransaction> _issuePropFindAtPath(
        const std::optional<std::string>& path, const std::string& depth,
        const std::optional<std::vector<std::string>>& properties);
    [[nodiscard]] std::shared_ptr<KVX_QZTransaction> _issuePropFindAtPathInNameSpace(
        const std::optional<std::string>& path, const std::string& depth,
        const std::optional<std::vector<std::string>>& properties, const std::optional<std::string>& nameSpace);
    // The members' property dictionaries, as a list.
    [[nodiscard]] std::shared_ptr<KVX_QZTransaction> _listCollectionAtPath(
        const std::optional<std::string>& path, const std::optional<std::vector<std::string>>& properties);
    // PROPPATCH with the path's token; no result.
    [[nodiscard]] std::shared_ptr<KVX_QZTransaction> _issuePropPatchAtPath(const std::optional<std::string>& path,
                                                                          const KVX_Dictionary& props,
                                                                          const std::optional<std::string>& nameSpace);
    [[nodiscard]] std::shared_ptr<KVX_QZTransaction> _issuePropPatchAtPath(const std::optional<std::string>& path,
                                                                          const KVX_Dictionary& props);

    // Post-handlers of the operations above.
    void _getRequestPostHandler(KVX_QZTransaction& transaction);
    void _basicAttributesRequestPostHandler(KVX_QZTransaction& transaction);
    void _attributesRequestPostHandler(KVX_QZTransaction& transaction);
    void _listRequestPostHandler(KVX_QZTransaction& transaction);
    void _propFindRequestPostHandler(KVX_QZTransaction& transaction);
    void _deleteRequestPostHandler(KVX_QZTransaction& transaction);
    void _quotaAttributesRequestPostHandler(KVX_QZTransaction& transaction);

    // ---- File manager (QZKofraFileManager.cpp) ----
    // File-manager style calls on the disk: each runs its requests in the calling thread and
    // returns when they have ended, whatever the session's mode, and never tells the delegate.
    // Failures answer false or none; the transaction-returning operations say more. Disk paths
    // are application paths; local paths are paths of this computer. Attributes and handlers
    // are accepted and ignored. Existing destinations are never replaced: uploads and
    // downloads refuse them before starting, server-side copies and moves send "Overwrite: F".
    bool createDirectoryAtPath(const std::optional<std::string>& path,
                               const std::optional<KVX_Dictionary>& attributes = std::nullopt);
    bool createFileAtPath(const std::optional<std::string>& path, std::shared_ptr<const KVX_Data> contents,
                          const std::optional<KVX_Dictionary>& attributes = std::nullopt);
    // By the side each path is on: the source exists locally, and/or the destination's parent
    // does. Both: a local copy (move). Source only: an upload of the file or tree. Destination
    // only: a download of the file or tree. Neither: COPY (MOVE) on the server. A move across
    // the two sides copies and leaves the source in place.
    bool copyPath(const std::optional<std::string>& source, const std::optional<std::string>& destination,
                  std::shared_ptr<KVX_Object> handler = nullptr);
    bool movePath(const std::optional<std::string>& source, const std::optional<std::string>& destination,
                  std::shared_ptr<KVX_Object> handler = nullptr);
    // DELETE of the file or the whole folder.
    bool removeFileAtPath(const std::optional<std::string>& path, std::shared_ptr<KVX_Object> handler = nullptr);
    // The answer's body, whatever its status (a 404's page too), as file-backed data; none when
    // no complete answer came (no connection, a body cut short).
    [[nodiscard]] std::shared_ptr<const KVX_Data> contentsAtPath(const std::optional<std::string>& path);
    bool fileExistsAtPath(const std::optional<std::string>& path);
    // isDirectory, when given, is set to whether the path is an existing folder.
    bool fileExistsAtPath(const std::optional<std::string>& path, bool* isDirectory);
    // The members' names, hidden ones included, in the answer's order; none for an empty
    // folder and for a failed listing alike.
    [[nodiscard]] std::optional<std::vector<std::string>> directoryContentsAtPath(
        const std::optional<std::string>& path);
    // The members' property dictionaries; none when the listing failed.
    [[nodiscard]] std::optional<KVX_Value::Array> _detailedContentsAtPath(const std::optional<std::string>& path);
    // A local file or tree to a disk path that does not exist yet; a failure removes what was
    // made on the disk.
    bool _uploadPath(const std::optional<std::string>& localPath, const std::optional<std::string>& diskPath);
    bool _uploadLocalFileAtPath(const std::string& localPath, const std::string& diskPath);
    // A disk file or tree to a local path that does not exist yet. The tree is written in a
    // private staging folder beside the destination and renamed into place once every file
    // came whole with a 2xx answer, so the destination appears complete or not at all; the
    // staging folder goes in every case.
    bool _downloadPath(const std::optional<std::string>& diskPath, const std::optional<std::string>& localPath);
    // The building blocks of a download, writing straight to the local path; a failure
    // removes what they wrote. A member whose name is not one path component fails the folder.
    bool _downloadDir(const std::string& diskPath, const std::string& localPath);
    bool _downloadFile(const std::string& diskPath, const std::string& localPath);
    // The request in a synchronous transaction without delegate, after the credential check;
    // whether it succeeded. False for a none request.
    bool _synchronousTransactionStatus(std::shared_ptr<KVX_DAVRequest> request, bool requiringResult);
    // None stays none; one trailing "/" goes.
    static std::optional<std::string> _removeTrailingSlash(const std::optional<std::string>& path);
    // The last component, one trailing "/" ignored: '/a/b/c.txt/' gives 'c.txt'; "" stays "".
    static std::optional<std::string> KVX__baseName(const std::optional<std::string>& path);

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
