#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/URL.h"

namespace {

std::string orDash(const std::optional<std::string>& s) { return s ? "'" + *s + "'" : "-"; }

// One line per URL: scheme|user|password|host|port|path|query|fragment, "-" for none.
std::string render(const std::shared_ptr<KVX_URL>& url) {
    if (!url) return "none";
    return url->scheme() + "|" + orDash(url->user()) + "|" + orDash(url->password()) + "|" + url->host() +
           (url->hostIsIPLiteral() ? "(ip)" : "") + "|" + std::to_string(url->port()) + "|" + orDash(url->rawPath()) +
           "|" + orDash(url->query()) + "|" + orDash(url->fragment());
}

struct Case {
    const char* name;
    std::string_view text;
    const char* expected;
};

TEST(URLTest, ParsesPartsAsWritten) {
    const Case cases[] = {
        {"escapes stay in the path", "http://h/a%20b/c?x=1&y=%2F#frag", "http|-|-|h|0|'/a%20b/c'|'x=1&y=%2F'|'frag'"},
        {"user and password decoded", "https://u%40x:p%3Aw@host.example:8443/p;r",
         "https|'u@x'|'p:w'|host.example|8443|'/p;r'|-|-"},
        {"user without password", "http://u@h/", "http|'u'|-|h|0|'/'|-|-"},
        {"empty password", "http://u:@h/", "http|'u'|''|h|0|'/'|-|-"},
        {"IPv6 host without brackets", "http://[::1]:81/x", "http|-|-|::1(ip)|81|'/x'|-|-"},
        {"no path", "http://h", "http|-|-|h|0|-|-|-"},
        {"query without path", "http://h?q", "http|-|-|h|0|-|'q'|-"},
        {"empty query is a query", "http://h/a?", "http|-|-|h|0|'/a'|''|-"},
        {"empty port reads as 0", "http://h:/x", "http|-|-|h|0|'/x'|-|-"},
        {"highest port", "http://h:65535/", "http|-|-|h|65535|'/'|-|-"},
        {"leading zeros in the port", "http://h:000080/", "http|-|-|h|80|'/'|-|-"},
        {"relative reference", "/a/b?c", "|-|-||0|'/a/b'|'c'|-"},
        {"no authority", "mailto:x@y", "mailto|-|-||0|'x@y'|-|-"},
        {"case is kept", "HTTP://H/A", "HTTP|-|-|H|0|'/A'|-|-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render(KVX_URL::URLWithString(c.text)), c.expected);
    }
    auto url = KVX_URL::URLWithString("http://h/a%20b");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->absoluteString(), "http://h/a%20b");
    EXPECT_TRUE(url->isAbsolute());
}

TEST(URLTest, RefusesWhatMayNotStandInAURL) {
    const std::string_view cases[] = {
        "",
        "http://h/a b",
        "http://h/a\"b",
        "http://h/a<b>",
        "http://h/a|b",
        "http://h/a%zz",
        "http://h/a%2",
        "http://h/\xC3\xA9",
        "http://h/a\tb",
        "http://h/a\x7f",
        "http://h/a\r\nHost: evil",
        std::string_view("http://h/\0x", 11),
        "http://a@b@h/",
        "http://h/a#b#c",
        "http://h:65536/",
        "http://h:99999999999999999999/",
    };
    for (std::string_view text : cases) {
        SCOPED_TRACE(std::string(text));
        EXPECT_EQ(KVX_URL::URLWithString(text), nullptr);
    }
}

// The shortcut for a path on an origin makes exactly the URL that parsing the joined text makes,
// and leaves to the parser (none) whatever it cannot vouch for.
TEST(URLTest, PathOnOriginIsTheParsedJoin) {
    const auto origins = {"http://127.0.0.1:33773/", "https://host.example", "http://[::1]:8080/"};
    const struct {
        std::string_view reference;
        bool shortcut;
    } cases[] = {
        {"/", true},
        {"/dav/small/f0001.bin", true},
        {"/a%20b/c%2Fd;p=1,2/~x/", true},
        {"//double/slash", true},
        {"/a/../b/./c", true},
        {"/p?x=1&y=%2F/?z", true},
        {"/p?", true},
        {"/p#", true},
        {"/p?q#f?/:@", true},
        {"/!$&'()*+,;=:@-._~", true},
        {"/p#f#g", false},      // the parser refuses it
        {"/a%2", false},        // a cut escape
        {"/a%zz", false},       // not an escape
        {"/a b", false},        // white space is cleaned, elsewhere
        {"/a[1]", false},       // not in a path
        {"/caf\xc3\xa9", false},  // not ASCII
        {"relative", false},
        {"", false},
        {"?q", false},
    };
    for (const char* text : origins) {
        auto origin = KVX_URL::URLWithString(text);
        ASSERT_TRUE(origin) << text;
        std::string prefix = origin->absoluteString();
        if (prefix.ends_with('/')) prefix.pop_back();
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(text) + " + " + std::string(c.reference));
            auto shortcut = KVX_URL::URLWithPathOnOrigin(*origin, c.reference);
            EXPECT_EQ(shortcut != nullptr, c.shortcut);
            if (!shortcut) continue;
            auto parsed = KVX_URL::URLWithString(prefix + std::string(c.reference));
            EXPECT_EQ(render(shortcut), render(parsed));
            ASSERT_TRUE(parsed);
            EXPECT_EQ(shortcut->absoluteString(), parsed->absoluteString());
        }
    }
    // Only a bare origin takes the shortcut.
    for (const char* text : {"http://u@h/", "http://h/dir/", "http://h/?q", "http://h/#f", "mailto:x@h"}) {
        auto origin = KVX_URL::URLWithString(text);
        ASSERT_TRUE(origin) << text;
        EXPECT_EQ(KVX_URL::URLWithPathOnOrigin(*origin, "/p"), nullptr) << text;
    }
}

TEST(URLTest, ResolvesReferencesAgainstABase) {
    auto base = KVX_URL::URLWithString("http://u@h:8080/a/b/c?q#f");
    ASSERT_TRUE(base);
    const Case cases[] = {
        {"sibling", "d", "http://u@h:8080/a/b/d"},
        {"dot segments", "../d/./e", "http://u@h:8080/a/d/e"},
        {"absolute path", "/x%20y", "http://u@h:8080/x%20y"},
        {"query only", "?z", "http://u@h:8080/a/b/c?z"},
        {"fragment only", "#g", "http://u@h:8080/a/b/c?q#g"},
        {"network path", "//other/p", "http://other/p"},
        {"absolute URL", "https://s/p", "https://s/p"},
        {"above the root", "../../../../g", "http://u@h:8080/g"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto url = KVX_URL::URLWithString(c.text, *base);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->absoluteString(), c.expected);
    }
    auto resolved = KVX_URL::URLWithString("../d", *base);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(render(resolved), "http|'u'|-|h|8080|'/a/d'|-|-");

    // A reference that does not parse, an empty one and a relative base all give none.
    EXPECT_EQ(KVX_URL::URLWithString("/a b", *base), nullptr);
    EXPECT_EQ(KVX_URL::URLWithString("", *base), nullptr);
    auto relative = KVX_URL::URLWithString("/a/b");
    ASSERT_TRUE(relative);
    EXPECT_EQ(KVX_URL::URLWithString("c", *relative), nullptr);
}

}  // namespace
