// The online-disk request family: one request class per call of the online-disk session. Each
// builds its whole request at creation (lock tokens in "If", byte ranges, the server's own
// "QZCREATE", an absolute "Destination", lock durations) and, when the exchange ended without
// an error, maps the final status to a KVX_DAVErrorDomain error or builds its result in
// finalizeOperation (0 below is success; the transaction judges the HTTP status besides):
//
//   class                     207      304  403  404  409  423  other
//   Put, Mkcol                 13        0   11   10   14   12   0
//   Create                      0        0   11   10   14   12   0
//   Post                        0        0    0   10    0    0   0
//   Get, Head                   0       20   11   10    0    0   0
//   Copy, Move, Delete         30        0   11   10   14   12   0
//   PropPatch, Unlock           0        0   11   10   14   12   0
//   PropFind              results        0   11   10   14   12   0, no results
//   ListMembers           members        0   11   10    0    0   0, no members
//   GetProps          result or 1        0   11   10    0    0   0, no result
//   Lock: as KVX_DAVLock (200, 201: 0; 207, 424: 13; 423: 12; 404: 10; other: 30)
//
// URIs are online-disk paths as the session passes them (unescaped, from "/"); the engine
// escapes them. A lock token goes in "If" tagged with the absolute URL of the resource its
// lock was taken on, "<URL> (<token>)", when the caller names that resource (lockedURI, on
// the session's own origin): a server then applies it to that resource alone. Untagged, as
// "(<token>)", it is checked against every resource the request touches, which for DELETE
// and MOVE includes the parent folder, and a lock on a folder does not cover a new member.
// Byte ranges are 64-bit and inclusive; a range whose end is before its start is refused
// with an invalid-argument KVX_Exception from the factory, as is a local file that cannot be
// read. A file body is read from the file as it is sent, never held in memory.
//
// Threads. As every request: built by one thread, dispatched once (directly or on the pool),
// read after the end. Readers and finalizeOperation run in the request's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dav/DAVLock.h"
#include "dav/DAVMultiStatusRequest.h"
#include "dav/DAVRequest.h"
#include "dav/DAVResourceRequests.h"
#include "platform/Data.h"
#include "platform/Object.h"
#include "platform/Value.h"
#include "qz/QZDAVPropertiesRequest.h"
#include "qz/QZDataFromFile.h"
#include "qz/QZRequestData.h"

// ---- Methods and headers ----
extern const char* const KVX_QZDAVPUTMethod;        // "PUT"
extern const char* const KVX_QZDAVGETMethod;        // "GET"
extern const char* const KVX_QZDAVPOSTMethod;       // "POST"
extern const char* const KVX_QZDAVHEADMethod;       // "HEAD"
extern const char* const KVX_QZDAVCOPYMethod;       // "COPY"
extern const char* const KVX_QZDAVMOVEMethod;       // "MOVE"
extern const char* const KVX_QZDAVMKCOLMethod;      // "MKCOL"
extern const char* const KVX_QZDAVDELETEMethod;     // "DELETE"
extern const char* const KVX_QZDAVLOCKMethod;       // "LOCK"
extern const char* const KVX_QZDAVUNLOCKMethod;     // "UNLOCK"
extern const char* const KVX_QZDAVPROPFINDMethod;   // "PROPFIND"
extern const char* const KVX_QZDAVPROPPATCHMethod;  // "PROPPATCH"
extern const char* const KVX_QZDestinationHeader;   // "Destination"

// ---- Information-store keys ----
extern const char* const KVX__QZDAVDataReaderInfo;    // "_QZDAVDataReaderInfo": the raw-data or download reader
extern const char* const KVX__QZPropFindResultsInfo;  // "_QZPropFindResults": a PropFind's results

// Keeps an answer's whole body in memory, whatever its status. Each final response starts it
// afresh.
class KVX__QZDAVDataReader : public KVX_Object, public DAVResponseBodyReader {
public:
    [[nodiscard]] static std::shared_ptr<KVX__QZDAVDataReader> dataReader();

    bool request(KVX_DAVRequest& request, int32_t statusCode) override;
    void request(KVX_DAVRequest& request, const std::shared_ptr<const KVX_Data>& chunk) override;
    // None when the body was empty.
    std::shared_ptr<const KVX_Data> data() const { return _data; }

protected:
    KVX__QZDAVDataReader() = default;
    [[nodiscard]] bool init() { return true; }

private:
    std::shared_ptr<KVX_MutableData> _data;
};

// PUT of a buffer or of a local file. With the range flag, "Content-Range: bytes S-E/*".
class KVX_QZDAVPut : public KVX_DAVRequest {
public:
    [[nodiscard]] static std::shared_ptr<KVX_QZDAVPut> putRequestWithSession(
        std::shared_ptr<KVX_DAVSession> session, std::shared_ptr<const KVX_Data> data, std::string_view uri,
        bool includeRangeHeader, int64_t rangeStart, int64_t rangeEnd, const std::optional<std::string>& token,
        const std::optional<std::string>& lockedURI = std::nullopt);
    // The whole file; raises when it cannot be read.
    [[nodiscard]] static std::shared_ptr<KVX_QZDAVPut> putRequestWithSession(
        std::shared_ptr<KVX_DAVSession> session, const std::string& file, std::string_view uri,
        const std::optional<std::string>& token, const std::optional<std::string>& lockedURI = std::nullopt);
    void finalizeOperation() override;

protected:
    KVX_QZDAVPut() = default;
    [[nodiscard]] bool initPutWithSession(std::shared_ptr<KVX_DAVSession> session, std::shared_ptr<const KVX_Data> data,
                                          std::string_view uri, bool includeRangeHeader, int64_t rangeStart,
                                          int64_t rangeEnd, const std::optional<std::string>& token,
                                          const std::optional<std::string>& lockedURI = std::nullopt);
    [[nodiscard]] bool initPutWithSession(std::shared_ptr<KVX_DAVSession> session, const std::string& file,
                                          std::string_view uri, const std::optional<std::string>& token,
                                          const std::optional<std::string>& lockedURI = std::nullopt);
};

// The server's own create method "QZCREATE", with a buffer, a local file or no body. The
// properties are accepted and not sent.
class KVX_QZDAVCreate : public KVX_DAVRequest {
public:
    [[nodiscard]] static std::shared_ptr<KVX_QZDAVCreate> qzCreateRequestWithSession(
        std::shared_ptr<KVX_DAVSession> session, std::shared_ptr<const KVX_Data> data,
        const std::optional<KVX_Dictionary>& props, std::string_view uri);
    // The whole file; raises when it cannot be read.
    [[nodiscard]] static std::shared_ptr<KVX_QZDAVCreate> qzCreateRequestWithSessionFile(
        std::shared_ptr<KVX_DAVSession> session, const std::string& file, const std::optional<KVX_Dictionary>& props,
        std::string_view uri);
    void finalizeOperation() override;

protected:
    KVX_QZDAVCreate() = default;
    [[nodiscard]] bool qzCreateWithSession(std::shared_ptr<KVX_DAVSession> session,
                                           std::shared_ptr<const KVX_Data> data,
                                           const std::optional<KVX_Dictionary>& props, std::string_view uri);
    [[nodiscard]] bool qzCreateWithSessionFile(std::shared_ptr<KVX_DAVSession> session, const std::string& file,
                                               const std::optional<KVX_Dictionary>& props, std::string_view uri);
};

// POST of a buffer; the answer's body is kept (data()).
class KVX_QZDAVPost : public KVX_DAVRequest, public KVX_QZRequestData {
public:
    [[nodiscard]] static std::shared_ptr<KVX_QZDAVPost> postRequestWithSession(std::shared_ptr<KVX_DAVSession> session,
                                                                             std::string_view path,
                                                                             std::shared_ptr<const KVX_Data> data);
    std::shared_ptr<const KVX_Data> data() override;
    void finalizeOperation() override;

protected:
    KVX_QZDAVPost() = default;
    [[nodiscard]] bool initPostWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view path,
                                           std::shared_ptr<const KVX_Data> data);
};

// GET into a temporary file (KVX__QZDAVGetToFileReader). "If-Modified-Since" is sent as given;
// with the range flag, "Range: bytes=S-E". data() is the same object from creation on,
// refreshed at each call.
class KVX_QZDAVGet : public KVX_DAVRequest, public KVX_QZRequestData {
public:
    [[nodiscard]] static std::shared_ptr<KVX_QZDAVGet> getRequestWithSession(
        std::shared_ptr<KVX_DAVSession> session, std::string_view uri,
        const std::optional<std::string>& ifModifiedSince, bool includeRangeHeader, int64_t rangeStart,
        int64_t rangeEnd);
    std::shared_ptr<const KVX_Data> data() override;
    const std::shared_ptr<KVX__QZDAVGetToFileReader>& reader() const { return _myReader; }
    void finalizeOperation() override;

protected:
    KVX_QZDAVGet() = default;
    [[nodiscard]] bool initGetWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view uri,
                                          const std::optional<std::string>& ifModifiedSince, bool includeRangeHeader,
                                          int64_t rangeStart, int64_t rangeEnd);

private:
    std::shared_ptr<KVX__QZDAVGetToFileReader> _myReader;
    std::shared_ptr<const KVX_Data> _myData;  // taken at creation: keeps the file's data object alive
};

class KVX_QZDAVHead : public KVX_DAVRequest {
public:
    [[nodiscard]] static std::shared_ptr<KVX_QZDAVHead> headRequestWithSession(std::shared_ptr<KVX_DAVSession> session,
                                                                             std::string_view uri);
    void finalizeOperation() override;

protected:
    KVX_QZDAVHead() = default;
    [[nodiscard]] bool initHeadWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view uri);
};

// COPY of the source to the destination: "Destination" is the session's own scheme, host and
// port with the destination URI. None without a destination or when the session has no host.
class KVX_QZDAVCopy : public KVX_DAVRequest {
public:
    [[nodiscard]] static std::shared_ptr<KVX_QZDAVCopy> copyRequestWithSession(
        std::shared_ptr<KVX_DAVSession> session, std::string_view sourceURI,
        const std::optional<std::string>& destinationURI, const std::optional<std::string>& token,
        const std::optional<std::string>& lockedURI = std::nullopt);
    void finalizeOperation() override;

protected:
    KVX_QZDAVCopy() = default;
    [[nodiscard]] bool initCopyWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view sourceURI,
                                           const std::optional<std::string>& destinationURI,
                                           const std::optional<std::string>& token,
                                           const std::optional<std::string>& lockedURI = std::nullopt);
};

// MOVE as COPY; "If" is "(<source>)(<destination>)", or the one token given. With the locked
// resources named for every token given, each is tagged: "<S> (<source>) <D> (<destination>)".
class KVX_QZDAVMove : public KVX_DAVRequest {
public:
    [[nodiscard]] static std::shared_ptr<KVX_QZDAVMove> moveRequestWithSession(
        std::shared_ptr<KVX_DAVSession> session, std::string_view sourceURI,
        const std::optional<std::string>& destinationURI, const std::optional<std::string>& sourceToken,
        const std::optional<std::string>& destinationToken,
        const std::optional<std::string>& sourceLockedURI = std::nullopt,
        const std::optional<std::string>& destinationLockedURI = std::nullopt);
    void finalizeOperation() override;

protected:
    KVX_QZDAVMove() = default;
    [[nodiscard]] bool initMoveWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view sourceURI,
                                           const std::optional<std::string>& destinationURI,
                                           const std::optional<std::string>& sourceToken,
                                           const std::optional<std::string>& destinationToken,
                                           const std::optional<std::string>& sourceLockedURI = std::nullopt,
                                           const std::optional<std::string>& destinationLockedURI = std::nullopt);
};

class KVX_QZDAVMkcol : public KVX_DAVMakeCollection {
public:
    [[nodiscard]] static std::shared_ptr<KVX_QZDAVMkcol> mkcolRequestWithSession(
        std::shared_ptr<KVX_DAVSession> session, std::string_view uri, const std::optional<std::string>& token,
        const std::optional<std::string>& lockedURI = std::nullopt);
    void finalizeOperation() override;

protected:
    KVX_QZDAVMkcol() = default;
    [[nodiscard]] bool initMkcolWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view uri,
                                            const std::optional<std::string>& token,
                                            const std::optional<std::string>& lockedURI = std::nullopt);
};

// DELETE; dependenciesList() as KVX_DAVDelete's.
class KVX_QZDAVDelete : public KVX_DAVDelete {
public:
    [[nodiscard]] static std::shared_ptr<KVX_QZDAVDelete> deleteRequestWithSession(
        std::shared_ptr<KVX_DAVSession> session, std::string_view uri, const std::optional<std::string>& token,
        const std::optional<std::string>& lockedURI = std::nullopt);
    void finalizeOperation() override;

protected:
    KVX_QZDAVDelete() = default;
    [[nodiscard]] bool initDeleteWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view uri,
                                             const std::optional<std::string>& token,
                                             const std::optional<std::string>& lockedURI = std::nullopt);
};

class KVX_QZDAVPropPatch : public KVX_QZDAVPropertiesRequest {
public:
    [[nodiscard]] static std::shared_ptr<KVX_QZDAVPropPatch> propPatchWithSession(
        std::shared_ptr<KVX_DAVSession> session, std::string_view uri, const KVX_Dictionary& props,
        const std::optional<std::string>& token, const std::optional<std::string>& nameSpace,
        const std::optional<std::string>& lockedURI = std::nullopt);
    void finalizeOperation() override;

protected:
    KVX_QZDAVPropPatch() = default;
    [[nodiscard]] bool initPropPatchWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view uri,
                                                const KVX_Dictionary& props, const std::optional<std::string>& token,
                                                const std::optional<std::string>& nameSpace,
                                                const std::optional<std::string>& lockedURI = std::nullopt);
};

// PROPFIND whose results are property dictionaries of every further property too: a
// dictionary path → properties (paths without the first component, the member's name), or a
// list. The collection's own entry counts only with includingParent.
class KVX_QZDAVPropFind : public KVX_QZDAVPropertiesRequest {
public:
    [[nodiscard]] static std::shared_ptr<KVX_QZDAVPropFind> propFindWithSession(
        std::shared_ptr<KVX_DAVSession> session, std::string_view depth, std::string_view uri,
        const std::optional<std::vector<std::string>>& props, bool includingParent);
    // Default true.
    void setResultsReturnedInDictionary(bool inDictionary) { _returnDictionary = inDictionary; }
    // The value under "_QZPropFindResults": a dictionary or an array; none before a 207 with
    // responses.
    KVX_Value results() const { return infoForKey(KVX__QZPropFindResultsInfo); }
    void finalizeOperation() override;

protected:
    KVX_QZDAVPropFind() = default;
    [[nodiscard]] bool initPropFindWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view depth,
                                               std::string_view uri,
                                               const std::optional<std::vector<std::string>>& props,
                                               bool includingParent);

private:
    bool _includeParent = false;
    bool _returnDictionary = true;
};

// Depth-1 listing of the common properties; members() are property dictionaries.
class KVX_QZDAVListMembers : public KVX_DAVListMembers {
public:
    [[nodiscard]] static std::shared_ptr<KVX_QZDAVListMembers> listMembersRequestWithSession(
        std::shared_ptr<KVX_DAVSession> session, std::string_view uri, bool showHidden);
    void finalizeOperation() override;

protected:
    KVX_QZDAVListMembers() = default;
};

// LOCK for a duration ("Timeout: Second-N"); the refresh also keeps the answer's body.
class KVX_QZDAVLock : public KVX_DAVLock {
public:
    [[nodiscard]] static std::shared_ptr<KVX_QZDAVLock> lockRequestWithSession(std::shared_ptr<KVX_DAVSession> session,
                                                                             std::string_view uri, double duration);
    [[nodiscard]] static std::shared_ptr<KVX_QZDAVLock> relockRequestWithSession(
        std::shared_ptr<KVX_DAVSession> session, std::string_view uri, const std::string& lockToken, double duration);
    double lockDuration() const { return _lockDuration; }

protected:
    KVX_QZDAVLock() = default;
    [[nodiscard]] bool initLockWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view uri,
                                           double duration);
    [[nodiscard]] bool initRelockWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view uri,
                                             const std::string& lockToken, double duration);

private:
    void _setDuration(double duration);
    double _lockDuration = 0;
};

class KVX_QZDAVUnlock : public KVX_DAVUnlock {
public:
    [[nodiscard]] static std::shared_ptr<KVX_QZDAVUnlock> unlockRequestWithSession(
        std::shared_ptr<KVX_DAVSession> session, std::string_view uri, const std::string& lockToken);
    void finalizeOperation() override;

protected:
    KVX_QZDAVUnlock() = default;
};

// PROPFIND depth 0 of the named properties; infos() is the resource's property dictionary.
class KVX_QZDAVGetProps : public KVX_DAVMultiStatusRequest {
public:
    [[nodiscard]] static std::shared_ptr<KVX_QZDAVGetProps> getPropsRequestWithSession(
        std::shared_ptr<KVX_DAVSession> session, std::string_view uri,
        const std::optional<std::vector<std::string>>& properties);
    // The dictionary under "_DAVResourceInfosInfo"; none before success.
    std::optional<KVX_Dictionary> infos() const;
    void finalizeOperation() override;

protected:
    KVX_QZDAVGetProps() = default;
    [[nodiscard]] bool initGetPropsWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view uri,
                                               const std::optional<std::vector<std::string>>& properties);
};
