/*
 * Checks how a login name and a primary Ethernet address become an identity text and a
 * 24-character encoded identifier, along with the hex, number and Base64 conversions. A fake
 * system tree stands in for the machine's interfaces, and the facts taken from it go to the
 * identity functions. The written helper folds return code and buffer into one string, so a single
 * comparison covers both.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "dav/DAVSourceIdentifier.h"
#include "support/FakeSystemTree.h"

namespace {

using kvxtest::FakeInterface;
using kvxtest::FakeSystemTree;

// "rc text" of a C-style writer.
template <class Writer>
std::string written(size_t size, Writer writer) {
    // The buffer has one byte more than the writer is told about, so a write past the end shows as
    // a changed last 'X'.
    std::vector<char> buffer(size + 1, 'X');
    int rc = writer(buffer.data(), size);
    EXPECT_EQ(buffer[size], 'X') << "wrote past the buffer";
    // A first byte still 'X' means the writer failed without touching the buffer; a failure that
    // stored an empty string reads "0 " instead.
    if (size > 0 && buffer[0] == 'X') return std::to_string(rc) + " (untouched)";
    return std::to_string(rc) + " " + std::string(buffer.data());
}

TEST(DAVSourceIdentifierTest, IdentityAndIdentifier) {
    struct Case {
        const char* name;
        std::optional<std::string> login;
        std::vector<FakeInterface> interfaces;
        bool registryReadable;
        const char* identity;
        const char* identifier;
    };
    const FakeInterface primary{"eth0", 1, "02:11:22:33:44:55", true, 2};
    // Having no Ethernet interface still succeeds, with twelve zeros as the address, whereas a
    // missing or empty login name or a missing registry fails with 0 and an empty buffer.
    const Case cases[] = {
        {"Member", "member", {primary}, true, "1 member:021122334455", "1 H1L5BXzZujNMOBljp3PzTQ=="},
        {"NoEthernetGivesZeros", "member", {{"lo", 772, "00:00:00:00:00:00"}}, true, "1 member:000000000000",
         "1 d+2BSOeDxwj/7nv42ALujg=="},
        {"NoLoginName", std::nullopt, {primary}, true, "0 ", "0 "},
        {"EmptyLoginName", "", {primary}, true, "0 ", "0 "},
        {"UnreadableRegistry", "member", {}, false, "0 ", "0 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystemTree tree;
        for (const auto& i : c.interfaces) tree.addInterface(i);
        if (!c.registryReadable) std::filesystem::remove_all(tree.root() / "sys/class/net");
        auto facts = tree.source(c.login);
        EXPECT_EQ(written(64, [&](char* out, size_t size) { return GenerateIDString(out, size, facts); }),
                  c.identity);
        EXPECT_EQ(written(32, [&](char* out, size_t size) { return KVX_GetEncodedSourceID(out, size, facts); }),
                  c.identifier);
        // Dropping the two characters "1 " or "0 " leaves the bare identifier, or the empty text
        // that value_or gives for no value.
        EXPECT_EQ(_encodedSourceId(facts).value_or(""), std::string(c.identifier).substr(2));
    }
}

TEST(DAVSourceIdentifierTest, BuffersTooSmallAreLeftEmpty) {
    FakeSystemTree tree;
    tree.addInterface({"eth0", 1, "02:11:22:33:44:55", true, 2});
    auto facts = tree.source("member");
    auto id = [&](char* out, size_t size) { return KVX_GetEncodedSourceID(out, size, facts); };
    auto identity = [&](char* out, size_t size) { return GenerateIDString(out, size, facts); };
    auto hex = [&](char* out, size_t size) { return PrimaryMACAddressFromSystem(out, size, facts); };
    // Each pair sits on either side of the exact fit, terminator included: 24 + 1 for the
    // identifier, 7 + 12 + 1 = 20 for "member:" and the address, 12 + 1 for the hex digits alone.
    EXPECT_EQ(written(24, id), "0 ");
    EXPECT_EQ(written(25, id), "1 H1L5BXzZujNMOBljp3PzTQ==");
    EXPECT_EQ(written(19, identity), "0 ");
    EXPECT_EQ(written(20, identity), "1 member:021122334455");
    EXPECT_EQ(written(12, hex), "0 ");
    EXPECT_EQ(written(13, hex), "1 021122334455");
    EXPECT_EQ(KVX_GetEncodedSourceID(nullptr, 32, facts), 0);
}

TEST(DAVSourceIdentifierTest, ProcessIdentifierIsComputedOnce) {
    const std::string& first = KVX__sourceId();
    EXPECT_EQ(&first, &KVX__sourceId());
    EXPECT_EQ(first, _encodedSourceId().value_or(""));
    // The real machine's facts are used here, so only the form is known: 16 bytes make six Base64
    // groups, the last padded with "==". Empty is allowed for a machine that yields no identifier.
    EXPECT_TRUE(first.empty() || (first.size() == 24 && first.ends_with("=="))) << first;
}

TEST(DAVSourceIdentifierTest, AddressAsHexStr) {
    const uint8_t address[6] = {0x02, 0x11, 0xa2, 0x3b, 0x00, 0xff};
    EXPECT_EQ(written(13, [&](char* out, size_t size) { return AddressAsHexStr(address, out, size); }),
              "1 0211a23b00ff");
    // Twelve digits need 13 bytes; with 12 the function refuses before writing anything.
    EXPECT_EQ(written(12, [&](char* out, size_t size) { return AddressAsHexStr(address, out, size); }),
              "0 (untouched)");
    EXPECT_EQ(written(13, [&](char* out, size_t size) { return AddressAsHexStr(nullptr, out, size); }),
              "0 (untouched)");
    EXPECT_EQ(AddressAsHexStr(address, nullptr, 13), 0);
}

TEST(DAVSourceIdentifierTest, Ltostr) {
    struct Case {
        long number;
        size_t size;
        int base;
        const char* expected;
    };
    // The number is padded with zeros to size - 1 digits: 5 in base 2 with size 5 gives "0101".
    // 256 needs three hex digits where two fit, size 1 has no room even for 0, and bases outside 2
    // to 36 and negative numbers are refused.
    const Case cases[] = {
        {10, 3, 16, "0a"}, {255, 3, 16, "ff"}, {0, 3, 16, "00"},      {5, 5, 2, "0101"},
        {35, 2, 36, "z"},  {99, 3, 10, "99"},  {256, 3, 16, "(none)"}, {0, 1, 10, "(none)"},
        {1, 3, 1, "(none)"}, {1, 3, 37, "(none)"}, {-1, 3, 10, "(none)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.number) + " size " + std::to_string(c.size) + " base " +
                     std::to_string(c.base));
        std::vector<char> buffer(c.size + 1, 'X');
        char* at = ltostr(c.number, buffer.data(), c.size, c.base);
        EXPECT_EQ(at ? std::string(at) : "(none)", c.expected);
        if (at) EXPECT_EQ(at, buffer.data());
        EXPECT_EQ(buffer[c.size], 'X');
    }
}

TEST(DAVSourceIdentifierTest, EncodeAsBase64) {
    // RFC 4648, section 10.
    const std::pair<const char*, const char*> cases[] = {
        {"", "0 (untouched)"},  {"f", "1 Zg=="},         {"fo", "1 Zm8="},         {"foo", "1 Zm9v"},
        {"foob", "1 Zm9vYg=="}, {"fooba", "1 Zm9vYmE="}, {"foobar", "1 Zm9vYmFy"}, {"\xff\xfe", "1 //4="},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(written(32, [&](char* out, size_t size) { return KVX_EncodeAsBase64(input, out, size); }),
                  expected);
    }
    EXPECT_EQ(written(32, [](char* out, size_t size) { return KVX_EncodeAsBase64(nullptr, out, size); }),
              "0 (untouched)");
    EXPECT_EQ(KVX_EncodeAsBase64("foo", nullptr, 32), 0);
    // The text and its terminator must fit.
    EXPECT_EQ(written(4, [](char* out, size_t size) { return KVX_EncodeAsBase64("foo", out, size); }),
              "0 (untouched)");
    EXPECT_EQ(written(5, [](char* out, size_t size) { return KVX_EncodeAsBase64("foo", out, size); }), "1 Zm9v");
    // The overload returning an optional reports empty input as no value, matching the 0 of the
    // buffer form.
    EXPECT_FALSE(KVX_EncodeAsBase64(std::string_view()).has_value());
}

TEST(DAVSourceIdentifierTest, HundredBytesAreOneLine) {
    const std::string text(100, 'a');
    char out[200];
    ASSERT_EQ(KVX_EncodeAsBase64(text.c_str(), out, sizeof out), 1);
    // 100 bytes make 34 groups of three, the last one partial, so 34 * 4 = 136 characters.
    EXPECT_EQ(std::strlen(out), 136u);
    EXPECT_EQ(std::strpbrk(out, "\r\n"), nullptr);
}

TEST(DAVSourceIdentifierTest, LongCredentialsAreEncodedWhole) {
    // The closing "!" would be missing if the input were cut. 5 + 1200 + 1 = 1206 bytes give 402
    // groups and 1608 characters.
    const std::string credentials = "user:" + std::string(1200, 'p') + "!";
    auto encoded = KVX_EncodeAsBase64(credentials);
    ASSERT_TRUE(encoded.has_value());
    ASSERT_EQ(encoded->size(), (credentials.size() + 2) / 3 * 4);
    EXPECT_EQ(encoded->find('\n'), std::string::npos);
    std::vector<unsigned char> decoded(encoded->size());
    int length = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(encoded->data()),
                                 static_cast<int>(encoded->size()));
    ASSERT_GE(length, static_cast<int>(credentials.size()));
    // EVP_DecodeBlock counts the padding's zero bytes too.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded.data()), credentials.size()), credentials);
}

}  // namespace
