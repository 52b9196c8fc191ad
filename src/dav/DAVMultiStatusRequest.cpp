/*
 * Builds PROPFIND, PROPPATCH and other requests whose answers are lists of responses. A factory
 * makes an empty object and runs one initialiser, which sets up the base request, then attaches
 * the body reader, then writes any headers and body; the first step that fails stops the rest and
 * the caller gets null. The reader links building and result: it is stored in the request under
 * one key, and responses() finds it there again after the run. PROPFIND bodies are put together as
 * text with a namespace bag, PROPPATCH bodies as a node tree.
 */
#include "dav/DAVMultiStatusRequest.h"

#include "dav/DAVXMLNSBag.h"
#include "dav/DAVXMLNode.h"
#include "platform/Format.h"

const char* const KVX_DAVZeroDepth = "0";
const char* const KVX_DAVOneDepth = "1";
const char* const KVX_DAVInfiniteDepth = "infinity";

namespace {

constexpr const char* kXMLContentType = "text/xml";

// The name a PROPPATCH writes: a bare name goes in "DAV:", where a server looks for the same
// bare name asked by PROPFIND; none when the element could still not be written, since the
// writer would silently drop it.
std::optional<std::string> propPatchName(const std::string& name) {
    // "displayname", for which no namespace is found, becomes "DAV:displayname"; a name that has
    // one stays as it is.
    std::string full = KVX_DAVXMLNSBag::namespaceForTag(name) ? name : std::string(KVX_DAVWebDAVNameSpace) + name;
    if (!KVX_DAVXMLNSBag::bag()->tagForNSTag(full)) return std::nullopt;
    return full;
}

}  // namespace

namespace {
// Turns a failed initialiser into null, so no caller gets a half-built request. The two arguments
// may be evaluated in either order, as the initialiser does not change the pointer itself.
std::shared_ptr<KVX_DAVMultiStatusRequest> keptIf(bool built, std::shared_ptr<KVX_DAVMultiStatusRequest> request) {
    return built ? std::move(request) : nullptr;
}
}  // namespace

// ---- Factories ----

std::shared_ptr<KVX_DAVMultiStatusRequest> KVX_DAVMultiStatusRequest::multiStatusRequestWithURL(
    const std::shared_ptr<KVX_URL>& url, std::string method, KVX_DAVMultiStatusResponseClass responseClass) {
    initialize();
    // Made with new because the constructor is protected and std::make_shared could not call it.
    // The object is not ready for use until its initialiser has returned true.
    std::shared_ptr<KVX_DAVMultiStatusRequest> request(new KVX_DAVMultiStatusRequest());
    return keptIf(request->initMultiStatusRequestWithURL(url, std::move(method), std::move(responseClass)), request);
}

std::shared_ptr<KVX_DAVMultiStatusRequest> KVX_DAVMultiStatusRequest::multiStatusRequestWithSession(
    std::shared_ptr<KVX_DAVSession> session, std::string method, std::string_view path,
    KVX_DAVMultiStatusResponseClass responseClass) {
    initialize();
    std::shared_ptr<KVX_DAVMultiStatusRequest> request(new KVX_DAVMultiStatusRequest());
    return keptIf(request->initMultiStatusRequestWithSession(std::move(session), std::move(method), path,
                                                             std::move(responseClass)),
                  request);
}

std::shared_ptr<KVX_DAVMultiStatusRequest> KVX_DAVMultiStatusRequest::propFindRequestWithURL(
    const std::shared_ptr<KVX_URL>& url, std::string_view depth, const std::optional<std::vector<std::string>>& props) {
    initialize();
    std::shared_ptr<KVX_DAVMultiStatusRequest> request(new KVX_DAVMultiStatusRequest());
    return keptIf(request->initPropFindWithURL(url, depth, props), request);
}

std::shared_ptr<KVX_DAVMultiStatusRequest> KVX_DAVMultiStatusRequest::propFindRequestWithSession(
    std::shared_ptr<KVX_DAVSession> session, std::string_view depth, std::string_view path,
    const std::optional<std::vector<std::string>>& props) {
    initialize();
    std::shared_ptr<KVX_DAVMultiStatusRequest> request(new KVX_DAVMultiStatusRequest());
    return keptIf(request->initPropFindWithSession(std::move(session), depth, path, props), request);
}

std::shared_ptr<KVX_DAVMultiStatusRequest> KVX_DAVMultiStatusRequest::propPatchRequestWithURL(
    const std::shared_ptr<KVX_URL>& url, const std::optional<KVX_Dictionary>& patch,
    const std::optional<std::vector<std::string>>& remove) {
    initialize();
    std::shared_ptr<KVX_DAVMultiStatusRequest> request(new KVX_DAVMultiStatusRequest());
    return keptIf(request->initPropPatchWithURL(url, patch, remove), request);
}

std::shared_ptr<KVX_DAVMultiStatusRequest> KVX_DAVMultiStatusRequest::propPatchRequestWithSession(
    std::shared_ptr<KVX_DAVSession> session, std::string_view path, const std::optional<KVX_Dictionary>& patch,
    const std::optional<std::vector<std::string>>& remove) {
    initialize();
    std::shared_ptr<KVX_DAVMultiStatusRequest> request(new KVX_DAVMultiStatusRequest());
    return keptIf(request->initPropPatchWithSession(std::move(session), path, patch, remove), request);
}

// ---- Initialisers ----

bool KVX_DAVMultiStatusRequest::initMultiStatusRequestWithURL(const std::shared_ptr<KVX_URL>& url,
                                                              std::string method,
                                                              KVX_DAVMultiStatusResponseClass responseClass) {
    if (!initWithURL(url, std::move(method))) return false;
    return _initReaderWithClass(std::move(responseClass));
}

bool KVX_DAVMultiStatusRequest::initMultiStatusRequestWithSession(std::shared_ptr<KVX_DAVSession> session,
                                                                  std::string method, std::string_view path,
                                                                  KVX_DAVMultiStatusResponseClass responseClass) {
    if (!initWithSession(std::move(session), std::move(method), path)) return false;
    return _initReaderWithClass(std::move(responseClass));
}

bool KVX_DAVMultiStatusRequest::initPropFindWithURL(const std::shared_ptr<KVX_URL>& url, std::string_view depth,
                                                    const std::optional<std::vector<std::string>>& props) {
    return initMultiStatusRequestWithURL(url, KVX_DAVPROPFINDMethod, &KVX_DAVPropFindResponse::responseWithXMLNode) &&
           _initForPropFindWithDepth(depth, props);
}

bool KVX_DAVMultiStatusRequest::initPropFindWithSession(std::shared_ptr<KVX_DAVSession> session,
                                                        std::string_view depth, std::string_view path,
                                                        const std::optional<std::vector<std::string>>& props) {
    return initMultiStatusRequestWithSession(std::move(session), KVX_DAVPROPFINDMethod, path,
                                             &KVX_DAVPropFindResponse::responseWithXMLNode) &&
           _initForPropFindWithDepth(depth, props);
}

bool KVX_DAVMultiStatusRequest::initPropPatchWithURL(const std::shared_ptr<KVX_URL>& url,
                                                     const std::optional<KVX_Dictionary>& patch,
                                                     const std::optional<std::vector<std::string>>& remove) {
    // The answer to a PROPPATCH is read with the same response class as that of a PROPFIND, since
    // both report properties grouped by status.
    return initMultiStatusRequestWithURL(url, KVX_DAVPROPPATCHMethod, &KVX_DAVPropFindResponse::responseWithXMLNode) &&
           _initForPropPatchWithPatchDict(patch, remove);
}

bool KVX_DAVMultiStatusRequest::initPropPatchWithSession(std::shared_ptr<KVX_DAVSession> session,
                                                         std::string_view path,
                                                         const std::optional<KVX_Dictionary>& patch,
                                                         const std::optional<std::vector<std::string>>& remove) {
    return initMultiStatusRequestWithSession(std::move(session), KVX_DAVPROPPATCHMethod, path,
                                             &KVX_DAVPropFindResponse::responseWithXMLNode) &&
           _initForPropPatchWithPatchDict(patch, remove);
}

bool KVX_DAVMultiStatusRequest::_initReaderWithClass(KVX_DAVMultiStatusResponseClass responseClass) {
    // An empty function cannot be handed on, as the reader's initialiser refuses it and the
    // request would fail; the factory without an argument puts in the default class instead.
    auto reader = responseClass ? KVX_DAVMultiStatusBodyReader::multiStatusBodyReaderWithResponseClass(
                                      std::move(responseClass))
                                : KVX_DAVMultiStatusBodyReader::multiStatusBodyReader();
    if (!reader) return false;
    // One reader object is registered twice: as a body reader it is fed the answer, and in the
    // information store it can be found again by key.
    addResponseBodyReader(reader);
    // The cast names the KVX_Object base among the reader's three; responsesOfRequest() goes back
    // from it to the reader's own type.
    setInfo(KVX_Value(std::static_pointer_cast<KVX_Object>(reader)), KVX__DAVMultiStatusBodyReaderInfo);
    return true;
}

bool KVX_DAVMultiStatusRequest::_initForPropFindWithDepth(std::string_view depth,
                                                          const std::optional<std::vector<std::string>>& props) {
    std::string body;
    // An empty list is not the same as none: it gives a prop element without names, whereas none
    // asks for allprop.
    if (props) {
        auto bag = KVX_DAVXMLNSBag::bag();
        // Mapped first, so "DAV:" is always "x0".
        const std::string propfind = bag->tagForNSTag(KVX_DAVXMLPropFindNodeName).value_or("");
        const std::string prop = bag->tagForNSTag(KVX_DAVXMLPropNodeName).value_or("");
        std::string lines;
        for (const auto& name : *props) {
            // A name without a namespace, or with a local name that is no XML name, has no
            // tag: writing it anyway would make the body ill-formed.
            if (auto tag = bag->tagForNSTag(name)) lines += KVX_format("  <%@/>\n", *tag);
        }
        // The namespace attributes are read after the loop because a name can bring a new
        // namespace into the bag, and the root must declare each prefix used below it. For props
        // {"DAV:getetag"}, lines is "  <x0:getetag/>\n", inside prop and propfind elements that
        // also have the prefix x0.
        body = KVX_format("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<%@ %@>\n <%@>\n%@ </%@>\n</%@>", propfind,
                          bag->allXMLNSAttributes().value_or(""), prop, lines, prop, propfind);
    } else {
        body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<a:propfind xmlns:a=\"DAV:\"><a:allprop/></a:propfind>";
    }
    setHeader(KVX_DAVDepthHeader, std::string(depth));
    setHeader(KVX_DAVContentTypeHeader, kXMLContentType);
    return setRequestBodyWithString(body, KVX_StringEncodingUTF8);
}

bool KVX_DAVMultiStatusRequest::_initForPropPatchWithPatchDict(const std::optional<KVX_Dictionary>& patch,
                                                               const std::optional<std::vector<std::string>>& remove) {
    // The tree is propertyupdate, then set and remove, each with one prop that holds the
    // properties. For patch {"displayname": "A"} and remove {"note"}, the set group holds
    // DAV:displayname with the text A and the remove group an empty DAV:note.
    auto root = KVX_DAVXMLNode::nodeWithName(KVX_DAVXMLPropertyUpdateNodeName);
    if (patch) {
        auto set = KVX_DAVXMLNode::nodeWithName(KVX_DAVXMLSetNodeName);
        auto prop = KVX_DAVXMLNode::nodeWithName(KVX_DAVXMLPropNodeName);
        for (const auto& [key, value] : *patch) {
            auto name = propPatchName(key);
            if (!name) continue;
            auto property = KVX_DAVXMLNode::nodeWithName(*name);
            if (const KVX_Value::Array* values = value.array()) {
                // Elements of an array become children of one property in array order; an empty
                // array gives a property element without content.
                for (const auto& element : *values) property->addChild(element);
            } else {
                property->addChild(value);
            }
            prop->addChild(property);
        }
        // Attached only when it holds a property, so a patch that is empty or has no writable name
        // leaves no empty set element. If the same happens to remove, the root is encoded without
        // children.
        if (prop->childrenCount() > 0) {
            set->addChild(prop);
            root->addChild(set);
        }
    }
    if (remove) {
        auto removal = KVX_DAVXMLNode::nodeWithName(KVX_DAVXMLRemoveNodeName);
        auto prop = KVX_DAVXMLNode::nodeWithName(KVX_DAVXMLPropNodeName);
        // Names go in without a value. One that is also in patch appears in both groups, and as
        // PROPPATCH instructions are carried out in document order, it is set and then removed.
        for (const auto& key : *remove)
            if (auto name = propPatchName(key)) prop->addChild(KVX_DAVXMLNode::nodeWithName(*name));
        if (prop->childrenCount() > 0) {
            removal->addChild(prop);
            root->addChild(removal);
        }
    }
    auto data = root->dataUsingEncoding(KVX_StringEncodingUTF8);
    // Tested before the header and body are set: a tree that cannot be encoded makes the
    // initialiser fail.
    if (!data) return false;
    setHeader(KVX_DAVContentTypeHeader, kXMLContentType);
    setRequestBodyWithData(std::move(data));
    return true;
}

// ---- Results ----

std::shared_ptr<const KVX_DAVMultiStatusResponseList> KVX_DAVMultiStatusRequest::responsesOfRequest(
    const KVX_DAVRequest& request) {
    auto reader = request.infoForKey(KVX__DAVMultiStatusBodyReaderInfo).objectAs<KVX_DAVMultiStatusBodyReader>();
    // Null means no reader or no finished body, while an empty list means the body ended without a
    // usable response. The caller shares a constant list, so a later run of the request, which
    // drops the reader's pointer and makes a new list, does not change the one already returned.
    return reader ? reader->responses() : nullptr;
}

std::shared_ptr<const KVX_DAVMultiStatusResponseList> KVX_DAVMultiStatusRequest::responses() const {
    return responsesOfRequest(*this);
}
