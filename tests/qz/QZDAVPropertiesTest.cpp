// The online disk's property bodies and property dictionaries: the PROPPATCH and PROPFIND
// bodies as sent, the raw form of nodes, outer tags, href paths, and what a PROPFIND response
// becomes (lengths, dates, types, lock discovery, flags).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dav/DAVMultiStatusBodyReader.h"
#include "dav/DAVSession.h"
#include "dav/DAVXMLTree.h"
#include "qz/QZDAVPropertiesRequest.h"

namespace {

// ---- Canned bodies ----

std::string multistatus(const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\" "
           "xmlns:H=\"http://ns.hollin.example/webdav/props/\">" +
           inner + "</D:multistatus>";
}
std::string element(const std::string& name, const std::string& inner = "") {
    return inner.empty() ? "<D:" + name + "/>" : "<D:" + name + ">" + inner + "</D:" + name + ">";
}
std::string propstat(const std::string& props, const std::string& status = "HTTP/1.1 200 OK") {
    return element("propstat", element("prop", props) + element("status", status));
}
std::string response(const std::string& href, const std::string& inner) {
    return element("response", element("href", href) + inner);
}
std::string activeLock(const std::string& inner) { return element("lockdiscovery", element("activelock", inner)); }

std::shared_ptr<KVX_DAVSession> offlineSession() { return KVX_DAVSession::sessionWithScheme("http", "127.0.0.1", 9); }

// Parses one response the way a PROPFIND request's reader does.
std::shared_ptr<KVX_DAVPropFindResponse> parseOne(const std::string& inner) {
    auto reader = KVX_DAVMultiStatusBodyReader::propFindBodyReader();
    auto request = KVX_DAVRequest::requestWithSession(offlineSession(), "PROPFIND", "/");
    EXPECT_TRUE(reader->request(*request, 207));
    reader->request(*request, KVX_Data::dataWithString(multistatus(response("/u/x", inner))));
    reader->request(*request, nullptr);
    auto list = reader->responses();
    if (!list || list->size() != 1) return nullptr;
    return std::dynamic_pointer_cast<KVX_DAVPropFindResponse>(list->front());
}

// "key=value ..." in key order; booleans true/false, numbers with their type.
std::string flatten(const KVX_Dictionary& props) {
    std::string out;
    for (const auto& [key, value] : props) {
        if (!out.empty()) out += " ";
        out += key + "=";
        if (const bool* b = value.boolean())
            out += *b ? "true" : "false";
        else if (const double* d = value.real())
            out += "(double)" + value.description();
        else if (const KVX_Date* date = value.date())
            out += "(date)" + date->HTTPDateString();
        else
            out += value.description();
    }
    return out;
}

std::string bodyOf(const KVX_DAVRequest& request) {
    return request.requestBodyData() ? std::string(request.requestBodyData()->stringView()) : "(none)";
}

// ---- PROPPATCH ----

TEST(QZPropPatchBody, SetAndRemoveInOneNamespace) {
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n";
    struct Case {
        const char* name;
        KVX_Dictionary props;
        std::optional<std::string> ns;
        std::string body;  // after the declaration line
    };
    const Case cases[] = {
        {"SetAndRemove",
         {{"color", "red"}, {"old", KVX_kQZRemoveProp}},
         "urn:x:",
         "<a:propertyupdate xmlns:a=\"DAV:\" xmlns:b=\"urn:x:\">\n"
         "<a:set><a:prop><b:color>red</b:color></a:prop></a:set>\n"
         "<a:remove><a:prop><b:old/></a:prop></a:remove>\n"
         "</a:propertyupdate>"},
        {"ValuesAsText",
         {{"d", KVX_Date::dateWithTimeIntervalSince1970(784111777)},
          {"n", 12},
          {"r", 2.5},
          {"t", true},
          {"x", "<i>raw</i>"},
          {"z", KVX_Value()}},
         "urn:x:",
         "<a:propertyupdate xmlns:a=\"DAV:\" xmlns:b=\"urn:x:\">\n"
         "<a:set><a:prop><b:d>Sun, 06 Nov 1994 08:49:37 GMT</b:d></a:prop></a:set>\n"
         "<a:set><a:prop><b:n>12</b:n></a:prop></a:set>\n"
         "<a:set><a:prop><b:r>2.5</b:r></a:prop></a:set>\n"
         "<a:set><a:prop><b:t>1</b:t></a:prop></a:set>\n"
         "<a:set><a:prop><b:x><i>raw</i></b:x></a:prop></a:set>\n"
         "<a:set><a:prop><b:z></b:z></a:prop></a:set>\n"
         "</a:propertyupdate>"},
        // Without a namespace the prefix b is still declared, as "DAV:".
        {"NoNamespaceDeclaresB",
         {{"displayname", "New"}},
         std::nullopt,
         "<a:propertyupdate xmlns:a=\"DAV:\" xmlns:b=\"DAV:\">\n"
         "<a:set><a:prop><b:displayname>New</b:displayname></a:prop></a:set>\n"
         "</a:propertyupdate>"},
        {"NamespaceEscaped", {}, "urn:\"q\"",
         "<a:propertyupdate xmlns:a=\"DAV:\" xmlns:b=\"urn:&quot;q&quot;\">\n</a:propertyupdate>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = KVX_QZDAVPropertiesRequest::propPatchWithSession(offlineSession(), "/u/f", c.props, c.ns);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->method(), "PROPPATCH");
        EXPECT_EQ(request->requestHeaders().objectForKey("Content-Type").stringValue(), "text/xml");
        EXPECT_FALSE(request->requestHeaders().hasKey("Depth"));
        EXPECT_EQ(bodyOf(*request), declaration + c.body);
        // Every prefix it uses is declared: the body parses as XML.
        auto tree = KVX_DAVXMLTree::treeWithXMLData(*request->requestBodyData());
        EXPECT_TRUE(tree && tree->root()) << "the body is well-formed";
    }
    EXPECT_FALSE(KVX_QZDAVPropertiesRequest::propPatchWithSession(nullptr, "/u/f", {}, std::nullopt));
}

// ---- PROPFIND ----

TEST(QZPropFindBody, BareNamesAreAskedForInDAV) {
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> props;
        std::string body;
    };
    const Case cases[] = {
        {"BareAndFull",
         std::vector<std::string>{"getetag", "DAV:getcontentlength",
                                  "http://ns.hollin.example/webdav/props/hollindoubleheader"},
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<x0:propfind xmlns:x0=\"DAV:\" xmlns:x1=\"http://ns.hollin.example/webdav/props/\">\n <x0:prop>\n"
         "  <x0:getetag/>\n  <x0:getcontentlength/>\n  <x1:hollindoubleheader/>\n </x0:prop>\n</x0:propfind>"},
        {"UnwritableLeftOut", std::vector<std::string>{"bad name", "getetag"},
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<x0:propfind xmlns:x0=\"DAV:\">\n <x0:prop>\n"
         "  <x0:getetag/>\n </x0:prop>\n</x0:propfind>"},
        {"AllProp", std::nullopt,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<a:propfind xmlns:a=\"DAV:\"><a:allprop/></a:propfind>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = KVX_QZDAVPropertiesRequest::propFindRequestWithSession(offlineSession(), "1", "/u/", c.props);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->method(), "PROPFIND");
        EXPECT_EQ(request->requestHeaders().objectForKey("Depth").stringValue(), "1");
        EXPECT_EQ(request->requestHeaders().objectForKey("Content-Type").stringValue(), "text/xml");
        EXPECT_EQ(bodyOf(*request), c.body);
    }
}

// ---- Raw forms, outer tags, href paths ----

TEST(QZRawData, FullNamesEscapedAttributesNoSelfClosing) {
    struct Case {
        const char* xml;
        const char* raw;
    };
    const Case cases[] = {
        {"<D:owner xmlns:D=\"DAV:\"><D:href>x</D:href></D:owner>", "<DAV:owner><DAV:href>x</DAV:href></DAV:owner>"},
        {"<D:e xmlns:D=\"DAV:\"/>", "<DAV:e></DAV:e>"},
        // Text comes out unescaped, attribute values escaped.
        {"<q:p xmlns:q=\"urn:q:\" q:k=\"a&quot;&lt;b\">1 &amp; 2<q:i>&lt;</q:i></q:p>",
         "<urn:q:p urn:q:k=\"a&quot;&lt;b\">1 & 2<urn:q:i><</urn:q:i></urn:q:p>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        auto tree = KVX_DAVXMLTree::treeWithXMLData(*KVX_Data::dataWithString(c.xml));
        ASSERT_TRUE(tree && tree->root());
        EXPECT_EQ(KVX__rawData(*tree->root()), c.raw);
    }
    auto text = KVX_DAVXMLNode::nodeWithName(KVX_DAVXMLTextNodeName);
    text->setContent("a<b");
    EXPECT_EQ(KVX__rawData(*text), "a<b");
}

TEST(QZRawData, DeepTreeNeedsNoDeepStack) {
    constexpr int kDepth = 200000;
    auto root = KVX_DAVXMLNode::nodeWithName("urn:d:n");
    KVX_DAVXMLNode* leaf = root.get();
    for (int i = 0; i < kDepth; ++i) {
        auto child = KVX_DAVXMLNode::nodeWithName("urn:d:n");
        KVX_DAVXMLNode* next = child.get();
        leaf->addChild(std::move(child));
        leaf = next;
    }
    const std::string raw = KVX__rawData(*root);
    EXPECT_EQ(raw.size(), (kDepth + 1) * std::string("<urn:d:n></urn:d:n>").size());
}

TEST(QZStripOuterTags, Table) {
    struct Case {
        std::optional<std::string> in;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", ""},
        {"no tags", "no tags"},
        {"<a>x</a>", "x"},
        {"<DAV:timeout>Second-3600</DAV:timeout>", "Second-3600"},
        {"<a><b>x</b></a>", "<b>x</b>"},
        {"<a></a>", ""},
        {"<a>", "<a>"},
        {"a</b>", "a</b>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.value_or("(none)"));
        EXPECT_EQ(KVX__stripOuterTags(c.in), c.out);
    }
}

TEST(QZPathFromHref, DecodedKeepingTheTrailingSlash) {
    struct Case {
        const char* href;
        const char* path;
    };
    for (const Case& c : {Case{"/u/Documents/", "/u/Documents/"}, Case{"/u/a%20b", "/u/a b"},
                          Case{"http://h:8/u/c%2Fd/", "/u/c/d/"}, Case{"/", "/"}, Case{"/a%2541", "/a%41"}}) {
        SCOPED_TRACE(c.href);
        EXPECT_EQ(KVX__pathFromHref(KVX_URL::URLWithString(c.href)), std::optional<std::string>(c.path));
    }
    EXPECT_EQ(KVX__pathFromHref(nullptr), std::nullopt);
}

// ---- Property dictionaries ----

TEST(QZProperties, FromOneResponse) {
    const std::string hollin = "<H:hollindoubleheader><H:a>1</H:a></H:hollindoubleheader>";
    struct Case {
        const char* name;
        std::string inner;
        std::optional<std::string> path;
        bool all;
        std::string flat;
    };
    const Case cases[] = {
        {"File", propstat(element("getcontentlength", "0x20") + element("getcontenttype", "text/plain; charset=x") +
                          element("getlastmodified", "Sun, 06 Nov 1994 08:49:37 GMT") + element("resourcetype")),
         "/Documents/f.txt", false,
         "DAV:displayname=f.txt DAV:getcontentlength=32 DAV:getcontenttype=text/plain "
         "DAV:getlastmodified=(date)Sun, 06 Nov 1994 08:49:37 GMT IsCollection=false URI=/Documents/f.txt"},
        {"UnreadableValuesLeftOut",
         propstat(element("getcontentlength", "-5") + element("getlastmodified", "yesterday")), "/f", false,
         "DAV:displayname=f URI=/f"},
        {"LengthNotANumberOrTooBig", propstat(element("getcontentlength", "abc")), "/f", false,
         "DAV:displayname=f URI=/f"},
        {"LengthPast64Bits", propstat(element("getcontentlength", "99999999999999999999")), "/f", false,
         "DAV:displayname=f URI=/f"},
        {"LengthOver4GiB", propstat(element("getcontentlength", "5000000000")), "/f", false,
         "DAV:displayname=f DAV:getcontentlength=5000000000 URI=/f"},
        {"CollectionNamedByItsPath", propstat(element("resourcetype", element("collection"))), "/Documents/", false,
         "DAV:displayname=Documents IsCollection=true URI=/Documents/"},
        {"DisplayNameUnquoted", propstat(element("displayname", "a%20b")), "/f", false,
         "DAV:displayname=a b URI=/f"},
        // The path comes decoded: a name holding "%41" keeps it.
        {"PathNotDecodedTwice", "", "/a%41", false, "DAV:displayname=a%41 URI=/a%41"},
        {"NoPath", "", std::nullopt, false, "DAV:displayname="},
        {"Lock",
         propstat(activeLock(element("locktoken", element("href", " t\n")) + element("owner", element("href", "me")) +
                             element("timeout", "Second-600"))),
         "/f", false,
         "DAV:displayname=f IsLocked=true LockOwner=<DAV:href>me</DAV:href> LockTimeout=(double)600 LockToken=t "
         "URI=/f"},
        {"LockInfinite",
         propstat(activeLock(element("locktoken", element("href", "t")) + element("timeout", "Infinite"))), "/f",
         false, "DAV:displayname=f IsLocked=true LockToken=t URI=/f"},
        {"LockTimeoutWithoutNumber",
         propstat(activeLock(element("locktoken", element("href", "t")) + element("timeout", "Second-"))), "/f", false,
         "DAV:displayname=f IsLocked=true LockToken=t URI=/f"},
        {"LockWithoutToken", propstat(activeLock(element("owner", "me"))), "/f", false,
         "DAV:displayname=f IsLocked=true URI=/f"},
        {"EmptyLockDiscovery", propstat(element("lockdiscovery")), "/f", false,
         "DAV:displayname=f IsLocked=false URI=/f"},
        {"DoubleHeaderAlways", propstat(hollin + element("getetag", "\"abc\"")), "/f", false,
         "DAV:displayname=f URI=/f http://ns.hollin.example/webdav/props/hollindoubleheader="
         "<http://ns.hollin.example/webdav/props/a>1</http://ns.hollin.example/webdav/props/a>"},
        {"EveryPropertyWithTheFlag", propstat(element("getetag", "\"abc\"") + element("displayname", "&lt;x&gt;")),
         "/f", true, "DAV:displayname=<x> DAV:getetag=\"abc\" URI=/f"},
        {"OnlyStatus200Counts", propstat(element("getcontentlength", "5"), "HTTP/1.1 404 Not Found"), "/f", true,
         "DAV:displayname=f URI=/f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parseOne(c.inner);
        ASSERT_TRUE(r);
        EXPECT_EQ(flatten(KVX__getQZProperties(*r, c.path, c.all)), c.flat);
    }
}

TEST(QZProperties, ValueTypes) {
    const std::string lock = activeLock(element("locktoken", element("href", "t")) + element("timeout", "Second-60"));
    auto r = parseOne(propstat(element("getcontentlength", "7") + lock));
    ASSERT_TRUE(r);
    KVX_Dictionary props = KVX__getQZProperties(*r, "/f", false);
    ASSERT_TRUE(props.objectForKey(KVX_kQZContentLength).integer());
    EXPECT_EQ(*props.objectForKey(KVX_kQZContentLength).integer(), 7);
    ASSERT_TRUE(props.objectForKey(KVX_kQZLockTimeout).real());
    EXPECT_EQ(*props.objectForKey(KVX_kQZLockTimeout).real(), 60.0);
    EXPECT_EQ(KVX_kQZHollinDoubleHeader(), "http://ns.hollin.example/webdav/props/hollindoubleheader");
    EXPECT_EQ(KVX_kQZDotUnderScore(), "http://ns.hollin.example/webdav/props/dotunderscore");
}

}  // namespace
