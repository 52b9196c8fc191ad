/*
 * Builds LOCK, relock and UNLOCK requests and turns their answers into a token, a timeout or an
 * error code. A factory constructs the request and runs an initialiser that sets method, headers
 * and body; when a step fails the caller gets null. A LOCK also carries a body reader, kept in the
 * request's info, where the result getters look it up, so the parsed values live in the reader
 * alone. The reader takes the status first, then the chunks, then a null chunk that starts the
 * parsing. finalizeOperation judges the status only.
 */
#include "dav/DAVLock.h"

#include <climits>

#include "dav/DAVErrors.h"
#include "dav/DAVResourceRequests.h"
#include "dav/DAVXMLTree.h"
#include "platform/Format.h"
#include "platform/URLUtilities.h"

const char* const KVX__DAVLockBodyReaderInfo = "_DAVLockBodyReaderInfo";

namespace {

constexpr const char* kXMLContentType = "text/xml";
constexpr const char* kLockTimeout = "Second-3600";
constexpr const char* kAnonymousOwner = "anonymous";
// Followed from the root of the answer; the two paths below start at the activelock element this
// one finds.
constexpr const char* kActiveLockPath = "DAV:lockdiscovery/@DAV:activelock";
constexpr const char* kLockTokenPath = "DAV:locktoken/@DAV:href";
constexpr const char* kTimeoutPath = "DAV:timeout";
constexpr std::string_view kSecondsPrefix = "Second-";

// XML white space: an indenting server puts it around texts that cannot hold it themselves
// (a token is a URI), and a token kept with a line break could never be sent back.
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    // Blank text gives an empty view; without this test substr would throw for a start of npos.
    // The result points into the argument and must be copied before that text goes away.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The leading integer of the text, as a string's intValue reads it: blanks skipped, an
// optional sign, the digits that follow; 0 without digits, the nearest bound past the range.
int32_t leadingInt(std::string_view text) {
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    int64_t value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        value = value * 10 + (text[at] - '0');
        // One past INT32_MAX is let through because, negated, it is INT32_MIN. Stopping here keeps
        // the 64-bit value from overflowing on long digit runs: "4100000000" stops at its tenth
        // digit and is clamped to 2147483647 below.
        if (value > static_cast<int64_t>(INT32_MAX) + 1) break;
    }
    if (negative) value = -value;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// The match is case-sensitive: "Second-3600" gives 3600, "Infinite" gives 0 and any other form
// gives -1.
int32_t timeoutFromText(std::string_view text) {
    if (text.starts_with(kSecondsPrefix)) return leadingInt(text.substr(kSecondsPrefix.size()));
    if (text == "Infinite") return 0;
    return -1;
}

template <class T>
std::shared_ptr<T> keptIf(bool built, std::shared_ptr<T> request) {
    // The factories pass the initialiser's result and the pointer in one call. Both concern the
    // same object, so the order in which the arguments are evaluated does not matter.
    return built ? std::move(request) : nullptr;
}

}  // namespace

// ---- Lock body reader ----

std::shared_ptr<KVX__DAVLockBodyReader> KVX__DAVLockBodyReader::lockBodyReader() {
    std::shared_ptr<KVX__DAVLockBodyReader> reader(new KVX__DAVLockBodyReader());
    if (!reader->init()) return nullptr;
    return reader;
}

// Clears what an earlier answer left, so a reader used again cannot report an old token. A 207 is
// not accepted here; its members are read through responses() instead.
bool KVX__DAVLockBodyReader::request(KVX_DAVRequest&, int32_t statusCode) {
    _readData.reset();
    _lockToken.reset();
    _timeout = 0;
    // 201: the lock of an unmapped name, which RFC 4918 answers so (nginx, lighttpd, rclone).
    return statusCode == 200 || statusCode == 201;
}

void KVX__DAVLockBodyReader::request(KVX_DAVRequest& request, const std::shared_ptr<const KVX_Data>& chunk) {
    if (chunk) {
        // A lock's answer is one small document; a body past this is no answer to keep whole
        // (a server sending without end would take all the memory there is).
        if (_readData && _readData->length() + chunk->length() > kMostAnswerBytes) {
            _readData.reset();
            request.setError(KVX__DAVError(KVX_DAVErrorNoResponse));  // ends the request
            return;
        }
        if (!_readData) _readData = KVX_MutableData::data(chunk->length());
        _readData->appendData(*chunk);
        return;
    }
    // An empty body brings the null chunk alone; the empty buffer is made because
    // _calculateLockInfos dereferences _readData.
    if (!_readData) _readData = KVX_MutableData::data();
    _calculateLockInfos();
}

void KVX__DAVLockBodyReader::_calculateLockInfos() {
    _lockToken.reset();
    _timeout = 0;
    auto tree = KVX_DAVXMLTree::treeWithXMLData(*_readData);
    _readData.reset();
    // Without a root or an activelock the token stays none and the timeout 0, and no error is set.
    // A caller therefore has to check lockToken() even after a 200.
    if (!tree->root()) return;
    // The root is the answer's "DAV:prop"; its name plays no part.
    auto activeLock = tree->root()->simpleTraverseWithPath(kActiveLockPath);
    if (!activeLock) return;
    if (auto token = activeLock->simpleTraverseWithPath(kLockTokenPath))
        _lockToken = std::string(trimmed(token->textContent()));
    // Read independently of the token. A missing element leaves 0, while one with unrecognised
    // text gives -1.
    if (auto timeout = activeLock->simpleTraverseWithPath(kTimeoutPath))
        _timeout = timeoutFromText(trimmed(timeout->textContent()));
}

// ---- LOCK: factories ----

std::shared_ptr<KVX_DAVLock> KVX_DAVLock::lockRequestWithURL(const std::shared_ptr<KVX_URL>& url) {
    initialize();
    std::shared_ptr<KVX_DAVLock> request(new KVX_DAVLock());
    return keptIf(request->initLockWithURL(url), request);
}

std::shared_ptr<KVX_DAVLock> KVX_DAVLock::lockRequestWithSession(std::shared_ptr<KVX_DAVSession> session,
                                                               std::string_view path) {
    initialize();
    std::shared_ptr<KVX_DAVLock> request(new KVX_DAVLock());
    return keptIf(request->initLockWithSession(std::move(session), path), request);
}

std::shared_ptr<KVX_DAVLock> KVX_DAVLock::relockRequestWithURL(const std::shared_ptr<KVX_URL>& url,
                                                             const std::string& lockToken) {
    initialize();
    std::shared_ptr<KVX_DAVLock> request(new KVX_DAVLock());
    return keptIf(request->initRelockWithURL(url, lockToken), request);
}

std::shared_ptr<KVX_DAVLock> KVX_DAVLock::relockRequestWithSession(std::shared_ptr<KVX_DAVSession> session,
                                                                 std::string_view path,
                                                                 const std::string& lockToken) {
    initialize();
    std::shared_ptr<KVX_DAVLock> request(new KVX_DAVLock());
    return keptIf(request->initRelockWithSession(std::move(session), path, lockToken), request);
}

// ---- LOCK: initialisers ----

bool KVX_DAVLock::initLockWithURL(const std::shared_ptr<KVX_URL>& url) {
    // The order matters: _initLockRequest asks session() for the lock owner, so the base
    // initialiser must have succeeded first, and && skips the rest when it has not.
    return initMultiStatusRequestWithURL(url, KVX_DAVLOCKMethod) && _initLockRequest();
}

bool KVX_DAVLock::initLockWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view path) {
    return initMultiStatusRequestWithSession(std::move(session), KVX_DAVLOCKMethod, path) && _initLockRequest();
}

bool KVX_DAVLock::initRelockWithURL(const std::shared_ptr<KVX_URL>& url, const std::string& lockToken) {
    return initMultiStatusRequestWithURL(url, KVX_DAVLOCKMethod) && _initRelockRequestWithToken(lockToken);
}

bool KVX_DAVLock::initRelockWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view path,
                                        const std::string& lockToken) {
    return initMultiStatusRequestWithSession(std::move(session), KVX_DAVLOCKMethod, path) &&
           _initRelockRequestWithToken(lockToken);
}

// Registers one reader twice: as a body reader, to be fed the answer, and in the info, where
// _lockReader finds it. Both entries must be the same instance, or the getters would look at a
// reader that never saw the body.
bool KVX_DAVLock::_attachLockReader() {
    auto reader = KVX__DAVLockBodyReader::lockBodyReader();
    if (!reader) return false;
    addResponseBodyReader(reader);
    setInfo(KVX_Value(std::static_pointer_cast<KVX_Object>(reader)), KVX__DAVLockBodyReaderInfo);
    return true;
}

bool KVX_DAVLock::_initLockRequest() {
    if (!_attachLockReader()) return false;
    // Only an absent owner becomes "anonymous"; an empty one is sent as an empty href.
    const std::string owner = session()->lockOwner().value_or(kAnonymousOwner);
    // Escaped: an owner holding "&" or "<" would otherwise break the body or add elements to it.
    const std::string body = KVX_format(
        "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<D:lockinfo xmlns:D='DAV:'><D:lockscope><D:exclusive/>"
        "</D:lockscope><D:locktype><D:write/></D:locktype><D:owner><D:href>%@</D:href></D:owner></D:lockinfo>",
        KVX_stringByXMLQuoting(owner));
    // The timeout is a wish the server may change, so lockTimeout() reports the answer's value and
    // not this one.
    setHeader(KVX_DAVTimeoutHeader, kLockTimeout);
    setHeader(KVX_DAVDepthHeader, KVX_DAVInfiniteDepth);
    setHeader(KVX_DAVContentTypeHeader, kXMLContentType);
    // The encoding must agree with the one declared in the XML prolog. A body that cannot be set
    // fails the initialiser, and the factory answers null.
    return setRequestBodyWithString(body, KVX_StringEncodingUTF8);
}

// A LOCK without a body refreshes an existing lock, so no owner, scope or content type is set
// here; the token tells the server which lock is meant.
bool KVX_DAVLock::_initRelockRequestWithToken(const std::string& lockToken) {
    if (!_attachLockReader()) return false;
    setHeader(KVX_DAVTimeoutHeader, kLockTimeout);
    setHeader(KVX_DAVDepthHeader, KVX_DAVInfiniteDepth);
    grantRequestWithLockToken(lockToken);
    return true;
}

// ---- LOCK: results ----

std::shared_ptr<KVX__DAVLockBodyReader> KVX_DAVLock::_lockReader() const {
    return infoForKey(KVX__DAVLockBodyReaderInfo).objectAs<KVX__DAVLockBodyReader>();
}

std::optional<std::string> KVX_DAVLock::lockToken() const {
    auto reader = _lockReader();
    return reader ? reader->lockToken() : std::nullopt;
}

// In seconds, as granted. 0 stands for "Infinite" as well as for an answer not yet read or without
// a timeout.
int32_t KVX_DAVLock::lockTimeout() const {
    auto reader = _lockReader();
    return reader ? reader->lockTimeout() : 0;
}

std::optional<std::vector<std::string>> KVX_DAVLock::dependenciesList() const {
    auto list = responses();
    if (!list) return std::nullopt;
    std::vector<std::string> paths;
    // Keeps only the members that are themselves locked. If a 207 lists /a/ with 424 and /a/b with
    // 423, the result is /a/b alone. An empty vector means there were responses but none of this
    // kind; none means there was no list.
    for (const auto& response : *list)
        if (response->statusCode() == 423 && response->href()) paths.push_back(KVX__DAVPathOfHref(*response->href()));
    return paths;
}

void KVX_DAVLock::finalizeOperation() {
    switch (httpStatusCode()) {
        // Returning without touching the error lets one set by the body reader, for an answer too
        // large, stand.
        case 200:
        case 201: return;
        // A 207 is a failure here although it is a 2xx: a deep lock is granted whole or not at
        // all, so a multi-status answer means some member prevented it.
        case 207:
        case 424: setError(KVX__DAVError(KVX_DAVErrorFailedDependency)); return;
        case 423: setError(KVX__DAVError(KVX_DAVErrorLocked)); return;
        case 404: setError(KVX__DAVError(KVX_DAVErrorNotFound)); return;
        default: setError(KVX__DAVError(KVX_DAVErrorUnexpectedStatus)); return;
    }
}

// ---- UNLOCK ----

std::shared_ptr<KVX_DAVUnlock> KVX_DAVUnlock::unlockRequestWithURL(const std::shared_ptr<KVX_URL>& url,
                                                                 const std::string& lockToken) {
    initialize();
    std::shared_ptr<KVX_DAVUnlock> request(new KVX_DAVUnlock());
    return keptIf(request->initUnlockWithURL(url, lockToken), request);
}

std::shared_ptr<KVX_DAVUnlock> KVX_DAVUnlock::unlockRequestWithSession(std::shared_ptr<KVX_DAVSession> session,
                                                                     std::string_view path,
                                                                     const std::string& lockToken) {
    initialize();
    std::shared_ptr<KVX_DAVUnlock> request(new KVX_DAVUnlock());
    return keptIf(request->initUnlockWithSession(std::move(session), path, lockToken), request);
}

bool KVX_DAVUnlock::initUnlockWithURL(const std::shared_ptr<KVX_URL>& url, const std::string& lockToken) {
    // Uses the plain initialiser and attaches no lock reader, since the outcome of an UNLOCK is
    // told by its status alone.
    if (!initWithURL(url, KVX_DAVUNLOCKMethod)) return false;
    _initUnlockForToken(lockToken);
    return true;
}

bool KVX_DAVUnlock::initUnlockWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view path,
                                          const std::string& lockToken) {
    if (!initWithSession(std::move(session), KVX_DAVUNLOCKMethod, path)) return false;
    _initUnlockForToken(lockToken);
    return true;
}

void KVX_DAVUnlock::_initUnlockForToken(const std::string& lockToken) {
    // The header wants the token in angle brackets, so it must be passed bare, as
    // KVX_DAVLock::lockToken() returns it: "urn:uuid:1" is sent as "<urn:uuid:1>".
    setHeader(KVX_DAVLockTokenHeader, KVX_format("<%@>", lockToken));
}

void KVX_DAVUnlock::finalizeOperation() {
    switch (httpStatusCode()) {
        case 200:
        case 204: return;
        case 404: setError(KVX__DAVError(KVX_DAVErrorNotFound)); return;
        // Takes in the 409 a server sends when the token does not match a lock on this URL, so
        // that case cannot be told from other refusals by the error code; httpStatusCode() still
        // shows it.
        default: setError(KVX__DAVError(KVX_DAVErrorUnexpectedStatus)); return;
    }
}
