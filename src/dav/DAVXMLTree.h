// A whole XML response body parsed into a tree of KVX_DAVXMLNode.
//
// expat reads the body in namespace mode with no separator, so an element or attribute is named
// by its namespace URI followed directly by its local name ("DAV:href"); namespace declarations
// are not among the attributes. Every run of character data between two element boundaries,
// white space included, becomes one "#TEXT" child, however many pieces the parser delivers it
// in.
//
// The body is untrusted: a malformed, truncated or empty one gives a tree without a root and
// nothing else (no error is kept). External entities and parameter entities are never read,
// and expat's limit on entity amplification stays on, so a body cannot make the parser read
// files or blow up in memory. The tree is built without recursion, whatever its depth.
//
// Threads. Built completely by the factory and read-only afterwards; one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dav/DAVXMLNode.h"
#include "platform/Data.h"
#include "platform/Object.h"

class KVX_DAVXMLTree : public KVX_Object {
public:
    // Always a tree; its root is none when the data is not well-formed XML.
    [[nodiscard]] static std::shared_ptr<KVX_DAVXMLTree> treeWithXMLData(std::span<const uint8_t> data);
    [[nodiscard]] static std::shared_ptr<KVX_DAVXMLTree> treeWithXMLData(const KVX_Data& data) {
        return treeWithXMLData(data.span());
    }

    // The document element, or none.
    const std::shared_ptr<KVX_DAVXMLNode>& root() const { return _root; }

protected:
    KVX_DAVXMLTree() = default;
    [[nodiscard]] bool initWithXMLData(std::span<const uint8_t> data);

private:
    // The parser's callbacks, defined beside the parser; they forward to the members below.
    struct Callbacks;

    void _startelement(const char* name, const char** attributes);
    void _endelement(const char* name);
    void _data(const char* bytes, int len);
    // Turns the pending character data into a text child of the innermost open element.
    void flushText();

    std::shared_ptr<KVX_DAVXMLNode> _root;
    std::vector<std::shared_ptr<KVX_DAVXMLNode>> _stack;  // open elements, innermost last
    std::optional<std::string> _contentData;              // character data since the last boundary
};
