// Resource operations of the online-disk session: downloads, uploads, folders, copy, move,
// delete, existence, properties, listings and the quota.
//
// Each operation maps its path(s), takes the lock token where it writes (before building the
// request), builds one request of the online-disk family and hands back its transaction.
// What the application finally gets as the result is made by the operation's post-handler,
// which runs after a 2xx answer on the thread that ran the request and touches only the
// transaction and its request.
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <limits>
#include <utility>

#include "dav/DAVErrors.h"
#include "platform/URLUtilities.h"
#include "qz/QZDAVBaseRequests.h"
#include "qz/QZDAVPropertiesRequest.h"
#include "qz/QZKofraSession.h"
#include "qz/QZRequestData.h"

namespace {

using Grant = std::optional<KVX_QZKofraSession::LockGrant>;

// A path without a grant gives no token, and lockedPathOf then gives no locked path either. Call
// both on the same grant, so that a request does not carry a token without the path it belongs to.
std::optional<std::string> tokenOf(const Grant& grant) {
    return grant ? std::optional<std::string>(grant->token) : std::nullopt;
}
std::optional<std::string> lockedPathOf(const Grant& grant) {
    return grant ? std::optional<std::string>(grant->path) : std::nullopt;
}

// The inclusive start and end of a range; none when it cannot be sent as one. A length of 0
// gives an end before the start, which the request family refuses as it should.
struct RangeEnds {
    int64_t start;
    int64_t end;
};
// Turns a location and a length into the first and last byte: location 100 with length 50 gives
// 100 to 149. Location 10 with length 0 gives 10 to 9, which counts as a value here, not as none.
std::optional<RangeEnds> rangeEnds(const KVX_QZKofraSession::ByteRange& range) {
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // The order matters: once location is known to be at most kMax, the unsigned subtraction
    // cannot wrap around. Together the two tests keep location plus length within int64_t, so the
    // casts and the signed sum below cannot overflow.
    if (range.location > kMax || range.length > kMax - range.location) return std::nullopt;
    const auto start = static_cast<int64_t>(range.location);
    return RangeEnds{start, start + static_cast<int64_t>(range.length) - 1};
}

// Building may raise for a refused range or an unreadable file: the operation then yields none.
template <class Build>
auto builtOrNone(Build&& build) -> decltype(build()) {
    try {
        return build();
    } catch (const std::exception&) {
        // The null converts to the pointer type that build returns, so the callers can pass it to
        // _dispatchRequest like a built request. Only exceptions derived from std::exception end
        // here; others pass through.
        return nullptr;
    }
}

// A signed decimal number at the start of the text; none when it does not begin with one.
std::optional<int64_t> leadingNumber(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an ERANGE left by an
    // earlier call would make a good number look out of range.
    errno = 0;
    // Leading white space is skipped and reading stops at the first character that is not a digit,
    // so "2048 blocks" gives 2048.
    const long long value = std::strtoll(begin, &end, 10);
    // end stays at begin when no digits were found, as with "n/a". A real "0" moves it, which
    // tells zero apart from unreadable text.
    if (end == begin || errno == ERANGE) return std::nullopt;
    return static_cast<int64_t>(value);
}

// A quota value in bytes: the server counts 512-byte blocks; -1 when absent or unreadable.
int64_t quotaBytes(const KVX_Dictionary& properties, const char* key) {
    const KVX_Value* value = properties.find(key);
    if (!value) return -1;
    const std::optional<int64_t> blocks = leadingNumber(value->stringValue());
    if (!blocks) return -1;
    // Zero and negative counts go back unscaled: 0 stays 0, and -1 stays -1, the same value as for
    // a missing property. Only the upper limit is then left to check before multiplying.
    if (*blocks <= 0) return *blocks;
    // A count that would not fit in bytes is as good as unreadable.
    if (*blocks > std::numeric_limits<int64_t>::max() / 512) return -1;
    // For example, 2048 blocks give 1048576 bytes.
    return *blocks * 512;
}

}  // namespace

// ---- Free helpers ----

std::optional<std::string> KVX_QZKofraSession::_strFromFxDate(const std::optional<KVX_Date>& date) {
    if (!date) return std::nullopt;
    return date->HTTPDateString();
}

// None and empty text both mean the root, and "a/b" becomes "/a/b". Nothing else is normalised:
// doubled or trailing slashes stay as they are. _copySource and _moveSource apply it to both ends
// before they ask for a grant.
std::string KVX_QZKofraSession::_ensureLeadingSlash(const std::optional<std::string>& path) {
    if (!path || path->empty()) return "/";
    if (path->front() != '/') return "/" + *path;
    return *path;
}

// ---- Reading ----

std::shared_ptr<KVX_QZTransaction> KVX_QZKofraSession::getDataAtPath(const std::optional<std::string>& path) {
    // Fetches the whole resource: the false and the two zeros stand where the range overload
    // passes true and real ends.
    auto request =
        KVX_QZDAVGet::getRequestWithSession(_sessionData(), _kofraPathForURI(path), std::nullopt, false, 0, 0);
    // The final true makes a result mandatory, so a download whose handler finds no data fails
    // even after a 2xx answer.
    return _dispatchRequest(std::move(request), &KVX_QZKofraSession::_getRequestPostHandler, true);
}

std::shared_ptr<KVX_QZTransaction> KVX_QZKofraSession::getDataAtPath(const std::optional<std::string>& path,
                                                                     const std::optional<KVX_Date>& ifModifiedSince) {
    // A none date stays none here, and the call then has the same arguments as the overload
    // without a date.
    auto request = KVX_QZDAVGet::getRequestWithSession(_sessionData(), _kofraPathForURI(path),
                                                       _strFromFxDate(ifModifiedSince), false, 0, 0);
    return _dispatchRequest(std::move(request), &KVX_QZKofraSession::_getRequestPostHandler, true);
}

std::shared_ptr<KVX_QZTransaction> KVX_QZKofraSession::getDataAtPath(const std::optional<std::string>& path,
                                                                     const std::optional<KVX_Date>& ifModifiedSince,
                                                                     ByteRange range) {
    // The path is mapped outside builtOrNone, so the guard below does not cover an exception
    // raised by the mapping.
    const std::string uri = _kofraPathForURI(path);
    const std::optional<RangeEnds> ends = rangeEnds(range);
    // Ends that do not fit in int64_t stop the download before any request is built.
    if (!ends) return nullptr;
    auto request = builtOrNone([&] {
        return KVX_QZDAVGet::getRequestWithSession(_sessionData(), uri, _strFromFxDate(ifModifiedSince), true,
                                                   ends->start, ends->end);
    });
    return _dispatchRequest(std::move(request), &KVX_QZKofraSession::_getRequestPostHandler, true);
}

// The handler copies only the last-modified date and the content length into the result, whatever
// else the answer holds. A property added to the requested list reaches the application only when
// _basicAttributesRequestPostHandler copies it too.
std::shared_ptr<KVX_QZTransaction> KVX_QZKofraSession::basicAttributesAtPath(const std::optional<std::string>& path) {
    auto request =
        KVX_QZDAVGetProps::getPropsRequestWithSession(_sessionData(), _kofraPathForURI(path), KVX__basicAttributes());
    return _dispatchRequest(std::move(request), &KVX_QZKofraSession::_basicAttributesRequestPostHandler, true);
}

std::shared_ptr<KVX_QZTransaction> KVX_QZKofraSession::extendedAttributesAtPath(
    const std::optional<std::string>& path) {
    return _attributes(KVX__extendedAttributes(), path);
}

// Unlike basicAttributesAtPath, its handler hands on the whole dictionary of the answer, so the
// caller's property list alone decides what is asked for and nothing is filtered afterwards.
std::shared_ptr<KVX_QZTransaction> KVX_QZKofraSession::_attributes(const std::vector<std::string>& properties,
                                                                   const std::optional<std::string>& path) {
    auto request = KVX_QZDAVGetProps::getPropsRequestWithSession(_sessionData(), _kofraPathForURI(path), properties);
    return _dispatchRequest(std::move(request), &KVX_QZKofraSession::_attributesRequestPostHandler, true);
}

std::shared_ptr<KVX_QZTransaction> KVX_QZKofraSession::listCollectionAtPath(const std::optional<std::string>& path) {
    auto request = KVX_QZDAVListMembers::listMembersRequestWithSession(_sessionData(), _kofraPathForURI(path), true);
    // The result is required here as well. An empty member list still counts as one, so listing an
    // empty folder does not fail for that reason.
    return _dispatchRequest(std::move(request), &KVX_QZKofraSession::_listRequestPostHandler, true);
}

// True only when a depth-zero lookup of the resource itself succeeded. False covers every other
// outcome, including a request that could not be made or an exchange that failed, so it does not
// prove that the resource is absent.
bool KVX_QZKofraSession::resourceExistsAtPath(const std::optional<std::string>& path) {
    auto request = KVX_QZDAVPropFind::propFindWithSession(_sessionData(), KVX_kDAVZeroDepth, _kofraPathForURI(path),
                                                          std::nullopt, true);
    if (!request) return false;
    // Always in the calling thread, without the check or the delegate: callers ask in passing.
    auto transaction = KVX_QZTransaction::_transactionWithRequest(std::move(request), true);
    if (!transaction) return false;
    // The transaction was made synchronous by the true above, so it has finished when this returns
    // and the state read next is final.
    transaction->_dispatch();
    return transaction->transactionState() == kQZTransactionStateSucceeded;
}

// Asks for the two quota properties on the mapped root only. The transaction is put together by
// hand instead of through _dispatchRequest, so the handler, the required result and the dispatch
// must each be set here, in that order.
std::shared_ptr<KVX_QZTransaction> KVX_QZKofraSession::quotaAttributes() {
    auto request = KVX_QZDAVPropFind::propFindWithSession(_sessionData(), KVX_kDAVZeroDepth, _kofraPathForURI("/"),
                                                          std::vector<std::string>{"quota", "quotaused"}, true);
    if (!request) return nullptr;
    auto transaction = KVX_QZTransaction::_transactionWithRequest(std::move(request), isSynchronous(), delegate());
    if (!transaction) return nullptr;
    // The lambda holds a bare this; the shared pointer passed beside it ties the handler to the
    // session, since an asynchronous transaction may finish long after this method has returned.
    transaction->_setPostHandler([this](KVX_QZTransaction& t) { _quotaAttributesRequestPostHandler(t); },
                                 shared_from_this());
    // Must come before the dispatch, because a synchronous transaction runs to its end inside
    // _dispatch(). The handler sets no result when neither figure can be read, and this setting
    // turns that into a failure.
    transaction->_setResultRequired(true);
    transaction->_dispatch();
    return transaction;
}

// ---- Writing ----

std::shared_ptr<KVX_QZTransaction> KVX_QZKofraSession::putData(std::shared_ptr<const KVX_Data> data,
                                                               const std::optional<std::string>& path) {
    // The path is mapped once and kept, so that the lock lookup and the request work on the same
    // URI.
    const std::string uri = _kofraPathForURI(path);
    const Grant grant = _lockGrantForURI(uri);
    auto request = builtOrNone([&] {
        return KVX_QZDAVPut::putRequestWithSession(_sessionData(), std::move(data), uri, false, 0, 0, tokenOf(grant),
                                                   lockedPathOf(grant));
    });
    // No post-handler and no required result: an upload is judged by the outcome of its
    // transaction alone.
    return _dispatchRequest(std::move(request), false);
}

std::shared_ptr<KVX_QZTransaction> KVX_QZKofraSession::putData(std::shared_ptr<const KVX_Data> data,
                                                               const std::optional<std::string>& path,
                                                               ByteRange range) {
    const std::string uri = _kofraPathForURI(path);
    const Grant grant = _lockGrantForURI(uri);
    const std::optional<RangeEnds> ends = rangeEnds(range);
    if (!ends) return nullptr;
    // Sends the data as the inclusive range from start to end. A range the request refuses, such
    // as one of length 0, is caught here and gives a null request.
    auto request = builtOrNone([&] {
        return KVX_QZDAVPut::putRequestWithSession(_sessionData(), std::move(data), uri, true, ends->start, ends->end,
                                                   tokenOf(grant), lockedPathOf(grant));
    });
    return _dispatchRequest(std::move(request), false);
}

std::shared_ptr<KVX_QZTransaction> KVX_QZKofraSession::putLocalFileAtPath(const std::string& localPath,
                                                                          const std::optional<std::string>& path) {
    const std::string uri = _kofraPathForURI(path);
    const Grant grant = _lockGrantForURI(uri);
    // The guard matters here because the local file is read through the request: a file that
    // cannot be read raises while the request is being built.
    auto request = builtOrNone([&] {
        return KVX_QZDAVPut::putRequestWithSession(_sessionData(), localPath, uri, tokenOf(grant), lockedPathOf(grant));
    });
    return _dispatchRequest(std::move(request), false);
}

std::shared_ptr<KVX_QZTransaction> KVX_QZKofraSession::makeCollectionAtPath(const std::optional<std::string>& path) {
    const std::string uri = _kofraPathForURI(path);
    const Grant grant = _lockGrantForURI(uri);
    // Built without builtOrNone: there is no range or local file that could be refused, and an
    // exception raised here would reach the caller.
    auto request = KVX_QZDAVMkcol::mkcolRequestWithSession(_sessionData(), uri, tokenOf(grant), lockedPathOf(grant));
    return _dispatchRequest(std::move(request), false);
}

namespace {

// QZCREATE names a file without a trailing "/" and a folder with one.
std::string filePath(std::string uri) {
    // Removes one slash at most: "/a/b/" gives "/a/b", and "/a//" gives "/a/".
    if (!uri.empty() && uri.back() == '/') uri.pop_back();
    return uri;
}
std::string folderPath(std::string uri) {
    // "/a" gives "/a/", a path that already ends in a slash is unchanged, and an empty one stays
    // empty.
    if (!uri.empty() && uri.back() != '/') uri.push_back('/');
    return uri;
}

}  // namespace

// Takes no lock grant, unlike putData: the QZCREATE factories used here and in the two methods
// below receive neither a token nor a locked path. The properties travel in the same request as
// the data.
std::shared_ptr<KVX_QZTransaction> KVX_QZKofraSession::_uploadData(std::shared_ptr<const KVX_Data> data,
                                                                   const std::optional<std::string>& path,
                                                                   const std::optional<KVX_Dictionary>& props) {
    const std::string uri = filePath(_kofraPathForURI(path));
    auto request = builtOrNone(
        [&] { return KVX_QZDAVCreate::qzCreateRequestWithSession(_sessionData(), std::move(data), props, uri); });
    return _dispatchRequest(std::move(request), false);
}

std::shared_ptr<KVX_QZTransaction> KVX_QZKofraSession::_uploadLocalFileAtPath(
    const std::string& localPath, const std::optional<std::string>& path, const std::optional<KVX_Dictionary>& props) {
    const std::string uri = filePath(_kofraPathForURI(path));
    auto request = builtOrNone(
        [&] { return KVX_QZDAVCreate::qzCreateRequestWithSessionFile(_sessionData(), localPath, props, uri); });
    return _dispatchRequest(std::move(request), false);
}

std::shared_ptr<KVX_QZTransaction> KVX_QZKofraSession::_createCollectionAtPath(
    const std::optional<std::string>& path, const std::optional<KVX_Dictionary>& props) {
    const std::string uri = folderPath(_kofraPathForURI(path));
    // This is the factory _uploadData uses, called with null data. Together with the trailing
    // slash added above, that makes the request one for a folder.
    auto request =
        builtOrNone([&] { return KVX_QZDAVCreate::qzCreateRequestWithSession(_sessionData(), nullptr, props, uri); });
    return _dispatchRequest(std::move(request), false);
}

std::shared_ptr<KVX_QZTransaction> KVX_QZKofraSession::copyResourceAtPath(
    const std::optional<std::string>& source, const std::optional<std::string>& destination) {
    // Both paths are mapped here because _copySource does not map them: it only adds a missing
    // leading slash. Calling _copySource directly therefore requires paths that are already in
    // mapped form.
    return _copySource(_kofraPathForURI(source), _kofraPathForURI(destination));
}

std::shared_ptr<KVX_QZTransaction> KVX_QZKofraSession::_copySource(const std::optional<std::string>& source,
                                                                   const std::optional<std::string>& destination) {
    const std::string from = _ensureLeadingSlash(source);
    const std::string to = _ensureLeadingSlash(destination);
    // A locked source may be copied freely; only the destination is written.
    const Grant grant = _lockGrantForURI(to);
    auto request = KVX_QZDAVCopy::copyRequestWithSession(_sessionData(), from, to, tokenOf(grant), lockedPathOf(grant));
    return _dispatchRequest(std::move(request), false);
}

std::shared_ptr<KVX_QZTransaction> KVX_QZKofraSession::moveResourceAtPath(
    const std::optional<std::string>& source, const std::optional<std::string>& destination) {
    return _moveSource(_kofraPathForURI(source), _kofraPathForURI(destination));
}

// Expects mapped paths, as _copySource does. A move changes both places, since the resource leaves
// the source and appears at the destination, so each end needs its own grant.
std::shared_ptr<KVX_QZTransaction> KVX_QZKofraSession::_moveSource(const std::optional<std::string>& source,
                                                                   const std::optional<std::string>& destination) {
    const std::string from = _ensureLeadingSlash(source);
    const std::string to = _ensureLeadingSlash(destination);
    const Grant sourceGrant = _lockGrantForURI(from);
    const Grant destinationGrant = _lockGrantForURI(to);
    // The arguments go in pairs, source before destination: first the two tokens, then the two
    // locked paths. Either grant may be none without affecting the other.
    auto request =
        KVX_QZDAVMove::moveRequestWithSession(_sessionData(), from, to, tokenOf(sourceGrant), tokenOf(destinationGrant),
                                              lockedPathOf(sourceGrant), lockedPathOf(destinationGrant));
    return _dispatchRequest(std::move(request), false);
}

std::shared_ptr<KVX_QZTransaction> KVX_QZKofraSession::deleteResourceAtPath(const std::optional<std::string>& path) {
    const std::string uri = _kofraPathForURI(path);
    const Grant grant = _lockGrantForURI(uri);
    auto request = KVX_QZDAVDelete::deleteRequestWithSession(_sessionData(), uri, tokenOf(grant), lockedPathOf(grant));
    // The result is not required, because a delete that succeeds leaves none. The handler sets one
    // only for a delete that was partly refused.
    return _dispatchRequest(std::move(request), &KVX_QZKofraSession::_deleteRequestPostHandler, false);
}

// ---- Lower-level property calls ----

std::shared_ptr<KVX_QZTransaction> KVX_QZKofraSession::_issuePropFindAtPath(
    const std::optional<std::string>& path, const std::string& depth,
    const std::optional<std::vector<std::string>>& properties, bool includingParent) {
    auto request = KVX_QZDAVPropFind::propFindWithSession(_sessionData(), depth, _kofraPathForURI(path), properties,
                                                          includingParent);
    if (!request) return nullptr;
    auto transaction = KVX_QZTransaction::_transactionWithRequest(std::move(request), isSynchronous(), delegate());
    if (!transaction) return nullptr;
    // Set before the dispatch, since a synchronous run would otherwise finish without a handler
    // and leave no result.
    transaction->_setPostHandler([this](KVX_QZTransaction& t) { _propFindRequestPostHandler(t); }, shared_from_this());
    transaction->_dispatch();
    return transaction;
}

// Includes the resource at the path itself among the results; use the four-argument form to leave
// it out.
std::shared_ptr<KVX_QZTransaction> KVX_QZKofraSession::_issuePropFindAtPath(
    const std::optional<std::string>& path, const std::string& depth,
    const std::optional<std::vector<std::string>>& properties) {
    return _issuePropFindAtPath(path, depth, properties, true);
}

std::shared_ptr<KVX_QZTransaction> KVX_QZKofraSession::_issuePropFindAtPathInNameSpace(
    const std::optional<std::string>& path, const std::string& depth,
    const std::optional<std::vector<std::string>>& properties, const std::optional<std::string>&) {
    return _issuePropFindAtPath(path, depth, properties);
}

// Asks one level deep and leaves out the folder itself, so the results describe its direct members
// only.
std::shared_ptr<KVX_QZTransaction> KVX_QZKofraSession::_listCollectionAtPath(
    const std::optional<std::string>& path, const std::optional<std::vector<std::string>>& properties) {
    auto request = KVX_QZDAVPropFind::propFindWithSession(_sessionData(), KVX_kDAVOneDepth, _kofraPathForURI(path),
                                                          properties, false);
    if (!request) return nullptr;
    // Changes the shape of what results() gives, and so of what _propFindRequestPostHandler passes
    // on. It has to be set before the request is moved into the transaction.
    request->setResultsReturnedInDictionary(false);
    auto transaction = KVX_QZTransaction::_transactionWithRequest(std::move(request), isSynchronous(), delegate());
    if (!transaction) return nullptr;
    transaction->_setPostHandler([this](KVX_QZTransaction& t) { _propFindRequestPostHandler(t); }, shared_from_this());
    transaction->_dispatch();
    return transaction;
}

std::shared_ptr<KVX_QZTransaction> KVX_QZKofraSession::_issuePropPatchAtPath(
    const std::optional<std::string>& path, const KVX_Dictionary& props, const std::optional<std::string>& nameSpace) {
    const std::string uri = _kofraPathForURI(path);
    // Changing properties is a write, so the grant is looked up as for an upload.
    const Grant grant = _lockGrantForURI(uri);
    auto request = KVX_QZDAVPropPatch::propPatchWithSession(_sessionData(), uri, props, tokenOf(grant), nameSpace,
                                                            lockedPathOf(grant));
    if (!request) return nullptr;
    auto transaction = KVX_QZTransaction::_transactionWithRequest(std::move(request), isSynchronous(), delegate());
    if (!transaction) return nullptr;
    // No post-handler is set, so the caller learns the outcome from the transaction itself.
    transaction->_dispatch();
    return transaction;
}

std::shared_ptr<KVX_QZTransaction> KVX_QZKofraSession::_issuePropPatchAtPath(const std::optional<std::string>& path,
                                                                             const KVX_Dictionary& props) {
    return _issuePropPatchAtPath(path, props, std::nullopt);
}

// ---- Post-handlers ----

void KVX_QZKofraSession::_getRequestPostHandler(KVX_QZTransaction& transaction) {
    // The cast gives null when the request is not one that carries data, and the handler then
    // leaves the transaction without a result.
    auto* request = dynamic_cast<KVX_QZRequestData*>(transaction._request().get());
    if (!request) return;
    std::shared_ptr<const KVX_Data> data;
    // Reading the data may raise. The exception is turned into missing data here, so that it does
    // not leave the handler.
    try {
        data = request->data();
    } catch (const std::exception&) {
        data.reset();
    }
    // No data stays no result; the transaction, which requires one, then fails.
    if (data) transaction._setResult(KVX_Value(std::move(data)));
}

void KVX_QZKofraSession::_basicAttributesRequestPostHandler(KVX_QZTransaction& transaction) {
    auto request = std::dynamic_pointer_cast<KVX_QZDAVGetProps>(transaction._request());
    if (!request) return;
    KVX_Dictionary attributes;
    // Without infos the dictionary stays empty but is still set below. That differs from
    // _attributesRequestPostHandler, where missing infos leave no result and so fail the
    // transaction.
    if (const std::optional<KVX_Dictionary> infos = request->infos()) {
        // A property the server did not report is left out, not replaced by a default, so readers
        // must test for each key.
        if (const KVX_Value* modified = infos->find(KVX_kQZLastModified))
            attributes.setObject(*modified, KVX_kQZLastModified);
        if (const KVX_Value* length = infos->find(KVX_kQZContentLength))
            attributes.setObject(*length, KVX_kQZContentLength);
    }
    // Set even when empty: a resource that reports neither still answered.
    transaction._setResult(KVX_Value(std::move(attributes)));
}

void KVX_QZKofraSession::_attributesRequestPostHandler(KVX_QZTransaction& transaction) {
    auto request = std::dynamic_pointer_cast<KVX_QZDAVGetProps>(transaction._request());
    if (!request) return;
    // The move empties this local copy, not the dictionary the request may still hold.
    if (std::optional<KVX_Dictionary> infos = request->infos()) transaction._setResult(KVX_Value(std::move(*infos)));
}

void KVX_QZKofraSession::_listRequestPostHandler(KVX_QZTransaction& transaction) {
    auto request = std::dynamic_pointer_cast<KVX_DAVListMembers>(transaction._request());
    if (!request) return;
    // Tests whether there is a list, not whether it has entries: an empty list becomes an empty
    // array, and only a missing one leaves no result.
    if (std::optional<KVX_Value::Array> members = request->members())
        transaction._setResult(KVX_Value(std::move(*members)));
}

void KVX_QZKofraSession::_propFindRequestPostHandler(KVX_QZTransaction& transaction) {
    auto request = std::dynamic_pointer_cast<KVX_QZDAVPropFind>(transaction._request());
    if (!request) return;
    // Passed on as it is: the request's own settings decide whether this is a dictionary keyed by
    // path or another shape.
    transaction._setResult(request->results());
}

void KVX_QZKofraSession::_deleteRequestPostHandler(KVX_QZTransaction& transaction) {
    auto request = std::dynamic_pointer_cast<KVX_DAVDelete>(transaction._request());
    if (!request) return;
    const auto& error = request->error();
    // A delete without an error ends here and gets no result. Errors of other domains end here
    // too, because their codes could equal the ones compared next by chance.
    if (!error || error->domain() != KVX_DAVErrorDomain) return;
    // Only these two errors come with a list of paths; for the others the application gets just
    // the error.
    if (error->code() != KVX_DAVErrorFailedDependency && error->code() != KVX_DAVErrorUnexpectedStatus) return;
    // The transaction has failed; the paths tell the application which resources stood in the way.
    const std::vector<std::string> paths = request->dependenciesList();
    // When the request names no paths, the result is an empty array, not none.
    transaction._setResult(KVX_Value(KVX_Value::Array(paths.begin(), paths.end())));
}

void KVX_QZKofraSession::_quotaAttributesRequestPostHandler(KVX_QZTransaction& transaction) {
    auto request = std::dynamic_pointer_cast<KVX_QZDAVPropFind>(transaction._request());
    if (!request) return;
    // Kept in a local variable because byPath and properties point into it; reading them from a
    // temporary would leave both pointers dangling.
    const KVX_Value results = request->results();
    const KVX_Dictionary* byPath = results.dictionary();
    if (!byPath) return;
    // The results are keyed by path without the owner's component, unescaped.
    std::string key = KVX_stringByURLUnquoting(_removeUserName(request->uri()).value_or(""));
    const KVX_Value* properties = byPath->find(key);
    // The answer may name the folder with or without its final slash, so a miss is tried once more
    // in the other form: "/a/" becomes "/a", and "/a" becomes "/a/".
    if (!properties) {
        if (!key.empty() && key.back() == '/')
            key.pop_back();
        else
            key.push_back('/');
        properties = byPath->find(key);
    }
    int64_t quota = -1;
    int64_t used = -1;
    // When neither form of the key is found, or the entry is not a dictionary, both figures keep
    // their -1.
    if (properties && properties->dictionary()) {
        quota = quotaBytes(*properties->dictionary(), KVX_kQZKofraQuotaInBytes);
        used = quotaBytes(*properties->dictionary(), KVX_kQZKofraSpaceUsedInBytes);
    }
    // One readable figure is enough: a quota of 2048 blocks without a used value gives 1048576 and
    // -1. Readers must therefore treat -1 as unknown for each figure separately.
    if (quota == -1 && used == -1) return;
    KVX_Dictionary result;
    result.setObject(KVX_Value(quota), KVX_kQZKofraQuotaInBytes);
    result.setObject(KVX_Value(used), KVX_kQZKofraSpaceUsedInBytes);
    transaction._setResult(KVX_Value(std::move(result)));
}
