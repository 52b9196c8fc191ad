// The selvar executable against the scripted server, where the server can misbehave on
// purpose: a download never leaves a partial file at its target, an interrupt cleans up,
// no secret reaches any output, and bad input is refused before anything is sent.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "FlatJson.h"
#include "SelvarProcess.h"
#include "platform/Base64.h"
#include "support/ScriptedServer.h"

namespace {

using namespace kvxtest;

std::string body(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

TEST(SelvarDownload, AFailedDownloadLeavesTheTargetAsItWas) {
    const std::string full = body(300000);
    struct Case {
        const char* name;
        Reply reply;
        Behaviour behaviour;
        std::vector<std::string> extra;  // more arguments
        int exit;
    };
    const Case cases[] = {
        {"ConnectionClosedMidBody", {.body = full}, {.cutAfter = 150000}, {}, 3},
        {"ConnectionResetMidBody", {.body = full}, {.cutAfter = 150000, .cut = Cut::Reset}, {}, 3},
        {"ChunkedBodyCutShort", {.body = full}, {.trickleBytes = 65536, .chunked = true, .cutAfter = 100000}, {}, 3},
        {"ErrorPage", {.status = 500, .body = "<html>server trouble</html>"}, {}, {}, 1},
        {"PartOfTheWrongBytes", {.status = 206, .headers = {{"Content-Range", "bytes 7-16/100"}}, .body = "0123456789"},
         {}, {"--range", "0-9"}, 1},
    };
    for (bool targetExists : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (targetExists ? " over an existing target" : " to a new target"));
            ScriptedServer server({{.expect = {.method = "GET", .target = "/dav/file.bin"}, .reply = c.reply,
                                    .behaviour = c.behaviour}});
            ScratchFolder dir;
            if (targetExists) dir.write("file.bin", "what was there before");
            std::vector<std::string> args{"dav", "get", server.url("/dav/file.bin"), "-o", dir / "file.bin"};
            args.insert(args.end(), c.extra.begin(), c.extra.end());
            const SelvarResult r = runSelvar(args);
            EXPECT_EQ(r.exit, c.exit) << r.text();
            EXPECT_EQ(dir.listing(), targetExists ? "file.bin\n" : "") << "no temporary file may stay behind";
            if (targetExists) EXPECT_EQ(dir.read("file.bin"), "what was there before");
            EXPECT_TRUE(server.allStepsUsed()) << server.problems();
        }
    }
}

TEST(SelvarDownload, ACompleteDownloadReplacesTheTargetWithTheUsualMode) {
    const std::string full = body(200000);
    ScriptedServer server({{.reply = {.body = full}, .behaviour = {.trickleBytes = 50000}}});
    ScratchFolder dir;
    dir.write("file.bin", "old");
    const SelvarResult r = runSelvar({"dav", "get", server.url("/dav/file.bin"), "-o", dir.path() + "/", "--json"});
    ASSERT_EQ(r.exit, 0) << r.text();
    EXPECT_EQ(dir.read("file.bin"), full);
    EXPECT_EQ(dir.listing(), "file.bin\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "file.bin").c_str(), &st), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << "owner-only while incomplete, the usual mode once in place";
    auto doc = FlatJson::parse(r.out);
    ASSERT_TRUE(doc) << r.out;
    EXPECT_EQ((*doc)["ok"], "true");
    EXPECT_EQ((*doc)["results[0].bytes"], std::to_string(full.size()));
    EXPECT_EQ((*doc)["results[0].file"], dir.path() + "/file.bin");
}

TEST(SelvarDownload, AnInterruptRemovesTheUnfinishedFile) {
    // About a minute to send: the interrupt comes long before the end.
    ScriptedServer server({{.reply = {.body = body(600000)},
                            .behaviour = {.trickleBytes = 10000, .tricklePause = std::chrono::milliseconds(100)}}});
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        ScratchFolder dir;
        dir.write("file.bin", "keep me");
        SelvarProcess selvar({"dav", "get", server.url("/dav/file.bin"), "-o", dir / "file.bin"});
        // The temporary file exists once the first bytes came.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (dir.listing() == "file.bin\n" && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_NE(dir.listing(), "file.bin\n") << "no temporary file appeared";
        EXPECT_NE(dir.listing().find(".file.bin.selvar-"), std::string::npos) << dir.listing();
        selvar.signal(sig);
        const SelvarResult r = selvar.wait();
        EXPECT_EQ(r.exit, 128 + sig) << r.text();
        EXPECT_EQ(dir.listing(), "file.bin\n");
        EXPECT_EQ(dir.read("file.bin"), "keep me");
        server.add({.reply = {.body = body(600000)},
                    .behaviour = {.trickleBytes = 10000, .tricklePause = std::chrono::milliseconds(100)}});
    }
}

TEST(SelvarSecrets, NoOutputCarriesThePasswordAtAnyVerbosity) {
    const std::string password = "pa55-Very-Secret";
    const std::string basic = KVX_base64Encode("alice:" + password);
    ScratchFolder dir;
    dir.write("password", password + "\n");
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::map<std::string, std::string> env;
    };
    const Case cases[] = {
        {"environment, -v", {"-v"}, {{"SELVAR_PASSWORD", password}}},
        {"environment, -vv", {"-v", "-v"}, {{"SELVAR_PASSWORD", password}, {"SELVARKIT_LOG", "stderr"}}},
        {"password file, --json -vv", {"--json", "-vv", "--password-file", dir / "password"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({
            {.expect = {.absent = {"Authorization"}},
             .reply = {.status = 401, .headers = {{"WWW-Authenticate", "Basic realm=\"vault\""}}}},
            {.expect = {.headers = {{"Authorization", "Basic " + basic}}}, .reply = {.body = "the goods"}},
        });
        std::vector<std::string> args{"dav", "get", server.url("/vault/goods.txt"), "-o", dir / "goods.txt", "--user", "alice"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const SelvarResult r = runSelvar(args, c.env);
        EXPECT_EQ(r.exit, 0) << r.text();
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
        for (const std::string& secret : {password, basic, std::string("Authorization")}) {
            EXPECT_EQ(r.out.find(secret), std::string::npos) << secret << " on standard output:\n" << r.out;
            EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << " on standard error:\n" << r.err;
        }
        if (c.options.front() != "--json") {
            // The -v line: method, URL without user information, status, bytes, time.
            EXPECT_NE(r.err.find("GET " + server.url("/vault/goods.txt") + " 200 in=9 out=0 "), std::string::npos) << r.err;
        }
    }
}

TEST(SelvarBadInput, IsRefusedWithExitCodeTwoBeforeAnythingIsSent) {
    ScriptedServer server;  // no steps: any request would be a problem
    ScratchFolder dir;
    dir.write("local.txt", "x");
    ::mkdir((dir / "folder").c_str(), 0755);
    const std::string url = server.url("/dav/x.txt");
    const std::string hostPort = server.baseURL().substr(7);
    struct Case {
        std::vector<std::string> args;
        bool oneLine;  // our own message (the option parser's may take more lines)
    };
    const Case cases[] = {
        {{"get", "http://bad host/x"}, true},
        {{"get", "ftp://" + hostPort + "/x"}, true},
        {{"get", "http://alice:pw@" + hostPort + "/x"}, true},
        {{"get", url, "--range", "9-3"}, true},
        {{"get", url, "--if-modified-since", "yesterday"}, true},
        {{"get", url, "-o", dir / "missing/x.txt"}, true},
        {{"get", url, url, "-o", dir / "one.txt"}, true},
        {{"get", server.url("/dav/")}, true},
        {{"get", url, "--parallel", "16"}, false},
        {{"get", url, "--user", "alice", "--password-file", dir / "no-such-file"}, true},
        {{"get", url, "--ca-file", dir / "no-such-ca.pem"}, true},
        {{"put", dir / "no-such-file", url}, true},
        {{"put", dir / "folder", url}, true},
        {{"put", dir / "local.txt", url, "--range", "0-5"}, true},
        {{"put", "-", server.url("/dav/")}, true},
        {{"props", url, "DAV:"}, true},
        {{"setprop", url, "urn:x:", "not a name", "v"}, true},
        {{"unlock", url, "token with spaces"}, true},
        {{"lock", url, "--timeout", "soon"}, true},
        {{"cp", url, "http://127.0.0.2:1/y"}, true},
        {{"mv", url, url}, true},
        {{"cp", url, url + "2", "--depth", "1"}, false},
        {{"ls", url, "--password", "pw"}, false},
        {{"frobnicate", url}, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"dav"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        const SelvarResult r = runSelvar(args, {}, "", dir.path());
        EXPECT_EQ(r.exit, 2) << r.text();
        if (c.oneLine) {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(r.err.rfind("selvar: ", 0), 0u) << r.err;
        }
    }
    EXPECT_EQ(server.connectionCount(), 0) << "bad input must not reach the server";
}

}  // namespace
