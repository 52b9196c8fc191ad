// An untrusted response body through the XML tree: parse, walk, write, and parse again.
// Whatever a parsed tree writes must be well-formed XML again, with or without a caller's bag,
// and in every encoding it can be written in.
#include <span>
#include <string>

#include "FuzzSupport.h"
#include "dav/DAVXMLNSBag.h"
#include "dav/DAVXMLNode.h"
#include "dav/DAVXMLTree.h"

using selvarkit_fuzz::require;

namespace {

bool parses(std::string_view xml) {
    auto tree = KVX_DAVXMLTree::treeWithXMLData(
        std::span(reinterpret_cast<const uint8_t*>(xml.data()), xml.size()));
    return tree && tree->root();
}

void walk(const KVX_DAVXMLNode& root) {
    (void)root.textContent();
    (void)root.content();
    for (const char* path : {"DAV:response/@DAV:href", "DAV:response/@DAV:propstat/@DAV:prop/@DAV:getetag",
                             "DAV:propstat/@DAV:status", "DAV:lockdiscovery/@DAV:activelock/@DAV:locktoken/@DAV:href",
                             "params/@param/@value", "", "/@", "/@/@"})
        (void)root.simpleTraverseWithPath(path);
    // A path made of the names actually there, so deep matches happen too.
    // A name holding "/@" (a namespace URI may) would split into two steps: no such path.
    std::string path;
    bool splittable = true;
    for (const KVX_DAVXMLNode* node = &root; !node->children().empty(); node = node->children().back().get()) {
        const std::string& name = node->children().back()->name();
        if (name.find("/@") != std::string::npos) splittable = false;
        if (!path.empty()) path += "/@";
        path += name;
    }
    if (splittable && !path.empty()) require(root.simpleTraverseWithPath(path) != nullptr, "a path of existing names is found");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto tree = KVX_DAVXMLTree::treeWithXMLData(std::span(data, size));
    require(tree != nullptr, "treeWithXMLData always gives a tree");
    const auto& root = tree->root();
    if (!root) return 0;
    walk(*root);

    // As the outermost element: its own bag, declarations on the root.
    std::string whole = root->KVX_xmlStringWithBag(nullptr);
    if (!whole.empty()) require(parses(whole), "a written tree parses back");

    // With a caller's bag: no declarations inside, so the bag's go on a wrapper.
    auto bag = KVX_DAVXMLNSBag::bag();
    std::string inner = root->KVX_xmlStringWithBag(bag.get());
    if (!inner.empty()) {
        auto declarations = bag->allXMLNSAttributes();
        std::string wrapped = "<wrapper" + (declarations ? " " + *declarations : std::string()) + ">" + inner + "</wrapper>";
        require(parses(wrapped), "a tree written with a bag parses back under the bag's declarations");
    }

    for (KVX_StringEncoding encoding : {KVX_StringEncodingUTF8, KVX_StringEncodingISOLatin1, KVX_StringEncodingUTF16}) {
        auto encoded = root->dataUsingEncoding(encoding);
        if (!encoded || whole.empty()) continue;
        auto again = KVX_DAVXMLTree::treeWithXMLData(*encoded);
        require(again && again->root(), "a written tree parses back in the encoding it was written in");
    }
    return 0;
}
