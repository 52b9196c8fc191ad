// Namespace prefixes for writing XML.
//
// Names inside the library carry their whole namespace URI ("DAV:href"). A process-wide
// registry splits such a name into namespace URI and local name: it starts with the WebDAV
// names and the vendor's, and learns namespaces on the fly from the last "/" or ":" of names it
// has not seen. A bag (one per document written) hands out the prefixes "x0", "x1", ... in the
// order in which it first meets each namespace, and writes their declarations.
//
// Threads. The registry may be used from any thread at any time; its one lock is never held
// while another lock is taken. A bag belongs to one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/Object.h"

extern const char* const KVX_DAVWebDAVNameSpace;  // "DAV:"

// The vendor's WebDAV namespace: an absolute URI ending in "/".
const std::string& HollinWebDAVNameSpace();

// True when the text is a valid XML local name (an NCName: a name without ":"), as UTF-8, that
// expat also reads as one.
bool KVX__isXMLLocalName(std::string_view text);

// One name split into its namespace URI and local name.
class KVX__DAVXMLNSTag {
public:
    KVX__DAVXMLNSTag(std::string ns, std::string tag) : _ns(std::move(ns)), _tag(std::move(tag)) {}
    const std::string& ns() const { return _ns; }
    const std::string& tag() const { return _tag; }

private:
    std::string _ns;
    std::string _tag;
};

class KVX_DAVXMLNSBag : public KVX_Object {
public:
    // An empty bag: nothing mapped, the next prefix "x0".
    [[nodiscard]] static std::shared_ptr<KVX_DAVXMLNSBag> bag();

    // Registers each name as the namespace followed by a local name, and the namespace itself.
    // A name that does not begin with the namespace, and an empty namespace, are refused with a
    // log line: they would split into nonsense.
    static void registerNSTags(const std::vector<std::string>& names, std::string_view ns);

    // The namespace URI of the name; none when none can be derived ("href", "urn:q:"). A new
    // name is split, and the split registered, at the longest registered namespace that begins
    // it and leaves a valid local name; failing that at its last "/", or its last ":", that is
    // not its last character (registering that namespace too); failing that at the longest
    // registered namespace that begins it ("DAV:" alone: "DAV:" and an empty local name).
    [[nodiscard]] static std::optional<std::string> namespaceForTag(std::string_view name);

    // The prefixed tag ("x0:href") of the name; the same one again for a name this bag has
    // mapped before. None when no namespace can be derived, or when the local name is not a
    // valid XML local name (empty, or holding markup or spaces): such a tag would make the
    // document ill-formed. A name known to be split after namespaceLength bytes (a parsed
    // element's, KVX_DAVXMLNode::namespaceLength()) is split there, for this bag alone: that
    // split is never registered.
    [[nodiscard]] std::optional<std::string> tagForNSTag(std::string_view name,
                                                         std::optional<size_t> namespaceLength = std::nullopt);

    // 'xmlns:x0="DAV:" xmlns:x1="urn:x:"': every namespace handed out, in the order of their
    // prefixes, the URIs XML-escaped; none when nothing has been mapped.
    [[nodiscard]] std::optional<std::string> allXMLNSAttributes() const;

protected:
    KVX_DAVXMLNSBag() = default;

private:
    struct Registry;
    static Registry& registry();
    // Only with the registry's lock held: derives, registers and returns the split of a name
    // the registry does not hold yet.
    static std::optional<KVX__DAVXMLNSTag> _smartTagForTag(Registry& registry, std::string_view name);

    std::unordered_map<std::string, std::string> _tagMapping;  // full name -> prefixed tag
    std::map<std::string, std::string, std::less<>> _allNS;     // namespace URI -> prefix
    std::vector<std::pair<std::string, std::string>> _prefixOrder;  // (prefix, URI) as handed out
    uint32_t _nsCounter = 0;
};
