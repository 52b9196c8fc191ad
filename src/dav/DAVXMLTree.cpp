#include "dav/DAVXMLTree.h"

#include <expat.h>

#include <algorithm>
#include <climits>

// Before 2.4 expat had no limit on entity amplification ("billion laughs").
#if XML_MAJOR_VERSION < 2 || (XML_MAJOR_VERSION == 2 && XML_MINOR_VERSION < 4)
#error "SelvarKit needs expat 2.4 or later"
#endif

// The parser's user data: the tree being built and the parser, so that a callback that fails
// can stop it. The only place where a tree travels as a void pointer.
struct KVX_DAVXMLTree::Callbacks {
    KVX_DAVXMLTree* tree;
    XML_Parser parser;
    bool failed = false;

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
    std::shared_ptr<KVX_DAVXMLTree> tree(new KVX_DAVXMLTree());
    if (!tree->initWithXMLData(data)) return nullptr;
    return tree;
}

bool KVX_DAVXMLTree::initWithXMLData(std::span<const uint8_t> data) {
    _root.reset();
    _stack.clear();
    _contentData.reset();

    // Namespace mode with NUL as separator: URI and local name are joined with nothing between.
    // No encoding is forced; the document's declaration decides, UTF-8 by default. No external
    // entity handler is set and parameter entities stay unparsed (expat's defaults), so nothing
    // outside the body is ever read.
    Callbacks callbacks{this, XML_ParserCreateNS(nullptr, '\0')};
    if (!callbacks.parser) return true;  // out of memory: a tree without a root
    XML_SetUserData(callbacks.parser, &callbacks);
    XML_SetStartElementHandler(callbacks.parser, &Callbacks::xmltree_startelement);
    XML_SetEndElementHandler(callbacks.parser, &Callbacks::xmltree_endelement);
    XML_SetCharacterDataHandler(callbacks.parser, &Callbacks::xmltree_datahandler);

    // The whole body at once, marked final. XML_Parse takes an int length, so a body beyond
    // that is handed over in pieces, the last one final.
    constexpr size_t kLargestPiece = size_t{1} << 30;
    static_assert(kLargestPiece <= INT_MAX);
    const char* bytes = reinterpret_cast<const char*>(data.data());
    size_t left = data.size();
    bool parsed;
    do {
        size_t length = std::min(left, kLargestPiece);
        left -= length;
        parsed = XML_Parse(callbacks.parser, bytes, static_cast<int>(length), left == 0) == XML_STATUS_OK;
        bytes += length;
    } while (parsed && left > 0);
    XML_ParserFree(callbacks.parser);

    // Innermost first, so that each open element is released while its parent still holds it.
    while (!_stack.empty()) _stack.pop_back();
    _contentData.reset();
    if (!parsed || callbacks.failed) _root.reset();
    return true;
}

void KVX_DAVXMLTree::_startelement(const char* name, const char** attributes) {
    KVX_Dictionary dictionary;
    for (const char** pair = attributes; pair && pair[0] && pair[1]; pair += 2)
        dictionary.setObject(KVX_Value(std::string(pair[1])), pair[0]);
    auto node = KVX_DAVXMLNode::nodeWithName(name, std::move(dictionary));
    if (!_root) {
        _root = node;
    } else if (!_stack.empty()) {
        flushText();
        _stack.back()->addChild(node);
    }
    _stack.push_back(std::move(node));
}

void KVX_DAVXMLTree::_endelement(const char* name) {
    flushText();
    if (!_stack.empty()) _stack.pop_back();
}

void KVX_DAVXMLTree::_data(const char* bytes, int len) {
    if (len <= 0) return;
    if (!_contentData) {
        _contentData.emplace();
        _contentData->reserve(static_cast<size_t>(len));
    }
    _contentData->append(bytes, static_cast<size_t>(len));
}

void KVX_DAVXMLTree::flushText() {
    if (!_contentData) return;
    if (!_stack.empty()) {
        auto text = KVX_DAVXMLNode::nodeWithName(KVX_DAVXMLTextNodeName);
        text->setContent(std::move(*_contentData));
        _stack.back()->addChild(std::move(text));
    }
    _contentData.reset();
}
