/*
 * Checks reading property lists, XML and binary, into KVX_Value and writing them back as XML.
 * Input is built by small helpers (xml wraps a body, binaryList lays out encoded objects), goes
 * through KVX_propertyListFromBytes, and is compared as the one-line text made by render. Refusals
 * are checked in both directions: a reader or writer that gives nothing must also fill in the
 * error string.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/PropertyList.h"

namespace {

// One line per value: {key=value,...} [a,b] "text" 12 1.5 true <6869> @seconds-since-1970.
std::string render(const KVX_Value& v) {
    switch (v.type()) {
        case KVX_Value::Type::None: return "none";
        case KVX_Value::Type::Bool: return *v.boolean() ? "true" : "false";
        case KVX_Value::Type::Integer: return std::to_string(*v.integer());
        // 17 significant digits identify a double exactly, and the trailing r keeps the real 2
        // ("2r") apart from the integer 2 ("2").
        case KVX_Value::Type::Real: {
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, "%.17g", *v.real());
            return std::string(buffer) + "r";
        }
        case KVX_Value::Type::String: return "\"" + *v.string() + "\"";
        case KVX_Value::Type::Data: return v.data()->description();
        case KVX_Value::Type::Date: {
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, "@%.6f", v.date()->timeIntervalSince1970());
            return buffer;
        }
        case KVX_Value::Type::Array: {
            std::string out = "[";
            for (const auto& item : *v.array()) out += (out.size() > 1 ? "," : "") + render(item);
            return out + "]";
        }
        case KVX_Value::Type::Dictionary: {
            std::string out = "{";
            for (const auto& [key, item] : *v.dictionary()) out += (out.size() > 1 ? "," : "") + key + "=" + render(item);
            return out + "}";
        }
        case KVX_Value::Type::Object: return "object";
    }
    return "?";
}

// The span only points into s, so the string must outlive its use; a temporary passed within the
// same call expression lives long enough.
std::span<const uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string parsed(const std::string& bytes) {
    std::string error;
    KVX_Value v = KVX_propertyListFromBytes(bytesOf(bytes), &error);
    return v ? render(v) : "error: " + error;
}

std::string xml(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">" + body + "</plist>";
}

// A binary property list from its objects (each the bytes of one object, references 'refSize'
// wide); object 0 is the top.
std::string binaryList(const std::vector<std::string>& objects, int refSize = 1) {
    // The layout is an 8-byte header, the objects, a table of 4-byte offsets, and a 32-byte
    // trailer: 6 zero bytes, the offset width, the reference width, then the object count, the top
    // index and the table's position in 8 bytes each. Numbers are big-endian. With a single
    // one-byte object, the object lies at 8, the table at 9, and the whole takes 9 + 4 + 32 = 45
    // bytes.
    std::string out = "bplist00";
    std::vector<uint64_t> offsets;
    for (const auto& object : objects) {
        offsets.push_back(out.size());
        out += object;
    }
    uint64_t table = out.size();
    auto be = [&](uint64_t v, int width) {
        for (int k = width - 1; k >= 0; --k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
    };
    for (uint64_t offset : offsets) be(offset, 4);
    out += std::string(6, '\0');
    out += static_cast<char>(4);
    out += static_cast<char>(refSize);
    be(objects.size(), 8);
    be(0, 8);
    be(table, 8);
    return out;
}

// Writes index big-endian; it serves for references and also for counts, integers and the bit
// patterns of reals. A value too wide for refSize loses its high bytes: ref(256) gives one zero
// byte.
std::string ref(uint64_t index, int refSize = 1) {
    std::string out;
    for (int k = refSize - 1; k >= 0; --k) out += static_cast<char>((index >> (8 * k)) & 0xFF);
    return out;
}

// The high half of the byte is the kind and the low half the count, where 15 says that the count
// follows. So marker(0xA, 3) is A3, while marker(0xA, 200) is AF 12 00 00 00 C8.
std::string marker(int kind, size_t count) {
    if (count < 15) return std::string(1, static_cast<char>((kind << 4) | count));
    // Larger counts follow as a 4-byte integer object.
    return std::string(1, static_cast<char>((kind << 4) | 0x0F)) + "\x12" + ref(count, 4);
}

std::string asciiString(const std::string& s) { return marker(0x5, s.size()) + s; }

// Copies the bits of the double and writes them high byte first; kind is the whole marker byte,
// 0x23 for a real and 0x33 for a date.
std::string realObject(int kind, double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return std::string(1, static_cast<char>(kind)) + ref(bits, 8);
}

// 2026-12-22 10:00:00 GMT.
constexpr double kSomeDate1970 = 1797933600.0;
// Binary lists count dates from the start of 2001 GMT, 978307200 seconds after 1970, so this comes
// to 819626400.
constexpr double kSomeDate2001 = kSomeDate1970 - 978307200.0;

}  // namespace

TEST(PropertyList, XMLValuesOfEveryKind) {
    struct Case {
        const char* name;
        std::string body;
        const char* expected;
    };
    // Dictionaries are rendered in key order, not document order: b, a, c is read and a, b, c is
    // expected.
    const Case cases[] = {
        {"dictionary",
         "<dict><key>b</key><string>x</string><key>a</key><integer>42</integer>"
         "<key>c</key><dict/></dict>",
         "{a=42,b=\"x\",c={}}"},
        {"array of scalars",
         "<array><true/><false/><integer>-7</integer><real>1.5</real><string></string></array>", "[true,false,-7,1.5r,\"\"]"},
        {"entities and UTF-8", "<string>a &amp; b &lt;c&gt; &#x41; \xc3\xa4</string>", "\"a & b <c> A \xc3\xa4\""},
        {"data", "<data>aGk=</data>", "<6869>"},
        {"date", "<date>2026-12-22T10:00:00Z</date>", "@1797933600.000000"},
        {"nested", "<dict><key>signUpURL</key><dict><key>en</key><string>http://a.example/</string></dict>"
                   "<key>list</key><array><array/></array></dict>",
         "{list=[[]],signUpURL={en=\"http://a.example/\"}}"},
        {"large integer", "<integer>9223372036854775807</integer>", "9223372036854775807"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parsed(xml(c.body)), c.expected);
    }
}

// The references in object 0 are three keys (1 to 3) and then their values (4, 5 and 11); object 5
// lists the array's items 6 to 10. Adding or moving an object therefore means renumbering the
// references.
TEST(PropertyList, BinaryValuesOfEveryKind) {
    // {"a": 5, "b": [true, "x", 2.5, date, <6869>], "n": -2}
    std::vector<std::string> objects = {
        marker(0xD, 3) + ref(1) + ref(2) + ref(3) + ref(4) + ref(5) + ref(11),
        asciiString("a"),
        asciiString("b"),
        asciiString("n"),
        "\x10\x05",
        marker(0xA, 5) + ref(6) + ref(7) + ref(8) + ref(9) + ref(10),
        "\x09",
        asciiString("x"),
        realObject(0x23, 2.5),
        realObject(0x33, kSomeDate2001),
        marker(0x4, 2) + "hi",
        std::string("\x13") + ref(static_cast<uint64_t>(-2), 8),
    };
    EXPECT_EQ(parsed(binaryList(objects)), "{a=5,b=[true,\"x\",2.5r,@1797933600.000000,<6869>],n=-2}");
}

// Hostile or broken bytes give none and a reason; none of them may crash or run away.
TEST(PropertyList, BrokenAndHostileInputIsRefused) {
    std::string deepXML;
    for (int i = 0; i < 100000; ++i) deepXML += "<array>";
    for (int i = 0; i < 100000; ++i) deepXML += "</array>";

    std::vector<std::string> deepBinary;  // 100000 arrays, each holding the next
    // References are 4 bytes wide here because indexes go up to 99999, more than two bytes can
    // hold; the last array is empty and ends the chain.
    for (uint64_t i = 0; i < 100000; ++i)
        deepBinary.push_back(i + 1 < 100000 ? marker(0xA, 1) + ref(i + 1, 4) : marker(0xA, 0));

    // Just 65 objects of at most three bytes, with no cycle among them, so detecting a list that
    // holds itself is not enough to stop this one.
    std::vector<std::string> laughs;  // each array holds the next one twice: 2^64 nodes unfolded
    for (uint64_t i = 0; i < 64; ++i) laughs.push_back(marker(0xA, 2) + ref(i + 1) + ref(i + 1));
    laughs.push_back(asciiString("x"));

    std::string badTrailer = binaryList({"\x09"});
    // The trailer ends in three 8-byte numbers, 24 bytes in all, so the byte 25 from the end is
    // the reference width.
    badTrailer[badTrailer.size() - 25] = 9;  // the object reference size

    struct Case {
        const char* name;
        std::string bytes;
    };
    // Literals holding a NUL are given an explicit length or joined from pieces, since a
    // std::string made from a bare pointer would stop at it. The UTF-16 key is big-endian: 00 61
    // is the a, 00 00 the NUL.
    const Case cases[] = {
        {"empty", ""},
        {"not a property list", "hello world"},
        {"unclosed XML", xml("<dict><key>a</key><string>x")},
        {"XML nested too deeply", xml(deepXML)},
        {"binary header only", "bplist00"},
        {"binary trailer with bad sizes", badTrailer},
        {"binary reference out of range", binaryList({marker(0xA, 1) + ref(7)})},
        {"binary list holding itself", binaryList({marker(0xA, 1) + ref(0)})},
        {"binary list nested too deeply", binaryList(deepBinary, 4)},
        {"binary list whose shared references explode", binaryList(laughs)},
        {"binary count beyond the data", binaryList({marker(0xA, 200)})},
        // libplist itself aborts on keys holding a NUL.
        {"XML with a NUL in a key", xml(std::string("<dict><key>a") + '\0' + "b</key><string>c</string></dict>")},
        {"binary key with a NUL", binaryList({marker(0xD, 1) + ref(1) + ref(2), asciiString(std::string("a\0b", 3)), "\x09"})},
        {"binary UTF-16 key with a NUL",
         binaryList({marker(0xD, 1) + ref(1) + ref(2), marker(0x6, 2) + std::string("\0a\0\0", 4), "\x09"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        KVX_Value v = KVX_propertyListFromBytes(bytesOf(c.bytes), &error);
        EXPECT_TRUE(v.isNone()) << render(v);
        EXPECT_FALSE(error.empty());
    }
    // Nesting up to the limit is fine; shared references within bounds are unfolded.
    std::string atLimit;
    for (int i = 0; i < KVX_kPropertyListMaxDepth; ++i) atLimit += "<array>";
    for (int i = 0; i < KVX_kPropertyListMaxDepth; ++i) atLimit += "</array>";
    EXPECT_FALSE(KVX_propertyListFromBytes(bytesOf(xml(atLimit))).isNone());
    EXPECT_EQ(parsed(binaryList({marker(0xA, 3) + ref(1) + ref(1) + ref(1), asciiString("en")})), "[\"en\",\"en\",\"en\"]");
}

TEST(PropertyList, XMLWrittenReadsBackTheSame) {
    KVX_Dictionary inner{{"empty array", KVX_Value(KVX_Value::Array{})}, {"empty dictionary", KVX_Value(KVX_Dictionary())}};
    // Covers the edges: markup characters in a key and in text, bytes that are not text, empty
    // containers, and the lowest int64, spelled as a subtraction because its digits without the
    // sign do not fit a signed 64-bit literal.
    KVX_Dictionary d{
        {"text", "a <b> & \"c\" \xc3\xa4\n\ttab"},
        {"int", int64_t(-9223372036854775807 - 1)},
        {"real", 0.1},
        {"flag", true},
        {"date", KVX_Date::dateWithTimeIntervalSince1970(kSomeDate1970)},
        {"data", KVX_Data::dataWithString(std::string("\0\1\xff", 3))},
        {"list", KVX_Value::Array{KVX_Value("x"), KVX_Value(int64_t(3)), KVX_Value(inner)}},
        {"k<&>", "key escaped"},
    };
    std::string error;
    auto text = KVX_XMLPropertyListFromValue(KVX_Value(d), &error);
    ASSERT_TRUE(text) << error;
    EXPECT_TRUE(text->starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")) << *text;
    KVX_Value back = KVX_propertyListFromBytes(bytesOf(*text), &error);
    // Comparing the rendered texts checks types as well as values; dates are compared to the
    // microsecond.
    EXPECT_EQ(render(back), render(KVX_Value(d))) << *text;
}

TEST(PropertyList, ValuesAPropertyListCannotHoldAreRefused) {
    std::string deep = "x";
    KVX_Value nested(deep);
    // The loop includes the limit itself, so the string ends up inside one array more than the
    // limit.
    for (int i = 0; i <= KVX_kPropertyListMaxDepth; ++i) nested = KVX_Value(KVX_Value::Array{nested});

    struct Case {
        const char* name;
        KVX_Value value;
    };
    // One bad value refuses the whole list, even when the items before it are fine. The date,
    // 4.0e9 seconds after 1970, falls in 2096.
    const Case cases[] = {
        {"none", KVX_Value()},
        {"none inside an array", KVX_Value(KVX_Value::Array{KVX_Value(1), KVX_Value()})},
        {"an object", KVX_Value(KVX_Value::Array{KVX_Value(KVX_Data::dataWithString("d")), KVX_Value(std::make_shared<KVX_Object>())})},
        {"a NUL in a string", KVX_Value(std::string("a\0b", 3))},
        {"a control character in a key", KVX_Value(KVX_Dictionary{{"a\x01", 1}})},
        {"a date past 2069", KVX_Value(KVX_Date::dateWithTimeIntervalSince1970(4.0e9))},
        {"nested too deeply", nested},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_EQ(KVX_XMLPropertyListFromValue(c.value, &error), std::nullopt);
        EXPECT_FALSE(error.empty());
    }
}
