// The answers of a 207 (Multi-Status) body: one object per "DAV:response", and the PROPFIND
// and PROPPATCH form that groups the reported properties by their status code. Also the
// exported names of the WebDAV elements the library reads and writes.
//
// Responses are made once from a parsed tree and read-only afterwards. A property is the
// parsed element itself ("DAV:getcontentlength" with its children), shared with the tree it
// came from, never copied.
//
// Threads. One thread at a time (the operation that ran the request, then its reader).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dav/DAVXMLNSBag.h"
#include "dav/DAVXMLNode.h"
#include "platform/Date.h"
#include "platform/Object.h"
#include "platform/URL.h"

// ---- Element names: "DAV:" and the lower-case local name. KVX_DAVXMLTextNodeName ("#TEXT")
// and KVX_DAVXMLCollectionNodeName ("DAV:collection") come with DAVXMLNode.h. ----
extern const char* const KVX_DAVXMLActiveLockNodeName;
extern const char* const KVX_DAVXMLAllPropNodeName;
extern const char* const KVX_DAVXMLChildCountNodeName;
extern const char* const KVX_DAVXMLCommentNodeName;
extern const char* const KVX_DAVXMLContentClassNodeName;
extern const char* const KVX_DAVXMLCreationDateNodeName;
extern const char* const KVX_DAVXMLDepthNodeName;
extern const char* const KVX_DAVXMLDisplayNameNodeName;
extern const char* const KVX_DAVXMLExclusiveNodeName;
extern const char* const KVX_DAVXMLGetContentLengthNodeName;
extern const char* const KVX_DAVXMLGetContentTypeNodeName;
extern const char* const KVX_DAVXMLGetLastModifiedNodeName;
extern const char* const KVX_DAVXMLHREFNodeName;
extern const char* const KVX_DAVXMLHasChildrenNodeName;
extern const char* const KVX_DAVXMLHasSubsNodeName;
extern const char* const KVX_DAVXMLIdNodeName;
extern const char* const KVX_DAVXMLIsCollectionNodeName;
extern const char* const KVX_DAVXMLIsFolderNodeName;
extern const char* const KVX_DAVXMLIsHiddenNodeName;
extern const char* const KVX_DAVXMLIsReadOnlyNodeName;
extern const char* const KVX_DAVXMLIsStructuredDocumentNodeName;
extern const char* const KVX_DAVXMLLockDiscoveryNodeName;
extern const char* const KVX_DAVXMLLockScopeNodeName;
extern const char* const KVX_DAVXMLLockTokenNodeName;
extern const char* const KVX_DAVXMLLockTypeNodeName;
extern const char* const KVX_DAVXMLMultiStatusNodeName;
extern const char* const KVX_DAVXMLNoSubsNodeName;
extern const char* const KVX_DAVXMLObjectCountNodeName;
extern const char* const KVX_DAVXMLOwnerNodeName;
extern const char* const KVX_DAVXMLPropFindNodeName;
extern const char* const KVX_DAVXMLPropNodeName;
extern const char* const KVX_DAVXMLPropStatNodeName;
extern const char* const KVX_DAVXMLPropertyUpdateNodeName;
extern const char* const KVX_DAVXMLQuotaNodeName;
extern const char* const KVX_DAVXMLQuotaUsedNodeName;
extern const char* const KVX_DAVXMLRemoveNodeName;
extern const char* const KVX_DAVXMLResourceTypeNodeName;
extern const char* const KVX_DAVXMLResponseDescriptionNodeName;
extern const char* const KVX_DAVXMLResponseNodeName;
extern const char* const KVX_DAVXMLSetNodeName;
extern const char* const KVX_DAVXMLStatusNodeName;
extern const char* const KVX_DAVXMLSupportedLockNodeName;
extern const char* const KVX_DAVXMLUIdNodeName;
extern const char* const KVX_DAVXMLVisibleCountNodeName;
// The vendor namespace followed by "hollindoubleheader". A function, not a constant: the
// vendor namespace is a setting that user defaults may override.
const std::string& KVX_DAVXMLHollinDoubleHeaderNodeName();

// Raised by the property readers of KVX_DAVPropFindResponse for a property the server did
// not report with 200.
extern const char* const KVX_DAVNoPropertyException;  // "DAVNoPropertyException"

// The status code of a "DAV:status" text: the second blank-separated field read as a number
// ("HTTP/1.1 424 (status)" gives 424); 0 when there is no second field or it is no number.
int32_t KVX__DAVStatusCodeFromStatusText(std::string_view text);

class KVX_DAVMultiStatusResponse;
// The response class of a reader: makes one response object of a "DAV:response" element.
using KVX_DAVMultiStatusResponseClass =
    std::function<std::shared_ptr<KVX_DAVMultiStatusResponse>(const KVX_DAVXMLNode& node)>;

// One "DAV:response": href, overall status (0 when none) and description.
class KVX_DAVMultiStatusResponse : public KVX_Object {
protected:
    // Lets std::make_shared reach the constructors below while only this class and its
    // subclasses can call them: a listing makes thousands of responses, each then one allocation.
    struct ConstructionKey {
        explicit ConstructionKey() = default;
    };

public:
    explicit KVX_DAVMultiStatusResponse(ConstructionKey) {}

    [[nodiscard]] static std::shared_ptr<KVX_DAVMultiStatusResponse> responseWithXMLNode(const KVX_DAVXMLNode& node);

    const std::shared_ptr<KVX_URL>& href() const { return _href; }
    int32_t statusCode() const { return _statusCode; }
    const std::optional<std::string>& responseDescription() const { return _responseDescription; }
    std::string description() const override;

protected:
    KVX_DAVMultiStatusResponse() = default;
    // Back to the empty state: no href, no description, status 0.
    virtual void init();
    // Reads the children in order; a later element of a kind replaces the earlier value.
    [[nodiscard]] virtual bool initWithXMLNode(const KVX_DAVXMLNode& node);
    // An element child the base does not read; true when the subclass consumed it.
    virtual bool handleResponseSubnode(const std::shared_ptr<KVX_DAVXMLNode>& node) { return false; }

private:
    std::shared_ptr<KVX_URL> _href;
    std::optional<std::string> _responseDescription;
    int32_t _statusCode = 0;
};

// Properties of one status: full name ("DAV:displayname") to the property element. The keys
// view the element's own name, which the element keeps (names never change) as long as the
// map holds it.
using KVX_DAVPropertyMap = std::map<std::string_view, std::shared_ptr<KVX_DAVXMLNode>, std::less<>>;

// A response of PROPFIND or PROPPATCH: the properties of each "DAV:propstat" by status code.
class KVX_DAVPropFindResponse : public KVX_DAVMultiStatusResponse {
public:
    explicit KVX_DAVPropFindResponse(ConstructionKey key) : KVX_DAVMultiStatusResponse(key) {}

    [[nodiscard]] static std::shared_ptr<KVX_DAVMultiStatusResponse> responseWithXMLNode(const KVX_DAVXMLNode& node);

    // None until the response held an element child the base class does not read.
    const std::optional<std::map<int32_t, KVX_DAVPropertyMap>>& categorizedProperties() const {
        return _categorizedProperties;
    }
    // propertiesWithStatusCode: none when no propstat had that code.
    const KVX_DAVPropertyMap* propertiesWithStatusCode(int32_t code) const;
    // The properties reported with 200.
    const KVX_DAVPropertyMap* properties() const { return propertiesWithStatusCode(200); }
    // propertyForKey: the element among properties(), or none.
    [[nodiscard]] std::shared_ptr<KVX_DAVXMLNode> propertyForKey(std::string_view name) const;
    // The lowest status code under which the name was reported; 0 when it was not.
    int32_t statusCodeForKey(std::string_view name) const;

    // ---- WebDAVProperties: readings of well-known properties reported with 200 ----
    // The property's content (its children as XML, text escaped); raises
    // KVX_DAVNoPropertyException when absent.
    std::string _getPropertyForKey(std::string_view name) const;
    // "DAV:getcontentlength" read like strtoll with base 0 ("0755" is 493); raises when absent.
    int64_t getContentLength() const;
    // "DAV:creationdate" (RFC 3339, or an HTTP date as some servers send); none when absent
    // or unreadable.
    std::optional<KVX_Date> creationDate() const;
    // The text of "DAV:displayname"; none when absent.
    std::optional<std::string> getDisplayName() const;
    // The name of the first element inside "DAV:resourcetype" ("DAV:collection"), "" for an
    // empty one (a plain resource), none when the property is absent.
    std::optional<std::string> ressourceType() const;
    // True when "DAV:resourcetype" holds "DAV:collection".
    bool isCollection() const;
    bool isFolder() const { return isCollection(); }

protected:
    KVX_DAVPropFindResponse() = default;
    void init() override;
    bool handleResponseSubnode(const std::shared_ptr<KVX_DAVXMLNode>& node) override;

private:
    std::optional<std::map<int32_t, KVX_DAVPropertyMap>> _categorizedProperties;
};
