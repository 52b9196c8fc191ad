#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/URLUtilities.h"

namespace {

struct TextCase {
    std::string_view input;
    std::string_view expected;
};

std::string text(const std::shared_ptr<KVX_URL>& url) { return url ? url->absoluteString() : "none"; }

std::string text(const std::optional<std::string>& s) { return s ? *s : "none"; }

std::shared_ptr<KVX_URL> url(std::string_view s) {
    auto u = KVX_URL::URLWithString(s);
    EXPECT_TRUE(u) << s;
    return u;
}

TEST(URLUtilitiesTest, HasKeyAnswersWhetherAValueIsStored) {
    KVX_Dictionary dict{{"a", KVX_Value(1)}, {"empty", KVX_Value("")}};
    EXPECT_TRUE(KVX_hasKey(dict, "a"));
    EXPECT_TRUE(KVX_hasKey(dict, "empty"));
    EXPECT_FALSE(KVX_hasKey(dict, "b"));
    dict.setObject(KVX_Value(), "a");
    EXPECT_FALSE(KVX_hasKey(dict, "a"));
}

TEST(URLUtilitiesTest, XMLQuotingReplacesTheFourSpecialCharacters) {
    const TextCase cases[] = {
        {"a<b & \"c\"", "a&lt;b &amp; &quot;c&quot;"},
        {"&x", "&amp;x"},
        {"<<", "&lt;&lt;"},
        {">\"&<", "&gt;&quot;&amp;&lt;"},
        {"it's", "it's"},
        {" \n\t x \r\n", " \n\t x \r\n"},
        {"&amp;", "&amp;amp;"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(KVX_stringByXMLQuoting(c.input), c.expected) << c.input;
}

TEST(URLUtilitiesTest, URLQuotingEscapesWhatAURLMayNotHoldAndTheQueryCharacters) {
    const TextCase cases[] = {
        {"/a b/c?d&e", "/a%20b/c%3Fd%26e"},
        {"/x%20y", "/x%2520y"},
        {"\xC3\xA9", "%C3%A9"},
        {"<>#\"{}|\\^[]`", "%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60"},
        {"\r\n\t\x7f", "%0D%0A%09%7F"},
        {"AZaz09-_.!~*'();/:@=+$,", "AZaz09-_.!~*'();/:@=+$,"},
        {"\xff\xfe", "%FF%FE"},  // not UTF-8, still escaped rather than passed through raw
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(KVX_stringByURLQuoting(c.input), c.expected) << c.input;
}

TEST(URLUtilitiesTest, URLUnquotingDecodesOrLeavesTheTextAlone) {
    const TextCase cases[] = {
        {"/a%20b", "/a b"},
        {"%C3%a9", "\xC3\xA9"},
        {"%2520", "%20"},
        {"a+b", "a+b"},
        {"/a%zz", "/a%zz"},
        {"/a%2", "/a%2"},
        {"100%", "100%"},
        {"%20%", "%20%"},      // one bad escape keeps even the good ones
        {"%C3", "%C3"},        // a lone lead byte
        {"%C0%AF", "%C0%AF"},  // overlong "/"
        {"%ED%A0%80", "%ED%A0%80"},  // a surrogate
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(KVX_stringByURLUnquoting(c.input), c.expected) << c.input;
}

TEST(URLUtilitiesTest, QuotingThenUnquotingGivesBackTheText) {
    std::string all;
    for (int c = 1; c < 128; ++c) all += static_cast<char>(c);
    const std::string samples[] = {all, "/Documents/r\xC3\xA9sum\xC3\xA9 100%.txt", "a?b=c&d=%41", "\xF0\x9F\x98\x80"};
    for (const auto& s : samples) EXPECT_EQ(KVX_stringByURLUnquoting(KVX_stringByURLQuoting(s)), s);
}

// "major|minor|type|encoding", "-" for an absent key.
std::string analysed(std::string_view contentType) {
    KVX_Dictionary d = KVX_mimeAnalysis(contentType);
    auto part = [&](const char* key) {
        const KVX_Value* v = d.find(key);
        return v ? v->description() : std::string("-");
    };
    EXPECT_LE(d.count(), 4u);
    return part(KVX_DAVMimeTypeMajorInfo) + "|" + part(KVX_DAVMimeTypeMinorInfo) + "|" + part(KVX_DAVMimeTypeInfo) +
           "|" + part(KVX_DAVStringEncodingInfo);
}

TEST(URLUtilitiesTest, MimeAnalysisSplitsTypeAndCharset) {
    const std::string utf8 = std::to_string(KVX_StringEncodingUTF8);
    const std::string latin1 = std::to_string(KVX_StringEncodingISOLatin1);
    const std::string invalid = std::to_string(KVX_StringEncodingInvalidId);
    const struct {
        std::string_view input;
        std::string expected;
    } cases[] = {
        {"text/xml; charset=\"utf-8\"", "text|xml|text/xml|" + utf8},
        {"text/html; Charset=ISO-8859-1", "text|html|text/html|" + latin1},
        {"text/plain; format=flowed", "text|plain|text/plain|-"},
        {"  text / xml ;charset = utf-8 ", "text|xml|text/xml|" + utf8},
        {"text/xml; charset=utf-8; charset=latin1", "text|xml|text/xml|" + latin1},
        {"text/xml; a=\"x;y\"; charset=utf-8", "text|xml|text/xml|" + utf8},
        {"text/xml; charset=klingon", "text|xml|text/xml|" + invalid},
        {"text/xml; charset=", "text|xml|text/xml|-"},
        {"text/xml; charset=\"\"", "text|xml|text/xml|-"},
        {"text/xml charset=utf-8", "text|xml charset=utf-8|text/xml charset=utf-8|-"},
        {"text", "text|-|-|-"},
        {"/xml", "-|xml|-|-"},
        {"", "-|-|-|-"},
        {"text/xml;", "text|xml|text/xml|-"},
    };
    for (const auto& c : cases) EXPECT_EQ(analysed(c.input), c.expected) << c.input;
}

TEST(URLUtilitiesTest, CharSetNamesMapBothWays) {
    EXPECT_EQ(KVX_encodingForIANACharSetName("UTF-8"), KVX_StringEncodingUTF8);
    EXPECT_EQ(KVX_encodingForIANACharSetName("utf-8"), KVX_StringEncodingUTF8);
    EXPECT_EQ(KVX_encodingForIANACharSetName("Latin1"), KVX_StringEncodingISOLatin1);
    EXPECT_EQ(KVX_encodingForIANACharSetName("US-ASCII"), KVX_StringEncodingASCII);
    EXPECT_EQ(KVX_encodingForIANACharSetName("utf-88"), KVX_StringEncodingInvalidId);
    EXPECT_EQ(KVX_encodingForIANACharSetName(""), KVX_StringEncodingInvalidId);
    EXPECT_EQ(text(KVX_IANACharSetNameFromEncoding(KVX_StringEncodingUTF8)), "utf-8");
    EXPECT_EQ(text(KVX_IANACharSetNameFromEncoding(KVX_StringEncodingISOLatin1)), "iso-8859-1");
    EXPECT_EQ(KVX_IANACharSetNameFromEncoding(KVX_StringEncodingInvalidId), std::nullopt);
    EXPECT_EQ(KVX_IANACharSetNameFromEncoding(12345), std::nullopt);
    // Every named encoding's canonical name leads back to it.
    for (KVX_StringEncoding e : {KVX_StringEncodingUTF8, KVX_StringEncodingASCII, KVX_StringEncodingISOLatin1,
                                 KVX_StringEncodingISOLatin2, KVX_StringEncodingISOLatin9,
                                 KVX_StringEncodingWindowsLatin1, KVX_StringEncodingMacRoman, KVX_StringEncodingUTF16,
                                 KVX_StringEncodingUTF16BE, KVX_StringEncodingUTF16LE, KVX_StringEncodingUTF32,
                                 KVX_StringEncodingShiftJIS, KVX_StringEncodingEUCJP, KVX_StringEncodingISO2022JP}) {
        auto name = KVX_IANACharSetNameFromEncoding(e);
        ASSERT_TRUE(name) << e;
        EXPECT_EQ(KVX_encodingForIANACharSetName(*name), e) << *name;
    }
}

TEST(URLUtilitiesTest, ClassicPortIsCaseSensitive) {
    EXPECT_EQ(KVX_classicPortForScheme("http"), 80);
    EXPECT_EQ(KVX_classicPortForScheme("https"), 443);
    EXPECT_EQ(KVX_classicPortForScheme("HTTP"), 0);
    EXPECT_EQ(KVX_classicPortForScheme("ftp"), 0);
    EXPECT_EQ(KVX_classicPortForScheme(""), 0);
}

TEST(URLUtilitiesTest, DirtyStringsAreTrimmedAndTheirSpacesEscaped) {
    const TextCase cases[] = {
        {"  http://h/a b\n", "http://h/a%20b"},
        {"\t\r\nhttp://h/ a  b \r\n", "http://h/%20a%20%20b"},
        {"http://h/a\"b", "none"},
        {"http://h/a\tb", "none"},
        {"http://h/\xC3\xA9", "none"},
        {"   ", "none"},
        {"", "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(text(KVX_URLWithDirtyString(c.input)), c.expected) << c.input;
}

TEST(URLUtilitiesTest, ServerStringsHaveWhatAURLMayNotHoldEscapedAfterTheAuthority) {
    const TextCase cases[] = {
        {"/w/[b].txt", "/w/%5Bb%5D.txt"},
        {" http://[::1]:8080/a\"b{c}|d^e`f<g>\\h\n", "http://[::1]:8080/a%22b%7Bc%7D%7Cd%5Ee%60f%3Cg%3E%5Ch"},
        {"/x/\xC3\xA9 t%20u?q=[1]", "/x/%C3%A9%20t%20u?q=%5B1%5D"},  // escapes kept, query too
        {"http://h/a b", "http://h/a%20b"},                         // what the dirty form takes anyway
        {"http://h{x}/a", "none"},                                    // a bad authority stays bad
        {"", "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(text(KVX_URLWithServerString(c.input)), c.expected) << c.input;
}

TEST(URLUtilitiesTest, RequestURIKeepsThePathAsEscaped) {
    const TextCase cases[] = {
        {"http://h/a%20b", "/a%20b"},
        {"http://h/a%20b?x=1", "/a%20b?x=1"},  // never "/a%2520b?x=1"
        {"http://h/a?", "/a?"},
        {"http://u:p@h:81/a/b/#frag", "/a/b/"},
        {"http://h", "none"},
        {"http://h?x=1", "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(text(KVX_uri(*url(c.input))), c.expected) << c.input;
}

TEST(URLUtilitiesTest, UserNamesGoInAndComeOut) {
    const struct {
        const char* url;
        std::optional<std::string> name;
        const char* expected;
    } cases[] = {
        {"http://h/x", "a@b", "http://a%40b@h/x"},
        {"http://h/x", "a:b/c?d|e&f", "http://a%3Ab%2Fc%3Fd%7Ce&f@h/x"},
        {"http://h:8080/x?q", "j\xC3\xB6rg", "http://j%C3%B6rg@h:8080/x?q"},
        {"http://u@h/x", "", "http://h/x"},
        {"http://u:p@h/x", std::nullopt, "http://h/x"},
        {"http://old:pw@h/x", "new", "http://new@h/x"},  // replaced, not stacked
        {"mailto:x@y", "u", "mailto:x@y"},                // no "scheme://": unchanged
    };
    for (const auto& c : cases)
        EXPECT_EQ(text(KVX_URLWithUsername(url(c.url), c.name)), c.expected) << c.url << " + " << text(c.name);
    EXPECT_EQ(KVX_URLWithUsername(nullptr, "u"), nullptr);
}

TEST(URLUtilitiesTest, WithoutUsernameAndWithoutPassword) {
    const struct {
        const char* url;
        const char* withoutUsername;
        const char* withoutPassword;
    } cases[] = {
        {"http://u:p@h:8080/a%20b?x=1#f", "http://h:8080/a%20b?x=1", "http://u@h:8080/a%20b?x=1"},
        {"https://u%40x:p@h:443/", "https://h/", "https://u%40x@h/"},
        {"http://u@h", "http://h/", "http://u@h/"},
        {"http://u:p@[::1]:81/x", "http://[::1]:81/x", "http://u@[::1]:81/x"},
        {"http://h/x#f", "http://h/x#f", "http://h/x#f"},  // nothing to remove: the same URL
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto u = url(c.url);
        EXPECT_EQ(text(KVX_URLWithoutUsername(u)), c.withoutUsername);
        EXPECT_EQ(text(KVX_URLWithoutPassword(u)), c.withoutPassword);
    }
    auto plain = url("http://h/x");
    EXPECT_EQ(KVX_URLWithoutUsername(plain), plain);
    EXPECT_EQ(KVX_URLWithoutPassword(plain), plain);
}

TEST(URLUtilitiesTest, URLWithSchemeHostPortAndURI) {
    const struct {
        const char* scheme;
        const char* host;
        int32_t port;
        std::optional<std::string> uri;
        const char* expected;
    } cases[] = {
        {"http", "h", 80, "/a", "http://h/a"},
        {"http", "h", 8080, "/a", "http://h:8080/a"},
        {"https", "h", 443, std::nullopt, "https://h/"},
        {"https", "h", 80, std::nullopt, "https://h:80/"},
        {"http", "h", 0, "/a%20b?x=1", "http://h/a%20b?x=1"},
        {"http", "h", 65535, "/a b", "http://h:65535/a%20b"},
        {"http", "[::1]", 81, "/x", "http://[::1]:81/x"},
        {"http", "h", -1, "/a", "none"},
        {"http", "h", 65536, "/a", "none"},
        {"http", "h", 80, "/a\"b", "none"},
        {"http", "h", 80, "x", "none"},              // would read as host "hx"
        {"http", "h", 80, "@evil/", "none"},         // would make "h" a user name
        {"http", "h", 80, ":99/", "none"},           // would add a port
        {"http", "evil/h", 80, "/a", "none"},        // host holding a path
        {"http", "u@h", 80, "/a", "none"},           // host holding a user
        {"http", "::1", 80, "/a", "none"},           // IPv6 must come bracketed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(text(KVX_URLWithScheme(c.scheme, c.host, c.port, c.uri)), c.expected)
            << c.host << " " << c.port << " " << text(c.uri);
    }
}

TEST(URLUtilitiesTest, RemoveUserNameDropsTheFirstPathComponent) {
    const struct {
        std::optional<std::string> path;
        std::optional<std::string> expected;
    } cases[] = {
        {"/user/Documents/f", "/Documents/f"},
        {"user/x", "/x"},
        {"/user/", "/"},
        {"/user", "/user"},
        {"/", "/"},
        {"", ""},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(_removeUserName(c.path), c.expected) << text(c.path);
}

}  // namespace
