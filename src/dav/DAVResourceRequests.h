// Ready-made requests for the everyday resource operations: the information of one resource
// (KVX_DAVGetInfos, PROPFIND depth 0), of the members of a collection (KVX_DAVListMembers,
// PROPFIND depth 1), making a collection (KVX_DAVMakeCollection, MKCOL) and deleting a
// resource (KVX_DAVDelete, DELETE). Each builds its own request at creation and, when the
// exchange ended without an error, turns the final status into a result or an error of
// KVX_DAVErrorDomain in finalizeOperation:
//
//   GetInfos     207 with exactly one response: infos(); 207 otherwise: 1; 403: 11; 404: 10; else 30
//   ListMembers  207: members(); 403: 11; 404: 10; else 30
//   MakeCollection  201: success; 403: 11; 423: 12; else 30
//   Delete       200, 204: success; 207, 424: 13 (see dependenciesList()); 403: 11; 404: 10;
//                423: 12; else 30
//
// Once GetInfos or ListMembers has its result, the multistatus reader is gone from the
// information store, so responses() reads none; infos() and members() hold the result.
//
// Threads. As every request: built by one thread, run once by dispatch (directly or on the
// pool), its results read after the end.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dav/DAVMultiStatusRequest.h"
#include "dav/DAVMultiStatusResponse.h"
#include "dav/DAVRequest.h"
#include "platform/URL.h"
#include "platform/Value.h"

// ---- Keys of a resource-information dictionary; each value's type follows ----
extern const char* const KVX_DAVPathInfo;           // "URI": string, the path with escapes decoded; always
extern const char* const KVX_DAVContentLengthInfo;  // "DAV:getcontentlength": integer; when reported
extern const char* const KVX_DAVDisplayNameInfo;    // "DAV:displayname": string; always (else the last path part)
extern const char* const KVX_DAVContentTypeInfo;    // "DAV:getcontenttype": string, without parameters; when reported
extern const char* const KVX_DAVLockTokenInfo;      // "LockToken": string, the active lock's token, when reported
extern const char* const KVX_DAVLockOwnerInfo;      // "LockOwner": string, the owner href; with a token and that href
extern const char* const KVX_DAVIsLockedInfo;       // "IsLocked": bool; when "DAV:lockdiscovery" was reported
extern const char* const KVX_DAVIsCollectionInfo;   // "IsCollection": bool; always

// ---- Information-store keys ----
extern const char* const KVX__DAVResourceInfosInfo;  // "_DAVResourceInfosInfo": the dictionary of a GetInfos
extern const char* const KVX__DAVMembersInfo;        // "_DAVMembersInfo": the array of dictionaries of a ListMembers

// The resource-information dictionary of a PROPFIND response, for the given path (decoded).
// Only the properties reported with 200 count. "DAV:getcontentlength" is read like strtoll
// with base 0; "DAV:getcontenttype" loses its parameters ('text/html; charset=utf-8' gives
// 'text/html').
[[nodiscard]] KVX_Dictionary KVX__getInfosFromPoperties(const KVX_DAVPropFindResponse& response,
                                                        const std::string& path);

// The path of an href, as the resource requests key their results: the URL's path with its
// percent escapes decoded and a trailing "/" removed ("/" itself stays "/"); "" without a path.
[[nodiscard]] std::string KVX__DAVPathOfHref(const KVX_URL& href);

// How a depth-1 listing of a collection tells its members: an entry is a member when its path
// (KVX__DAVPathOfHref) is longer than this length of the request URI as sent (decoded, counted
// with a trailing "/"), which leaves out the collection's own entry; a hidden one's last path
// component begins with ".".
[[nodiscard]] size_t KVX__DAVCollectionPathLength(std::string_view requestURI);
[[nodiscard]] bool KVX__DAVIsHiddenPath(std::string_view path);

// A "DAV:getcontenttype" text as the resource dictionaries keep it: with parameters, the part
// before the first ";" without surrounding blanks ('text/html; charset=utf-8' gives 'text/html');
// without, the text as it is.
[[nodiscard]] std::string KVX__DAVMediaTypeOfContentType(std::string text);

// PROPFIND depth 0 of the common properties (KVX__commonProperties).
class KVX_DAVGetInfos : public KVX_DAVMultiStatusRequest {
public:
    [[nodiscard]] static std::shared_ptr<KVX_DAVGetInfos> getInfosRequestWithURL(const std::shared_ptr<KVX_URL>& url);
    [[nodiscard]] static std::shared_ptr<KVX_DAVGetInfos> getInfosRequestWithSession(
        std::shared_ptr<KVX_DAVSession> session, std::string_view path);

    // The resource's dictionary; none before success.
    std::optional<KVX_Dictionary> infos() const;

protected:
    KVX_DAVGetInfos() = default;
    [[nodiscard]] bool initGetInfosWithURL(const std::shared_ptr<KVX_URL>& url);
    [[nodiscard]] bool initGetInfosWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view path);
    void finalizeOperation() override;
};

// PROPFIND depth 1 of the common properties. The collection's own entry is never listed, nor,
// unless showHidden, a member whose name begins with ".".
class KVX_DAVListMembers : public KVX_DAVMultiStatusRequest {
public:
    [[nodiscard]] static std::shared_ptr<KVX_DAVListMembers> listMembersRequestWithURL(
        const std::shared_ptr<KVX_URL>& url, bool showHidden);
    [[nodiscard]] static std::shared_ptr<KVX_DAVListMembers> listMembersRequestWithSession(
        std::shared_ptr<KVX_DAVSession> session, std::string_view path, bool showHidden);

    bool showHidden() const { return _showHidden; }
    // One dictionary (a KVX_Value holding a KVX_Dictionary) per member, in the answer's
    // order; none before success, possibly empty after.
    std::optional<KVX_Value::Array> members() const;

protected:
    KVX_DAVListMembers() = default;
    [[nodiscard]] bool initListMembersWithURL(const std::shared_ptr<KVX_URL>& url, bool showHidden);
    [[nodiscard]] bool initListMembersWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view path,
                                                  bool showHidden);
    void finalizeOperation() override;

private:
    bool _showHidden = false;
};

// MKCOL, no body, of the path or URL with a "/" added to its path when it has none: some
// servers (nginx) make a collection only when its name says it is one.
class KVX_DAVMakeCollection : public KVX_DAVRequest {
public:
    [[nodiscard]] static std::shared_ptr<KVX_DAVMakeCollection> makeCollectionRequestWithURL(
        const std::shared_ptr<KVX_URL>& url);
    [[nodiscard]] static std::shared_ptr<KVX_DAVMakeCollection> makeCollectionRequestWithSession(
        std::shared_ptr<KVX_DAVSession> session, std::string_view path);

protected:
    KVX_DAVMakeCollection() = default;
    [[nodiscard]] bool initMakeCollectionWithURL(const std::shared_ptr<KVX_URL>& url);
    [[nodiscard]] bool initMakeCollectionWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view path);
    void finalizeOperation() override;
};

// DELETE, no body; a 207 or 424 answer is read as a multistatus.
class KVX_DAVDelete : public KVX_DAVMultiStatusRequest {
public:
    [[nodiscard]] static std::shared_ptr<KVX_DAVDelete> deleteRequestWithURL(const std::shared_ptr<KVX_URL>& url);
    [[nodiscard]] static std::shared_ptr<KVX_DAVDelete> deleteRequestWithSession(
        std::shared_ptr<KVX_DAVSession> session, std::string_view path);

    // The paths (KVX__DAVPathOfHref) of every response of a multistatus answer, in order; empty
    // when there was none. Responses without an href are left out.
    std::vector<std::string> dependenciesList() const;

protected:
    KVX_DAVDelete() = default;
    [[nodiscard]] bool initDeleteWithURL(const std::shared_ptr<KVX_URL>& url);
    [[nodiscard]] bool initDeleteWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view path);
    void finalizeOperation() override;
};
