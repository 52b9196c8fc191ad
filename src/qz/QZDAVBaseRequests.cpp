/*
 * Builds the WebDAV requests of the member-service layer and turns each reply into an error code
 * or a stored result. A static factory calls initialize(), constructs the request and runs its
 * init method; a false result there makes the factory return null, while a reversed byte range or
 * an unreadable local file raises. The init methods set headers, bodies, readers and lock tokens,
 * and the tokens go last because building their header needs the session. finalizeOperation then
 * maps the status through one of the error tables or, for a 207 to a property request, converts
 * the entries. Results are kept in the request's info under fixed keys.
 */
#include "qz/QZDAVBaseRequests.h"

#include <exception>
#include <utility>

#include "dav/DAVErrors.h"
#include "dav/DAVMultiStatusBodyReader.h"
#include "dav/DAVRequestBody.h"
#include "platform/Exception.h"
#include "platform/Format.h"
#include "platform/Log.h"
#include "platform/URLUtilities.h"

const char* const KVX_QZDAVPUTMethod = "PUT";
const char* const KVX_QZDAVGETMethod = "GET";
const char* const KVX_QZDAVPOSTMethod = "POST";
const char* const KVX_QZDAVHEADMethod = "HEAD";
const char* const KVX_QZDAVCOPYMethod = "COPY";
const char* const KVX_QZDAVMOVEMethod = "MOVE";
const char* const KVX_QZDAVMKCOLMethod = "MKCOL";
const char* const KVX_QZDAVDELETEMethod = "DELETE";
const char* const KVX_QZDAVLOCKMethod = "LOCK";
const char* const KVX_QZDAVUNLOCKMethod = "UNLOCK";
const char* const KVX_QZDAVPROPFINDMethod = "PROPFIND";
const char* const KVX_QZDAVPROPPATCHMethod = "PROPPATCH";
const char* const KVX_QZDestinationHeader = "Destination";

// Key of the body reader in a request's info. POST, GET and the lock refresh all store theirs
// here, so a request can hold one reader under it at a time.
const char* const KVX__QZDAVDataReaderInfo = "_QZDAVDataReaderInfo";
// Key under which a finished PROPFIND leaves its result: a dictionary by path or an array, as
// _returnDictionary decides.
const char* const KVX__QZPropFindResultsInfo = "_QZPropFindResults";

namespace {

constexpr const char* kQZCreateMethod = "QZCREATE";
// The range messages are used as they stand, while the two path messages below are formats whose
// "%@" fileBody fills with the path.
constexpr const char* kPutRangeRefused =
    "-[QZKofraSession putData:toPath:withByteRange: rangeEnd is before rangeStart";
constexpr const char* kGetRangeRefused =
    "-[QZKofraSession getDataAtPath:ifModifiedSince:withByteRange: rangeEnd is before rangeStart";
constexpr const char* kPutFileRefused = "-[QZKofraSession putLocalFileAtPath:toPath:] path '%@' invalid";
constexpr const char* kCreateFileRefused = "-[QZKofraSession _createLocalFileFromPath:atPath:] path '%@' invalid";

// The error code each status gives a class; 0 is success. The special 207 results of
// PropFind, ListMembers and GetProps are built before this is asked.
struct StatusErrors {
    // "other" answers for every status that applyStatus does not name, 200 and 201 included, so a
    // code there would turn successful requests into failures.
    int32_t multiStatus, notModified, forbidden, notFound, conflict, locked, other;
};
// Used for QZCREATE, PROPPATCH and UNLOCK, and for PROPFIND when the status is not 207. The 207
// entry must stay 0 because that is the ordinary reply to a PROPPATCH.
constexpr StatusErrors kWriteErrors{0, 0, KVX_DAVErrorForbidden, KVX_DAVErrorNotFound, KVX_DAVErrorConflict,
                                    KVX_DAVErrorLocked, 0};
// A 207 to PUT or MKCOL reports resources that kept it from being done (a new member of a
// folder locked by a token the request did not present): nothing was written.
constexpr StatusErrors kCreateMemberErrors{KVX_DAVErrorFailedDependency, 0, KVX_DAVErrorForbidden,
                                           KVX_DAVErrorNotFound, KVX_DAVErrorConflict, KVX_DAVErrorLocked, 0};
// Of the statuses listed, only 404 gives a POST an error; the caller can read the reply body
// through data().
constexpr StatusErrors kPostErrors{0, 0, 0, KVX_DAVErrorNotFound, 0, 0, 0};
// For GET and HEAD. A 304 becomes an error code so that a caller who sent If-Modified-Since can
// tell "keep your copy" from a reply that brought data.
constexpr StatusErrors kReadErrors{0, KVX_DAVErrorNotModified, KVX_DAVErrorForbidden, KVX_DAVErrorNotFound, 0, 0, 0};
// For COPY, MOVE and DELETE. These act on whole trees, and a 207 lists the resources where that
// failed, so it counts as an error although it is a 2xx status.
constexpr StatusErrors kTransferErrors{KVX_DAVErrorUnexpectedStatus, 0, KVX_DAVErrorForbidden, KVX_DAVErrorNotFound,
                                       KVX_DAVErrorConflict, KVX_DAVErrorLocked, 0};
// For listings and single-resource lookups. Both deal with 207 themselves before they consult this
// table, so its first entry is not reached.
constexpr StatusErrors kListErrors{0, 0, KVX_DAVErrorForbidden, KVX_DAVErrorNotFound, 0, 0, 0};

// Looks up the status in the table the request class passes in, so one status can mean different
// things: 423 gives KVX_DAVErrorLocked after a PUT, but no error after a GET.
void applyStatus(KVX_DAVRequest& request, const StatusErrors& errors) {
    int32_t code = errors.other;
    switch (request.httpStatusCode()) {
        case 207: code = errors.multiStatus; break;
        case 304: code = errors.notModified; break;
        case 403: code = errors.forbidden; break;
        case 404: code = errors.notFound; break;
        case 409: code = errors.conflict; break;
        case 423: code = errors.locked; break;
        default: break;
    }
    // With code 0 nothing is set, and an error the request already carries is left as it is.
    if (code != 0) request.setError(KVX__DAVError(code));
}

// Logs and then raises, so it does not return; callers such as fileBody rely on that and use their
// value afterwards without a further check.
[[noreturn]] void refuse(const std::string& reason) {
    // The reason is passed as an argument and not as the format, since it may contain a file path
    // with percent signs in it.
    KVX_Log("%@", reason);
    throw KVX_Exception(KVX_InvalidArgumentException, reason);
}

// Both ends are inclusive, as in the HTTP headers built from them: 0 to 499 is 500 bytes, 500 to
// 500 is one byte and passes, and 500 to 499 is refused. Without includeRangeHeader the two
// numbers are ignored, whatever they hold.
void checkRange(bool includeRangeHeader, int64_t rangeStart, int64_t rangeEnd, const char* reason) {
    if (includeRangeHeader && rangeEnd < rangeStart) refuse(reason);
}

// The file as a body read while it is sent; raises when it cannot be read.
std::shared_ptr<KVX_DAVFileBodySource> fileBody(const std::string& file, const char* reasonFormat) {
    // A null source is the sign that the path cannot be used. Both callers come here before
    // initWithSession, so a bad path raises before any of the request is set up.
    auto source = KVX_DAVFileBodySource::sourceWithPath(file);
    if (!source) refuse(KVX_format(reasonFormat, file));
    return source;
}

// The absolute "Destination" on the session's own origin (scheme, host and port), so it is
// right for https and for any port.
std::optional<std::string> destinationValue(const KVX_DAVSession& session, const std::optional<std::string>& uri) {
    // None is returned for a missing path, for a session without a host and for a path that makes
    // no URL; COPY and MOVE then fail to build, because they cannot be sent without a destination.
    if (!uri || session.host().empty()) return std::nullopt;
    // The path arrives unescaped and the header carries a URL, so it is quoted before it is
    // resolved against the session.
    auto url = session.URLToURI(KVX_stringByURLQuoting(*uri));
    if (!url) return std::nullopt;
    return url->absoluteString();
}

// "If" for one token: tagged with the absolute URL of its locked resource on the session's own
// origin when that resource is named, untagged otherwise. Apache checks an untagged list
// against the parent a DELETE or MOVE changes, and against the folder a new member goes in,
// and refuses when the token is not found there.
std::optional<std::string> taggedURL(const KVX_DAVRequest& request, const std::optional<std::string>& lockedURI) {
    // The session is taken from the request itself, so this works only after initWithSession has
    // succeeded. None here means that the caller falls back to an untagged token.
    if (!lockedURI || !request.session()) return std::nullopt;
    auto url = request.session()->URLToURI(KVX_stringByURLQuoting(*lockedURI));
    if (!url) return std::nullopt;
    return url->absoluteString();
}

void grantLockToken(KVX_DAVRequest& request, const std::string& token, const std::optional<std::string>& lockedURI) {
    if (auto url = taggedURL(request, lockedURI))
        request.setHeader(KVX_DAVIfHeader, KVX_format("<%@> (<%@>)", *url, token));
    else
        request.grantRequestWithLockToken(token);
}

// Null for an empty pointer and for a response of another class. The result is a plain pointer
// into the response, so the list that holds the response must outlive it.
const KVX_DAVPropFindResponse* asPropFind(const std::shared_ptr<KVX_DAVMultiStatusResponse>& response) {
    return dynamic_cast<const KVX_DAVPropFindResponse*>(response.get());
}

// A property dictionary, or none when it cannot be built; the caller skips that entry.
std::optional<KVX_Dictionary> propertiesOrNone(const KVX_DAVPropFindResponse& response,
                                               const std::optional<std::string>& path, bool allProperties) {
    // The exception is stopped here so that one malformed entry costs only itself and not the
    // whole listing.
    try {
        return KVX__getQZProperties(response, path, allProperties);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A collection's path may end in a slash, which would leave an empty last part, so "/u/.trash/" is
// tested as "/u/.trash". The size check keeps the root "/" from becoming an empty text. The path
// is taken by value because it is shortened.
bool isHiddenEntry(std::string path) {
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return KVX__DAVIsHiddenPath(path);
}

// Registers one reader twice: as a body reader, so that it receives the reply, and in the
// request's info, so that the bytes can be found again later.
std::shared_ptr<KVX__QZDAVDataReader> attachDataReader(KVX_DAVRequest& request) {
    auto reader = KVX__QZDAVDataReader::dataReader();
    request.addResponseBodyReader(reader);
    request.setInfo(KVX_Value(std::static_pointer_cast<KVX_Object>(reader)), KVX__QZDAVDataReaderInfo);
    return reader;
}

// Joins the bool of an init method to the pointer a factory returns. On false the caller gets
// null, and the half-built request goes away with the factory's own reference.
template <class T>
std::shared_ptr<T> keptIf(bool built, std::shared_ptr<T> request) {
    return built ? std::move(request) : nullptr;
}

}  // namespace

// ---- Raw-data reader ----

std::shared_ptr<KVX__QZDAVDataReader> KVX__QZDAVDataReader::dataReader() {
    // Null when init() refuses, so a reader that is handed out has been initialized.
    std::shared_ptr<KVX__QZDAVDataReader> reader(new KVX__QZDAVDataReader());
    return reader->init() ? reader : nullptr;
}

// Starts a reply: bytes gathered earlier are dropped, so two replies to the same request are not
// joined. It returns true whatever the number is.
bool KVX__QZDAVDataReader::request(KVX_DAVRequest&, int32_t) {
    _data.reset();
    return true;
}

// Appends in the order of arrival. The buffer is created only when the first chunk comes, so a
// reply without a body leaves no data object at all instead of an empty one.
void KVX__QZDAVDataReader::request(KVX_DAVRequest&, const std::shared_ptr<const KVX_Data>& chunk) {
    if (!chunk) return;
    if (!_data) _data = KVX_MutableData::data(chunk->length());
    _data->appendData(*chunk);
}

// ---- PUT ----

std::shared_ptr<KVX_QZDAVPut> KVX_QZDAVPut::putRequestWithSession(std::shared_ptr<KVX_DAVSession> session,
                                                                std::shared_ptr<const KVX_Data> data,
                                                                std::string_view uri, bool includeRangeHeader,
                                                                int64_t rangeStart, int64_t rangeEnd,
                                                                const std::optional<std::string>& token,
                                                                const std::optional<std::string>& lockedURI) {
    initialize();
    std::shared_ptr<KVX_QZDAVPut> request(new KVX_QZDAVPut());
    return keptIf(request->initPutWithSession(std::move(session), std::move(data), uri, includeRangeHeader,
                                              rangeStart, rangeEnd, token, lockedURI),
                  request);
}

std::shared_ptr<KVX_QZDAVPut> KVX_QZDAVPut::putRequestWithSession(std::shared_ptr<KVX_DAVSession> session,
                                                                const std::string& file, std::string_view uri,
                                                                const std::optional<std::string>& token,
                                                                const std::optional<std::string>& lockedURI) {
    initialize();
    std::shared_ptr<KVX_QZDAVPut> request(new KVX_QZDAVPut());
    return keptIf(request->initPutWithSession(std::move(session), file, uri, token, lockedURI), request);
}

// The range only labels the data and does not cut it: for 0 to 499 the caller must pass exactly
// those 500 bytes. The range is checked first, so a reversed one raises before the session is
// handed on.
bool KVX_QZDAVPut::initPutWithSession(std::shared_ptr<KVX_DAVSession> session, std::shared_ptr<const KVX_Data> data,
                                      std::string_view uri, bool includeRangeHeader, int64_t rangeStart,
                                      int64_t rangeEnd, const std::optional<std::string>& token,
                                      const std::optional<std::string>& lockedURI) {
    checkRange(includeRangeHeader, rangeStart, rangeEnd, kPutRangeRefused);
    if (!initWithSession(std::move(session), KVX_QZDAVPUTMethod, uri)) return false;
    setRequestBodyWithData(std::move(data));
    if (includeRangeHeader) setHeader(KVX_DAVContentRangeHeader, KVX_format("bytes %d-%d/*", rangeStart, rangeEnd));
    // Has to follow initWithSession, because a tagged token is resolved against the request's
    // session.
    if (token) grantLockToken(*this, *token, lockedURI);
    return true;
}

// The body is read while it is being sent, so the file must stay in place and unchanged until the
// request is done. This form sends whole files and sets no range.
bool KVX_QZDAVPut::initPutWithSession(std::shared_ptr<KVX_DAVSession> session, const std::string& file,
                                      std::string_view uri, const std::optional<std::string>& token,
                                      const std::optional<std::string>& lockedURI) {
    auto body = fileBody(file, kPutFileRefused);
    if (!initWithSession(std::move(session), KVX_QZDAVPUTMethod, uri)) return false;
    setRequestBodySource(std::move(body));
    if (token) grantLockToken(*this, *token, lockedURI);
    return true;
}

// A 207 is a failure here, unlike for QZCREATE: with kCreateMemberErrors it gives
// KVX_DAVErrorFailedDependency.
void KVX_QZDAVPut::finalizeOperation() { applyStatus(*this, kCreateMemberErrors); }

// ---- QZCREATE ----

std::shared_ptr<KVX_QZDAVCreate> KVX_QZDAVCreate::qzCreateRequestWithSession(std::shared_ptr<KVX_DAVSession> session,
                                                                           std::shared_ptr<const KVX_Data> data,
                                                                           const std::optional<KVX_Dictionary>& props,
                                                                           std::string_view uri) {
    initialize();
    std::shared_ptr<KVX_QZDAVCreate> request(new KVX_QZDAVCreate());
    return keptIf(request->qzCreateWithSession(std::move(session), std::move(data), props, uri), request);
}

std::shared_ptr<KVX_QZDAVCreate> KVX_QZDAVCreate::qzCreateRequestWithSessionFile(
    std::shared_ptr<KVX_DAVSession> session, const std::string& file, const std::optional<KVX_Dictionary>& props,
    std::string_view uri) {
    initialize();
    std::shared_ptr<KVX_QZDAVCreate> request(new KVX_QZDAVCreate());
    return keptIf(request->qzCreateWithSessionFile(std::move(session), file, props, uri), request);
}

bool KVX_QZDAVCreate::qzCreateWithSession(std::shared_ptr<KVX_DAVSession> session,
                                          std::shared_ptr<const KVX_Data> data, const std::optional<KVX_Dictionary>&,
                                          std::string_view uri) {
    if (!initWithSession(std::move(session), kQZCreateMethod, uri)) return false;
    // Null data is allowed and leaves the request without a body; an empty data object still sets
    // one.
    if (data) setRequestBodyWithData(std::move(data));
    return true;
}

bool KVX_QZDAVCreate::qzCreateWithSessionFile(std::shared_ptr<KVX_DAVSession> session, const std::string& file,
                                              const std::optional<KVX_Dictionary>&, std::string_view uri) {
    // Opened before initWithSession, so an unreadable file raises and does not come back as a null
    // request.
    auto body = fileBody(file, kCreateFileRefused);
    if (!initWithSession(std::move(session), kQZCreateMethod, uri)) return false;
    setRequestBodySource(std::move(body));
    return true;
}

void KVX_QZDAVCreate::finalizeOperation() { applyStatus(*this, kWriteErrors); }

// ---- POST ----

std::shared_ptr<KVX_QZDAVPost> KVX_QZDAVPost::postRequestWithSession(std::shared_ptr<KVX_DAVSession> session,
                                                                   std::string_view path,
                                                                   std::shared_ptr<const KVX_Data> data) {
    initialize();
    std::shared_ptr<KVX_QZDAVPost> request(new KVX_QZDAVPost());
    return keptIf(request->initPostWithSession(std::move(session), path, std::move(data)), request);
}

bool KVX_QZDAVPost::initPostWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view path,
                                        std::shared_ptr<const KVX_Data> data) {
    if (!initWithSession(std::move(session), KVX_QZDAVPOSTMethod, path)) return false;
    setRequestBodyWithData(std::move(data));
    // Without this reader data() would have nothing to return, since it looks for the reply under
    // the key set here.
    attachDataReader(*this);
    return true;
}

// Fetches the reader that initPostWithSession stored and asks it for the bytes. The result is null
// when no such reader is stored or when no body has arrived.
std::shared_ptr<const KVX_Data> KVX_QZDAVPost::data() {
    auto reader = infoForKey(KVX__QZDAVDataReaderInfo).objectAs<KVX__QZDAVDataReader>();
    return reader ? reader->data() : nullptr;
}

void KVX_QZDAVPost::finalizeOperation() { applyStatus(*this, kPostErrors); }

// ---- GET ----

std::shared_ptr<KVX_QZDAVGet> KVX_QZDAVGet::getRequestWithSession(std::shared_ptr<KVX_DAVSession> session,
                                                                std::string_view uri,
                                                                const std::optional<std::string>& ifModifiedSince,
                                                                bool includeRangeHeader, int64_t rangeStart,
                                                                int64_t rangeEnd) {
    initialize();
    std::shared_ptr<KVX_QZDAVGet> request(new KVX_QZDAVGet());
    return keptIf(request->initGetWithSession(std::move(session), uri, ifModifiedSince, includeRangeHeader,
                                              rangeStart, rangeEnd),
                  request);
}

// Both conditions are optional and independent of each other. A reversed range raises, while a
// failed session setup or a missing reader gives false.
bool KVX_QZDAVGet::initGetWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view uri,
                                      const std::optional<std::string>& ifModifiedSince, bool includeRangeHeader,
                                      int64_t rangeStart, int64_t rangeEnd) {
    checkRange(includeRangeHeader, rangeStart, rangeEnd, kGetRangeRefused);
    if (!initWithSession(std::move(session), KVX_QZDAVGETMethod, uri)) return false;
    // The text is sent exactly as given, so the caller must supply it in HTTP date form.
    if (ifModifiedSince) setHeader(KVX_DAVIfModifiedSinceHeader, *ifModifiedSince);
    // The request form has an equals sign and no total, unlike the Content-Range of a PUT: 0 and
    // 499 give "bytes=0-499" and ask for the first 500 bytes.
    if (includeRangeHeader) setHeader(KVX_DAVRangeHeader, KVX_format("bytes=%d-%d", rangeStart, rangeEnd));
    // GET uses its own reader class, made with the source path, where POST uses the plain data
    // reader.
    _myReader = KVX__QZDAVGetToFileReader::readerWithSourcePath(uri);
    if (!_myReader) return false;
    addResponseBodyReader(_myReader);
    // Stored under the same key as the reader of a POST, but the object is of a different class,
    // so code that looks it up by type must ask for the right one.
    setInfo(KVX_Value(std::static_pointer_cast<KVX_Object>(_myReader)), KVX__QZDAVDataReaderInfo);
    _myData = _myReader->data();
    return true;
}

// Asks the reader on each call, because what it held during init dates from before the reply.
std::shared_ptr<const KVX_Data> KVX_QZDAVGet::data() { return _myReader ? _myReader->data() : nullptr; }

// A 304 ends as KVX_DAVErrorNotModified, so callers who send a date must expect that error in
// normal use. A 206 to a range request sets none.
void KVX_QZDAVGet::finalizeOperation() { applyStatus(*this, kReadErrors); }

// ---- HEAD ----

std::shared_ptr<KVX_QZDAVHead> KVX_QZDAVHead::headRequestWithSession(std::shared_ptr<KVX_DAVSession> session,
                                                                   std::string_view uri) {
    initialize();
    std::shared_ptr<KVX_QZDAVHead> request(new KVX_QZDAVHead());
    return keptIf(request->initHeadWithSession(std::move(session), uri), request);
}

// No body reader is attached, since a HEAD reply has no body; the outcome lies in the status and
// headers.
bool KVX_QZDAVHead::initHeadWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view uri) {
    return initWithSession(std::move(session), KVX_QZDAVHEADMethod, uri);
}

void KVX_QZDAVHead::finalizeOperation() { applyStatus(*this, kReadErrors); }

// ---- COPY and MOVE ----

std::shared_ptr<KVX_QZDAVCopy> KVX_QZDAVCopy::copyRequestWithSession(std::shared_ptr<KVX_DAVSession> session,
                                                                   std::string_view sourceURI,
                                                                   const std::optional<std::string>& destinationURI,
                                                                   const std::optional<std::string>& token,
                                                                   const std::optional<std::string>& lockedURI) {
    initialize();
    std::shared_ptr<KVX_QZDAVCopy> request(new KVX_QZDAVCopy());
    return keptIf(request->initCopyWithSession(std::move(session), sourceURI, destinationURI, token, lockedURI),
                  request);
}

// The token should belong to the destination side, because a COPY changes nothing at its source.
bool KVX_QZDAVCopy::initCopyWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view sourceURI,
                                        const std::optional<std::string>& destinationURI,
                                        const std::optional<std::string>& token,
                                        const std::optional<std::string>& lockedURI) {
    // destinationValue takes the session by reference, so null has to be caught before the call.
    if (!session) return false;
    // Computed while the session pointer is still held here; initWithSession below moves it away.
    auto destination = destinationValue(*session, destinationURI);
    if (!destination) return false;
    if (!initWithSession(std::move(session), KVX_QZDAVCOPYMethod, sourceURI)) return false;
    setHeader(KVX_QZDestinationHeader, std::move(*destination));
    if (token) grantLockToken(*this, *token, lockedURI);
    return true;
}

void KVX_QZDAVCopy::finalizeOperation() { applyStatus(*this, kTransferErrors); }

std::shared_ptr<KVX_QZDAVMove> KVX_QZDAVMove::moveRequestWithSession(
    std::shared_ptr<KVX_DAVSession> session, std::string_view sourceURI,
    const std::optional<std::string>& destinationURI, const std::optional<std::string>& sourceToken,
    const std::optional<std::string>& destinationToken, const std::optional<std::string>& sourceLockedURI,
    const std::optional<std::string>& destinationLockedURI) {
    initialize();
    std::shared_ptr<KVX_QZDAVMove> request(new KVX_QZDAVMove());
    return keptIf(request->initMoveWithSession(std::move(session), sourceURI, destinationURI, sourceToken,
                                               destinationToken, sourceLockedURI, destinationLockedURI),
                  request);
}

// A MOVE changes two places, the folder it takes from and the one it puts into, so it accepts a
// token for each. Either, both or neither may be given, and each has its own locked path.
bool KVX_QZDAVMove::initMoveWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view sourceURI,
                                        const std::optional<std::string>& destinationURI,
                                        const std::optional<std::string>& sourceToken,
                                        const std::optional<std::string>& destinationToken,
                                        const std::optional<std::string>& sourceLockedURI,
                                        const std::optional<std::string>& destinationLockedURI) {
    if (!session) return false;
    auto destination = destinationValue(*session, destinationURI);
    if (!destination) return false;
    if (!initWithSession(std::move(session), KVX_QZDAVMOVEMethod, sourceURI)) return false;
    setHeader(KVX_QZDestinationHeader, std::move(*destination));
    // With both paths known the header reads "<S> (<t1>) <D> (<t2>)", S and D being absolute URLs.
    // If only one URL can be built, neither is used and the header becomes "(<t1>)(<t2>)", so both
    // tokens are still presented.
    if (sourceToken && destinationToken) {
        // One header is tagged throughout or not at all.
        auto sourceURL = taggedURL(*this, sourceLockedURI);
        auto destinationURL = taggedURL(*this, destinationLockedURI);
        if (sourceURL && destinationURL)
            setHeader(KVX_DAVIfHeader, KVX_format("<%@> (<%@>) <%@> (<%@>)", *sourceURL, *sourceToken,
                                                  *destinationURL, *destinationToken));
        else
            setHeader(KVX_DAVIfHeader, KVX_format("(<%@>)(<%@>)", *sourceToken, *destinationToken));
    } else if (sourceToken) {
        // A single token needs no combined header and follows the same tagging rule as the other
        // requests.
        grantLockToken(*this, *sourceToken, sourceLockedURI);
    } else if (destinationToken) {
        grantLockToken(*this, *destinationToken, destinationLockedURI);
    }
    return true;
}

// Both 403 and 423 may concern either end of the move; the code alone does not tell which.
void KVX_QZDAVMove::finalizeOperation() { applyStatus(*this, kTransferErrors); }

// ---- MKCOL and DELETE ----

std::shared_ptr<KVX_QZDAVMkcol> KVX_QZDAVMkcol::mkcolRequestWithSession(std::shared_ptr<KVX_DAVSession> session,
                                                                      std::string_view uri,
                                                                      const std::optional<std::string>& token,
                                                                      const std::optional<std::string>& lockedURI) {
    initialize();
    std::shared_ptr<KVX_QZDAVMkcol> request(new KVX_QZDAVMkcol());
    return keptIf(request->initMkcolWithSession(std::move(session), uri, token, lockedURI), request);
}

// The new collection does not exist yet, so a lock that matters is usually held on the folder that
// receives it; lockedURI then names that folder and not uri.
bool KVX_QZDAVMkcol::initMkcolWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view uri,
                                          const std::optional<std::string>& token,
                                          const std::optional<std::string>& lockedURI) {
    if (!initMakeCollectionWithSession(std::move(session), uri)) return false;
    if (token) grantLockToken(*this, *token, lockedURI);
    return true;
}

// Shares its table with PUT, because both add a member to a folder and a 207 means that it was not
// added.
void KVX_QZDAVMkcol::finalizeOperation() { applyStatus(*this, kCreateMemberErrors); }

std::shared_ptr<KVX_QZDAVDelete> KVX_QZDAVDelete::deleteRequestWithSession(std::shared_ptr<KVX_DAVSession> session,
                                                                         std::string_view uri,
                                                                         const std::optional<std::string>& token,
                                                                         const std::optional<std::string>& lockedURI) {
    initialize();
    std::shared_ptr<KVX_QZDAVDelete> request(new KVX_QZDAVDelete());
    return keptIf(request->initDeleteWithSession(std::move(session), uri, token, lockedURI), request);
}

// The base class method has the same name and is hidden by this one, so the call to it must stay
// qualified.
bool KVX_QZDAVDelete::initDeleteWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view uri,
                                            const std::optional<std::string>& token,
                                            const std::optional<std::string>& lockedURI) {
    if (!KVX_DAVDelete::initDeleteWithSession(std::move(session), uri)) return false;
    if (token) grantLockToken(*this, *token, lockedURI);
    return true;
}

// A 207 means that parts of the tree could not be deleted; it is reported as
// KVX_DAVErrorUnexpectedStatus and not as success.
void KVX_QZDAVDelete::finalizeOperation() { applyStatus(*this, kTransferErrors); }

// ---- PROPPATCH and PROPFIND ----

std::shared_ptr<KVX_QZDAVPropPatch> KVX_QZDAVPropPatch::propPatchWithSession(
    std::shared_ptr<KVX_DAVSession> session, std::string_view uri, const KVX_Dictionary& props,
    const std::optional<std::string>& token, const std::optional<std::string>& nameSpace,
    const std::optional<std::string>& lockedURI) {
    initialize();
    std::shared_ptr<KVX_QZDAVPropPatch> request(new KVX_QZDAVPropPatch());
    return keptIf(request->initPropPatchWithSession(std::move(session), uri, props, token, nameSpace, lockedURI),
                  request);
}

// The base class builds the property body, with the optional namespace; only the lock token is
// added here, once the session is in place.
bool KVX_QZDAVPropPatch::initPropPatchWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view uri,
                                                  const KVX_Dictionary& props,
                                                  const std::optional<std::string>& token,
                                                  const std::optional<std::string>& nameSpace,
                                                  const std::optional<std::string>& lockedURI) {
    if (!KVX_QZDAVPropertiesRequest::initPropPatchWithSession(std::move(session), uri, props, nameSpace)) return false;
    if (token) grantLockToken(*this, *token, lockedURI);
    return true;
}

void KVX_QZDAVPropPatch::finalizeOperation() { applyStatus(*this, kWriteErrors); }

std::shared_ptr<KVX_QZDAVPropFind> KVX_QZDAVPropFind::propFindWithSession(
    std::shared_ptr<KVX_DAVSession> session, std::string_view depth, std::string_view uri,
    const std::optional<std::vector<std::string>>& props, bool includingParent) {
    initialize();
    std::shared_ptr<KVX_QZDAVPropFind> request(new KVX_QZDAVPropFind());
    return keptIf(request->initPropFindWithSession(std::move(session), depth, uri, props, includingParent), request);
}

// includingParent has no effect on what is sent. It is kept for finalizeOperation, which decides
// whether the entry of the addressed collection itself stays in the result.
bool KVX_QZDAVPropFind::initPropFindWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view depth,
                                                std::string_view uri,
                                                const std::optional<std::vector<std::string>>& props,
                                                bool includingParent) {
    if (!KVX_QZDAVPropertiesRequest::initPropFindWithSession(std::move(session), depth, uri, props)) return false;
    _includeParent = includingParent;
    return true;
}

// Turns a 207 into property dictionaries. Entries of another class, without a usable path or with
// properties that cannot be built are skipped without an error, so the result may be shorter than
// the server's list.
void KVX_QZDAVPropFind::finalizeOperation() {
    if (httpStatusCode() != 207) {
        applyStatus(*this, kWriteErrors);
        return;
    }
    auto list = responses();
    // Nothing is stored in this case, so the result key stays absent. If there are entries but all
    // are skipped, an empty container is stored instead.
    if (!list || list->empty()) return;
    // Measured on decoded paths, as the listings do: a member is longer than its collection.
    const size_t ownLength = KVX__DAVCollectionPathLength(uri());
    KVX_Dictionary byPath;
    KVX_Value::Array inOrder;
    for (const auto& response : *list) {
        const KVX_DAVPropFindResponse* entry = asPropFind(response);
        if (!entry) continue;
        auto path = KVX__pathFromHref(entry->href());
        // Drops the collection's own entry by length: in a listing of "/u/docs/", with 8
        // characters, the member "/u/docs/a" has 9 and stays. Comparing decoded paths matters,
        // because an escape such as "%20" would count as three characters and could make the
        // collection look longer than itself.
        if (!path || (!_includeParent && path->size() <= ownLength)) continue;
        // The path without the user name serves twice, as the path given to the property
        // dictionary and as the key of the result.
        auto key = _removeUserName(path);
        auto props = propertiesOrNone(*entry, key, true);
        if (!props) continue;
        // The array keeps the server's order and any repeated paths; in the dictionary each path
        // has one entry.
        if (_returnDictionary)
            byPath.setObject(std::move(*props), *key);
        else
            inOrder.emplace_back(std::move(*props));
    }
    setInfo(_returnDictionary ? KVX_Value(std::move(byPath)) : KVX_Value(std::move(inOrder)),
            KVX__QZPropFindResultsInfo);
}

// ---- Listing, single resource ----

std::shared_ptr<KVX_QZDAVListMembers> KVX_QZDAVListMembers::listMembersRequestWithSession(
    std::shared_ptr<KVX_DAVSession> session, std::string_view uri, bool showHidden) {
    initialize();
    std::shared_ptr<KVX_QZDAVListMembers> request(new KVX_QZDAVListMembers());
    return keptIf(request->initListMembersWithSession(std::move(session), uri, showHidden), request);
}

// Works like the PROPFIND conversion, with three differences: the collection itself is left out in
// every case, hidden entries are dropped unless showHidden() is true, and the outcome is an array.
void KVX_QZDAVListMembers::finalizeOperation() {
    if (httpStatusCode() != 207) {
        applyStatus(*this, kListErrors);
        return;
    }
    const size_t ownLength = KVX__DAVCollectionPathLength(uri());
    KVX_Value::Array members;
    if (auto list = responses()) {
        // The response count is an upper limit, since the filters below only remove entries.
        members.reserve(list->size());
        for (const auto& response : *list) {
            const KVX_DAVPropFindResponse* entry = asPropFind(response);
            if (!entry) continue;
            auto path = KVX__pathFromHref(entry->href());
            if (!path || path->size() <= ownLength) continue;
            // Tested on the full decoded path, before the user name is removed.
            if (!showHidden() && isHiddenEntry(*path)) continue;
            if (auto props = propertiesOrNone(*entry, _removeUserName(path), false))
                members.emplace_back(std::move(*props));
        }
    }
    // Set after every 207, even when there were no responses, so an empty folder gives an empty
    // array and not a missing value.
    setInfo(KVX_Value(std::move(members)), KVX__DAVMembersInfo);
    // The parsed replies are no longer needed once the members are built. This must stay last, as
    // the loop above reads them.
    removeInfoForKey(KVX__DAVMultiStatusBodyReaderInfo);
}

std::shared_ptr<KVX_QZDAVGetProps> KVX_QZDAVGetProps::getPropsRequestWithSession(
    std::shared_ptr<KVX_DAVSession> session, std::string_view uri,
    const std::optional<std::vector<std::string>>& properties) {
    initialize();
    std::shared_ptr<KVX_QZDAVGetProps> request(new KVX_QZDAVGetProps());
    return keptIf(request->initGetPropsWithSession(std::move(session), uri, properties), request);
}

// Depth zero asks for the resource alone and not its members, which is why finalizeOperation
// expects exactly one response.
bool KVX_QZDAVGetProps::initGetPropsWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view uri,
                                                const std::optional<std::vector<std::string>>& properties) {
    return initPropFindWithSession(std::move(session), KVX_DAVZeroDepth, uri, properties);
}

// Returns a copy, because the pointer leads into the local value, which ends with this call. None
// means that no properties were stored: the request has not finished, it failed, or the dictionary
// could not be built.
std::optional<KVX_Dictionary> KVX_QZDAVGetProps::infos() const {
    KVX_Value value = infoForKey(KVX__DAVResourceInfosInfo);
    if (const KVX_Dictionary* dict = value.dictionary()) return *dict;
    return std::nullopt;
}

void KVX_QZDAVGetProps::finalizeOperation() {
    if (httpStatusCode() != 207) {
        applyStatus(*this, kListErrors);
        return;
    }
    auto list = responses();
    // The pointer leads into an element of the list, so the list has to stay alive until the
    // properties are read. No list, an empty one, two or more responses, or one of another class
    // all give null.
    const KVX_DAVPropFindResponse* only = list && list->size() == 1 ? asPropFind(list->front()) : nullptr;
    if (!only) {
        setError(KVX__DAVError(KVX_DAVErrorNoResponse));
        return;
    }
    // If the dictionary cannot be built, nothing is stored and no error is set, so callers must
    // check infos() as well as the error.
    if (auto props = propertiesOrNone(*only, _removeUserName(KVX__pathFromHref(only->href())), false))
        setInfo(KVX_Value(std::move(*props)), KVX__DAVResourceInfosInfo);
    removeInfoForKey(KVX__DAVMultiStatusBodyReaderInfo);
}

// ---- LOCK and UNLOCK ----

std::shared_ptr<KVX_QZDAVLock> KVX_QZDAVLock::lockRequestWithSession(std::shared_ptr<KVX_DAVSession> session,
                                                                   std::string_view uri, double duration) {
    initialize();
    std::shared_ptr<KVX_QZDAVLock> request(new KVX_QZDAVLock());
    return keptIf(request->initLockWithSession(std::move(session), uri, duration), request);
}

std::shared_ptr<KVX_QZDAVLock> KVX_QZDAVLock::relockRequestWithSession(std::shared_ptr<KVX_DAVSession> session,
                                                                     std::string_view uri,
                                                                     const std::string& lockToken, double duration) {
    initialize();
    std::shared_ptr<KVX_QZDAVLock> request(new KVX_QZDAVLock());
    return keptIf(request->initRelockWithSession(std::move(session), uri, lockToken, duration), request);
}

// The timeout is a header, so it is added after the base class has set up the request.
bool KVX_QZDAVLock::initLockWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view uri,
                                        double duration) {
    if (!KVX_DAVLock::initLockWithSession(std::move(session), uri)) return false;
    _setDuration(duration);
    return true;
}

// Refreshes an existing lock, named by its token, with a new duration. Unlike a first lock, it
// also attaches a raw-data reader, so the reply's bytes can be found under
// KVX__QZDAVDataReaderInfo.
bool KVX_QZDAVLock::initRelockWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view uri,
                                          const std::string& lockToken, double duration) {
    if (!KVX_DAVLock::initRelockWithSession(std::move(session), uri, lockToken)) return false;
    _setDuration(duration);
    attachDataReader(*this);
    return true;
}

// Keeps the duration as given but sends whole seconds, because the Timeout header takes no
// fraction: 600.0 becomes "Second-600" and 89.7 becomes "Second-90". The server may grant another
// time than the one asked for.
void KVX_QZDAVLock::_setDuration(double duration) {
    _lockDuration = duration;
    setHeader(KVX_DAVTimeoutHeader, KVX_format("Second-%1.f", duration));
}

std::shared_ptr<KVX_QZDAVUnlock> KVX_QZDAVUnlock::unlockRequestWithSession(std::shared_ptr<KVX_DAVSession> session,
                                                                         std::string_view uri,
                                                                         const std::string& lockToken) {
    initialize();
    std::shared_ptr<KVX_QZDAVUnlock> request(new KVX_QZDAVUnlock());
    return keptIf(request->initUnlockWithSession(std::move(session), uri, lockToken), request);
}

// A 409 is the usual reply when the token does not match a lock on the resource, and it ends as
// KVX_DAVErrorConflict.
void KVX_QZDAVUnlock::finalizeOperation() { applyStatus(*this, kWriteErrors); }
