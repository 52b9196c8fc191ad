#include "dav/DAVXMLNode.h"

#include <iconv.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <unordered_set>

#include "dav/DAVXMLNSBag.h"
#include "platform/Format.h"

const char* const KVX_DAVXMLTextNodeName = "#TEXT";
const char* const KVX_DAVXMLCollectionNodeName = "DAV:collection";

namespace {

std::string textForm(const KVX_Value& value) {
    if (const std::string* s = value.string()) return *s;
    return value.isNone() ? std::string() : value.description();
}

// ' name="value"' for each attribute the bag can map, in key order.
std::string attributesString(const std::optional<KVX_Dictionary>& attributes, KVX_DAVXMLNSBag& bag) {
    std::string out;
    if (!attributes) return out;
    for (const auto& [name, value] : *attributes) {
        auto tag = bag.tagForNSTag(name);
        if (!tag) continue;
        out += KVX_format(" %@=\"%@\"", *tag, KVX_stringByXMLQuoting(textForm(value)));
    }
    return out;
}

// The text in another encoding; none when iconv does not know the name or a character has no
// form there.
std::shared_ptr<KVX_Data> encoded(const std::string& text, const std::string& ianaName) {
    iconv_t cd = iconv_open(ianaName.c_str(), "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
    std::vector<uint8_t> out(text.size() * 4 + 16);
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    char* at = reinterpret_cast<char*>(out.data());
    size_t outLeft = out.size();
    bool ok = iconv(cd, &in, &inLeft, &at, &outLeft) != static_cast<size_t>(-1) &&
              iconv(cd, nullptr, nullptr, &at, &outLeft) != static_cast<size_t>(-1);
    iconv_close(cd);
    if (!ok) return nullptr;
    out.resize(out.size() - outLeft);
    return KVX_Data::dataWithVector(std::move(out));
}

}  // namespace

// Names are shared through one table for the whole process, so that a listing of thousands of
// responses keeps no copy of its few names. The table is bounded, as a server may send a new
// name in every element: a name past the limits is kept by its node.
constexpr size_t kMostSharedNames = 4096;
constexpr size_t kLongestSharedName = 256;

const std::string* KVX_DAVXMLNode::sharedName(std::string_view name) {
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
    };
    struct Table {
        std::mutex lock;
        std::unordered_set<std::string, Hash, std::equal_to<>> names{std::string(KVX_DAVXMLTextNodeName),
                                                                      std::string()};
    };
    // Never destroyed: nodes in other static objects may be used until the very end.
    static Table& table = *new Table;
    std::lock_guard guard(table.lock);
    // Elements of an unordered set keep their address for as long as they are in it.
    if (auto it = table.names.find(name); it != table.names.end()) return &*it;
    if (table.names.size() >= kMostSharedNames || name.size() > kLongestSharedName) return nullptr;
    return &*table.names.emplace(name).first;
}

const std::string* KVX_DAVXMLNode::emptyName() {
    static const std::string* const name = sharedName("");
    return name;
}

const std::string* KVX_DAVXMLNode::textName() {
    static const std::string* const name = sharedName(KVX_DAVXMLTextNodeName);
    return name;
}

KVX_DAVXMLNode::KVX_DAVXMLNode() : _name(emptyName()) {}

std::shared_ptr<KVX_DAVXMLNode> KVX_DAVXMLNode::nodeWithName(std::string name,
                                                             std::optional<KVX_Dictionary> attributes) {
    auto node = std::make_shared<KVX_DAVXMLNode>(ConstructionKey(), emptyName());
    if (!node->initWithName(std::move(name), std::move(attributes))) return nullptr;
    return node;
}

std::shared_ptr<KVX_DAVXMLNode> KVX_DAVXMLNode::nodeWithSharedName(const std::string* name) {
    return std::make_shared<KVX_DAVXMLNode>(ConstructionKey(), name);
}

std::shared_ptr<KVX_DAVXMLNode> KVX_DAVXMLNode::collectionNode() {
    return nodeWithName(KVX_DAVXMLCollectionNodeName);
}

bool KVX_DAVXMLNode::initWithName(std::string name, std::optional<KVX_Dictionary> attributes) {
    setName(std::move(name));
    setAttributes(std::move(attributes));
    return true;
}

void KVX_DAVXMLNode::setName(std::string name) {
    if (const std::string* shared = sharedName(name)) {
        _name = shared;
        return;
    }
    if (!_rare) _rare = std::make_unique<Rare>();
    _rare->name = std::move(name);
    _name = &_rare->name;
}

void KVX_DAVXMLNode::setAttributes(std::optional<KVX_Dictionary> attributes) {
    _hasAttributeDictionary = attributes.has_value();
    if (attributes && !attributes->empty()) {
        if (!_rare) _rare = std::make_unique<Rare>();
        _rare->attributes = std::move(attributes);
    } else if (_rare) {
        _rare->attributes.reset();
    }
}

const std::optional<KVX_Dictionary>& KVX_DAVXMLNode::attributes() const {
    if (_rare && _rare->attributes) return _rare->attributes;
    static const std::optional<KVX_Dictionary> none;
    static const std::optional<KVX_Dictionary> empty{KVX_Dictionary()};
    return _hasAttributeDictionary ? empty : none;
}

KVX_DAVXMLNode::~KVX_DAVXMLNode() {
    // A child this node alone owns hands its own children to the list before it goes, so no
    // destructor below this one has anything left to free: the depth of the tree never becomes
    // the depth of the call stack.
    Children pending = std::move(_children);
    while (!pending.empty()) {
        std::shared_ptr<KVX_DAVXMLNode> node = std::move(pending.back());
        pending.pop_back();
        if (node && node.use_count() == 1) {
            for (auto& child : node->_children) pending.push_back(std::move(child));
            node->_children.clear();
        }
    }
}

void KVX_DAVXMLNode::addChild(std::shared_ptr<KVX_DAVXMLNode> child) {
    if (child) _children.push_back(std::move(child));
}

void KVX_DAVXMLNode::addChild(const KVX_Value& value) {
    if (value.isNone()) return;
    if (auto node = value.objectAs<KVX_DAVXMLNode>()) {
        addChild(std::move(node));
        return;
    }
    auto text = nodeWithName(KVX_DAVXMLTextNodeName);
    text->setContent(textForm(value));
    addChild(std::move(text));
}

void KVX_DAVXMLNode::setContent(std::string content) {
    if (_hasContent) return;
    _content = std::move(content);
    _hasContent = true;
}

// "#TEXT" is always shared, so no other copy of it exists.
bool KVX_DAVXMLNode::isTextNode() const { return _name == textName(); }

std::optional<size_t> KVX_DAVXMLNode::namespaceLength() const {
    if (_namespaceLength == kNamespaceLengthUnknown) return std::nullopt;
    return _namespaceLength;
}

std::string KVX_DAVXMLNode::content() const {
    if (isTextNode()) return KVX_stringByXMLQuoting(_content);
    std::string out;
    for (const auto& child : _children) out += child->KVX_xmlStringWithBag(nullptr);
    return out;
}

std::string KVX_DAVXMLNode::textContent() const {
    if (isTextNode()) return _content;
    // Most elements read this way (href, status, a property) hold one run of text.
    if (_children.empty()) return {};
    if (_children.size() == 1 && _children[0]->isTextNode()) return _children[0]->_content;
    std::string out;
    std::vector<const KVX_DAVXMLNode*> pending;
    auto pushChildren = [&](const KVX_DAVXMLNode& node) {
        for (auto it = node._children.rbegin(); it != node._children.rend(); ++it) pending.push_back(it->get());
    };
    pushChildren(*this);
    while (!pending.empty()) {
        const KVX_DAVXMLNode* node = pending.back();
        pending.pop_back();
        if (node->isTextNode()) out += node->_content;
        else pushChildren(*node);
    }
    return out;
}

std::shared_ptr<KVX_DAVXMLNode> KVX_DAVXMLNode::simpleTraverseWithPath(std::string_view path) const {
    static constexpr std::string_view kSeparator = "/@";
    std::vector<std::string> names;
    for (size_t start = 0;;) {
        size_t at = path.find(kSeparator, start);
        names.emplace_back(path.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + kSeparator.size();
    }
    return simpleTraverseWithPathArray(names, 0);
}

std::shared_ptr<KVX_DAVXMLNode> KVX_DAVXMLNode::simpleTraverseWithPathArray(const std::vector<std::string>& names,
                                                                          size_t pos) const {
    if (pos >= names.size())
        return std::const_pointer_cast<KVX_DAVXMLNode>(std::static_pointer_cast<const KVX_DAVXMLNode>(shared_from_this()));
    // Depth-first in document order; each frame remembers the next child to try, which is
    // where the search goes on when a namesake leads nowhere.
    struct Frame {
        const KVX_DAVXMLNode* node;
        size_t pos;
        size_t next;
    };
    std::vector<Frame> stack{{this, pos, 0}};
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.node->_children.size()) {
            stack.pop_back();
            continue;
        }
        const auto& child = frame.node->_children[frame.next++];
        if (*child->_name != names[frame.pos]) continue;
        if (frame.pos + 1 == names.size()) return child;
        stack.push_back({child.get(), frame.pos + 1, 0});
    }
    return nullptr;
}

std::string KVX_DAVXMLNode::KVX_xmlStringWithBag(KVX_DAVXMLNSBag* bag) const {
    if (isTextNode()) return KVX_stringByXMLQuoting(_content);
    std::shared_ptr<KVX_DAVXMLNSBag> ownBag;
    const bool outermost = bag == nullptr;
    if (outermost) {
        ownBag = KVX_DAVXMLNSBag::bag();
        bag = ownBag.get();
    }
    // A parsed element is written in the namespace its document gave it.
    auto tag = bag->tagForNSTag(*_name, namespaceLength());
    if (!tag) return {};
    std::string attributes = attributesString(this->attributes(), *bag);

    // The children, written with an explicit stack of open elements; an element whose name
    // cannot be mapped is left out with everything inside it.
    std::string inner;
    struct Frame {
        const KVX_DAVXMLNode* node;
        size_t next;
        std::string tag;
    };
    std::vector<Frame> stack{{this, 0, {}}};
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.node->_children.size()) {
            if (stack.size() > 1) inner += "</" + frame.tag + ">";
            stack.pop_back();
            continue;
        }
        const KVX_DAVXMLNode& child = *frame.node->_children[frame.next++];
        if (child.isTextNode()) {
            inner += KVX_stringByXMLQuoting(child._content);
            continue;
        }
        auto childTag = bag->tagForNSTag(*child._name, child.namespaceLength());
        if (!childTag) continue;
        std::string childAttributes = attributesString(child.attributes(), *bag);
        if (child._children.empty()) {
            inner += "<" + *childTag + childAttributes + "/>";
            continue;
        }
        inner += "<" + *childTag + childAttributes + ">";
        stack.push_back({&child, 0, std::move(*childTag)});
    }

    // The declarations only now, so that namespaces first met below are declared too.
    std::optional<std::string> declarations = outermost ? bag->allXMLNSAttributes() : std::nullopt;
    if (_children.empty()) {
        if (declarations) return KVX_format("<%@ %@%@/>", *tag, *declarations, attributes);
        return KVX_format("<%@%@/>", *tag, attributes);
    }
    if (declarations) return KVX_format("<%@ %@%@>%@</%@>", *tag, *declarations, attributes, inner, *tag);
    return KVX_format("<%@%@>%@</%@>", *tag, attributes, inner, *tag);
}

std::shared_ptr<KVX_Data> KVX_DAVXMLNode::dataUsingEncoding(KVX_StringEncoding encoding) const {
    auto name = KVX_IANACharSetNameFromEncoding(encoding);
    if (!name) return nullptr;
    std::string text = KVX_format("<?xml version=\"1.0\" encoding=\"%@\" ?>\n%@", *name, KVX_xmlStringWithBag(nullptr));
    if (encoding == KVX_StringEncodingUTF8) return KVX_Data::dataWithString(text);
    return encoded(text, *name);
}

std::string KVX_xmlStringWithBag(const KVX_Value& value, KVX_DAVXMLNSBag* bag) {
    if (auto node = value.objectAs<KVX_DAVXMLNode>()) return node->KVX_xmlStringWithBag(bag);
    return KVX_stringByXMLQuoting(textForm(value));
}
