// The member commands of selvar (login, logout, account, disk) against the reference member
// service (the member fixture), run as a person would run them: each command's main path, its
// --json document and its exit codes. The stored member needs a credential store: that test
// runs for real under the CTest test SelvarMember.StoredMemberUnderPrivateKeyring.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "FlatJson.h"
#include "SelvarProcess.h"
#include "support/ServerEnv.h"

namespace {

using namespace kvxtest;

// Commands share nothing in memory with the test or with each other. What one leaves for the next
// lies on alice's disk under base, or in the local scratch folder dir, where work is the current
// folder of the runs and holds the local files named in the arguments.
class SelvarMemberTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = serverEnv("SELVARKIT_MEMBER_DIR");
        ASSERT_FALSE(server["MEMBER_URL"].empty());
        // Just the SELVARKIT_ settings go on to the commands. The MEMBER_ values, passwords and
        // paths among them, stay with the test, which hands over what a command needs by name.
        for (const auto& [key, value] : server)
            if (key.rfind("SELVARKIT_", 0) == 0) vars[key] = value;
        // A defaults file of the test's own, so a member stored on the tester's computer, or by
        // another test, cannot change what a command does without --user.
        vars["SELVARKIT_DEFAULTS"] = dir / "defaults.plist";
        vars["SELVAR_PASSWORD"] = server["MEMBER_ALICE_PASSWORD"];
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process number and the test's name keep tests that run side by side against one
        // server out of each other's folders.
        base = "Documents/selvar-" + std::to_string(::getpid()) + "-" + info->name();
        ::mkdir((dir / "work").c_str(), 0755);
    }
    void TearDown() override {
        // base is empty when SetUp stopped at its assertion, since TearDown still runs then, or
        // when a test cleared it because it made nothing on the disk. The exit code is not
        // checked: a test may have ended before creating the folder.
        if (!base.empty()) disk({"rm", base});
    }

    // selvar with the service's settings, as alice unless the arguments say otherwise.
    SelvarResult run(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
        // Works on a copy, so an override such as a wrong password holds for this one run and the
        // next starts again from vars.
        auto env = vars;
        for (auto& [k, v] : extra) env[k] = v;
        return runSelvar(args, env, "", dir / "work");
    }
    // Adds --user alice to whatever it is given. Tests that need another member, or none, call
    // run() directly.
    SelvarResult disk(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
        args.insert(args.begin(), "disk");
        args.insert(args.end(), {"--user", "alice"});
        return run(std::move(args), std::move(extra));
    }
    static std::map<std::string, std::string> json(const SelvarResult& r, int expectedExit) {
        return jsonDocument(r, expectedExit);
    }
    // The document comes back flat: keys are paths such as "entries[0].name" and values are text,
    // so sizes and booleans are compared as "6" or "true". A key that is absent reads as an empty
    // string through operator[].
    std::map<std::string, std::string> diskJson(std::vector<std::string> args, int expectedExit = 0) {
        args.push_back("--json");
        return json(disk(std::move(args)), expectedExit);
    }
    // The names in a local folder and below, sorted, one a line ("sub/" for a folder).
    static std::string tree(const std::string& root) {
        // Directory iteration has no fixed order; sorting lets two trees be compared as plain
        // strings. The "/" keeps a folder from passing for a file of the same name.
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root))
            names.push_back(e.path().lexically_relative(root).string() + (e.is_directory() ? "/" : ""));
        std::sort(names.begin(), names.end());
        std::string out;
        for (const auto& n : names) out += n + "\n";
        return out;
    }

    // server holds what the fixture tells about itself; vars is the environment that run() gives
    // to a command.
    std::map<std::string, std::string> server, vars;
    std::string base;  // this test's folder on alice's disk
    ScratchFolder dir;
};

TEST_F(SelvarMemberTest, AccountCheckAndInformation) {
    const std::string ca = server["MEMBER_CA_FILE"];
    auto check = json(run({"account", "check", "--user", "alice", "--ca-file", ca, "--json"}), 0);
    EXPECT_EQ(check["valid"], "true");
    // A refused password still yields a JSON document, together with exit code 3, so a script can
    // read the outcome as well as test the code.
    auto refused = json(
        run({"account", "check", "--user", "alice", "--ca-file", ca, "--json"}, {{"SELVAR_PASSWORD", "wrong"}}), 3);
    EXPECT_EQ(refused["result"], "101");

    auto info = json(run({"account", "info", "--user", "alice", "--ca-file", ca, "--json"}), 0);
    EXPECT_EQ(info["member"], "alice");
    EXPECT_EQ(info["services[0]"], "Kofra") << "the online disk comes first";
    EXPECT_NE(info["daysLeft"], "-1");
    EXPECT_FALSE(info["signUpPage"].empty());
    // The same query as text: it has to give the same number of days as the JSON document.
    SelvarResult text = run({"account", "info", "--user", "alice", "--ca-file", ca});
    EXPECT_EQ(text.exit, 0) << text.text();
    EXPECT_NE(text.out.find("days left:  " + info["daysLeft"]), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find(server["MEMBER_ALICE_PASSWORD"]), std::string::npos) << "never the password";
}

TEST_F(SelvarMemberTest, FilesGoUpAndComeBack) {
    ASSERT_EQ(diskJson({"mkdir", "-p", base + "/sub/deeper"})["created"], "true");
    // With -p a folder that already exists is no failure: the exit code stays 0 and "created"
    // tells the difference.
    EXPECT_EQ(diskJson({"mkdir", "-p", base + "/sub"})["created"], "false");
    // Six bytes with the newline, the size that ls, stat and get have to report below.
    dir.write("work/a.txt", "alpha\n");
    auto put = diskJson({"put", "a.txt", base + "/"});
    EXPECT_EQ(put["path"], base + "/a.txt") << "into the folder, under the file's name";
    EXPECT_EQ(put["created"], "true");

    // -v: one line per exchange on standard error, never a credential.
    auto verbose = disk({"ls", "-v", base});
    EXPECT_EQ(verbose.exit, 0) << verbose.text();
    EXPECT_NE(verbose.err.find("PROPFIND " + server["MEMBER_URL"] + "/alice/" + base), std::string::npos) << verbose.err;
    // 207 is Multi-Status, the WebDAV answer to a PROPFIND.
    EXPECT_NE(verbose.err.find(" 207 in="), std::string::npos) << verbose.err;
    EXPECT_EQ(verbose.err.find(server["MEMBER_ALICE_PASSWORD"]), std::string::npos);

    auto ls = diskJson({"ls", base});
    EXPECT_EQ(ls["entries.length"], "2");
    EXPECT_EQ(ls["entries[0].name"], "a.txt");
    EXPECT_EQ(ls["entries[0].size"], "6");
    EXPECT_EQ(ls["entries[1].collection"], "true");
    // In text a folder ends in "/", and an empty folder prints nothing at all, as the third
    // listing shows.
    EXPECT_EQ(disk({"ls", base}).out, "a.txt\nsub/\n");
    EXPECT_EQ(disk({"ls", base + "/a.txt"}).out, "a.txt\n") << "a file lists as itself";
    EXPECT_EQ(disk({"ls", base + "/sub/deeper"}).out, "");
    auto stat = diskJson({"stat", base + "/a.txt"});
    EXPECT_EQ(stat["resource.size"], "6");
    EXPECT_EQ(stat["resource.collection"], "false");

    ::mkdir((dir / "work/down").c_str(), 0755);
    // "down" is an existing folder, so the file goes into it under its remote name.
    auto get = diskJson({"get", base + "/a.txt", "-o", "down"});
    EXPECT_EQ(get["results[0].bytes"], "6");
    EXPECT_EQ(dir.read("work/down/a.txt"), "alpha\n");
    EXPECT_EQ(tree(dir / "work"), "a.txt\ndown/\ndown/a.txt\n") << "no temporary file left behind";
    // With "-" the body goes to standard output, and the exact comparison shows that no message is
    // mixed into it.
    EXPECT_EQ(disk({"get", base + "/a.txt", "-o", "-"}).out, "alpha\n");

    // A missing file: the server's refusal (1), and the target left alone.
    dir.write("work/down/missing.txt", "keep");
    auto missing = diskJson({"get", base + "/missing.txt", "-o", "down"}, 1);
    EXPECT_EQ(missing["results[0].error.status"], "404");
    EXPECT_EQ(dir.read("work/down/missing.txt"), "keep");
    EXPECT_EQ(tree(dir / "work/down"), "a.txt\nmissing.txt\n");
    EXPECT_EQ(diskJson({"stat", base + "/missing.txt"}, 1)["error.code"], "10");

    ASSERT_EQ(disk({"setprop", base + "/a.txt", "http://example.com/ns/", "color", "blue"}).exit, 0);
    auto props = diskJson({"props", base + "/a.txt", "http://example.com/ns/", "color"});
    EXPECT_EQ(props["properties.length"], "1") << "only the one named";
    EXPECT_EQ(props["properties[0].name"], "color");
    EXPECT_EQ(props["properties[0].value"], "blue");
    // A property that was asked for and is not there makes the command exit with 1, and is listed
    // as namespace and name joined together.
    EXPECT_EQ(diskJson({"props", base + "/a.txt", "http://example.com/ns/", "shape"}, 1)["missing[0]"],
              "http://example.com/ns/shape");

    auto quota = diskJson({"quota"});
    // std::stoll throws on empty text, so a missing member fails the test here instead of passing
    // as zero.
    EXPECT_GT(std::stoll(quota["quota"]), 0);
    EXPECT_GE(std::stoll(quota["used"]), 0);

    EXPECT_EQ(disk({"rm", base + "/a.txt"}).exit, 0);
    // The second removal finds nothing, which shows that the first one really took the file away.
    EXPECT_EQ(disk({"rm", base + "/a.txt"}).exit, 1);
}

TEST_F(SelvarMemberTest, LocksKeepOtherWritesOut) {
    dir.write("work/f.txt", "one");
    ASSERT_EQ(disk({"mkdir", base}).exit, 0);
    ASSERT_EQ(disk({"put", "f.txt", base + "/f.txt"}).exit, 0);
    // 600 seconds outlasts the steps below, so the lock ends by unlock and not by running out in
    // the middle of the test.
    auto lock = diskJson({"lock", base + "/f.txt", "--timeout", "600"});
    const std::string token = lock["token"];
    ASSERT_FALSE(token.empty());
    EXPECT_TRUE(diskJson({"stat", base + "/f.txt"})["resource.locked"] == "true");

    // 423 is Locked. The same put succeeds on the next line with the token, so the lock alone was
    // in the way.
    EXPECT_EQ(diskJson({"put", "f.txt", base + "/f.txt"}, 1)["error.status"], "423");
    EXPECT_EQ(disk({"put", "f.txt", base + "/f.txt", "--lock-token", token}).exit, 0);
    // Writing with the token did not release the lock: a removal without it is still refused.
    EXPECT_EQ(disk({"rm", base + "/f.txt"}).exit, 1);
    // Without the token the server tells it.
    EXPECT_EQ(disk({"unlock", base + "/f.txt"}).exit, 0);
    EXPECT_EQ(disk({"rm", base + "/f.txt"}).exit, 0);

    // A folder's token given for a new file two levels below it: sent for the folder.
    ASSERT_EQ(disk({"mkdir", "-p", base + "/locked/inner"}).exit, 0);
    // The lock on the folder covers what lies below it, so even a file that does not exist yet, in
    // a subfolder, cannot be created without the token.
    const std::string folderToken = diskJson({"lock", base + "/locked", "--timeout", "600"})["token"];
    ASSERT_FALSE(folderToken.empty());
    EXPECT_NE(disk({"put", "f.txt", base + "/locked/inner/new.txt"}).exit, 0);
    EXPECT_EQ(disk({"put", "f.txt", base + "/locked/inner/new.txt", "--lock-token", folderToken}).exit, 0);
    EXPECT_EQ(disk({"rm", base + "/locked/inner/new.txt", "--lock-token", folderToken}).exit, 0);
    // Here the token is given by hand. The folder has to be unlocked before the test ends, because
    // the rm in TearDown sends no token and would be refused.
    EXPECT_EQ(disk({"unlock", base + "/locked", folderToken}).exit, 0);
}

TEST_F(SelvarMemberTest, TreesCrossBothWaysAndNothingIsReplaced) {
    // Parents come before children: mkdir makes one level at a time.
    for (const char* d : {"work/tree", "work/tree/sub", "work/tree/sub/deeper"}) ::mkdir((dir / d).c_str(), 0755);
    // Sizes run from 0 to 5000, so an empty file crosses too. These six, .hidden and last make the
    // 8 files expected in both directions.
    for (int i = 0; i < 6; ++i) dir.write("work/tree/f" + std::to_string(i), std::string(1000 * i, 'x'));
    dir.write("work/tree/sub/.hidden", "h");
    dir.write("work/tree/sub/deeper/last", "end");
    ASSERT_EQ(disk({"mkdir", base}).exit, 0);

    EXPECT_EQ(disk({"cp", "tree", "disk:" + base + "/"}).exit, 2) << "a folder needs -r";
    // The "/" at the end of the destination puts the tree into that folder under its own name,
    // hence ".../tree" in the answer.
    auto up = diskJson({"cp", "-r", "--parallel", "3", "tree", "disk:" + base + "/"});
    EXPECT_EQ(up["files"], "8");
    EXPECT_EQ(up["destination"], "disk:" + base + "/tree");
    EXPECT_EQ(disk({"ls", "-a", base + "/tree/sub"}).out, ".hidden\ndeeper/\n");

    // A display name is a property anyone who may write one can set: the path names a member.
    ASSERT_EQ(disk({"setprop", base + "/tree/f0", "DAV:", "displayname", "f1"}).exit, 0);
    // f0 now carries the display name "f1". If names were taken from that property, two files
    // would claim one name and the trees compared below would differ.
    auto down = diskJson({"cp", "-r", "--parallel", "4", "disk:" + base + "/tree", "back"});
    EXPECT_EQ(down["files"], "8");
    EXPECT_EQ(tree(dir / "work/back"), tree(dir / "work/tree"));
    EXPECT_EQ(dir.read("work/back/f5"), std::string(5000, 'x'));
    EXPECT_EQ(dir.read("work/back/sub/deeper/last"), "end");
    std::string top;
    // The order of the entries is not fixed, so both orders are accepted; a third name of any kind
    // fails the check.
    for (const auto& e : std::filesystem::directory_iterator(dir / "work")) top += e.path().filename().string() + " ";
    EXPECT_TRUE(top == "back tree " || top == "tree back ") << "no staging folder left: " << top;

    // Never replaced, on either side.
    dir.write("work/exists.txt", "mine");
    // A local file in the way is refused as bad usage, with 2. One in the way on the disk, a few
    // lines below, ends with 1. Each time the old content is read back to show that it was not
    // touched.
    EXPECT_EQ(disk({"cp", "disk:" + base + "/tree/f1", "exists.txt"}).exit, 2);
    EXPECT_EQ(dir.read("work/exists.txt"), "mine");
    EXPECT_EQ(diskJson({"cp", "exists.txt", "disk:" + base + "/tree/f1"}, 1)["ok"], "false");
    EXPECT_EQ(disk({"get", base + "/tree/f1", "-o", "-"}).out, std::string(1000, 'x'));

    // On the disk, and mv across: the source goes only once the copy is whole.
    EXPECT_EQ(disk({"cp", "disk:" + base + "/tree/f2", "disk:" + base + "/copy"}).exit, 0);
    // 412 is Precondition Failed, the WebDAV answer when the destination exists and the request
    // forbids overwriting.
    EXPECT_EQ(diskJson({"cp", "disk:" + base + "/tree/f3", "disk:" + base + "/copy"}, 1)["error.status"], "412");
    EXPECT_EQ(disk({"mv", "disk:" + base + "/copy", "disk:" + base + "/moved"}).exit, 0);
    auto mv = diskJson({"mv", "exists.txt", "disk:" + base + "/"});
    EXPECT_EQ(mv["sourceRemoved"], "true");
    EXPECT_FALSE(std::filesystem::exists(dir / "work/exists.txt"));
    // One listing checks the moves together: "copy" is gone, "moved" and "exists.txt" are there.
    EXPECT_EQ(disk({"ls", base}).out, "exists.txt\nmoved\ntree/\n");
    EXPECT_EQ(disk({"mv", "disk:" + base + "/missing", "here"}).exit, 1);

    // A tree holding what cannot be sent (a link) is copied, but mv leaves it in place.
    ASSERT_EQ(::symlink("f1", (dir / "work/tree/link").c_str()), 0);
    // The exit code is 1 because the link could not go along, and the source must then stay whole:
    // removing it would lose the link.
    auto kept = diskJson({"mv", "-r", "tree", "disk:" + base + "/tree2"}, 1);
    EXPECT_EQ(kept["sourceRemoved"], "false");
    EXPECT_TRUE(std::filesystem::exists(dir / "work/tree/f5"));
}

// An interrupt in the middle of a tree download removes the staging folder and everything in
// it; nothing appears at the destination.
TEST_F(SelvarMemberTest, AnInterruptedTreeDownloadLeavesNothing) {
    ASSERT_EQ(disk({"mkdir", "-p", base + "/tree/sub"}).exit, 0);
    dir.write("work/small.txt", "small");
    ASSERT_EQ(disk({"put", "small.txt", base + "/tree/small.txt"}).exit, 0);
    // Sparse on the server's side: quick to make, long to send.
    auto big = std::filesystem::path(server["MEMBER_DOCUMENT_ROOT"]) / "alice" / base / "tree" / "sub" / "big.bin";
    { std::ofstream make(big); }
    // 4 GiB, set directly in the server's document root, so this test needs the server's files on
    // the same machine. The ull suffix matters: 4 << 30 does not fit in a 32-bit int.
    std::filesystem::resize_file(big, 4ull << 30);
    auto env = vars;
    // Started without waiting, unlike run(), because the signal has to arrive while the command is
    // still working.
    SelvarProcess selvar({"disk", "cp", "-r", "disk:" + base + "/tree", "back", "--user", "alice"}, env, "",
                         dir / "work");
    // Looks for the staging folder by the start of its name, as the rest of the name is not known
    // here. It serves twice: to learn that the download has begun, and that nothing stayed behind.
    auto staging = [&] {
        for (const auto& e : std::filesystem::directory_iterator(dir / "work"))
            if (e.path().filename().string().starts_with(".selvar-")) return true;
        return false;
    };
    // The steady clock does not jump when the system time is set. The limit keeps the test from
    // hanging if the folder never appears.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!staging() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(staging()) << "no staging folder appeared";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into the big file's body
    selvar.signal(SIGINT);
    // Wait before looking: the clean-up is done by the interrupted process itself, so the folder
    // may still be there until it has ended.
    const SelvarResult r = selvar.wait();
    // 128 plus the signal's number, as shells report it: 130 for SIGINT.
    EXPECT_EQ(r.exit, 128 + SIGINT) << r.text();
    EXPECT_FALSE(staging()) << "the staging folder stayed";
    EXPECT_FALSE(std::filesystem::exists(dir / "work/back"));
    std::filesystem::remove(big);
}

TEST_F(SelvarMemberTest, BadUsageSendsNothing) {
    struct Case {
        std::vector<std::string> args;
        const char* why;
    };
    // These rows go through disk(), which adds a valid member, so the fault named in the row is
    // what earns the 2. Where a limit is tested the value lies just past it: 16 against 15.
    const Case cases[] = {
        {{"ls", "../bob/Documents"}, "a path that leaves the member's disk"},
        {{"stat", "Documents/./x"}, "a dot segment"},
        {{"cp", "a", "b"}, "both sides local"},
        {{"cp", "-r", "disk:Documents", "x", "--parallel", "16"}, "more than 15 at once"},
        {{"put", "no-such-file", "Documents/x"}, "a missing local file"},
        {{"get"}, "nothing to get"},
        {{"lock", "Documents/x", "--timeout", "soon"}, "a bad time-out"},
        {{"frobnicate"}, "no such command"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        SelvarResult r = disk(c.args);
        EXPECT_EQ(r.exit, 2) << r.text();
    }
    // run() and not disk(), which would add --user alice to the bad name.
    EXPECT_EQ(run({"disk", "ls", "--user", "../bob"}).exit, 2) << "a member name that is not one path component";
    // The defaults file in this test's own scratch folder holds no stored member, so there is
    // nobody for the command to act for.
    SelvarResult noMember = run({"disk", "ls"});
    EXPECT_EQ(noMember.exit, 2) << "no stored member and no --user: " << noMember.text();
    EXPECT_EQ(run({"login"}).exit, 2) << "login names the member";
    // Nothing was made on the disk, so TearDown has nothing to remove.
    base.clear();
}

// The computer's member: login checks the password before keeping it, the other commands
// then act for that member, and logout forgets it.
TEST_F(SelvarMemberTest, StoredMember) {
    // The test writes to a real credential store. Without the flag it is skipped, so an ordinary
    // run does not touch the keyring of whoever runs it.
    const char* flag = std::getenv("SELVARKIT_TEST_KEYRING");
    if (!flag || !*flag) GTEST_SKIP() << "needs a private keyring";
    const std::string ca = server["MEMBER_CA_FILE"];
    EXPECT_EQ(run({"login", "--user", "alice", "--ca-file", ca}, {{"SELVAR_PASSWORD", "wrong"}}).exit, 3);
    // The override takes away the password that vars gives to each run. What the command can then
    // use is what login stored, and after a refused login that is nothing.
    EXPECT_EQ(run({"disk", "ls"}, {{"SELVAR_PASSWORD", ""}}).exit, 2) << "a refused password is not kept";

    auto login = json(run({"login", "--user", "alice", "--ca-file", ca, "--json"}), 0);
    EXPECT_EQ(login["member"], "alice");
    // Neither --user nor a password is given: both have to come from the login just made.
    SelvarResult ls = run({"disk", "ls"}, {{"SELVAR_PASSWORD", ""}});
    EXPECT_EQ(ls.exit, 0) << ls.text();
    EXPECT_NE(ls.out.find("Documents/"), std::string::npos) << ls.out;
    EXPECT_EQ(json(run({"account", "check", "--ca-file", ca, "--json"}, {{"SELVAR_PASSWORD", ""}}), 0)["member"],
              "alice");
    std::ifstream defaults(dir / "defaults.plist");
    // The whole file is read into one string. The extra parentheses around the first argument keep
    // the line from being taken for a function declaration.
    std::string text((std::istreambuf_iterator<char>(defaults)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find(server["MEMBER_ALICE_PASSWORD"]), std::string::npos) << "the password is not in the defaults";

    // logout takes no name and reports which member it forgot; the listing after it fails just as
    // it did before the login.
    EXPECT_EQ(json(run({"logout", "--json"}), 0)["member"], "alice");
    EXPECT_EQ(run({"disk", "ls"}, {{"SELVAR_PASSWORD", ""}}).exit, 2);
    base.clear();
}

}  // namespace
