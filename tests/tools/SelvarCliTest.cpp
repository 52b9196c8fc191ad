// The selvar executable against the scripted server, where the server can misbehave on
// purpose: a download never leaves a partial file at its target, an interrupt cleans up,
// no secret reaches any output, and bad input is refused before anything is sent.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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

// Makes a body in which lost, repeated or shifted bytes show up in a comparison. The letter moves
// on by 7 places a byte, and by one more place every 251 bytes, so the pattern does not simply
// repeat every 26 bytes. The first letters are 'a', 'h', 'o'; at i = 251 the sum is 1757 + 1, and
// 1758 % 26 = 16 gives 'q'. The content depends on the size alone, so tests can build it again and
// compare.
std::string body(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// Runs each kind of failure twice, with and without a file at the target, because the two leave
// different things to check: old content that must survive, or a folder that must stay empty. Exit
// code 3 stands for a transfer that broke off, 1 for an answer that came whole but cannot be used.
TEST(SelvarDownload, AFailedDownloadLeavesTheTargetAsItWas) {
    const std::string full = body(300000);
    struct Case {
        const char* name;
        Reply reply;
        Behaviour behaviour;
        // Appended after the fixed arguments, so a row can add options without spelling out the
        // whole command line.
        std::vector<std::string> extra;  // more arguments
        int exit;
        // Rows that leave this out still pass the check on standard error, since find("") matches
        // at position 0.
        const char* said = "";           // on standard error
    };
    // The cuts at 150000 fall halfway through the 300000 bytes. The chunked row has no total
    // length to compare with: only the missing last chunk tells that the body is incomplete. In
    // the 206 row the server sends ten bytes and ten were asked for, so the length looks right and
    // only the Content-Range header gives the mistake away.
    const Case cases[] = {
        {"ConnectionClosedMidBody", {.body = full}, {.cutAfter = 150000}, {}, 3},
        {"ConnectionResetMidBody", {.body = full}, {.cutAfter = 150000, .cut = Cut::Reset}, {}, 3},
        {"ChunkedBodyCutShort", {.body = full}, {.trickleBytes = 65536, .chunked = true, .cutAfter = 100000}, {}, 3},
        {"ErrorPage", {.status = 500, .body = "<html>server trouble</html>"}, {}, {}, 1},
        {"PartOfTheWrongBytes", {.status = 206, .headers = {{"Content-Range", "bytes 7-16/100"}}, .body = "0123456789"},
         {}, {"--range", "0-9"}, 1, "the part sent, bytes 7-16/100, is not the range asked for"},
    };
    for (bool targetExists : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (targetExists ? " over an existing target" : " to a new target"));
            // A fresh server with a single step for each run, so no state or unused step is
            // carried from one case to the next.
            ScriptedServer server({{.expect = {.method = "GET", .target = "/dav/file.bin"}, .reply = c.reply,
                                    .behaviour = c.behaviour}});
            ScratchFolder dir;
            if (targetExists) dir.write("file.bin", "what was there before");
            std::vector<std::string> args{"dav", "get", server.url("/dav/file.bin"), "-o", dir / "file.bin"};
            args.insert(args.end(), c.extra.begin(), c.extra.end());
            const SelvarResult r = runSelvar(args);
            EXPECT_EQ(r.exit, c.exit) << r.text();
            EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
            // The listing has hidden names too, so a leftover temporary file, whose name starts
            // with a dot, would make this comparison fail.
            EXPECT_EQ(dir.listing(), targetExists ? "file.bin\n" : "") << "no temporary file may stay behind";
            if (targetExists) EXPECT_EQ(dir.read("file.bin"), "what was there before");
            EXPECT_TRUE(server.allStepsUsed()) << server.problems();
        }
    }
}

// A new file gets the usual mode, a file replaced keeps its own (a private one stays private),
// and a symbolic link is replaced, never written through.
TEST(SelvarDownload, ACompleteDownloadReplacesTheTargetKeepingItsMode) {
    // The 200000 bytes go out in pieces of 50000, so the file is put together from several writes.
    // The one step serves three requests, one for each name in the loop below; a change to that
    // list needs the same change to the step's count.
    const std::string full = body(200000);
    ScriptedServer server({{.reply = {.body = full}, .behaviour = {.trickleBytes = 50000}, .times = 3}});
    ScratchFolder dir;
    dir.write("private.bin", "old");
    // The mode is set explicitly because the one a new file gets depends on the umask of whoever
    // runs the tests.
    ASSERT_EQ(::chmod((dir / "private.bin").c_str(), 0600), 0);
    dir.write("pointed.txt", "kept");
    // The link's target is a relative name, which is resolved in the folder holding the link, so
    // it points at the pointed.txt written just above.
    ASSERT_EQ(::symlink("pointed.txt", (dir / "link.bin").c_str()), 0);
    // The umask can only be read by setting it, so it is set to 0 and put back at once; a file
    // created in between would get too wide a mode. The child process inherits it, which makes the
    // expected mode of a new file computable: with 022, 0666 & ~022 is 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct Case {
        const char* name;
        mode_t mode;
    };
    // The three names stand for the three states of a target: nothing there, a regular file with a
    // mode of its own, and a symbolic link. The link counts as a new file, so it gets the usual
    // mode and not that of pointed.txt.
    for (const Case& c : {Case{"new.bin", 0666 & ~mask}, Case{"private.bin", 0600}, Case{"link.bin", 0666 & ~mask}}) {
        SCOPED_TRACE(c.name);
        // The target is given as a folder with its "/", so the file name has to come from the end
        // of the URL. The JSON check below confirms which path was chosen.
        const SelvarResult r =
            runSelvar({"dav", "get", server.url(std::string("/dav/") + c.name), "-o", dir.path() + "/", "--json"});
        ASSERT_EQ(r.exit, 0) << r.text();
        EXPECT_EQ(dir.read(c.name), full);
        struct stat st {};
        // lstat and not stat: stat would follow a link that is still there and report pointed.txt,
        // a regular file, so the next check would pass although the link had not been replaced.
        ASSERT_EQ(::lstat((dir / c.name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, c.mode) << "owner-only while incomplete, then the mode it should have";
        auto doc = FlatJson::parse(r.out);
        // An assertion that ends the test, because the lines after it dereference the parsed
        // document. FlatJson gives nested members by their path and as text, hence the to_string
        // on the size.
        ASSERT_TRUE(doc) << r.out;
        EXPECT_EQ((*doc)["ok"], "true");
        EXPECT_EQ((*doc)["results[0].bytes"], std::to_string(full.size()));
        EXPECT_EQ((*doc)["results[0].file"], dir.path() + "/" + c.name);
    }
    // The link's old target is untouched, and the listing after it shows the same four names and
    // no temporary file.
    EXPECT_EQ(dir.read("pointed.txt"), "kept");
    EXPECT_EQ(dir.listing(), "link.bin\nnew.bin\npointed.txt\nprivate.bin\n");
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
}

// A server that ignores the range (mod_dav_svn) sends the whole resource with 200: the range is
// taken out of it as it passes, across the pieces it comes in; one that starts past the body's
// end is a failure that leaves the target as it was.
TEST(SelvarDownload, ARangeIsTakenFromAWholeBody) {
    // Both ends of a range count, so "2-4" is 3 bytes and "49990-50020" is 31. With pieces of 7000
    // bytes the second one starts 990 bytes into the eighth piece (7 * 7000 = 49000), so seven
    // whole pieces must be counted and dropped first. "99990-" has no end and takes the last ten
    // bytes. The last valid offset is 99999, so a range from 100000 has nothing to give and "old"
    // stays.
    const std::string whole = body(100000);
    struct Case {
        const char* range;
        int exit;
        std::string saved;
    };
    const Case cases[] = {
        {"2-4", 0, whole.substr(2, 3)},
        {"49990-50020", 0, whole.substr(49990, 31)},
        {"99990-", 0, whole.substr(99990)},
        {"100000-100010", 1, "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        // The reply has the default status and no Content-Range header, as from a server that
        // never looked at the range.
        ScriptedServer server({{.reply = {.body = whole}, .behaviour = {.trickleBytes = 7000}}});
        ScratchFolder dir;
        dir.write("r.bin", "old");
        const SelvarResult r = runSelvar({"dav", "get", "--range", c.range, server.url("/dav/r.bin"), "-o", dir / "r.bin"});
        EXPECT_EQ(r.exit, c.exit) << r.text();
        EXPECT_EQ(dir.read("r.bin"), c.saved);
        EXPECT_EQ(dir.listing(), "r.bin\n");
    }
}

TEST(SelvarDownload, AnInterruptRemovesTheUnfinishedFile) {
    // About a minute to send: the interrupt comes long before the end.
    ScriptedServer server({{.reply = {.body = body(600000)},
                            .behaviour = {.trickleBytes = 10000, .tricklePause = std::chrono::milliseconds(100)}}});
    // One server serves both rounds, so each round has to queue a step for the next one before it
    // ends. The scratch folder is new each time, so the second round cannot see what the first
    // left.
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        ScratchFolder dir;
        dir.write("file.bin", "keep me");
        // Started in the background, unlike with runSelvar, because the test has to watch the
        // folder and send the signal while the download is still running.
        SelvarProcess selvar({"dav", "get", server.url("/dav/file.bin"), "-o", dir / "file.bin"});
        // The temporary file exists once the first bytes came.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Waits for the folder to change instead of sleeping for a fixed time, so the signal
        // cannot come before there is a file to clean up. The loop also ends at the deadline, and
        // the assertion after it tells the two outcomes apart.
        while (dir.listing() == "file.bin\n" && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_NE(dir.listing(), "file.bin\n") << "no temporary file appeared";
        // The temporary file is in the target's own folder, with a hidden name made from the
        // target's. Whoever changes that name must change this check too.
        EXPECT_NE(dir.listing().find(".file.bin.selvar-"), std::string::npos) << dir.listing();
        selvar.signal(sig);
        const SelvarResult r = selvar.wait();
        // The shell's convention for a process ended by a signal: 130 for SIGINT (2) and 143 for
        // SIGTERM (15).
        EXPECT_EQ(r.exit, 128 + sig) << r.text();
        EXPECT_EQ(dir.listing(), "file.bin\n");
        EXPECT_EQ(dir.read("file.bin"), "keep me");
        server.add({.reply = {.body = body(600000)},
                    .behaviour = {.trickleBytes = 10000, .tricklePause = std::chrono::milliseconds(100)}});
    }
}

// Looks for the secret in three forms: the password itself, the Base64 text, which anyone can
// decode back to it, and the header's name, which would show that request headers are being
// printed. The download must succeed in each case, so the credentials really were in use while the
// output was being made.
TEST(SelvarSecrets, NoOutputCarriesThePasswordAtAnyVerbosity) {
    const std::string password = "pa55-Very-Secret";
    const std::string basic = KVX_base64Encode("alice:" + password);
    ScratchFolder dir;
    // The file ends with a newline that is not part of the password. The second step below expects
    // the header built without it, so a newline left in would give other credentials and fail the
    // exchange.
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
        // The first request must go out without credentials even though a user was named, and only
        // the answer to the 401 carries them. The expected header is compared in full, so this
        // also shows that the password reached the server unchanged.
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
        // Only rows whose first option is not "--json" are checked for the text lines, so the
        // order of options in the table matters, and a row must have at least one. The count in=9
        // is the length of "the goods".
        if (c.options.front() != "--json") {
            // The -v line: method, URL without user information, status, bytes, time.
            EXPECT_NE(r.err.find("GET " + server.url("/vault/goods.txt") + " 200 in=9 out=0 "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("GET " + server.url("/vault/goods.txt") + " 401 in=0 out=0 "), std::string::npos)
                << "the challenge's exchange has its line too\n" << r.err;
        }
    }
}

// A large body waits for the server's word first: a challenge for credentials (which go out
// once asked for) does not cost it twice, and a refused upload does not cost it at all.
TEST(SelvarPut, ALargeBodyWaitsForTheServersWordBeforeGoingOut) {
    ScratchFolder dir;
    // 3 << 20 is 3145728 bytes, so a full upload shows as " out=3145728" in the -v line, while an
    // exchange settled before the body shows " out=0 ".
    const std::string content = body(3 << 20);
    dir.write("big.bin", content);
    const std::string sent = " out=" + std::to_string(content.size());
    {
        SCOPED_TRACE("a challenge");
        // The server gives its final 401 in place of "100 Continue", so the first attempt must end
        // with no body sent. The second step compares the whole body, which shows that the upload
        // starts from the first byte again once the credentials are added.
        ScriptedServer server({
            {.expect = {.method = "PUT", .headers = {{"Expect", "100-continue"}}, .absent = {"Authorization"}},
             .reply = {.status = 401, .headers = {{"WWW-Authenticate", "Basic realm=\"vault\""}}},
             .behaviour = {.expect100 = Expect100::FinalReplyFirst}},
            {.expect = {.method = "PUT", .headers = {{"Authorization", "Basic " + KVX_base64Encode("alice:secret")}},
                        .body = content},
             .reply = {.status = 201}},
        });
        const SelvarResult r = runSelvar({"dav", "put", dir / "big.bin", server.url("/vault/big.bin"), "--user", "alice", "-v"},
                                         {{"SELVAR_PASSWORD", "secret"}});
        EXPECT_EQ(r.exit, 0) << r.text();
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
        // The byte counts are the real proof here: the exit code and the steps would be the same
        // if the body had gone out twice.
        EXPECT_NE(r.err.find("PUT " + server.url("/vault/big.bin") + " 401 in=0 out=0 "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("PUT " + server.url("/vault/big.bin") + " 201 in=0" + sent), std::string::npos) << r.err;
    }
    {
        SCOPED_TRACE("a refusal");
        // After the 409 the program asks with a PROPFIND whether the target is a folder. The 404
        // says no, so the PUT is not tried under another name and the refusal stands, with exit
        // code 1. The 14 bytes that came in are the text "no such folder".
        ScriptedServer server({
            {.expect = {.method = "PUT", .headers = {{"Expect", "100-continue"}}},
             .reply = {.status = 409, .body = "no such folder"},
             .behaviour = {.expect100 = Expect100::FinalReplyFirst}},
            // Is it a folder to put the file in? No.
            {.expect = {.method = "PROPFIND", .target = "/gone/big.bin"}, .reply = {.status = 404}},
        });
        const SelvarResult r = runSelvar({"dav", "put", dir / "big.bin", server.url("/gone/big.bin"), "-v"});
        EXPECT_EQ(r.exit, 1) << r.text();
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
        EXPECT_NE(r.err.find("PUT " + server.url("/gone/big.bin") + " 409 in=14 out=0 "), std::string::npos) << r.err;
    }
}

// A server that cannot wait for the body says so (417): the body goes without the wait.
TEST(SelvarPut, AnExpectationRefusedSendsTheBodyAtOnce) {
    ScratchFolder dir;
    const std::string content = body(2 << 20);
    dir.write("big.bin", content);
    // Three requests are expected in all: two with the Expect header, both answered 417, then one
    // without it that must carry the whole body. The steps are used in this order, so dropping the
    // header too early or keeping it too long fails an expectation.
    ScriptedServer server({
        {.expect = {.method = "PUT", .headers = {{"Expect", "100-continue"}}},
         .reply = {.status = 417},
         .behaviour = {.expect100 = Expect100::FinalReplyFirst},
         .times = 2},  // curl asks again once with the request's own header
        {.expect = {.method = "PUT", .absent = {"Expect"}, .body = content}, .reply = {.status = 201}},
    });
    const SelvarResult r = runSelvar({"dav", "put", dir / "big.bin", server.url("/dav/big.bin"), "--user", "alice"},
                                     {{"SELVAR_PASSWORD", "secret"}});
    EXPECT_EQ(r.exit, 0) << r.text();
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
}

// A retry that got no answer is told as such, not with the status of the attempt before it.
TEST(SelvarFailures, ARetryWithoutAnswerShowsNoEarlierStatus) {
    // The 401 makes the program try again with credentials, and each of those attempts ends with
    // an empty reply, without even a status line. The outcome is therefore a failed transfer, exit
    // code 3, and not the refusal that the first answer alone would have been.
    ScriptedServer server({
        {.reply = {.status = 401, .headers = {{"WWW-Authenticate", "Basic realm=\"vault\""}}}},
        {.expect = {.present = {"Authorization"}}, .reply = {.raw = ""}, .times = 4},  // retried once fresh
    });
    const SelvarResult r = runSelvar({"dav", "get", server.url("/vault/a.txt"), "-o", "-", "--user", "alice", "--json", "-v"},
                                     {{"SELVAR_PASSWORD", "secret"}});
    EXPECT_EQ(r.exit, 3) << r.text();
    size_t challenges = 0;
    // Counts the lines that show the status, with a space on both sides so that digits inside a
    // URL, port or byte count do not match. The search goes on from at + 1 to find the next one. A
    // second match would mean that a failed retry took over the 401.
    for (size_t at = r.err.find(" 401 "); at != std::string::npos; at = r.err.find(" 401 ", at + 1)) ++challenges;
    EXPECT_EQ(challenges, 1u) << "only the challenge's own -v line tells its status\n" << r.err;
    EXPECT_EQ(r.out.find("\"status\": 401"), std::string::npos) << r.out;
}

// A redirect the library does not follow says where it points, on the line and in the JSON.
TEST(SelvarFailures, ARedirectNotFollowedSaysWhereItPoints) {
    ScriptedServer server({{.reply = {.status = 302, .headers = {{"Location", "http://elsewhere.example/new"}}},
                            .times = 2}});
    // Asked with --json, and still the readable failure line goes to standard error while the
    // document goes to standard output, so one run can check both.
    const SelvarResult r = runSelvar({"dav", "stat", server.url("/old"), "--json"});
    EXPECT_EQ(r.exit, 1) << r.text();
    EXPECT_NE(r.err.find(" 302 Found ("), std::string::npos) << r.err;
    // The newline is part of the text looked for: the address must be the last thing on the line,
    // whole and with nothing after it.
    EXPECT_NE(r.err.find("; it points to http://elsewhere.example/new\n"), std::string::npos) << r.err;
    auto doc = FlatJson::parse(r.out);
    ASSERT_TRUE(doc) << r.out;
    EXPECT_EQ((*doc)["error.location"], "http://elsewhere.example/new");
}

// A PROPFIND answer as servers write it.
std::string propstat(const std::string& props, const std::string& status = "HTTP/1.1 200 OK") {
    // The text goes in as it is, so a caller must escape XML characters itself. A response may
    // hold several of these blocks, each with its own status, which is how a server says that some
    // properties were found and others were not.
    return "<D:propstat><D:prop>" + props + "</D:prop><D:status>" + status + "</D:status></D:propstat>";
}
// The href is not encoded or checked here, so tests can pass percent-encoded paths, absolute URLs
// or paths that lead out of the folder.
std::string response(const std::string& href, const std::string& propstats) {
    return "<D:response><D:href>" + href + "</D:href>" + propstats + "</D:response>";
}
// Declares the prefix D for everything inside. The pieces made by the helpers and the constants
// below use the prefix without declaring it, so they are only well-formed XML within this element.
std::string multistatus(const std::string& responses) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">" + responses +
           "</D:multistatus>";
}
const std::string kFolderType = "<D:resourcetype><D:collection/></D:resourcetype>";
const std::string kFileType = "<D:resourcetype/>";
const std::string kModified = "<D:getlastmodified>Tue, 01 Oct 2024 10:00:00 GMT</D:getlastmodified>";
// The owner is written with "&amp;" so that a reader which forgets to decode entities is caught:
// the JSON check further down expects "me & you".
const std::string kLocked =
    "<D:lockdiscovery><D:activelock><D:locktype><D:write/></D:locktype><D:lockscope><D:exclusive/></D:lockscope>"
    "<D:depth>0</D:depth><D:owner><D:href>me &amp; you</D:href></D:owner><D:timeout>Second-100</D:timeout>"
    "<D:locktoken><D:href>opaquelocktoken:abc</D:href></D:locktoken></D:activelock></D:lockdiscovery>";
// An empty lockdiscovery means that the server knows the property and there is no lock, which is
// not the same as leaving the property out.
const std::string kUnlocked = "<D:lockdiscovery/>";

// One made-up folder is listed in several ways. Its entries cover what a client has to sort out:
// the folder itself, a locked file with an encoded name, a hidden file, a subfolder, an entry
// whose only property was not found, and paths that do not name a direct member.
TEST(SelvarListing, AnswersAreSplitAndReadAsTheLibraryReadsThem) {
    // Starts without steps because the answers need the server's own address, which is known only
    // once it is there. Each case adds its step just before its run.
    ScriptedServer server;
    const std::string folder = server.url("/dav/d%20ir/");
    const std::string file = response(
        "/dav/d%20ir/b%C3%A9.txt",
        propstat("<D:getcontentlength>5</D:getcontentlength><D:getcontenttype>text/plain; charset=utf-8"
                 "</D:getcontenttype>" + kModified + kFileType + kLocked));
    // The folder's own entry comes as an absolute URL; a value reported with 404 does not count.
    const std::string listing = multistatus(
        response(folder, propstat(kFolderType + kModified + kUnlocked)) + file +
        response("/dav/d%20ir/.h", propstat("<D:getcontentlength>1</D:getcontentlength>" + kFileType + kUnlocked)) +
        response("/dav/d%20ir/sub/",
                 propstat(kFolderType + kUnlocked) + propstat("<D:getcontentlength/>", "HTTP/1.1 404 Not Found")) +
        response("/dav/d%20ir/x", propstat("<D:getcontentlength>7</D:getcontentlength>", "HTTP/1.1 404 Not Found")) +
        // No members: hrefs elsewhere, which a listing must not show as names in the folder.
        response("/dav/d%20ir/../../../etc/passwd", propstat(kFileType)) +
        response("/dav/d%20ir/%2E%2E/%2E%2E/y.txt", propstat(kFileType)) +
        response("/dav/d%20ir/sl%2Fash.txt", propstat(kFileType)) +
        response("/dav/d%20ir/sub/deeper.txt", propstat(kFileType)));
    // The first column is 'd' for a folder, the second 'L' for a lock, and a value that is not
    // known shows as "-". The size 7 of "x" came under a 404 status, so it is shown as unknown.
    // Columns are padded to their widest value, so a change to one entry's content can shift all
    // the lines.
    const std::string longFormat =
        "-L 5  2024-10-01 10:00  text/plain  b\xC3\xA9.txt\n"
        "d- -  -                 -           sub/\n"
        "-- -  -                 -           x\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* depth;
        std::string body;
        std::string out;
        int exit;
    };
    // "D%20IR" differs from the href of the folder's own entry, yet the folder must not be listed
    // as a member of itself. The last three rows are answers without a usable entry. They must
    // fail with nothing on standard output: half a document must not print the half that was read,
    // and an answer with no response is not taken for an empty folder.
    const Case cases[] = {
        {"members, not the folder nor hidden ones", {"ls", folder}, "1", listing, "b\xC3\xA9.txt\nsub/\nx\n", 0},
        {"with -a also the hidden ones", {"ls", "-a", folder}, "1", listing, ".h\nb\xC3\xA9.txt\nsub/\nx\n", 0},
        {"long", {"ls", "-l", folder}, "1", listing, longFormat, 0},
        {"the folder itself", {"ls", "-d", folder}, "0",
         multistatus(response("/dav/d%20ir/", propstat(kFolderType + kUnlocked))), "d ir/\n", 0},
        {"a file lists as itself", {"ls", server.url("/dav/d%20ir/b%C3%A9.txt")}, "1", multistatus(file),
         "b\xC3\xA9.txt\n", 0},
        {"the folder spelt otherwise by the server", {"ls", server.url("/dav/D%20IR/")}, "1", listing,
         "b\xC3\xA9.txt\nsub/\nx\n", 0},
        {"a body cut short of well-formed", {"ls", folder}, "1", listing.substr(0, listing.size() / 2), "", 1},
        {"no response at all", {"ls", folder}, "1", multistatus(""), "", 1},
        {"stat of no response at all", {"stat", folder}, "0", multistatus(""), "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.add({.expect = {.method = "PROPFIND", .headers = {{"Depth", c.depth}}},
                    .reply = {.status = 207, .headers = {{"Content-Type", "text/xml"}}, .body = c.body}});
        std::vector<std::string> args{"dav"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The long format prints local time, so the zone is fixed; in another zone 10:00 would
        // read differently and the comparison would depend on the machine.
        const SelvarResult r = runSelvar(args, {{"TZ", "UTC"}});
        EXPECT_EQ(r.exit, c.exit) << r.text();
        EXPECT_EQ(r.out, c.out);
        const std::string refusal = " 207 Multi-Status (DAVErrorDomain 1: no usable answer)\n";
        if (c.exit != 0) EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
    }
    // The properties a long listing shows, not "DAV:displayname", which a server that lacks it
    // answers with a 404 propstat per member.
    const std::string sent = server.requests().front().body;
    // The request looked at is the first one, from the plain "ls" case, so these properties are
    // asked for even when the short format does not show them.
    for (const char* name : {"getlastmodified", "getcontentlength", "getcontenttype", "lockdiscovery", "resourcetype"})
        EXPECT_NE(sent.find(name), std::string::npos) << name << " not asked for:\n" << sent;
    EXPECT_EQ(sent.find("displayname"), std::string::npos) << sent;

    // stat --json: the lock, the type without its parameters; and a failure is one document too.
    server.add({.reply = {.status = 207, .body = multistatus(file)}});
    // The second answer is broken off inside its first tag. Steps are used in the order they were
    // added, so the loop below must expect exit code 0 first and then 1.
    server.add({.reply = {.status = 207, .body = "<D:multistatus"}});
    const std::string url = server.url("/dav/d%20ir/b%C3%A9.txt");
    for (int expectedExit : {0, 1}) {
        SCOPED_TRACE(expectedExit);
        const SelvarResult r = runSelvar({"dav", "stat", url, "--json"});
        EXPECT_EQ(r.exit, expectedExit) << r.text();
        auto doc = FlatJson::parse(r.out);
        ASSERT_TRUE(doc) << r.out;
        EXPECT_EQ((*doc)["exit"], std::to_string(expectedExit));
        // The failure document has an error and no resource to look at, so the rest of the loop is
        // for the success only.
        if (expectedExit == 1) {
            EXPECT_EQ((*doc)["error.domain"], "DAVErrorDomain");
            EXPECT_EQ((*doc)["error.code"], "1");
            continue;
        }
        // The path and name are percent-decoded: "%20" became a space and "%C3%A9" the two UTF-8
        // bytes of one letter. The time is turned from the header's date form into ISO 8601 in
        // UTC.
        EXPECT_EQ((*doc)["resource.path"], "/dav/d ir/b\xC3\xA9.txt");
        EXPECT_EQ((*doc)["resource.name"], "b\xC3\xA9.txt");
        EXPECT_EQ((*doc)["resource.size"], "5");
        EXPECT_EQ((*doc)["resource.contentType"], "text/plain");
        EXPECT_EQ((*doc)["resource.modified"], "2024-10-01T10:00:00Z");
        EXPECT_EQ((*doc)["resource.locked"], "true");
        EXPECT_EQ((*doc)["resource.lockToken"], "opaquelocktoken:abc");
        EXPECT_EQ((*doc)["resource.lockOwner"], "me & you");
    }
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
}

// A token goes out tagged with the resource its lock is held on, as the server reports it.
TEST(SelvarLocks, ATokenIsTaggedWithTheResourceItsLockIsHeldOn) {
    ScratchFolder dir;
    dir.write("f.txt", "x");
    const std::string token = "opaquelocktoken:abc";
    // Builds one active lock with two optional parts, because servers differ in what they show:
    // the token can be left out, and an empty root leaves out the lockroot element. With neither,
    // the answer would only say that some lock exists.
    auto activeLock = [&](bool withToken, const std::string& root) {
        return "<D:lockdiscovery><D:activelock><D:locktype><D:write/></D:locktype><D:lockscope><D:exclusive/>"
               "</D:lockscope><D:depth>infinity</D:depth>" +
               (withToken ? "<D:locktoken><D:href>" + token + "</D:href></D:locktoken>" : std::string()) +
               (root.empty() ? std::string() : "<D:lockroot><D:href>" + root + "</D:href></D:lockroot>") +
               "</D:activelock></D:lockdiscovery>";
    };
    // A step that answers a Depth 0 PROPFIND for exactly this path. A lookup on another path, or
    // with the slash missing or added, therefore does not match.
    auto found = [&](const std::string& href, const std::string& props) {
        return Step{.expect = {.method = "PROPFIND", .target = href, .headers = {{"Depth", "0"}}},
                    .reply = {.status = 207, .body = multistatus(response(href, propstat(kFileType + props)))}};
    };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // The requests expected before the method itself, in order. They pin down how the program
        // searches as well as what it finds.
        std::vector<Step> lookups;
        const char* method;
        std::string tagged;  // the path the "If" header names
    };
    ScriptedServer server;
    // The If header names the resource by its full URL while the table holds paths, so this prefix
    // is put before both the arguments and the expected tag.
    const std::string origin = server.url("");
    // In the mkdir row the target and then "/dav/k/a/" are answered with 404, so the search goes
    // up one level at a time until "/dav/k/" exists and shows the lock. In the mv row the root is
    // reported as "/dav/k" and must be sent just so, without a slash added.
    const Case cases[] = {
        {"the root the server reports", {"rm", origin + "/dav/k/m.txt"},
         {found("/dav/k/m.txt", activeLock(true, "/dav/k/"))}, "DELETE", "/dav/k/"},
        {"a root shown without the token (SabreDAV)", {"mv", origin + "/dav/k/m.txt", origin + "/dav/k/n.txt"},
         {{.expect = {.method = "PROPFIND", .target = "/dav/k/n.txt"}, .reply = {.status = 404}},  // not a folder
          found("/dav/k/m.txt", activeLock(false, "/dav/k"))},
         "MOVE", "/dav/k"},
        {"no root: the resource showing the lock (Apache)", {"rm", origin + "/dav/k/m.txt"},
         {found("/dav/k/m.txt", activeLock(true, ""))}, "DELETE", "/dav/k/m.txt"},
        {"a new file: its folder's lock", {"put", dir / "f.txt", origin + "/dav/k/new.txt"},
         {{.expect = {.method = "PROPFIND", .target = "/dav/k/new.txt"}, .reply = {.status = 404}},
          found("/dav/k/", activeLock(true, ""))}, "PUT", "/dav/k/"},
        {"no lock shown: the target itself", {"rm", origin + "/dav/x.txt"}, {found("/dav/x.txt", kUnlocked)},
         "DELETE", "/dav/x.txt"},
        {"a new folder deeper down: the lock of the nearest folder that is", {"mkdir", origin + "/dav/k/a/b/"},
         {{.expect = {.method = "PROPFIND", .target = "/dav/k/a/b/"}, .reply = {.status = 404}},
          {.expect = {.method = "PROPFIND", .target = "/dav/k/a/"}, .reply = {.status = 404}},
          found("/dav/k/", activeLock(true, ""))}, "MKCOL", "/dav/k/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Step& step : c.lookups) server.add(step);
        // For the first row the header reads "<", the server's address, "/dav/k/>
        // (<opaquelocktoken:abc>)": the tag first, then the token in its own angle brackets. The
        // method is a plain C string, so it is made a std::string for the comparison that picks
        // the status; == on the pointers would compare addresses.
        server.add({.expect = {.method = c.method, .headers = {{"If", "<" + origin + c.tagged + "> (<" + token + ">)"}}},
                    .reply = {.status = c.method == std::string("DELETE") || c.method == std::string("PUT") ? 204 : 201}});
        std::vector<std::string> args{"dav"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"--lock-token", token});
        const SelvarResult r = runSelvar(args);
        EXPECT_EQ(r.exit, 0) << r.text();
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
    }
}

// A folder named with its "/" is copied to a name with one, whether the destination exists or
// not: PyWebDAV copies "src/" to "dst" as an empty "dst" and its members beside it ("dsta.txt").
TEST(SelvarCopy, AFolderNamedWithItsSlashGoesToANameWithOne) {
    ScriptedServer server;
    server.add({.expect = {.method = "PROPFIND", .target = "/dav/dst", .headers = {{"Depth", "0"}}},
                .reply = {.status = 404}});
    // The destination was typed as "/dav/dst" and looked up under that name, but the header must
    // carry "/dav/dst/". The 404 before it shows that the slash comes from the source's form and
    // not from finding a folder there.
    server.add({.expect = {.method = "COPY", .target = "/dav/src/", .headers = {{"Destination", server.url("/dav/dst/")}}},
                .reply = {.status = 201}});
    const SelvarResult r = runSelvar({"dav", "cp", server.url("/dav/src/"), server.url("/dav/dst")});
    EXPECT_EQ(r.exit, 0) << r.text();
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
}

// A lock granted with an answer whose body does not parse (PEAR's server writes the owner
// unescaped) still has its token in the Lock-Token header; without it nobody could unlock.
TEST(SelvarLocks, ATokenOnlyInTheHeaderIsTaken) {
    // The body cannot be parsed because "<b>" is never closed and the "&" stands alone. The
    // request has succeeded all the same, so the answer must not be treated as a failure: the lock
    // is in force on the server.
    ScriptedServer server({{.expect = {.method = "LOCK"},
                            .reply = {.status = 200,
                                      .headers = {{"Lock-Token", "<opaquelocktoken:from-header>"}},
                                      .body = "<D:prop xmlns:D=\"DAV:\"><D:owner>a<b>&c</D:owner></D:prop>"}}});
    const SelvarResult r = runSelvar({"dav", "lock", server.url("/dav/f.txt"), "--owner", "a<b>&c"});
    EXPECT_EQ(r.exit, 0) << r.text();
    // The token is printed without the angle brackets that the header puts around it, and alone on
    // its line, so a script can take it as it is.
    EXPECT_EQ(r.out, "opaquelocktoken:from-header\n");
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
}

// With -p a missing parent is made first, whether the server tells it with 409 (RFC 4918) or
// with 404 (mod_dav_svn).
TEST(SelvarMkdir, ParentsAreMadeWhateverTheStatusThatTellsThemMissing) {
    for (int missing : {409, 404}) {
        SCOPED_TRACE(missing);
        // The target is tried first, and only its refusal leads to the parent. After the parent is
        // made the same MKCOL must be sent again, which the third step checks. With a tree that is
        // already there but for its last folder, this order costs one request.
        ScriptedServer server({{.expect = {.method = "MKCOL", .target = "/dav/a/b/"}, .reply = {.status = missing}},
                               {.expect = {.method = "MKCOL", .target = "/dav/a/"}, .reply = {.status = 201}},
                               {.expect = {.method = "MKCOL", .target = "/dav/a/b/"}, .reply = {.status = 201}}});
        const SelvarResult r = runSelvar({"dav", "mkdir", "-p", server.url("/dav/a/b/")});
        EXPECT_EQ(r.exit, 0) << r.text();
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
    }
}

// With -p an existing folder is fine, also where the server answers its MKCOL with the lock
// of the tree it is in (nginx, SabreDAV and rclone check the lock first); a missing one in a
// locked tree stays refused.
TEST(SelvarMkdir, ParentsAcceptAnExistingFolderInALockedTree) {
    ScriptedServer server;
    // Status 423 does not tell whether the folder exists, so each of the two runs has to follow it
    // with a PROPFIND. A collection in the answer means there is nothing left to do, exit code 0;
    // a 404 means that the folder could not be made, exit code 1.
    const Step locked{.expect = {.method = "MKCOL"}, .reply = {.status = 423}};
    server.add(locked);
    server.add({.expect = {.method = "PROPFIND", .target = "/dav/held/e/"},
                .reply = {.status = 207, .body = multistatus(response("/dav/held/e/", propstat(kFolderType)))}});
    EXPECT_EQ(runSelvar({"dav", "mkdir", "-p", server.url("/dav/held/e/")}).exit, 0);
    server.add(locked);
    server.add({.expect = {.method = "PROPFIND", .target = "/dav/held/new/"}, .reply = {.status = 404}});
    EXPECT_EQ(runSelvar({"dav", "mkdir", "-p", server.url("/dav/held/new/")}).exit, 1);
    EXPECT_TRUE(server.allStepsUsed()) << server.problems();
}

// A refusal that explains itself in a DAV:error document has its words on the failure line,
// made printable (U+009B would start an escape sequence), and in --json; other bodies (a page,
// JSON) add nothing.
TEST(SelvarFailures, TheServersOwnWordsOnARefusalAreShown) {
    // The literal is split after \x9b because a hex escape takes in all the hex digits that
    // follow, and "31" would become part of it. The two bytes C2 9B are the one character U+009B
    // in UTF-8, so a single "?" takes their place on the line. The newlines around the text are
    // dropped in both outputs.
    const std::string modDav =
        "<?xml version=\"1.0\"?><D:error xmlns:D=\"DAV:\" xmlns:m=\"http://apache.org/dav/xmlns\">"
        "<m:human-readable errcode=\"160013\">\nFile not found: path '/a/b'\xc2\x9b" "31m\n</m:human-readable></D:error>";
    // Uses another prefix for DAV: than the first document, so the names must be matched by
    // namespace. The exception's class comes before the message, and only the message is to be
    // shown.
    const std::string sabre =
        "<d:error xmlns:d=\"DAV:\" xmlns:s=\"http://sabredav.org/ns\"><s:exception>Sabre\\DAV\\Exception\\Conflict"
        "</s:exception><s:message>Parent node does not exist</s:message></d:error>";
    struct Case {
        const char* name;
        std::string body;
        std::string said;       // on the line, printable; "" for none
        std::string explained;  // in --json, as sent
    };
    const Case cases[] = {
        {"mod_dav", modDav, "File not found: path '/a/b'?31m", "File not found: path '/a/b'\xc2\x9b" "31m"},
        {"SabreDAV", sabre, "Parent node does not exist", "Parent node does not exist"},
        {"a page", "<html><body><p>Not here</p></body></html>", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The page is sent with an XML content type as well, so the type cannot be what rules it
        // out; the content has to decide. The step is queued twice below, for the plain run and
        // the --json run.
        const Step refusal{.reply = {.status = 409, .headers = {{"Content-Type", "application/xml"}}, .body = c.body}};
        ScriptedServer server({refusal, refusal});
        const SelvarResult r = runSelvar({"dav", "mkdir", server.url("/dav/a/b/")});
        EXPECT_EQ(r.exit, 1);
        const bool says = r.err.find("; the server says") != std::string::npos;
        // Compares both ways: words that should be there must appear, and for the page not even
        // the introduction to them may be printed.
        EXPECT_EQ(says, !c.said.empty()) << r.err;
        if (says) EXPECT_NE(r.err.find("; the server says \"" + c.said + "\""), std::string::npos) << r.err;
        auto doc = FlatJson::parse(runSelvar({"dav", "mkdir", server.url("/dav/a/b/"), "--json"}).out);
        ASSERT_TRUE(doc);
        EXPECT_EQ((*doc)["error.explanation"], c.explained);
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
    }
}

// Goes through faults in URLs, options, local files and combinations of arguments. Exit code 2
// sets these apart from a server's refusal (1) and a broken transfer (3). The one server is shared
// by all cases, so the check at the end covers the whole table.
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
    // Enough URLs into one folder that the folder is read once instead of a stat per target.
    std::vector<std::string> manyIntoFolder{"get", "-o", dir.path()};
    // Eight names that would be fine, then one that collides with the existing folder. The bad one
    // comes last, so the test fails if downloads start before all the targets have been checked.
    for (int i = 0; i < 8; ++i) manyIntoFolder.push_back(server.url("/dav/file" + std::to_string(i)));
    manyIntoFolder.push_back(server.url("/dav/folder"));  // saved as dir/folder: a folder
    // A few rows are wrong only in combination: a range with put, two URLs saved to one file, a
    // move onto itself, a copy to another server. local.txt serves as a CA file that exists and
    // can be read but holds no certificate. Rows marked false are still refused with exit code 2,
    // but their wording is left open.
    const Case cases[] = {
        {manyIntoFolder, true},
        {{"get", "http://bad host/x"}, true},
        {{"get", "ftp://" + hostPort + "/x"}, true},
        {{"get", "http://alice:pw@" + hostPort + "/x"}, true},
        {{"put", dir / "local.txt", url + "#1"}, true},  // the fragment is never sent: "x.txt" it would be
        {{"get", url, "--range", "9-3"}, true},
        {{"get", url, "--if-modified-since", "yesterday"}, true},
        {{"get", url, "-o", dir / "missing/x.txt"}, true},
        {{"get", url, url, "-o", dir / "one.txt"}, true},
        {{"get", server.url("/dav/")}, true},
        {{"get", url, "--parallel", "16"}, false},
        {{"get", url, "--user", "alice", "--password-file", dir / "no-such-file"}, true},
        {{"get", url, "--ca-file", dir / "no-such-ca.pem"}, true},
        {{"get", url, "--ca-file", dir / "local.txt"}, true},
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
        {{"cp", server.url("/dav/d"), server.url("/dav/d/inner/")}, true},  // into itself
        {{"cp", url, url + "2", "--depth", "1"}, false},
        {{"ls", url, "--password", "pw"}, false},
        {{"frobnicate", url}, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"dav"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The rows have no names, so the arguments themselves are joined to tell which one failed.
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        const SelvarResult r = runSelvar(args, {}, "", dir.path());
        EXPECT_EQ(r.exit, 2) << r.text();
        // Exactly one newline means one complete line, with no usage text after it. The rfind from
        // position 0 can match only at the very start, so it tests for the prefix.
        if (c.oneLine) {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(r.err.rfind("selvar: ", 0), 0u) << r.err;
        }
    }
    // Counts connections and not requests, so even one that was opened and closed without sending
    // anything would fail the test.
    EXPECT_EQ(server.connectionCount(), 0) << "bad input must not reach the server";
}

}  // namespace
