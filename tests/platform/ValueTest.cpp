/*
 * Pins down how KVX_Value, KVX_Dictionary and KVX_Data behave as plain values: what absent input
 * becomes, how typed reads differ from converting ones, how values print, and how equality and
 * ordering tell them apart. Many tests walk a table of named cases in one loop, where SCOPED_TRACE
 * names the row that failed. No state is shared between tests. The helpers at the top supply an
 * object with fixed text, data made from a string, and the text of a string as a container prints
 * it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "platform/Data.h"
#include "platform/Date.h"
#include "platform/Value.h"
#include "support/ValuePrinting.h"

namespace {

// Any two tokens print the same text, which lets the tests show that objects are compared by
// identity and not by description.
class Token : public KVX_Object {
public:
    std::string description() const override { return "<token>"; }
};

// The view carries its length, so zero bytes inside a std::string reach the data.
std::shared_ptr<KVX_Data> bytes(std::string_view s) { return KVX_Data::dataWithString(s); }

// How a string reads inside a container, where the property-list text form quotes it.
std::string quotedInArray(const std::string& s) {
    // A one-element array prints as "(", a newline, four spaces, the element, a newline and ")".
    // For "word" that is 12 characters; cutting 6 in front and 2 behind leaves the 4 of the word.
    std::string text = KVX_Value(KVX_Value::Array{KVX_Value(s)}).description();
    const std::string head = "(\n    ", tail = "\n)";
    // Without this check a shorter text would make the unsigned subtraction below wrap round, or
    // substr() throw.
    if (text.size() < head.size() + tail.size()) return "malformed: " + text;
    return text.substr(head.size(), text.size() - head.size() - tail.size());
}

TEST(ValueTest, AbsentInputsMakeNone) {
    // Typed null variables reach the text and shared_ptr constructors; a bare nullptr has a type
    // of its own and is tried separately.
    const char* noText = nullptr;
    std::shared_ptr<KVX_Data> noData;
    std::shared_ptr<Token> noObject;
    EXPECT_TRUE(KVX_Value(noText).isNone());
    EXPECT_TRUE(KVX_Value(noData).isNone());
    EXPECT_TRUE(KVX_Value(noObject).isNone());
    EXPECT_TRUE(KVX_Value(nullptr).isNone());
    // The conversion to bool asks whether a value is present, unlike boolValue(), which reads text
    // as false.
    EXPECT_TRUE(KVX_Value(""));  // empty text is still a value
    EXPECT_EQ(KVX_Value("").type(), KVX_Value::Type::String);
}

TEST(ValueTest, TypedAccessSeesOnlyTheHeldType) {
    auto token = std::make_shared<Token>();
    KVX_Value object(token);
    EXPECT_EQ(object.type(), KVX_Value::Type::Object);
    EXPECT_EQ(object.objectAs<Token>(), token);
    EXPECT_EQ(object.string(), nullptr);
    EXPECT_EQ(object.data(), nullptr);

    KVX_Value data(KVX_MutableData::data());  // a subclass of data stays data, not an object
    EXPECT_EQ(data.type(), KVX_Value::Type::Data);
    EXPECT_EQ(data.object(), nullptr);

    KVX_Value number(int64_t{7});
    // Typed access never converts: an integer has no real() and its stringValue() is empty, not
    // "7". Conversion is left to doubleValue() and its like, tested next.
    EXPECT_EQ(number.real(), nullptr);
    EXPECT_EQ(number.stringValue(), "");
    ASSERT_NE(number.integer(), nullptr);
    EXPECT_EQ(*number.integer(), 7);
}

TEST(ValueTest, NumericReadingsConvertBetweenNumberTypes) {
    struct Case {
        const char* name;
        KVX_Value value;
        bool asBool;
        int64_t asInteger;
        double asDouble;
    } cases[] = {
        {"true", KVX_Value(true), true, 1, 1.0},
        {"false", KVX_Value(false), false, 0, 0.0},
        {"zero", KVX_Value(0), false, 0, 0.0},
        {"negative", KVX_Value(-3), true, -3, -3.0},
        {"real truncates toward zero", KVX_Value(-2.75), true, -2, -2.75},
        {"fraction below one is still true", KVX_Value(0.25), true, 0, 0.25},
        {"numeric text is not a number", KVX_Value("5"), false, 0, 0.0},
        {"none", KVX_Value(), false, 0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Truth comes from the held number, not from its integer reading: 0.25 truncates to 0 and
        // is still true.
        EXPECT_EQ(c.value.boolValue(), c.asBool);
        // Truncation drops the fraction, so -2.75 gives -2, where rounding down would give -3.
        EXPECT_EQ(c.value.integerValue(), c.asInteger);
        EXPECT_EQ(c.value.doubleValue(), c.asDouble);
    }
}

// The text does not tell the type: true prints like the integer 1, and 2.0 prints as "2". Reals
// take as few digits as will read back to the same number, so 0.1 stays short while 1.0 / 3 needs
// sixteen.
TEST(ValueTest, DescriptionOfScalars) {
    struct Case {
        const char* name;
        KVX_Value value;
        std::string expected;
    } cases[] = {
        {"none", KVX_Value(), "(null)"},
        {"true", KVX_Value(true), "1"},
        {"false", KVX_Value(false), "0"},
        {"integer", KVX_Value(-42), "-42"},
        {"smallest integer", KVX_Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {"whole real", KVX_Value(2.0), "2"},
        {"large whole real", KVX_Value(123456789012345.0), "123456789012345"},
        {"negative fraction", KVX_Value(-0.5), "-0.5"},
        {"tenth reads as written", KVX_Value(0.1), "0.1"},
        {"third keeps every digit it needs", KVX_Value(1.0 / 3), "0.3333333333333333"},
        {"huge real", KVX_Value(1e20), "1e+20"},
        {"tiny real", KVX_Value(1.5e-7), "1.5e-07"},
        {"infinity", KVX_Value(std::numeric_limits<double>::infinity()), "inf"},
        {"string as itself, unquoted", KVX_Value("two words \"quoted\""), "two words \"quoted\""},
        {"data", KVX_Value(bytes("hello")), "<68656c6c 6f>"},
        {"date", KVX_Value(KVX_Date::dateWithTimeIntervalSince1970(0)), "1970-01-01 00:00:00 +0000"},
        {"object through its own description", KVX_Value(std::make_shared<Token>()), "<token>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value.description(), c.expected);
    }
}

// Letters, digits and the marks in the path-like row go bare. Empty text needs its quotes, or the
// element would vanish from the output. Inside quotes the quote, backslash and newline are
// escaped, while bytes above ASCII pass through unchanged.
TEST(ValueTest, ContainersQuoteWhatIsNotAPlainWord) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"plain word", "word", "word"},
        {"path-like word", "a/b:c.d-e_f$9", "a/b:c.d-e_f$9"},
        {"empty", "", "\"\""},
        {"blank inside", "two words", "\"two words\""},
        {"quote escaped", "say \"hi\"", "\"say \\\"hi\\\"\""},
        {"backslash escaped", "back\\slash", "\"back\\\\slash\""},
        {"newline escaped", "line\nbreak", "\"line\\nbreak\""},
        {"non-ASCII quoted, bytes kept", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quotedInArray(c.text), c.expected);
    }
}

TEST(ValueTest, NestedContainersIndentByLevel) {
    KVX_Dictionary sub{{"k", KVX_Value(true)}};
    // The keys are given out of order on purpose of the check below: they print sorted, as a, "b
    // c", list, sub.
    KVX_Dictionary d{
        {"sub", KVX_Value(sub)},
        {"list", KVX_Value(KVX_Value::Array{KVX_Value(1), KVX_Value("two"), KVX_Value(KVX_Value::Array{})})},
        {"b c", KVX_Value("x y")},
        {"a", KVX_Value(1)},
    };
    // Each level indents by four spaces. A dictionary ends each entry with a semicolon, an array
    // puts commas between elements and none after the last, and an empty container still takes two
    // lines. Keys follow the same quoting rule as values.
    EXPECT_EQ(KVX_Value(d).description(),
              "{\n"
              "    a = 1;\n"
              "    \"b c\" = \"x y\";\n"
              "    list = (\n"
              "        1,\n"
              "        two,\n"
              "        (\n"
              "        )\n"
              "    );\n"
              "    sub = {\n"
              "        k = 1;\n"
              "    };\n"
              "}");
    EXPECT_EQ(KVX_Dictionary().description(), "{\n}");
}

// The type takes part in equality, so 1, 1.0 and true all differ. The rule holds inside containers
// too: {a = 1} with an integer and with the text "1" print alike and are still unequal.
TEST(ValueTest, EqualityComparesContentAndObjectsByIdentity) {
    auto token = std::make_shared<Token>();
    struct Case {
        const char* name;
        KVX_Value a, b;
        bool equal;
    } cases[] = {
        {"none and none", KVX_Value(), KVX_Value(), true},
        {"data by bytes", KVX_Value(bytes("ab")), KVX_Value(bytes("ab")), true},
        {"data of other bytes", KVX_Value(bytes("ab")), KVX_Value(bytes("ac")), false},
        {"arrays by content", KVX_Value(KVX_Value::Array{KVX_Value(bytes("x"))}),
         KVX_Value(KVX_Value::Array{KVX_Value(bytes("x"))}), true},
        {"dictionaries by content", KVX_Value(KVX_Dictionary{{"a", KVX_Value(1)}}),
         KVX_Value(KVX_Dictionary{{"a", KVX_Value(1)}}), true},
        {"dictionaries that print alike", KVX_Value(KVX_Dictionary{{"a", KVX_Value(1)}}),
         KVX_Value(KVX_Dictionary{{"a", KVX_Value("1")}}), false},
        {"integer and real", KVX_Value(1), KVX_Value(1.0), false},
        {"bool and integer", KVX_Value(true), KVX_Value(1), false},
        {"text and data", KVX_Value("ab"), KVX_Value(bytes("ab")), false},
        {"same object", KVX_Value(token), KVX_Value(token), true},
        {"objects that print alike", KVX_Value(std::make_shared<Token>()), KVX_Value(std::make_shared<Token>()),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a == c.b, c.equal);
        // Both directions are tried, so a comparison that depends on which side holds which type
        // would show.
        EXPECT_EQ(c.b == c.a, c.equal);
    }
}

// Every distinct value is its own key, and each finds its own entry again.
TEST(ValueTest, OrderKeepsDistinctValuesApartAsMapKeys) {
    // NaN is the hard entry: under a plain < it is neither below nor above any number, so a map
    // would take it for a duplicate of one. The order must give it a place of its own, and must
    // also separate two tokens that print alike.
    std::vector<KVX_Value> values = {
        KVX_Value(),
        KVX_Value(true),
        KVX_Value(1),
        KVX_Value(1.0),
        KVX_Value(std::nan("")),
        KVX_Value(-std::numeric_limits<double>::infinity()),
        KVX_Value(2.5),
        KVX_Value("1"),
        KVX_Value(bytes("1")),
        KVX_Value(KVX_Value::Array{KVX_Value(1)}),
        KVX_Value(KVX_Value::Array{KVX_Value("1")}),
        KVX_Value(KVX_Dictionary{{"a", KVX_Value(1)}}),
        KVX_Value(KVX_Dictionary{{"a", KVX_Value("1")}}),
        KVX_Value(KVX_Dictionary{{"a", KVX_Value(true)}}),
        KVX_Value(std::make_shared<Token>()),
        KVX_Value(std::make_shared<Token>()),
    };
    std::map<KVX_Value, size_t> map;
    // emplace() keeps the first entry when a key counts as equivalent, so a clash makes the map
    // smaller than the list.
    for (size_t i = 0; i < values.size(); ++i) map.emplace(values[i], i);
    EXPECT_EQ(map.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(values[i].description());
        // The map finds a key by ordering alone, never by ==, so even NaN, which does not equal
        // itself as a double, must be found.
        auto it = map.find(values[i]);
        ASSERT_NE(it, map.end());
        EXPECT_EQ(it->second, i);
    }
}

TEST(DictionaryTest, StoringNoneRemovesAndKeysEnumerateInOrder) {
    KVX_Dictionary d;
    d.setObject(KVX_Value("z"), "zeta");
    d.setObject(KVX_Value("a"), "alpha");
    d.setObject(KVX_Value(1), "mid");
    d.setObject(KVX_Value(2), "mid");  // replaces
    // Keys come back sorted, not in the order they were stored, and "mid" appears once although it
    // was set twice.
    EXPECT_EQ(d.allKeys(), (std::vector<std::string>{"alpha", "mid", "zeta"}));
    EXPECT_EQ(d.objectForKey("mid"), KVX_Value(2));

    // Storing none removes the key, so a none from objectForKey() means that the key is absent.
    d.setObject(KVX_Value(), "alpha");
    d.removeObjectForKey("zeta");
    // Removing a key that is not there changes nothing.
    d.removeObjectForKey("never there");
    EXPECT_EQ(d.allKeys(), (std::vector<std::string>{"mid"}));
    EXPECT_FALSE(d.hasKey("alpha"));
    EXPECT_EQ(d.find("alpha"), nullptr);
    EXPECT_TRUE(d.objectForKey("alpha").isNone());
}

TEST(DataTest, DescriptionGroupsFourBytes) {
    struct Case {
        const char* name;
        // A std::string, so that a row can hold zero bytes: the four-byte row passes its length,
        // since the literal alone would end at its first byte.
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"empty", "", "<>"},
        {"one byte", "\x7f", "<7f>"},
        {"exactly four", std::string("\x00\x01\xfe\xff", 4), "<0001feff>"},
        {"nine", "abcdefghi", "<61626364 65666768 69>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The space stands between groups, not after them: four bytes print without one, and nine
        // print as 4 + 4 + 1.
        EXPECT_EQ(bytes(c.bytes)->description(), c.expected);
    }
}

TEST(DataTest, MutableDataGrowsAndCompares) {
    // The 2 is not a starting length, or two bytes would stand before "hel". The appends give
    // "hello!", six bytes, and setLength(5) cuts the "!".
    auto d = KVX_MutableData::data(2);
    d->appendBytes("hel", 3);
    d->appendData(*bytes("lo!"));
    // A null pointer is accepted with length zero and adds nothing.
    d->appendBytes(nullptr, 0);
    d->setLength(5);
    EXPECT_EQ(d->stringView(), "hello");
    EXPECT_TRUE(d->isEqualToData(*bytes("hello")));
    EXPECT_FALSE(d->isEqualToData(*bytes("hell")));
    // Equality looks at the bytes, not the class: empty fixed data equals empty mutable data.
    EXPECT_TRUE(KVX_Data::dataWithBytes(nullptr, 0)->isEqualToData(*KVX_MutableData::data()));
}

}  // namespace
