// Requests answered with a multistatus body: PROPFIND, PROPPATCH, and any method whose answer
// is read as one (LOCK, DELETE and the online-disk requests build on these).
//
// A multistatus request carries a KVX_DAVMultiStatusBodyReader, also kept in its information
// store under KVX__DAVMultiStatusBodyReaderInfo; once the body of a 207 or 424 has ended,
// responses() holds one object per "DAV:response". Any other status leaves responses() none;
// the caller judges httpStatusCode() as for every request.
//
// Threads. As every request: built by one thread, run by dispatch, read after the end.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dav/DAVMultiStatusBodyReader.h"
#include "dav/DAVMultiStatusResponse.h"
#include "dav/DAVRequest.h"
#include "platform/Value.h"

// Values of the "Depth" header.
extern const char* const KVX_DAVZeroDepth;      // "0"
extern const char* const KVX_DAVOneDepth;       // "1"
extern const char* const KVX_DAVInfiniteDepth;  // "infinity"

class KVX_DAVMultiStatusRequest : public KVX_DAVRequest {
public:
    // The response class defaults to KVX_DAVMultiStatusResponse::responseWithXMLNode.
    [[nodiscard]] static std::shared_ptr<KVX_DAVMultiStatusRequest> multiStatusRequestWithURL(
        const std::shared_ptr<KVX_URL>& url, std::string method, KVX_DAVMultiStatusResponseClass responseClass = {});
    [[nodiscard]] static std::shared_ptr<KVX_DAVMultiStatusRequest> multiStatusRequestWithSession(
        std::shared_ptr<KVX_DAVSession> session, std::string method, std::string_view path,
        KVX_DAVMultiStatusResponseClass responseClass = {});

    // PROPFIND of the named properties (full names, "DAV:getcontentlength"), or allprop for
    // none. A name no namespace can be derived from, or whose local name cannot be written,
    // is left out. depth: KVX_DAVZeroDepth, KVX_DAVOneDepth or KVX_DAVInfiniteDepth.
    [[nodiscard]] static std::shared_ptr<KVX_DAVMultiStatusRequest> propFindRequestWithURL(
        const std::shared_ptr<KVX_URL>& url, std::string_view depth,
        const std::optional<std::vector<std::string>>& props);
    [[nodiscard]] static std::shared_ptr<KVX_DAVMultiStatusRequest> propFindRequestWithSession(
        std::shared_ptr<KVX_DAVSession> session, std::string_view depth, std::string_view path,
        const std::optional<std::vector<std::string>>& props);

    // PROPPATCH: sets each property of patch (name → a string or number, written as escaped
    // text; a node, written as XML; or an array of those), then removes each name of remove.
    // A name without a namespace goes in "DAV:"; one that still cannot be written is left out.
    [[nodiscard]] static std::shared_ptr<KVX_DAVMultiStatusRequest> propPatchRequestWithURL(
        const std::shared_ptr<KVX_URL>& url, const std::optional<KVX_Dictionary>& patch,
        const std::optional<std::vector<std::string>>& remove);
    [[nodiscard]] static std::shared_ptr<KVX_DAVMultiStatusRequest> propPatchRequestWithSession(
        std::shared_ptr<KVX_DAVSession> session, std::string_view path, const std::optional<KVX_Dictionary>& patch,
        const std::optional<std::vector<std::string>>& remove);

    // The reader's responses: none until a 207 or 424 body has ended.
    std::shared_ptr<const KVX_DAVMultiStatusResponseList> responses() const;
    // The same for any request that keeps a multistatus reader in its information store.
    static std::shared_ptr<const KVX_DAVMultiStatusResponseList> responsesOfRequest(const KVX_DAVRequest& request);

protected:
    KVX_DAVMultiStatusRequest() = default;
    [[nodiscard]] bool initMultiStatusRequestWithURL(const std::shared_ptr<KVX_URL>& url, std::string method,
                                                     KVX_DAVMultiStatusResponseClass responseClass = {});
    [[nodiscard]] bool initMultiStatusRequestWithSession(std::shared_ptr<KVX_DAVSession> session, std::string method,
                                                         std::string_view path,
                                                         KVX_DAVMultiStatusResponseClass responseClass = {});
    [[nodiscard]] bool initPropFindWithURL(const std::shared_ptr<KVX_URL>& url, std::string_view depth,
                                           const std::optional<std::vector<std::string>>& props);
    [[nodiscard]] bool initPropFindWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view depth,
                                               std::string_view path,
                                               const std::optional<std::vector<std::string>>& props);
    [[nodiscard]] bool initPropPatchWithURL(const std::shared_ptr<KVX_URL>& url,
                                            const std::optional<KVX_Dictionary>& patch,
                                            const std::optional<std::vector<std::string>>& remove);
    [[nodiscard]] bool initPropPatchWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view path,
                                                const std::optional<KVX_Dictionary>& patch,
                                                const std::optional<std::vector<std::string>>& remove);

    // Attaches the body reader and keeps it in the information store.
    [[nodiscard]] bool _initReaderWithClass(KVX_DAVMultiStatusResponseClass responseClass);
    // Headers and body.
    [[nodiscard]] bool _initForPropFindWithDepth(std::string_view depth,
                                                 const std::optional<std::vector<std::string>>& props);
    [[nodiscard]] bool _initForPropPatchWithPatchDict(const std::optional<KVX_Dictionary>& patch,
                                                      const std::optional<std::vector<std::string>>& remove);
};
