// The online disk's own PROPFIND and PROPPATCH bodies, and the property dictionaries its
// PROPFIND answers become for applications.
//
// A PROPPATCH sets or removes properties of one namespace, given as local name → value; the
// value KVX_kQZRemoveProp removes the property, any other value is written as text without
// escaping (so a value may carry XML). A PROPFIND asks for full property names; a bare name
// ("getetag") is asked for in "DAV:".
//
// KVX__getQZProperties turns one PROPFIND response into a property dictionary (keys below).
// Values that are themselves XML (a lock owner, a dead property) come as their raw inner text,
// element names written with their full namespace ("<DAV:href>me</DAV:href>").
//
// Threads. Request construction and pure functions: any thread, one request at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dav/DAVMultiStatusRequest.h"
#include "dav/DAVMultiStatusResponse.h"
#include "dav/DAVXMLNode.h"
#include "platform/URL.h"
#include "platform/Value.h"

// ---- Keys of a property dictionary; each value's type follows ----
extern const char* const KVX_kQZURI;            // "URI": string, the resource's path; when a path is given
extern const char* const KVX_kQZDisplayName;    // "DAV:displayname": string; always
extern const char* const KVX_kQZContentLength;  // "DAV:getcontentlength": integer >= 0; when readable
extern const char* const KVX_kQZLastModified;   // "DAV:getlastmodified": date; when it parses
extern const char* const KVX_kQZContentType;    // "DAV:getcontenttype": string without parameters
extern const char* const KVX_kQZIsCollection;   // "IsCollection": bool; when "DAV:resourcetype" came
extern const char* const KVX_kQZIsLocked;       // "IsLocked": bool; when "DAV:lockdiscovery" came
extern const char* const KVX_kQZLockToken;      // "LockToken": string; an active lock's token
extern const char* const KVX_kQZLockOwner;      // "LockOwner": string, raw inner XML of "DAV:owner"
extern const char* const KVX_kQZLockTimeout;    // "LockTimeout": double seconds; when readable
// The vendor namespace followed by "hollindoubleheader": string, raw inner XML. A function:
// the vendor namespace is a setting.
const std::string& KVX_kQZHollinDoubleHeader();
// The vendor namespace followed by "dotunderscore".
const std::string& KVX_kQZDotUnderScore();
extern const char* const kQZLockDiscovery;              // "DAV:lockdiscovery"
extern const char* const KVX_kQZKofraQuotaInBytes;      // "DAV:quota"
extern const char* const KVX_kQZKofraSpaceUsedInBytes;  // "DAV:quotaused"
// The PROPPATCH value that removes a property.
extern const char* const KVX_kQZRemoveProp;  // "<R>"

// The raw text form of a node: a text node's text unescaped; an element as
// "<NAME ATTR=\"value\">children</NAME>" with full names (namespace URI and local name) and
// attribute values escaped, never self-closing. Walks the subtree without recursion.
[[nodiscard]] std::string KVX__rawData(const KVX_DAVXMLNode& node);

// The text between the first ">" and the last "<" ('<DAV:timeout>Second-3600</DAV:timeout>'
// gives "Second-3600", '<a></a>' gives ""); the text unchanged when it lacks either or the
// last "<" comes before the first ">". None gives none.
[[nodiscard]] std::optional<std::string> KVX__stripOuterTags(const std::optional<std::string>& text);

// The href's path with its escapes decoded, keeping a trailing "/" ('/u/Documents/' stays so,
// '/u/a%20b' gives '/u/a b'). None gives none.
[[nodiscard]] std::optional<std::string> KVX__pathFromHref(const std::shared_ptr<KVX_URL>& href);

// The property dictionary of one PROPFIND response for a path already decoded (the key
// KVX_kQZURI holds it as given). Only properties reported with 200 count. With
// allProperties, every property this function does not read itself is stored too, under its
// full name, as its raw inner text (this replaces the display name by the property's raw
// form). Unreadable numbers, dates and time-outs leave their keys out.
[[nodiscard]] KVX_Dictionary KVX__getQZProperties(const KVX_DAVPropFindResponse& response,
                                                  const std::optional<std::string>& path, bool allProperties);

class KVX_QZDAVPropertiesRequest : public KVX_DAVMultiStatusRequest {
public:
    // PROPPATCH of the properties (local name → value) in the namespace; a bare name goes in
    // "DAV:" when no namespace is given. Values: a string as it is, a date in the HTTP form in
    // GMT, a number in decimal, anything else its string form or description; none is "".
    // Every prefix the body uses is declared. None when the session is none.
    [[nodiscard]] static std::shared_ptr<KVX_QZDAVPropertiesRequest> propPatchWithSession(
        std::shared_ptr<KVX_DAVSession> session, std::string_view uri, const KVX_Dictionary& props,
        const std::optional<std::string>& nameSpace);
    // PROPFIND of the named properties, or allprop for none. A name no namespace can be derived
    // from is asked for in "DAV:"; one that still cannot be written is left out.
    [[nodiscard]] static std::shared_ptr<KVX_QZDAVPropertiesRequest> propFindRequestWithSession(
        std::shared_ptr<KVX_DAVSession> session, std::string_view depth, std::string_view uri,
        const std::optional<std::vector<std::string>>& props);

protected:
    KVX_QZDAVPropertiesRequest() = default;
    [[nodiscard]] bool initPropPatchWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view uri,
                                                const KVX_Dictionary& props,
                                                const std::optional<std::string>& nameSpace);
    [[nodiscard]] bool initPropFindWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view depth,
                                               std::string_view uri,
                                               const std::optional<std::vector<std::string>>& props);
    [[nodiscard]] bool _initForPropPatchUpdatingProps(const KVX_Dictionary& props,
                                                      const std::optional<std::string>& nameSpace);
    [[nodiscard]] bool _initForPropFindWithDepth(std::string_view depth,
                                                 const std::optional<std::vector<std::string>>& props);
};
