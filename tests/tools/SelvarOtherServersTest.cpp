// `selvar dav` against WebDAV servers other than Apache, each started by its CTest fixture:
// lighttpd with mod_webdav (behind Digest with SHA-256), nginx with dav-ext and rclone serve
// webdav (both behind Basic). One tour of every subcommand runs on each; where the servers
// answer differently within what WebDAV allows, the table says what each one does and the
// exit code follows the server's answer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "FlatJson.h"
#include "SelvarProcess.h"
#include "support/ServerEnv.h"

namespace {

using namespace kvxtest;

// The flags default to true, so a row in the table names only where its server departs from that.
struct OtherServer {
    const char* name;     // of the test instance
    const char* fixture;  // SELVARKIT_<fixture>_DIR names its state; <fixture>_* keys in server.env
    const char* auth;     // "BASIC" or "DIGEST": which folder and credentials
    bool keepsDeadProperties = true;     // nginx has no PROPPATCH (405); rclone refuses each (403)
    bool refusesMkcolOfExisting = true;  // rclone makes it again (201)
    bool listsHiddenMembers = true;      // nginx leaves names beginning with "." out
};

// GoogleTest finds this by argument-dependent lookup and uses it in its messages, where it would
// otherwise dump the bytes of the struct.
void PrintTo(const OtherServer& server, std::ostream* out) { *out << server.name; }

// Designated initializers have to keep the order in which the fields are declared.
const OtherServer kServers[] = {
    {.name = "lighttpd_digest_sha256", .fixture = "LIGHTTPD", .auth = "DIGEST"},
    {.name = "nginx_basic", .fixture = "NGINX", .auth = "BASIC", .keepsDeadProperties = false,
     .listsHiddenMembers = false},
    {.name = "rclone_basic", .fixture = "RCLONE", .auth = "BASIC", .keepsDeadProperties = false,
     .refusesMkcolOfExisting = false},
};

class SelvarOtherServersTest : public ::testing::TestWithParam<OtherServer> {
protected:
    // Works out the credentials and the address from server.env, then makes the collection that
    // the test works in.
    void SetUp() override {
        const std::string fixture = GetParam().fixture;
        env = serverEnv("SELVARKIT_" + fixture + "_DIR");
        // An ASSERT that fails inside a called function leaves only that function, so a failure
        // recorded there has to stop SetUp here.
        ASSERT_FALSE(HasFailure());
        const std::string prefix = fixture + "_" + GetParam().auth + "_";
        user = env[prefix + "USER"];
        password = env[prefix + "PASSWORD"];
        // Indexing the map gives "" for a missing key, so one check covers a path that is absent
        // and one that is empty.
        ASSERT_FALSE(env[prefix + "PATH"].empty()) << "no " << prefix << "PATH in server.env";
        origin = "http://127.0.0.1:" + env[fixture + "_HTTP_PORT"];
        base = origin + env[prefix + "PATH"] + "selvar-" + std::to_string(::getpid()) + "/";
        ASSERT_EQ(run({"mkdir", base}).exit, 0) << run({"mkdir", base}).text();
    }
    void TearDown() override { run({"rm", base}); }

    // Puts "dav" in front and --user at the end, so a caller writes only the subcommand and its
    // operands. The password travels in the environment; a null secret means the right one.
    SelvarResult run(std::vector<std::string> args, std::string input = "", const std::string* secret = nullptr) {
        args.insert(args.begin(), "dav");
        args.insert(args.end(), {"--user", user});
        return runSelvar(args, {{"SELVAR_PASSWORD", secret ? *secret : password}}, std::move(input), dir.path());
    }
    std::map<std::string, std::string> json(std::vector<std::string> args, int expectedExit = 0) {
        args.push_back("--json");
        return jsonDocument(run(args), expectedExit);
    }

    std::map<std::string, std::string> env;
    std::string user, password, origin;
    std::string base;  // this test's own collection, ending in "/"
    ScratchFolder dir;
};
// With the empty prefix a test is called SelvarOtherServersTest.EverySubcommand/nginx_basic, for
// example.
INSTANTIATE_TEST_SUITE_P(, SelvarOtherServersTest, ::testing::ValuesIn(kServers),
                         [](const ::testing::TestParamInfo<OtherServer>& info) { return std::string(info.param.name); });

// The steps build on one another: later listings and counts depend on exactly what earlier ones
// stored, moved or removed, so a new step in the middle can change what follows.
TEST_P(SelvarOtherServersTest, EverySubcommand) {
    const OtherServer& server = GetParam();
    dir.write("a.txt", "alpha\n");
    dir.write(".hidden", "h");
    EXPECT_EQ(run({"put", dir / "a.txt", base + "a.txt"}).exit, 0);
    EXPECT_EQ(run({"put", "-", base + "from%20stdin.txt"}, "piped in\n").exit, 0) << "an escaped name";
    EXPECT_EQ(run({"put", dir / ".hidden", base}).exit, 0) << "into the folder, under its own name";
    EXPECT_EQ(run({"mkdir", "-p", base + "sub/deeper"}).exit, 0);
    EXPECT_EQ(run({"mkdir", "-p", base + "sub/deeper"}).exit, 0) << "-p accepts what exists";
    EXPECT_EQ(run({"mkdir", base + "sub"}).exit, server.refusesMkcolOfExisting ? 1 : 0);

    SelvarResult ls = run({"ls", base});
    // Holds on every server, whether it withholds .hidden itself or selvar leaves it out for want
    // of -a.
    EXPECT_EQ(ls.out, "a.txt\nfrom stdin.txt\nsub/\n") << ls.text();
    EXPECT_EQ(run({"ls", "-a", base}).out,
              server.listsHiddenMembers ? ".hidden\na.txt\nfrom stdin.txt\nsub/\n" : "a.txt\nfrom stdin.txt\nsub/\n");
    SelvarResult longList = run({"ls", "-l", base});
    EXPECT_EQ(longList.exit, 0) << longList.text();
    // The size column: "alpha" and its newline make 6 bytes.
    EXPECT_NE(longList.out.find(" 6 "), std::string::npos) << longList.out;
    auto stat = json({"stat", base + "from%20stdin.txt"});
    EXPECT_EQ(stat["resource.size"], "9");
    EXPECT_EQ(stat["resource.collection"], "false");
    // -d describes the collection itself instead of its members, so the first entry is base.
    EXPECT_EQ(json({"ls", "-d", base})["entries[0].collection"], "true");

    ::mkdir((dir / "down").c_str(), 0755);
    EXPECT_EQ(run({"get", base + "a.txt", base + "from%20stdin.txt", "-o", dir / "down", "--parallel", "2"}).exit, 0);
    EXPECT_EQ(dir.read("down/a.txt"), "alpha\n");
    EXPECT_EQ(dir.read("down/from stdin.txt"), "piped in\n");
    // Both ends count, from zero: in "alpha" byte 1 is "l" and byte 3 is "h".
    EXPECT_EQ(run({"get", base + "a.txt", "--range", "1-3", "-o", "-"}).out, "lph");

    // A folder named without its "/": lighttpd redirects a COPY of it (308, then answers 200),
    // nginx refuses it (400), and a DELETE of it (409).
    EXPECT_EQ(run({"cp", base + "sub", base + "copy"}).exit, 0);
    // Seeing "deeper/" and not "sub/" shows that the copy became the folder and did not land
    // inside it.
    EXPECT_EQ(run({"ls", base + "copy"}).out, "deeper/\n");
    // The same command twice: the target is free the first time and taken the second.
    EXPECT_EQ(run({"cp", base + "a.txt", base + "copy/a.txt", "--no-overwrite"}).exit, 0);
    EXPECT_EQ(run({"cp", base + "a.txt", base + "copy/a.txt", "--no-overwrite"}).exit, 1) << "412";
    // Moves the copy and not the original, which the property and lock steps below still need.
    EXPECT_EQ(run({"mv", base + "copy/a.txt", base + "moved.txt"}).exit, 0);
    EXPECT_EQ(run({"get", base + "moved.txt", "-o", "-"}).out, "alpha\n");

    const std::string ns = "http://example.org/ns";
    SelvarResult set = run({"setprop", base + "a.txt", ns, "colour", "blue"});
    EXPECT_EQ(set.exit, server.keepsDeadProperties ? 0 : 1) << set.text();
    if (server.keepsDeadProperties) {
        EXPECT_EQ(run({"props", base + "a.txt", ns, "colour"}).out, "{" + ns + "}colour: blue\n");
        EXPECT_EQ(run({"delprop", base + "a.txt", ns, "colour"}).exit, 0);
    }
    // True on either path: the property was deleted just above or was never stored.
    EXPECT_EQ(run({"props", base + "a.txt", ns, "colour"}).exit, 1) << "not there";
    // A live property, which the server works out itself, so it is there even where PROPPATCH is
    // refused. It is still 6, as the new content comes only below.
    EXPECT_EQ(json({"props", base + "a.txt", "DAV:", "getcontentlength"})["properties[0].value"], "6");

    auto lock = json({"lock", base + "a.txt", "--timeout", "120"});
    const std::string token = lock["token"];
    // Without a token the steps below would prove nothing, so the test ends here.
    ASSERT_FALSE(token.empty());
    dir.write("a.txt", "beta\n");
    // The same user holds the lock, yet the PUT is refused: the token opens it, not the
    // credentials.
    SelvarResult refused = run({"put", dir / "a.txt", base + "a.txt"});
    EXPECT_EQ(refused.exit, 1) << refused.text();
    EXPECT_NE(refused.err.find("423"), std::string::npos) << refused.err;
    EXPECT_EQ(run({"put", dir / "a.txt", base + "a.txt", "--lock-token", token}).exit, 0);
    EXPECT_EQ(run({"unlock", base + "a.txt", token}).exit, 0);
    // Shows that the PUT with the token took effect.
    EXPECT_EQ(run({"get", base + "a.txt", "-o", "-"}).out, "beta\n");
    SelvarResult folderLock = run({"lock", base + "sub", "-q"});  // lighttpd: 308 without the "/"
    EXPECT_EQ(folderLock.exit, 0) << folderLock.text();
    // With -q the token is the first line of the output, cut here before its newline. The lock was
    // asked for without the "/" and is released with it.
    EXPECT_EQ(run({"unlock", base + "sub/", folderLock.out.substr(0, folderLock.out.find('\n'))}).exit, 0);

    EXPECT_EQ(run({"rm", base + "moved.txt"}).exit, 0);
    EXPECT_EQ(run({"rm", base + "copy"}).exit, 0);
    EXPECT_EQ(run({"ls", base}).out, "a.txt\nfrom stdin.txt\nsub/\n") << "the folder named without its \"/\" is gone";
    EXPECT_EQ(run({"stat", base + "moved.txt"}).exit, 1);
    // Removing what is already gone counts as a failure, not as done.
    EXPECT_EQ(run({"rm", base + "moved.txt"}).exit, 1);
}

// SetUp has already made the collection with the right password, so only the password can be at
// fault here. Exit code 3 sets this apart from the 1 of other refusals.
TEST_P(SelvarOtherServersTest, WrongPasswordIsAnAuthenticationFailure) {
    // The prefix makes it differ from the right password, whatever that is.
    const std::string wrong = "not-" + password;
    SelvarResult r = run({"ls", base}, "", &wrong);
    EXPECT_EQ(r.exit, 3) << r.text();
    EXPECT_EQ(r.err.find(wrong), std::string::npos) << "never a secret in the output";
}

}  // namespace
