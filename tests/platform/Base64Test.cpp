/*
 * Checks the encoder against a table of short inputs covering each padding length, then against
 * longer ones. Both std::string and byte vector arguments are exercised.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "platform/Base64.h"

TEST(Base64, EncodesAsRFC4648OnOneLine) {
    struct Case {
        const char* name;
        std::string input, expected;
    };
    // The last case gives its length, 5, because the leading zero byte would otherwise end the
    // literal at once.
    const std::array cases = {
        Case{"empty", "", ""},
        Case{"one byte", "f", "Zg=="},
        Case{"two bytes", "fo", "Zm8="},
        Case{"three bytes", "foo", "Zm9v"},
        Case{"four bytes", "foob", "Zm9vYg=="},
        Case{"five bytes", "fooba", "Zm9vYmE="},
        Case{"six bytes", "foobar", "Zm9vYmFy"},
        Case{"bytes that need + and /", std::string("\0\xff\xfe\xfb\xef", 5), "AP/+++8="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KVX_base64Encode(c.input), c.expected);
    }
}

// OpenSSL's filter breaks lines at 64 characters unless told not to.
TEST(Base64, LongInputHasNoLineBreaks) {
    // 100 bytes make 33 full groups and one of a single byte: 34 * 4 = 136 characters, so even one
    // line break would change the size.
    std::string text(100, 'x');
    std::string encoded = KVX_base64Encode(text);
    EXPECT_EQ(encoded.size(), 136u);
    EXPECT_EQ(encoded.find_first_of("\r\n"), std::string::npos);

    std::vector<uint8_t> bytes(3000, 0xfb);  // 0xfb 0xfb 0xfb encodes as "+/v7"
    std::string expected;
    for (int k = 0; k < 1000; ++k) expected += "+/v7";
    EXPECT_EQ(KVX_base64Encode(bytes), expected);
}
