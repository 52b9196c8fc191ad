#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <string>
#include <vector>

#include "platform/Log.h"
#include "platform/SystemFacts.h"
#include "support/FakeSystemTree.h"

namespace {

using kvxtest::FakeInterface;
using kvxtest::FakeSystemTree;

// ---- Primary Ethernet interface ----

struct InterfaceCase {
    const char* name;
    std::vector<FakeInterface> interfaces;
    std::vector<std::string> routes;  // empty: no route file at all
    const char* expected;             // the names found, joined with ","
};

TEST(SystemFactsTest, PrimaryEthernetInterface) {
    const FakeInterface lo{"lo", 772, "00:00:00:00:00:00", false, 1};
    const InterfaceCase cases[] = {
        {"DefaultRouteWins",
         {lo, {"eth0", 1, "02:00:00:00:00:01", true, 2}, {"wlan0", 1, "02:00:00:00:00:02", true, 3}},
         {"wlan0 00000000 0003 600 00000000", "eth0 0002A8C0 0001 100 00FFFFFF"},
         "wlan0"},
        {"LowestMetricDefaultRoute",
         {{"eth0", 1, "02:00:00:00:00:01", true, 2}, {"wlan0", 1, "02:00:00:00:00:02", true, 3}},
         {"eth0 00000000 0003 600 00000000", "wlan0 00000000 0003 100 00000000"},
         "wlan0"},
        {"RouteThatIsDownIgnored",
         {{"eth0", 1, "02:00:00:00:00:01", true, 2}, {"wlan0", 1, "02:00:00:00:00:02", true, 3}},
         {"wlan0 00000000 0002 100 00000000"},
         "eth0"},
        {"TunnelRouteFallsBackToLowestIndex",
         {{"tun0", 65534, "", false, 9}, {"eth1", 1, "02:00:00:00:00:02", true, 3},
          {"eth0", 1, "02:00:00:00:00:01", true, 2}},
         {"tun0 00000000 0001 50 00000000"},
         "eth0"},
        {"DeviceBackedBeforeVirtual",
         {{"docker0", 1, "02:42:00:00:00:01", false, 1}, {"enp3s0", 1, "02:00:00:00:00:01", true, 4}},
         {},
         "enp3s0"},
        {"LoopbackOnly", {lo}, {"lo 00000000 0001 0 00000000"}, ""},
        {"RouteNamingAPathOutsideIsIgnored",
         {{"eth0", 1, "02:00:00:00:00:01", true, 2}},
         {"../../escape 00000000 0003 0 00000000"},
         "eth0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystemTree tree;
        for (const auto& i : c.interfaces) tree.addInterface(i);
        if (!c.routes.empty()) tree.setRoutes(c.routes);
        // An Ethernet-looking directory reachable only through "..".
        FakeSystemTree::write(tree.root() / "sys/escape/type", "1\n");

        std::vector<std::string> names{"stale"};
        EXPECT_EQ(KVX_findPrimaryEthernetInterfaces(names, tree.source()), 0);
        std::string joined;
        for (const auto& n : names) joined += (joined.empty() ? "" : ",") + n;
        EXPECT_EQ(joined, c.expected);
    }
}

TEST(SystemFactsTest, UnreadableInterfaceDirectoryFails) {
    FakeSystemTree tree;
    std::filesystem::remove_all(tree.root() / "sys/class/net");
    std::vector<std::string> names;
    EXPECT_EQ(KVX_findPrimaryEthernetInterfaces(names, tree.source()), ENOENT);
    EXPECT_TRUE(names.empty());
}

TEST(SystemFactsTest, InterfaceHardwareAddress) {
    struct Case {
        const char* name;
        const char* interface;
        const char* fileText;  // null: no address file
        const char* expected;
    };
    const Case cases[] = {
        {"Plain", "eth0", "02:11:22:33:44:55", "02 11 22 33 44 55"},
        {"UpperCaseDigits", "eth0", "0A:BB:CC:DD:EE:FF", "0a bb cc dd ee ff"},
        {"TooShort", "eth0", "02:11:22:33:44", "(none)"},
        {"NotHex", "eth0", "02:11:22:33:44:zz", "(none)"},
        {"WrongSeparator", "eth0", "02-11-22-33-44-55", "(none)"},
        {"NoFile", "eth0", nullptr, "(none)"},
        {"DotDotName", "..", "02:11:22:33:44:55", "(none)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystemTree tree;
        if (c.fileText) FakeSystemTree::write(tree.root() / "sys/class/net" / c.interface / "address", c.fileText);
        auto address = KVX_interfaceHardwareAddress(c.interface, tree.source());
        std::string rendered = "(none)";
        if (address) {
            rendered.clear();
            for (uint8_t b : *address) {
                char piece[4];
                snprintf(piece, sizeof piece, "%02x ", b);
                rendered += piece;
            }
            rendered.pop_back();
        }
        EXPECT_EQ(rendered, c.expected);
    }
}

// ---- Login name and OS version ----

TEST(SystemFactsTest, LoginNameFoundWithoutControllingTerminal) {
    passwd* entry = getpwuid(getuid());
    if (!entry) GTEST_SKIP() << "the user id has no password entry here";
    auto login = KVX_processLoginName();
    ASSERT_TRUE(login.has_value());
    char terminalLogin[256];
    if (getlogin_r(terminalLogin, sizeof terminalLogin) == 0 && terminalLogin[0])
        EXPECT_EQ(*login, terminalLogin);
    else
        EXPECT_EQ(*login, entry->pw_name);
}

TEST(SystemFactsTest, DottedVersionFromRelease) {
    const std::pair<const char*, const char*> cases[] = {
        {"6.1.0-18-amd64", "6.1.0"}, {"5.15.0", "5.15.0"},   {"6.8", "6.8.0"},  {"4.19.112+", "4.19.112"},
        {"6.10.3.4", "6.10.3"},      {"6.", "6.0.0"},        {"7-rc1", "7.0.0"}, {"", "(none)"},
        {"linux-6.1", "(none)"},
    };
    for (const auto& [release, expected] : cases) {
        SCOPED_TRACE(release);
        EXPECT_EQ(KVX_dottedVersionFromRelease(release).value_or("(none)"), expected);
    }
    auto running = KVX_systemOSVersion();
    ASSERT_TRUE(running.has_value());
    EXPECT_TRUE(std::regex_match(*running, std::regex(R"(\d+\.\d+\.\d+)"))) << *running;
}

// ---- Proxy settings ----

std::string renderProxy(const KVX_Dictionary& settings, const char* enable, const char* host, const char* port,
                        const char* url, const char* credential) {
    if (!settings.objectForKey(enable).boolValue()) return "off";
    std::string out = settings.objectForKey(host).stringValue() + " " +
                      std::to_string(settings.objectForKey(port).integerValue()) + " " +
                      settings.objectForKey(url).stringValue();
    if (auto c = settings.objectForKey(credential).objectAs<KVX_ProxyCredential>())
        out += " as " + c->user() + "/" + c->password();
    return out;
}

std::string render(const std::optional<KVX_Dictionary>& settings) {
    if (!settings) return "(none)";
    std::string out = "http " + renderProxy(*settings, KVX_kProxiesHTTPEnable, KVX_kProxiesHTTPProxy,
                                            KVX_kProxiesHTTPPort, KVX_kProxiesHTTPProxyURL,
                                            KVX_kProxiesHTTPProxyCredential) +
                      "; https " +
                      renderProxy(*settings, KVX_kProxiesHTTPSEnable, KVX_kProxiesHTTPSProxy, KVX_kProxiesHTTPSPort,
                                  KVX_kProxiesHTTPSProxyURL, KVX_kProxiesHTTPSProxyCredential) +
                      "; except";
    KVX_Value list = settings->objectForKey(KVX_kProxiesExceptionsList);
    if (list.array())
        for (const auto& item : *list.array()) out += " " + item.stringValue();
    return out;
}

TEST(SystemFactsTest, ProxySettingsFromEnvironment) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        const char* expected;
    };
    const Case cases[] = {
        {"Nothing", {}, "(none)"},
        {"ExceptionsAlone", {{"no_proxy", "example.com"}}, "(none)"},
        {"HTTPOnly",
         {{"http_proxy", "http://proxy.example:3128"}},
         "http proxy.example 3128 http://proxy.example:3128; https off; except"},
        {"BareHostIsHTTP",
         {{"https_proxy", " proxy.example:8080 "}},
         "http off; https proxy.example 8080 http://proxy.example:8080; except"},
        {"CurlDefaultPorts",
         {{"http_proxy", "http://plain.example/"}, {"https_proxy", "https://secure.example"}},
         "http plain.example 1080 http://plain.example:1080; https secure.example 443 https://secure.example:443; "
         "except"},
        {"SocksAndUpperCaseScheme",
         {{"http_proxy", "socks5h://socks.example"}, {"https_proxy", "HTTP://Proxy.Example:1"}},
         "http socks.example 1080 socks5h://socks.example:1080; https Proxy.Example 1 http://Proxy.Example:1; "
         "except"},
        {"CredentialsLeaveTheURL",
         {{"http_proxy", "http://alice:s%40cret@proxy:3128"}, {"https_proxy", "http://bob@proxy:3128"}},
         "http proxy 3128 http://proxy:3128 as alice/s@cret; https proxy 3128 http://proxy:3128 as bob/; except"},
        {"IPv6Literal",
         {{"http_proxy", "http://[2001:db8::1]:3128"}},
         "http 2001:db8::1 3128 http://[2001:db8::1]:3128; https off; except"},
        {"UpperCaseNames",
         {{"HTTP_PROXY", "http://up:1"}, {"HTTPS_PROXY", "http://ups:2"}, {"NO_PROXY", "a.example"}},
         "http up 1 http://up:1; https ups 2 http://ups:2; except a.example"},
        {"LowerCaseWins",
         {{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:2"}, {"NO_PROXY", "up.example"},
          {"no_proxy", "low.example"}},
         "http low 2 http://low:2; https off; except low.example"},
        {"EmptyLowerCaseTurnsOff",
         {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", ""}, {"http_proxy", "http://low:2"}},
         "http low 2 http://low:2; https off; except"},
        {"CGIIgnoresUpperCaseHTTPProxy",
         {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://attacker:1"}, {"HTTPS_PROXY", "http://ups:2"}},
         "http off; https ups 2 http://ups:2; except"},
        {"CGIKeepsLowerCase",
         {{"REQUEST_METHOD", "GET"}, {"http_proxy", "http://low:2"}},
         "http low 2 http://low:2; https off; except"},
        {"ExceptionList",
         {{"http_proxy", "http://p:1"}, {"no_proxy", "localhost, .example.com,,10.0.0.1\t*"}},
         "http p 1 http://p:1; https off; except localhost .example.com 10.0.0.1 *"},
        {"UnsupportedSchemeIgnored", {{"http_proxy", "ftp://p:1"}}, "(none)"},
        {"NoHostIgnored", {{"http_proxy", "http://:3128"}}, "(none)"},
        {"NotAURLIgnored", {{"http_proxy", "http://bad host"}, {"https_proxy", "http://ok:1"}},
         "http off; https ok 1 http://ok:1; except"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render(KVX_systemProxySettings(kvxtest::environmentOnly(c.environment))), c.expected);
    }
}

TEST(SystemFactsTest, ProxyPasswordNeverDescribedNorLogged) {
    KVX_LogCapture log;
    auto settings = KVX_systemProxySettings(kvxtest::environmentOnly(
        {{"http_proxy", "http://alice:hunter2@proxy:3128"}, {"https_proxy", "gopher://bob:hunter3@proxy:1"}}));
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->description().find("hunter"), std::string::npos) << settings->description();
    EXPECT_NE(settings->description().find("alice"), std::string::npos);
    EXPECT_EQ(log.count("https_proxy"), 1u);
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("hunter"), std::string::npos) << line;
}

TEST(SystemFactsTest, ProxyRouteForURL) {
    auto settings = KVX_systemProxySettings(kvxtest::environmentOnly(
        {{"http_proxy", "http://plain:3128"},
         {"https_proxy", "http://u:p@tunnel:8080"},
         {"no_proxy", ".skip.example,Mixed.Example,10.1.2.3,[::2]"}}));
    ASSERT_TRUE(settings.has_value());
    const std::pair<const char*, const char*> cases[] = {
        {"http://server.example/", "http://plain:3128"},
        {"https://server.example/", "http://tunnel:8080 as u"},
        {"ftp://server.example/", "direct"},
        {"HTTP://server.example/", "direct"},
        {"http://skip.example/", "direct"},
        {"https://a.b.skip.example/", "direct"},
        {"http://noskip.example/", "http://plain:3128"},
        {"http://mixed.example./", "direct"},
        {"http://10.1.2.3:81/", "direct"},
        {"http://10.1.2.30/", "http://plain:3128"},
        {"http://[::2]/", "direct"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        auto url = KVX_URL::URLWithString(text);
        ASSERT_TRUE(url);
        auto route = KVX_proxyRouteForURL(*settings, *url);
        std::string rendered = route ? route->url : "direct";
        if (route && route->credential) rendered += " as " + route->credential->user();
        EXPECT_EQ(rendered, expected);
    }

    auto everything = KVX_systemProxySettings(kvxtest::environmentOnly({{"http_proxy", "p:1"}, {"no_proxy", "*"}}));
    ASSERT_TRUE(everything.has_value());
    EXPECT_FALSE(KVX_proxyRouteForURL(*everything, *KVX_URL::URLWithString("http://any.example/")));
}

}  // namespace
