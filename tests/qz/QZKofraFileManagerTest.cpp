// The file-manager layer against the scripted server: which side each path is on, uploads of
// trees and their removal on failure, downloads that only ever show whole files (error pages,
// cut bodies, hostile member names and a destination that appears meanwhile leave nothing
// behind), listings, existence tests and the lock tokens of writes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "dav/DAVTestSupport.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "qz/QZKofraSession.h"
#include "qz/QZMemberAccount.h"
#include "support/AsyncTestSupport.h"
#include "support/ScriptedServer.h"

namespace {

using namespace kvxtest;
namespace fs = std::filesystem;

// ---- Canned answers ----

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// One response of a multistatus: a folder or a file, with a display name when given.
std::string entry(const std::string& href, bool folder, const std::optional<std::string>& displayName = {}) {
    // The listed length is 3 whatever body a script sends later, for example 100000 bytes in the
    // file download test, so a download that judged completeness by the listing would fail there.
    std::string props = folder ? "<D:resourcetype><D:collection/></D:resourcetype>"
                               : "<D:resourcetype/><D:getcontentlength>3</D:getcontentlength>";
    if (displayName) props += "<D:displayname>" + *displayName + "</D:displayname>";
    return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>" + props +
           "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

std::string multistatus(const std::string& responses) {
    return kDecl + "<D:multistatus xmlns:D=\"DAV:\">" + responses + "</D:multistatus>";
}

// The expected Depth header separates two uses of one method: 0 asks about the resource itself, as
// in the existence tests, and 1 asks for a folder and its direct members, as in the listings.
Step propfind(const std::string& target, const std::string& depth, const std::string& responses) {
    return {.expect = {.method = "PROPFIND", .target = target, .headers = {{"Depth", depth}}},
            .reply = {.status = 207, .headers = {{"Content-Type", "text/xml"}}, .body = multistatus(responses)}};
}

// What the existence tests ask first: a file or a folder at the target, or nothing (404).
Step exists(const std::string& target, bool folder) { return propfind(target, "0", entry(target, folder)); }
Step missing(const std::string& target) {
    return {.expect = {.method = "PROPFIND", .target = target, .headers = {{"Depth", "0"}}}, .reply = {.status = 404}};
}

Step reply(const std::string& method, const std::string& target, int status, std::string body = {},
           std::optional<std::string> expectedBody = std::nullopt) {
    return {.expect = {.method = method, .target = target, .body = std::move(expectedBody)},
            .reply = {.status = status, .body = std::move(body)}};
}

std::vector<std::string> methods(const ScriptedServer& server) {
    std::vector<std::string> out;
    for (auto& r : server.requests()) out.push_back(r.method + " " + r.target);
    return out;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Every entry below the folder, relative, sorted; folders end in "/".
std::vector<std::string> treeOf(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(fs::relative(it->path(), root).string() + (it->is_directory() ? "/" : ""));
    // Directory order is unspecified. After the sort a folder comes before its own content, since
    // sub/ is a prefix of sub/c.txt; the tree download test relies on this to find the staging
    // folder first.
    std::sort(out.begin(), out.end());
    return out;
}

class QZKofraFileManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Chosen before TMPDIR is changed below, as temp_directory_path follows that variable;
        // TearDown unsets it so that the next test does not build its folder inside this one.
        dir_ = fs::temp_directory_path() / ("qz-file-manager-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "tmp");
        fs::create_directories(dir_ / "local");
        setenv("SELVARKIT_DEFAULTS", (dir_ / "defaults.plist").c_str(), 1);
        setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
        KVX_UserDefaults::standardUserDefaults()->synchronize();
        KVX_AYOperation::_initCurrentThread();
    }
    void TearDown() override {
        // The leftover checks come after the wait, since work still on the pool could have files
        // open in tmp or local.
        EXPECT_TRUE(waitForIdlePool());
        // Neither the downloads' own temporary files nor any staging folder stay behind.
        EXPECT_EQ(treeOf(dir_ / "tmp"), std::vector<std::string>{});
        for (const std::string& name : treeOf(local()))
            EXPECT_EQ(name.find(".QZ_"), std::string::npos) << "left behind: " << name;
        unsetenv("TMPDIR");
        fs::remove_all(dir_);
    }

    // A synchronous session of user1 on the scripted server, without the credential check
    // unless asked for.
    static std::shared_ptr<KVX_QZKofraSession> sessionOn(const ScriptedServer& server, bool check = false) {
        auto account = KVX_QZMemberAccount::accountWithName("user1", "pw", "TestApp1");
        account->_setDiskHost("127.0.0.1", server.port(), "http");
        auto session = KVX_QZKofraSession::kofraSessionWithAccount(account);
        EXPECT_TRUE(session);
        session->setIsSynchronous(true);
        // With the check on, the first write is preceded by a HEAD request, which the script then
        // has to contain. The default leaves it off, so a script holds just the exchange under
        // test.
        session->_setDoCheckPreAuth(check);
        return session;
    }
    fs::path local() const { return dir_ / "local"; }

    fs::path dir_;
};

// ---- Paths ----

TEST_F(QZKofraFileManagerTest, BaseNamesAndTrailingSlashes) {
    struct Case {
        std::optional<std::string> path, baseName, withoutSlash;
    };
    // The rows fix three edges: a trailing slash does not make the base name empty, a lone slash
    // leaves nothing in both results, and no path stays apart from an empty path.
    const Case cases[] = {
        {"/a/b/c.txt", "c.txt", "/a/b/c.txt"},
        {"/a/b/c.txt/", "c.txt", "/a/b/c.txt"},
        {"c.txt", "c.txt", "c.txt"},
        {"", "", ""},
        {"/", "", ""},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.value_or("(none)"));
        EXPECT_EQ(KVX_QZKofraSession::KVX__baseName(c.path), c.baseName);
        EXPECT_EQ(KVX_QZKofraSession::_removeTrailingSlash(c.path), c.withoutSlash);
    }
}

// ---- Choosing the side ----

TEST_F(QZKofraFileManagerTest, CopyAndMovePickTheSideOfEachPath) {
    const std::string diskFile = "/user1/Documents/a.txt";
    // The script lists the requests a row may cause, so an empty one means that both paths are
    // local and the server must not be asked. thereAfter holds the bytes expected in there.txt, or
    // nothing when that file must not exist.
    struct Case {
        const char* name;
        bool move;
        std::string source, destination;
        std::vector<Step> script;
        bool expected;
        std::vector<std::string> localAfter;
        std::optional<std::string> thereAfter;
    };
    const std::string here = (local() / "here.txt").string();
    const std::string there = (local() / "there.txt").string();
    // A path such as /Documents/a.txt counts as one on the disk and is sent as
    // /user1/Documents/a.txt, while paths below the test's folder are local. A move across sides
    // keeps its source, so no DELETE follows a successful PUT or GET. After a refused PUT a DELETE
    // does follow, and its 404 changes nothing: the call fails because of the upload.
    const Case cases[] = {
        {"a local file to a disk path uploads it", false, here, "/Documents/a.txt",
         {missing(diskFile), reply("PUT", diskFile, 201, {}, "local bytes")}, true, {"here.txt"}, {}},
        {"a move to the disk uploads and keeps the local file", true, here, "/Documents/a.txt",
         {missing(diskFile), reply("PUT", diskFile, 201, {}, "local bytes")}, true, {"here.txt"}, {}},
        {"a refused file upload removes what it may have left", false, here, "/Documents/a.txt",
         {missing(diskFile), reply("PUT", diskFile, 507), reply("DELETE", diskFile, 404)}, false, {"here.txt"}, {}},
        {"a disk file to a local folder downloads it", false, "/Documents/a.txt", there,
         {exists(diskFile, false), reply("GET", diskFile, 200, "disk bytes")}, true, {"here.txt", "there.txt"},
         "disk bytes"},
        {"a move from the disk downloads and keeps the disk file", true, "/Documents/a.txt", there,
         {exists(diskFile, false), reply("GET", diskFile, 200, "disk bytes")}, true, {"here.txt", "there.txt"},
         "disk bytes"},
        {"both local copies locally", false, here, there, {}, true, {"here.txt", "there.txt"}, "local bytes"},
        {"both local moves locally", true, here, there, {}, true, {"there.txt"}, "local bytes"},
        {"a local copy never replaces", false, here, here, {}, false, {"here.txt"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(local());
        fs::create_directories(local());
        writeFile(local() / "here.txt", "local bytes");
        ScriptedServer server(c.script);
        auto session = sessionOn(server);
        EXPECT_EQ(c.move ? session->movePath(c.source, c.destination) : session->copyPath(c.source, c.destination),
                  c.expected);
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
        EXPECT_EQ(treeOf(local()), c.localAfter);
        EXPECT_EQ(fs::exists(there) ? std::optional(readFile(there)) : std::nullopt, c.thereAfter);
    }
}

TEST_F(QZKofraFileManagerTest, ServerSideCopyAndMoveNeverOverwrite) {
    const std::string destination = "/user1/Documents/b%20b.txt";
    for (bool move : {false, true}) {
        SCOPED_TRACE(move ? "MOVE" : "COPY");
        ScriptedServer server;
        server.add({.expect = {.method = move ? "MOVE" : "COPY",
                               .target = "/user1/Documents/a.txt",
                               .headers = {{"Overwrite", "F"}, {"Destination", server.url(destination)}}},
                    .reply = {.status = 201}});
        // This step checks no target; 412 is WebDAV's answer when Overwrite is F and the
        // destination exists. The script holds no PROPFIND: within the disk the refusal is left to
        // the server, so no gap opens between a check and the write.
        server.add({.expect = {.method = move ? "MOVE" : "COPY", .headers = {{"Overwrite", "F"}}},
                    .reply = {.status = 412}});
        auto session = sessionOn(server);
        auto call = [&](const std::string& to) {
            return move ? session->movePath("/Documents/a.txt", to) : session->copyPath("/Documents/a.txt", to);
        };
        EXPECT_TRUE(call("/Documents/b b.txt"));
        EXPECT_FALSE(call("/Documents/taken.txt")) << "the server refused to replace it";
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
    }
}

// ---- Upload ----

TEST_F(QZKofraFileManagerTest, TreeUploadGoesFolderFirstAndIsRemovedWhenAFileFails) {
    const fs::path tree = local() / "up";
    fs::create_directories(tree / "sub");
    writeFile(tree / "a.txt", "A");
    writeFile(tree / "b.txt", "B");
    writeFile(tree / "sub" / "c.txt", "C");
    const std::string root = "/user1/Documents/up";
    {
        SCOPED_TRACE("all succeed");
        // A folder has to exist before anything is put into it, so its MKCOL comes ahead of the
        // PUTs of its files, and the walk goes into sub after a.txt and b.txt.
        ScriptedServer server({missing(root), reply("MKCOL", root + "/", 201),
                               reply("PUT", root + "/a.txt", 201, {}, "A"), reply("PUT", root + "/b.txt", 201, {}, "B"),
                               reply("MKCOL", root + "/sub/", 201), reply("PUT", root + "/sub/c.txt", 201, {}, "C")});
        EXPECT_TRUE(sessionOn(server)->copyPath(tree.string() + "/", "/Documents/up"));
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
    }
    {
        SCOPED_TRACE("the second file fails");
        // b.txt is refused with 507, so sub is not tried any more, and one DELETE of the root
        // takes away the folder together with the a.txt that had arrived.
        ScriptedServer server({missing(root), reply("MKCOL", root + "/", 201), reply("PUT", root + "/a.txt", 201),
                               reply("PUT", root + "/b.txt", 507), reply("DELETE", root, 204)});
        EXPECT_FALSE(sessionOn(server)->copyPath(tree.string(), "/Documents/up"));
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
    }
    {
        SCOPED_TRACE("the destination exists");
        ScriptedServer server({exists(root, true)});
        EXPECT_FALSE(sessionOn(server)->copyPath(tree.string(), "/Documents/up"));
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
        EXPECT_EQ(methods(server), std::vector<std::string>{"PROPFIND " + root}) << "no write";
    }
    EXPECT_EQ(treeOf(tree), (std::vector<std::string>{"a.txt", "b.txt", "sub/", "sub/c.txt"})) << "the source stays";
}

TEST_F(QZKofraFileManagerTest, UploadRefusesWhatIsNeitherFileNorFolder) {
    const fs::path fifo = local() / "pipe";
    // Opening a pipe for reading normally blocks until someone opens it for writing, so the upload
    // has to look at the kind of the source before opening it. The server gets no request at all,
    // so this happens ahead of the existence test too.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ScriptedServer server;
    EXPECT_FALSE(sessionOn(server)->copyPath(fifo.string(), "/Documents/pipe")) << "and does not wait for a writer";
    EXPECT_TRUE(server.requests().empty());
    fs::remove(fifo);
}

// ---- Download ----

TEST_F(QZKofraFileManagerTest, FileDownloadWritesOnlyAWholeSuccessfulAnswer) {
    const std::string diskFile = "/user1/Documents/a.txt";
    const std::string body(100000, 'x');
    struct Case {
        const char* name;
        Reply reply;
        Behaviour behaviour;
        bool expected;
    };
    // A chunked answer announces no total length, so its end is known by the closing chunk. In the
    // last row the cut at 40000 bytes falls after the first 30000-byte piece: data has arrived but
    // the end has not. The two error rows send a complete body that still must not become a file.
    const Case cases[] = {
        {"a whole 200", {.status = 200, .body = body}, {}, true},
        {"a whole chunked 200", {.status = 200, .body = body}, {.trickleBytes = 30000, .chunked = true}, true},
        {"an error page", {.status = 404, .body = "<html>not here</html>"}, {}, false},
        {"a server error", {.status = 500, .body = "oops"}, {}, false},
        {"a body cut short", {.status = 200, .body = body}, {.cutAfter = 50000}, false},
        {"a connection reset mid-body", {.status = 200, .body = body}, {.cutAfter = 50000, .cut = Cut::Reset}, false},
        {"a chunked body cut short", {.status = 200, .body = body},
         {.trickleBytes = 30000, .chunked = true, .cutAfter = 40000}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool existing : {false, true}) {
            SCOPED_TRACE(existing ? "over an existing file" : "to a new path");
            const fs::path target = local() / "a.txt";
            fs::remove(target);
            if (existing) writeFile(target, "keep me");
            // The source is looked up in both runs. When the target exists the script ends there,
            // so a GET would be a request without a step: the refusal has to come before any data
            // is fetched.
            std::vector<Step> script{exists(diskFile, false)};
            if (!existing)
                script.push_back({.expect = {.method = "GET", .target = diskFile}, .reply = c.reply,
                                  .behaviour = c.behaviour});
            ScriptedServer server(script);
            EXPECT_EQ(sessionOn(server)->copyPath("/Documents/a.txt", target.string()), c.expected && !existing);
            EXPECT_TRUE(server.allStepsUsed()) << server.problems();
            if (existing)
                EXPECT_EQ(readFile(target), "keep me");
            else if (c.expected)
                EXPECT_EQ(readFile(target), body);
            else
                EXPECT_FALSE(fs::exists(target));
            // Listing the whole local folder also catches a staging folder or a partial file under
            // another name, which a look at the target alone would miss.
            EXPECT_EQ(treeOf(local()), existing || c.expected ? std::vector<std::string>{"a.txt"}
                                                              : std::vector<std::string>{});
        }
    }
}

TEST_F(QZKofraFileManagerTest, ADestinationThatAppearsDuringTheDownloadIsKept) {
    const std::string diskFile = "/user1/Documents/a.txt";
    const fs::path target = local() / "a.txt";
    // The delay holds back the GET's answer, so the target is free when it is first checked and
    // taken by the time the download ends. A check at the start alone would let the download
    // replace the other thread's file; the final step has to refuse an existing name by itself.
    ScriptedServer server({exists(diskFile, false),
                           {.expect = {.method = "GET", .target = diskFile},
                            .reply = {.status = 200, .body = "from the disk"},
                            .behaviour = {.delay = std::chrono::milliseconds(500)}}});
    std::thread other([&] {
        // The second request is the GET. An existing target is refused before that request is
        // sent, so the early check has passed when this file is written.
        if (server.waitForRequests(2)) writeFile(target, "written meanwhile");
    });
    const bool copied = sessionOn(server)->copyPath("/Documents/a.txt", target.string());
    other.join();
    EXPECT_FALSE(copied);
    EXPECT_EQ(readFile(target), "written meanwhile");
    EXPECT_EQ(treeOf(local()), std::vector<std::string>{"a.txt"});
}

TEST_F(QZKofraFileManagerTest, TreeDownloadAppearsWholeOrNotAtAll) {
    const std::string root = "/user1/Documents/tree";
    // A Depth 1 answer names the folder itself as well; the walk must leave that entry out, or it
    // would descend into the same folder again.
    auto listing = [&](const std::string& sub, const std::string& members) {
        return propfind(root + sub, "1", entry(root + sub + "/", true) + members);
    };
    auto treeScript = [&](Step secondFile) {
        // The walk follows the listings depth first: a b.txt, then sub with c.txt, then sub/empty,
        // whose listing holds no members. The caller supplies the answer for c.txt, the fifth of
        // six steps, so that a failure there comes when parts of the tree are already on the local
        // side.
        return std::vector<Step>{exists(root, true),
                                 listing("", entry(root + "/a%20b.txt", false) + entry(root + "/sub/", true)),
                                 reply("GET", root + "/a%20b.txt", 200, "AB"),
                                 listing("/sub", entry(root + "/sub/c.txt", false) + entry(root + "/sub/empty/", true)),
                                 std::move(secondFile), listing("/sub/empty", "")};
    };
    const fs::path target = local() / "copy";
    {
        SCOPED_TRACE("every answer whole");
        ScriptedServer server(treeScript({.expect = {.method = "GET", .target = root + "/sub/c.txt"},
                                          .reply = {.status = 200, .body = "C"},
                                          .behaviour = {.delay = std::chrono::milliseconds(300)}}));
        // While the last file comes, the tree is in the staging folder, not at the target.
        std::vector<std::string> midway;
        fs::perms stagingPerms = fs::perms::unknown;
        std::thread watcher([&] {
            // The fifth request is the GET of c.txt, after the existence test, the root listing,
            // the GET of a b.txt and the listing of sub. Its answer is delayed by 300 ms, which
            // gives this thread time to look at the half-built tree.
            if (!server.waitForRequests(5)) return;
            midway = treeOf(local());
            if (!midway.empty()) stagingPerms = fs::status(local() / midway[0]).permissions();
        });
        EXPECT_TRUE(sessionOn(server)->copyPath("/Documents/tree", target.string()));
        // midway and stagingPerms are written by the watcher without a lock, so they may be read
        // only after this join.
        watcher.join();
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
        ASSERT_FALSE(midway.empty());
        const std::string staging = midway[0];
        EXPECT_TRUE(staging.starts_with(".QZ_" + std::to_string(getpid()) + ":")) << staging;
        EXPECT_EQ(stagingPerms, fs::perms::owner_all) << "private";
        // a b.txt and sub are in place; c.txt is missing because its answer is held back, and
        // sub/empty because its listing has not been asked for yet.
        EXPECT_EQ(midway, (std::vector<std::string>{staging, staging + "copy/", staging + "copy/a b.txt",
                                                    staging + "copy/sub/"}));
        EXPECT_EQ(treeOf(target), (std::vector<std::string>{"a b.txt", "sub/", "sub/c.txt", "sub/empty/"}));
        EXPECT_EQ(readFile(target / "a b.txt"), "AB");
        EXPECT_EQ(readFile(target / "sub" / "c.txt"), "C");
        fs::remove_all(target);
    }
    {
        SCOPED_TRACE("a file removed on the server meanwhile");
        // The 404 carries a body, which must not end up as the content of c.txt. By then a b.txt
        // has been stored, so the cleanup has real parts to remove.
        auto script = treeScript(reply("GET", root + "/sub/c.txt", 404, "gone"));
        script.pop_back();  // the walk stops at the failure
        ScriptedServer server(script);
        EXPECT_FALSE(sessionOn(server)->copyPath("/Documents/tree", target.string()));
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
        EXPECT_EQ(treeOf(local()), std::vector<std::string>{}) << "no part of the tree, no staging folder";
    }
    {
        SCOPED_TRACE("a body cut short");
        // The status is 200 and 3 of 8 bytes arrive, so it is the missing rest and not the status
        // that has to give the failure away.
        auto script = treeScript({.expect = {.method = "GET", .target = root + "/sub/c.txt"},
                                  .reply = {.status = 200, .body = "CCCCCCCC"},
                                  .behaviour = {.cutAfter = 3}});
        script.pop_back();
        ScriptedServer server(script);
        EXPECT_FALSE(sessionOn(server)->copyPath("/Documents/tree", target.string()));
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
        EXPECT_EQ(treeOf(local()), std::vector<std::string>{});
    }
    {
        SCOPED_TRACE("the destination exists");
        fs::create_directories(target);
        writeFile(target / "mine.txt", "mine");
        // One step is enough: the source is looked up, then the existing destination ends the call
        // before any listing, and mine.txt is neither replaced nor joined by the tree.
        ScriptedServer server({exists(root, true)});
        EXPECT_FALSE(sessionOn(server)->copyPath("/Documents/tree", target.string()));
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
        EXPECT_EQ(treeOf(target), std::vector<std::string>{"mine.txt"});
        fs::remove_all(target);
    }
}

TEST_F(QZKofraFileManagerTest, MemberNamesThatAreNotOneComponentFailTheTreeDownload) {
    const std::string root = "/user1/Documents/tree";
    // These go into the display name while the href stays a plain /x, so the refusal has to come
    // from the display name. a%2Fb holds no slash as it stands but becomes a/b once decoded, and
    // is refused like it.
    const char* names[] = {"..", ".", "a/b", "a%2Fb", "../../escaped"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        ScriptedServer server({exists(root, true),
                               propfind(root, "1", entry(root + "/", true) + entry(root + "/x", false, name))});
        EXPECT_FALSE(sessionOn(server)->copyPath("/Documents/tree", (local() / "copy").string()));
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
        // The whole test folder is compared, not just local: seen from local/copy, ../../escaped
        // would land directly in dir_.
        EXPECT_EQ(treeOf(dir_), (std::vector<std::string>{"local/", "tmp/"})) << "nothing written anywhere";
    }
}

// ---- Reading ----

TEST_F(QZKofraFileManagerTest, ContentsAreTheAnswersBodyOnlyWhenItCameWhole) {
    struct Case {
        const char* name;
        Reply reply;
        Behaviour behaviour;
        std::optional<std::string> expected;
    };
    // A missing value stands for an exchange that did not finish, an empty string for a finished
    // one without a body. The 404 row shows that an error status does not withhold the body, so a
    // caller cannot tell an error page from a file by this result alone.
    const Case cases[] = {
        {"a file", {.status = 200, .body = "abc"}, {}, "abc"},
        {"an empty file", {.status = 200}, {}, ""},
        {"a 404 with a page gives the page", {.status = 404, .body = "no such file"}, {}, "no such file"},
        {"a body cut short", {.status = 200, .body = "abcdefgh"}, {.cutAfter = 3}, std::nullopt},
        {"no answer", {.raw = ""}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({{.expect = {.method = "GET", .target = "/user1/Documents/a.txt"},
                                .reply = c.reply, .behaviour = c.behaviour}});
        // The credential check is on, yet the script holds no HEAD: this read goes without it,
        // unlike the first write in the tests further below.
        auto data = sessionOn(server, true)->contentsAtPath("Documents/a.txt");
        EXPECT_EQ(data ? std::optional(std::string(reinterpret_cast<const char*>(data->bytes()), data->length()))
                       : std::nullopt,
                  c.expected);
        EXPECT_TRUE(server.allStepsUsed()) << server.problems() << " (and no credential check)";
    }
}

TEST_F(QZKofraFileManagerTest, ExistenceTellsFoldersFromFiles) {
    struct Case {
        const char* name;
        Step step;
        bool exists, folder;
    };
    const std::string target = "/user1/Documents/x";
    const Case cases[] = {
        {"a folder", exists(target, true), true, true},
        {"a file", exists(target, false), true, false},
        {"nothing", missing(target), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({c.step, c.step});
        auto session = sessionOn(server);
        // Starts as the opposite of what is expected, so the call has to write the flag in each
        // case, also to false when nothing exists.
        bool folder = !c.folder;
        EXPECT_EQ(session->fileExistsAtPath("Documents/x", &folder), c.exists);
        EXPECT_EQ(folder, c.folder);
        EXPECT_EQ(session->fileExistsAtPath("Documents/x"), c.exists);
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
    }
}

TEST_F(QZKofraFileManagerTest, ListingsNameEveryMemberAndNoneForAnEmptyFolder) {
    const std::string folder = "/user1/Documents/f/";
    // The folder's own entry is part of each successful answer and must not be named as a member.
    // A member that is a folder loses its slash, so a/ is listed as a.
    ScriptedServer server({propfind(folder, "1", entry(folder, true) + entry(folder + ".hidden", false) +
                                                     entry(folder + "a/", true)),
                           propfind(folder, "1", entry(folder, true)),
                           {.expect = {.method = "PROPFIND", .target = folder}, .reply = {.status = 404}}});
    auto session = sessionOn(server);
    EXPECT_EQ(session->directoryContentsAtPath("Documents/f/"), (std::vector<std::string>{".hidden", "a"}));
    // An empty folder gives a missing value, not an empty list, so a caller needs fileExistsAtPath
    // to tell it from a folder that is not there.
    EXPECT_EQ(session->directoryContentsAtPath("Documents/f/"), std::nullopt) << "empty";
    EXPECT_EQ(session->_detailedContentsAtPath("Documents/f/"), std::nullopt) << "failed";
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
}

// ---- Whatever the session's mode ----

// Counts what it is told, from whatever thread.
class Told : public KVX_QZTransactionDelegate {
public:
    void transactionSuccessful(const std::shared_ptr<KVX_QZTransaction>&) override { ++count; }
    void transactionHadError(const std::shared_ptr<KVX_QZTransaction>&) override { ++count; }
    void transactionAborted(const std::shared_ptr<KVX_QZTransaction>&) override { ++count; }
    std::atomic<int> count{0};
};

TEST_F(QZKofraFileManagerTest, CallsOfAnAsynchronousSessionEndBeforeReturningAndTellNoDelegate) {
    const std::string folder = "/user1/Documents/new";
    // The HEAD comes once, ahead of the first write; the PUT, COPY and DELETE that follow in the
    // same session have no further check. The order of the steps matches the order of the calls
    // below.
    ScriptedServer server({
        {.expect = {.method = "HEAD", .target = "/user1/Documents/"}, .reply = {.status = 200}},
        reply("MKCOL", folder + "/", 201),
        exists(folder, true),
        missing(folder + "/a.txt"),
        reply("PUT", folder + "/a.txt", 201, {}, "local bytes"),
        {.expect = {.method = "COPY", .target = folder + "/a.txt", .headers = {{"Overwrite", "F"}}},
         .reply = {.status = 201}},
        exists(folder + "/a.txt", false),
        reply("GET", folder + "/a.txt", 200, "disk bytes"),
        reply("DELETE", folder, 204),
    });
    auto session = sessionOn(server, true);
    session->setIsSynchronous(false);
    auto told = std::make_shared<Told>();
    session->setDelegate(told);
    // Both counts are taken as a baseline, because transactions or sources from elsewhere may
    // already exist; the test looks for a change, not for zero.
    const size_t trackedBefore = KVX_QZTransaction::_trackedCount();
    const size_t sourcesBefore = KVX_RunLoop::currentRunLoop()->sourceCount(KVX_DefaultRunLoopMode);
    writeFile(local() / "here.txt", "local bytes");

    // Each answer is the outcome: the exchanges are over when the call returns.
    EXPECT_TRUE(session->createDirectoryAtPath("Documents/new"));
    EXPECT_EQ(server.requests().size(), 2u);
    bool isFolder = false;
    EXPECT_TRUE(session->fileExistsAtPath("Documents/new", &isFolder));
    EXPECT_TRUE(isFolder);
    EXPECT_TRUE(session->copyPath((local() / "here.txt").string(), "/Documents/new/a.txt"));
    EXPECT_TRUE(session->copyPath("/Documents/new/a.txt", "/Documents/new/b.txt"));
    EXPECT_TRUE(session->copyPath("/Documents/new/a.txt", (local() / "down.txt").string()));
    EXPECT_EQ(readFile(local() / "down.txt"), "disk bytes");
    EXPECT_TRUE(session->removeFileAtPath("Documents/new"));
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();

    // No transaction of the session's mode was made: none tracked, none listening here.
    EXPECT_EQ(KVX_QZTransaction::_trackedCount(), trackedBefore);
    EXPECT_EQ(KVX_RunLoop::currentRunLoop()->sourceCount(KVX_DefaultRunLoopMode), sourcesBefore);
    auto loop = KVX_RunLoop::currentRunLoop();
    // Delegate messages could be waiting on the run loop, so it is turned without waiting until a
    // pass handles no source, at most 100 times. Without this the zero count below would say
    // nothing about messages still queued.
    for (int i = 0; i < 100; ++i)
        if (loop->runInMode(KVX_DefaultRunLoopMode, 0, true) != KVX_RunLoopResult::HandledSource) break;
    EXPECT_EQ(told->count, 0);
}

// ---- Writes: the credential check and lock tokens ----

TEST_F(QZKofraFileManagerTest, WritesCheckCredentialsFirstAndCarryTheNearestLockToken) {
    ScriptedServer server;
    const std::string lockedURL = server.url("/user1/Documents");
    // The form of the If header that names a resource: the URL in angle brackets, then the token
    // in a list. The URL is that of the locked folder and not of the request's target, so the same
    // value is expected for new/ and for new/f.txt below it.
    const std::string ifValue = "<" + lockedURL + "> (<opaquelocktoken:t1>)";
    server.add({.expect = {.method = "HEAD", .target = "/user1/Documents/"}, .reply = {.status = 200}});
    server.add({.expect = {.method = "MKCOL", .target = "/user1/Documents/new/", .headers = {{"If", ifValue}}},
                .reply = {.status = 201}});
    server.add({.expect = {.method = "PUT", .target = "/user1/Documents/new/f.txt", .headers = {{"If", ifValue}},
                           .body = "abc"},
                .reply = {.status = 201}});
    server.add({.expect = {.method = "DELETE", .target = "/user1/Documents/new", .headers = {{"If", ifValue}}},
                .reply = {.status = 204}});
    // Sites/x lies outside the locked folder, so the token must not be sent along; the 423 then
    // makes the removal fail.
    server.add({.expect = {.method = "DELETE", .target = "/user1/Sites/x", .absent = {"If"}},
                .reply = {.status = 423}});
    auto session = sessionOn(server, true);
    // The token is entered by hand, so the script needs no LOCK exchange. It has to be set before
    // the first write, whose MKCOL already carries it.
    session->_setLockToken("opaquelocktoken:t1", "/user1/Documents", 300);
    EXPECT_TRUE(session->createDirectoryAtPath("Documents/new"));
    EXPECT_TRUE(session->createFileAtPath("Documents/new/f.txt", KVX_Data::dataWithString("abc")));
    EXPECT_TRUE(session->removeFileAtPath("Documents/new"));
    EXPECT_FALSE(session->removeFileAtPath("Sites/x"));
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
}

}  // namespace
