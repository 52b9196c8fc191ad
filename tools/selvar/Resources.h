// What ls and stat show of resources: the library's PROPFIND (KVX_DAVMultiStatusRequest) of
// the properties a long listing shows, its answer read by the library as it streams in, and
// each response turned into a ResourceInfo by the library's rules for resource dictionaries
// (KVX__getInfosFromPoperties), with its path from KVX__DAVPathOfHref.
//
// Threads. Built and read by the main thread; the request runs wherever Client puts it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Json.h"
#include "dav/DAVMultiStatusRequest.h"
#include "dav/DAVSession.h"
#include "platform/Date.h"

struct ResourceInfo {
    std::string path;  // escapes decoded, without a trailing "/"
    std::string name;  // its last component; "" for the root
    bool collection = false;
    std::optional<int64_t> size;
    std::optional<KVX_Date> modified;
    std::optional<std::string> contentType;  // without parameters
    std::optional<bool> locked;              // none: not reported
    std::optional<std::string> lockToken;
    std::optional<std::string> lockOwner;
    size_t hrefSegments = 0;  // of the href as sent ("/a/b%2Fc/" has 2)
    bool hrefOdd = false;     // a segment of it is "." or "..", or holds an escaped "/" or NUL
};

// {"name", "path", "collection", "size", "modified", "contentType", "locked", "lockToken",
// "lockOwner"}; what was not reported is left out.
Json resourceJson(const ResourceInfo& info);

// The text without the XML white space around it (servers indent their answers).
std::string trimmed(std::string_view s);

// A PROPFIND of the listing's properties at the depth (KVX_DAVZeroDepth or KVX_DAVOneDepth).
[[nodiscard]] std::shared_ptr<KVX_DAVMultiStatusRequest> listingRequest(const std::shared_ptr<KVX_DAVSession>& session,
                                                                        const std::string& path, const char* depth);

// The resources its 207 describes, in the answer's order; responses without an href are left
// out. When there is none, the answer was not well-formed or described nothing: the request
// then gets the error "no usable answer" (DAVErrorDomain 1), so it fails like any refusal.
std::vector<ResourceInfo> resourcesOfAnswer(KVX_DAVMultiStatusRequest& request);

// A depth-1 answer split as KVX_DAVListMembers splits it: the entries whose path is no longer
// than the requested one (decoded, counted with a trailing "/") are the resource itself, the
// others its members, of which those whose name begins with "." only with showHidden. An href
// that is not one segment below the folder's (one with "..", an escaped "/") is no member.
struct Listing {
    std::optional<ResourceInfo> itself;  // the first such entry
    std::vector<ResourceInfo> members;
};
Listing splitListing(std::vector<ResourceInfo> resources, const std::string& requestURI, bool showHidden);
