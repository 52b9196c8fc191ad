/*
 * Checks which URLs go through a proxy, that the proxy settings are read once per process, and
 * that a run loop source is added to the loop's common modes. A proxy case hands a made-up
 * environment to readFrom, then has ask turn the returned verdict and the scheme flag written by
 * the call into one string to compare. The settings outlive a test, so the fixture resets them
 * before and after, and a second read inside a test counts only after another reset. The adder
 * test needs no settings and works on the current thread's run loop.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "dav/DAVProxies.h"
#include "platform/RunLoop.h"
#include "support/FakeSystemTree.h"

namespace {

// The settings are process-wide: every test starts and ends with none read.
class DAVProxiesTest : public ::testing::Test {
protected:
    void SetUp() override { _DAVResetProxiesSupportForTesting(); }
    void TearDown() override { _DAVResetProxiesSupportForTesting(); }

    static void readFrom(std::map<std::string, std::string> environment) {
        _DAVInitProxiesSupport(kvxtest::environmentOnly(std::move(environment)));
    }
    // The result joins both outputs of the call: for an http URL the flag starts as true, so
    // "proxy http" can come out only if the call wrote false into it.
    static std::string ask(const char* text) {
        auto url = KVX_URL::URLWithString(text);
        if (!url) return "bad URL";
        bool isHttps = url->scheme() != "https";  // the wrong answer, so a missed write shows
        bool use = _DAVUseProxyForURL(*url, isHttps);
        return std::string(use ? "proxy" : "direct") + (isHttps ? " https" : " http");
    }
};

TEST_F(DAVProxiesTest, UseProxyForURL) {
    readFrom({{"http_proxy", "http://proxy:3128"}, {"https_proxy", "http://proxy:3128"}, {"no_proxy", "skip.example"}});
    const std::pair<const char*, const char*> cases[] = {
        {"http://server.example/", "proxy http"},
        {"https://server.example/", "proxy https"},
        {"http://localhost/", "direct http"},
        {"https://localhost:8443/", "direct https"},
        {"https://127.0.0.1/", "direct https"},
        {"http://[::1]:8080/", "direct http"},
        {"https://printer.local./", "direct https"},
        {"http://printer.local/", "proxy http"},
        {"http://LOCALHOST/", "proxy http"},
        {"http://127.0.0.2/", "proxy http"},
        {"http://localhost.example/", "proxy http"},
        {"https://skip.example/", "direct https"},
        {"HTTPS://server.example/", "direct http"},
    };
    for (const auto& [url, expected] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(ask(url), expected);
    }
}

TEST_F(DAVProxiesTest, NoProxyForASchemeWithoutOne) {
    readFrom({{"http_proxy", "http://proxy:3128"}});
    EXPECT_EQ(ask("http://server.example/"), "proxy http");
    EXPECT_EQ(ask("https://server.example/"), "direct https");
}

TEST_F(DAVProxiesTest, WithoutSettingsNothingUsesAProxy) {
    EXPECT_EQ(ask("https://server.example/"), "direct https");  // not read at all
    // An exception list without a proxy makes no configuration, so the result is null rather than
    // an empty dictionary.
    readFrom({{"no_proxy", "example.com"}});
    EXPECT_EQ(_DAVProxiesConfiguration(), nullptr);
    EXPECT_EQ(ask("https://server.example/"), "direct https");
    EXPECT_EQ(ask("http://server.example/"), "direct http");
}

TEST_F(DAVProxiesTest, SettingsAreReadOnce) {
    readFrom({{"http_proxy", "http://first:1"}});
    readFrom({{"http_proxy", "http://second:2"}});
    auto conf = _DAVProxiesConfiguration();
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(conf->objectForKey(KVX_kProxiesHTTPProxy).stringValue(), "first");

    _DAVResetProxiesSupportForTesting();
    readFrom({{"http_proxy", "http://second:2"}});
    ASSERT_NE(_DAVProxiesConfiguration(), nullptr);
    EXPECT_EQ(_DAVProxiesConfiguration()->objectForKey(KVX_kProxiesHTTPProxy).stringValue(), "second");
}

TEST(DAVRunLoopAdderTest, AddsForTheCommonModes) {
    auto loop = KVX_RunLoop::currentRunLoop();
    const std::string otherMode = "DAVRunLoopAdderTestMode";
    loop->addCommonMode(otherMode);
    // An hour's interval keeps the timer from firing while its registrations are counted.
    auto timer = KVX_Timer::timerWithInterval(3600, false, [](KVX_Timer&) {});
    auto adder = KVX__DAVRunLoopAdder::adderWithRunLoopSource(timer);
    ASSERT_NE(adder, nullptr);
    adder->addRunLoopSource();
    EXPECT_EQ(loop->sourceCount(KVX_DefaultRunLoopMode), 1u);
    EXPECT_EQ(loop->sourceCount(otherMode), 1u);
    EXPECT_EQ(loop->sourceCount("NotACommonMode"), 0u);

    timer->invalidate();
    timer.reset();
    adder->addRunLoopSource();  // the source is gone: nothing to add
    EXPECT_EQ(loop->sourceCount(KVX_DefaultRunLoopMode), 0u);
    EXPECT_EQ(KVX__DAVRunLoopAdder::adderWithRunLoopSource(nullptr), nullptr);
}

}  // namespace
