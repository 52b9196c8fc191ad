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
// Threads. A node is used by one thread at a time; the registry behind the bags is locked.
#pragma once

#include <cstddef>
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

extern const char* const KVX_DAVXMLTextNodeName;        // "#TEXT"
extern const char* const KVX_DAVXMLCollectionNodeName;  // "DAV:collection"

class KVX_DAVXMLNode : public KVX_Object {
public:
    using Children = std::vector<std::shared_ptr<KVX_DAVXMLNode>>;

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

    const std::string& name() const { return _name; }
    bool isTextNode() const;
    // As given at creation; a parsed element always has a dictionary, empty or not.
    const std::optional<KVX_Dictionary>& attributes() const { return _attributes; }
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
    KVX_DAVXMLNode() = default;
    [[nodiscard]] bool initWithName(std::string name, std::optional<KVX_Dictionary> attributes);

private:
    Children _children;
    std::optional<KVX_Dictionary> _attributes;
    std::optional<std::string> _content;
    std::string _name;
};

// A plain value standing as a child: a node writes itself, anything else its text form
// escaped (the bag is then not used).
std::string KVX_xmlStringWithBag(const KVX_Value& value, KVX_DAVXMLNSBag* bag);
