#include "dav/DAVXMLTree.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <iterator>

// Before 2.4 expat had no limit on entity amplification ("billion laughs").
#if XML_MAJOR_VERSION < 2 || (XML_MAJOR_VERSION == 2 && XML_MINOR_VERSION < 4)
#error "SelvarKit needs expat 2.4 or later"
#endif

namespace {

// Between a namespace URI and a local name in the names expat gives: a character that no XML
// 1.0 document can hold, not even as a reference, so it never comes from the document itself.
constexpr XML_Char kNamespaceSeparator = '\x01';

// The name as the tree keeps it, URI and local name joined, in buffer when they had to be;
// namespaceLength is the length of the URI (0: in no namespace).
std::string_view joinedName(std::string_view raw, std::string& buffer, size_t& namespaceLength) {
    const size_t cut = raw.find(kNamespaceSeparator);
    if (cut == std::string_view::npos) {
        namespaceLength = 0;
        return raw;
    }
    namespaceLength = cut;
    buffer.assign(raw.substr(0, cut)).append(raw.substr(cut + 1));
    return buffer;
}

}  // namespace

// The parser's user data: the tree being built and the parser, so that a callback that fails
// can stop it. The only place where a tree travels as a void pointer.
struct KVX_DAVXMLTree::Callbacks {
    KVX_DAVXMLTree* tree;
    // Namespace mode: expat puts kNamespaceSeparator between an element's URI and its local
    // name, and the tree joins them with nothing between, keeping where the URI ends.
    // No encoding is forced; the document's declaration decides, UTF-8 by default. No external
    // entity handler is set and parameter entities stay unparsed (expat's defaults), so nothing
    // outside the body is ever read.
    XML_Parser parser = XML_ParserCreateNS(nullptr, kNamespaceSeparator);
    bool readable = parser != nullptr;  // out of memory: a tree without a root
    bool failed = false;

    explicit Callbacks(KVX_DAVXMLTree* building) : tree(building) {
        if (!parser) return;
        XML_SetUserData(parser, this);
        XML_SetStartElementHandler(parser, &xmltree_startelement);
        XML_SetEndElementHandler(parser, &xmltree_endelement);
        XML_SetCharacterDataHandler(parser, &xmltree_datahandler);
    }
    ~Callbacks() {
        if (parser) XML_ParserFree(parser);
    }
    Callbacks(const Callbacks&) = delete;
    Callbacks& operator=(const Callbacks&) = delete;

    // Hands bytes to expat; false once the body has proved unreadable. A whole body marked
    // final is cheapest: expat counts lines and columns after every piece that is not. XML_Parse
    // takes an int length, so longer input goes in parts, the last one carrying the mark.
    bool parse(const char* bytes, size_t length, bool final) {
        constexpr size_t kLargestPart = size_t{1} << 30;
        static_assert(kLargestPart <= INT_MAX);
        do {
            if (!readable || failed) return false;
            const size_t part = std::min(length, kLargestPart);
            length -= part;
            readable = XML_Parse(parser, bytes, static_cast<int>(part), final && length == 0) == XML_STATUS_OK;
            bytes += part;
        } while (length > 0);
        return readable && !failed;
    }

    // An exception must not unwind through expat's C frames: it stops the parse instead, and
    // the tree ends without a root like for any other unreadable body.
    template <class F>
    static void guarded(void* userData, F&& body) {
        auto* self = static_cast<Callbacks*>(userData);
        if (self->failed) return;
        try {
            body(*self->tree);
        } catch (...) {
            self->failed = true;
            XML_StopParser(self->parser, XML_FALSE);
        }
    }

    static void XMLCALL xmltree_startelement(void* userData, const XML_Char* name, const XML_Char** attributes) {
        guarded(userData, [&](KVX_DAVXMLTree& tree) { tree._startelement(name, attributes); });
    }
    static void XMLCALL xmltree_endelement(void* userData, const XML_Char* name) {
        guarded(userData, [&](KVX_DAVXMLTree& tree) { tree._endelement(name); });
    }
    static void XMLCALL xmltree_datahandler(void* userData, const XML_Char* bytes, int len) {
        guarded(userData, [&](KVX_DAVXMLTree& tree) { tree._data(bytes, len); });
    }
};

std::shared_ptr<KVX_DAVXMLTree> KVX_DAVXMLTree::treeWithXMLData(std::span<const uint8_t> data) {
    return treeWithXMLData(data, nullptr);
}

std::shared_ptr<KVX_DAVXMLTree> KVX_DAVXMLTree::treeWithXMLData(std::span<const uint8_t> data, ChildTaker taker) {
    std::shared_ptr<KVX_DAVXMLTree> tree(new KVX_DAVXMLTree());
    tree->_taker = std::move(taker);
    if (!tree->initWithXMLData(data)) return nullptr;
    return tree;
}

bool KVX_DAVXMLTree::initWithXMLData(std::span<const uint8_t> data) {
    _root.reset();
    Callbacks callbacks(this);
    finishParse(callbacks.parse(reinterpret_cast<const char*>(data.data()), data.size(), true));
    return true;
}

void KVX_DAVXMLTree::finishParse(bool readable) {
    // What a failed parse leaves behind: open elements hold no children yet (they get them
    // when they end), and ended ones free their subtrees without recursion.
    _stack.clear();
    _children.clear();
    _contentData.clear();
    _contentData.shrink_to_fit();
    _contentPending = false;
    _names.clear();
    _taker = nullptr;
    if (!readable) _root.reset();
}

KVX_DAVXMLTree::Parser::Parser(ChildTaker taker) : _tree(new KVX_DAVXMLTree()) {
    _tree->_taker = std::move(taker);
    _callbacks = std::make_unique<Callbacks>(_tree.get());
}

KVX_DAVXMLTree::Parser::~Parser() {
    if (_callbacks) _tree->finishParse(false);  // abandoned midway
}

bool KVX_DAVXMLTree::Parser::appendData(std::span<const uint8_t> piece) {
    return _callbacks && _callbacks->parse(reinterpret_cast<const char*>(piece.data()), piece.size(), false);
}

std::shared_ptr<KVX_DAVXMLTree> KVX_DAVXMLTree::Parser::finish() {
    if (_callbacks) {
        const bool readable = _callbacks->parse(nullptr, 0, true);
        _callbacks.reset();
        _tree->finishParse(readable);
    }
    return _tree;
}

const std::string* KVX_DAVXMLTree::sharedName(std::string_view name) {
    if (auto it = _names.find(name); it != _names.end()) return it->second;
    const std::string* shared = KVX_DAVXMLNode::sharedName(name);
    if (shared) _names.emplace(*shared, shared);
    return shared;
}

void KVX_DAVXMLTree::_startelement(const char* rawName, const char** attributes) {
    flushText();
    std::shared_ptr<KVX_DAVXMLNode> node;
    {  // the joined name lives in _nameBuffer, which the attributes' names use next
        size_t namespaceLength = 0;
        const std::string_view name = joinedName(rawName, _nameBuffer, namespaceLength);
        const std::string* shared = sharedName(name);
        node = shared ? KVX_DAVXMLNode::nodeWithSharedName(shared) : KVX_DAVXMLNode::nodeWithName(std::string(name));
        node->_namespaceLength = static_cast<uint32_t>(namespaceLength);
    }
    if (attributes && attributes[0]) {
        KVX_Dictionary dictionary;
        size_t ignored = 0;
        for (const char** pair = attributes; pair[0] && pair[1]; pair += 2)
            dictionary.setObject(KVX_Value(std::string(pair[1])), std::string(joinedName(pair[0], _nameBuffer, ignored)));
        node->setAttributes(std::move(dictionary));
    } else {
        node->_hasAttributeDictionary = true;  // empty, as for every parsed element
    }

    KVX_DAVXMLNode* element = node.get();
    // Only the document element opens with nothing open: expat refuses anything after it.
    if (_stack.empty())
        _root = std::move(node);
    else
        _children.push_back(std::move(node));
    _stack.push_back({element, _children.size()});
}

void KVX_DAVXMLTree::_endelement(const char*) {
    flushText();
    if (_stack.empty()) return;
    const OpenElement open = _stack.back();
    _stack.pop_back();
    const auto first = _children.begin() + static_cast<std::ptrdiff_t>(open.firstChild);
    open.node->_children.assign(std::make_move_iterator(first), std::make_move_iterator(_children.end()));
    _children.erase(first, _children.end());

    // A child of the document element, now complete, goes to the taker instead of the tree.
    if (_taker && _stack.size() == 1) {
        std::shared_ptr<KVX_DAVXMLNode> child = std::move(_children.back());
        _children.pop_back();
        _taker(child);
    }
}

void KVX_DAVXMLTree::_data(const char* bytes, int len) {
    if (len <= 0) return;
    _contentData.append(bytes, static_cast<size_t>(len));
    _contentPending = true;
}

void KVX_DAVXMLTree::flushText() {
    if (!_contentPending) return;
    _contentPending = false;
    // Text directly inside the document element is not kept when a taker takes its children.
    if (!_stack.empty() && !(_taker && _stack.size() == 1)) {
        auto text = KVX_DAVXMLNode::nodeWithSharedName(KVX_DAVXMLNode::textName());
        text->setContent(std::string(_contentData));  // sized to fit; the buffer keeps its room
        _children.push_back(std::move(text));
    }
    _contentData.clear();
}
