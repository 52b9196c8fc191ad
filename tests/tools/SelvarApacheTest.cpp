// Every subcommand of `selvar dav` against Apache httpd with mod_dav (the apache fixture):
// its main path, its --json document and its exit codes, run as a person would run it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "FlatJson.h"
#include "SelvarProcess.h"
#include "support/ServerEnv.h"

namespace {

using namespace kvxtest;

// Gives each test a collection of its own on the server and a scratch folder on disk, and runs the
// selvar program in that folder.
class SelvarApacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        env = serverEnv("SELVARKIT_APACHE_DIR");
        // A missing fixture is only a non-fatal failure in serverEnv; this stops the test before
        // it uses an address that is not there.
        ASSERT_FALSE(env.empty());
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test's name keep runs and tests apart on the shared server.
        base = env["APACHE_URL"] + "/dav/selvar-" + std::to_string(::getpid()) + "-" + info->name() + "/";
        ASSERT_EQ(run({"mkdir", base}).exit, 0);
    }
    // One delete takes the collection with all its members. Its result is not looked at, so a
    // failed removal does not fail the test.
    void TearDown() override { run({"rm", base}); }

    // The arguments come by value, so putting "dav" in front leaves the caller's list as it was.
    SelvarResult run(std::vector<std::string> args, const std::map<std::string, std::string>& vars = {},
                     std::string input = "") {
        args.insert(args.begin(), "dav");
        return runSelvar(args, vars, std::move(input), dir.path());
    }
    // Runs with --json and returns the document; a failed parse fails the test.
    std::map<std::string, std::string> json(std::vector<std::string> args, int expectedExit = 0) {
        args.push_back("--json");
        // Also checks the exit code against expectedExit, both the process's own and the one in
        // the document.
        return jsonDocument(run(args), expectedExit);
    }

    std::map<std::string, std::string> env;
    std::string base;  // this test's own collection, ending in "/"
    ScratchFolder dir;  // the working folder of every run
};

TEST_F(SelvarApacheTest, FilesGoUpAndComeBack) {
    dir.write("a.txt", "alpha\n");
    auto put = json({"put", dir / "a.txt", base + "a.txt"});
    EXPECT_EQ(put["status"], "201");
    EXPECT_EQ(put["created"], "true");
    // The target ends in "/", so the file goes in as a.txt. That was put a moment ago, hence not
    // created.
    EXPECT_EQ(json({"put", dir / "a.txt", base})["created"], "false") << "into the folder, under its own name";
    EXPECT_EQ(run({"put", "-", base + "from-stdin.txt"}, {}, "piped in\n").exit, 0);
    auto mkdir = json({"mkdir", "-p", base + "sub/deeper"});
    EXPECT_EQ(mkdir["created"], "true");
    // With -p an existing folder is a success, and only "created" tells that nothing was made.
    EXPECT_EQ(json({"mkdir", "-p", base + "sub/deeper"})["created"], "false");
    EXPECT_EQ(run({"mkdir", base + "sub"}).exit, 1) << "exists: only -p accepts that";
    // An existing folder named without its "/" takes the file in it, as with cp and mv (Apache
    // refuses the PUT onto the folder itself with 409).
    EXPECT_EQ(json({"put", dir / "a.txt", base + "sub"})["url"], base + "sub/a.txt");
    EXPECT_EQ(run({"get", base + "sub/a.txt", "-o", "-"}).out, "alpha\n");
    EXPECT_EQ(run({"put", "-", base + "sub"}, {}, "piped in\n").exit, 1) << "standard input has no name to go under";
    // Without -p a missing parent is an error and is not made on the way.
    EXPECT_EQ(run({"mkdir", base + "missing/parent"}).exit, 1);
    dir.write(".hidden", "h");
    ASSERT_EQ(run({"put", dir / ".hidden", base + ".hidden"}).exit, 0);

    // The hidden file was uploaded but is left out here; only -a shows it.
    SelvarResult ls = run({"ls", base});
    EXPECT_EQ(ls.out, "a.txt\nfrom-stdin.txt\nsub/\n") << ls.text();
    EXPECT_EQ(run({"ls", "-a", base}).out, ".hidden\na.txt\nfrom-stdin.txt\nsub/\n");
    SelvarResult longList = run({"ls", "-l", base});
    EXPECT_EQ(longList.exit, 0);
    // The flags come first, then the size: "alpha\n" is 6 bytes. A folder has "d" as its first
    // flag and "-" for its size.
    EXPECT_NE(longList.out.find("-- 6  "), std::string::npos) << longList.out;
    EXPECT_NE(longList.out.find("text/plain"), std::string::npos) << longList.out;
    EXPECT_NE(longList.out.find("d- -  "), std::string::npos) << longList.out;
    auto listing = json({"ls", base});
    // The document leaves the hidden file out too: two files and one folder.
    EXPECT_EQ(listing["entries.length"], "3");
    EXPECT_EQ(listing["entries[0].name"], "a.txt");
    EXPECT_EQ(listing["entries[0].size"], "6");
    EXPECT_EQ(listing["entries[0].locked"], "false");
    EXPECT_EQ(listing["entries[2].collection"], "true");
    // -d gives the folder itself as the single entry instead of its members.
    EXPECT_EQ(json({"ls", "-d", base})["entries[0].collection"], "true");
    EXPECT_EQ(run({"ls", base + "a.txt"}).out, "a.txt\n") << "a file lists as itself";

    auto stat = json({"stat", base + "from-stdin.txt"});
    // "piped in\n" is 9 bytes, so all of standard input arrived.
    EXPECT_EQ(stat["resource.size"], "9");
    EXPECT_EQ(stat["resource.collection"], "false");
    EXPECT_EQ(stat["resource.modified"].size(), 20u) << stat["resource.modified"];

    // Several at once on the pool, into a folder, then a range, then nothing newer.
    ::mkdir((dir / "down").c_str(), 0755);
    auto get = json({"get", base + "a.txt", base + "from-stdin.txt", "-o", dir / "down", "--parallel", "2"});
    EXPECT_EQ(get["results.length"], "2");
    EXPECT_EQ(dir.read("down/a.txt"), "alpha\n");
    EXPECT_EQ(dir.read("down/from-stdin.txt"), "piped in\n");
    // Both ends count and the first byte is 0: bytes 1 to 3 of "alpha" are "lph".
    EXPECT_EQ(run({"get", base + "a.txt", "--range", "1-3", "-o", dir / "part.txt"}).exit, 0);
    EXPECT_EQ(dir.read("part.txt"), "lph");
    EXPECT_EQ(run({"get", base + "a.txt"}).exit, 0);
    EXPECT_EQ(dir.read("a.txt"), "alpha\n") << "without -o: the current folder, the URL's name";
    // Makes the local copy differ from the server's, so that a download which should not have
    // happened would show.
    dir.write("a.txt", "local edit");
    // Servers ignore a date in the future: the resource's own date it is.
    const std::string modified = json({"stat", base + "a.txt"})["resource.modified"];
    // A 304 is a success with exit code 0, and the local file must be left untouched.
    auto notNewer = json({"get", base + "a.txt", "--if-modified-since", modified});
    EXPECT_EQ(notNewer["results[0].status"], "304");
    EXPECT_EQ(notNewer["results[0].modified"], "false");
    EXPECT_EQ(dir.read("a.txt"), "local edit");
    SelvarResult toStdout = run({"get", base + "a.txt", "-o", "-"});
    EXPECT_EQ(toStdout.out, "alpha\n");
    EXPECT_EQ(run({"get", base + "a.txt", "-o", "/dev/null"}).exit, 0);

    // A part of a file into the same bytes of the resource.
    dir.write("patch.txt", "xxALPHAxx");
    // The range picks bytes 2 to 6 of the local file, "ALPHA", and puts them at the same positions
    // of the resource. Of "alpha\n" only "al" remains, and the result is 7 bytes long, one more
    // than before.
    EXPECT_EQ(run({"put", dir / "patch.txt", base + "a.txt", "--range", "2-6"}).exit, 0);
    EXPECT_EQ(run({"get", base + "a.txt", "-o", "-"}).out, "alALPHA");
}

TEST_F(SelvarApacheTest, CopyMoveAndDelete) {
    dir.write("f.txt", "content");
    ASSERT_EQ(run({"put", dir / "f.txt", base + "folder/f.txt"}).exit, 1) << "no folder yet: 409";
    ASSERT_EQ(run({"mkdir", base + "folder"}).exit, 0);
    ASSERT_EQ(run({"put", dir / "f.txt", base + "folder/f.txt"}).exit, 0);

    // The folder is copied with its members, as no depth is given; compare --depth 0 below.
    auto copy = json({"cp", base + "folder", base + "copy"});
    EXPECT_EQ(copy["status"], "201");
    EXPECT_EQ(run({"ls", base + "copy"}).out, "f.txt\n");
    // The destination exists from the copy above, so the server's precondition fails with 412 and
    // the command exits with 1.
    auto refused = json({"cp", base + "folder/f.txt", base + "copy/f.txt", "--no-overwrite"}, 1);
    EXPECT_EQ(refused["error.status"], "412");
    auto over = json({"cp", base + "folder/f.txt", base + "copy/f.txt"});
    EXPECT_EQ(over["status"], "204") << "over an existing destination";
    EXPECT_EQ(over.count("replaced"), 0u) << "nginx answers 204 for a new destination too: only the status is told";
    EXPECT_EQ(run({"cp", "--depth", "0", base + "folder", base + "shallow"}).exit, 0);
    EXPECT_EQ(run({"ls", base + "shallow"}).out, "") << "a shallow copy has no members";
    EXPECT_EQ(run({"cp", base + "folder/f.txt", base + "shallow/"}).exit, 0) << "into a folder by its name";
    EXPECT_EQ(run({"ls", base + "shallow"}).out, "f.txt\n");
    EXPECT_EQ(run({"cp", base + "folder/", base + "shallow/"}).exit, 0) << "a folder with its slash, into a folder";
    EXPECT_EQ(run({"ls", base + "shallow"}).out, "f.txt\nfolder/\n") << "what the folder held is kept";
    EXPECT_EQ(run({"ls", base + "shallow/folder/"}).out, "f.txt\n");
    dir.write("g.txt", "other");
    ASSERT_EQ(run({"put", dir / "g.txt", base + "g.txt"}).exit, 0);
    EXPECT_EQ(run({"cp", base + "g.txt", base + "shallow"}).exit, 0) << "an existing folder without its slash, too";
    EXPECT_EQ(run({"ls", base + "shallow"}).out, "f.txt\nfolder/\ng.txt\n") << "what the folder held is kept";
    // A file going in under the name of a folder there would replace the folder and all it holds
    // (before: with the "/", it went inside that folder instead; without, it replaced it).
    ASSERT_EQ(run({"mkdir", base + "files"}).exit, 0);
    // A plain file that has the same name as the folder inside "shallow", ready for the clash
    // below.
    ASSERT_EQ(run({"put", dir / "g.txt", base + "files/folder"}).exit, 0);
    // Both spellings of the destination must be refused, since either one means the file goes in
    // under its own name.
    for (const std::string into : {base + "shallow/", base + "shallow"}) {
        SCOPED_TRACE(into);
        const SelvarResult r = run({"cp", base + "files/folder", into});
        EXPECT_EQ(r.exit, 1) << r.text();
        EXPECT_NE(r.err.find("is a folder, which the file would replace"), std::string::npos) << r.err;
        // Looks into the folder after each attempt: the refusal must come before anything was
        // deleted.
        EXPECT_EQ(run({"ls", base + "shallow/folder/"}).out, "f.txt\n");
    }

    // Builds the destination without scheme and host: the text from "dav/" on, with one "/" put
    // back in front, gives "/dav/selvar-.../moved.txt".
    EXPECT_EQ(run({"mv", base + "copy/f.txt", "/" + base.substr(base.find("/dav/") + 1) + "moved.txt"}).exit, 0)
        << "a destination path on the same server";
    EXPECT_EQ(run({"get", base + "moved.txt", "-o", "-"}).out, "content");
    // The file has left its old place, while the folder it was in remains.
    EXPECT_EQ(run({"ls", base + "copy"}).out, "");

    EXPECT_EQ(json({"rm", base + "moved.txt"})["url"], base + "moved.txt");
    auto gone = json({"get", base + "moved.txt", "-o", dir / "x"}, 1);
    // The get subcommand takes several URLs, so its errors stand with each result, while cp and
    // put above and below have a single "error".
    EXPECT_EQ(gone["results[0].error.status"], "404");
    EXPECT_EQ(gone["results[0].error.domain"], "DAVErrorDomain");
    EXPECT_EQ(gone["results[0].error.code"], "10");
    SelvarResult rmAgain = run({"rm", base + "moved.txt"});
    EXPECT_EQ(rmAgain.exit, 1);
    EXPECT_NE(rmAgain.err.find("404 Not Found (DAVErrorDomain 10: not found)"), std::string::npos) << rmAgain.err;
}

TEST_F(SelvarApacheTest, LocksGuardWrites) {
    dir.write("f.txt", "one");
    ASSERT_EQ(run({"mkdir", base + "guarded"}).exit, 0);
    ASSERT_EQ(run({"put", dir / "f.txt", base + "guarded/f.txt"}).exit, 0);

    // The owner holds characters that XML reserves. The stat below must give back the same text,
    // so they have to survive the way out and the way back.
    auto lock = json({"lock", base + "guarded/f.txt", "--timeout", "120", "--owner", "tests & <friends>"});
    const std::string token = lock["token"];
    ASSERT_EQ(token.rfind("opaquelocktoken:", 0), 0u) << token;
    // Apache tells the seconds left: one may have passed since it granted the lock.
    EXPECT_TRUE(lock["timeout"] == "120" || lock["timeout"] == "119") << lock["timeout"];
    // A second lock on a resource that is already locked is refused.
    SelvarResult plain = run({"lock", base + "guarded/f.txt"});
    EXPECT_EQ(plain.exit, 1) << "already locked: " << plain.text();
    auto stat = json({"stat", base + "guarded/f.txt"});
    EXPECT_EQ(stat["resource.locked"], "true");
    EXPECT_EQ(stat["resource.lockToken"], token);
    EXPECT_EQ(stat["resource.lockOwner"], "tests & <friends>");
    // The second flag of the long listing is "L" for a locked file.
    EXPECT_NE(run({"ls", "-l", base + "guarded"}).out.find("-L "), std::string::npos);

    dir.write("f.txt", "two");
    // The same upload is tried without the token and then with it, so the token alone makes the
    // difference.
    auto refused = json({"put", dir / "f.txt", base + "guarded/f.txt"}, 1);
    EXPECT_EQ(refused["error.status"], "423");
    EXPECT_EQ(refused["error.code"], "12");
    EXPECT_EQ(run({"put", dir / "f.txt", base + "guarded/f.txt", "--lock-token", token}).exit, 0);
    EXPECT_EQ(run({"get", base + "guarded/f.txt", "-o", "-"}).out, "two");
    // Moving takes the file away from its locked place, so it needs the token as well.
    EXPECT_EQ(run({"mv", base + "guarded/f.txt", base + "guarded/g.txt"}).exit, 1);

    // The folder cannot go while a member is locked: the 207 names it.
    SelvarResult rm = run({"rm", base + "guarded"});
    EXPECT_EQ(rm.exit, 1) << rm.text();
    EXPECT_NE(rm.err.find("guarded/f.txt"), std::string::npos) << rm.err;

    // The token is accepted in angle brackets, as HTTP headers carry it, and also bare as in the
    // next line. The second unlock fails only because the lock is gone.
    EXPECT_EQ(run({"unlock", base + "guarded/f.txt", "<" + token + ">"}).exit, 0);
    EXPECT_EQ(run({"unlock", base + "guarded/f.txt", token}).exit, 1) << "no longer held";
    EXPECT_EQ(run({"lock", base + "guarded/f.txt", "-q"}).exit, 0);
}

// A token opens what its lock guards, where Apache checks the folder of what a request deletes,
// moves or creates too: an untagged token applied there as well and failed (412, 424).
TEST_F(SelvarApacheTest, ALockTokenOpensWhatItGuards) {
    dir.write("f.txt", "one");
    ASSERT_EQ(run({"mkdir", "-p", base + "held/inner/"}).exit, 0);
    ASSERT_EQ(run({"put", dir / "f.txt", base + "held/f.txt"}).exit, 0);
    std::string token = json({"lock", base + "held/f.txt"})["token"];
    EXPECT_EQ(run({"mv", base + "held/f.txt", base + "held/g.txt", "--lock-token", token}).exit, 0);
    // The lock did not move with the file: the new name can be locked afresh and gets a token of
    // its own for the delete.
    token = json({"lock", base + "held/g.txt"})["token"];
    EXPECT_EQ(run({"rm", base + "held/g.txt", "--lock-token", token}).exit, 0);

    // Taken on the folder, this lock covers what lies deeper too; the refusals below are for
    // writes inside "inner".
    token = json({"lock", base + "held"})["token"];
    // Without the token: a 207 naming the folder the lock covers, which the failure shows.
    const std::string held = base.substr(base.find("/dav/")) + "held/inner";
    // One write makes a file and the other a folder; both need a change to the locked parent.
    for (const std::vector<std::string>& write : {std::vector<std::string>{"put", dir / "f.txt", base + "held/inner/new.txt"},
                                                  std::vector<std::string>{"mkdir", base + "held/inner/sub/"}}) {
        SCOPED_TRACE(write[0]);
        auto refused = json(write, 1);
        EXPECT_EQ(refused["error.status"], "207");
        std::string heldStatus;
        // The entry is searched by its path, so its place among the dependencies does not matter.
        for (int i = 0; i < std::stoi(refused["dependencies.length"]); ++i)
            if (refused["dependencies[" + std::to_string(i) + "].path"] == held)
                heldStatus = refused["dependencies[" + std::to_string(i) + "].status"];
        EXPECT_EQ(heldStatus, "423");
        // Runs the same write again without --json to see the text a person gets. That is possible
        // because the first attempt was refused and changed nothing.
        const std::string said = run(write).err;
        EXPECT_NE(said.find("  " + held + ": 423\n"), std::string::npos) << said;
    }
    const SelvarResult created = run({"put", dir / "f.txt", base + "held/inner/new.txt", "--lock-token", token});
    EXPECT_EQ(created.exit, 0) << created.text();
    EXPECT_EQ(run({"mv", base + "held/inner/new.txt", base + "held/inner/renamed.txt", "--lock-token", token}).exit, 0);
    // Two levels are created by one command, so the token has to be sent for the folder made on
    // the way as well as for the last one.
    const SelvarResult made = run({"mkdir", "-p", base + "held/inner/made/deeper/", "--lock-token", token});
    EXPECT_EQ(made.exit, 0) << made.text();
    EXPECT_EQ(run({"get", base + "held/inner/renamed.txt", "-o", "-"}).out, "one");
    // The locked folder itself goes here, with its members, by the token of its own lock.
    const SelvarResult removed = run({"rm", base + "held", "--lock-token", token});
    EXPECT_EQ(removed.exit, 0) << removed.text();
    EXPECT_EQ(run({"stat", base + "held"}).exit, 1);
}

TEST_F(SelvarApacheTest, DeadPropertiesRoundTrip) {
    dir.write("f.txt", "x");
    ASSERT_EQ(run({"put", dir / "f.txt", base + "f.txt"}).exit, 0);
    const std::string ns = "http://example.org/ns";  // no "/" or ":" at its end
    // The value has characters that XML reserves and must come back unchanged in both output forms
    // below. The property is named as "{namespace}name".
    EXPECT_EQ(json({"setprop", base + "f.txt", ns, "colour", "deep <blue> & green"})["property"], "{" + ns + "}colour");
    SelvarResult one = run({"props", base + "f.txt", ns, "colour"});
    EXPECT_EQ(one.out, "{" + ns + "}colour: deep <blue> & green\n") << one.text();
    auto all = json({"props", base + "f.txt"});
    bool found = false;
    // The order in which a server lists properties is not fixed, so all are looked through.
    for (int i = 0; i < std::stoi(all["properties.length"]); ++i) {
        const std::string at = "properties[" + std::to_string(i) + "].";
        if (all[at + "name"] == "getcontentlength") EXPECT_EQ(all[at + "value"], "1");
        // Found by its value, so that the namespace and the name can each be checked on their own.
        if (all[at + "value"] == "deep <blue> & green") {
            found = true;
            // As the answer declared it: the name alone would split into ".../" and "nscolour".
            EXPECT_EQ(all[at + "namespace"], ns);
            EXPECT_EQ(all[at + "name"], "colour");
        }
    }
    EXPECT_TRUE(found) << "the dead property is among all properties";
    EXPECT_EQ(run({"delprop", base + "f.txt", ns, "colour"}).exit, 0);
    // Properties are asked for in pairs of namespace and name. One that is missing makes the exit
    // code 1, but the one that was found is still in the document.
    auto missing = json({"props", base + "f.txt", ns, "colour", "DAV:", "getcontentlength"}, 1);
    EXPECT_EQ(missing["missing[0].name"], "colour");
    EXPECT_EQ(missing["properties[0].name"], "getcontentlength");
}

TEST_F(SelvarApacheTest, FailuresHaveTheirExitCodes) {
    const std::string digest = env["APACHE_URL"] + "/digest/hello.txt";
    const std::string https = env["APACHE_HTTPS_URL"] + "/dav/hello.txt";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> vars;
        int exit;
        // When left empty it is found in any text, so the check passes for cases that expect no
        // particular words.
        std::string said = "";  // in the error line
    };
    // The password goes in through the environment, not the command line. Exit code 1 stands for
    // an answer that refuses the request, and 3 for a failed login, an untrusted certificate or no
    // connection at all.
    const Case cases[] = {
        {"digest, right password", {"get", digest, "-o", "-", "--user", env["APACHE_DIGEST_USER"]},
         {{"SELVAR_PASSWORD", env["APACHE_DIGEST_PASSWORD"]}}, 0},
        {"digest, wrong password", {"get", digest, "-o", "-", "--user", env["APACHE_DIGEST_USER"]},
         {{"SELVAR_PASSWORD", "not-it"}}, 3},
        {"digest, no user", {"ls", env["APACHE_URL"] + "/digest/"}, {}, 3},
        {"https, trusted CA", {"get", https, "-o", "-", "--ca-file", env["APACHE_CA_FILE"]}, {}, 0},
        // curl's words tell an unknown issuer from a certificate made out to another host.
        {"https, unknown CA", {"get", https, "-o", "-"}, {}, 3, "60: server certificate not trusted [SSL certificate problem: "},
        {"nothing listens", {"ls", "http://127.0.0.1:1/dav/"}, {}, 3},
        {"not found", {"stat", base + "nothing-here"}, {}, 1},
        {"forbidden outside the shares", {"ls", env["APACHE_URL"] + "/"}, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SelvarResult r = run(c.args, c.vars);
        EXPECT_EQ(r.exit, c.exit) << r.text();
        // A failure must be told in exactly one line, which scripts and people can read as a
        // whole.
        if (c.exit != 0) EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
    // The first case checked only the exit code; this run makes sure that the content came through
    // after the digest login.
    EXPECT_EQ(run({"get", digest, "-o", "-", "--user", env["APACHE_DIGEST_USER"]},
                  {{"SELVAR_PASSWORD", env["APACHE_DIGEST_PASSWORD"]}}).out,
              "hello from /digest/\n");
}

// Where Apache redirects a folder named without its "/" (mod_dir, for every method), each
// subcommand that takes a folder follows that one redirect: the folder as `ls` would not name it.
TEST_F(SelvarApacheTest, FoldersNamedWithoutTheirSlashAreFollowedThere) {
    // Lies outside the fixture's own collection, under the path where folders are redirected, so
    // TearDown does not remove it and the test has to.
    const std::string top = env["APACHE_URL"] + env["APACHE_DIRSLASH_PATH"] + "selvar-" + std::to_string(::getpid()) + "/";
    ASSERT_EQ(run({"mkdir", "-p", top + "sub/"}).exit, 0);
    dir.write("a.txt", "alpha\n");
    ASSERT_EQ(run({"put", dir / "a.txt", top + "sub/a.txt"}).exit, 0);
    const std::string sub = top + "sub";
    SelvarResult redirected = run({"stat", sub, "-v"});
    EXPECT_EQ(redirected.exit, 0) << redirected.text();
    // With -v the requests are written to standard error. The 301 proves that the redirect really
    // took place and that the commands below are tested against it.
    EXPECT_NE(redirected.err.find("PROPFIND " + sub + " 301"), std::string::npos) << redirected.err;
    EXPECT_EQ(run({"ls", sub}).out, "a.txt\n");
    EXPECT_EQ(run({"ls", "-d", sub}).out, "sub/\n");
    EXPECT_EQ(run({"setprop", sub, "urn:test", "colour", "red"}).exit, 0);
    EXPECT_EQ(run({"props", sub, "urn:test", "colour"}).out, "{urn:test}colour: red\n");
    EXPECT_EQ(run({"delprop", sub, "urn:test", "colour"}).exit, 0);
    // The existing folder must be recognised through the redirect, not reported as newly made.
    EXPECT_EQ(json({"mkdir", "-p", sub})["created"], "false");
    const SelvarResult lock = run({"lock", sub});
    ASSERT_EQ(lock.exit, 0) << lock.text();
    // Without --json the lock command prints the token on standard output. The line's end must go
    // before the token can be passed on as an argument.
    std::string token = lock.out;
    while (!token.empty() && token.back() == '\n') token.pop_back();
    EXPECT_EQ(run({"unlock", sub, token}).exit, 0);
    EXPECT_EQ(run({"cp", sub, top + "copy"}).exit, 0);
    // Shows that the copy took the folder's member along and not just the folder.
    EXPECT_EQ(run({"get", top + "copy/a.txt", "-o", "-"}).out, "alpha\n");
    EXPECT_EQ(run({"mv", top + "copy", top + "moved"}).exit, 0);
    EXPECT_EQ(run({"rm", top + "moved"}).exit, 0);
    // Only the source is left: the copy was moved and then deleted.
    EXPECT_EQ(run({"ls", top}).out, "sub/\n");
    EXPECT_EQ(run({"rm", top}).exit, 0);
}

}  // namespace
