// Lock operations of the online-disk session and the cache of the tokens they obtained.
//
// Cache entries are keyed by lock identifier (escaped path, "/" runs collapsed, no trailing
// "/") and hold [token, date stored, seconds granted]. Nothing sweeps them: an expired entry
// goes when a lookup meets it.
#include <cmath>
#include <exception>
#include <utility>

#include "dav/DAVErrors.h"
#include "dav/DAVResourceRequests.h"
#include "platform/URLUtilities.h"
#include "qz/QZDAVBaseRequests.h"
#include "qz/QZDAVPropertiesRequest.h"
#include "qz/QZKofraSession.h"

namespace {

enum : size_t { kEntryToken = 0, kEntryDate = 1, kEntryDuration = 2, kEntrySize = 3 };

// The path as its lock identifier has it, but not escaped: "/" runs collapsed, one trailing
// "/" dropped. Its components match the identifier's one for one.
std::string collapsedPath(const std::string& path) {
    std::string result;
    result.reserve(path.size());
    for (char c : path)
        if (c != '/' || result.empty() || result.back() != '/') result.push_back(c);
    if (result.size() >= 2 && result.back() == '/') result.pop_back();
    return result;
}

// The lookup walk: the path's entry, then (with orForParent) each ancestor's from the nearest
// outwards, never the root; the first entry met decides, and an expired one is removed and
// answers none. The resource's path is walked beside its identifier rather than decoded from
// it, since an identifier does not always decode back (bytes that are not UTF-8).
std::optional<KVX_QZKofraSession::LockGrant> findGrant(KVX_ThreadSafeMutableDictionary& cache, const std::string& uri,
                                                       bool orForParent) {
    std::string key = _getLockID(uri);
    std::string path = collapsedPath(uri);
    while (!key.empty()) {
        const KVX_Value entry = cache.objectForKey(KVX_Value(key));
        if (!entry.isNone()) {
            const KVX_Value::Array* fields = entry.array();
            if (!fields || fields->size() < kEntrySize) return std::nullopt;
            const std::string* token = (*fields)[kEntryToken].string();
            const KVX_Date* stored = (*fields)[kEntryDate].date();
            const KVX_Value& duration = (*fields)[kEntryDuration];
            if (!token || !stored || duration.isNone()) return std::nullopt;
            // Whole seconds since storing; a clock set back counts the same as forward.
            const double elapsed = std::fabs(std::trunc(stored->timeIntervalSinceNow()));
            if (elapsed > duration.doubleValue()) {
                cache.removeObjectForKey(KVX_Value(key));
                return std::nullopt;
            }
            return KVX_QZKofraSession::LockGrant{*token, std::move(path)};
        }
        if (!orForParent) return std::nullopt;
        _getPathPrefix(key);
        _getPathPrefix(path);
    }
    return std::nullopt;
}

// The lock identifier of a request's URI, which is its disk path escaped as a lock identifier
// escapes it. Collapsing it directly rather than decoding it first also keeps paths whose bytes
// are not UTF-8, which do not decode back.
std::string lockIDOfRequest(const KVX_DAVRequest& request) { return collapsedPath(request.uri()); }

void storeEntry(KVX_ThreadSafeMutableDictionary& cache, const std::string& key, const std::string& token,
                double duration) {
    KVX_Value::Array entry{KVX_Value(token), KVX_Value(KVX_Date::now()), KVX_Value(duration)};
    cache.setObject(KVX_Value(std::move(entry)), KVX_Value(key));
}

}  // namespace

// ---- Lock identifiers ----

std::string _removeMultipleSlashes(const std::string& path) {
    const std::string quoted = KVX_stringByURLQuoting(path);
    if (quoted.empty()) return path;
    return collapsedPath(quoted);
}

std::string _getLockID(const std::string& path) { return _removeMultipleSlashes(path); }

std::string& _getPathPrefix(std::string& path) {
    if (path.empty()) return path;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        path.clear();
    else
        path.erase(slash);
    return path;
}

// ---- Cache ----

bool KVX_QZKofraSession::_initLockDictionary() {
    _recent_lock_tokens = KVX_ThreadSafeMutableDictionary::dictionaryWithCapacity(10);
    return _recent_lock_tokens != nullptr;
}

void KVX_QZKofraSession::_setLockToken(const std::optional<std::string>& token, const std::optional<std::string>& uri,
                                       double duration) {
    if (!_recent_lock_tokens || !token || !uri) return;
    storeEntry(*_recent_lock_tokens, _getLockID(*uri), *token, duration);
}

void KVX_QZKofraSession::_removeLockTokenForURI(const std::optional<std::string>& uri) {
    if (!_recent_lock_tokens || !uri) return;
    _recent_lock_tokens->removeObjectForKey(KVX_Value(_getLockID(*uri)));
}

std::optional<std::string> KVX_QZKofraSession::_lockTokenForURI(const std::optional<std::string>& uri) {
    return _lockTokenForURI(uri, true);
}

std::optional<std::string> KVX_QZKofraSession::_lockTokenForURI(const std::optional<std::string>& uri,
                                                                bool orForParent) {
    if (!_recent_lock_tokens || !uri) return std::nullopt;
    std::optional<LockGrant> grant = findGrant(*_recent_lock_tokens, *uri, orForParent);
    if (!grant) return std::nullopt;
    return std::move(grant->token);
}

// A server applies a tagged token to the resource it names, and the folder's URL is what lets
// a member be created in a locked folder: so the walk also tells which resource it found.
std::optional<KVX_QZKofraSession::LockGrant> KVX_QZKofraSession::_lockGrantForURI(
    const std::optional<std::string>& uri) {
    if (!_recent_lock_tokens || !uri) return std::nullopt;
    return findGrant(*_recent_lock_tokens, *uri, true);
}

std::optional<std::string> KVX_QZKofraSession::_queryServerForLockToken(const std::string& uri) {
    std::shared_ptr<KVX_QZDAVGetProps> request =
        KVX_QZDAVGetProps::getPropsRequestWithSession(_sessionData(), uri, KVX__extendedAttributes());
    if (!request) return std::nullopt;
    request->dispatch();
    const std::optional<KVX_Dictionary> infos = request->infos();
    if (!infos) return std::nullopt;
    if (const KVX_Value* token = infos->find(KVX_DAVLockTokenInfo))
        if (const std::string* text = token->string()) return *text;
    return std::nullopt;
}

// ---- Operations ----

std::shared_ptr<KVX_QZTransaction> KVX_QZKofraSession::lockResourceAtPath(const std::optional<std::string>& path) {
    return lockResourceAtPath(path, defaultLockDuration());
}

std::shared_ptr<KVX_QZTransaction> KVX_QZKofraSession::lockResourceAtPath(const std::optional<std::string>& path,
                                                                          double duration) {
    const std::string uri = _kofraPathForURI(path);
    std::shared_ptr<KVX_QZDAVLock> request = KVX_QZDAVLock::lockRequestWithSession(_sessionData(), uri, duration);
    if (!request) return nullptr;
    return _dispatchRequest(std::move(request), &KVX_QZKofraSession::_lockRequestPostHandler, false);
}

std::shared_ptr<KVX_QZTransaction> KVX_QZKofraSession::relockResourceAtPath(const std::optional<std::string>& path) {
    return relockResourceAtPath(path, defaultLockDuration());
}

std::shared_ptr<KVX_QZTransaction> KVX_QZKofraSession::relockResourceAtPath(const std::optional<std::string>& path,
                                                                            double duration) {
    const std::string uri = _kofraPathForURI(path);
    // Only the resource's own lock: a refresh through a parent's token would extend the parent.
    std::optional<std::string> token = _lockTokenForURI(uri, false);
    if (!token) token = _queryServerForLockToken(uri);
    if (!token) return nullptr;
    std::shared_ptr<KVX_QZDAVLock> request =
        KVX_QZDAVLock::relockRequestWithSession(_sessionData(), uri, *token, duration);
    if (!request) return nullptr;
    return _dispatchRequest(std::move(request), &KVX_QZKofraSession::_lockRequestPostHandler, false);
}

std::shared_ptr<KVX_QZTransaction> KVX_QZKofraSession::unlockResourceAtPath(const std::optional<std::string>& path) {
    const std::string uri = _kofraPathForURI(path);
    std::optional<std::string> token = _lockTokenForURI(uri, false);
    if (!token) token = _queryServerForLockToken(uri);
    if (!token) return nullptr;
    std::shared_ptr<KVX_QZDAVUnlock> request = KVX_QZDAVUnlock::unlockRequestWithSession(_sessionData(), uri, *token);
    if (!request) return nullptr;
    return _dispatchRequest(std::move(request), &KVX_QZKofraSession::_unlockRequestPostHandler, false);
}

std::shared_ptr<KVX_QZTransaction> KVX_QZKofraSession::_lockResourceAtPath(const std::optional<std::string>& path,
                                                                           double duration,
                                                                           const std::optional<std::string>& owner) {
    if (auto session = _sessionData()) session->setLockOwner(owner);
    return lockResourceAtPath(path, duration);
}

std::shared_ptr<KVX_QZTransaction> KVX_QZKofraSession::_relockResourceAtPath(const std::optional<std::string>& path,
                                                                             double duration,
                                                                             const std::optional<std::string>& owner) {
    if (auto session = _sessionData()) session->setLockOwner(owner);
    return relockResourceAtPath(path, duration);
}

// ---- Post-handlers ----

void KVX_QZKofraSession::_lockRequestPostHandler(KVX_QZTransaction& transaction) {
    auto request = std::dynamic_pointer_cast<KVX_DAVLock>(transaction._request());
    if (!request) return;
    std::optional<std::string> token;
    double timeout = 0;
    if (const auto& error = request->error(); !error) {
        token = request->lockToken();
        timeout = static_cast<double>(request->lockTimeout());
        if (!token) return;
        KVX_Dictionary result;
        result.setObject(KVX_Value(*token), KVX_kQZLockToken);
        result.setObject(KVX_Value(timeout), KVX_kQZLockTimeout);
        transaction._setResult(KVX_Value(std::move(result)));
    } else if (error->domain() == KVX_DAVErrorDomain && error->code() == KVX_DAVErrorFailedDependency) {
        // Some resources below could not be locked: tell which ones were locked by others.
        if (auto list = request->dependenciesList()) {
            KVX_Value::Array paths(list->begin(), list->end());
            transaction._setResult(KVX_Value(std::move(paths)));
        }
    }
    // A lock without a time limit (0) or with one we could not read (-1) is not cached.
    if (token && timeout > 0 && _recent_lock_tokens)
        storeEntry(*_recent_lock_tokens, lockIDOfRequest(*request), *token, timeout);
}

void KVX_QZKofraSession::_unlockRequestPostHandler(KVX_QZTransaction& transaction) {
    const auto& request = transaction._request();
    if (!request || !transaction._receivedSuccessResponse() || !_recent_lock_tokens) return;
    _recent_lock_tokens->removeObjectForKey(KVX_Value(lockIDOfRequest(*request)));
}
