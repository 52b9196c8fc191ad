// One XML element or one run of text, as parsed from a response body or built for a request.
//
// Element names are the namespace URI followed directly by the local name ("DAV:href"), or the
// bare local name of an element in no namespace ("params"). A run of character data is a child
// named "#TEXT" whose content is the decoded text. Writing a node chooses prefixes with a
// namespace bag ("x0", "x1", ...) and declares them on the outermost element; elements and
// attributes whose names the bag cannot map are left out.
//
// Every walk over a tree here (text, serialisation, paths, destruction) uses a heap stack, so
// a document nested however deep never exhausts the thread's stack. A node must not be added
// to its own subtree.
//
// Memory. A parsed listing is mostly nodes, so a node is one small allocation (object and
// counts together), shares its name with every other node of that name, and keeps an
// attribute dictionary only when it has attributes.
//
// Threads. A node is used by one thread at a time; the registry behind the bags is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Data.h"
#include "platform/Object.h"
#include "platform/URLUtilities.h"
#include "platform/Value.h"

class KVX_DAVXMLNSBag;
class KVX_DAVXMLTree;

extern const char* const KVX_DAVXMLTextNodeName;        // "#TEXT"
extern const char* const KVX_DAVXMLCollectionNodeName;  // "DAV:collection"

class KVX_DAVXMLNode : public KVX_Object {
    // Lets std::make_shared reach the constructor below while only this class can call it.
    struct ConstructionKey {
        explicit ConstructionKey() = default;
    };

public:
    using Children = std::vector<std::shared_ptr<KVX_DAVXMLNode>>;

    // For the factories only (the key is private); `name` is a shared name.
    KVX_DAVXMLNode(ConstructionKey, const std::string* name) : _name(name) {}

    [[nodiscard]] static std::shared_ptr<KVX_DAVXMLNode> nodeWithName(
        std::string name, std::optional<KVX_Dictionary> attributes = std::nullopt);
    // A new "DAV:collection" element without attributes.
    [[nodiscard]] static std::shared_ptr<KVX_DAVXMLNode> collectionNode();
    // Frees the subtree without recursion.
    ~KVX_DAVXMLNode() override;

    // Appends a child; none is ignored.
    void addChild(std::shared_ptr<KVX_DAVXMLNode> child);
    // Appends a plain value (a string, a number) as a text child holding its text form, so it
    // is written escaped. A value holding a node appends that node.
    void addChild(const KVX_Value& value);
    // Stores the text only when the node has none yet; a later call changes nothing.
    void setContent(std::string content);

    const std::string& name() const { return *_name; }
    // How much of a parsed element's name is its namespace URI, as the document declared it
    // (0: in no namespace); none for a node made here, whose name alone cannot tell
    // ("urn:x" with "plain" and "urn:" with "xplain" are both "urn:xplain").
    std::optional<size_t> namespaceLength() const;
    bool isTextNode() const;
    // As given at creation; a parsed element always has a dictionary, empty or not.
    const std::optional<KVX_Dictionary>& attributes() const;
    const Children& children() const { return _children; }
    size_t childrenCount() const { return _children.size(); }

    // A text node: its text XML-escaped. An element: its children written one after another,
    // each element child as a fragment of its own with its own declarations (prefixes from
    // "x0" again); "" without children.
    std::string content() const;
    // All text below the node in document order, unescaped; a text node gives its own.
    std::string textContent() const;

    // The first descendant along the names of the path, separated by "/@" (namespace URIs hold
    // "/"): "DAV:propstat/@DAV:prop/@DAV:getetag". The first name is matched against the
    // children, not the receiver; names match exactly. When the first namesake leads nowhere,
    // its later namesakes are tried. None when nothing matches; an empty path finds nothing.
    [[nodiscard]] std::shared_ptr<KVX_DAVXMLNode> simpleTraverseWithPath(std::string_view path) const;
    // The step of the search: the receiver itself once pos is at or past the end of names.
    [[nodiscard]] std::shared_ptr<KVX_DAVXMLNode> simpleTraverseWithPathArray(const std::vector<std::string>& names,
                                                                            size_t pos) const;

    // The node as XML. Without a bag the node is the outermost element: a fresh bag is used
    // and its declarations go on this element. The node is not changed. Prefixes follow the
    // order in which names are first met: the element, its attributes (in key order), then
    // its descendants depth-first.
    std::string KVX_xmlStringWithBag(KVX_DAVXMLNSBag* bag) const;
    std::string description() const override { return KVX_xmlStringWithBag(nullptr); }
    // "<?xml version=\"1.0\" encoding=\"NAME\" ?>\n" and the node, in that encoding; none for an
    // encoding without an IANA name or text it cannot represent.
    [[nodiscard]] std::shared_ptr<KVX_Data> dataUsingEncoding(KVX_StringEncoding encoding) const;

protected:
    // Named "" until initWithName.
    KVX_DAVXMLNode();
    [[nodiscard]] bool initWithName(std::string name, std::optional<KVX_Dictionary> attributes);

private:
    friend class KVX_DAVXMLTree;
    // What few nodes have, kept apart so that the common node stays small: a name that is not
    // among the shared ones, and attributes.
    struct Rare {
        std::string name;
        std::optional<KVX_Dictionary> attributes;  // only a non-empty dictionary
    };

    // The copy of a name shared by every node that bears it, for the life of the process;
    // none when the name cannot be shared ("#TEXT" and "" always can).
    static const std::string* sharedName(std::string_view name);
    static const std::string* emptyName();
    static const std::string* textName();
    [[nodiscard]] static std::shared_ptr<KVX_DAVXMLNode> nodeWithSharedName(const std::string* name);
    void setName(std::string name);
    void setAttributes(std::optional<KVX_Dictionary> attributes);

    Children _children;
    std::string _content;
    const std::string* _name;  // shared, or the one in _rare
    std::unique_ptr<Rare> _rare;
    bool _hasContent = false;
    bool _hasAttributeDictionary = false;  // an empty one is kept as this flag alone
    static constexpr uint32_t kNamespaceLengthUnknown = UINT32_MAX;
    uint32_t _namespaceLength = kNamespaceLengthUnknown;  // in the padding after the flags
};

// A plain value standing as a child: a node writes itself, anything else its text form
// escaped (the bag is then not used).
std::string KVX_xmlStringWithBag(const KVX_Value& value, KVX_DAVXMLNSBag* bag);
