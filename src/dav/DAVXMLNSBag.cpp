#include "dav/DAVXMLNSBag.h"

#include <expat.h>

#include <climits>
#include <mutex>
#include <set>

#include "platform/Format.h"
#include "platform/Log.h"
#include "platform/URLUtilities.h"

const char* const KVX_DAVWebDAVNameSpace = "DAV:";

const std::string& HollinWebDAVNameSpace() {
    static const std::string ns = "http://ns.hollin.example/webdav/props/";
    return ns;
}

namespace {

// The local names the registry knows in "DAV:" from the start.
constexpr const char* kWebDAVLocalNames[] = {
    "multistatus", "response", "href", "status", "propstat", "responsedescription", "prop", "allprop",
    "propfind", "propertyupdate", "set", "remove", "childcount", "comment", "contentclass", "collection",
    "creationdate", "displayname", "getcontentlength", "getcontenttype", "getlastmodified", "haschildren",
    "hassubs", "id", "iscollection", "isfolder", "ishidden", "isreadonly", "nosubs", "visiblecount",
    "lockdiscovery", "objectcount", "supportedlock", "resourcetype", "uid", "isstructureddocument", "quota",
    "quotaused",
};

// Decodes one strict UTF-8 sequence (no overlong forms, no surrogates, nothing above U+10FFFF)
// at text[i], advancing i; -1 for a malformed one.
long decodeUTF8(std::string_view text, size_t& i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    size_t extra;
    long cp, min;
    if ((c & 0xE0) == 0xC0) extra = 1, cp = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0) extra = 2, cp = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0) extra = 3, cp = c & 0x07, min = 0x10000;
    else return -1;
    if (i + extra >= text.size()) return -1;
    for (size_t k = 1; k <= extra; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    i += extra + 1;
    return cp;
}

// XML 1.0 (fifth edition) NameStartChar, less ":".
bool isNameStart(long c) {
    return (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6) ||
           (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
           (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
           (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool isNameChar(long c) {
    return isNameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// A namespace URI goes into an attribute value: markup characters are escaped there, but a
// control character cannot be written in XML 1.0 at all. The two reserved namespaces may not
// be declared with a prefix of ours: a parser refuses such a document.
bool isWritableURI(std::string_view uri) {
    if (uri == "http://www.w3.org/2000/xmlns/" || uri == "http://www.w3.org/XML/1998/namespace") return false;
    for (unsigned char c : uri)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

// expat reads names by the rules before the fifth edition, which take fewer characters beyond
// ASCII (no combining mark may start a name, say): a name written must be one it reads back.
bool expatReadsName(std::string_view name) {
    const std::string document = "<" + std::string(name) + "/>";
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (!parser) return false;
    const bool read = XML_Parse(parser, document.data(), static_cast<int>(document.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return read;
}

}  // namespace

bool KVX__isXMLLocalName(std::string_view text) {
    if (text.empty() || text.size() > INT_MAX / 2) return false;
    size_t i = 0;
    bool first = true, ascii = true;
    while (i < text.size()) {
        long c = decodeUTF8(text, i);
        if (c < 0 || !(first ? isNameStart(c) : isNameChar(c))) return false;
        first = false;
        ascii = ascii && c < 0x80;
    }
    return ascii || expatReadsName(text);
}

struct KVX_DAVXMLNSBag::Registry {
    std::mutex lock;
    std::unordered_map<std::string, KVX__DAVXMLNSTag> tagMapping;  // full name -> split
    std::set<std::string, std::less<>> namespaces;

    // With the lock held; answers the names it refused (all of them for an empty namespace).
    std::vector<std::string> registerLocked(const std::vector<std::string>& names, std::string_view ns) {
        if (ns.empty()) return names;
        std::vector<std::string> refused;
        for (const std::string& name : names) {
            if (name.compare(0, ns.size(), ns) != 0) refused.push_back(name);
            else tagMapping.insert_or_assign(name, KVX__DAVXMLNSTag(std::string(ns), name.substr(ns.size())));
        }
        namespaces.emplace(ns);
        return refused;
    }
};

KVX_DAVXMLNSBag::Registry& KVX_DAVXMLNSBag::registry() {
    // Built once on first use, and never destroyed: documents may still be written while the
    // process's static objects go away.
    static Registry* const instance = [] {
        auto* r = new Registry;
        std::vector<std::string> names;
        for (const char* local : kWebDAVLocalNames) names.push_back(std::string(KVX_DAVWebDAVNameSpace) + local);
        r->registerLocked(names, KVX_DAVWebDAVNameSpace);
        r->registerLocked({HollinWebDAVNameSpace() + "hollindoubleheader"}, HollinWebDAVNameSpace());
        return r;
    }();
    return *instance;
}

std::shared_ptr<KVX_DAVXMLNSBag> KVX_DAVXMLNSBag::bag() {
    return std::shared_ptr<KVX_DAVXMLNSBag>(new KVX_DAVXMLNSBag());
}

void KVX_DAVXMLNSBag::registerNSTags(const std::vector<std::string>& names, std::string_view ns) {
    std::vector<std::string> refused;
    {
        Registry& r = registry();
        std::lock_guard guard(r.lock);
        refused = r.registerLocked(names, ns);
    }
    // Logged after the lock: the registry's lock is never held while another is taken.
    for (const std::string& name : refused) {
        if (ns.empty()) KVX_Log("KVX_DAVXMLNSBag: %@ cannot be registered in an empty namespace", name);
        else KVX_Log("KVX_DAVXMLNSBag: %@ is not in the namespace %@; not registered", name, ns);
    }
}

std::optional<KVX__DAVXMLNSTag> KVX_DAVXMLNSBag::_smartTagForTag(Registry& r, std::string_view name) {
    auto store = [&](std::string_view ns) {
        KVX__DAVXMLNSTag split{std::string(ns), std::string(name.substr(ns.size()))};
        r.tagMapping.insert_or_assign(std::string(name), split);
        return split;
    };
    // A known namespace first, the longest that begins the name and leaves a local name:
    // "urn:a:b:c" is in "urn:a:b:" when both it and "urn:a:" are known, and "http://h/p/q" is
    // not in a known "http://h/", which would leave "p/q".
    std::optional<std::string_view> longestKnown;
    for (size_t length = name.size(); length > 0; --length) {
        std::string_view candidate = name.substr(0, length);
        if (r.namespaces.find(candidate) == r.namespaces.end()) continue;
        if (KVX__isXMLLocalName(name.substr(length))) return store(candidate);
        if (!longestKnown) longestKnown = candidate;
    }
    // Else the namespace ends at the last "/", or failing that the last ":", with something
    // after it.
    for (char separator : {'/', ':'}) {
        size_t at = name.rfind(separator);
        if (at == std::string_view::npos || at + 1 == name.size()) continue;
        std::string_view ns = name.substr(0, at + 1);
        r.namespaces.emplace(ns);
        return store(ns);
    }
    // Else a known namespace whatever it leaves: "DAV:" alone is "DAV:" and an empty local name.
    if (longestKnown) return store(*longestKnown);
    return std::nullopt;
}

std::optional<std::string> KVX_DAVXMLNSBag::namespaceForTag(std::string_view name) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    if (auto found = r.tagMapping.find(std::string(name)); found != r.tagMapping.end()) return found->second.ns();
    if (auto split = _smartTagForTag(r, name)) return split->ns();
    return std::nullopt;
}

std::optional<std::string> KVX_DAVXMLNSBag::tagForNSTag(std::string_view name, std::optional<size_t> namespaceLength) {
    std::string key(name);
    if (auto mapped = _tagMapping.find(key); mapped != _tagMapping.end()) return mapped->second;

    std::optional<KVX__DAVXMLNSTag> split;
    if (namespaceLength && *namespaceLength > 0 && *namespaceLength < name.size()) {
        split.emplace(std::string(name.substr(0, *namespaceLength)), std::string(name.substr(*namespaceLength)));
    } else {
        Registry& r = registry();
        std::lock_guard guard(r.lock);
        if (auto found = r.tagMapping.find(key); found != r.tagMapping.end()) split = found->second;
        else split = _smartTagForTag(r, name);
    }
    if (!split || !KVX__isXMLLocalName(split->tag()) || !isWritableURI(split->ns())) return std::nullopt;

    auto known = _allNS.find(split->ns());
    if (known == _allNS.end()) {
        std::string prefix = KVX_format("x%u", _nsCounter++);
        known = _allNS.emplace(split->ns(), prefix).first;
        _prefixOrder.emplace_back(prefix, split->ns());
    }
    std::string tag = KVX_format("%@:%@", known->second, split->tag());
    _tagMapping.emplace(std::move(key), tag);
    return tag;
}

std::optional<std::string> KVX_DAVXMLNSBag::allXMLNSAttributes() const {
    if (_prefixOrder.empty()) return std::nullopt;
    std::string out;
    for (const auto& [prefix, ns] : _prefixOrder) {
        if (!out.empty()) out += ' ';
        out += KVX_format("xmlns:%@=\"%@\"", prefix, KVX_stringByXMLQuoting(ns));
    }
    return out;
}
