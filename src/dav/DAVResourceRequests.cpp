/*
 * Turns WebDAV exchanges into plain results: dictionaries for resource properties, or an error
 * chosen from the final HTTP status. Static factories build a request in two steps, construction
 * and then an init method that may refuse. Once the exchange is over, finalizeOperation reads the
 * status and, for the two PROPFIND requests, converts the parsed responses into values in the
 * request's information store, where infos() and members() find them. Paths from hrefs are decoded
 * and stripped of a trailing slash first, and the filtering of members relies on that form.
 */
#include "dav/DAVResourceRequests.h"

#include <algorithm>
#include <cstdlib>

#include "dav/DAVErrors.h"
#include "dav/DAVMultiStatusBodyReader.h"
#include "dav/DAVSession.h"
#include "dav/DAVXMLNode.h"
#include "platform/URLUtilities.h"

// Constants at namespace scope have internal linkage by default; the extern declarations in the
// included header are what make these visible to other sources.
const char* const KVX_DAVPathInfo = "URI";
const char* const KVX_DAVContentLengthInfo = "DAV:getcontentlength";
const char* const KVX_DAVDisplayNameInfo = "DAV:displayname";
const char* const KVX_DAVContentTypeInfo = "DAV:getcontenttype";
const char* const KVX_DAVLockTokenInfo = "LockToken";
const char* const KVX_DAVLockOwnerInfo = "LockOwner";
const char* const KVX_DAVIsLockedInfo = "IsLocked";
const char* const KVX_DAVIsCollectionInfo = "IsCollection";

const char* const KVX__DAVResourceInfosInfo = "_DAVResourceInfosInfo";
const char* const KVX__DAVMembersInfo = "_DAVMembersInfo";

namespace {

// The last component of a path that ends in no "/" (the root "/" is its own component).
std::string_view lastPathComponent(std::string_view path) {
    // Without this case the root would give an empty name, since nothing follows its only slash.
    // The returned view points into the caller's text, so that text must outlive it.
    if (path == "/") return path;
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}


// A new collection is named with its trailing "/", as WebDAV asks of clients: nginx refuses
// MKCOL of "/a" (409 Conflict) and makes "/a/".
std::string collectionPath(std::string_view path) {
    std::string named(path);
    // An empty path becomes "/".
    if (named.empty() || named.back() != '/') named += '/';
    return named;
}

// The URL with a "/" ending its path, the query and fragment kept; the URL itself when its
// path ends in "/" or it has no path (its request URI is "/" then).
std::shared_ptr<KVX_URL> collectionURL(const std::shared_ptr<KVX_URL>& url) {
    // A null url is handed back as null, so the init method that receives it decides the outcome.
    if (!url || !url->rawPath() || url->rawPath()->ends_with('/')) return url;
    const std::string& text = url->absoluteString();
    // The path is the first "/" after the authority up to the query or fragment.
    const size_t authority = text.find("//");
    const size_t start = text.find('/', authority == std::string::npos ? 0 : authority + 2);
    if (start == std::string::npos) return url;
    // With neither query nor fragment the search yields npos, which min turns into the text's
    // length, so the slash goes at the very end.
    const size_t end = std::min(text.find_first_of("?#", start), text.size());
    auto named = KVX_URL::URLWithString(text.substr(0, end) + "/" + text.substr(end));
    return named ? named : url;
}

// The reader's responses as PROPFIND responses (the class these requests attach).
const KVX_DAVPropFindResponse* asPropFind(const std::shared_ptr<KVX_DAVMultiStatusResponse>& response) {
    // Null for a null response as well as for one of another class, so callers need a single
    // check. The pointer owns nothing: the response must be kept alive by its list.
    return dynamic_cast<const KVX_DAVPropFindResponse*>(response.get());
}

}  // namespace

// ---- The information of a resource ----

std::string KVX__DAVPathOfHref(const KVX_URL& href) {
    std::string path = KVX_stringByURLUnquoting(href.rawPath().value_or(""));
    // The root keeps its "/": an empty path would name nothing. An http URL with none is the
    // root too (PyWebDAV names it "http://host:port").
    if (path.empty()) return "/";
    // Collections are often reported with a final slash, so "/a/b%20c/" and "/a/b%20c" both become
    // "/a/b c". The size test spares the root.
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Decoding puts this length on the same scale as the decoded entry paths. Both "/docs" and
// "/docs/" give 6: the collection's own path "/docs" has 5 characters and is not longer, while
// "/docs/a" has 7 and is. For the root the result is 1, so "/a" still counts as a member.
size_t KVX__DAVCollectionPathLength(std::string_view requestURI) {
    return KVX_stringByURLUnquoting(requestURI).size() + (requestURI.ends_with('/') ? 0 : 1);
}

std::string KVX__DAVMediaTypeOfContentType(std::string text) {
    auto semicolon = text.find(';');
    // Text without a semicolon is returned untouched, surrounding blanks included.
    if (semicolon == std::string::npos) return text;
    std::string_view type = std::string_view(text).substr(0, semicolon);
    auto first = type.find_first_not_of(" \t");
    // Nothing but blanks before the semicolon gives an empty type; going on would use npos as a
    // position.
    if (first == std::string_view::npos) return {};
    auto last = type.find_last_not_of(" \t");
    // For " text/html ;charset=utf-8" first is 1 and last is 9, so nine characters are taken.
    return std::string(type.substr(first, last - first + 1));
}

// Expects a path without a trailing slash: "/a/.b" is hidden, but "/a/.b/" has an empty last
// component and is not.
bool KVX__DAVIsHiddenPath(std::string_view path) { return lastPathComponent(path).starts_with('.'); }

KVX_Dictionary KVX__getInfosFromPoperties(const KVX_DAVPropFindResponse& response, const std::string& path) {
    // Stands in when the response has no properties, so every lookup below misses and the
    // dictionary still gets its path, a display name and a false collection flag.
    static const KVX_DAVPropertyMap kNoProperties;
    const KVX_DAVPropertyMap& props = response.properties() ? *response.properties() : kNoProperties;
    // The pointer returned is borrowed from the response's map. A name that maps to a null node
    // looks the same as an absent one.
    auto property = [&props](const char* name) -> const KVX_DAVXMLNode* {
        auto it = props.find(std::string_view(name));
        return it == props.end() ? nullptr : it->second.get();
    };

    KVX_Dictionary infos;
    infos.setObject(path, KVX_DAVPathInfo);

    if (const auto* length = property(KVX_DAVXMLGetContentLengthNodeName)) {
        const std::string text = length->textContent();
        // Text that does not start with a number is stored as 0, and a value beyond the range is
        // clamped by strtoll; the key is set in both cases.
        infos.setObject(static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 0)), KVX_DAVContentLengthInfo);
    }

    // A reported name wins even when its text is empty; the path is used only when the property is
    // absent. For "/docs/a.txt" the fallback is "a.txt".
    if (const auto* name = property(KVX_DAVXMLDisplayNameNodeName))
        infos.setObject(name->textContent(), KVX_DAVDisplayNameInfo);
    else
        infos.setObject(std::string(lastPathComponent(path)), KVX_DAVDisplayNameInfo);

    if (const auto* type = property(KVX_DAVXMLGetContentTypeNodeName)) {
        infos.setObject(KVX__DAVMediaTypeOfContentType(type->textContent()), KVX_DAVContentTypeInfo);
    }

    // A missing lock flag means that the server reported nothing about locks, whereas false means
    // that it reported no active lock. Keep the two apart when changing this block.
    if (const auto* discovery = property(KVX_DAVXMLLockDiscoveryNodeName)) {
        bool locked = false;
        if (auto active = discovery->simpleTraverseWithPath(KVX_DAVXMLActiveLockNodeName)) {
            locked = true;
            // The owner is looked up only inside this branch, so an owner never appears in the
            // dictionary without a token. A lock without a readable token still counts as locked.
            if (auto token = active->simpleTraverseWithPath("DAV:locktoken/@DAV:href")) {
                infos.setObject(token->textContent(), KVX_DAVLockTokenInfo);
                if (auto owner = active->simpleTraverseWithPath("DAV:owner/@DAV:href"))
                    infos.setObject(owner->textContent(), KVX_DAVLockOwnerInfo);
            }
        }
        infos.setObject(locked, KVX_DAVIsLockedInfo);
    }

    bool collection = false;
    if (const auto* type = property(KVX_DAVXMLResourceTypeNodeName)) {
        // The resource type may have several children, so all of them are examined and the
        // collection marker may stand anywhere among them.
        for (const auto& child : type->children())
            if (child->name() == KVX_DAVXMLCollectionNodeName) collection = true;
    }
    infos.setObject(collection, KVX_DAVIsCollectionInfo);
    return infos;
}

// ---- KVX_DAVGetInfos ----

std::shared_ptr<KVX_DAVGetInfos> KVX_DAVGetInfos::getInfosRequestWithURL(const std::shared_ptr<KVX_URL>& url) {
    initialize();
    std::shared_ptr<KVX_DAVGetInfos> request(new KVX_DAVGetInfos());
    // When init refuses, the half-built request is released here and the caller gets null. The
    // constructor is protected, which is why the factories use new inside a member instead of
    // make_shared.
    return request->initGetInfosWithURL(url) ? request : nullptr;
}

std::shared_ptr<KVX_DAVGetInfos> KVX_DAVGetInfos::getInfosRequestWithSession(std::shared_ptr<KVX_DAVSession> session,
                                                                            std::string_view path) {
    initialize();
    std::shared_ptr<KVX_DAVGetInfos> request(new KVX_DAVGetInfos());
    return request->initGetInfosWithSession(std::move(session), path) ? request : nullptr;
}

bool KVX_DAVGetInfos::initGetInfosWithURL(const std::shared_ptr<KVX_URL>& url) {
    return initPropFindWithURL(url, KVX_DAVZeroDepth, KVX__commonProperties());
}

bool KVX_DAVGetInfos::initGetInfosWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view path) {
    return initPropFindWithSession(std::move(session), KVX_DAVZeroDepth, path, KVX__commonProperties());
}

std::optional<KVX_Dictionary> KVX_DAVGetInfos::infos() const {
    KVX_Value value = infoForKey(KVX__DAVResourceInfosInfo);
    // The caller gets a copy, so changing it leaves the request's stored result alone.
    if (const KVX_Dictionary* dict = value.dictionary()) return *dict;
    return std::nullopt;
}

void KVX_DAVGetInfos::finalizeOperation() {
    switch (httpStatusCode()) {
        case 207: {
            auto list = responses();
            // The list must stay in scope while this raw pointer is used. A missing list, an empty
            // one, several responses or a response of another class all leave it null and end in
            // the same error.
            const KVX_DAVPropFindResponse* only = list && list->size() == 1 ? asPropFind(list->front()) : nullptr;
            if (!only) {
                setError(KVX__DAVError(KVX_DAVErrorNoResponse));
                return;
            }
            // A response without an href is still accepted here, with an empty path; the
            // dictionary then has an empty "URI" and, unless a display name was reported, an empty
            // name.
            std::string path = only->href() ? KVX__DAVPathOfHref(*only->href()) : std::string();
            setInfo(KVX_Value(KVX__getInfosFromPoperties(*only, path)), KVX__DAVResourceInfosInfo);
            // The reader goes last, after its responses have been converted. The error paths
            // return earlier and leave it in the store.
            removeInfoForKey(KVX__DAVMultiStatusBodyReaderInfo);
            return;
        }
        case 403: setError(KVX__DAVError(KVX_DAVErrorForbidden)); return;
        case 404: setError(KVX__DAVError(KVX_DAVErrorNotFound)); return;
        default: setError(KVX__DAVError(KVX_DAVErrorUnexpectedStatus)); return;
    }
}

// ---- KVX_DAVListMembers ----

std::shared_ptr<KVX_DAVListMembers> KVX_DAVListMembers::listMembersRequestWithURL(const std::shared_ptr<KVX_URL>& url,
                                                                                 bool showHidden) {
    initialize();
    std::shared_ptr<KVX_DAVListMembers> request(new KVX_DAVListMembers());
    return request->initListMembersWithURL(url, showHidden) ? request : nullptr;
}

std::shared_ptr<KVX_DAVListMembers> KVX_DAVListMembers::listMembersRequestWithSession(
    std::shared_ptr<KVX_DAVSession> session, std::string_view path, bool showHidden) {
    initialize();
    std::shared_ptr<KVX_DAVListMembers> request(new KVX_DAVListMembers());
    return request->initListMembersWithSession(std::move(session), path, showHidden) ? request : nullptr;
}

bool KVX_DAVListMembers::initListMembersWithURL(const std::shared_ptr<KVX_URL>& url, bool showHidden) {
    if (!initPropFindWithURL(url, KVX_DAVOneDepth, KVX__commonProperties())) return false;
    // Set only after the base init has succeeded; finalizeOperation reads it when the answer is
    // filtered.
    _showHidden = showHidden;
    return true;
}

bool KVX_DAVListMembers::initListMembersWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view path,
                                                    bool showHidden) {
    if (!initPropFindWithSession(std::move(session), KVX_DAVOneDepth, path, KVX__commonProperties())) return false;
    _showHidden = showHidden;
    return true;
}

std::optional<KVX_Value::Array> KVX_DAVListMembers::members() const {
    // An empty array is a result too: a collection without visible members gives an engaged
    // optional, and only a request without a stored result gives none.
    KVX_Value value = infoForKey(KVX__DAVMembersInfo);
    if (const KVX_Value::Array* list = value.array()) return *list;
    return std::nullopt;
}

void KVX_DAVListMembers::finalizeOperation() {
    switch (httpStatusCode()) {
        case 207: {
            // Take a request for "/docs/" answered with "/docs/", "/docs/a.txt" and "/docs/.git/".
            // The limit is 6 and the cleaned paths have 5, 11 and 10 characters, so the first is
            // dropped as the collection itself, the second is listed, and the third is listed only
            // with _showHidden.
            const size_t ownLength = KVX__DAVCollectionPathLength(uri());
            KVX_Value::Array members;
            if (auto list = responses()) {
                members.reserve(list->size());
                for (const auto& response : *list) {
                    const KVX_DAVPropFindResponse* entry = asPropFind(response);
                    // An entry without an href cannot be placed in or out of the collection, so it
                    // is skipped and the rest of the listing stands.
                    if (!entry || !entry->href()) continue;
                    std::string path = KVX__DAVPathOfHref(*entry->href());
                    if (path.size() <= ownLength) continue;
                    if (!_showHidden && KVX__DAVIsHiddenPath(path)) continue;
                    members.emplace_back(KVX__getInfosFromPoperties(*entry, path));
                }
            }
            // Stored even when no response was read, so a 207 always leaves members() with a
            // value.
            setInfo(KVX_Value(std::move(members)), KVX__DAVMembersInfo);
            removeInfoForKey(KVX__DAVMultiStatusBodyReaderInfo);
            return;
        }
        case 403: setError(KVX__DAVError(KVX_DAVErrorForbidden)); return;
        case 404: setError(KVX__DAVError(KVX_DAVErrorNotFound)); return;
        default: setError(KVX__DAVError(KVX_DAVErrorUnexpectedStatus)); return;
    }
}

// ---- KVX_DAVMakeCollection ----

std::shared_ptr<KVX_DAVMakeCollection> KVX_DAVMakeCollection::makeCollectionRequestWithURL(
    const std::shared_ptr<KVX_URL>& url) {
    initialize();
    std::shared_ptr<KVX_DAVMakeCollection> request(new KVX_DAVMakeCollection());
    return request->initMakeCollectionWithURL(url) ? request : nullptr;
}

std::shared_ptr<KVX_DAVMakeCollection> KVX_DAVMakeCollection::makeCollectionRequestWithSession(
    std::shared_ptr<KVX_DAVSession> session, std::string_view path) {
    initialize();
    std::shared_ptr<KVX_DAVMakeCollection> request(new KVX_DAVMakeCollection());
    return request->initMakeCollectionWithSession(std::move(session), path) ? request : nullptr;
}

bool KVX_DAVMakeCollection::initMakeCollectionWithURL(const std::shared_ptr<KVX_URL>& url) {
    // The slash is added before the base init sees the URL, so the request is built for the
    // collection's name from the start.
    return initWithURL(collectionURL(url), KVX_DAVMKCOLMethod);
}

bool KVX_DAVMakeCollection::initMakeCollectionWithSession(std::shared_ptr<KVX_DAVSession> session,
                                                          std::string_view path) {
    return initWithSession(std::move(session), KVX_DAVMKCOLMethod, collectionPath(path));
}

void KVX_DAVMakeCollection::finalizeOperation() {
    switch (httpStatusCode()) {
        // Only 201 means that a collection was made. Other codes without a case, such as 405 for a
        // name already in use or 409 for a missing parent, end as an unexpected status.
        case 201: return;
        case 403: setError(KVX__DAVError(KVX_DAVErrorForbidden)); return;
        case 423: setError(KVX__DAVError(KVX_DAVErrorLocked)); return;
        default: setError(KVX__DAVError(KVX_DAVErrorUnexpectedStatus)); return;
    }
}

// ---- KVX_DAVDelete ----

std::shared_ptr<KVX_DAVDelete> KVX_DAVDelete::deleteRequestWithURL(const std::shared_ptr<KVX_URL>& url) {
    initialize();
    std::shared_ptr<KVX_DAVDelete> request(new KVX_DAVDelete());
    return request->initDeleteWithURL(url) ? request : nullptr;
}

std::shared_ptr<KVX_DAVDelete> KVX_DAVDelete::deleteRequestWithSession(std::shared_ptr<KVX_DAVSession> session,
                                                                      std::string_view path) {
    initialize();
    std::shared_ptr<KVX_DAVDelete> request(new KVX_DAVDelete());
    return request->initDeleteWithSession(std::move(session), path) ? request : nullptr;
}

bool KVX_DAVDelete::initDeleteWithURL(const std::shared_ptr<KVX_URL>& url) {
    return initMultiStatusRequestWithURL(url, KVX_DAVDELETEMethod);
}

bool KVX_DAVDelete::initDeleteWithSession(std::shared_ptr<KVX_DAVSession> session, std::string_view path) {
    return initMultiStatusRequestWithSession(std::move(session), KVX_DAVDELETEMethod, path);
}

std::vector<std::string> KVX_DAVDelete::dependenciesList() const {
    std::vector<std::string> paths;
    if (auto list = responses()) {
        // Paths keep the answer's order and are not made unique, so an href reported twice appears
        // twice.
        for (const auto& response : *list)
            if (response->href()) paths.push_back(KVX__DAVPathOfHref(*response->href()));
    }
    return paths;
}

void KVX_DAVDelete::finalizeOperation() {
    switch (httpStatusCode()) {
        case 200:
        case 204: return;
        // A multistatus answer to DELETE reports members that could not be removed, so it is an
        // error despite its 2xx code. The reader is left in the store because dependenciesList()
        // takes its paths from responses() afterwards.
        case 207:
        case 424: setError(KVX__DAVError(KVX_DAVErrorFailedDependency)); return;
        case 403: setError(KVX__DAVError(KVX_DAVErrorForbidden)); return;
        case 404: setError(KVX__DAVError(KVX_DAVErrorNotFound)); return;
        case 423: setError(KVX__DAVError(KVX_DAVErrorLocked)); return;
        default: setError(KVX__DAVError(KVX_DAVErrorUnexpectedStatus)); return;
    }
}
