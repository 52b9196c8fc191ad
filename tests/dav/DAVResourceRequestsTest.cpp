// The resource requests against the scripted server: what each sends, how the final status
// becomes a result or an error, the resource-information dictionary, which entries a member
// listing keeps, and the paths a refused DELETE names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DAVTestSupport.h"
#include "dav/DAVResourceRequests.h"
#include "dav/CannedMultiStatus.h"

namespace {

using namespace kvxtest;

// ---- Canned bodies ----

using namespace kvxtest::canned;
// The empty resourcetype makes the entry a plain file, so its infos say IsCollection=false. The
// length defaults to 3 where a test does not look at it; the "One" case passes "12" and expects
// DAV:getcontentlength=12.
std::string fileProps(const std::string& length = "3") {
    return propstat(element("getcontentlength", length) + element("resourcetype"));
}
// Wraps the inner elements as one held lock, which the dictionary reports as IsLocked=true. An
// empty lockdiscovery gives IsLocked=false instead, and with no lockdiscovery the key is left out,
// so the three cases must be built differently.
std::string activeLock(const std::string& inner) { return element("lockdiscovery", element("activelock", inner)); }

// Parses a body the way a PROPFIND request's reader does.
std::shared_ptr<const KVX_DAVMultiStatusResponseList> parse(const std::string& body) {
    // The reader's callbacks take a request, so one is made just to be passed along. It is never
    // dispatched here, and nothing is sent to port 9.
    auto reader = KVX_DAVMultiStatusBodyReader::propFindBodyReader();
    auto request = KVX_DAVRequest::requestWithSession(KVX_DAVSession::sessionWithScheme("http", "127.0.0.1", 9),
                                                      "PROPFIND", "/");
    // The reader is shown the status before any data and must accept 207. The order of the three
    // calls is that of a real answer: status, body, end.
    EXPECT_TRUE(reader->request(*request, 207));
    reader->request(*request, KVX_Data::dataWithString(body));
    // Null in place of data marks the end of the body; the responses are taken after that.
    reader->request(*request, nullptr);
    return reader->responses();
}

// "key=value ..." in key order; booleans as true/false.
std::string flatten(const KVX_Dictionary& infos) {
    std::string out;
    for (const auto& [key, value] : infos) {
        if (!out.empty()) out += " ";
        out += key + "=";
        // This tests the pointer and not the flag behind it, so a false value still prints as
        // "false". Values that are not booleans give null and fall through to their description.
        if (const bool* b = value.boolean())
            out += *b ? "true" : "false";
        else
            out += value.description();
    }
    return out;
}

// The "URI" of each member dictionary, joined by " | "; "(none)" when there is no list.
std::string paths(const std::optional<KVX_Value::Array>& members) {
    // A missing list and an empty one must stay apart: a failed listing gives "(none)", while a
    // collection without members gives the empty string.
    if (!members) return "(none)";
    std::string out;
    for (const auto& member : *members) {
        if (!out.empty()) out += " | ";
        // A member that is not a dictionary shows up as "?" and fails the comparison, rather than
        // being dereferenced through a null pointer.
        out += member.dictionary() ? member.dictionary()->objectForKey(KVX_DAVPathInfo).stringValue() : "?";
    }
    return out;
}

// Uses the same separator as paths(), so expected strings read alike in both kinds of table. An
// empty list gives the empty string.
std::string joined(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& s : list) out += (out.empty() ? "" : " | ") + s;
    return out;
}

// ---- The resource-information dictionary ----

TEST(DAVResourceInfos, DictionaryFromProperties) {
    // Each case is parsed as a multistatus with one response, and the dictionary built from that
    // response is compared as flattened text. A key too many therefore fails just as a missing one
    // does.
    struct Case {
        const char* name;
        std::string path;
        std::string inner;  // what the response holds after its href
        std::string flat;
    };
    // IsCollection is present in every case, even without a resourcetype, while other keys depend
    // on what was reported. Without a displayname the last path component is used, and "/" for the
    // root. The length "0x10" is read as hexadecimal and gives 16; 5000000000 does not fit in 32
    // bits and must come through whole. LockOwner needs both an href inside owner and a lock
    // token. Properties under a 404 propstat are ignored, so the case for "/g" shows the name g
    // and not x.
    const Case cases[] = {
        {"PlainFile", "/a/b.txt",
         propstat(element("getcontentlength", "1024") + element("getcontenttype", "text/plain; charset=utf-8") +
                  element("resourcetype") + element("lockdiscovery")),
         "DAV:displayname=b.txt DAV:getcontentlength=1024 DAV:getcontenttype=text/plain IsCollection=false "
         "IsLocked=false URI=/a/b.txt"},
        {"CollectionAndHexLength", "/a",
         propstat(element("getcontentlength", "0x10") + element("resourcetype", element("collection"))),
         "DAV:displayname=a DAV:getcontentlength=16 IsCollection=true URI=/a"},
        {"LengthReadLikeStrtoll", "/n", propstat(element("getcontentlength", " 5000000000 ") + element("resourcetype")),
         "DAV:displayname=n DAV:getcontentlength=5000000000 IsCollection=false URI=/n"},
        {"DisplayNameWins", "/a/x y",
         propstat(element("displayname", "Shown &amp; named") + element("getcontenttype", "text/html")),
         "DAV:displayname=Shown & named DAV:getcontenttype=text/html IsCollection=false URI=/a/x y"},
        {"ContentTypeParametersAndBlanksDropped", "/c",
         propstat(element("getcontenttype", " \ttext/xml \t;charset=\"utf-8\"")),
         "DAV:displayname=c DAV:getcontenttype=text/xml IsCollection=false URI=/c"},
        {"LockWithTokenAndOwnerHref", "/l",
         propstat(activeLock(element("locktoken", element("href", "opaquelocktoken:1")) +
                             element("owner", element("href", "mailto:alice@example.com")))),
         "DAV:displayname=l IsCollection=false IsLocked=true LockOwner=mailto:alice@example.com "
         "LockToken=opaquelocktoken:1 URI=/l"},
        {"OwnerAsTextIsNoOwner", "/l",
         propstat(activeLock(element("locktoken", element("href", "opaquelocktoken:2")) + element("owner", "alice"))),
         "DAV:displayname=l IsCollection=false IsLocked=true LockToken=opaquelocktoken:2 URI=/l"},
        {"OwnerWithoutTokenIsNotReported", "/l",
         propstat(activeLock(element("owner", element("href", "mailto:a@b")))),
         "DAV:displayname=l IsCollection=false IsLocked=true URI=/l"},
        {"OnlyPropertiesReportedWith200Count", "/g",
         propstat(element("getcontentlength", "5") + element("displayname", "x") + element("lockdiscovery"),
                  "HTTP/1.1 404 Not Found"),
         "DAV:displayname=g IsCollection=false URI=/g"},
        {"NoPropStatAtAll", "/", "", "DAV:displayname=/ IsCollection=false URI=/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto list = parse(multistatus(response(c.path, c.inner)));
        ASSERT_TRUE(list);
        // Stops the test before front() is called on an empty list.
        ASSERT_EQ(list->size(), 1u);
        // The list hands out a base type, so the cast also checks that the PROPFIND reader built
        // PROPFIND responses.
        auto r = std::dynamic_pointer_cast<KVX_DAVPropFindResponse>(list->front());
        ASSERT_TRUE(r);
        EXPECT_EQ(flatten(KVX__getInfosFromPoperties(*r, c.path)), c.flat);
    }
}

// The path is unescaped once, so "%25" becomes "%" and is not decoded again. A trailing slash is
// dropped except for the root, and an absolute URL gives its path alone, "/" if it has none. "%ff"
// is not valid UTF-8 when decoded, and that path stays escaped as it came.
TEST(DAVResourceInfos, PathOfHref) {
    struct Case {
        const char* href;
        const char* path;
    };
    for (const Case& c : {Case{"/a%20b/", "/a b"}, Case{"/caf%c3%a9/x%25y", "/café/x%y"}, Case{"/", "/"},
                          Case{"http://h:8/d/e/", "/d/e"}, Case{"/bad%ff", "/bad%ff"}, Case{"http://h", "/"}}) {
        SCOPED_TRACE(c.href);
        auto url = KVX_URL::URLWithString(c.href);
        ASSERT_TRUE(url);
        EXPECT_EQ(KVX__DAVPathOfHref(*url), c.path);
    }
}

// ---- On the wire ----

class DAVResourceWire : public DAVBothWays {};
// Runs each test of the suite twice, dispatched directly and on the pool, so requests must give
// the same results either way.
INSTANTIATE_TEST_SUITE_P(, DAVResourceWire, ::testing::Values(Dispatch::Direct, Dispatch::OnPool), dispatchName);

// The body both GetInfos and ListMembers are expected to send, with its line breaks and
// indentation; the two requests differ in their Depth header. The properties and their order are
// those of KVX__commonProperties(), so a change there has to be made here too.
const std::string kCommonPropFind =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<x0:propfind xmlns:x0=\"DAV:\">\n <x0:prop>\n"
    "  <x0:getlastmodified/>\n  <x0:getcontentlength/>\n  <x0:getcontenttype/>\n  <x0:lockdiscovery/>\n"
    "  <x0:resourcetype/>\n  <x0:displayname/>\n </x0:prop>\n</x0:propfind>";

// Success takes a 207 with exactly one response. None, two or an unreadable body give error 1, 403
// gives 11, 404 gives 10, and the other statuses give 30. That includes a 200, even though its
// body in the PlainOK case would be a good answer.
TEST_P(DAVResourceWire, GetInfosByStatus) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string error;
        std::string infos;  // flattened, or "(none)"
    };
    const Case cases[] = {
        {"One", 207, multistatus(response("/d%20x/f%26.txt", fileProps("12"))), "none",
         "DAV:displayname=f&.txt DAV:getcontentlength=12 IsCollection=false URI=/d x/f&.txt"},
        {"Two", 207, multistatus(response("/d%20x/f%26.txt", fileProps()) + response("/d%20x/g", fileProps())),
         "DAVErrorDomain 1", "(none)"},
        {"NoResponse", 207, multistatus(""), "DAVErrorDomain 1", "(none)"},
        {"Unparsable", 207, "<D:multistatus xmlns:D=\"DAV:\"><D:response>", "DAVErrorDomain 1", "(none)"},
        {"Forbidden", 403, "", "DAVErrorDomain 11", "(none)"},
        {"NotFound", 404, "", "DAVErrorDomain 10", "(none)"},
        {"PlainOK", 200, multistatus(response("/d%20x/f%26.txt", fileProps())), "DAVErrorDomain 30", "(none)"},
        {"ServerError", 500, "", "DAVErrorDomain 30", "(none)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The path is given unescaped below, and the request must escape it: the space becomes
        // "%20" and the ampersand "%26". The dictionary's URI is the unescaped form again.
        ScriptedServer server({{.expect = {.method = "PROPFIND",
                                           .target = "/d%20x/f%26.txt",
                                           .headers = {{"Depth", "0"}, {"Content-Type", "text/xml"}},
                                           .body = kCommonPropFind},
                                .reply = {.status = c.status, .body = c.body}}});
        auto request = KVX_DAVGetInfos::getInfosRequestWithSession(sessionFor(server), "/d x/f&.txt");
        ASSERT_TRUE(request);
        run(request);
        // Checked before the result, since an unused step would mean that the scripted exchange
        // did not take place and the error below has another cause.
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
        EXPECT_EQ(errorText(request->error()), c.error);
        auto infos = request->infos();
        EXPECT_EQ(infos ? flatten(*infos) : "(none)", c.infos);
        // The reader goes once the result is built; a failure leaves it for the caller to read.
        if (infos) EXPECT_FALSE(request->responses());
        // Holds for all three failing 207 cases, the unreadable body included: there is a response
        // list to look at, even if it holds nothing useful.
        if (c.status == 207 && !infos) EXPECT_TRUE(request->responses());
    }
}

// The collection's own entry is recognised by comparing unescaped paths without their trailing
// slash, so "/a" and "/a/" are the same. Members keep the order of the answer.
TEST_P(DAVResourceWire, ListMembersKeepsMembersOnly) {
    struct Case {
        const char* name;
        std::string path;  // as given to the request
        std::string target;
        bool showHidden;
        std::vector<std::string> hrefs;
        std::string members;
    };
    // In EscapesOnEitherSide the request sends "%C3%A9" while the answer writes "%c3%a9"; they
    // match since both are decoded first. There "/.d/" is dropped as hidden because its last
    // component starts with a dot, though it ends in a slash. Absolute hrefs are measured by their
    // path.
    const Case cases[] = {
        {"OwnEntryLeftOut", "/a/", "/a/", false, {"/a/", "/a/x", "/a/.hidden", "/a/sub/"}, "/a/x | /a/sub"},
        {"HiddenShown", "/a/", "/a/", true, {"/a/", "/a/x", "/a/.hidden"}, "/a/x | /a/.hidden"},
        {"NoTrailingSlash", "/a", "/a", false, {"/a/", "/a/x"}, "/a/x"},
        {"EscapedCollection", "/a b/", "/a%20b/", false, {"/a%20b/", "/a%20b/c"}, "/a b/c"},
        {"EscapesOnEitherSide", "/100%/é?&", "/100%25/%C3%A9%3F%26", false,
         {"/100%25/%c3%a9%3f%26/", "/100%25/%c3%a9%3f%26/n%20m", "/100%25/%c3%a9%3f%26/.d/"}, "/100%/é?&/n m"},
        {"AbsoluteHrefs", "/a/", "/a/", false, {"http://127.0.0.1:1/a/", "http://127.0.0.1:1/a/z"}, "/a/z"},
        {"Empty", "/a/", "/a/", false, {"/a/"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string inner;
        // Every entry gets file properties, the collection's own one too, so leaving that one out
        // cannot hang on its resourcetype.
        for (const auto& h : c.hrefs) inner += response(h, fileProps());
        ScriptedServer server({{.expect = {.method = "PROPFIND",
                                           .target = c.target,
                                           .headers = {{"Depth", "1"}, {"Content-Type", "text/xml"}},
                                           .body = kCommonPropFind},
                                .reply = {.status = 207, .body = multistatus(inner)}}});
        auto request = KVX_DAVListMembers::listMembersRequestWithSession(sessionFor(server), c.path, c.showHidden);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->showHidden(), c.showHidden);
        run(request);
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
        EXPECT_EQ(errorText(request->error()), "none");
        // For the Empty case this expects an empty list, not a missing one: a collection that
        // reports just itself has been listed successfully.
        EXPECT_EQ(paths(request->members()), c.members);
        EXPECT_FALSE(request->responses()) << "the reader is gone once the list is built";
    }
}

TEST_P(DAVResourceWire, ListMembersMemberDictionariesAndURLForm) {
    // The file has an empty lockdiscovery and the subcollection none, so IsLocked=false is
    // expected for the first and no IsLocked for the second.
    const std::string body =
        multistatus(response("/a%20b/", propstat(element("resourcetype", element("collection")))) +
                    response("/a%20b/f.txt", propstat(element("getcontentlength", "7") +
                                                      element("getcontenttype", "text/plain; charset=utf-8") +
                                                      element("resourcetype") + element("lockdiscovery"))) +
                    response("/a%20b/sub/", propstat(element("resourcetype", element("collection")))));
    // The target has no trailing slash while the answer names the collection "/a%20b/". The entry
    // must still count as the collection itself, which leaves two members of the three responses.
    ScriptedServer server({{.expect = {.method = "PROPFIND", .target = "/a%20b", .headers = {{"Depth", "1"}}},
                            .reply = {.status = 207, .body = body}}});
    // A URL's request URI is escaped already and is sent, and measured, as it stands.
    auto request = KVX_DAVListMembers::listMembersRequestWithURL(KVX_URL::URLWithString(server.url("/a%20b")), false);
    ASSERT_TRUE(request);
    run(request);
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
    EXPECT_EQ(errorText(request->error()), "none");
    auto members = request->members();
    ASSERT_TRUE(members);
    // An assertion, not an expectation, because the lines below index both members.
    ASSERT_EQ(members->size(), 2u);
    EXPECT_EQ(flatten(*(*members)[0].dictionary()),
              "DAV:displayname=f.txt DAV:getcontentlength=7 DAV:getcontenttype=text/plain IsCollection=false "
              "IsLocked=false URI=/a b/f.txt");
    // The name comes from the path once its trailing slash is gone: "/a b/sub" gives "sub". No
    // length or type was reported, so neither key appears.
    EXPECT_EQ(flatten(*(*members)[1].dictionary()), "DAV:displayname=sub IsCollection=true URI=/a b/sub");
}

// Statuses other than 207 fail even when the body lists members, as the 200 and 424 cases do. An
// unreadable 207 differs from GetInfos, where the same body gives error 1.
TEST_P(DAVResourceWire, ListMembersByStatus) {
    struct Case {
        int status;
        std::string body;
        std::string error;
        std::string members;
    };
    const Case cases[] = {
        // An unreadable 207 lists nothing rather than failing.
        {207, "<D:multistatus xmlns:D=\"DAV:\"><D:response>", "none", ""},
        {403, "", "DAVErrorDomain 11", "(none)"},
        {404, "", "DAVErrorDomain 10", "(none)"},
        {200, multistatus(response("/a/x", fileProps())), "DAVErrorDomain 30", "(none)"},
        {424, multistatus(response("/a/x", fileProps())), "DAVErrorDomain 30", "(none)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // The step sets just the reply; what a listing sends is checked in
        // ListMembersKeepsMembersOnly.
        ScriptedServer server({{.reply = {.status = c.status, .body = c.body}}});
        auto request = KVX_DAVListMembers::listMembersRequestWithSession(sessionFor(server), "/a/", true);
        run(request);
        EXPECT_EQ(errorText(request->error()), c.error);
        EXPECT_EQ(paths(request->members()), c.members);
    }
}

// Of the statuses tried, 201 alone is success; a 200 gives error 30 like any status without an
// error of its own. The trailing slash of the path must survive escaping, and the request has no
// body.
TEST_P(DAVResourceWire, MakeCollectionByStatus) {
    struct Case {
        int status;
        std::string error;
    };
    for (const Case& c : {Case{201, "none"}, Case{403, "DAVErrorDomain 11"}, Case{423, "DAVErrorDomain 12"},
                          Case{405, "DAVErrorDomain 30"}, Case{409, "DAVErrorDomain 30"},
                          Case{200, "DAVErrorDomain 30"}}) {
        SCOPED_TRACE(c.status);
        ScriptedServer server({{.expect = {.method = "MKCOL", .target = "/new%20folder/", .body = ""},
                                .reply = {.status = c.status}}});
        auto request = KVX_DAVMakeCollection::makeCollectionRequestWithSession(sessionFor(server), "/new folder/");
        ASSERT_TRUE(request);
        run(request);
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
        EXPECT_EQ(errorText(request->error()), c.error);
    }
}

TEST_P(DAVResourceWire, DeleteByStatusAndDependencies) {
    // Three refused entries, of which the last has no href and so adds no path. The others are
    // listed unescaped and without a trailing slash, whether their status is 423 or 424:
    // "/f%20x/sub/" becomes "/f x/sub".
    const std::string blocked =
        multistatus(element("response", element("href", "/f%20x/locked%26.txt") +
                                            element("status", "HTTP/1.1 423 Locked")) +
                    element("response", element("href", "/f%20x/sub/") + element("status", "HTTP/1.1 424 Failed")) +
                    element("response", element("status", "HTTP/1.1 423 Locked")));
    struct Case {
        int status;
        std::string body;
        std::string error;
        std::string dependencies;
    };
    // A 207 is a failure here, since a multistatus answer to DELETE reports members that could not
    // be deleted. The body is turned into paths for 207 and 424; with 423 the same body gives
    // error 12 and no paths. A 424 without a body still gives error 13, with an empty list.
    const Case cases[] = {
        {204, "", "none", ""},
        {200, "", "none", ""},
        {207, blocked, "DAVErrorDomain 13", "/f x/locked&.txt | /f x/sub"},
        {424, blocked, "DAVErrorDomain 13", "/f x/locked&.txt | /f x/sub"},
        {424, "", "DAVErrorDomain 13", ""},
        {403, "", "DAVErrorDomain 11", ""},
        {404, "", "DAVErrorDomain 10", ""},
        {423, blocked, "DAVErrorDomain 12", ""},
        {500, "", "DAVErrorDomain 30", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        ScriptedServer server({{.expect = {.method = "DELETE", .target = "/f%20x/", .body = ""},
                                .reply = {.status = c.status, .body = c.body}}});
        auto request = KVX_DAVDelete::deleteRequestWithSession(sessionFor(server), "/f x/");
        ASSERT_TRUE(request);
        run(request);
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
        EXPECT_EQ(errorText(request->error()), c.error);
        EXPECT_EQ(joined(request->dependenciesList()), c.dependencies);
    }
}

TEST_P(DAVResourceWire, URLFormsSendTheURLsOwnURI) {
    // One server carries all three exchanges, so the requests below are run in the order of these
    // steps. Escaping a URL's path a second time would send "%2520" and miss the targets.
    ScriptedServer server({{.expect = {.method = "PROPFIND", .target = "/x%20y", .headers = {{"Depth", "0"}}},
                            .reply = {.status = 207, .body = multistatus(response("/x%20y", fileProps()))}},
                           {.expect = {.method = "MKCOL", .target = "/x%20y/"}, .reply = {.status = 201}},
                           {.expect = {.method = "DELETE", .target = "/x%20y"}, .reply = {.status = 204}}});
    auto url = [&](const char* path) { return KVX_URL::URLWithString(server.url(path)); };
    auto infos = KVX_DAVGetInfos::getInfosRequestWithURL(url("/x%20y"));
    auto mkcol = KVX_DAVMakeCollection::makeCollectionRequestWithURL(url("/x%20y/"));
    auto del = KVX_DAVDelete::deleteRequestWithURL(url("/x%20y"));
    ASSERT_TRUE(infos && mkcol && del);
    run(infos);
    run(mkcol);
    run(del);
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
    // The three error texts are joined in the order infos, mkcol, del, so a failure shows at once
    // which request went wrong.
    EXPECT_EQ(errorText(infos->error()) + errorText(mkcol->error()) + errorText(del->error()), "nonenonenone");
    ASSERT_TRUE(infos->infos());
    // What is sent stays escaped, but the dictionary still reports the unescaped path.
    EXPECT_EQ(infos->infos()->objectForKey(KVX_DAVPathInfo).stringValue(), "/x y");
}

TEST(DAVResourceFactories, NoSessionNoRequest) {
    EXPECT_FALSE(KVX_DAVGetInfos::getInfosRequestWithSession(nullptr, "/"));
    EXPECT_FALSE(KVX_DAVListMembers::listMembersRequestWithSession(nullptr, "/", false));
    EXPECT_FALSE(KVX_DAVMakeCollection::makeCollectionRequestWithSession(nullptr, "/"));
    EXPECT_FALSE(KVX_DAVDelete::deleteRequestWithSession(nullptr, "/"));
    // The URL itself parses, but ftp has no default port here, so no session can be made for it.
    // The assertion makes sure the null results come from the factories and not from a null URL.
    auto noPort = KVX_URL::URLWithString("ftp://h/x");
    ASSERT_TRUE(noPort);
    EXPECT_FALSE(KVX_DAVGetInfos::getInfosRequestWithURL(noPort));
    EXPECT_FALSE(KVX_DAVDelete::deleteRequestWithURL(noPort));
}

}  // namespace
