// Multistatus bodies read into response objects, the PROPFIND and PROPPATCH requests on the
// wire, and how a 207 body that ends badly is judged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DAVTestSupport.h"
#include "dav/DAVMultiStatusRequest.h"
#include "dav/DAVXMLTree.h"
#include "platform/Exception.h"

namespace {

using namespace kvxtest;

// ---- Canned bodies ----

std::string multistatus(const std::string& inner) {
    // The inner text goes in unescaped, so callers write entities such as "&amp;" themselves. The
    // D prefix used by the helpers below is bound here, on the root.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">" + inner +
           "</D:multistatus>";
}
std::string response(const std::string& inner) { return "<D:response>" + inner + "</D:response>"; }
std::string href(const std::string& text) { return "<D:href>" + text + "</D:href>"; }
std::string status(const std::string& text) { return "<D:status>" + text + "</D:status>"; }
std::string prop(const std::string& inner) { return "<D:prop>" + inner + "</D:prop>"; }
std::string propstat(const std::string& props, const std::string& statusText) {
    // The status applies to the properties beside it, so one response can hold several of these
    // groups with different codes.
    return "<D:propstat>" + prop(props) + status(statusText) + "</D:propstat>";
}
std::string element(const std::string& name, const std::string& text = "") {
    // The text is inserted as it stands, which lets an element be nested: element("resourcetype",
    // element("collection")) gives a collection's type. Without text the element closes itself.
    return text.empty() ? "<D:" + name + "/>" : "<D:" + name + ">" + text + "</D:" + name + ">";
}

// A request that is never sent: the reader only asks it for the announced length.
std::shared_ptr<KVX_DAVRequest> idleRequest() {
    return KVX_DAVRequest::requestWithSession(KVX_DAVSession::sessionWithScheme("http", "127.0.0.1", 9), "PROPFIND",
                                              "/");
}

// Feeds the body to a PROPFIND reader in pieces of the given size, as the engine would.
std::shared_ptr<const KVX_DAVMultiStatusResponseList> parse(const std::string& body, size_t piece = 7) {
    auto reader = KVX_DAVMultiStatusBodyReader::propFindBodyReader();
    auto request = idleRequest();
    // The status comes first and the reader answers whether it wants the body; the pieces below
    // are sent only on the understanding that it said yes.
    EXPECT_TRUE(reader->request(*request, 207));
    // Seven bytes cut through tags, entities and multi-byte characters: the first piece of a
    // canned body is "<?xml v". An empty body sends no piece at all.
    for (size_t at = 0; at < body.size(); at += piece)
        reader->request(*request, KVX_Data::dataWithString(body.substr(at, piece)));
    // Null data marks the end of the body, and the result is asked for only after it.
    reader->request(*request, nullptr);
    return reader->responses();
}

// "href status [description] code{name=text ...} ..." per response, responses joined by " | ".
std::string flatten(const std::shared_ptr<const KVX_DAVMultiStatusResponseList>& list) {
    // Keeps a missing list apart from an empty one, which gives an empty string.
    if (!list) return "(none)";
    // A response with two propstats reads "/a 0 200{DAV:getcontentlength=12} 404{DAV:getetag=}".
    // The 0 is the response's own code, since the only statuses stand inside the propstats.
    std::string out;
    for (const auto& r : *list) {
        if (!out.empty()) out += " | ";
        out += r->href() ? r->href()->absoluteString() : "-";
        out += " " + std::to_string(r->statusCode());
        if (r->responseDescription()) out += " [" + *r->responseDescription() + "]";
        auto propFind = std::dynamic_pointer_cast<KVX_DAVPropFindResponse>(r);
        // Plain multistatus responses have no property groups, so their text ends with the code
        // and description.
        if (!propFind || !propFind->categorizedProperties()) continue;
        for (const auto& [code, props] : *propFind->categorizedProperties()) {
            out += " " + std::to_string(code) + "{";
            std::string names;
            for (const auto& [name, node] : props) {
                if (!names.empty()) names += " ";
                // Only text is shown, so a resourcetype holding an empty collection element
                // appears as "DAV:resourcetype=".
                names += std::string(name) + "=" + node->textContent();
            }
            out += names + "}";
        }
    }
    return out;
}

// Each body is read twice, in small pieces and whole, and must flatten to the same text. Input
// that does not parse, or is empty, gives an empty list and not a missing one. Elements outside
// the DAV: namespace, unknown children and stray text are passed over, while the root's name does
// not matter. The external entity adds nothing to its href, which stays "/a".
TEST(DAVMultiStatusBody, ReadsIntoResponses) {
    struct Case {
        const char* name;
        std::string body;
        std::string flat;
    };
    // The code is the second field of the status line, with blanks around and between fields
    // ignored: "HTTP/1.1  423 Locked" gives 423, while "HTTP/1.1" and "HTTP/1.1 OK 200" give 0. A
    // repeated element replaces the earlier one, so two hrefs leave "/b". Likewise a second
    // propstat with code 200 replaces the whole first group, and only displayname remains. Escapes
    // in an href are kept as sent, but a raw space becomes "%20".
    const Case cases[] = {
        {"TwoStatuses",
         multistatus(response(href("/a") + propstat(element("getcontentlength", "12"), "HTTP/1.1 200 OK") +
                              propstat(element("getetag"), "HTTP/1.1 404 Not Found"))),
         "/a 0 200{DAV:getcontentlength=12} 404{DAV:getetag=}"},
        {"PropStatWithoutStatusIsNotAmong200",
         multistatus(response(href("/a") + "<D:propstat>" + prop(element("displayname", "x")) + "</D:propstat>")),
         "/a 0 0{DAV:displayname=x}"},
        {"StatusWithoutSecondField", multistatus(response(href("/a") + status("HTTP/1.1"))), "/a 0"},
        {"StatusPrettyPrinted", multistatus(response(href("/a") + status("\n   HTTP/1.1  423 Locked\n "))),
         "/a 423"},
        {"ApacheStatusReason",
         multistatus(response(href("/a") + propstat(element("getetag"), "HTTP/1.1 424 (status)"))),
         "/a 0 424{DAV:getetag=}"},
        {"StatusNotANumber", multistatus(response(href("/a") + status("HTTP/1.1 OK 200"))), "/a 0"},
        {"HrefEntity", multistatus(response(href("/a&amp;b") + status("HTTP/1.1 200 OK"))), "/a&b 200"},
        {"HrefLowercaseEscapesKept", multistatus(response(href("/caf%c3%a9%20x.txt"))), "/caf%c3%a9%20x.txt 0"},
        {"HrefWithSpaceAndBlanks", multistatus(response(href("\n  /a b\n"))), "/a%20b 0"},
        {"MissingHref", multistatus(response(status("HTTP/1.1 404 Not Found"))), "- 404"},
        {"Description",
         multistatus(response(href("/a") + status("HTTP/1.1 423 Locked") +
                              element("responsedescription", "held &amp; locked"))),
         "/a 423 [held & locked]"},
        {"LaterElementReplaces", multistatus(response(href("/a") + href("/b") + status("HTTP/1.1 1 x") +
                                                      status("HTTP/1.1 2 y"))),
         "/b 2"},
        {"UnknownSubnodesIgnored",
         multistatus(response(href("/a") + "<Z:extra xmlns:Z=\"urn:z:\">q</Z:extra>" + element("location", "/x") +
                              propstat(element("getetag", "\"e\""), "HTTP/1.1 200 OK"))),
         "/a 0 200{DAV:getetag=\"e\"}"},
        {"SameNameLaterWinsSameCodeReplaced",
         multistatus(response(href("/a") + propstat(element("getetag", "1") + element("getetag", "2"), "HTTP/1.1 200 OK") +
                              propstat(element("displayname", "d"), "HTTP/1.1 200 OK"))),
         "/a 0 200{DAV:displayname=d}"},
        {"OtherRootAndStrayChildren",
         "<x:anything xmlns:x=\"DAV:\">text<x:href>/no</x:href><x:response><x:href>/a</x:href></x:response>"
         "<y:response xmlns:y=\"urn:y:\"/></x:anything>",
         "/a 0"},
        {"SeveralResponsesInOrder",
         multistatus(response(href("/1")) + "\n " + response(href("/2")) + response(href("/3"))), "/1 0 | /2 0 | /3 0"},
        {"Unparsable", "<D:multistatus xmlns:D=\"DAV:\"><D:response>", ""},
        {"Empty", "", ""},
        {"ExternalEntityNotRead",
         "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
         "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/a&e;</D:href></D:response></D:multistatus>",
         "/a 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(flatten(parse(c.body)), c.flat);
        // A piece longer than the body sends it in one go, which shows that the result does not
        // depend on where the data is split.
        EXPECT_EQ(flatten(parse(c.body, c.body.size() + 1)), c.flat) << "in one piece";
    }
}

TEST(DAVMultiStatusBody, PropertyLookups) {
    auto list = parse(multistatus(response(href("/a") + propstat(element("getcontentlength", "12"), "HTTP/1.1 200 OK") +
                                           propstat(element("getetag"), "HTTP/1.1 404 Not Found"))));
    ASSERT_EQ(list->size(), 1u);
    auto r = std::dynamic_pointer_cast<KVX_DAVPropFindResponse>(list->front());
    ASSERT_TRUE(r);
    // properties() is the 200 group alone, so getetag from the 404 group is not counted.
    EXPECT_EQ(r->properties()->size(), 1u);
    EXPECT_TRUE(r->propertyForKey("DAV:getcontentlength"));
    // The node was read, but under 404. A lookup by name sees only the 200 group, while
    // statusCodeForKey searches the groups of every code.
    EXPECT_FALSE(r->propertyForKey("DAV:getetag"));
    EXPECT_EQ(r->statusCodeForKey("DAV:getetag"), 404);
    EXPECT_EQ(r->statusCodeForKey("DAV:getcontentlength"), 200);
    // Zero stands for a property the response did not mention.
    EXPECT_EQ(r->statusCodeForKey("DAV:nothing"), 0);
    // A code without a group gives null, not an empty set of properties.
    EXPECT_EQ(r->propertiesWithStatusCode(500), nullptr);
}

TEST(DAVMultiStatusBody, OnlyMultiStatusAndFailedDependencyAreRead) {
    // This reader builds plain responses; the one used by parse() builds PROPFIND responses with
    // properties.
    auto reader = KVX_DAVMultiStatusBodyReader::multiStatusBodyReader();
    auto request = idleRequest();
    // False tells the caller that the body is not wanted.
    for (int32_t code : {200, 201, 204, 400, 404, 423, 500}) EXPECT_FALSE(reader->request(*request, code)) << code;
    EXPECT_TRUE(reader->request(*request, 207));
    // A second status before any data simply starts over, so the body below is read as that of the
    // 424.
    EXPECT_TRUE(reader->request(*request, 424));
    reader->request(*request, KVX_Data::dataWithString(multistatus(response(href("/a")))));
    reader->request(*request, nullptr);
    ASSERT_TRUE(reader->responses());
    // The cast fails because the list holds the base type.
    EXPECT_FALSE(std::dynamic_pointer_cast<KVX_DAVPropFindResponse>(reader->responses()->front()));
    // A later exchange of the same request starts from nothing.
    EXPECT_FALSE(reader->request(*request, 200));
    // The refused status has already dropped the list of the exchange before, so old results
    // cannot pass for new ones.
    EXPECT_FALSE(reader->responses());
}

// The readings of well-known properties, for a response whose 200 propstat holds `props`.
std::shared_ptr<KVX_DAVPropFindResponse> withProps(const std::string& props) {
    // The href "/r" is looked for again in the exception text at the end of the next test.
    auto list = parse(multistatus(response(href("/r") + propstat(props, "HTTP/1.1 200 OK"))));
    return std::dynamic_pointer_cast<KVX_DAVPropFindResponse>(list->at(0));
}

TEST(DAVMultiStatusBody, WellKnownProperties) {
    struct Case {
        const char* text;
        int64_t length;
    };
    // The prefix sets the base as in a C literal: "0755" is octal, 7*64 + 5*8 + 5 = 493, and
    // "0x10" is 16. Blanks around the number are skipped, and 5000000000 does not fit in 32 bits.
    for (const Case& c : {Case{"1234", 1234}, Case{"0755", 493}, Case{"0x10", 16}, Case{" 5000000000 ", 5000000000}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(withProps(element("getcontentlength", c.text))->getContentLength(), c.length);
    }

    struct DateCase {
        const char* text;
        std::optional<double> seconds;
    };
    // Both the ISO form and the HTTP date form are read. 18:42:21.5 at +01:00 is 17:42:21.5 in
    // UTC, half a second after the first case. Words and a month 13 give no date at all.
    for (const DateCase& c : {DateCase{"1997-12-01T17:42:21Z", 880998141.0},
                              DateCase{"1997-12-01T18:42:21.5+01:00", 880998141.5},
                              DateCase{"Mon, 01 Dec 1997 17:42:21 GMT", 880998141.0},
                              DateCase{"yesterday", std::nullopt}, DateCase{"1997-13-01T17:42:21Z", std::nullopt}}) {
        SCOPED_TRACE(c.text);
        auto date = withProps(element("creationdate", c.text))->creationDate();
        // Presence is settled first, so that neither optional is read while empty.
        ASSERT_EQ(date.has_value(), c.seconds.has_value());
        if (date) EXPECT_DOUBLE_EQ(date->timeIntervalSince1970(), *c.seconds);
    }

    auto folder = withProps(element("resourcetype", element("collection")) + element("displayname", "a &amp; b"));
    EXPECT_TRUE(folder->isCollection());
    EXPECT_TRUE(folder->isFolder());
    // The type is the namespaced name of the element inside resourcetype.
    EXPECT_EQ(folder->ressourceType(), "DAV:collection");
    EXPECT_EQ(folder->getDisplayName(), "a & b");
    // The underscored call returns the markup as sent, with its entity, where getDisplayName
    // returns the decoded text.
    EXPECT_EQ(folder->_getPropertyForKey("DAV:displayname"), "a &amp; b");

    // resourcetype is present but empty: the type is an empty string and not nullopt. Properties
    // never sent are nullopt.
    auto file = withProps(element("resourcetype"));
    EXPECT_FALSE(file->isCollection());
    EXPECT_EQ(file->ressourceType(), "");
    EXPECT_EQ(file->getDisplayName(), std::nullopt);
    EXPECT_EQ(file->creationDate(), std::nullopt);

    // A 200 propstat without any property: optional readings give nullopt, and isFolder() is
    // false.
    auto bare = withProps("");
    EXPECT_EQ(bare->ressourceType(), std::nullopt);
    EXPECT_FALSE(bare->isFolder());
    // The unary plus turns each lambda into a plain function pointer, giving the list one element
    // type. Unlike the optional readings above, these two calls throw for a missing property.
    for (auto call : {+[](const KVX_DAVPropFindResponse& r) { (void)r.getContentLength(); },
                      +[](const KVX_DAVPropFindResponse& r) { (void)r._getPropertyForKey("DAV:getetag"); }}) {
        try {
            call(*bare);
            ADD_FAILURE() << "no exception";
        } catch (const KVX_Exception& e) {
            EXPECT_EQ(e.name(), "DAVNoPropertyException");
            // The reason must name the resource, so that a log line tells which response lacked
            // the property.
            EXPECT_NE(e.reason().find("/r"), std::string::npos) << e.reason();
        }
    }
}

// ---- On the wire ----

class DAVMultiStatusWire : public DAVBothWays {};
INSTANTIATE_TEST_SUITE_P(, DAVMultiStatusWire, ::testing::Values(Dispatch::Direct, Dispatch::OnPool), dispatchName);

// Shared answer for the wire tests. It flattens to "/d/ 0 200{DAV:resourcetype=}", because the
// collection element has no text.
const std::string kOneResponse =
    multistatus(response(href("/d/") + propstat(element("resourcetype", element("collection")), "HTTP/1.1 200 OK")));

// Bodies are compared byte for byte, so a change in indentation, prefix numbering or the XML
// declaration fails here even if the XML means the same.
TEST_P(DAVMultiStatusWire, PropFindBodiesAndHeaders) {
    const std::string decl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    struct Case {
        const char* name;
        const char* depth;
        std::optional<std::vector<std::string>> props;
        std::string body;
    };
    // An empty list of names sends an empty prop element, whereas nullopt sends allprop. Names
    // split after the last colon: "urn:selvar:props:color" is "color" in "urn:selvar:props:",
    // declared as x1. "nonamespace" has no namespace and "DAV:a b" holds a space, which an XML
    // name may not, so both are left out and the others still go.
    const Case cases[] = {
        {"Named", KVX_DAVOneDepth, std::vector<std::string>{"DAV:getcontentlength", "DAV:resourcetype"},
         decl + "<x0:propfind xmlns:x0=\"DAV:\">\n <x0:prop>\n  <x0:getcontentlength/>\n  <x0:resourcetype/>\n"
                " </x0:prop>\n</x0:propfind>"},
        {"Empty", KVX_DAVZeroDepth, std::vector<std::string>{},
         decl + "<x0:propfind xmlns:x0=\"DAV:\">\n <x0:prop>\n </x0:prop>\n</x0:propfind>"},
        {"AllProp", KVX_DAVInfiniteDepth, std::nullopt,
         decl + "<a:propfind xmlns:a=\"DAV:\"><a:allprop/></a:propfind>"},
        {"OtherNamespaceAndUnwritableNamesSkipped", KVX_DAVZeroDepth,
         std::vector<std::string>{"urn:selvar:props:color", "nonamespace", "DAV:a b", "DAV:getetag"},
         decl + "<x0:propfind xmlns:x0=\"DAV:\" xmlns:x1=\"urn:selvar:props:\">\n <x0:prop>\n  <x1:color/>\n"
                "  <x0:getetag/>\n </x0:prop>\n</x0:propfind>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One scripted step per case. The path is handed over as "/d x/" and must arrive as
        // "/d%20x/".
        ScriptedServer server({{.expect = {.method = "PROPFIND",
                                           .target = "/d%20x/",
                                           .headers = {{"Depth", c.depth}, {"Content-Type", "text/xml"}},
                                           .body = c.body},
                                .reply = {.status = 207, .headers = {{"Content-Type", "text/xml"}}, .body = kOneResponse}}});
        auto request = KVX_DAVMultiStatusRequest::propFindRequestWithSession(sessionFor(server), c.depth, "/d x/", c.props);
        ASSERT_TRUE(request);
        run(request);
        // Shows that the expected request really came; the answer alone would not prove it.
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
        EXPECT_EQ(errorText(request->error()), "none");
        EXPECT_EQ(flatten(request->responses()), "/d/ 0 200{DAV:resourcetype=}");
    }
}

TEST_P(DAVMultiStatusWire, PropPatchBodies) {
    // Unlike the PROPFIND declaration, this one has a space before "?>", and the comparison is
    // exact.
    const std::string decl = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n";
    // The node form of a value, written out as an element where a string would be written as
    // escaped text.
    auto tags = KVX_DAVXMLNode::nodeWithName("urn:selvar:props:t");
    tags->addChild(KVX_Value("a"));
    struct Case {
        const char* name;
        std::optional<KVX_Dictionary> patch;
        std::optional<std::vector<std::string>> remove;
        std::string body;
    };
    // Set comes before remove, and each is left out when it has nothing to hold; with both empty
    // the root element is still sent. An array writes its items one after another, so the node and
    // "&" become "<x1:t>a</x1:t>&amp;". A name without a namespace goes into DAV: here, where
    // PROPFIND drops it, while "DAV:a b" is skipped in both.
    const Case cases[] = {
        {"Set", KVX_Dictionary{{"DAV:displayname", "New"}}, std::nullopt,
         decl + "<x0:propertyupdate xmlns:x0=\"DAV:\"><x0:set><x0:prop><x0:displayname>New</x0:displayname>"
                "</x0:prop></x0:set></x0:propertyupdate>"},
        {"NothingToDo", KVX_Dictionary{}, std::vector<std::string>{},
         decl + "<x0:propertyupdate xmlns:x0=\"DAV:\"/>"},
        {"EscapedText", KVX_Dictionary{{"DAV:displayname", "a<b"}}, std::nullopt,
         decl + "<x0:propertyupdate xmlns:x0=\"DAV:\"><x0:set><x0:prop><x0:displayname>a&lt;b</x0:displayname>"
                "</x0:prop></x0:set></x0:propertyupdate>"},
        {"CustomNamespaceNodesNumbersAndRemove",
         KVX_Dictionary{{"urn:selvar:props:size", 42},
                        {"urn:selvar:props:tags", KVX_Value::Array{KVX_Value(tags), KVX_Value("&")}}},
         std::vector<std::string>{"urn:selvar:props:old", "DAV:a b"},
         decl + "<x0:propertyupdate xmlns:x0=\"DAV:\" xmlns:x1=\"urn:selvar:props:\"><x0:set><x0:prop>"
                "<x1:size>42</x1:size><x1:tags><x1:t>a</x1:t>&amp;</x1:tags></x0:prop></x0:set>"
                "<x0:remove><x0:prop><x1:old/></x0:prop></x0:remove></x0:propertyupdate>"},
        {"BareNamesGoInDAV", KVX_Dictionary{{"displayname", "n"}}, std::vector<std::string>{"getetag"},
         decl + "<x0:propertyupdate xmlns:x0=\"DAV:\"><x0:set><x0:prop><x0:displayname>n</x0:displayname>"
                "</x0:prop></x0:set><x0:remove><x0:prop><x0:getetag/></x0:prop></x0:remove></x0:propertyupdate>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Depth must not be sent with PROPPATCH, so the script checks that it is absent.
        ScriptedServer server({{.expect = {.method = "PROPPATCH",
                                           .target = "/f",
                                           .headers = {{"Content-Type", "text/xml"}},
                                           .absent = {"Depth"},
                                           .body = c.body},
                                .reply = {.status = 207, .body = kOneResponse}}});
        auto request = KVX_DAVMultiStatusRequest::propPatchRequestWithSession(sessionFor(server), "/f", c.patch, c.remove);
        ASSERT_TRUE(request);
        run(request);
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
        // Every prefix used is declared: the body reads back as namespaced XML.
        auto sent = server.requests();
        // Exactly one request, checked before the first is indexed.
        ASSERT_EQ(sent.size(), 1u);
        auto tree = KVX_DAVXMLTree::treeWithXMLData(*KVX_Data::dataWithString(sent[0].body));
        ASSERT_TRUE(tree->root());
        // The parser resolves the prefix, so the name comes back with its namespace in place of
        // "x0".
        EXPECT_EQ(tree->root()->name(), "DAV:propertyupdate");
        EXPECT_EQ(flatten(request->responses()), "/d/ 0 200{DAV:resourcetype=}");
    }
}

TEST_P(DAVMultiStatusWire, StatusDecidesWhetherTheBodyIsRead) {
    struct Case {
        int status;
        std::string flat;
    };
    // All four answers carry the same XML, so the status alone decides: 207 and 424 are parsed,
    // 200 and 404 leave no list.
    for (const Case& c : {Case{207, "/d/ 0 200{DAV:resourcetype=}"}, Case{424, "/d/ 0 200{DAV:resourcetype=}"},
                          Case{200, "(none)"}, Case{404, "(none)"}}) {
        SCOPED_TRACE(c.status);
        ScriptedServer server({{.reply = {.status = c.status, .body = kOneResponse}}});
        // The general form takes any method and a function that makes a response from its XML
        // node. Passing the PROPFIND one lets flatten() show properties even for a DELETE.
        auto request = KVX_DAVMultiStatusRequest::multiStatusRequestWithSession(
            sessionFor(server), "DELETE", "/d/", &KVX_DAVPropFindResponse::responseWithXMLNode);
        run(request);
        // A 404 is an answer like any other for this request type: error() stays empty and the
        // caller looks at the status code.
        EXPECT_EQ(errorText(request->error()), "none");
        EXPECT_EQ(request->httpStatusCode(), static_cast<uint32_t>(c.status));
        EXPECT_EQ(flatten(request->responses()), c.flat);
    }
}

// What counts is whether the XML arrived whole. A fault in the trailer after the last chunk comes
// too late to spoil it, but a connection that ends inside the body fails the request and leaves no
// list, not even the part already parsed.
TEST_P(DAVMultiStatusWire, BadTrailerSucceedsCutShortFails) {
    const std::string& xml = kOneResponse;
    char chunkSize[16];
    // Chunk sizes are written in hexadecimal on the wire, hence %zx.
    std::snprintf(chunkSize, sizeof chunkSize, "%zx", xml.size());
    // Sent raw, since a well-behaved reply could not hold it: one full chunk, the closing 0 chunk,
    // then a trailer line without a colon.
    const std::string badTrailer = "HTTP/1.1 207 Multi-Status\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                   std::string(chunkSize) + "\r\n" + xml + "\r\n0\r\nthis is no trailer field\r\n\r\n";
    struct Case {
        const char* name;
        Reply reply;
        Behaviour behaviour;
        std::string flat;
    };
    // The last 20 bytes of the XML are "nse></D:multistatus>", so without them both the response
    // and the root are still open. The cases differ in how the end shows: a length not reached, a
    // chunk sequence not finished, or a reset.
    const Case cases[] = {
        {"BadTrailer", {.raw = badTrailer}, {}, "/d/ 0 200{DAV:resourcetype=}"},
        {"CutShort", {.status = 207, .body = xml}, {.cutAfter = xml.size() - 20}, "(none)"},
        {"CutShortChunked", {.status = 207, .body = xml}, {.chunked = true, .cutAfter = xml.size() / 2}, "(none)"},
        {"Reset", {.status = 207, .body = xml}, {.cutAfter = xml.size() - 20, .cut = Cut::Reset}, "(none)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({{.reply = c.reply, .behaviour = c.behaviour}});
        auto request =
            KVX_DAVMultiStatusRequest::propFindRequestWithSession(sessionFor(server), KVX_DAVZeroDepth, "/d/", {});
        run(request);
        // One column serves both checks: an error is expected exactly where no list is.
        EXPECT_EQ(request->error() == nullptr, c.flat != "(none)") << errorText(request->error());
        EXPECT_EQ(flatten(request->responses()), c.flat);
    }
}

// What a multistatus body holds is kept until its end, so a body past all reason (a server
// sending without end) fails the request rather than take all the memory there is.
TEST_P(DAVMultiStatusWire, ABodyPastAllReasonIsNoAnswer) {
    // White space, the cheapest to parse, standing for a server that never ends its document.
    const std::string endless = "<D:multistatus xmlns:D=\"DAV:\">" + std::string(129u << 20, ' ');
    // The body is 129 * 1048576 = 135266304 bytes, one MiB more than 128 MiB, and its root element
    // is never closed.
    ScriptedServer server({{.reply = {.status = 207, .body = endless}}});
    auto request = KVX_DAVMultiStatusRequest::propFindRequestWithSession(sessionFor(server), KVX_DAVOneDepth, "/d/", {});
    run(request);
    EXPECT_EQ(errorText(request->error()), std::string(KVX_DAVErrorDomain) + " 1");
    // Giving up leaves no partial list for a caller to mistake for an answer.
    EXPECT_EQ(flatten(request->responses()), "(none)");
}

}  // namespace
