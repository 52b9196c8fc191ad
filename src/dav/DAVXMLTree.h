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
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dav/DAVXMLNode.h"
#include "platform/Data.h"
#include "platform/Object.h"

class KVX_DAVXMLTree : public KVX_Object {
    // The parser's callbacks, defined beside the parser; they forward to the members below.
    struct Callbacks;

public:
    // Receives a complete element child of the document element.
    using ChildTaker = std::function<void(const std::shared_ptr<KVX_DAVXMLNode>& child)>;

    // Always a tree; its root is none when the data is not well-formed XML.
    [[nodiscard]] static std::shared_ptr<KVX_DAVXMLTree> treeWithXMLData(std::span<const uint8_t> data);
    [[nodiscard]] static std::shared_ptr<KVX_DAVXMLTree> treeWithXMLData(const KVX_Data& data) {
        return treeWithXMLData(data.span());
    }
    // For a reader that wants only the children of the document element, one by one (a
    // multistatus reader its "DAV:response" elements): each element child goes to the taker as
    // soon as it has ended and is not kept, nor is the text between them, so the document is
    // never held whole as a tree; the root has no children. A body that proves unreadable
    // later still gives no root: what the taker got counts only when there is one. An
    // exception from the taker makes the body unreadable.
    [[nodiscard]] static std::shared_ptr<KVX_DAVXMLTree> treeWithXMLData(std::span<const uint8_t> data,
                                                                        ChildTaker taker);

    // The same as the taker form above for a body that arrives in pieces: each piece is parsed
    // as it comes, so the children are taken while the rest is still on its way and the body
    // itself is never kept.
    class Parser {
    public:
        explicit Parser(ChildTaker taker);
        ~Parser();
        Parser(const Parser&) = delete;
        Parser& operator=(const Parser&) = delete;
        // False once the body has proved unreadable; later pieces are then ignored.
        bool appendData(std::span<const uint8_t> piece);
        // The end of the body: the tree, its root none when the body was not well-formed.
        [[nodiscard]] std::shared_ptr<KVX_DAVXMLTree> finish();

    private:
        std::shared_ptr<KVX_DAVXMLTree> _tree;
        std::unique_ptr<Callbacks> _callbacks;  // none once finished
    };

    // The document element, or none.
    const std::shared_ptr<KVX_DAVXMLNode>& root() const { return _root; }

protected:
    KVX_DAVXMLTree() = default;
    [[nodiscard]] bool initWithXMLData(std::span<const uint8_t> data);

private:
    // After the last piece: drops what a parse leaves behind, and the root unless readable.
    void finishParse(bool readable);
    // An element still open, and where its children begin in _children.
    struct OpenElement {
        KVX_DAVXMLNode* node;
        size_t firstChild;
    };

    void _startelement(const char* name, const char** attributes);
    void _endelement(const char* name);
    void _data(const char* bytes, int len);
    // Turns the pending character data into a text child of the innermost open element.
    void flushText();
    // The node's shared name (none when it cannot be shared), asking the process-wide table
    // once per distinct name of the document.
    const std::string* sharedName(std::string_view name);

    std::shared_ptr<KVX_DAVXMLNode> _root;
    // Only while parsing:
    ChildTaker _taker;
    std::vector<OpenElement> _stack;  // open elements, innermost last
    // The children of all open elements, each element's run after its parent's; an element
    // gets its run, in one exactly sized vector, when it ends.
    KVX_DAVXMLNode::Children _children;
    std::string _contentData;  // character data since the last boundary
    bool _contentPending = false;
    std::unordered_map<std::string_view, const std::string*> _names;  // keys view the values
    std::string _nameBuffer;  // a namespaced name being joined
};
