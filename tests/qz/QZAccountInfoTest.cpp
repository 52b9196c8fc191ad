// Account information and the service configuration against the scripted server: the exact
// XML-RPC call, the reading of every answer shape, faults and refusals, the public-folder
// shortcut, configuration redirections, sign-up pages and partner lookups, opening pages.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Base64.h"
#include "platform/DocumentOpener.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"
#include "qz/QZMemberAccount.h"
#include "qz/QZTransaction.h"
#include "support/ScriptedServer.h"
#include "qz/QZTestSupport.h"
#include "support/RecordingOpener.h"
#include "support/ScopedEnv.h"

namespace fs = std::filesystem;
using namespace kvxtest;

namespace {

// ---- Answers ----

std::string methodResponse(const std::string& members) {
    // Wraps ready-made member markup in the one struct that an accountInfo answer carries. The
    // text is pasted in unescaped, so a caller may pass several members in a row to test which one
    // is read.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<methodResponse><params><param><value><struct>" + members +
           "</struct></value></param></params></methodResponse>";
}
std::string member(const std::string& name, const std::string& value) {
    // The value is markup, not text: callers give the typed element themselves, such as
    // "<int>42</int>", and must write "&amp;" where the decoded value is to hold "&". That freedom
    // lets the cases send a wrong or empty type.
    return "<member><name>" + name + "</name><value>" + value + "</value></member>";
}
std::string stringArray(const std::vector<std::string>& items) {
    std::string out = "<array>";
    for (const auto& item : items) out += "<value><string>" + item + "</string></value>";
    return out + "</array>";
}
// A well-formed answer with no params. It is sent with status 200 as well as 401, which separates
// the two readings: the HTTP status decides the transaction's state, while the missing struct
// leaves the result empty.
const std::string kFault =
    "<?xml version=\"1.0\"?><methodResponse><fault><value><struct>"
    "<member><name>faultCode</name><value><int>1</int></value></member>"
    "<member><name>faultString</name><value><string>wrong name or password</string></value></member>"
    "</struct></value></fault></methodResponse>";

std::string plist(const std::string& dictBody) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + dictBody + "</dict></plist>\n";
}
std::string plistString(const std::string& key, const std::string& value) {
    return "<key>" + key + "</key><string>" + value + "</string>";
}

// These paths serve twice, in the settings made by pointSettingsAt and as the targets the scripted
// steps expect. Both uses must share the constant, or the requests would find no matching step.
const char* const kInfoPath = "/wa/XMLRPC/accountInfo";
const char* const kConfigPath = "/configurations/kit.plist";
// Only compared as a string, never fetched, so it needs no scripted step.
const char* const kFallbackPage = "http://www.fallback.example/home";

// Builds a step from what the request must be and what to answer. times is the number of matching
// requests that one step serves; a test that ends with allStepsUsed therefore fails if fewer
// arrive.
Step reply(const std::string& method, const std::string& target, int status, std::string body = {},
           HeaderList headers = {}, int times = 1) {
    return Step{.expect = {.method = method, .target = target},
                .reply = {.status = status, .headers = std::move(headers), .body = std::move(body)},
                .times = times};
}
// Expects the POST at the default account-information path. An endpoint named by a configuration
// needs a step of its own, as in ConfigurationNamesTheAccountInformationEndpoint.
Step xmlAnswer(const std::string& body, int status = 200) {
    return reply("POST", kInfoPath, status, body, {{"Content-Type", "text/xml"}});
}
Step plistAt(const std::string& target, const std::string& body, int times = 1) {
    return reply("GET", target, 200, body, {{"Content-Type", "text/xml"}}, times);
}
// A 404 for the configuration is not an error for the account: it goes on with the address from
// SELVARKIT_ACCOUNT_INFO_URL. The step is good for one download, so each new account that calls
// the service needs another.
Step noConfiguration() { return reply("GET", kConfigPath, 404); }
// The disk accepts the member's password for Documents: no public-folder shortcut.
Step documentsOpen() { return reply("HEAD", "/alice/Documents/", 200); }

// Sent with the 401 answers of the disk. A refused folder is scripted with times = 2 because the
// HEAD is expected again after the challenge.
const HeaderList kChallenge{{"WWW-Authenticate", "Basic realm=\"members\""}};

// Counts the callbacks and ignores which transaction they concern. The counters are plain ints
// without a lock, so they suit callbacks made on the thread that reads them.
class Delegate : public KVX_QZTransactionDelegate {
public:
    void transactionSuccessful(const std::shared_ptr<KVX_QZTransaction>&) override { ++successes; }
    void transactionHadError(const std::shared_ptr<KVX_QZTransaction>&) override { ++errors; }
    int successes = 0, errors = 0;
};

// Every test: a private user-defaults file whose preferred languages are French, then English
// (set before the class reads them), and the service settings pointed at the scripted server.
class QZAccountInfoTest : public ::testing::Test {
protected:
    // The order matters: the defaults file must be chosen before the languages are written, and
    // the languages written before initialize() runs. Otherwise the languages would go to another
    // file, or the class could start with a different list.
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        // An unset and an empty TMPDIR both lead to /tmp. mkdtemp replaces the six X characters in
        // place, so the pattern has to be a writable string, and it holds the real directory name
        // afterwards.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/selvarkit-info-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern.data()));
        dir_ = pattern;
        env_.emplace_back(std::make_unique<ScopedEnv>("SELVARKIT_DEFAULTS", (dir_ / "defaults.plist").string()));
        // The mix is deliberate: a code and a full name. "fr" is kept as it is, while "English"
        // also yields its code, which gives the "fr, en, English" that later tests expect.
        ASSERT_TRUE(KVX_UserDefaults::standardUserDefaults()->setObject(
            KVX_Value(KVX_Value::Array{KVX_Value("fr"), KVX_Value("English")}), "HollinLanguages"));
        KVX_QZMemberAccount::initialize();
        pointSettingsAt(server_);
        env_.emplace_back(std::make_unique<ScopedEnv>("SELVARKIT_SIGN_UP_URL", kFallbackPage));
    }
    // One variable may be overridden several times in a test, since pointSettingsAt adds to the
    // list instead of replacing entries. Unwinding from the back lets each override uncover the
    // one before it; the order in which a vector destroys its elements could not be relied on for
    // that.
    void TearDown() override {
        while (!env_.empty()) env_.pop_back();  // the latest override first
        // The error_code overload keeps a failed removal from throwing out of TearDown; a leftover
        // directory does not fail the test.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // Stacks three more overrides on top of any earlier ones, so the server given last is the one
    // in use. The disk gets the bare base URL because the member's folders, such as
    // /alice/Documents/, are appended to it.
    void pointSettingsAt(const ScriptedServer& server) {
        env_.emplace_back(std::make_unique<ScopedEnv>("SELVARKIT_CONFIGURATION_URL", server.url(kConfigPath)));
        env_.emplace_back(std::make_unique<ScopedEnv>("SELVARKIT_ACCOUNT_INFO_URL", server.url(kInfoPath)));
        env_.emplace_back(std::make_unique<ScopedEnv>("SELVARKIT_DISK_URL", server.baseURL()));
    }
    // A new account on each call, so nothing read by an earlier one carries over. Synchronous mode
    // means the transaction a query returns is already finished, and its state and result can be
    // checked at once.
    std::shared_ptr<KVX_QZMemberAccount> alice(std::optional<std::string> password = "alice-secret") {
        auto account = KVX_QZMemberAccount::accountWithName("alice", password, "PhotoTool1");
        account->setIsSynchronous(true);
        return account;
    }
    // Copies the matching requests in the order they arrived, which is what lets the tests speak
    // of the first POST or the last HEAD. It looks at the fixture's server only, not at servers a
    // test creates itself.
    std::vector<ReceivedRequest> requestsWithMethod(const std::string& method) const {
        std::vector<ReceivedRequest> out;
        for (auto& r : server_.requests())
            if (r.method == method) out.push_back(r);
        return out;
    }

    fs::path dir_;
    // Held by pointer so that the vector can grow without moving or destroying an override that is
    // in force.
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    ScriptedServer server_;
};

TEST_F(QZAccountInfoTest, QueryPostsTheXMLRPCCallWithItsHeaders) {
    // One configuration answer for two queries: the second query must reuse what the first one
    // read, and the GET count further down checks it.
    server_.add(noConfiguration());
    server_.add(xmlAnswer(methodResponse(member("daysLeftUntilExpiration", "<int>42</int>"))));
    server_.add(xmlAnswer(methodResponse(member("upgradeURL", "<string>http://up.example/</string>"))));
    // The password holds characters that need escaping in XML and some that must pass unchanged.
    // In the body below, < & and the double quote become entities, while the two UTF-8 bytes of
    // the accented letter and the apostrophe stay as they are.
    auto account = KVX_QZMemberAccount::accountWithName("alice", "p<&\"\xC3\xA9'", "PhotoTool1");
    account->setIsSynchronous(true);

    auto days = account->daysLeftUntilExpiration();
    ASSERT_TRUE(days);
    EXPECT_EQ(days->transactionState(), kQZTransactionStateSucceeded);
    EXPECT_EQ(render(days->result()), "42");
    auto upgrade = account->canUpgradeAccount();
    ASSERT_TRUE(upgrade);
    // canUpgradeAccount has no key of its own in the protocol: it asks for upgradeURL and turns a
    // non-empty address into 1.
    EXPECT_EQ(render(upgrade->result()), "1");
    EXPECT_TRUE(server_.allStepsUsed()) << server_.problems();
    EXPECT_EQ(requestsWithMethod("GET").size(), 1u) << "the configuration is read once per account";

    auto posts = requestsWithMethod("POST");
    ASSERT_EQ(posts.size(), 2u);
    const auto& post = posts[0];
    EXPECT_EQ(post.target, kInfoPath);
    EXPECT_EQ(post.header("Accept-Language"), "fr, en, English");
    EXPECT_EQ(post.header("x-qz-format-version"), "1");
    EXPECT_EQ(post.header("Content-Type"), "text/xml");
    EXPECT_TRUE(post.header("User-Agent").value_or("").starts_with("SelvarKit/KVX-5 (")) << post.head;
    EXPECT_FALSE(post.header("Authorization")) << "the credentials travel in the body only";
    // Compared byte for byte, line breaks included. The three parameters go by position: member
    // name, password, then the key asked for, so their order is part of the call.
    EXPECT_EQ(post.body,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<methodCall>\n<methodName>accountInfo</methodName>\n"
              "<params>\n<param>\n<value><string>alice</string></value>\n</param>\n"
              "<param>\n<value><string>p&lt;&amp;&quot;\xC3\xA9'</string></value>\n</param>\n"
              "<param>\n<value>\n<string>daysLeftUntilExpiration</string>\n</value>\n</param>\n"
              "</params>\n</methodCall>");
    EXPECT_NE(posts[1].body.find("<string>upgradeURL</string>"), std::string::npos)
        << "canUpgrade asks for the upgrade page: " << posts[1].body;
}

TEST_F(QZAccountInfoTest, AnswersAreReadForEachKeyAndShape) {
    struct Case {
        const char* name;
        const char* key;
        std::string answer;
        std::string expected;
    };
    // The same kind of answer as the compact one, but with line breaks and indentation between the
    // tags. That white space must not show up as extra services or spoil the search for the
    // member.
    const std::string pretty =
        "<?xml version=\"1.0\"?>\n<methodResponse>\n  <params>\n    <param>\n      <value>\n        <struct>\n"
        "          <member>\n            <name>servicesAvailable</name>\n            <value>\n              <array>\n"
        "                <value><string>Kofra</string></value>\n                <value><string>Email</string></value>\n"
        "              </array>\n            </value>\n          </member>\n        </struct>\n      </value>\n"
        "    </param>\n  </params>\n</methodResponse>\n";
    // For days, a number below zero is raised to 0, so -3 reads as expired, and -1 is kept for a
    // value that cannot be read: "abc", an empty int or an i4 element. For services, a member that
    // is not an array gives no result at all. In "first known member wins", colour is skipped, 7
    // is taken and the later 8 is ignored.
    const Case cases[] = {
        {"services in order", KVX_kQZServicesAvailable,
         methodResponse(member("servicesAvailable", stringArray({"Kofra", "Email", "WebHosting"}))),
         "['Kofra','Email','WebHosting']"},
        {"services, indented answer", KVX_kQZServicesAvailable, pretty, "['Kofra','Email']"},
        {"services without an array", KVX_kQZServicesAvailable,
         methodResponse(member("servicesAvailable", "<string>Kofra</string>")), "none"},
        {"days", KVX_kQZDaysLeftUntilExpiration, methodResponse(member("daysLeftUntilExpiration", "<int>42</int>")), "42"},
        {"days expired", KVX_kQZDaysLeftUntilExpiration, methodResponse(member("daysLeftUntilExpiration", "<int>-3</int>")), "0"},
        {"days zero", KVX_kQZDaysLeftUntilExpiration, methodResponse(member("daysLeftUntilExpiration", "<int>0</int>")), "0"},
        {"days not a number", KVX_kQZDaysLeftUntilExpiration, methodResponse(member("daysLeftUntilExpiration", "<int>abc</int>")), "-1"},
        {"days empty", KVX_kQZDaysLeftUntilExpiration, methodResponse(member("daysLeftUntilExpiration", "<int></int>")), "-1"},
        {"days as another type", KVX_kQZDaysLeftUntilExpiration, methodResponse(member("daysLeftUntilExpiration", "<i4>9</i4>")), "-1"},
        {"upgrade offered", KVX_kQZCanUpgrade, methodResponse(member("upgradeURL", "<string>http://up.example/</string>")), "1"},
        {"upgrade not offered", KVX_kQZCanUpgrade, methodResponse(member("upgradeURL", "<string></string>")), "0"},
        {"upgrade, no member known", KVX_kQZCanUpgrade, methodResponse(member("colour", "<string>red</string>")), "0"},
        {"upgrade page", KVX_kQZUpgradeURL, methodResponse(member("upgradeURL", "<string>http://up.example/a?b=1&amp;c</string>")),
         "'http://up.example/a?b=1&c'"},
        {"first known member wins", KVX_kQZDaysLeftUntilExpiration,
         methodResponse(member("colour", "<string>red</string>") + member("daysLeftUntilExpiration", "<int>7</int>") +
                        member("daysLeftUntilExpiration", "<int>8</int>")),
         "7"},
        {"a fault has no result", KVX_kQZDaysLeftUntilExpiration, kFault, "none"},
        {"a fault to canUpgrade neither", KVX_kQZCanUpgrade, kFault, "none"},
        {"not XML", KVX_kQZDaysLeftUntilExpiration, "<methodResponse><params>", "none"},
    };
    // All cases share one account, so the configuration is scripted once, before the loop, and
    // each case adds just its own requests.
    server_.add(noConfiguration());
    auto account = alice();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the services query looks at the disk before calling the service, because of the
        // public-folder shortcut. An open Documents folder rules the shortcut out and lets the
        // POST go ahead; for other keys this step would remain unused and fail the final check.
        if (std::string(c.key) == KVX_kQZServicesAvailable) server_.add(documentsOpen());
        server_.add(xmlAnswer(c.answer));
        auto t = account->_queryAccountForKey(c.key, true, {});
        ASSERT_TRUE(t);
        // The raw answer counts as a result: an unreadable answer is still a success.
        EXPECT_EQ(t->transactionState(), kQZTransactionStateSucceeded);
        EXPECT_EQ(render(t->result()), c.expected);
    }
    EXPECT_TRUE(server_.allStepsUsed()) << server_.problems();
}

TEST_F(QZAccountInfoTest, UpgradeURLIsAURLOnlyWhenTheQuerySucceeds) {
    // The three POST answers serve the three calls below in the order they were added. A refused
    // query and an empty address both come back as no URL, so a caller cannot tell them apart from
    // the return value.
    server_.add(noConfiguration());
    server_.add(xmlAnswer(methodResponse(member("upgradeURL", "<string>http://up.example/upgrade</string>"))));
    server_.add(xmlAnswer(kFault, 401));
    server_.add(xmlAnswer(methodResponse(member("upgradeURL", "<string></string>"))));
    auto account = alice();
    account->setIsSynchronous(false);  // accountUpgradeURL is synchronous whatever the mode
    auto url = account->accountUpgradeURL();
    ASSERT_TRUE(url);
    EXPECT_EQ(url->absoluteString(), "http://up.example/upgrade");
    EXPECT_FALSE(account->accountUpgradeURL()) << "refused";
    EXPECT_FALSE(account->accountUpgradeURL()) << "empty";
    EXPECT_TRUE(server_.allStepsUsed()) << server_.problems();
}

TEST_F(QZAccountInfoTest, RefusalsAndFailuresReachTheTransactionAndValidateCredentials) {
    struct Case {
        const char* name;
        std::vector<Step> steps;  // after the configuration
        int32_t state, errorType, verdict;
    };
    // state and errorType describe the plain query, verdict is what validateCredentials makes of
    // the same answer: 1 for accepted, 101 for refused, 100 when the outcome says nothing about
    // the password. A disk that opens Documents does not turn a 401 into 1; with status 500 or a
    // fault the verdict stays 100.
    const Case cases[] = {
        {"valid", {xmlAnswer(methodResponse(member("daysLeftUntilExpiration", "<int>42</int>")))},
         kQZTransactionStateSucceeded, kQZErrorTypeNone, 1},
        {"refused, and refused on the disk too",
         {xmlAnswer(kFault, 401), reply("HEAD", "/alice/Documents/", 401, {}, kChallenge, 2),
          reply("HEAD", "/alice/Public/", 401, {}, kChallenge, 2)},
         kQZTransactionStateFailed, kQZErrorTypeUnauthorized, 101},
        {"refused, but the disk opens Documents",
         {xmlAnswer(kFault, 401), documentsOpen()}, kQZTransactionStateFailed, kQZErrorTypeUnauthorized, 101},
        {"server error", {xmlAnswer("", 500), documentsOpen()}, kQZTransactionStateFailed, kQZErrorTypeOther, 100},
        {"a fault: answered, but no result", {xmlAnswer(kFault), documentsOpen()},
         kQZTransactionStateSucceeded, kQZErrorTypeNone, 100},
    };
    // Each case has its own server and account, so unused steps cannot leak into the next one. The
    // settings still name the last server after the loop, when it is gone, so no request may be
    // made there.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        pointSettingsAt(server);
        server.add(noConfiguration());
        for (const auto& step : c.steps) server.add(step);
        auto account = alice();
        auto t = account->daysLeftUntilExpiration();
        ASSERT_TRUE(t);
        EXPECT_EQ(t->transactionState(), c.state);
        EXPECT_EQ(t->errorType(), c.errorType);
        // The first query has used up the POST step, while the HEAD steps are still waiting for
        // validateCredentials. Adding the POST behind them works because steps are matched by
        // method and target, not by their place in the list.
        for (const auto& step : c.steps)
            if (step.expect.method == "POST") server.add(step);  // the same answer to validateCredentials
        EXPECT_EQ(account->validateCredentials(), c.verdict);
        EXPECT_TRUE(server.allStepsUsed()) << server.problems();
    }
}

// A member whose password opens only the Public folder (as the identity "public") is told that
// the online disk is its service, without any call to the account-information service.
TEST_F(QZAccountInfoTest, PublicFolderOnlyMemberGetsTheDiskWithoutACall) {
    // One full look at the disk is four HEAD requests: Documents is refused twice, then Public is
    // refused once and opens on the next try. The two Public steps share a target and are used in
    // the order added. The outcome is not remembered, so each call that looks at the disk needs
    // the whole set again.
    auto probes = [&] {
        server_.add(reply("HEAD", "/alice/Documents/", 401, {}, kChallenge, 2));
        server_.add(reply("HEAD", "/alice/Public/", 401, {}, kChallenge));
        server_.add(reply("HEAD", "/alice/Public/", 200));
    };
    auto account = alice();
    auto delegate = std::make_shared<Delegate>();
    account->setDelegate(delegate);

    probes();
    auto sync = account->servicesAvailableForAccount();
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->transactionState(), kQZTransactionStateSucceeded);
    // No request went to the information service, yet the transaction carries status 200 and a
    // normal result, so callers need no special case for it.
    EXPECT_EQ(sync->httpStatusCode(), 200);
    EXPECT_EQ(render(sync->result()), "['Kofra']");

    account->setIsSynchronous(false);
    probes();
    // The same shortcut in asynchronous mode. The transaction is complete when the call returns,
    // so the test reads the counters without waiting: one success from the synchronous call plus
    // one from this call makes 2. A tracked count of 0 shows that none is left registered as
    // running.
    auto async = account->servicesAvailableForAccount();
    ASSERT_TRUE(async);
    EXPECT_EQ(delegate->successes, 2) << "told at once, before the call returned, both ways";
    EXPECT_EQ(delegate->errors, 0);
    EXPECT_EQ(render(async->result()), "['Kofra']");
    EXPECT_EQ(KVX_QZTransaction::_trackedCount(), 0u);

    EXPECT_TRUE(requestsWithMethod("POST").empty());
    EXPECT_TRUE(requestsWithMethod("GET").empty()) << "not even the configuration";
    EXPECT_TRUE(server_.allStepsUsed()) << server_.problems();
    auto heads = requestsWithMethod("HEAD");
    ASSERT_FALSE(heads.empty());
    // The last HEAD is the one that opened Public. It carries the identity "public" with the
    // member's own password, not the name alice.
    EXPECT_EQ(heads.back().header("Authorization"), "Basic " + KVX_base64Encode("public:alice-secret"));

    // validateCredentials does call the service, so this account now needs its configuration for
    // the first time. The service answers 401, but Public opens afterwards and the verdict is 1,
    // where the same 401 with both folders closed gives 101.
    server_.add(noConfiguration());
    server_.add(xmlAnswer(kFault, 401));
    probes();
    EXPECT_EQ(account->validateCredentials(), 1) << "the disk's Public folder counts as valid";
    EXPECT_TRUE(server_.allStepsUsed()) << server_.problems();
}

// Two threads asking one new account at once make its information session once: the second
// waits for the first one's (slow) configuration download instead of starting its own.
TEST_F(QZAccountInfoTest, ConcurrentFirstQueriesReadTheConfigurationOnce) {
    // The delay keeps the first download running long enough for the other thread to reach the
    // same point. With an instant answer the threads might simply run one after the other and the
    // test would prove little.
    Step slowConfiguration = noConfiguration();
    slowConfiguration.behaviour.delay = std::chrono::milliseconds(300);
    server_.add(slowConfiguration);
    // Both threads still send their own query, hence times = 2; only the configuration is shared.
    server_.add(reply("POST", kInfoPath, 200, methodResponse(member("daysLeftUntilExpiration", "<int>42</int>")),
                      {{"Content-Type", "text/xml"}}, 2));
    auto account = alice();
    // Each thread writes its own element and the test reads them after both joins, so no lock is
    // needed.
    std::string results[2];
    std::vector<std::thread> threads;
    for (auto& result : results)
        threads.emplace_back([&account, &result] {
            auto t = account->daysLeftUntilExpiration();
            result = t ? render(t->result()) : "no transaction";
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(results[0], "42");
    EXPECT_EQ(results[1], "42");
    EXPECT_EQ(requestsWithMethod("GET").size(), 1u);
    EXPECT_TRUE(server_.allStepsUsed()) << server_.problems();
}

TEST_F(QZAccountInfoTest, ConfigurationRedirectionsAreFollowedAtMostTenTimes) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        size_t fetches;
        std::string marker;  // the "name" of the configuration answered; "none" for none
    };
    // Every configuration carries its own name, so the test can tell which one of a chain was
    // finally returned. next is a path on the scripted server and is made absolute here.
    auto config = [&](const std::string& name, const std::optional<std::string>& next) {
        return plist(plistString("name", name) + (next ? plistString("configurationURL", server_.url(*next)) : ""));
    };
    // In the loop the downloads alternate a, b, a, b, so the tenth and last is b: five answers for
    // each file, and b is returned although it names a again. A file that names itself stops after
    // one download. A redirection that ends in a 404 gives nothing, not the file before it, while
    // one whose address cannot be parsed is ignored and the file itself is kept.
    const Case cases[] = {
        {"no redirection", {plistAt("/c/a.plist", config("a", std::nullopt))}, 1, "a"},
        {"a chain", {plistAt("/c/a.plist", config("a", "/c/b.plist")), plistAt("/c/b.plist", config("b", std::nullopt))}, 2, "b"},
        {"names itself", {plistAt("/c/a.plist", config("a", "/c/a.plist"))}, 1, "a"},
        {"a loop", {plistAt("/c/a.plist", config("a", "/c/b.plist"), 5), plistAt("/c/b.plist", config("b", "/c/a.plist"), 5)},
         10, "b"},
        {"redirected to nothing", {plistAt("/c/a.plist", config("a", "/c/gone.plist")), reply("GET", "/c/gone.plist", 404)},
         2, "none"},
        {"not a property list", {plistAt("/c/a.plist", "<html>hello</html>")}, 1, "none"},
        {"not a dictionary", {plistAt("/c/a.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>")}, 1, "none"},
        {"an unusable redirection", {plistAt("/c/a.plist", plist(plistString("name", "a") +
                                                                 plistString("configurationURL", "not a url")))},
         1, "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server keeps all requests of the test, so each case counts from where the one before
        // it stopped.
        size_t before = server_.requests().size();
        for (const auto& step : c.steps) server_.add(step);
        auto answer = KVX_QZMemberAccount::_fetchConfigsWithURL(KVX_URL::URLWithString(server_.url("/c/a.plist")));
        EXPECT_EQ(server_.requests().size() - before, c.fetches);
        EXPECT_EQ(answer ? answer->objectForKey("name").stringValue() : std::string("none"), c.marker);
        EXPECT_TRUE(server_.allStepsUsed()) << server_.problems();
    }
}

TEST_F(QZAccountInfoTest, ConfigurationNamesTheAccountInformationEndpoint) {
    // The endpoint the configuration names is on another server, over TLS, on its own port.
    ScriptedServer endpoint({}, ServerOptions{.tls = true});
    // Makes the endpoint's own certificate acceptable to the TLS library. It has to be set before
    // the first connection to the endpoint, and it stays in force until the end of the test.
    ScopedEnv trust("SSL_CERT_FILE", endpoint.certificateFile());
    // Two downloads lead to the endpoint: the first file only redirects, the second names
    // accountInfoURL. The query then goes there and not to the address in
    // SELVARKIT_ACCOUNT_INFO_URL, for which no POST is scripted.
    server_.add(plistAt(kConfigPath, plist(plistString("configurationURL", server_.url("/configurations/current.plist")))));
    server_.add(plistAt("/configurations/current.plist",
                        plist(plistString("accountInfoURL", endpoint.httpsURL("/other/XMLRPC/accountInfo")))));
    endpoint.add(Step{.expect = {.method = "POST", .target = "/other/XMLRPC/accountInfo"},
                      .reply = {.body = methodResponse(member("daysLeftUntilExpiration", "<int>5</int>"))}});
    auto account = alice();
    auto t = account->daysLeftUntilExpiration();
    ASSERT_TRUE(t);
    EXPECT_EQ(render(t->result()), "5");
    ASSERT_TRUE(account->_infoURL());
    EXPECT_EQ(account->_infoURL()->absoluteString(), endpoint.httpsURL("/other/XMLRPC/accountInfo"));
    EXPECT_TRUE(endpoint.allStepsUsed()) << endpoint.problems();
    ASSERT_EQ(endpoint.requests().size(), 1u);
    EXPECT_TRUE(endpoint.requests()[0].tls);
    EXPECT_TRUE(server_.allStepsUsed()) << server_.problems();
}

// The password goes in the body: a configuration (fetched over plain http) may not send it
// anywhere in the clear.
TEST_F(QZAccountInfoTest, AConfiguredEndpointWithoutTLSIsIgnored) {
    // Has no steps, because no request may reach it; the answer with 3 days is scripted on the
    // default server instead, so the value itself shows which endpoint was used.
    ScriptedServer elsewhere;
    server_.add(plistAt(kConfigPath, plist(plistString("accountInfoURL", elsewhere.url(kInfoPath)))));
    server_.add(xmlAnswer(methodResponse(member("daysLeftUntilExpiration", "<int>3</int>"))));
    KVX_LogCapture log;
    auto t = alice()->daysLeftUntilExpiration();
    ASSERT_TRUE(t);
    EXPECT_EQ(render(t->result()), "3") << "answered by the default endpoint";
    EXPECT_TRUE(elsewhere.requests().empty());
    EXPECT_EQ(log.count("accountInfoURL is not an https URL"), 1u);
    EXPECT_EQ(log.count("127.0.0.1"), 0u) << "the URL is not logged";
    EXPECT_TRUE(server_.allStepsUsed()) << server_.problems();
}

TEST_F(QZAccountInfoTest, SignUpPageFollowsThePreferredLanguages) {
    EXPECT_EQ(KVX_QZMemberAccount::_languages(), (std::vector<std::string>{"fr", "en", "English"}));
    EXPECT_EQ(KVX_QZMemberAccount::_languageString(), "fr, en, English");

    const KVX_Dictionary both{{"en", "http://s.example/en"}, {"fr", "http://s.example/fr"}};
    const KVX_Dictionary frenchOnly{{"fr", "http://s.example/fr"}};
    const KVX_Dictionary badFrench{{"en", "http://s.example/en"}, {"fr", "not a url"}};
    struct Case {
        const char* name;
        std::vector<std::string> languages;
        const KVX_Dictionary& pages;
        std::string expected;
    };
    // The languages are tried in order, each cut to its part before the hyphen, and English is the
    // last resort: "de" has no page and takes "en". With only a French page, "de" gets none, since
    // a page in some other language is not offered.
    const Case cases[] = {
        {"first preferred wins", {"fr", "en"}, both, "http://s.example/fr"},
        {"order of preference", {"en", "fr"}, both, "http://s.example/en"},
        {"none preferred: English", {"de"}, both, "http://s.example/en"},
        {"locale cut to its language", {"fr-CA"}, both, "http://s.example/fr"},
        {"no English either", {"de"}, frenchOnly, "none"},
        {"an unreadable entry falls back to English", {"fr", "en"}, badFrench, "http://s.example/en"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = KVX_QZMemberAccount::_signUpPageForLanguages(c.pages, c.languages);
        EXPECT_EQ(page ? page->absoluteString() : std::string("none"), c.expected);
    }

    // Through the configuration, in this process's languages (French first).
    server_.add(plistAt(kConfigPath, plist("<key>signUpURL</key><dict>" + plistString("en", "http://s.example/en") +
                                           plistString("fr", "http://s.example/fr") + "</dict>")));
    auto page = KVX_QZMemberAccount::signUpURL();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->absoluteString(), "http://s.example/fr");
    // signUpURL belongs to no account and keeps nothing between calls: the second call downloads
    // again, gets the 404 and must not return the French page found before.
    server_.add(noConfiguration());
    page = KVX_QZMemberAccount::signUpURL();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->absoluteString(), kFallbackPage) << "without a configuration, the fallback page";
    EXPECT_TRUE(server_.allStepsUsed()) << server_.problems();
}

TEST_F(QZAccountInfoTest, LanguageListFormatsNamesCodesAndLocales) {
    struct Case {
        const char* name;
        KVX_Value stored;
        std::vector<std::string> expected;
    };
    using A = KVX_Value::Array;
    // A known name is preceded by its code, so Japanese gives "ja" and "Japanese". In a locale
    // only the first underscore becomes a hyphen: zh_Hant_TW turns into zh-Hant_TW. An unknown
    // name stays without a code, an entry that is not a string, such as 12, is dropped, and a
    // missing or empty list counts as "en".
    const Case cases[] = {
        {"missing", KVX_Value(), {"en"}},
        {"empty", KVX_Value(A{}), {"en"}},
        {"names add their code", KVX_Value(A{KVX_Value("English"), KVX_Value("Japanese")}),
         {"en", "English", "ja", "Japanese"}},
        {"codes and locales", KVX_Value(A{KVX_Value("fr"), KVX_Value("en_GB"), KVX_Value("zh_Hant_TW")}),
         {"fr", "en-GB", "zh-Hant_TW"}},
        {"unknown names stay", KVX_Value(A{KVX_Value("Klingon"), KVX_Value(12)}), {"Klingon"}},
    };
    auto defaults = KVX_UserDefaults::standardUserDefaults();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(defaults->setObject(c.stored, "HollinLanguages"));
        EXPECT_EQ(KVX_FormattedLanguageList(), c.expected);
    }
}

TEST_F(QZAccountInfoTest, PartnerSignUpPagesAreLookedUpByApplicationIdentifier) {
    const std::string general = "<key>signUpURL</key><dict>" + plistString("en", "http://s.example/en") + "</dict>";
    // Holds both the partner lookup address and the general pages. The general dictionary has
    // English only, so an expected address ending in "/en" means the general page was used, while
    // "-fr" can only come from a partner file.
    auto configuration = [&] {
        return plistAt(kConfigPath, plist(plistString("referralLookupURL", server_.url("/configurations/Referrals")) + general));
    };
    auto partner = [](const std::string& page) {
        return plist("<key>signUpURL</key><dict>" + plistString("en", page + "-en") + plistString("fr", page + "-fr") +
                     "</dict>");
    };
    struct Case {
        const char* name;
        std::optional<std::string> applicationID;
        std::optional<std::string> partnerFile;  // the file asked for, or none when none may be
        std::optional<std::string> partnerAnswer;  // none: 404
        std::string expected;
    };
    // The folder is the first letter in upper case, so abc.tool is sought under A and Zed under Z;
    // 9tool goes to _Other. The file name keeps the identifier's own case. An identifier
    // containing slashes causes no lookup at all, because it would otherwise become part of the
    // path.
    const Case cases[] = {
        {"letter folder", "abc.tool", "/configurations/Referrals/A/abc.tool.plist", partner("http://p.example/abc"),
         "http://p.example/abc-fr"},
        {"upper-case letter", "Zed", "/configurations/Referrals/Z/Zed.plist", partner("http://p.example/zed"),
         "http://p.example/zed-fr"},
        {"not a letter", "9tool", "/configurations/Referrals/_Other/9tool.plist", partner("http://p.example/9"),
         "http://p.example/9-fr"},
        {"no partner file", "nobody", "/configurations/Referrals/N/nobody.plist", std::nullopt, "http://s.example/en"},
        {"no identifier", std::nullopt, std::nullopt, std::nullopt, "http://s.example/en"},
        {"empty identifier", "", std::nullopt, std::nullopt, "http://s.example/en"},
        {"an identifier that is a path", "a/../../secret", std::nullopt, std::nullopt, "http://s.example/en"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = server_.requests().size();
        server_.add(configuration());
        if (c.partnerFile) {
            if (c.partnerAnswer)
                server_.add(plistAt(*c.partnerFile, *c.partnerAnswer));
            else
                server_.add(reply("GET", *c.partnerFile, 404));
        }
        auto page = KVX_QZMemberAccount::signUpURLWithApplicationID(c.applicationID);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->absoluteString(), c.expected);
        // One download for the configuration and, if a partner file may be asked for, one more.
        // This also shows that a missing or unusable identifier stops the lookup before any
        // request.
        EXPECT_EQ(server_.requests().size() - before, c.partnerFile ? 2u : 1u);
        EXPECT_TRUE(server_.allStepsUsed()) << server_.problems();
    }
}

TEST_F(QZAccountInfoTest, PagesOpenInTheBrowserThroughTheOpener) {
    RecordingOpener opener;
    ScopedEnv useIt(KVX_kDocumentOpenerEnvironmentVariable, opener.path());
    server_.add(noConfiguration());
    server_.add(xmlAnswer(methodResponse(member("upgradeURL", "<string>http://up.example/upgrade?for=alice</string>"))));
    // In one call the account asks for the upgrade page and hands it to the opener. The address
    // must arrive as a single argument with its query string intact.
    alice()->upgradeAccount();
    auto args = opener.arguments();
    ASSERT_TRUE(args) << "the opener did not run";
    EXPECT_EQ(*args, std::vector<std::string>{"http://up.example/upgrade?for=alice"});
    EXPECT_TRUE(server_.allStepsUsed()) << server_.problems();

    // The recording opener is still configured here, so these refusals come from the address
    // itself and not from a program that cannot be started.
    for (const char* text : {"file:///etc/passwd", "javascript:alert(1)"})
        EXPECT_FALSE(KVX_QZMemberAccount::_openPageInDefaultBrowser(KVX_URL::URLWithString(text))) << text;
    EXPECT_FALSE(KVX_QZMemberAccount::_openPageInDefaultBrowser(nullptr));

    // Covers the override above until the end of the test. The http address passes the scheme
    // check, so the failure comes from starting the program. The message keeps the user name but
    // drops the password: "u:pw@" is logged as "u@".
    ScopedEnv missing(KVX_kDocumentOpenerEnvironmentVariable, "/nonexistent/opener");
    KVX_LogCapture log;
    EXPECT_FALSE(KVX_QZMemberAccount::_openPageInDefaultBrowser(KVX_URL::URLWithString("http://u:pw@s.example/x")));
    EXPECT_EQ(log.count("Could not open 'http://u@s.example/x' in browser using /nonexistent/opener"), 1u)
        << (log.lines().empty() ? "" : log.lines().back());
}

}  // namespace
