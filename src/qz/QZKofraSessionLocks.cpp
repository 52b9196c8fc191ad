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

}  // namespace

// ---- Lock identifiers ----

std::string _removeMultipleSlashes(const std::string& path) {
    const std::string quoted = KVX_stringByURLQuoting(path);
    if (quoted.empty()) return path;
    std::string result;
    result.reserve(quoted.size());
    for (char c : quoted)
        if (c != '/' || result.empty() || result.back() != '/') result.push_back(c);
    if (result.size() >= 2 && result.back() == '/') result.pop_back();
    return result;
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
    KVX_Value::Array entry{KVX_Value(*token), KVX_Value(KVX_Date::now()), KVX_Value(duration)};
    _recent_lock_tokens->setObject(KVX_Value(std::move(entry)), KVX_Value(_getLockID(*uri)));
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
    std::string key = _getLockID(*uri);
    while (!key.empty()) {
        const KVX_Value entry = _recent_lock_tokens->objectForKey(KVX_Value(key));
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
                _recent_lock_tokens->removeObjectForKey(KVX_Value(key));
                return std::nullopt;
            }
            return *token;
        }
        if (!orForParent) return std::nullopt;
        _getPathPrefix(key);
    }
    return std::nullopt;
}

// The same walk as _lockTokenForURI, also telling which resource the token was found for:
// a server applies a tagged token to that resource, and the folder's URL is what lets a
// member be created in a locked folder.
std::optional<KVX_QZKofraSession::LockGrant> KVX_QZKofraSession::_lockGrantForURI(
    const std::optional<std::string>& uri) {
    if (!_recent_lock_tokens || !uri) return std::nullopt;
    std::string key = _getLockID(*uri);
    while (!key.empty()) {
        if (!_recent_lock_tokens->objectForKey(KVX_Value(key)).isNone()) {
            // The entry's own rules (expiry, removal) are those of the token lookup; the key
            // is a lock identifier already, so it is looked up exactly, without a walk.
            std::optional<std::string> token = _lockTokenForURI(KVX_stringByURLUnquoting(key), false);
            if (!token) return std::nullopt;
            return LockGrant{std::move(*token), KVX_stringByURLUnquoting(key)};
        }
        _getPathPrefix(key);
    }
    return std::nullopt;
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
    if (token && timeout > 0) _setLockToken(token, KVX_stringByURLUnquoting(request->uri()), timeout);
}

void KVX_QZKofraSession::_unlockRequestPostHandler(KVX_QZTransaction& transaction) {
    const auto& request = transaction._request();
    if (!request || !transaction._receivedSuccessResponse()) return;
    _removeLockTokenForURI(KVX_stringByURLUnquoting(request->uri()));
}
