// The library's WebDAV requests against servers other than Apache, each started by its CTest
// fixture: lighttpd with mod_webdav (behind Basic, and behind Digest with SHA-256), nginx with
// dav-ext, and rclone serve webdav. Every operation runs on every server of one table; where
// the servers answer differently within what WebDAV allows (201 or 204, no PROPPATCH, token
// forms), the table says what each one does.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "DAVTestSupport.h"
#include "dav/DAVErrors.h"
#include "dav/DAVLock.h"
#include "dav/DAVMultiStatusRequest.h"
#include "dav/DAVResourceRequests.h"

namespace {

using namespace kvxtest;

// Runs the library's WebDAV requests (properties, listings, collections, copies, locks) on each
// server of one table and checks results against that server's row. The member defaults give the
// usual answer, a row names only its departures, and tests reach the row through GetParam(). SetUp
// reads credentials, opens a session and picks a fresh folder name; a test that needs the folder
// creates it with mkcol() before working beneath it. TearDown removes the folder and checks that
// no pool work or run loop source is left behind. The helpers check for request errors themselves,
// so most tests compare only statuses and contents.
struct OtherServer {
    const char* name;     // of the test instance
    const char* fixture;  // SELVARKIT_<fixture>_DIR names its state; <fixture>_* keys in server.env
    const char* auth;     // "BASIC", "DIGEST" or "DIGEST_BOTH": which folder and credentials
    // Where the servers differ, as each was seen to answer:
    uint32_t propPatchStatus = 207;     // lighttpd 204 without a body; nginx 405 (no PROPPATCH)
    // Where this is false, PropPatchReadBack ends after checking how the update was refused.
    bool keepsDeadProperties = true;    // rclone refuses each with 403
    bool keepsElementValues = true;     // lighttpd answers 204 but keeps only text values
    bool refusesMkcolOfExisting = true; // 405; rclone makes it again (201)
    bool reportsContentType = true;     // nginx has no DAV:getcontenttype
    bool listsHiddenMembers = true;     // nginx leaves names beginning with "." out of a listing
    bool reportsLockDiscovery = true;   // rclone answers 404 for DAV:lockdiscovery
    bool keepsLockOwner = true;         // lighttpd reports an empty owner, nginx none
    // Also the answer to a PUT made with a valid lock token, as that too replaces an existing
    // file.
    uint32_t putOverwriteStatus = 204;  // rclone 201
    uint32_t copyStatus = 201;          // COPY and MOVE to a new name; nginx 204
    uint32_t secondUnlockStatus = 409;  // nginx 204
    const char* tokenPrefix = "urn:uuid:";  // nginx "urn:"; rclone bare digits
    bool rawBracketsInHrefs = false;    // nginx writes "[" and "]" of a name unescaped; we escape them
    bool refusesPutWithoutLength = false;  // nginx: 500 for a PUT with neither Content-Length nor a body (we send 0)
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failures, where
// it would otherwise print the raw bytes of the struct.
void PrintTo(const OtherServer& server, std::ostream* out) { *out << server.name; }

// Designated initialisers must follow the order of the members in the struct, and members left out
// keep their defaults. A new difference therefore needs a default that suits the existing rows.
const OtherServer kServers[] = {
    {.name = "lighttpd_basic", .fixture = "LIGHTTPD", .auth = "BASIC", .propPatchStatus = 204,
     .keepsElementValues = false, .keepsLockOwner = false},
    {.name = "lighttpd_digest_sha256", .fixture = "LIGHTTPD", .auth = "DIGEST", .propPatchStatus = 204,
     .keepsElementValues = false, .keepsLockOwner = false},
    // Two challenges in one answer, SHA-256 first, each with its own nonce.
    {.name = "lighttpd_digest_two_challenges", .fixture = "LIGHTTPD", .auth = "DIGEST_BOTH",
     .propPatchStatus = 204, .keepsElementValues = false, .keepsLockOwner = false},
    {.name = "nginx_basic", .fixture = "NGINX", .auth = "BASIC", .propPatchStatus = 405,
     .keepsDeadProperties = false, .reportsContentType = false, .listsHiddenMembers = false,
     .keepsLockOwner = false, .copyStatus = 204, .secondUnlockStatus = 204, .tokenPrefix = "urn:",
     .rawBracketsInHrefs = true, .refusesPutWithoutLength = true},
    {.name = "rclone_basic", .fixture = "RCLONE", .auth = "BASIC", .keepsDeadProperties = false,
     .refusesMkcolOfExisting = false, .reportsLockDiscovery = false, .putOverwriteStatus = 201, .tokenPrefix = ""},
};

// errorText() writes the domain, a space and the code, so kDomain + "10" is a whole expected text.
const std::string kDomain = std::string(KVX_DAVErrorDomain) + " ";

class DAVOtherServersTest : public ::testing::TestWithParam<OtherServer> {
protected:
    void SetUp() override {
        KVX_AYOperation::_initCurrentThread();
        // Counted before any request is made, as the baseline TearDown compares with.
        sourcesBefore_ = KVX_RunLoop::currentRunLoop()->sourceCount(KVX_AYOperationRunLoopMode);
        const OtherServer& server = GetParam();
        const std::string fixture = server.fixture;
        env_ = serverEnv("SELVARKIT_" + fixture + "_DIR");
        // Ends SetUp when the fixture's state could not be read; going on would look up keys in an
        // incomplete map.
        ASSERT_FALSE(HasFailure());
        // Fixture and folder kind together form the key: "LIGHTTPD" with "DIGEST" gives
        // "LIGHTTPD_DIGEST_USER", "..._PASSWORD" and "..._PATH".
        const std::string prefix = fixture + "_" + server.auth + "_";
        user = env_[prefix + "USER"];
        password = env_[prefix + "PASSWORD"];
        // Must follow the two lines above and the reading of env_, since session() takes the user
        // name and port from the members.
        s = session(password);
        folder = env_[prefix + "PATH"];
        // Without it a missing key would put the test's folder at a path of its own making,
        // outside the fixture's folder.
        ASSERT_FALSE(folder.empty()) << "no " << prefix << "PATH in server.env";
        // Every name the escaping must get right, in the folder's own name too.
        base = folder + "o" + std::to_string(::getpid()) + "-" + std::to_string(++serial_) + " 100% & ?é";
    }
    void TearDown() override {
        // The session is null when SetUp stopped early. The outcome is not checked, because some
        // tests never create the folder.
        if (s) run(KVX_DAVRequest::requestWithSession(s, "DELETE", base + "/"));
        // The pool has to be idle before sources are counted, or work still finishing could be
        // taken for a leak.
        EXPECT_TRUE(waitForIdlePool());
        EXPECT_EQ(KVX_RunLoop::currentRunLoop()->sourceCount(KVX_AYOperationRunLoopMode), sourcesBefore_);
    }

    // Takes the secret as an argument, so a test can make a second session, with the same password
    // to start afresh or with a wrong one. The user name and port come from members set in SetUp.
    std::shared_ptr<KVX_DAVSession> session(const std::string& secret) {
        const std::string fixture = GetParam().fixture;
        auto made = KVX_DAVSession::sessionWithScheme("http", "127.0.0.1", std::stoi(env_[fixture + "_HTTP_PORT"]));
        made->setUsername(user, secret);
        return made;
    }
    // The answers of the servers are the subject here, so one dispatch mode is enough; the other
    // suites in these tests run both.
    static void run(const std::shared_ptr<KVX_DAVRequest>& request) { runRequest(Dispatch::Direct, request); }

    void mkcol(const std::string& path) {
        auto request = KVX_DAVMakeCollection::makeCollectionRequestWithSession(s, path);
        run(request);
        // An ASSERT in a helper leaves only the helper: the failure is recorded, but the calling
        // test goes on.
        ASSERT_EQ(errorText(request->error()), "none") << path << " status " << request->httpStatusCode();
    }
    // Returns the status for the caller to judge. A refusal such as 423 is not an error of this
    // plain request, so the check for "none" holds even when a lock keeps the body out.
    uint32_t put(const std::string& path, const std::string& body,
                 const std::optional<std::string>& token = std::nullopt) {
        auto request = KVX_DAVRequest::requestWithSession(s, "PUT", path);
        request->setRequestBodyWithData(KVX_Data::dataWithString(body));
        // The token must be attached before the request runs.
        if (token) request->grantRequestWithLockToken(*token);
        run(request);
        EXPECT_EQ(errorText(request->error()), "none") << "PUT " << path;
        return request->httpStatusCode();
    }
    // "status body", or the error; a body over 100 bytes as its length and whether it is the expected one.
    std::string get(const std::string& path, const std::string& expected = {}) {
        auto request = KVX_DAVRequest::requestWithSession(s, "GET", path);
        auto reader = std::make_shared<RecordingReader>();
        request->addResponseBodyReader(reader);
        run(request);
        if (request->error()) return errorText(request->error());
        std::string body = reader->body;
        // Keeps large bodies out of failure messages: 307207 matching bytes read as "307207 bytes,
        // as expected". The expected text is ignored for bodies of up to 100 bytes.
        if (body.size() > 100)
            body = std::to_string(body.size()) + " bytes, " + (body == expected ? "as expected" : "not as expected");
        return std::to_string(request->httpStatusCode()) + " " + body;
    }
    std::optional<KVX_Dictionary> infos(const std::string& path) {
        auto request = KVX_DAVGetInfos::getInfosRequestWithSession(s, path);
        run(request);
        // Meant for resources that must exist; tests expecting a failure build the request
        // themselves and look at its error.
        EXPECT_EQ(errorText(request->error()), "none") << path << " status " << request->httpStatusCode();
        return request->infos();
    }
    // The response whose href names the path (escapes decoded, a trailing "/" dropped).
    static std::shared_ptr<KVX_DAVPropFindResponse> at(const std::shared_ptr<KVX_DAVMultiStatusRequest>& r,
                                                       std::string path) {
        // Lets callers name a folder with or without its final "/". A lone "/" is kept, as
        // dropping it would leave an empty path.
        if (path.size() > 1 && path.back() == '/') path.pop_back();
        if (!r->responses()) return nullptr;
        for (const auto& response : *r->responses())
            if (response->href() && KVX__DAVPathOfHref(*response->href()) == path)
                return std::dynamic_pointer_cast<KVX_DAVPropFindResponse>(response);
        return nullptr;
    }
    static std::string text(const std::shared_ptr<KVX_DAVPropFindResponse>& r, const std::string& name) {
        auto node = r ? r->propertyForKey(name) : nullptr;
        return node ? node->textContent() : "(absent)";
    }
    // The Destination of a COPY or MOVE: the session's own origin and the escaped path.
    std::string destination(const std::string& path) {
        // The path is escaped first, so a "%" or "?" in a name stays part of the path in the
        // Destination URL.
        auto url = s->URLToURI(KVX_stringByURLQuoting(path));
        return url ? url->absoluteString() : "";
    }
    std::shared_ptr<KVX_DAVRequest> copyOrMove(const char* method, const std::string& from, const std::string& to,
                                               bool overwrite) {
        auto request = KVX_DAVRequest::requestWithSession(s, method, from);
        request->setHeader("Destination", destination(to));
        // "F" asks the server to refuse with 412 when the target exists; "T" lets it be replaced.
        request->setHeader("Overwrite", overwrite ? "T" : "F");
        run(request);
        EXPECT_EQ(errorText(request->error()), "none") << method << " " << from;
        return request;
    }

    std::string user, password;
    std::shared_ptr<KVX_DAVSession> s;
    std::string folder;  // the fixture's folder, ending in "/"
    std::string base;    // this test's folder, without the "/"

private:
    std::map<std::string, std::string> env_;
    size_t sourcesBefore_ = 0;
    // Shared by the whole process and raised in each SetUp, so with the process id no two tests
    // use the same folder: "o4711-1 ...", then "o4711-2 ...".
    static inline int serial_ = 0;
};
// GoogleTest needs these names to be unique and made of letters, digits and underscores, which
// binds the name column of the table.
INSTANTIATE_TEST_SUITE_P(, DAVOtherServersTest, ::testing::ValuesIn(kServers),
                         [](const ::testing::TestParamInfo<OtherServer>& info) { return std::string(info.param.name); });

// Characters that break a path if left alone: an unescaped "%" starts an escape, and "?" starts
// the query. ".hidden" tests listings and, lacking ".txt", is passed over by the content type
// check.
const std::vector<std::string> kNames{"plain.txt", "with space.txt", "100%.txt", "a&b.txt", "why?.txt",
                                      "Ünïcødé ñ.txt", "semi;colon=+'.txt", ".hidden"};

TEST_P(DAVOtherServersTest, InfosAndMembersOfEscapedNames) {
    mkcol(base);
    // Each file holds its own name, so its expected length can be worked out from the name later.
    for (const auto& name : kNames) EXPECT_EQ(put(base + "/" + name, name), 201u) << name;
    mkcol(base + "/sub folder ß");

    for (const auto& name : kNames) {
        SCOPED_TRACE(name);
        auto found = infos(base + "/" + name);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->objectForKey(KVX_DAVPathInfo).stringValue(), base + "/" + name);
        EXPECT_EQ(found->objectForKey(KVX_DAVDisplayNameInfo).stringValue(), name);
        // size() counts bytes, not characters: "Ünïcødé ñ.txt" has 13 characters, five of them two
        // bytes long, so the length is 18.
        EXPECT_EQ(found->objectForKey(KVX_DAVContentLengthInfo).integerValue(), static_cast<int64_t>(name.size()));
        EXPECT_FALSE(found->objectForKey(KVX_DAVIsCollectionInfo).boolValue());
        // Compares with true instead of expecting false, because the entry may be missing
        // altogether.
        EXPECT_NE(found->objectForKey(KVX_DAVIsLockedInfo), KVX_Value(true));
        if (GetParam().reportsContentType && name.ends_with(".txt"))
            EXPECT_EQ(found->objectForKey(KVX_DAVContentTypeInfo).stringValue(), "text/plain");
    }
    // Both ways of writing the folder must give the same path, without the final "/".
    for (const std::string& path : {base + "/", base}) {
        auto own = infos(path);
        ASSERT_TRUE(own) << path;
        EXPECT_EQ(own->objectForKey(KVX_DAVPathInfo).stringValue(), base);
        EXPECT_TRUE(own->objectForKey(KVX_DAVIsCollectionInfo).boolValue());
    }

    std::set<std::string> visible{"sub folder ß"};
    // Starts with what any listing must show; the folder itself is not among its members, so its
    // own name must not turn up.
    for (const auto& name : kNames)
        if (!name.starts_with('.')) visible.insert(name);
    // The order matters: the hidden name is added to the expected set in the second round and
    // stays there.
    for (bool showHidden : {false, true}) {
        SCOPED_TRACE(showHidden ? "hidden shown" : "hidden left out");
        // With a server that leaves such names out itself, asking for hidden members changes
        // nothing.
        if (showHidden && GetParam().listsHiddenMembers) visible.insert(".hidden");
        for (const std::string& path : {base + "/", base}) {
            auto list = KVX_DAVListMembers::listMembersRequestWithSession(s, path, showHidden);
            run(list);
            ASSERT_EQ(errorText(list->error()), "none") << list->httpStatusCode();
            const auto members = list->members();
            ASSERT_TRUE(members);
            std::set<std::string> names;
            for (const auto& m : *members) {
                const KVX_Dictionary& d = *m.dictionary();
                const std::string name = d.objectForKey(KVX_DAVDisplayNameInfo).stringValue();
                names.insert(name);
                EXPECT_EQ(d.objectForKey(KVX_DAVPathInfo).stringValue(), base + "/" + name);
                // Only the subfolder may be marked as a collection.
                EXPECT_EQ(d.objectForKey(KVX_DAVIsCollectionInfo).boolValue(), name == "sub folder ß") << name;
            }
            EXPECT_EQ(names, visible) << "listing " << path;
        }
    }
}

// Enough members that rclone answers chunked (Go chunks a body past 4 KiB written without a length).
TEST_P(DAVOtherServersTest, LongListing) {
    mkcol(base);
    constexpr int kMembers = 60;
    std::set<std::string> expected;
    for (int i = 1; i <= kMembers; ++i) {
        const std::string name = "member " + std::to_string(i) + " é.txt";
        // File i is i bytes long, which ties each length to the number in its name. ASSERT stops
        // the test at the first failed upload, as the listing could no longer match.
        ASSERT_EQ(put(base + "/" + name, std::string(i, 'm')), 201u);
        expected.insert(name);
    }
    auto list = KVX_DAVListMembers::listMembersRequestWithSession(s, base + "/", false);
    run(list);
    ASSERT_EQ(errorText(list->error()), "none") << list->httpStatusCode();
    const auto members = list->members();
    ASSERT_TRUE(members);
    std::set<std::string> names;
    for (const auto& m : *members) {
        const KVX_Dictionary& d = *m.dictionary();
        const std::string name = d.objectForKey(KVX_DAVDisplayNameInfo).stringValue();
        names.insert(name);
        // "member 42 é.txt" without its first seven characters is "42 é.txt", and stoll stops at
        // the space, so 42 bytes are expected. This catches lengths that end up with the wrong
        // member.
        EXPECT_EQ(d.objectForKey(KVX_DAVContentLengthInfo).integerValue(),
                  std::stoll(name.substr(std::string("member ").size())))
            << name;
    }
    // Equal sets mean that no name was lost or garbled, even where a chunk border falls inside a
    // response.
    EXPECT_EQ(names, expected);
}

// Characters a URL may not hold, which servers escape in their hrefs, or not.
TEST_P(DAVOtherServersTest, NamesWithCharactersURLsMayNotHold) {
    mkcol(base);
    // "#" would cut the URL short as a fragment, and the quote and "<" need care in the XML as
    // well. The escaped request path and the href must both lead back to the same plain name.
    const std::vector<std::string> names{"[b].txt", "{c}.txt", "\"q\".txt", "<lt>.txt", "#hash.txt",
                                         "pi|pe^`.txt", "back\\slash.txt", "col:on.txt"};
    for (const auto& name : names) EXPECT_EQ(put(base + "/" + name, name), 201u) << name;
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        auto found = infos(base + "/" + name);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->objectForKey(KVX_DAVPathInfo).stringValue(), base + "/" + name);
        EXPECT_EQ(found->objectForKey(KVX_DAVDisplayNameInfo).stringValue(), name);
    }
    auto list = KVX_DAVListMembers::listMembersRequestWithSession(s, base + "/", false);
    run(list);
    const auto members = list->members();
    ASSERT_TRUE(members);
    std::set<std::string> listed;
    // Compares full paths here, so that an error in decoding any part of the href shows.
    for (const auto& m : *members) listed.insert(m.dictionary()->objectForKey(KVX_DAVPathInfo).stringValue());
    std::set<std::string> expected;
    for (const auto& name : names) expected.insert(base + "/" + name);
    EXPECT_EQ(listed, expected);
}

TEST_P(DAVOtherServersTest, PropFindNamedAndAllprop) {
    mkcol(base);
    const std::string file = base + "/café & more.txt";
    ASSERT_EQ(put(file, std::string(1234, 'x')), 201u);

    // The last name belongs to no server, to see that asking for an unknown property does not
    // disturb the known ones.
    const std::vector<std::string> names{"DAV:resourcetype", "DAV:getcontentlength", "urn:selvar:none:missing"};
    auto zero = KVX_DAVMultiStatusRequest::propFindRequestWithSession(s, KVX_DAVZeroDepth, file, names);
    run(zero);
    EXPECT_EQ(zero->httpStatusCode(), 207u);
    ASSERT_TRUE(zero->responses());
    EXPECT_EQ(zero->responses()->size(), 1u);
    auto f = at(zero, file);
    ASSERT_TRUE(f) << "the href names the file";
    EXPECT_EQ(f->getContentLength(), 1234);
    EXPECT_EQ(f->ressourceType(), "");
    // Null whether the server lists the property under 404 or leaves it out, so the check suits
    // every row.
    EXPECT_FALSE(f->propertyForKey("urn:selvar:none:missing"));

    auto one = KVX_DAVMultiStatusRequest::propFindRequestWithSession(s, KVX_DAVOneDepth, base + "/", names);
    run(one);
    ASSERT_TRUE(one->responses());
    // The folder and its one file.
    EXPECT_EQ(one->responses()->size(), 2u);
    auto own = at(one, base + "/");
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->isCollection());
    EXPECT_EQ(text(at(one, file), "DAV:getcontentlength"), "1234");

    // nullopt asks for allprop. Only properties common to all rows are checked; creation date and
    // etag are not.
    auto all = KVX_DAVMultiStatusRequest::propFindRequestWithSession(s, KVX_DAVZeroDepth, file, std::nullopt);
    run(all);
    EXPECT_EQ(all->httpStatusCode(), 207u);
    auto a = at(all, file);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->getContentLength(), 1234);
    EXPECT_EQ(a->ressourceType(), "");
    EXPECT_TRUE(a->propertyForKey("DAV:getlastmodified"));
}

TEST_P(DAVOtherServersTest, PropPatchReadBack) {
    const OtherServer& server = GetParam();
    mkcol(base);
    const std::string file = base + "/dead & props é.txt";
    ASSERT_EQ(put(file, "p"), 201u);
    const std::string ns = "urn:selvar:props:";
    auto t = KVX_DAVXMLNode::nodeWithName(ns + "t");
    t->addChild(KVX_Value("a"));

    // The text holds "&", "<" and ">", which must be escaped on the way out and come back decoded.
    auto set = KVX_DAVMultiStatusRequest::propPatchRequestWithSession(
        s, file, KVX_Dictionary{{ns + "color", "blue & green <é>"}, {ns + "tags", KVX_Value(t)}, {ns + "gone", "x"}},
        std::nullopt);
    run(set);
    EXPECT_EQ(errorText(set->error()), "none");
    EXPECT_EQ(set->httpStatusCode(), server.propPatchStatus);
    // Only a 207 has a body that gives a status for each property. The 204 and 405 rows are judged
    // by their status alone.
    if (server.propPatchStatus == 207) {
        auto r = at(set, file);
        ASSERT_TRUE(r);
        // A multistatus may say 207 while it refuses every property inside: 403 here means that
        // nothing was stored.
        EXPECT_EQ(r->statusCodeForKey(ns + "color"), server.keepsDeadProperties ? 200 : 403);
    }
    // Nothing was stored, so there is nothing to remove or read back.
    if (!server.keepsDeadProperties) return;

    auto remove = KVX_DAVMultiStatusRequest::propPatchRequestWithSession(s, file, std::nullopt,
                                                                         std::vector<std::string>{ns + "gone"});
    run(remove);
    EXPECT_EQ(remove->httpStatusCode(), server.propPatchStatus);

    auto read = KVX_DAVMultiStatusRequest::propFindRequestWithSession(
        s, KVX_DAVZeroDepth, file, std::vector<std::string>{ns + "color", ns + "tags", ns + "gone"});
    run(read);
    auto r = at(read, file);
    ASSERT_TRUE(r);
    EXPECT_EQ(text(r, ns + "color"), "blue & green <é>");
    EXPECT_EQ(r->statusCodeForKey(ns + "gone"), 404);
    // Such a server accepted the element with the rest and yet reports it missing, so the status
    // of the update alone does not prove that a value was kept.
    if (!server.keepsElementValues) {
        EXPECT_EQ(r->statusCodeForKey(ns + "tags"), 404);
        return;
    }
    auto tags = r->propertyForKey(ns + "tags");
    ASSERT_TRUE(tags);
    EXPECT_TRUE(tags->simpleTraverseWithPath(ns + "t"));
    EXPECT_EQ(tags->textContent(), "a");
}

TEST_P(DAVOtherServersTest, MakeCollectionAndDelete) {
    mkcol(base);
    auto again = KVX_DAVMakeCollection::makeCollectionRequestWithSession(s, base);
    run(again);
    if (GetParam().refusesMkcolOfExisting) {
        EXPECT_EQ(again->httpStatusCode(), 405u);
        // The 405 here and the 409 for a missing parent below both become code 30, so the HTTP
        // status is what tells them apart.
        EXPECT_EQ(errorText(again->error()), kDomain + "30");
    } else {
        EXPECT_EQ(errorText(again->error()), "none");
    }
    // MKCOL makes a single level; with "no such" missing, the server answers 409.
    auto orphan = KVX_DAVMakeCollection::makeCollectionRequestWithSession(s, base + "/no such/child");
    run(orphan);
    EXPECT_EQ(orphan->httpStatusCode(), 409u);
    EXPECT_EQ(errorText(orphan->error()), kDomain + "30");

    // The URL form, its path without the "/" too.
    auto byURL = KVX_DAVMakeCollection::makeCollectionRequestWithURL(
        s->URLToURI(KVX_stringByURLQuoting(base + "/by url é")));
    ASSERT_TRUE(byURL);
    // Made from a URL and not from the session s, so the credentials have to be set on the request
    // itself.
    byURL->setUsername(user, password);
    run(byURL);
    EXPECT_EQ(errorText(byURL->error()), "none") << byURL->httpStatusCode();
    auto madeByURL = infos(base + "/by url é");
    ASSERT_TRUE(madeByURL);
    EXPECT_TRUE(madeByURL->objectForKey(KVX_DAVIsCollectionInfo).boolValue());

    const std::string file = base + "/sub é/gone & done?.txt";
    mkcol(base + "/sub é");
    ASSERT_EQ(put(file, "bye"), 201u);
    auto del = KVX_DAVDelete::deleteRequestWithSession(s, file);
    run(del);
    EXPECT_EQ(errorText(del->error()), "none") << del->httpStatusCode();
    auto missing = KVX_DAVDelete::deleteRequestWithSession(s, file);
    run(missing);
    // A missing resource gives code 10 whether it is deleted, looked up or listed, as the next
    // checks show.
    EXPECT_EQ(errorText(missing->error()), kDomain + "10");
    auto gone = KVX_DAVGetInfos::getInfosRequestWithSession(s, file);
    run(gone);
    EXPECT_EQ(errorText(gone->error()), kDomain + "10");
    auto unlisted = KVX_DAVListMembers::listMembersRequestWithSession(s, base + "/no such/", false);
    run(unlisted);
    EXPECT_EQ(errorText(unlisted->error()), kDomain + "10");

    // The folder is deleted with its final "/", and the lookup after it proves that it went.
    auto folderDelete = KVX_DAVDelete::deleteRequestWithSession(s, base + "/sub é/");
    run(folderDelete);
    EXPECT_EQ(errorText(folderDelete->error()), "none") << folderDelete->httpStatusCode();
    auto after = KVX_DAVGetInfos::getInfosRequestWithSession(s, base + "/sub é/");
    run(after);
    EXPECT_EQ(errorText(after->error()), kDomain + "10");
}

TEST_P(DAVOtherServersTest, PutGetCopyMove) {
    const OtherServer& server = GetParam();
    mkcol(base);
    const std::string a = base + "/a & b é.txt", b = base + "/b 100%.txt", c = base + "/c?.txt";
    // 300 * 1024 + 7 = 307207 bytes: large, and not a round multiple of a likely buffer size.
    const std::string big(300 * 1024 + 7, 'z');
    EXPECT_EQ(put(a, "first"), 201u);
    // A session's first request carries a body: the 401 comes after it, which goes again.
    auto fresh = session(password);
    auto first = KVX_DAVRequest::requestWithSession(fresh, "PUT", a);
    first->setRequestBodyWithData(KVX_Data::dataWithString(big));
    run(first);
    EXPECT_EQ(errorText(first->error()), "none");
    // The file exists from the short PUT above, so this is an overwrite.
    EXPECT_EQ(first->httpStatusCode(), server.putOverwriteStatus);
    const std::string asExpected = "200 " + std::to_string(big.size()) + " bytes, as expected";
    EXPECT_EQ(get(a, big), asExpected);

    // Three copies to the same target, in this order: the first creates it, the second is refused
    // because it now exists and Overwrite is "F", the third replaces it and gives 204 on every
    // server.
    EXPECT_EQ(copyOrMove("COPY", a, b, true)->httpStatusCode(), server.copyStatus);
    EXPECT_EQ(copyOrMove("COPY", a, b, false)->httpStatusCode(), 412u);
    EXPECT_EQ(copyOrMove("COPY", a, b, true)->httpStatusCode(), 204u);
    EXPECT_EQ(get(b, big), asExpected);

    EXPECT_EQ(copyOrMove("MOVE", b, c, true)->httpStatusCode(), server.copyStatus);
    EXPECT_EQ(get(c, big), asExpected);
    // Looks at the status only, since each server writes its own text for a 404.
    EXPECT_EQ(get(b).substr(0, 3), "404");
}

// An empty body: HTTP wants "Content-Length: 0" on a PUT, and nginx refuses one without it.
TEST_P(DAVOtherServersTest, EmptyFile) {
    mkcol(base);
    const std::string file = base + "/empty é.txt";
    EXPECT_EQ(put(file, ""), 201u);
    // Status and space with nothing after them: the body is empty.
    EXPECT_EQ(get(file), "200 ");
    auto found = infos(file);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->objectForKey(KVX_DAVContentLengthInfo).integerValue(), 0);
}

TEST_P(DAVOtherServersTest, LockRefreshUnlock) {
    const OtherServer& server = GetParam();
    mkcol(base);
    const std::string file = base + "/locked m&n é.txt";
    ASSERT_EQ(put(file, "v1"), 201u);

    // The owner travels inside the XML of the LOCK body, so its "&", "<" and ">" test the escaping
    // both ways.
    const std::string owner = "Tom & Jerry <tj@example.com>";
    // Set on the session before the lock request is made from it.
    s->setLockOwner(owner);
    auto lock = KVX_DAVLock::lockRequestWithSession(s, file);
    run(lock);
    ASSERT_EQ(errorText(lock->error()), "none") << lock->httpStatusCode();
    ASSERT_TRUE(lock->lockToken());
    const std::string token = *lock->lockToken();
    // rfind with position 0 tests for a prefix. An empty prefix, as in the rclone row, accepts any
    // token.
    EXPECT_EQ(token.rfind(server.tokenPrefix, 0), 0u) << token;
    // The header wraps the token in angle brackets, and lockToken() returns it without them.
    EXPECT_EQ(lock->responseHeaders()->objectForKey("Lock-Token").stringValue(), "<" + token + ">");
    EXPECT_GT(lock->lockTimeout(), 0);

    // A second lock is refused even from the same session: holding the token does not make the
    // session use it unasked.
    auto second = KVX_DAVLock::lockRequestWithSession(s, file);
    run(second);
    EXPECT_EQ(errorText(second->error()), kDomain + "12");
    // The plain PUT reports 423 as a status without an error, while the lock request above turned
    // its refusal into code 12.
    EXPECT_EQ(put(file, "v2"), 423u) << "without the token";
    EXPECT_EQ(put(file, "v3", token), server.putOverwriteStatus) << "with it";

    auto locked = infos(file);
    ASSERT_TRUE(locked);
    if (server.reportsLockDiscovery) {
        EXPECT_EQ(locked->objectForKey(KVX_DAVIsLockedInfo), KVX_Value(true));
        EXPECT_EQ(locked->objectForKey(KVX_DAVLockTokenInfo).stringValue(), token);
        if (server.keepsLockOwner) EXPECT_EQ(locked->objectForKey(KVX_DAVLockOwnerInfo).stringValue(), owner);
    } else {
        // The entry must be missing, not false: the server did not say whether the file is locked.
        EXPECT_FALSE(locked->find(KVX_DAVIsLockedInfo));
    }

    auto relock = KVX_DAVLock::relockRequestWithSession(s, file, token);
    run(relock);
    EXPECT_EQ(errorText(relock->error()), "none") << relock->httpStatusCode();
    // A refresh extends the lock that exists, so the token must not change.
    EXPECT_EQ(relock->lockToken(), token);

    auto unlock = KVX_DAVUnlock::unlockRequestWithSession(s, file, token);
    run(unlock);
    EXPECT_EQ(errorText(unlock->error()), "none");
    EXPECT_EQ(unlock->httpStatusCode(), 204u);
    auto again = KVX_DAVUnlock::unlockRequestWithSession(s, file, token);
    run(again);
    // The lock is already gone, and servers differ in whether they mind.
    EXPECT_EQ(again->httpStatusCode(), server.secondUnlockStatus);
    // Goes through without a token, which proves that the lock was really lifted and not just
    // reported so.
    EXPECT_EQ(put(file, "v4"), server.putOverwriteStatus) << "unlocked";
    EXPECT_EQ(get(file), "200 v4");
}

// A folder lock (depth infinity) covers its members: a new one needs the token, and the folder
// cannot go without it.
TEST_P(DAVOtherServersTest, FolderLock) {
    mkcol(base);
    ASSERT_EQ(put(base + "/old.txt", "old"), 201u);
    auto lock = KVX_DAVLock::lockRequestWithSession(s, base + "/");
    run(lock);
    ASSERT_EQ(errorText(lock->error()), "none") << lock->httpStatusCode();
    ASSERT_TRUE(lock->lockToken());
    const std::string token = *lock->lockToken();

    EXPECT_EQ(put(base + "/old.txt", "changed"), 423u) << "a member without the token";
    EXPECT_EQ(put(base + "/old.txt", "changed", token), GetParam().putOverwriteStatus) << "with it";
    // Creating a member changes the locked folder, so this PUT needs the folder's token although
    // the file has no lock of its own.
    EXPECT_EQ(put(base + "/new é.txt", "new", token), 201u);
    // No token is given, so the folder and its members stay; the GET at the end still finds the
    // new file.
    auto refused = KVX_DAVDelete::deleteRequestWithSession(s, base + "/");
    run(refused);
    EXPECT_EQ(errorText(refused->error()), kDomain + "12") << refused->httpStatusCode();

    auto relock = KVX_DAVLock::relockRequestWithSession(s, base + "/", token);
    run(relock);
    EXPECT_EQ(errorText(relock->error()), "none") << relock->httpStatusCode();
    EXPECT_EQ(relock->lockToken(), token);
    // Must come before TearDown, whose DELETE carries no token and would be refused as the one
    // above was.
    auto unlock = KVX_DAVUnlock::unlockRequestWithSession(s, base + "/", token);
    run(unlock);
    EXPECT_EQ(errorText(unlock->error()), "none") << unlock->httpStatusCode();
    EXPECT_EQ(get(base + "/new é.txt"), "200 new");
}

// A LOCK of an unmapped name makes an empty resource and is answered 201 (RFC 4918; Apache
// answers 200 for its lock-null resource); the lock is granted all the same.
TEST_P(DAVOtherServersTest, LockOfAnUnmappedName) {
    mkcol(base);
    const std::string file = base + "/not yet & é.txt";
    auto lock = KVX_DAVLock::lockRequestWithSession(s, file);
    run(lock);
    EXPECT_EQ(lock->httpStatusCode(), 201u);
    ASSERT_EQ(errorText(lock->error()), "none");
    ASSERT_TRUE(lock->lockToken());
    // Any 2xx will do: the lock already made the file, so a server may call this PUT a creation or
    // an overwrite.
    EXPECT_EQ(put(file, "made", *lock->lockToken()) / 100, 2u);
    auto unlock = KVX_DAVUnlock::unlockRequestWithSession(s, file, *lock->lockToken());
    run(unlock);
    EXPECT_EQ(errorText(unlock->error()), "none");
}

TEST_P(DAVOtherServersTest, WrongPasswordIsRefused) {
    auto wrong = session("not-the-password");
    // Uses the fixture's own folder, which exists already; this test creates nothing.
    auto request = KVX_DAVGetInfos::getInfosRequestWithSession(wrong, folder);
    run(request);
    EXPECT_EQ(request->httpStatusCode(), 401u);
    EXPECT_EQ(errorText(request->error()), kDomain + "3");
    // The same request with the right password succeeds, so the refusal was due to the password
    // and not to the folder or the server.
    auto right = infos(folder);
    ASSERT_TRUE(right);
    EXPECT_TRUE(right->objectForKey(KVX_DAVIsCollectionInfo).boolValue());
}

}  // namespace
