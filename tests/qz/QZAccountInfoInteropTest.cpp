// Account information against the reference member service: every query both ways (the
// asynchronous outcome told in the creating thread), refused and public-only passwords, the
// configuration chain over the real server, and the sign-up pages it names.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "dav/DAVTestSupport.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "qz/QZMemberAccount.h"
#include "qz/QZTransaction.h"
#include "support/AsyncTestSupport.h"
#include "qz/QZTestSupport.h"

namespace {

using namespace kvxtest;

// The settings point the library at the service, as server.env says; the user's languages are
// French, then English; downloads go to a private folder, which must be empty at the end.
class QZAccountInfoInterop : public ::testing::Test {
protected:
    // The order matters: SELVARKIT_DEFAULTS must name the private folder before the languages are
    // stored, or they would go into the user's own settings.
    void SetUp() override {
        env_ = serverEnv("SELVARKIT_MEMBER_DIR");
        // A missing entry reads as empty text from the map, so this stops the setup before the
        // process environment is changed.
        ASSERT_FALSE(env_["MEMBER_URL"].empty());
        // The process number keeps test programs that run side by side out of each other's folder.
        dir_ = std::filesystem::temp_directory_path() / ("qz-info-interop-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        setenv("SELVARKIT_DEFAULTS", (dir_ / "defaults.plist").c_str(), 1);
        setenv("TMPDIR", dir_.c_str(), 1);
        for (const char* name : {"SELVARKIT_CONFIGURATION_URL", "SELVARKIT_ACCOUNT_INFO_URL", "SELVARKIT_SIGN_UP_URL",
                                 "SELVARKIT_DISK_URL"})
            setenv(name, env_[name].c_str(), 1);
        // OpenSSL takes its CA certificates from the file this variable names; here it is the
        // service's own.
        setenv("SSL_CERT_FILE", env_["MEMBER_CA_FILE"].c_str(), 1);
        ASSERT_TRUE(KVX_UserDefaults::standardUserDefaults()->setObject(
            KVX_Value(KVX_Value::Array{KVX_Value("fr"), KVX_Value("en")}), "HollinLanguages"));
        KVX_QZMemberAccount::initialize();
    }
    void TearDown() override {
        // Work still running in the pool could hold a temporary file, or write into the folder
        // while it is being removed, so the count waits until the pool is idle.
        EXPECT_TRUE(waitForIdlePool());
        size_t left = 0;
        // The folder also holds defaults.plist, which belongs there; only names starting with
        // ".QZ_" count as leftovers.
        for (auto& entry : std::filesystem::directory_iterator(dir_))
            if (entry.path().filename().string().starts_with(".QZ_")) ++left;
        EXPECT_EQ(left, 0u) << "a configuration download left its temporary file";
        std::filesystem::remove_all(dir_);
    }
    std::string password(const std::string& user) {
        std::string key = "MEMBER_" + user + "_PASSWORD";
        // "alice.public" becomes MEMBER_ALICE_PUBLIC_PASSWORD. The cast to unsigned char is needed
        // because toupper() is undefined for negative values.
        for (auto& c : key) c = c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return env_[key];
    }
    std::shared_ptr<KVX_QZMemberAccount> account(const std::string& name, const std::optional<std::string>& pw) {
        return KVX_QZMemberAccount::accountWithName(name, pw, "org.selvarkit.interop");
    }

    std::map<std::string, std::string> env_;
    std::filesystem::path dir_;
};

TEST_F(QZAccountInfoInterop, EveryQueryBothWays) {
    struct Case {
        const char* member;
        const char* key;
        std::string expected;
    };
    // The quotes belong to the expected text, since render() puts strings in single quotes. For
    // bob, who cannot upgrade, the result is the empty string, shown as two quotes.
    const std::string upgrade = "'" + env_["MEMBER_URL"] + "/signup/upgrade.html'";
    const Case cases[] = {
        {"alice", KVX_kQZServicesAvailable, "['Kofra','Email']"},
        {"alice", KVX_kQZDaysLeftUntilExpiration, "42"},
        {"alice", KVX_kQZCanUpgrade, "1"},
        {"alice", KVX_kQZUpgradeURL, upgrade},
        {"bob", KVX_kQZServicesAvailable, "['Kofra']"},
        {"bob", KVX_kQZDaysLeftUntilExpiration, "0"},
        {"bob", KVX_kQZCanUpgrade, "0"},
        {"bob", KVX_kQZUpgradeURL, "''"},
    };
    KVX_AYOperation::_initCurrentThread();
    // One recorder serves both passes, so the total at the end also shows whether a synchronous
    // query reported anything.
    auto outcomes = std::make_shared<Outcomes>();
    for (bool synchronous : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.member) + " " + c.key + (synchronous ? " synchronously" : " asynchronously"));
            auto member = account(c.member, password(c.member));
            member->setIsSynchronous(synchronous);
            member->setDelegate(outcomes);
            // Comparing with a std::string compares the text, where two char pointers would
            // compare addresses. The upgrade URL takes the last branch, which passes the mode and
            // the delegate as arguments.
            auto t = c.key == std::string(KVX_kQZServicesAvailable) ? member->servicesAvailableForAccount()
                     : c.key == std::string(KVX_kQZDaysLeftUntilExpiration) ? member->daysLeftUntilExpiration()
                     : c.key == std::string(KVX_kQZCanUpgrade) ? member->canUpgradeAccount()
                     : member->_queryAccountForKey(c.key, synchronous, outcomes);
            ASSERT_TRUE(t);
            if (!synchronous) {
                // The outcome must wait for this thread's run loop: nothing may be recorded until
                // runLoopUntil() turns it, however fast the service answers.
                EXPECT_EQ(outcomes->succeeded.count(t->identifier()), 0u) << "told before the run loop ran";
                ASSERT_TRUE(runLoopUntil([&] { return outcomes->succeeded.count(t->identifier()) == 1; }));
                EXPECT_TRUE(outcomes->succeeded[t->identifier()]);
                EXPECT_EQ(outcomes->thread, std::this_thread::get_id());
            }
            EXPECT_EQ(t->transactionState(), kQZTransactionStateSucceeded) << t->httpStatusCode();
            EXPECT_EQ(render(t->result()), c.expected);
            // The query itself has to fill in this URL by following the configuration, so it is
            // looked at after the transaction has finished.
            ASSERT_TRUE(member->_infoURL());
            EXPECT_EQ(member->_infoURL()->absoluteString(), env_["MEMBER_ACCOUNT_INFO_URL"])
                << "the endpoint the configuration chain names";
        }
    }
    // 8 cases in two modes make 16 queries, but only the 8 asynchronous ones leave an entry.
    EXPECT_EQ(outcomes->succeeded.size(), std::size(cases)) << "synchronous queries tell nobody";
    // Finished transactions must leave the tracking list, or they would pile up with each query.
    EXPECT_EQ(KVX_QZTransaction::_trackedCount(), 0u);
}

TEST_F(QZAccountInfoInterop, PasswordsAreJudgedByTheService) {
    auto refused = account("alice", "wrong");
    refused->setIsSynchronous(true);
    auto t = refused->daysLeftUntilExpiration();
    // A refusal still returns a transaction; the failure is in its state, status and error type,
    // not in a null result.
    ASSERT_TRUE(t);
    EXPECT_EQ(t->transactionState(), kQZTransactionStateFailed);
    EXPECT_EQ(t->httpStatusCode(), 401);
    EXPECT_EQ(t->errorType(), kQZErrorTypeUnauthorized);
    // validateCredentials() gives 1 for accepted credentials and the error type otherwise, so its
    // result must be compared and not used as a plain truth value.
    EXPECT_EQ(refused->validateCredentials(), kQZErrorTypeUnauthorized);

    EXPECT_EQ(account("alice", password("alice"))->validateCredentials(), 1);
    // An unknown member gets the same answer as a wrong password.
    EXPECT_EQ(account("nobody", "x")->validateCredentials(), kQZErrorTypeUnauthorized);

    // alice's public password: refused by the service and for Documents, but it opens her Public
    // folder as the identity "public".
    auto visitor = account("alice", password("alice.public"));
    visitor->setIsSynchronous(true);
    // The public password counts as valid, yet the list below lacks 'Email', which alice's own
    // password brings.
    EXPECT_EQ(visitor->validateCredentials(), 1);
    auto services = visitor->servicesAvailableForAccount();
    ASSERT_TRUE(services);
    EXPECT_EQ(services->transactionState(), kQZTransactionStateSucceeded);
    EXPECT_EQ(render(services->result()), "['Kofra']");
}

TEST_F(QZAccountInfoInterop, ConfigurationChainOfTheService) {
    auto fetch = [](const std::string& url) {
        return KVX_QZMemberAccount::_fetchConfigsWithURL(KVX_URL::URLWithString(url));
    };
    auto first = fetch(env_["MEMBER_CONFIGURATION_URL"]);
    ASSERT_TRUE(first) << "selvarkit.plist names current.plist";
    EXPECT_EQ(first->objectForKey("accountInfoURL").stringValue(), env_["MEMBER_ACCOUNT_INFO_URL"]);
    EXPECT_EQ(first->objectForKey("referralLookupURL").stringValue(), env_["MEMBER_REFERRAL_LOOKUP_URL"]);
    // A configuration that names a further one is followed; the one returned here names none,
    // which ends the chain.
    EXPECT_FALSE(first->hasKey("configurationURL"));

    // The two files name each other, so odd downloads are loop-a and even ones loop-b. Stopping at
    // ten therefore returns loop-b; an odd limit would return loop-a and break the check below.
    auto loop = fetch(env_["MEMBER_LOOP_CONFIGURATION_URL"]);
    ASSERT_TRUE(loop) << "a loop gives up with the last configuration";
    EXPECT_EQ(loop->objectForKey("configurationURL").stringValue(), env_["MEMBER_LOOP_CONFIGURATION_URL"])
        << "the tenth download is loop-b, which names loop-a";
    auto self = fetch(env_["MEMBER_SELF_CONFIGURATION_URL"]);
    ASSERT_TRUE(self);
    EXPECT_EQ(self->objectForKey("accountInfoURL").stringValue(), env_["MEMBER_ACCOUNT_INFO_URL"]);
    // A failed download gives no configuration at all, unlike a loop, which gives the last one
    // read.
    EXPECT_FALSE(fetch(env_["MEMBER_URL"] + "/configurations/missing.plist"));
}

TEST_F(QZAccountInfoInterop, SignUpPagesOfTheService) {
    const std::string pages = env_["MEMBER_URL"] + "/signup/";
    struct Case {
        std::optional<std::string> applicationID;
        std::string expected;
    };
    // The application comes before the language: "9tool" has no French page and gets its own
    // English one rather than the general fr.html. An application with no page of its own gets the
    // general page in the user's first language.
    const Case cases[] = {
        {std::nullopt, pages + "fr.html"},
        {"abc.tool", pages + "abc.tool-fr.html"},
        {"9tool", pages + "9tool-en.html"},  // no French page: the English one
        {"unknown.tool", pages + "fr.html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.applicationID.value_or("none"));
        auto page = KVX_QZMemberAccount::signUpURLWithApplicationID(c.applicationID);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->absoluteString(), c.expected);
    }
    // Changed after the loop, which needs the working configuration. That the next call notices
    // shows the address is read again and not kept from the first use. The next SetUp() sets the
    // variable anew.
    setenv("SELVARKIT_CONFIGURATION_URL", (env_["MEMBER_URL"] + "/configurations/missing.plist").c_str(), 1);
    auto fallback = KVX_QZMemberAccount::signUpURL();
    ASSERT_TRUE(fallback);
    // Without a configuration the answer is the fixed sign-up address, not a page chosen by
    // language.
    EXPECT_EQ(fallback->absoluteString(), env_["MEMBER_SIGN_UP_URL"]);
}

}  // namespace
