/*
 * Turns the property part of WebDAV answers into property dictionaries, and builds the PROPPATCH
 * and PROPFIND requests on the other side of that exchange. For an answer, the href becomes a
 * decoded path, and KVX__getQZProperties then walks the returned nodes, reading lengths, dates,
 * types and locks into typed values and keeping other nodes as their inner XML text. That text
 * comes from KVX__rawData, which writes a node tree out again, followed by KVX__stripOuterTags,
 * which drops the element's own tags. For a request, a factory sets up the multi-status base first
 * and then adds the body, and gives a null pointer when either step fails.
 */
#include "qz/QZDAVPropertiesRequest.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "dav/DAVResourceRequests.h"
#include "dav/DAVXMLNSBag.h"
#include "platform/Date.h"
#include "platform/Format.h"
#include "platform/URLUtilities.h"

const char* const KVX_kQZURI = "URI";
const char* const KVX_kQZDisplayName = "DAV:displayname";
const char* const KVX_kQZContentLength = "DAV:getcontentlength";
const char* const KVX_kQZLastModified = "DAV:getlastmodified";
const char* const KVX_kQZContentType = "DAV:getcontenttype";
// The keys without a namespace are made up here from resourcetype and lockdiscovery; they are not
// property names to ask a server for.
const char* const KVX_kQZIsCollection = "IsCollection";
const char* const KVX_kQZIsLocked = "IsLocked";
const char* const KVX_kQZLockToken = "LockToken";
const char* const KVX_kQZLockOwner = "LockOwner";
const char* const KVX_kQZLockTimeout = "LockTimeout";
const char* const kQZLockDiscovery = "DAV:lockdiscovery";
// No branch of KVX__getQZProperties names the two quota properties, so they reach a dictionary
// only with allProperties, and then as text, not as a number.
const char* const KVX_kQZKofraQuotaInBytes = "DAV:quota";
const char* const KVX_kQZKofraSpaceUsedInBytes = "DAV:quotaused";
// A marker value for PROPPATCH: a property whose text equals it is removed, so this exact text
// cannot be stored as a value.
const char* const KVX_kQZRemoveProp = "<R>";

const std::string& KVX_kQZHollinDoubleHeader() { return KVX_DAVXMLHollinDoubleHeaderNodeName(); }

// Built at the first call and kept, so it does not depend on the order in which the static objects
// of different source files are initialised.
const std::string& KVX_kQZDotUnderScore() {
    static const std::string name = HollinWebDAVNameSpace() + "dotunderscore";
    return name;
}

namespace {

constexpr const char* kXMLContentType = "text/xml";

// The result is a view into s, so it must be used or copied while the trimmed text still exists.
// Text made only of blanks gives an empty view.
std::string_view trimmed(std::string_view s, std::string_view blanks) {
    const size_t first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// The last component of a path; a trailing "/" does not count ("/u/Documents/" gives
// "Documents"), and "/" is its own.
std::string lastPathComponent(std::string_view path) {
    // The size test keeps "/" whole. Only one trailing slash is dropped, and an empty path gives
    // an empty name.
    if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return std::string(path);
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// strtoll with base 0 over the whole number; none when no digit was read or it overflows.
std::optional<int64_t> readLength(const std::string& text) {
    const char* start = text.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    const long long value = std::strtoll(start, &end, 0);
    if (end == start || errno == ERANGE) return std::nullopt;
    return static_cast<int64_t>(value);
}

// The leading number of the text as a double; none when there is none or it is not finite.
std::optional<double> leadingDouble(const std::string& text) {
    const char* start = text.c_str();
    char* end = nullptr;
    const double value = std::strtod(start, &end);
    // strtod also accepts "inf" and "nan", and returns infinity on overflow; the finite test
    // refuses all of these.
    if (end == start || !std::isfinite(value)) return std::nullopt;
    return value;
}

// A PROPPATCH value as the text it is sent as.
std::string propertyText(const KVX_Value& value) {
    switch (value.type()) {
        // An absent value is sent as an empty property. It does not remove the property; that
        // takes the KVX_kQZRemoveProp marker.
        case KVX_Value::Type::None: return "";
        case KVX_Value::Type::String: return *value.string();
        case KVX_Value::Type::Date: return value.date()->HTTPDateString();
        case KVX_Value::Type::Bool: return *value.boolean() ? "1" : "0";
        case KVX_Value::Type::Integer:
        case KVX_Value::Type::Real: return value.description();
        default: return value.description();
    }
}

void readLockDiscovery(const KVX_DAVXMLNode& discovery, KVX_Dictionary& props) {
    // A lockdiscovery without an active lock means the resource is unlocked: false is recorded and
    // no other lock key is set.
    auto active = discovery.simpleTraverseWithPath(KVX_DAVXMLActiveLockNodeName);
    if (!active) {
        props.setObject(false, KVX_kQZIsLocked);
        return;
    }
    // Owner and timeout are read only when there is a token. An active lock without one still
    // counts as locked below, but leaves the other three lock keys unset.
    if (auto token = active->simpleTraverseWithPath("DAV:locktoken/@DAV:href")) {
        // Without the white space an indenting server puts around it: a token is a URI, and
        // one kept with a line break could never be sent back.
        props.setObject(std::string(trimmed(token->textContent(), " \t\r\n")), KVX_kQZLockToken);
        if (auto owner = active->simpleTraverseWithPath(KVX_DAVXMLOwnerNodeName))
            props.setObject(*KVX__stripOuterTags(KVX__rawData(*owner)), KVX_kQZLockOwner);
        if (auto timeout = active->simpleTraverseWithPath("DAV:timeout")) {
            const std::string text = *KVX__stripOuterTags(KVX__rawData(*timeout));
            const size_t dash = text.find('-');
            // "Second-3600" has its dash at 6, so "3600" is read and 3600.0 stored. "Infinite" has
            // no dash and leaves the timeout key unset, as does a dash with nothing after it.
            if (dash != std::string::npos && dash + 1 < text.size()) {
                if (auto seconds = leadingDouble(text.substr(dash + 1)))
                    props.setObject(*seconds, KVX_kQZLockTimeout);
            }
        }
    }
    props.setObject(true, KVX_kQZIsLocked);
}

}  // namespace

// ---- Raw forms and paths ----

std::string KVX__rawData(const KVX_DAVXMLNode& root) {
    // A text node as root has no tags of its own, so its text is the whole result.
    if (root.isTextNode()) return root.textContent();
    std::string out;
    auto open = [&out](const KVX_DAVXMLNode& element) {
        out += '<';
        out += element.name();
        if (const auto& attributes = element.attributes()) {
            for (const auto& [name, value] : *attributes)
                out += KVX_format(" %@=\"%@\"", name, KVX_stringByXMLQuoting(value.stringValue()));
        }
        out += '>';
    };
    // One entry per element still open, with the index of its next child. Keeping these in a
    // vector means that deep nesting in an answer uses heap, not call stack.
    struct Frame {
        const KVX_DAVXMLNode* element;
        size_t next;
    };
    std::vector<Frame> stack;
    open(root);
    stack.push_back({&root, 0});
    while (!stack.empty()) {
        Frame& frame = stack.back();
        // An element without children comes here at once and still gets separate start and end
        // tags, which lets KVX__stripOuterTags reduce it to an empty string.
        if (frame.next == frame.element->childrenCount()) {
            out += "</" + frame.element->name() + ">";
            stack.pop_back();
            continue;
        }
        // The index moves on before the child is pushed, so that this element resumes at the next
        // sibling once the child's entry is popped.
        const KVX_DAVXMLNode& child = *frame.element->children()[frame.next++];
        if (child.isTextNode()) {
            out += child.textContent();
        } else {
            open(child);
            stack.push_back({&child, 0});  // invalidates frame; it is not used again this turn
        }
    }
    return out;
}

// Keeps what lies between the first closing bracket and the last opening one, so inner tags
// survive. For an element named a around "hi", the brackets are at 2 and 5, and the 2 characters
// from 3 are kept. Text without such a pair, a lone tag included, comes back unchanged; a result
// is missing only when the input is, which is why callers here dereference it directly.
std::optional<std::string> KVX__stripOuterTags(const std::optional<std::string>& text) {
    if (!text || text->empty()) return text;
    const size_t gt = text->find('>');
    const size_t lt = text->rfind('<');
    if (gt == std::string::npos || lt == std::string::npos || lt < gt) return text;
    return text->substr(gt + 1, lt - gt - 1);
}

std::optional<std::string> KVX__pathFromHref(const std::shared_ptr<KVX_URL>& href) {
    if (!href) return std::nullopt;
    std::string path = KVX__DAVPathOfHref(*href);
    // The trailing "/" says the entry is a collection; the listings keep it.
    if (href->rawPath() && href->rawPath()->ends_with('/') && !path.ends_with('/')) path += '/';
    return path;
}

// ---- Property dictionaries ----

KVX_Dictionary KVX__getQZProperties(const KVX_DAVPropFindResponse& response, const std::optional<std::string>& path,
                                    bool allProperties) {
    // Stands in when the response carries no properties, so the result then still gets its display
    // name and, given a path, its URI.
    static const KVX_DAVPropertyMap kNoProperties;
    const KVX_DAVPropertyMap& returned = response.properties() ? *response.properties() : kNoProperties;

    KVX_Dictionary props;
    // The path comes decoded (from its href) already: decoding it again would turn a name
    // holding "%41" into another name.
    if (path) props.setObject(*path, KVX_kQZURI);
    // The display name key is set in either case; with neither a returned name nor a path it holds
    // an empty string.
    if (auto name = returned.find(std::string_view(KVX_DAVXMLDisplayNameNodeName)); name != returned.end())
        props.setObject(KVX_stringByURLUnquoting(name->second->textContent()), KVX_kQZDisplayName);
    else
        props.setObject(lastPathComponent(path.value_or("")), KVX_kQZDisplayName);

    const std::string& doubleHeader = KVX_kQZHollinDoubleHeader();
    // A property with its own branch never falls through to the last one: an unreadable length or
    // date is left out even with allProperties.
    for (const auto& [key, node] : returned) {
        if (key == KVX_DAVXMLGetContentLengthNodeName) {
            // strtoll accepts a sign, so "-1" is read as a number and is refused here.
            if (auto length = readLength(node->textContent()); length && *length >= 0)
                props.setObject(*length, KVX_kQZContentLength);
        } else if (key == KVX_DAVXMLGetLastModifiedNodeName) {
            if (auto date = KVX_Date::dateWithHTTPDateString(trimmed(node->textContent(), " \t\r\n")))
                props.setObject(*date, KVX_kQZLastModified);
        } else if (key == KVX_DAVXMLGetContentTypeNodeName) {
            props.setObject(KVX__DAVMediaTypeOfContentType(node->textContent()), KVX_kQZContentType);
        } else if (key == kQZLockDiscovery) {
            // Without a lockdiscovery in the answer IsLocked stays unset, which callers can tell
            // apart from false.
            readLockDiscovery(*node, props);
        } else if (key == KVX_DAVXMLResourceTypeNodeName) {
            // False is stored too, so a missing IsCollection means that the server returned no
            // resourcetype.
            bool collection = false;
            for (const auto& child : node->children())
                if (child->name() == KVX_DAVXMLCollectionNodeName) collection = true;
            props.setObject(collection, KVX_kQZIsCollection);
        } else if (key == doubleHeader) {
            // Kept whether or not allProperties is set, unlike the properties of the next branch.
            props.setObject(*KVX__stripOuterTags(KVX__rawData(*node)), doubleHeader);
        } else if (allProperties) {
            props.setObject(*KVX__stripOuterTags(KVX__rawData(*node)), std::string(key));
        }
    }
    return props;
}

// ---- Requests ----

std::shared_ptr<KVX_QZDAVPropertiesRequest> KVX_QZDAVPropertiesRequest::propPatchWithSession(
    std::shared_ptr<KVX_DAVSession> session, std::string_view uri, const KVX_Dictionary& props,
    const std::optional<std::string>& nameSpace) {
    initialize();
    std::shared_ptr<KVX_QZDAVPropertiesRequest> request(new KVX_QZDAVPropertiesRequest());
    // When initialisation fails, the partly built request is released here and the caller gets
    // null, so the result must be tested before use.
    return request->initPropPatchWithSession(std::move(session), uri, props, nameSpace) ? request : nullptr;
}

std::shared_ptr<KVX_QZDAVPropertiesRequest> KVX_QZDAVPropertiesRequest::propFindRequestWithSession(
    std::shared_ptr<KVX_DAVSession> session, std::string_view depth, std::string_view uri,
    const std::optional<std::vector<std::string>>& props) {
    initialize();
    std::shared_ptr<KVX_QZDAVPropertiesRequest> request(new KVX_QZDAVPropertiesRequest());
    return request->initPropFindWithSession(std::move(session), depth, uri, props) ? request : nullptr;
}

bool KVX_QZDAVPropertiesRequest::initPropPatchWithSession(std::shared_ptr<KVX_DAVSession> session,
                                                          std::string_view uri, const KVX_Dictionary& props,
                                                          const std::optional<std::string>& nameSpace) {
    // The base is set up first because the second step puts a header and a body on the request; if
    // the base fails, that step is skipped.
    return initMultiStatusRequestWithSession(std::move(session), KVX_DAVPROPPATCHMethod, uri) &&
           _initForPropPatchUpdatingProps(props, nameSpace);
}

bool KVX_QZDAVPropertiesRequest::initPropFindWithSession(std::shared_ptr<KVX_DAVSession> session,
                                                         std::string_view depth, std::string_view uri,
                                                         const std::optional<std::vector<std::string>>& props) {
    // The response factory given here makes the answer's entries KVX_DAVPropFindResponse objects,
    // the type KVX__getQZProperties reads. The PROPPATCH set-up names no factory.
    return initMultiStatusRequestWithSession(std::move(session), KVX_DAVPROPFINDMethod, uri,
                                             &KVX_DAVPropFindResponse::responseWithXMLNode) &&
           _initForPropFindWithDepth(depth, props);
}

bool KVX_QZDAVPropertiesRequest::_initForPropPatchUpdatingProps(const KVX_Dictionary& props,
                                                                const std::optional<std::string>& nameSpace) {
    // Properties go under "b"; without a namespace "b" is "DAV:", where a PROPFIND of the same
    // bare names looks for them.
    const std::string declarations = KVX_format("xmlns:a=\"DAV:\" xmlns:b=\"%@\"",
                                                KVX_stringByXMLQuoting(nameSpace.value_or(KVX_DAVWebDAVNameSpace)));
    std::string setPart;
    std::string removePart;
    for (const auto& [key, value] : props) {
        const std::string text = propertyText(value);
        // The marker is compared by content after conversion to text. Each key yields either one
        // set or one remove, and all sets go ahead of all removes in the body, whatever the
        // dictionary's order.
        if (text == KVX_kQZRemoveProp)
            removePart += KVX_format("<a:remove><a:prop><b:%@/></a:prop></a:remove>\n", key);
        else
            setPart += KVX_format("<a:set><a:prop><b:%@>%@</b:%@></a:prop></a:set>\n", key, text, key);
    }
    const std::string body =
        KVX_format("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<a:propertyupdate %@>\n%@%@</a:propertyupdate>",
                   declarations, setPart, removePart);
    setHeader(KVX_DAVContentTypeHeader, kXMLContentType);
    // The encoding must agree with the "utf-8" announced in the body's XML declaration.
    return setRequestBodyWithString(body, KVX_StringEncodingUTF8);
}

bool KVX_QZDAVPropertiesRequest::_initForPropFindWithDepth(std::string_view depth,
                                                           const std::optional<std::vector<std::string>>& props) {
    // No list and an empty list differ: without a list the base decides what to ask for, while an
    // empty list goes through the loop below and is passed on as an empty list of names.
    if (!props) return KVX_DAVMultiStatusRequest::_initForPropFindWithDepth(depth, props);
    // A name the namespaces cannot place is a bare WebDAV name ("getetag"). A scratch bag
    // tells, so the body's own bag hands out its prefixes in the names' order.
    auto probe = KVX_DAVXMLNSBag::bag();
    std::vector<std::string> names;
    names.reserve(props->size());
    // Order and duplicates are kept. "getetag", for which the probe has no tag, becomes
    // "DAV:getetag"; a name it can place is passed on as it stands.
    for (const auto& name : *props)
        names.push_back(probe->tagForNSTag(name) ? name : KVX_format("DAV:%@", name));
    return KVX_DAVMultiStatusRequest::_initForPropFindWithDepth(depth, names);
}
