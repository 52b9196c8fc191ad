#include "Resources.h"

#include <utility>

#include "Options.h"
#include "dav/DAVErrors.h"
#include "dav/DAVResourceRequests.h"

Json resourceJson(const ResourceInfo& info) {
    Json json = Json::object();
    json.set("name", info.name);
    json.set("path", info.path);
    json.set("collection", info.collection);
    if (info.size) json.set("size", *info.size);
    if (info.modified) json.set("modified", isoDate(*info.modified));
    if (info.contentType) json.set("contentType", *info.contentType);
    if (info.locked) json.set("locked", *info.locked);
    if (info.lockToken) json.set("lockToken", *info.lockToken);
    if (info.lockOwner) json.set("lockOwner", *info.lockOwner);
    return json;
}

std::shared_ptr<KVX_DAVMultiStatusRequest> listingRequest(const std::shared_ptr<KVX_DAVSession>& session,
                                                          const std::string& path, const char* depth) {
    // Not "DAV:displayname": names come from the paths, and a server that lacks the property
    // (Apache's mod_dav_fs) answers each member with an extra 404 propstat, which makes a
    // large listing more than twice as slow to build.
    static const std::vector<std::string> kProperties{
        KVX_DAVXMLGetLastModifiedNodeName, KVX_DAVXMLGetContentLengthNodeName, KVX_DAVXMLGetContentTypeNodeName,
        KVX_DAVXMLLockDiscoveryNodeName, KVX_DAVXMLResourceTypeNodeName};
    return KVX_DAVMultiStatusRequest::propFindRequestWithSession(session, depth, path, kProperties);
}

std::string trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return "";
    const auto last = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(first, last - first + 1));
}

namespace {

template <typename T>
std::optional<T> valueOf(const KVX_Dictionary& infos, const char* key, const T* (KVX_Value::*get)() const) {
    const KVX_Value* value = infos.find(key);
    const T* typed = value ? (value->*get)() : nullptr;
    return typed ? std::optional<T>(*typed) : std::nullopt;
}

// The segments of an escaped path, and whether one is "." or "..", escaped or not, or holds an
// escaped "/" or NUL: no name a member can have.
struct Segments {
    size_t count = 0;
    bool odd = false;
};
Segments segmentsOf(std::string_view rawPath) {
    Segments found;
    size_t at = 0;
    while (at < rawPath.size()) {
        const size_t end = std::min(rawPath.find('/', at), rawPath.size());
        if (end > at) {
            ++found.count;
            const std::string_view raw = rawPath.substr(at, end - at);
            // Only an escape can hide a "/" or NUL; most segments have none to decode.
            if (raw.find('%') == std::string_view::npos) {
                found.odd = found.odd || raw == "." || raw == "..";
            } else {
                const std::string segment = KVX_stringByURLUnquoting(raw);
                found.odd = found.odd || segment == "." || segment == ".." ||
                            segment.find_first_of(std::string_view("/\0", 2)) != std::string::npos;
            }
        }
        at = end + 1;
    }
    return found;
}

ResourceInfo resourceOf(const KVX_DAVPropFindResponse& response) {
    ResourceInfo info;
    info.path = KVX__DAVPathOfHref(*response.href());
    const Segments segments = segmentsOf(response.href()->rawPath().value_or(""));
    info.hrefSegments = segments.count;
    info.hrefOdd = segments.odd;
    const auto slash = info.path.rfind('/');
    info.name = slash == std::string::npos ? info.path : info.path.substr(slash + 1);
    // The library's dictionary has every property of the listing but the date.
    const KVX_Dictionary infos = KVX__getInfosFromPoperties(response, info.path);
    info.collection = valueOf(infos, KVX_DAVIsCollectionInfo, &KVX_Value::boolean).value_or(false);
    info.size = valueOf(infos, KVX_DAVContentLengthInfo, &KVX_Value::integer);
    info.contentType = valueOf(infos, KVX_DAVContentTypeInfo, &KVX_Value::string);
    info.locked = valueOf(infos, KVX_DAVIsLockedInfo, &KVX_Value::boolean);
    info.lockToken = valueOf(infos, KVX_DAVLockTokenInfo, &KVX_Value::string);
    info.lockOwner = valueOf(infos, KVX_DAVLockOwnerInfo, &KVX_Value::string);
    if (auto date = response.propertyForKey(KVX_DAVXMLGetLastModifiedNodeName))
        if (auto parsed = parseDate(trimmed(date->textContent()))) info.modified = *parsed;  // some write ISO 8601
    return info;
}

}  // namespace

std::vector<ResourceInfo> resourcesOfAnswer(KVX_DAVMultiStatusRequest& request) {
    std::vector<ResourceInfo> resources;
    if (auto responses = request.responses()) {
        resources.reserve(responses->size());
        for (const auto& response : *responses) {
            const auto* entry = dynamic_cast<const KVX_DAVPropFindResponse*>(response.get());
            if (entry && entry->href()) resources.push_back(resourceOf(*entry));
        }
    }
    // The library reads a body that is not well-formed as one without responses.
    if (resources.empty()) request.setError(KVX__DAVError(KVX_DAVErrorNoResponse));
    return resources;
}

Listing splitListing(std::vector<ResourceInfo> resources, const std::string& requestURI, bool showHidden) {
    const size_t ownLength = KVX__DAVCollectionPathLength(requestURI);
    const size_t ownSegments = segmentsOf(requestURI).count;
    Listing listing;
    listing.members.reserve(resources.size());
    for (auto& info : resources) {
        if (info.path.size() <= ownLength) {
            if (!listing.itself) listing.itself = std::move(info);
            continue;
        }
        // A member is one name below the folder: an href elsewhere ("../../etc/passwd", a name
        // holding an escaped "/") would be shown as a member that is not there. Counted on the
        // href as sent, so that a server's other spelling of the folder (its case, another
        // Unicode form) still lists.
        if (info.hrefSegments != ownSegments + 1 || info.hrefOdd) continue;
        if (!showHidden && KVX__DAVIsHiddenPath(info.path)) continue;
        listing.members.push_back(std::move(info));
    }
    return listing;
}
