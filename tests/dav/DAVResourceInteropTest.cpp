// GetInfos, ListMembers, MKCOL and DELETE against Apache httpd with mod_dav (the apache
// fixture's /dav/): names that need escaping, hidden members, and a folder DELETE that a lock
// held by someone else refuses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "DAVTestSupport.h"
#include "dav/DAVResourceRequests.h"

namespace {

using namespace kvxtest;

// Sends real DAV requests to a local server and compares status codes, error texts and parsed
// results with what the test itself put there. Each test runs once per Dispatch value. SetUp makes
// the session and picks the folder path but doesn't create the folder, so a test that needs it
// calls mkcol(base) before any put. Paths are given to the requests unescaped and are expected
// back unescaped, so one string serves as both input and expected value. TearDown deletes the
// whole folder through the same session.
class DAVResourceApacheTest : public DAVBothWays {
protected:
    void SetUp() override {
        DAVBothWays::SetUp();
        std::map<std::string, std::string> env = serverEnv("SELVARKIT_APACHE_DIR");
        // Stops here when the fixture is unavailable: env[] would give an empty string for an
        // absent port, and std::stoi throws on that.
        ASSERT_FALSE(HasFailure());
        s = KVX_DAVSession::sessionWithScheme("http", "127.0.0.1", std::stoi(env["APACHE_HTTP_PORT"]));
        // Every name the escaping must get right, in the folder's own name too.
        base = "/dav/rr " + std::to_string(::getpid()) + (GetParam() == Dispatch::Direct ? "-d" : "-p") +
               " 100% & ?é";
    }
    void TearDown() override {
        // gtest calls TearDown even after a fatal failure in SetUp, when s is still null. The
        // result isn't checked, because MissingResource never creates the folder and other tests
        // may have deleted it already.
        if (s) run(KVX_DAVRequest::requestWithSession(s, "DELETE", base + "/"));
        DAVBothWays::TearDown();
    }
    void mkcol(const std::string& path) {
        auto request = KVX_DAVMakeCollection::makeCollectionRequestWithSession(s, path);
        run(request);
        // A fatal assertion leaves only this helper, not the test that called it; the test body
        // goes on with its next line.
        ASSERT_EQ(errorText(request->error()), "none") << path << " status " << request->httpStatusCode();
    }
    void put(const std::string& path, const std::string& body) {
        auto request = KVX_DAVRequest::requestWithSession(s, "PUT", path);
        request->setRequestBodyWithData(KVX_Data::dataWithString(body));
        run(request);
        // 201 means the PUT created the file. Overwriting an existing one would normally answer
        // 204, so every path given to put must be new.
        ASSERT_EQ(request->httpStatusCode(), 201u) << path;
    }
    std::shared_ptr<KVX_DAVListMembers> list(bool showHidden) {
        auto request = KVX_DAVListMembers::listMembersRequestWithSession(s, base + "/", showHidden);
        run(request);
        // EXPECT rather than ASSERT, since ASSERT needs a function that returns void.
        EXPECT_EQ(errorText(request->error()), "none");
        return request;
    }
    // Collects display names into a set, so the server's listing order doesn't matter; repeated
    // entries collapse into one. A request without members gives an empty set.
    static std::set<std::string> names(const std::shared_ptr<KVX_DAVListMembers>& request) {
        std::set<std::string> out;
        if (auto members = request->members())
            for (const auto& m : *members)
                out.insert(m.dictionary()->objectForKey(KVX_DAVDisplayNameInfo).stringValue());
        return out;
    }
    std::shared_ptr<KVX_DAVSession> s;
    std::string base;
};
INSTANTIATE_TEST_SUITE_P(, DAVResourceApacheTest, ::testing::Values(Dispatch::Direct, Dispatch::OnPool),
                         dispatchName);

TEST_P(DAVResourceApacheTest, MakeCollectionThenAgain) {
    mkcol(base);
    auto again = KVX_DAVMakeCollection::makeCollectionRequestWithSession(s, base);
    run(again);
    EXPECT_EQ(again->httpStatusCode(), 405u);
    EXPECT_EQ(errorText(again->error()), "DAVErrorDomain 30");
    // The parent "no such" doesn't exist, and MKCOL doesn't create intermediate folders, hence
    // 409. The error code is the same 30 as for the existing folder above, so only the HTTP status
    // tells the two cases apart.
    auto orphan = KVX_DAVMakeCollection::makeCollectionRequestWithSession(s, base + "/no such/child");
    run(orphan);
    EXPECT_EQ(orphan->httpStatusCode(), 409u);
    EXPECT_EQ(errorText(orphan->error()), "DAVErrorDomain 30");
}

TEST_P(DAVResourceApacheTest, InfosAndMembersOfEscapedNames) {
    mkcol(base);
    const std::vector<std::string> files{"plain.txt", "with space.txt", "100%.txt", "a&b.txt", "why?.txt",
                                         "Ünïcødé ñ.txt", ".hidden"};
    // Each file's body is its own name, which gives the expected content length below: "with
    // space.txt" must report 14. The length counts bytes, as name.size() does, not characters.
    for (const auto& name : files) put(base + "/" + name, name);
    mkcol(base + "/sub folder ß");

    for (const auto& name : files) {
        SCOPED_TRACE(name);
        auto request = KVX_DAVGetInfos::getInfosRequestWithSession(s, base + "/" + name);
        run(request);
        ASSERT_EQ(errorText(request->error()), "none");
        auto infos = request->infos();
        ASSERT_TRUE(infos);
        EXPECT_EQ(infos->objectForKey(KVX_DAVPathInfo).stringValue(), base + "/" + name);
        EXPECT_EQ(infos->objectForKey(KVX_DAVDisplayNameInfo).stringValue(), name);
        EXPECT_EQ(infos->objectForKey(KVX_DAVContentLengthInfo).integerValue(), static_cast<int64_t>(name.size()));
        EXPECT_FALSE(infos->objectForKey(KVX_DAVIsCollectionInfo).boolValue());
        EXPECT_EQ(infos->objectForKey(KVX_DAVIsLockedInfo), KVX_Value(false));
        if (name.ends_with(".txt")) EXPECT_EQ(infos->objectForKey(KVX_DAVContentTypeInfo).stringValue(), "text/plain");
    }

    auto folder = KVX_DAVGetInfos::getInfosRequestWithSession(s, base + "/");
    run(folder);
    ASSERT_TRUE(folder->infos());
    // Asked for with a trailing "/", but the path comes back without it.
    EXPECT_EQ(folder->infos()->objectForKey(KVX_DAVPathInfo).stringValue(), base);
    EXPECT_TRUE(folder->infos()->objectForKey(KVX_DAVIsCollectionInfo).boolValue());

    // Starts as the listing without hidden members: the subfolder and six of the seven files.
    // Adding ".hidden" below turns it into the full set of eight, which the later listings are
    // compared with.
    std::set<std::string> visible{"sub folder ß"};
    for (const auto& name : files)
        if (name != ".hidden") visible.insert(name);
    EXPECT_EQ(names(list(false)), visible);
    visible.insert(".hidden");
    auto all = list(true);
    EXPECT_EQ(names(all), visible);
    auto members = all->members();
    ASSERT_TRUE(members);
    for (const auto& m : *members) {
        const KVX_Dictionary& d = *m.dictionary();
        const std::string name = d.objectForKey(KVX_DAVDisplayNameInfo).stringValue();
        EXPECT_EQ(d.objectForKey(KVX_DAVPathInfo).stringValue(), base + "/" + name);
        EXPECT_EQ(d.objectForKey(KVX_DAVIsCollectionInfo).boolValue(), name == "sub folder ß") << name;
    }

    // Without the trailing "/" the folder's own entry is still left out.
    auto bare = KVX_DAVListMembers::listMembersRequestWithSession(s, base, true);
    run(bare);
    EXPECT_EQ(names(bare), visible);
}

TEST_P(DAVResourceApacheTest, MissingResource) {
    // base is never created in this test, so the parent is missing as well. All three request
    // types must report the same code, 10.
    auto infos = KVX_DAVGetInfos::getInfosRequestWithSession(s, base + "/nothing here");
    run(infos);
    EXPECT_EQ(errorText(infos->error()), "DAVErrorDomain 10");
    EXPECT_FALSE(infos->infos());
    auto members = KVX_DAVListMembers::listMembersRequestWithSession(s, base + "/nothing here/", false);
    run(members);
    EXPECT_EQ(errorText(members->error()), "DAVErrorDomain 10");
    auto del = KVX_DAVDelete::deleteRequestWithSession(s, base + "/nothing here");
    run(del);
    EXPECT_EQ(errorText(del->error()), "DAVErrorDomain 10");
}

// A lock taken by someone else: a plain LOCK request with its own body, as another client would.
TEST_P(DAVResourceApacheTest, DeleteOfFolderHoldingAnotherLock) {
    mkcol(base);
    const std::string locked = base + "/held & locked é.txt";
    put(locked, "mine");
    put(base + "/free.txt", "free");

    auto lock = KVX_DAVRequest::requestWithSession(s, "LOCK", locked);
    // Depth 0 locks just this file, which leaves free.txt and the folder themselves unlocked.
    lock->setHeader("Depth", "0");
    lock->setHeader("Timeout", "Second-600");
    lock->setHeader("Content-Type", "text/xml");
    ASSERT_TRUE(lock->setRequestBodyWithString(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
        "</D:lockscope><D:locktype><D:write/></D:locktype><D:owner><D:href>mailto:other@example.com</D:href>"
        "</D:owner></D:lockinfo>",
        KVX_StringEncodingUTF8));
    run(lock);
    ASSERT_EQ(lock->httpStatusCode(), 200u);
    ASSERT_TRUE(lock->responseHeaders());
    const std::string tokenHeader = lock->responseHeaders()->objectForKey("Lock-Token").stringValue();
    // The header carries the token in angle brackets, so more than two characters means that there
    // is something between them. The parsed token has no brackets, which is why they are added
    // back for the comparison below.
    ASSERT_GT(tokenHeader.size(), 2u);

    auto infos = KVX_DAVGetInfos::getInfosRequestWithSession(s, locked);
    run(infos);
    ASSERT_TRUE(infos->infos());
    EXPECT_EQ(infos->infos()->objectForKey(KVX_DAVIsLockedInfo), KVX_Value(true));
    EXPECT_EQ("<" + infos->infos()->objectForKey(KVX_DAVLockTokenInfo).stringValue() + ">", tokenHeader);
    EXPECT_EQ(infos->infos()->objectForKey(KVX_DAVLockOwnerInfo).stringValue(), "mailto:other@example.com");

    // Nothing here hands the lock token to the delete request, so the lock counts as someone
    // else's although the same session took it.
    auto refused = KVX_DAVDelete::deleteRequestWithSession(s, base + "/");
    run(refused);
    EXPECT_EQ(refused->httpStatusCode(), 424u);
    EXPECT_EQ(errorText(refused->error()), "DAVErrorDomain 13");
    // The status describes the folder; this list names the member that blocked it, as an unescaped
    // path equal to the one used for the PUT.
    EXPECT_EQ(refused->dependenciesList(), std::vector<std::string>{locked});
    // free.txt has no lock of its own, so it would be gone if the refused DELETE had removed what
    // it could.
    auto still = KVX_DAVGetInfos::getInfosRequestWithSession(s, base + "/free.txt");
    run(still);
    EXPECT_EQ(errorText(still->error()), "none") << "nothing was deleted";

    auto unlock = KVX_DAVRequest::requestWithSession(s, "UNLOCK", locked);
    // UNLOCK takes the token with its brackets, so the header value goes back unchanged. It has to
    // come before the next DELETE, which is the same request as the refused one and succeeds only
    // once the lock is gone.
    unlock->setHeader("Lock-Token", tokenHeader);
    run(unlock);
    EXPECT_EQ(unlock->httpStatusCode(), 204u);
    auto del = KVX_DAVDelete::deleteRequestWithSession(s, base + "/");
    run(del);
    EXPECT_EQ(del->httpStatusCode(), 204u);
    EXPECT_EQ(errorText(del->error()), "none");
    EXPECT_TRUE(del->dependenciesList().empty());
}

}  // namespace
