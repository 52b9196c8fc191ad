/*
 * Runs the same parameterised cases against an in-memory store and a Secret Service store, then
 * checks separately how the shared store is swapped and how the Secret Service store copes with no
 * bus or a mute one. The fixture picks the store from the parameter, and the cases reach it
 * through the base class pointer. Items in a real keyring can outlast a case, so each case deletes
 * what it added and uses its own service or server names. The bus cases change the environment for
 * their own duration and need no keyring.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>

#include "platform/CredentialStore.h"
#include "platform/Log.h"
#include "support/ScopedEnv.h"

namespace {

// The Secret Service cases run for real only inside run-with-private-keyring.sh, which starts a
// private D-Bus session with an unlocked gnome-keyring and sets SELVARKIT_TEST_KEYRING.
bool privateKeyring() {
    // A variable that is set but empty counts as unset.
    const char* flag = std::getenv("SELVARKIT_TEST_KEYRING");
    return flag && *flag;
}

enum class Kind { InMemory, SecretService };

const char* name(Kind k) { return k == Kind::InMemory ? "InMemory" : "SecretService"; }
// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter by
// name in its messages.
void PrintTo(Kind k, std::ostream* out) { *out << name(k); }

// Gives each case the store its parameter names. Without a private keyring the Secret Service
// variant is skipped in SetUp, so the test body never runs and never dereferences the null store_.
class CredentialStoreTest : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        if (GetParam() == Kind::InMemory) {
            store_ = KVX_InMemoryCredentialStore::store();
            return;
        }
        if (!privateKeyring())
            GTEST_SKIP() << "needs a private keyring; runs under the CTest test "
                            "CredentialStore.SecretServiceUnderPrivateKeyring";
        store_ = KVX_SecretServiceCredentialStore::store();
    }
    std::shared_ptr<KVX_CredentialStore> store_;
};

// Folds account, password and "not found" into one string, so a table row can state its expected
// result as a plain literal such as "alice/pw-http" or "(none)".
std::string render(const std::optional<KVX_Credential>& c) {
    return c ? c->account + "/" + c->password : "(none)";
}

// Changes an environment variable for one test and puts it back.
using kvxtest::ScopedEnv;

class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the X's in place, so it needs a writable buffer, and on success
        // pattern itself holds the new path. On failure path_ stays empty and the destructor
        // removes nothing.
        std::string pattern = (std::filesystem::temp_directory_path() / "selvarkit-store-XXXXXX").string();
        path_ = mkdtemp(pattern.data()) ? pattern : "";
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

TEST_P(CredentialStoreTest, GenericPasswordsAreFoundReplacedAndDeleted) {
    auto& s = *store_;
    EXPECT_EQ(s.findGenericPassword("selvar.generic", "alice"), std::nullopt);
    ASSERT_TRUE(s.addGenericPassword("selvar.generic", "alice", "first"));
    ASSERT_TRUE(s.addGenericPassword("selvar.generic", "bob", "bob's"));
    EXPECT_EQ(s.findGenericPassword("selvar.generic", "alice"), "first");

    // Adding under an existing service and account replaces the password instead of failing or
    // making a second item; bob's item under the same service is untouched.
    ASSERT_TRUE(s.addGenericPassword("selvar.generic", "alice", "second"));
    EXPECT_EQ(s.findGenericPassword("selvar.generic", "alice"), "second");
    EXPECT_EQ(s.findGenericPassword("selvar.generic", "bob"), "bob's");
    EXPECT_EQ(s.findGenericPassword("selvar.other", "alice"), std::nullopt);

    EXPECT_TRUE(s.deleteGenericPassword("selvar.generic", "alice"));
    EXPECT_EQ(s.findGenericPassword("selvar.generic", "alice"), std::nullopt);
    // Nothing is left to match, so a repeated delete reports false.
    EXPECT_FALSE(s.deleteGenericPassword("selvar.generic", "alice"));
    EXPECT_EQ(s.findGenericPassword("selvar.generic", "bob"), "bob's");
    EXPECT_TRUE(s.deleteGenericPassword("selvar.generic", "bob"));
}

TEST_P(CredentialStoreTest, InternetPasswordsAreKeyedByProtocolServerAndPort) {
    auto& s = *store_;
    ASSERT_TRUE(s.addInternetPassword(KVX_CredentialProtocolHTTPProxy, "proxy.example", 3128, "alice", "pw-http"));
    ASSERT_TRUE(s.addInternetPassword(KVX_CredentialProtocolHTTPSProxy, "proxy.example", 3129, "bob", "pw-https"));
    struct Case {
        const char* name;
        const char* protocol;
        const char* server;
        int port;
        // nullopt matches whatever account the server has; a given account must match too.
        std::optional<std::string_view> account;
        const char* expected;
    };
    // Two items exist, on ports 3128 and 3129. Each "(none)" row differs from a stored item in at
    // least one part of the key, so a lookup that ignored that part would show up here.
    const Case cases[] = {
        {"http proxy", KVX_CredentialProtocolHTTPProxy, "proxy.example", 3128, std::nullopt, "alice/pw-http"},
        {"https proxy", KVX_CredentialProtocolHTTPSProxy, "proxy.example", 3129, std::nullopt, "bob/pw-https"},
        {"named account", KVX_CredentialProtocolHTTPProxy, "proxy.example", 3128, "alice", "alice/pw-http"},
        {"other account", KVX_CredentialProtocolHTTPProxy, "proxy.example", 3128, "bob", "(none)"},
        {"other port", KVX_CredentialProtocolHTTPProxy, "proxy.example", 3129, std::nullopt, "(none)"},
        {"other protocol", KVX_CredentialProtocolHTTP, "proxy.example", 3128, std::nullopt, "(none)"},
        {"other server", KVX_CredentialProtocolHTTPProxy, "proxy.example.net", 3128, std::nullopt, "(none)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render(s.findInternetPassword(c.protocol, c.server, c.port, c.account)), c.expected);
    }

    // The same key with a new password replaces alice's item. Adding carol then gives the server
    // two accounts, and the delete without an account must take both while leaving the HTTPS proxy
    // item on 3129 alone.
    ASSERT_TRUE(s.addInternetPassword(KVX_CredentialProtocolHTTPProxy, "proxy.example", 3128, "alice", "changed"));
    EXPECT_EQ(render(s.findInternetPassword(KVX_CredentialProtocolHTTPProxy, "proxy.example", 3128)), "alice/changed");
    // Without an account, every item of the server goes.
    ASSERT_TRUE(s.addInternetPassword(KVX_CredentialProtocolHTTPProxy, "proxy.example", 3128, "carol", "c"));
    EXPECT_TRUE(s.deleteInternetPassword(KVX_CredentialProtocolHTTPProxy, "proxy.example", 3128));
    EXPECT_EQ(render(s.findInternetPassword(KVX_CredentialProtocolHTTPProxy, "proxy.example", 3128)), "(none)");
    EXPECT_EQ(render(s.findInternetPassword(KVX_CredentialProtocolHTTPSProxy, "proxy.example", 3129)), "bob/pw-https");
    EXPECT_TRUE(s.deleteInternetPassword(KVX_CredentialProtocolHTTPSProxy, "proxy.example", 3129, "bob"));
    EXPECT_FALSE(s.deleteInternetPassword(KVX_CredentialProtocolHTTPSProxy, "proxy.example", 3129, "bob"));
}

TEST_P(CredentialStoreTest, PasswordsComeBackByteForByte) {
    // All four go in turn under one account, each replacing the one before. The empty password
    // must come back as a found, empty string, which differs from nullopt.
    const std::string passwords[] = {
        "p\xc3\xa4ssw\xc3\xb6rd",         // UTF-8
        "with: colon, spaces and \"quotes\"",
        std::string(4096, 'k'),
        "",
    };
    for (const auto& password : passwords) {
        // Cut to 40 bytes so that a failure doesn't print the 4096-character password as its
        // trace.
        SCOPED_TRACE(password.substr(0, 40));
        ASSERT_TRUE(store_->addGenericPassword("selvar.bytes", "zo\xc3\xab", password));
        EXPECT_EQ(store_->findGenericPassword("selvar.bytes", "zo\xc3\xab"), password);
    }
    EXPECT_TRUE(store_->deleteGenericPassword("selvar.bytes", "zo\xc3\xab"));
}

// Generic and internet items never answer for each other.
TEST_P(CredentialStoreTest, GenericAndInternetItemsAreApart) {
    // The service and the server share one name and account, so nothing but the kind of item keeps
    // them apart. Deleting the generic item must leave the internet one in place.
    ASSERT_TRUE(store_->addGenericPassword("apart.example", "alice", "generic"));
    EXPECT_EQ(render(store_->findInternetPassword(KVX_CredentialProtocolHTTP, "apart.example", 80)), "(none)");
    ASSERT_TRUE(store_->addInternetPassword(KVX_CredentialProtocolHTTP, "apart.example", 80, "alice", "internet"));
    EXPECT_EQ(store_->findGenericPassword("apart.example", "alice"), "generic");
    EXPECT_TRUE(store_->deleteGenericPassword("apart.example", "alice"));
    EXPECT_EQ(render(store_->findInternetPassword(KVX_CredentialProtocolHTTP, "apart.example", 80)), "alice/internet");
    EXPECT_TRUE(store_->deleteInternetPassword(KVX_CredentialProtocolHTTP, "apart.example", 80));
}

// The lambda makes the variant part of the test name, which GoogleTest limits to letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Stores, CredentialStoreTest, ::testing::Values(Kind::InMemory, Kind::SecretService),
                         [](const auto& info) { return std::string(name(info.param)); });

TEST(CredentialStore, SharedIsTheSecretServiceUntilAnotherIsInstalled) {
    EXPECT_TRUE(std::dynamic_pointer_cast<KVX_SecretServiceCredentialStore>(KVX_CredentialStore::shared()));
    auto mine = KVX_InMemoryCredentialStore::store();
    KVX_CredentialStore::install(mine);
    EXPECT_EQ(KVX_CredentialStore::shared(), mine);
    // Installing null brings the default back. The shared store is process-wide, so without this
    // later tests in the same run would get the in-memory one.
    KVX_CredentialStore::install(nullptr);
    EXPECT_TRUE(std::dynamic_pointer_cast<KVX_SecretServiceCredentialStore>(KVX_CredentialStore::shared()));
}

// Headless, with no session bus: nothing is found, nothing stored, and no bus is started.
TEST(SecretServiceStore, WithoutASessionBusFindsNothing) {
    // Declared before the variables that point at it, so the environment is restored before the
    // directory is removed.
    TempDir runtime;
    ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", "");
    // With no address given, D-Bus clients may fall back to a socket named bus in the runtime
    // directory, so that directory must be an empty one too.
    ScopedEnv emptyRuntime("XDG_RUNTIME_DIR", runtime.path());
    ASSERT_FALSE(KVX_SecretServiceCredentialStore::sessionBusAvailable());
    auto store = KVX_SecretServiceCredentialStore::store();
    EXPECT_EQ(store->findGenericPassword("selvar", "alice"), std::nullopt);
    EXPECT_FALSE(store->addGenericPassword("selvar", "alice", "pw"));
    EXPECT_EQ(render(store->findInternetPassword(KVX_CredentialProtocolHTTPProxy, "p", 3128)), "(none)");
    EXPECT_FALSE(std::filesystem::exists(runtime.path() + "/bus"));
}

// A bus that accepts the connection and never answers: each call gives up at its time limit.
TEST(SecretServiceStore, ABusThatNeverAnswersMeansNotFound) {
    TempDir dir;
    std::string path = dir.path() + "/silent-bus";
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a small fixed array; the strict comparison leaves room for the terminator that
    // strcpy writes.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 8), 0);  // never accepted: the kernel completes connects, nobody talks

    // The listener must stay open until both calls return, or connecting would be refused at once
    // and the time limit would go untested.
    ScopedEnv silentBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path);
    KVX_LogCapture log;
    // A limit of 200 ms keeps the test short, since each call below may wait it out.
    auto store = KVX_SecretServiceCredentialStore::store(std::chrono::milliseconds(200));
    EXPECT_FALSE(store->addGenericPassword("selvar", "alice", "secret-that-must-not-be-logged"));
    EXPECT_EQ(store->findGenericPassword("selvar", "alice"), std::nullopt);
    // The caller sees the same result as for a missing item, so the log is where the failure
    // shows. It must mention the store but not the password passed to the failed add.
    EXPECT_GE(log.count("Credential store"), 1u);
    EXPECT_EQ(log.count("secret-that-must-not-be-logged"), 0u);
    close(listener);
}
