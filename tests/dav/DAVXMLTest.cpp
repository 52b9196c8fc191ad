/*
 * Checks the path of an XML body from bytes to a tree of named nodes and back to text, and the
 * namespace bag that hands out prefixes for writing. Parsed trees are rendered as one line and
 * compared with a table of expected lines; trees built by hand are serialised and compared the
 * same way. Very deep trees run on a thread with a small stack to show that parsing, walking and
 * freeing do not recurse. The bag tests share one process-wide namespace registry, so what one
 * case registers stays visible to the later ones.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dav/DAVXMLNSBag.h"
#include "dav/DAVXMLNode.h"
#include "dav/DAVXMLTree.h"
#include "platform/Log.h"

namespace {

using Node = std::shared_ptr<KVX_DAVXMLNode>;

// The length comes from the view, not from a terminator, so a body with a NUL byte in it reaches
// the parser whole.
std::shared_ptr<KVX_DAVXMLTree> parse(std::string_view body) {
    return KVX_DAVXMLTree::treeWithXMLData(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

// Escapes line ends, quotes and backslashes so that white space in a text node stays visible on
// one line: the text "2" with its own quotes renders as "\"2\"".
std::string quotedText(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\n') out += "\\n";
        else if (c == '"' || c == '\\') out += {'\\', c};
        else out += c;
    }
    return out + "\"";
}

// One line per tree: 'DAV:a{k=v}["text" DAV:b]'.
std::string render(const Node& node) {
    // A null node has a rendering too, so a lookup that finds nothing can be compared like any
    // other result.
    if (!node) return "(none)";
    if (node->name() == KVX_DAVXMLTextNodeName) return quotedText(node->textContent());
    std::string out = node->name();
    if (node->attributes() && !node->attributes()->empty()) {
        out += "{";
        // Attributes appear in the dictionary's order, not the document's: a body that gives V:k
        // before plain still renders as {plain=2 urn:v:k=1&}.
        for (const auto& [name, value] : *node->attributes())
            out += (out.back() == '{' ? "" : " ") + name + "=" + value.stringValue();
        out += "}";
    }
    if (node->childrenCount()) {
        out += "[";
        // This recurses once per level, so the deep-tree test must not render a whole tree, only
        // its innermost node.
        for (const auto& child : node->children()) out += (out.back() == '[' ? "" : " ") + render(child);
        out += "]";
    }
    return out;
}

// A rejected body still yields a tree object; only its root is null. That is why the root is
// tested here and the tree is not.
std::string renderBody(std::string_view body) {
    auto tree = parse(body);
    return tree->root() ? render(tree->root()) : "(no root)";
}

// Children may be nodes, strings or numbers, since each is passed on as a KVX_Value. Leaving
// attributes out passes no dictionary at all, which is not the same as passing an empty one.
Node element(std::string name, std::vector<KVX_Value> children = {},
             std::optional<KVX_Dictionary> attributes = std::nullopt) {
    auto node = KVX_DAVXMLNode::nodeWithName(std::move(name), std::move(attributes));
    for (const auto& child : children) node->addChild(child);
    return node;
}

// A text node is an ordinary node under a reserved name, with its characters held as content
// instead of in children.
Node text(std::string content) {
    auto node = KVX_DAVXMLNode::nodeWithName(KVX_DAVXMLTextNodeName);
    node->setContent(std::move(content));
    return node;
}

std::string orNone(const std::optional<std::string>& s) { return s ? *s : "(none)"; }

std::string repeated(std::string_view piece, size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Runs body on a thread with a small stack, so that a walk that recurses once per level of a
// deep tree overflows whatever the limits of the test's own thread.
void onSmallStack(std::function<void()> body) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // 2 << 20 is 2 MiB, about 21 bytes for each level of a tree 100000 deep, far less than one
    // call frame per level would need.
    pthread_attr_setstacksize(&attributes, 2 << 20);
    pthread_t thread;
    // pthread_create takes a plain function pointer, which only a lambda without captures converts
    // to, so the body travels through the void pointer. It is passed by address and stays alive
    // because the join below waits for the thread.
    auto run = [](void* argument) -> void* {
        (*static_cast<std::function<void()>*>(argument))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, run, &body), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

// The body is a std::string because one case holds a NUL byte: "<a>\0</a>" is 3 + 1 + 4 = 8 bytes,
// and a C string would end after the first tag.
struct BodyCase {
    const char* name;
    std::string body;
    std::string expected;
};

TEST(DAVXMLTreeTest, ParsesBodiesIntoNamedNodesAndTextRuns) {
    // The cases fall into three groups. Well-formed bodies show that names are expanded to
    // namespace plus local name and that neighbouring text, entities and CDATA join into one run.
    // References to external entities are skipped, so "[&e;]" leaves "[]" and nothing of the file.
    // Malformed bodies lose the whole tree, not just the broken part. The last two are small
    // bodies that expand hugely: &l9; stands for 10^9 copies of "lol", and 20000 references to a
    // 100000-byte entity make 2 * 10^9 bytes from about 200 KB.
    const BodyCase cases[] = {
        {"white space between elements is text", "<D:a xmlns:D=\"DAV:\">\n  <D:b>x</D:b>\n</D:a>",
         R"(DAV:a["\n  " DAV:b["x"] "\n"])"},
        {"pieces of one run join", "<a>1&amp;2<b/>3</a>", R"(a["1&2" b "3"])"},
        {"comments and instructions are no boundary", "<a>x<!-- c -->y<?pi z?>&#x41;<![CDATA[<&>]]></a>",
         R"(a["xyA<&>"])"},
        {"default namespace ending in a slash", "<p xmlns=\"http://ns.example/props/\"><q/></p>",
         "http://ns.example/props/p[http://ns.example/props/q]"},
        {"prefix does not matter", "<Z:a xmlns:Z=\"DAV:\"><y:b xmlns:y=\"DAV:\"/></Z:a>", "DAV:a[DAV:b]"},
        {"attributes by full name, declarations left out",
         "<D:a xmlns:D=\"DAV:\" xmlns:V=\"urn:v:\" V:k=\"1&amp;\" plain=\"2\"/>", "DAV:a{plain=2 urn:v:k=1&}"},
        {"no namespace", "<params><param><value>7</value></param></params>", R"(params[param[value["7"]]])"},
        {"declared encoding", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xe9</a>", "a[\"\xc3\xa9\"]"},
        {"UTF-8 by default", "<a>\xc3\xa9</a>", "a[\"\xc3\xa9\"]"},
        {"internal entity", "<!DOCTYPE a [<!ENTITY e \"<b>in</b>\">]><a>&e;</a>", R"(a[b["in"]])"},
        {"external entity never read", "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>[&e;]</a>",
         R"(a["[]"])"},
        {"external parameter entity never read",
         "<!DOCTYPE a [<!ENTITY % p SYSTEM \"file:///etc/passwd\"> %p;]><a>x</a>", R"(a["x"])"},
        {"external DTD never read", "<!DOCTYPE a SYSTEM \"file:///etc/passwd\"><a/>", "a"},
        {"truncated", "<D:a xmlns:D=\"DAV:\"><D:b>", "(no root)"},
        {"empty", "", "(no root)"},
        {"white space only", " \n", "(no root)"},
        {"not XML", "HTTP/1.1 500 Internal Server Error", "(no root)"},
        {"mismatched tags", "<a><b></a></b>", "(no root)"},
        {"junk after the root", "<a/><b/>", "(no root)"},
        {"unbound prefix", "<D:a/>", "(no root)"},
        {"duplicate attribute by namespace", "<a xmlns:p=\"u:\" xmlns:q=\"u:\" p:x=\"1\" q:x=\"2\"/>", "(no root)"},
        {"malformed UTF-8", "<a>\xff</a>", "(no root)"},
        {"NUL byte", std::string("<a>\0</a>", 8), "(no root)"},
        {"unknown encoding", "<?xml version=\"1.0\" encoding=\"x-unknown\"?><a/>", "(no root)"},
        {"undefined entity", "<a>&nope;</a>", "(no root)"},
        {"billion laughs",
         "<!DOCTYPE a [<!ENTITY l0 \"lol\">"
         "<!ENTITY l1 \"&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;\">"
         "<!ENTITY l2 \"&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;\">"
         "<!ENTITY l3 \"&l2;&l2;&l2;&l2;&l2;&l2;&l2;&l2;&l2;&l2;\">"
         "<!ENTITY l4 \"&l3;&l3;&l3;&l3;&l3;&l3;&l3;&l3;&l3;&l3;\">"
         "<!ENTITY l5 \"&l4;&l4;&l4;&l4;&l4;&l4;&l4;&l4;&l4;&l4;\">"
         "<!ENTITY l6 \"&l5;&l5;&l5;&l5;&l5;&l5;&l5;&l5;&l5;&l5;\">"
         "<!ENTITY l7 \"&l6;&l6;&l6;&l6;&l6;&l6;&l6;&l6;&l6;&l6;\">"
         "<!ENTITY l8 \"&l7;&l7;&l7;&l7;&l7;&l7;&l7;&l7;&l7;&l7;\">"
         "<!ENTITY l9 \"&l8;&l8;&l8;&l8;&l8;&l8;&l8;&l8;&l8;&l8;\">]><a>&l9;</a>",
         "(no root)"},
        {"quadratic blow-up",
         "<!DOCTYPE a [<!ENTITY big \"" + repeated("x", 100000) + "\">]><a>" + repeated("&big;", 20000) + "</a>",
         "(no root)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(renderBody(c.body), c.expected);
    }
}

// A joined name alone cannot tell "plain" in "urn:x" from "xplain" in "urn:"; a parsed element
// knows where its namespace ends, as its document declared it.
TEST(DAVXMLTreeTest, ParsedElementsKnowWhereTheirNamespaceEnds) {
    // A namespaceLength of 0 says the element is known to have no namespace, while an absent value
    // says nobody knows where the split is.
    struct Case {
        const char* body;
        std::string name;
        std::optional<size_t> namespaceLength;
    };
    // The first two bodies give the same joined name, "urn:xplain", and differ only in the length:
    // 5 for "urn:x" and 4 for "urn:". The third has a namespace without a closing separator, and 7
    // + 11 + 3 = 21 characters.
    const Case cases[] = {
        {"<a xmlns:x=\"urn:x\"><x:plain/></a>", "urn:xplain", 5},
        {"<a xmlns:x=\"urn:\"><x:xplain/></a>", "urn:xplain", 4},
        {"<a><b xmlns=\"http://example.com/ns\"/></a>", "http://example.com/nsb", 21},
        {"<a xmlns:D=\"DAV:\"><D:getetag/></a>", "DAV:getetag", 4},
        {"<a><plain/></a>", "plain", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto tree = parse(c.body);
        ASSERT_TRUE(tree->root());
        ASSERT_EQ(tree->root()->childrenCount(), 1u);
        const auto& child = tree->root()->children().front();
        EXPECT_EQ(child->name(), c.name);
        EXPECT_EQ(child->namespaceLength(), c.namespaceLength);
    }
    EXPECT_EQ(KVX_DAVXMLNode::nodeWithName("urn:xplain")->namespaceLength(), std::nullopt) << "made here: unknown";

    // And is written back in it, where the name alone would be split at its last ":" or "/".
    auto tree = parse("<v xmlns:x=\"urn:x\"><x:v1><x:a>1</x:a><b xmlns=\"urn:a:b\"/></x:v1></v>");
    ASSERT_TRUE(tree->root());
    // Split at its last separator, "urn:a:bb" would be "bb" in "urn:a:"; the recorded length of 7
    // makes it "b" in "urn:a:b". The root v has a bare name and does not appear, because content()
    // writes the children only.
    EXPECT_EQ(tree->root()->content(), "<x0:v1 xmlns:x0=\"urn:x\" xmlns:x1=\"urn:a:b\"><x0:a>1</x0:a><x1:b/></x0:v1>");
}

TEST(DAVXMLTreeTest, AHugeTextDeliveredInPiecesIsOneTextNode) {
    // expat hands this over in many callbacks: at every line end, entity and CDATA section.
    const std::string line = "0123456789 &amp; &#233; <![CDATA[<raw>]]>\n";
    // Each line comes out as 22 bytes, the character reference giving the two-byte é, so 1 << 18 =
    // 262144 lines make 5767168 bytes in a single node.
    const std::string expected = repeated("0123456789 & \xc3\xa9 <raw>\n", 1 << 18);
    auto tree = parse("<D:a xmlns:D=\"DAV:\">" + repeated(line, 1 << 18) + "</D:a>");
    ASSERT_TRUE(tree->root());
    ASSERT_EQ(tree->root()->childrenCount(), 1u);
    const auto& run = tree->root()->children()[0];
    EXPECT_EQ(run->name(), KVX_DAVXMLTextNodeName);
    // Compared inside EXPECT_TRUE so that a failure reports the size instead of printing two texts
    // of several megabytes.
    EXPECT_TRUE(run->textContent() == expected) << "a text of " << run->textContent().size() << " bytes";
}

TEST(DAVXMLTreeTest, DeepDocumentsNeedNoStack) {
    constexpr size_t kDepth = 100000;
    const std::string open = "<x0:a>", close = "</x0:a>";
    // The namespace is declared on the outermost element only, which leaves kDepth - 1 plain
    // opening tags but kDepth closing ones.
    const std::string written = "<x0:a xmlns:x0=\"DAV:\">" + repeated(open, kDepth - 1) + "&lt;" +
                                repeated(close, kDepth);
    onSmallStack([&] {
        auto tree = parse("<D:a xmlns:D=\"DAV:\">" + repeated("<D:a>", kDepth - 1) + "&lt;" +
                          repeated("</D:a>", kDepth));
        // An ASSERT in here returns from the lambda alone; the thread then ends normally and is
        // joined.
        ASSERT_TRUE(tree->root());
        // The count starts at 1 for the root and stops at the innermost element, whose only child
        // is the text node and so has another name.
        size_t depth = 1;
        for (Node n = tree->root(); n->childrenCount() && n->children()[0]->name() == "DAV:a"; n = n->children()[0])
            ++depth;
        EXPECT_EQ(depth, kDepth);
        EXPECT_EQ(tree->root()->textContent(), "<");
        EXPECT_TRUE(tree->root()->description() == written);
        // content() leaves the root's own tags out. The declaration moves to its child, followed
        // by kDepth - 2 plain opening tags and kDepth - 1 closing ones.
        EXPECT_TRUE(tree->root()->content() ==
                    "<x0:a xmlns:x0=\"DAV:\">" + repeated(open, kDepth - 2) + "&lt;" + repeated(close, kDepth - 1));

        // A path starts at the receiver's children, so the root is no step. One name here and
        // kDepth - 2 more from the loop make 99999 steps, which end at the innermost element.
        std::string path = "DAV:a";
        for (size_t i = 2; i < kDepth; ++i) path += "/@DAV:a";
        auto innermost = tree->root()->simpleTraverseWithPath(path);
        ASSERT_TRUE(innermost);
        EXPECT_EQ(render(innermost), R"(DAV:a["<"])");

        auto again = parse(written);  // the written form reads back
        ASSERT_TRUE(again->root());
        EXPECT_EQ(again->root()->textContent(), "<");
        // A truncated deep body is dropped with everything built so far.
        EXPECT_FALSE(parse(repeated("<a>", kDepth))->root());
    });
}

TEST(DAVXMLNodeTest, DeepBuiltTreesAreFreedWithoutRecursionAndSharedSubtreesSurvive) {
    onSmallStack([] {
        // Builds a chain of 200000 elements below the root and keeps a second reference to the one
        // made at i = 100000, with 99999 more below it.
        Node root = element("DAV:a");
        Node kept;
        Node at = root;
        for (int i = 0; i < 200000; ++i) {
            Node child = element("DAV:a");
            at->addChild(child);
            at = child;
            if (i == 100000) kept = child;
        }
        at->addChild("end");
        // This local still refers to the deepest node. Once it is dropped, the chain above kept is
        // owned through root alone, and resetting root frees that part in one go.
        at.reset();
        root.reset();
        ASSERT_TRUE(kept);
        // The text added at the very bottom proves that the lower half is still linked. That half
        // is freed when kept goes out of scope, again on the small stack.
        EXPECT_EQ(kept->textContent(), "end");  // the subtree someone else holds is intact
    });
}

TEST(DAVXMLNodeTest, ContentAndTextContent) {
    struct Case {
        const char* body;
        const char* content;
        const char* textContent;
    };
    // content() is markup and textContent() is plain characters. An element that cannot be written
    // vanishes from content() with everything in it, while textContent() still walks through it:
    // in the last body, "xyz" keeps the x and y inside b, but the content is only "z".
    const Case cases[] = {
        // "b" has a bare name, which cannot be written.
        {"<a>1&amp;2<b/>3</a>", "1&amp;23", "1&23"},
        {"<a/>", "", ""},
        {"<D:prop xmlns:D=\"DAV:\"><D:owner><D:href>x&lt;</D:href></D:owner>t\"</D:prop>",
         "<x0:owner xmlns:x0=\"DAV:\"><x0:href>x&lt;</x0:href></x0:owner>t&quot;", "x<t\""},
        // Each child is a fragment of its own: prefixes start again from x0.
        {"<D:p xmlns:D=\"DAV:\" xmlns:U=\"urn:u:\"><U:a/><D:b>1</D:b></D:p>",
         "<x0:a xmlns:x0=\"urn:u:\"/><x0:b xmlns:x0=\"DAV:\">1</x0:b>", "1"},
        {"<a><b>x<c>y</c></b><d/>z</a>", "z", "xyz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto tree = parse(c.body);
        ASSERT_TRUE(tree->root());
        EXPECT_EQ(tree->root()->content(), c.content);
        EXPECT_EQ(tree->root()->textContent(), c.textContent);
    }
    // On a text node both calls return its own characters, escaped by content() and unchanged by
    // textContent().
    EXPECT_EQ(text("a<&>\"b")->content(), "a&lt;&amp;&gt;&quot;b");
    EXPECT_EQ(text("a<&>\"b")->textContent(), "a<&>\"b");
}

TEST(DAVXMLNodeTest, SetContentKeepsTheFirst) {
    auto node = text("first");
    node->setContent("second");
    EXPECT_EQ(node->textContent(), "first");
}

TEST(DAVXMLNodeTest, SimpleTraverseWithPath) {
    auto tree = parse(
        "<D:response xmlns:D=\"DAV:\" xmlns:Z=\"http://ns.example/z/\">"
        "<D:href>/f</D:href>"
        "<D:propstat><D:prop><D:displayname>f</D:displayname></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
        "<D:propstat><D:prop><D:getetag>\"2\"</D:getetag><Z:x>z</Z:x></D:prop></D:propstat>"
        "</D:response>");
    ASSERT_TRUE(tree->root());
    const std::pair<const char*, const char*> cases[] = {
        {"DAV:propstat/@DAV:prop/@DAV:getetag", R"(DAV:getetag["\"2\""])"},  // only the second has it
        {"DAV:propstat/@DAV:prop/@DAV:displayname", R"(DAV:displayname["f"])"},
        {"DAV:propstat/@DAV:prop/@http://ns.example/z/x", R"(http://ns.example/z/x["z"])"},
        {"DAV:propstat/@DAV:status", R"(DAV:status["HTTP/1.1 200 OK"])"},
        {"DAV:href", R"(DAV:href["/f"])"},
        {"DAV:propstat/@DAV:prop/@DAV:missing", "(none)"},
        {"DAV:response/@DAV:href", "(none)"},  // the receiver's own name is no step
        {"dav:href", "(none)"},
        {"DAV:href/@", "(none)"},
        {"/@DAV:href", "(none)"},
        {"", "(none)"},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(render(tree->root()->simpleTraverseWithPath(path)), expected);
    }
    // The second argument is the step to start from. Index 1 is past the end of a one-name path,
    // so no step is left and the receiver itself is the result.
    EXPECT_EQ(tree->root()->simpleTraverseWithPathArray({"DAV:href"}, 1), tree->root());
}

TEST(DAVXMLNodeTest, Serialisation) {
    // One attribute has a namespace and one has none; only the first can be given a prefix, so
    // "bare" is missing from the expected text.
    KVX_Dictionary attributes{{"DAV:k", KVX_Value("v\"&<")}, {"bare", KVX_Value("left out")}};
    auto withContent = element("DAV:href");
    withContent->setContent("never written");
    // Prefixes are numbered in the order namespaces are met: the element, then its attributes,
    // then its descendants, with all declarations on the outermost tag. A name that cannot be
    // written gives an empty string for the top element; further down, it drops that subtree and
    // its namespaces, so "urn:hidden:" is not declared.
    const std::vector<std::tuple<const char*, Node, std::string>> cases = {
        {"escaped text", element("DAV:prop", {element("DAV:displayname", {text("a<b")})}),
         R"(<x0:prop xmlns:x0="DAV:"><x0:displayname>a&lt;b</x0:displayname></x0:prop>)"},
        {"no children", KVX_DAVXMLNode::collectionNode(), R"(<x0:collection xmlns:x0="DAV:"/>)"},
        {"namespaces met below are declared on top, in prefix order",
         element("DAV:propertyupdate",
                 {element("DAV:set", {element("DAV:prop", {element("urn:a:x", {text("1")}),
                                                          element("http://ns.example/p/y")})})}),
         R"(<x0:propertyupdate xmlns:x0="DAV:" xmlns:x1="urn:a:" xmlns:x2="http://ns.example/p/">)"
         R"(<x0:set><x0:prop><x1:x>1</x1:x><x2:y/></x0:prop></x0:set></x0:propertyupdate>)"},
        {"element, then attributes, then descendants", element("urn:e:a", {element("DAV:b")}, attributes),
         R"(<x0:a xmlns:x0="urn:e:" xmlns:x1="DAV:" x1:k="v&quot;&amp;&lt;"><x1:b/></x0:a>)"},
        {"plain values are escaped text", element("DAV:getcontentlength", {KVX_Value(42), KVX_Value("&")}),
         R"(<x0:getcontentlength xmlns:x0="DAV:">42&amp;</x0:getcontentlength>)"},
        {"an element's own content is not written", withContent, R"(<x0:href xmlns:x0="DAV:"/>)"},
        {"a text node alone", text("<&>"), "&lt;&amp;&gt;"},
        {"bare name", element("plain", {element("DAV:href")}), ""},
        {"a subtree that cannot be written leaves no declaration",
         element("DAV:prop", {element("plain", {element("urn:hidden:q")}), text("t")}),
         R"(<x0:prop xmlns:x0="DAV:">t</x0:prop>)"},
        {"namespace URI is escaped", element("urn:a\"<b:c"), R"(<x0:c xmlns:x0="urn:a&quot;&lt;b:"/>)"},
        {"empty local name", element("DAV:"), ""},
        {"local name with a space", element("DAV:a b"), ""},
        {"local name with markup", element("DAV:a><x"), ""},
        {"local name starting with a digit", element("urn:n:1a"), ""},
        {"a colon in the rest splits there", element("DAV:a:b"), R"(<x0:b xmlns:x0="DAV:a:"/>)"},
        {"namespace with a control character", element("urn:a\nb:c"), ""},
        {"non-ASCII local name", element("urn:n:\xc3\xa9t\xc3\xa9"), "<x0:\xc3\xa9t\xc3\xa9 xmlns:x0=\"urn:n:\"/>"},
    };
    for (const auto& [name, node, expected] : cases) {
        SCOPED_TRACE(name);
        // With no bag given, the node must declare its own prefixes, which makes the result the
        // same as description().
        EXPECT_EQ(node->KVX_xmlStringWithBag(nullptr), expected);
        EXPECT_EQ(node->description(), expected);
    }
}

TEST(DAVXMLNodeTest, WritingIntoAGivenBagLeavesTheDeclarationsToTheCaller) {
    auto bag = KVX_DAVXMLNSBag::bag();
    // Asking for this tag first gives x0 to "urn:given:", so "DAV:" becomes x1 although it belongs
    // to the outermost element written below.
    EXPECT_EQ(orNone(bag->tagForNSTag("urn:given:outer")), "x0:outer");
    auto node = element("DAV:prop", {element("urn:given:y"), element("DAV:href", {text("h")})});
    EXPECT_EQ(node->KVX_xmlStringWithBag(bag.get()), "<x1:prop><x0:y/><x1:href>h</x1:href></x1:prop>");
    // The declarations have to be fetched after writing, because writing added "DAV:" to the bag.
    // Fetched earlier, they would lack x1 and the fragment would have an unbound prefix.
    EXPECT_EQ(orNone(bag->allXMLNSAttributes()), R"(xmlns:x0="urn:given:" xmlns:x1="DAV:")");
    EXPECT_EQ(KVX_xmlStringWithBag(KVX_Value("a<b"), bag.get()), "a&lt;b");
    EXPECT_EQ(KVX_xmlStringWithBag(KVX_Value(node), nullptr), node->description());
}

TEST(DAVXMLNodeTest, WrittenDocumentsReadBackToTheSameTree) {
    const std::pair<std::string, std::string> cases[] = {
        {"<D:multistatus xmlns:D=\"DAV:\" xmlns:Z=\"http://ns.example/z/\"><D:response>"
         "<D:href>/a&amp;b</D:href><Z:x Z:attr=\"1&quot;\">t &lt; u</Z:x></D:response></D:multistatus>",
         "<x0:multistatus xmlns:x0=\"DAV:\" xmlns:x1=\"http://ns.example/z/\"><x0:response>"
         "<x0:href>/a&amp;b</x0:href><x1:x x1:attr=\"1&quot;\">t &lt; u</x1:x></x0:response></x0:multistatus>"},
        {"<a:x xmlns:a=\"urn:one:\" xmlns:b=\"urn:two:\"><b:y>\n <a:z/>\n</b:y></a:x>",
         "<x0:x xmlns:x0=\"urn:one:\" xmlns:x1=\"urn:two:\"><x1:y>\n <x0:z/>\n</x1:y></x0:x>"},
        {"<p xmlns=\"http://ns.example/q/\"><r>\xc3\xa9</r></p>",
         "<x0:p xmlns:x0=\"http://ns.example/q/\"><x0:r>\xc3\xa9</x0:r></x0:p>"},
    };
    // Prefixes change on the way (D becomes x0), so the written text is checked against a fixed
    // string, and the tree is checked by parsing that string and comparing renderings, which hold
    // full names. White space between elements must survive as well.
    for (const auto& [body, written] : cases) {
        SCOPED_TRACE(body);
        auto tree = parse(body);
        ASSERT_TRUE(tree->root());
        EXPECT_EQ(tree->root()->description(), written);
        EXPECT_EQ(renderBody(written), render(tree->root()));
    }
}

TEST(DAVXMLNodeTest, DataUsingEncoding) {
    auto node = element("DAV:displayname", {text("\xc3\xa9")});
    // The same é is two bytes in UTF-8 and the single byte E9 in Latin-1, and the XML declaration
    // names the encoding used. A character the encoding lacks gives no data at all instead of a
    // substitute, as does an invalid encoding.
    const std::tuple<const char*, KVX_StringEncoding, std::optional<std::string>> cases[] = {
        {"UTF-8", KVX_StringEncodingUTF8,
         "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<x0:displayname xmlns:x0=\"DAV:\">\xc3\xa9</x0:displayname>"},
        {"Latin-1", KVX_StringEncodingISOLatin1,
         "<?xml version=\"1.0\" encoding=\"iso-8859-1\" ?>\n<x0:displayname xmlns:x0=\"DAV:\">\xe9</x0:displayname>"},
        {"not representable", KVX_StringEncodingASCII, std::nullopt},
        {"no such encoding", KVX_StringEncodingInvalidId, std::nullopt},
    };
    for (const auto& [name, encoding, expected] : cases) {
        SCOPED_TRACE(name);
        auto data = node->dataUsingEncoding(encoding);
        EXPECT_EQ(data ? std::optional<std::string>(data->stringView()) : std::nullopt, expected);
        // The bytes are parsed again, which works for Latin-1 only if the declaration and the
        // actual encoding agree.
        if (data) EXPECT_EQ(render(KVX_DAVXMLTree::treeWithXMLData(*data)->root()), render(node));
    }
}

// The registry is shared by the whole process, so each case uses namespaces of its own.
TEST(DAVXMLNSBagTest, TagsAndDeclarations) {
    // Read from the code instead of being spelled out, so the expectation follows whatever the
    // function returns.
    const std::string vendor = HollinWebDAVNameSpace();
    // Each case asks for its names in order and lists the tags, then the declarations. A namespace
    // keeps the prefix it got first, so "urn:m:c" is x0 again after "DAV:b" took x1. Eleven
    // namespaces show that declarations go by number: x10 comes after x9, where sorting as text
    // would put it before x2.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"DAV:prop", "DAV:href", "urn:x:y"}, R"(x0:prop x0:href x1:y | xmlns:x0="DAV:" xmlns:x1="urn:x:")"},
        {{"DAV:prop", "DAV:prop"}, R"(x0:prop x0:prop | xmlns:x0="DAV:")"},
        {{"DAV:lockinfo"}, R"(x0:lockinfo | xmlns:x0="DAV:")"},
        {{"urn:m:a", "DAV:b", "urn:m:c"}, R"(x0:a x1:b x0:c | xmlns:x0="urn:m:" xmlns:x1="DAV:")"},
        {{"http://ns.example/a/b"}, R"(x0:b | xmlns:x0="http://ns.example/a/")"},
        {{"http://ns.example/c:d"}, "(none) | (none)"},
        {{"urn:s:b/"}, "(none) | (none)"},  // the local name "b/" cannot be written
        {{"href", "urn:q:", "DAV:", "DAV:\xff"}, "(none) (none) (none) (none) | (none)"},
        {{vendor + "hollindoubleheader"}, "x0:hollindoubleheader | xmlns:x0=\"" + vendor + "\""},
        {{"urn:k0:a", "urn:k1:a", "urn:k2:a", "urn:k3:a", "urn:k4:a", "urn:k5:a", "urn:k6:a", "urn:k7:a",
          "urn:k8:a", "urn:k9:a", "urn:k10:a"},
         "x0:a x1:a x2:a x3:a x4:a x5:a x6:a x7:a x8:a x9:a x10:a | xmlns:x0=\"urn:k0:\" xmlns:x1=\"urn:k1:\" "
         "xmlns:x2=\"urn:k2:\" xmlns:x3=\"urn:k3:\" xmlns:x4=\"urn:k4:\" xmlns:x5=\"urn:k5:\" xmlns:x6=\"urn:k6:\" "
         "xmlns:x7=\"urn:k7:\" xmlns:x8=\"urn:k8:\" xmlns:x9=\"urn:k9:\" xmlns:x10=\"urn:k10:\""},
    };
    for (const auto& [names, expected] : cases) {
        SCOPED_TRACE(names.front());
        // A new bag for each case starts the prefixes at x0 again, whatever the shared registry
        // has learned.
        auto bag = KVX_DAVXMLNSBag::bag();
        std::string out;
        for (const auto& name : names) out += orNone(bag->tagForNSTag(name)) + " ";
        EXPECT_EQ(out + "| " + orNone(bag->allXMLNSAttributes()), expected);
    }
}

TEST(DAVXMLNSBagTest, NamespaceForTag) {
    // In this order: the first name teaches the registry "urn:nsx:".
    const std::pair<const char*, const char*> cases[] = {
        {"urn:nsx:y", "urn:nsx:"},
        {"urn:nsx:z", "urn:nsx:"},
        {"urn:nsx:y:z", "urn:nsx:y:"},  // "y:z" is no local name
        {"http://nsr.example/top", "http://nsr.example/"},
        {"http://nsr.example/sub/x", "http://nsr.example/sub/"},  // "sub/x" is none either
        {"DAV:lockinfo", "DAV:"},
        {"DAV:", "DAV:"},
        {"http://ns.example/nsf/a", "http://ns.example/nsf/"},
        {"urn:nsa:b/", "urn:nsa:"},
        {"href", "(none)"},
        {"urn:nsq:", "(none)"},
        {"", "(none)"},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(orNone(KVX_DAVXMLNSBag::namespaceForTag(name)), expected);
    }
}

TEST(DAVXMLNSBagTest, TheLongestRegisteredNamespaceWins) {
    // Registered in both orders, so neither the set's order nor the registration's decides.
    KVX_DAVXMLNSBag::registerNSTags({"urn:lp:a"}, "urn:lp:");
    KVX_DAVXMLNSBag::registerNSTags({"urn:lp:b:c"}, "urn:lp:b:");
    // "urn:lp:ab" ends in neither ":" nor "/", so nothing but this registration can make
    // "urn:lp:abd" split into "urn:lp:ab" and "d"; the last separator would give "urn:lp:".
    KVX_DAVXMLNSBag::registerNSTags({"urn:lp:abc"}, "urn:lp:ab");  // leaves local names either way
    KVX_DAVXMLNSBag::registerNSTags({"http://lp.example/sub/x"}, "http://lp.example/sub/");
    KVX_DAVXMLNSBag::registerNSTags({"http://lp.example/y"}, "http://lp.example/");
    const std::pair<const char*, const char*> cases[] = {
        {"urn:lp:b:d", "urn:lp:b:"},
        {"urn:lp:e", "urn:lp:"},
        {"urn:lp:abd", "urn:lp:ab"},
        {"http://lp.example/sub/z", "http://lp.example/sub/"},
        {"http://lp.example/w", "http://lp.example/"},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(orNone(KVX_DAVXMLNSBag::namespaceForTag(name)), expected);
    }
    auto bag = KVX_DAVXMLNSBag::bag();
    // The bag follows the same rule: both "urn:lp:" and "urn:lp:b:" begin this name, and the
    // longer one leaves "f" as the local name.
    EXPECT_EQ(orNone(bag->tagForNSTag("urn:lp:b:f")), "x0:f");
    EXPECT_EQ(orNone(bag->allXMLNSAttributes()), R"(xmlns:x0="urn:lp:b:")");
}

TEST(DAVXMLNSBagTest, RegisteringANameOutsideItsNamespaceIsRefused) {
    // Created before the registrations so that it is in place when they log their refusals.
    KVX_LogCapture log;
    // Names are judged one by one: "urn:other:a" lies elsewhere and "ur" is shorter than the
    // namespace, which makes the two messages counted below.
    KVX_DAVXMLNSBag::registerNSTags({"urn:rg:ok", "urn:other:a", "ur"}, "urn:rg:");
    KVX_DAVXMLNSBag::registerNSTags({"x"}, "");
    EXPECT_EQ(log.count("not in the namespace"), 2u);
    EXPECT_EQ(log.count("empty namespace"), 1u);
    EXPECT_EQ(orNone(KVX_DAVXMLNSBag::namespaceForTag("urn:rg:ok")), "urn:rg:");
    // A refused name is not blocked; it is still split at its last separator like one never
    // registered. "x" has no separator, so it stays without a namespace.
    EXPECT_EQ(orNone(KVX_DAVXMLNSBag::namespaceForTag("urn:other:a")), "urn:other:");
    EXPECT_EQ(orNone(KVX_DAVXMLNSBag::namespaceForTag("x")), "(none)");
}

}  // namespace
