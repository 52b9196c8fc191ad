#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/CredentialStore.h"
#include "platform/Log.h"
#include "platform/SystemFacts.h"
#include "platform/UserDefaults.h"
#include "qz/QZAccount.h"
#include "qz/QZMemberAccount.h"
#include "qz/QZServiceSettings.h"
#include "qz/QZSuperAccount.h"
#include "support/ScopedEnv.h"

namespace fs = std::filesystem;

namespace {

using OptString = std::optional<std::string>;

using kvxtest::ScopedEnv;

// A credential store that refuses every change, as a locked or unreachable one does.
class RefusingStore : public KVX_CredentialStore {
public:
    std::optional<std::string> findGenericPassword(std::string_view, std::string_view) override { return {}; }
    bool addGenericPassword(std::string_view, std::string_view, std::string_view) override { return false; }
    bool deleteGenericPassword(std::string_view, std::string_view) override { return false; }
    std::optional<KVX_Credential> findInternetPassword(std::string_view, std::string_view, int,
                                                       std::optional<std::string_view>) override {
        return {};
    }
    bool addInternetPassword(std::string_view, std::string_view, int, std::string_view, std::string_view) override {
        return false;
    }
    bool deleteInternetPassword(std::string_view, std::string_view, int, std::optional<std::string_view>) override {
        return false;
    }
};

// Each test has its own user-defaults file in a private folder and, unless it says otherwise,
// an in-memory credential store.
class QZAccountTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/selvarkit-account-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern.data()));
        dir_ = pattern;
        defaultsFile_ = dir_ / "defaults.plist";
        env_.emplace("SELVARKIT_DEFAULTS", defaultsFile_.string());
        store_ = KVX_InMemoryCredentialStore::store();
        KVX_CredentialStore::install(store_);
    }
    void TearDown() override {
        KVX_CredentialStore::install(nullptr);
        env_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // What another program (selvar login, say) leaves on the computer.
    void storeMember(const OptString& name, const OptString& password) {
        auto other = KVX_UserDefaults::userDefaultsWithPath(defaultsFile_.string());
        ASSERT_TRUE(other->setObject(name ? KVX_Value(*name) : KVX_Value(), "TavrinMember"));
        if (name && password) ASSERT_TRUE(store_->addGenericPassword("Tavrin", *name, *password));
    }

    fs::path dir_, defaultsFile_;
    std::optional<ScopedEnv> env_;
    std::shared_ptr<KVX_InMemoryCredentialStore> store_;
};

}  // namespace

TEST_F(QZAccountTest, AnAccountNeedsANameAndAnApplicationIdentifier) {
    struct Case {
        const char* name;
        OptString login, password, app;
        bool made;
    };
    const Case cases[] = {
        {"all three", "alice", "pw", "PhotoTool1", true},
        {"no password", "alice", std::nullopt, "PhotoTool1", true},
        {"empty texts", "", "", "", true},
        {"no name", std::nullopt, "pw", "PhotoTool1", false},
        {"no application identifier", "alice", "pw", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto member = KVX_QZMemberAccount::accountWithName(c.login, c.password, c.app);
        auto super = KVX_QZSuperAccount::accountWithName(c.login, c.password, c.app);
        ASSERT_EQ(member != nullptr, c.made);
        ASSERT_EQ(super != nullptr, c.made);
        if (!c.made) continue;
        for (KVX_QZAccount* a : {static_cast<KVX_QZAccount*>(member.get()), static_cast<KVX_QZAccount*>(super.get())}) {
            EXPECT_EQ(a->name(), c.login);
            EXPECT_EQ(a->_password(), c.password);
            EXPECT_EQ(a->applicationID(), c.app);
            EXPECT_EQ(a->applicationName(), std::nullopt);
            EXPECT_EQ(a->_diskURL(), nullptr);
        }
        EXPECT_FALSE(member->isSynchronous());
        EXPECT_EQ(member->delegate(), nullptr);
    }
}

TEST_F(QZAccountTest, ValuesAreSetAndRemovedOneByOne) {
    auto a = KVX_QZSuperAccount::accountWithName("alice", "pw", "app");
    ASSERT_TRUE(a);
    a->_setPassword(std::nullopt);
    EXPECT_EQ(a->_password(), std::nullopt);
    EXPECT_EQ(a->name(), "alice");
    EXPECT_EQ(a->_accountInfo().count(), 1u);

    a->setManagedName("bob");
    EXPECT_EQ(a->managedName(), "bob");  // a super account addresses the other member's disk
    a->setManagedName(std::nullopt);
    EXPECT_EQ(a->managedName(), "alice");

    a->_setName("carol");
    a->_setApplicationID("other");
    a->setApplicationName("Other Tool");
    EXPECT_EQ(a->name(), "carol");
    EXPECT_EQ(a->applicationID(), "other");
    EXPECT_EQ(a->applicationName(), "Other Tool");

    auto m = KVX_QZMemberAccount::accountWithName("alice", "pw", "app");
    m->setManagedName("bob");
    EXPECT_EQ(m->managedName(), "alice");  // a member addresses only its own disk
}

TEST_F(QZAccountTest, UserAgentNamesTheKitTheSystemAndTheApplication) {
    struct Case {
        OptString appName, appID, version;
        const char* expected;
    };
    const Case cases[] = {
        {"Photo Tool", "PhotoTool1", "12.4.7", "SelvarKit/KVX-5 (12.4.7; PhotoTool1) Photo%20Tool"},
        {std::nullopt, "PhotoTool1", "12.4.7", "SelvarKit/KVX-5 (12.4.7; PhotoTool1)"},
        {"Photo Tool", std::nullopt, "12.4.7", "SelvarKit/KVX-5 (12.4.7) Photo%20Tool"},
        {std::nullopt, std::nullopt, "12.4.7", "SelvarKit/KVX-5 (12.4.7)"},
        {"A&B?", "id", std::nullopt, "SelvarKit/KVX-5 ((null); id) A%26B%3F"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(KVX__userAgentFor(c.appName, c.appID, c.version), c.expected);
    }

    auto m = KVX_QZMemberAccount::accountWithName("alice", "pw", "PhotoTool1");
    m->setApplicationName("Photo Tool");
    EXPECT_EQ(KVX__osVersion(), KVX_systemOSVersion());
    EXPECT_EQ(m->_userAgent(), KVX__userAgentFor("Photo Tool", "PhotoTool1", KVX_systemOSVersion()));
    m->_setUserAgent("Custom/1");
    EXPECT_EQ(m->_userAgent(), "Custom/1");
    m->_setUserAgent(std::nullopt);
    EXPECT_EQ(m->_userAgent(), KVX__userAgentFor("Photo Tool", "PhotoTool1", KVX_systemOSVersion()));
}

TEST_F(QZAccountTest, DiskURLKeepsThePortAsWrittenAndRefusesWhatIsNotAnEndpoint) {
    struct Case {
        std::string host;
        int32_t port;
        std::string scheme;
        const char* expected;  // the URL afterwards, starting from "http://before.example:81"
    };
    const Case cases[] = {
        {"h", 8080, "https", "https://h:8080"},
        {"h", 80, "http", "http://h:80"},
        {"disk.tavrin.example", 443, "https", "https://disk.tavrin.example:443"},
        {"::1", 8443, "https", "https://[::1]:8443"},
        {"h/other", 80, "http", "http://before.example:81"},
        {"user@h", 80, "http", "http://before.example:81"},
        {"h", -1, "http", "http://before.example:81"},
        {"h", 80, "", "http://before.example:81"},
        {"h", 80, "ht tp", "http://before.example:81"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + " " + std::to_string(c.port) + " " + c.scheme);
        auto a = KVX_QZMemberAccount::accountWithName("alice", "pw", "app");
        a->_setDiskHost("before.example", 81, "http");
        a->_setDiskHost(c.host, c.port, c.scheme);
        ASSERT_TRUE(a->_diskURL());
        EXPECT_EQ(a->_diskURL()->absoluteString(), c.expected);
    }
}

TEST_F(QZAccountTest, TheComputersMemberNeedsANameAndAPassword) {
    struct Case {
        const char* name;
        OptString stored, password, app;
        bool made;
    };
    const Case cases[] = {
        {"name and password", "alice", "s3cret", "app", true},
        {"nothing stored", std::nullopt, std::nullopt, "app", false},
        {"empty name", "", std::nullopt, "app", false},
        {"name without a password item", "alice", std::nullopt, "app", false},
        {"no application identifier", "alice", "s3cret", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store_->deleteGenericPassword("Tavrin", "alice");
        storeMember(c.stored, c.password);
        EXPECT_EQ(KVX_QZMemberAccount::_selvarAccountNameFromSystem(),
                  c.stored && !c.stored->empty() ? c.stored : std::nullopt);
        auto a = KVX_QZMemberAccount::accountFromPreferencesWithApplicationID(c.app);
        ASSERT_EQ(a != nullptr, c.made);
        if (!a) continue;
        EXPECT_EQ(a->name(), c.stored);
        EXPECT_EQ(a->_password(), c.password);
        EXPECT_EQ(a->applicationID(), c.app);
    }
}

TEST_F(QZAccountTest, MatchesSystemCredentialsOnlyWhenNameAndPasswordAreEqual) {
    storeMember("alice", "s3cret");
    struct Case {
        OptString name, password;
        bool matches;
    };
    const Case cases[] = {
        {"alice", "s3cret", true},
        {"alice", "other", false},
        {"alice", std::nullopt, false},
        {"bob", "s3cret", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.value_or("-") + "/" + c.password.value_or("-"));
        EXPECT_EQ(KVX_QZMemberAccount::accountWithName(c.name, c.password, "app")->matchesSystemCredentials(), c.matches);
    }
    storeMember(std::nullopt, std::nullopt);
    EXPECT_FALSE(KVX_QZMemberAccount::accountWithName("alice", "s3cret", "app")->matchesSystemCredentials());
}

// What `selvar login` and `selvar logout` do, and what another program then sees.
TEST_F(QZAccountTest, StoringAndRemovingTheComputersMember) {
    KVX_LogCapture log;
    ASSERT_TRUE(KVX_QZMemberAccount::_storeSystemCredentialsWithName("alice", "pa55-word"));
    auto seen = KVX_UserDefaults::userDefaultsWithPath(defaultsFile_.string());
    EXPECT_EQ(seen->stringForKey("TavrinMember"), "alice");
    EXPECT_EQ(store_->findGenericPassword("Tavrin", "alice"), "pa55-word");
    auto a = KVX_QZMemberAccount::accountFromPreferencesWithApplicationID("app");
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->matchesSystemCredentials());
    std::ifstream file(defaultsFile_);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("pa55-word"), std::string::npos);  // the password never goes to the defaults

    EXPECT_FALSE(KVX_QZMemberAccount::_storeSystemCredentialsWithName("", "pw"));
    EXPECT_FALSE(KVX_QZMemberAccount::_storeSystemCredentialsWithName("bob", ""));
    EXPECT_EQ(KVX_QZMemberAccount::_selvarAccountNameFromSystem(), "alice");

    EXPECT_TRUE(KVX_QZMemberAccount::_removeSystemCredentials());
    EXPECT_EQ(KVX_QZMemberAccount::_selvarAccountNameFromSystem(), std::nullopt);
    EXPECT_EQ(store_->findGenericPassword("Tavrin", "alice"), std::nullopt);
    EXPECT_EQ(KVX_QZMemberAccount::accountFromPreferencesWithApplicationID("app"), nullptr);
    EXPECT_TRUE(KVX_QZMemberAccount::_removeSystemCredentials());  // nothing left to remove
    EXPECT_EQ(log.count("pa55-word"), 0u);
}

TEST_F(QZAccountTest, AFailedStoreLeavesNoHalfStoredMember) {
    KVX_LogCapture log;
    // The credential store refuses: the name is not written either.
    KVX_CredentialStore::install(std::make_shared<RefusingStore>());
    EXPECT_FALSE(KVX_QZMemberAccount::_storeSystemCredentialsWithName("alice", "pa55-word"));
    EXPECT_EQ(KVX_QZMemberAccount::_selvarAccountNameFromSystem(), std::nullopt);

    // The defaults cannot be written: the password is taken back, an older one restored.
    KVX_CredentialStore::install(store_);
    ASSERT_TRUE(store_->addGenericPassword("Tavrin", "bob", "older"));
    fs::create_directories(defaultsFile_);  // a folder where the file should be
    EXPECT_FALSE(KVX_QZMemberAccount::_storeSystemCredentialsWithName("alice", "pa55-word"));
    EXPECT_EQ(store_->findGenericPassword("Tavrin", "alice"), std::nullopt);
    EXPECT_FALSE(KVX_QZMemberAccount::_storeSystemCredentialsWithName("bob", "newer"));
    EXPECT_EQ(store_->findGenericPassword("Tavrin", "bob"), "older");
    EXPECT_EQ(log.count("pa55-word"), 0u);
    EXPECT_EQ(log.count("newer"), 0u);
}

// The computer's member through the desktop's Secret Service, in a private keyring; runs for
// real under the CTest test QZAccount.SecretServiceUnderPrivateKeyring.
TEST_F(QZAccountTest, SecretService) {
    const char* flag = std::getenv("SELVARKIT_TEST_KEYRING");
    if (!flag || !*flag) GTEST_SKIP() << "needs a private keyring";
    KVX_CredentialStore::install(nullptr);
    ASSERT_TRUE(KVX_QZMemberAccount::_storeSystemCredentialsWithName("alice", "p\xc3\xa4ss word"));
    auto a = KVX_QZMemberAccount::accountFromPreferencesWithApplicationID("app");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->_password(), "p\xc3\xa4ss word");
    EXPECT_TRUE(a->matchesSystemCredentials());
    EXPECT_TRUE(KVX_QZMemberAccount::_removeSystemCredentials());
    EXPECT_EQ(KVX_QZMemberAccount::_selvarAccountPasswordFromSystem(), std::nullopt);
    EXPECT_EQ(KVX_CredentialStore::shared()->findGenericPassword("Tavrin", "alice"), std::nullopt);
}

TEST_F(QZAccountTest, ServiceSettingsComeFromTheEnvironmentThenTheDefaultsThenTheBuiltIns) {
    using S = KVX_QZServiceSetting;
    ScopedEnv noDisk("SELVARKIT_DISK_URL", std::nullopt), noInfo("SELVARKIT_ACCOUNT_INFO_URL", std::nullopt),
        noConfig("SELVARKIT_CONFIGURATION_URL", std::nullopt), noSignUp("SELVARKIT_SIGN_UP_URL", std::nullopt);
    EXPECT_EQ(KVX_QZServiceSettingURL(S::ConfigurationURL)->absoluteString(),
              "http://configuration.tavrin.example/configurations/kit.plist");
    EXPECT_EQ(KVX_QZServiceSettingURL(S::AccountInfoURL)->absoluteString(),
              "https://www.tavrin.example/wa/XMLRPC/accountInfo");
    EXPECT_EQ(KVX_QZServiceSettingURL(S::SignUpURL)->absoluteString(), "http://www.tavrin.example/");
    auto builtIn = KVX_QZDefaultDiskEndpoint();
    EXPECT_EQ(builtIn.scheme + " " + builtIn.host + " " + std::to_string(builtIn.port), "http disk.tavrin.example 80");

    auto defaults = KVX_UserDefaults::standardUserDefaults();
    ASSERT_TRUE(defaults->setObject(KVX_Value("https://127.0.0.1:8443"), "org.selvarkit.DiskURL"));
    ASSERT_TRUE(defaults->setObject(KVX_Value("file:///etc/kit.plist"), "org.selvarkit.ConfigurationURL"));
    auto fromDefaults = KVX_QZDefaultDiskEndpoint();
    EXPECT_EQ(fromDefaults.scheme + " " + fromDefaults.host + " " + std::to_string(fromDefaults.port),
              "https 127.0.0.1 8443");
    {
        KVX_LogCapture log;
        EXPECT_EQ(KVX_QZServiceSettingURL(S::ConfigurationURL)->absoluteString(),
                  "http://configuration.tavrin.example/configurations/kit.plist");
        EXPECT_EQ(log.count("org.selvarkit.ConfigurationURL"), 1u);
    }

    ScopedEnv disk("SELVARKIT_DISK_URL", "http://[::1]:18080/");
    auto fromEnvironment = KVX_QZDefaultDiskEndpoint();
    EXPECT_EQ(fromEnvironment.scheme + " " + fromEnvironment.host + " " + std::to_string(fromEnvironment.port),
              "http ::1 18080");
    ScopedEnv info("SELVARKIT_ACCOUNT_INFO_URL", "https://user:secret@127.0.0.1:9/wa/XMLRPC/accountInfo");
    EXPECT_EQ(KVX_QZServiceSettingURL(S::AccountInfoURL)->port(), 9);
    ScopedEnv badInfo("SELVARKIT_ACCOUNT_INFO_URL", "not a url");
    KVX_LogCapture log;
    EXPECT_EQ(KVX_QZServiceSettingURL(S::AccountInfoURL)->absoluteString(),
              "https://www.tavrin.example/wa/XMLRPC/accountInfo");
    EXPECT_EQ(log.count("SELVARKIT_ACCOUNT_INFO_URL"), 1u);
    EXPECT_EQ(std::string(KVX_kQZLoggingLevel), "org.selvarkit.LoggingLevel");
    EXPECT_EQ(std::string(KVX_kQZErrorLogging), "QZErrorLogging");
}
