// What the lean parse of long bodies must keep intact: children of the document element handed
// out one by one, a body judged only when it has ended, names past the shared table, the node
// fields kept out of line; and names are written only when expat reads them back.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "dav/DAVMultiStatusBodyReader.h"
#include "dav/DAVRequest.h"
#include "dav/DAVSession.h"
#include "dav/DAVXMLNode.h"
#include "dav/DAVXMLTree.h"

namespace {

using Node = std::shared_ptr<KVX_DAVXMLNode>;

std::span<const uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// 'name{k=v}["text" child]' on one line.
std::string render(const Node& node) {
    if (!node) return "(none)";
    if (node->isTextNode()) return "\"" + node->textContent() + "\"";
    std::string out = node->name();
    if (node->attributes() && !node->attributes()->empty()) {
        out += "{";
        for (const auto& [name, value] : *node->attributes())
            out += (out.back() == '{' ? "" : " ") + name + "=" + value.stringValue();
        out += "}";
    }
    if (node->childrenCount()) {
        out += "[";
        for (const auto& child : node->children()) out += (out.back() == '[' ? "" : " ") + render(child);
        out += "]";
    }
    return out;
}

TEST(DAVXMLLeanTree, TakerGetsEachChildOfTheRootOnceItHasEnded) {
    struct Case {
        const char* name;
        std::string body;
        std::string expected;  // what the taker got, then the root
    };
    const Case cases[] = {
        {"children in order, text between them not kept",
         "<D:m xmlns:D=\"DAV:\">\n <D:r a=\"1\"><D:h>x</D:h>\n</D:r> t <D:r/>\n</D:m>",
         "DAV:r{a=1}[DAV:h[\"x\"] \"\n\"], DAV:r | DAV:m"},
        {"deeper elements stay inside their ancestor", "<a><b><c><d/></c></b></a>", "b[c[d]] | a"},
        {"a root without children", "<a>only text</a>", " | a"},
        {"complete children, then a truncated one", "<a><b/><c>", "b | (none)"},
        {"complete children, then a mismatched tag", "<a><b/><c></b></a>", "b | (none)"},
        {"not XML", "HTTP/1.1 500", " | (none)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = [](const std::vector<Node>& taken, const std::shared_ptr<KVX_DAVXMLTree>& tree) {
            std::string out;
            for (const auto& child : taken) out += (out.empty() ? "" : ", ") + render(child);
            return out + " | " + render(tree->root());
        };
        std::vector<Node> taken;
        auto tree = KVX_DAVXMLTree::treeWithXMLData(bytes(c.body), [&](const Node& child) { taken.push_back(child); });
        EXPECT_EQ(outcome(taken, tree), c.expected);
        // The same body arriving in pieces, cut anywhere (inside names and texts too).
        for (size_t piece : {1, 3}) {
            SCOPED_TRACE(piece);
            std::vector<Node> pieceTaken;
            KVX_DAVXMLTree::Parser parser([&](const Node& child) { pieceTaken.push_back(child); });
            for (size_t at = 0; at < c.body.size(); at += piece)
                parser.appendData(bytes(std::string_view(c.body).substr(at, piece)));
            EXPECT_EQ(outcome(pieceTaken, parser.finish()), c.expected);
        }
    }
}

TEST(DAVXMLLeanTree, ATakerThatThrowsMakesTheBodyUnreadable) {
    int calls = 0;
    auto tree = KVX_DAVXMLTree::treeWithXMLData(bytes("<a><b/><c/></a>"), [&](const Node&) {
        ++calls;
        throw std::runtime_error("no");
    });
    EXPECT_FALSE(tree->root());
    EXPECT_EQ(calls, 1);  // the parse stopped at once
}

// ---- The multistatus reader, which takes its responses that way ----

std::shared_ptr<KVX_DAVRequest> idleRequest() {
    return KVX_DAVRequest::requestWithSession(KVX_DAVSession::sessionWithScheme("http", "127.0.0.1", 9), "PROPFIND",
                                              "/");
}

// Feeds the body in pieces of 5 bytes, then the end.
void feed(KVX_DAVMultiStatusBodyReader& reader, const std::string& body) {
    auto request = idleRequest();
    ASSERT_TRUE(reader.request(*request, 207));
    for (size_t at = 0; at < body.size(); at += 5) reader.request(*request, KVX_Data::dataWithString(body.substr(at, 5)));
    reader.request(*request, nullptr);
}

std::string multistatus(std::initializer_list<const char*> hrefs) {
    std::string body = "<D:multistatus xmlns:D=\"DAV:\">";
    for (const char* href : hrefs) body += std::string("<D:response><D:href>") + href + "</D:href></D:response>";
    return body + "</D:multistatus>";
}

const std::string kTwoResponses = multistatus({"/a", "/bad"});

TEST(DAVXMLLeanTree, ResponsesCountOnlyWhenTheWholeBodyIsReadable) {
    for (const std::string& body :
         {kTwoResponses.substr(0, kTwoResponses.size() - 3), kTwoResponses + "<junk/>",
          std::string("<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/a</D:href></D:response></D:response>")}) {
        SCOPED_TRACE(body);
        auto reader = KVX_DAVMultiStatusBodyReader::propFindBodyReader();
        feed(*reader, body);
        ASSERT_TRUE(reader->responses());
        EXPECT_TRUE(reader->responses()->empty());
        EXPECT_FALSE(reader->hasResponses());
    }
}

TEST(DAVXMLLeanTree, AResponseClassThatThrowsDoesSoAtTheEndOfAReadableBody) {
    std::vector<std::string> made;
    auto reader = KVX_DAVMultiStatusBodyReader::multiStatusBodyReaderWithResponseClass(
        [&](const KVX_DAVXMLNode& node) -> std::shared_ptr<KVX_DAVMultiStatusResponse> {
            auto href = node.simpleTraverseWithPath("DAV:href");
            made.push_back(href ? href->textContent() : "-");
            if (made.back() == "/bad") throw std::runtime_error("bad response");
            return KVX_DAVMultiStatusResponse::responseWithXMLNode(node);
        });
    EXPECT_THROW(feed(*reader, multistatus({"/a", "/bad", "/c"})), std::runtime_error);
    EXPECT_FALSE(reader->responses());
    EXPECT_EQ(made, (std::vector<std::string>{"/a", "/bad"}));  // nothing made after the failure

    // An unreadable body never gets as far as judging its responses.
    made.clear();
    EXPECT_NO_THROW(feed(*reader, kTwoResponses.substr(0, kTwoResponses.size() - 1)));
    ASSERT_TRUE(reader->responses());
    EXPECT_TRUE(reader->responses()->empty());
}

// ---- Nodes ----

TEST(DAVXMLLeanTree, NamesPastTheSharedTableAreKeptByTheirNodes) {
    // More distinct names than the process shares, each with an attribute and a text: the late
    // ones are copies of their own, and every one reads, writes and finds as the early ones do.
    constexpr int kNames = 6000;
    std::string body = "<r xmlns:p=\"urn:lean:\">";
    for (int i = 0; i < kNames; ++i) {
        const std::string name = "p:n" + std::to_string(i);
        body += "<" + name + " p:k=\"" + std::to_string(i) + "\">t</" + name + ">";
    }
    body += "</r>";
    auto tree = KVX_DAVXMLTree::treeWithXMLData(bytes(body));
    ASSERT_TRUE(tree->root());
    ASSERT_EQ(tree->root()->childrenCount(), static_cast<size_t>(kNames));
    for (int i : {0, 1, kNames / 2, kNames - 1}) {
        SCOPED_TRACE(i);
        const std::string name = "urn:lean:n" + std::to_string(i);
        const auto& node = tree->root()->children()[i];
        EXPECT_EQ(render(node), name + "{urn:lean:k=" + std::to_string(i) + "}[\"t\"]");
        EXPECT_EQ(node->description(), "<x0:n" + std::to_string(i) + " xmlns:x0=\"urn:lean:\" x0:k=\"" +
                                           std::to_string(i) + "\">t</x0:n" + std::to_string(i) + ">");
        EXPECT_EQ(tree->root()->simpleTraverseWithPath(name), node);
    }
    // Built nodes past the table too, and text nodes are still told apart.
    auto built = KVX_DAVXMLNode::nodeWithName("urn:lean:built-" + std::string(300, 'x'));
    built->addChild(KVX_Value("v"));
    EXPECT_EQ(built->name(), "urn:lean:built-" + std::string(300, 'x'));
    EXPECT_TRUE(built->children()[0]->isTextNode());
    EXPECT_EQ(built->textContent(), "v");
}

TEST(DAVXMLLeanTree, AttributesAndContentKeepTheirNoneAndEmpty) {
    auto tree = KVX_DAVXMLTree::treeWithXMLData(bytes("<a><b k=\"v\"/></a>"));
    ASSERT_TRUE(tree->root());
    auto show = [](const Node& node) {
        const auto& attributes = node->attributes();
        if (!attributes) return std::string("none");
        return attributes->empty() ? std::string("empty") : render(node);
    };
    EXPECT_EQ(show(KVX_DAVXMLNode::nodeWithName("DAV:x")), "none");
    EXPECT_EQ(show(KVX_DAVXMLNode::nodeWithName("DAV:x", KVX_Dictionary())), "empty");
    EXPECT_EQ(show(tree->root()), "empty");  // a parsed element always has a dictionary
    EXPECT_EQ(show(tree->root()->children()[0]), "b{k=v}");

    // An empty content is content: a later one is not taken.
    auto text = KVX_DAVXMLNode::nodeWithName(KVX_DAVXMLTextNodeName);
    text->setContent("");
    text->setContent("later");
    EXPECT_EQ(text->textContent(), "");
}

TEST(DAVXMLLeanTree, NamesExpatWouldNotReadBackAreNotWritten) {
    // A combining mark may start a name by the fifth edition of XML 1.0, not by the rules expat
    // reads with: written, it would make a document nobody parses.
    EXPECT_EQ(KVX_DAVXMLNode::nodeWithName("urn:mark/\xd2\x83x")->description(), "");
    const std::string inside = KVX_DAVXMLNode::nodeWithName("urn:mark/x\xd2\x83")->description();
    EXPECT_EQ(inside, "<x0:x\xd2\x83 xmlns:x0=\"urn:mark/\"/>");
    EXPECT_TRUE(KVX_DAVXMLTree::treeWithXMLData(bytes(inside))->root());
}

}  // namespace
