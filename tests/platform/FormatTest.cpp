#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/Exception.h"
#include "platform/Format.h"
#include "platform/Log.h"
#include "platform/Value.h"

namespace {

class Named : public KVX_Object {
public:
    std::string description() const override { return "<named>"; }
};

struct Case {
    const char* name;
    std::string actual;
    std::string expected;
};

void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.actual, c.expected);
    }
}

TEST(FormatTest, IntegerConversions) {
    check({
        {"plain text", KVX_format("no directives"), "no directives"},
        {"%d", KVX_format("[%d]", 42), "[42]"},
        {"%i negative", KVX_format("%i", -7), "-7"},
        {"%d 64-bit", KVX_format("%d", INT64_MIN), "-9223372036854775808"},
        {"%u", KVX_format("%u", 4000000000u), "4000000000"},
        {"%x", KVX_format("%x", 255), "ff"},
        {"%X", KVX_format("%X", 0xabcu), "ABC"},
        {"%d of bool", KVX_format("%d%d", true, false), "10"},
        {"%d of a char", KVX_format("%d", 'A'), "65"},
        {"%d of a number value", KVX_format("%d", KVX_Value(12)), "12"},
        {"zero padded", KVX_format("%02d:%04d", 5, 42), "05:0042"},
        {"left aligned", KVX_format("[%-4d]", 7), "[7   ]"},
        {"sign", KVX_format("%+d %+d", 3, -3), "+3 -3"},
        {"precision on integers", KVX_format("%.3d", 7), "007"},
        {"length modifiers ignored", KVX_format("%ld %lld %qd %zu %lu %hhd %lx", 1L, 2LL, 3, size_t{4}, 5UL, 300, 255UL),
         "1 2 3 4 5 300 ff"},
    });
}

TEST(FormatTest, RealConversions) {
    check({
        {"%f", KVX_format("%f", 1.5), "1.500000"},
        {"%1.f rounds to a whole number", KVX_format("%1.f %1.f", 3.7, 0.2), "4 0"},
        {"precision", KVX_format("%.2f", 3.14159), "3.14"},
        {"integer under %f", KVX_format("%.1f", 3), "3.0"},
        {"%d of a real truncates", KVX_format("%d", -2.9), "-2"},
        {"%d of a NaN", KVX_format("%d", std::nan("")), "0"},
        {"%d of a real beyond range saturates", KVX_format("%d", 1e300), "9223372036854775807"},
        {"%u of a real beyond range saturates", KVX_format("%u", 1e300), "18446744073709551615"},
    });
}

TEST(FormatTest, TextAndObjectConversions) {
    auto named = std::make_shared<Named>();
    std::shared_ptr<Named> none;
    const char* noText = nullptr;
    std::string owned = "owned";
    check({
        {"%s", KVX_format("<%s>", "text"), "<text>"},
        {"%s of std::string", KVX_format("%s", owned), "owned"},
        {"%s of a null pointer", KVX_format("%s", noText), "(null)"},
        {"%s of a number", KVX_format("%s", 12), "12"},
        {"%c", KVX_format("%c%c", 'o', 'k'), "ok"},
        {"%@ of text", KVX_format("%@", KVX_Value("a b")), "a b"},
        {"%@ of a number", KVX_format("%@ %@", KVX_Value(3), 0.1), "3 0.1"},
        {"%@ of none", KVX_format("%@", KVX_Value()), "(null)"},
        {"%@ of an object", KVX_format("%@", named), "<named>"},
        {"%@ of an object reference", KVX_format("%@", *named), "<named>"},
        {"%@ of a null object", KVX_format("%@", none), "(null)"},
        {"%@ of a dictionary", KVX_format("%@", KVX_Dictionary{{"k", KVX_Value("v")}}), "{\n    k = v;\n}"},
        {"%@ of an exception", KVX_format("%@", KVX_Exception(KVX_InvalidArgumentException, "bad call")),
         "bad call"},
    });
}

TEST(FormatTest, PointerPrintsTheAddress) {
    auto named = std::make_shared<Named>();
    int local = 0;
    char expected[64];
    std::snprintf(expected, sizeof expected, "%p %p", static_cast<void*>(named.get()), static_cast<void*>(&local));
    EXPECT_EQ(KVX_format("%p %p", named, static_cast<const void*>(&local)), expected);
}

TEST(FormatTest, WidthAndPrecisionOfTextCountCharacters) {
    const std::string accented = "\xc3\xa9t\xc3\xa9";  // "été": three characters, five bytes
    check({
        {"right aligned", KVX_format("[%5s]", "ab"), "[   ab]"},
        {"left aligned", KVX_format("[%-5s]", "ab"), "[ab   ]"},
        {"width narrower than text", KVX_format("[%1s]", "abc"), "[abc]"},
        {"precision cuts", KVX_format("[%.2s]", "abcdef"), "[ab]"},
        {"precision zero", KVX_format("[%.0s]", "abc"), "[]"},
        {"%@ padded", KVX_format("[%-4@]", KVX_Value(7)), "[7   ]"},
        {"%c padded", KVX_format("[%3c]", 'x'), "[  x]"},
        {"width by characters", KVX_format("[%4s]", accented), "[ " + accented + "]"},
        {"precision never splits a character", KVX_format("[%.1s]", accented), "[\xc3\xa9]"},
    });
}

TEST(FormatTest, PercentAndMalformedDirectives) {
    check({
        {"%%", KVX_format("100%% sure"), "100% sure"},
        {"%% takes no argument", KVX_format("%d%% of %d", 5, 20), "5% of 20"},
        {"trailing percent", KVX_format("50%"), "50%"},
        {"trailing incomplete directive", KVX_format("x%-0"), "x%-0"},
        {"unknown directive copied without taking an argument", KVX_format("%y %d %k", 5), "%y 5 %k"},
        {"star width is unknown", KVX_format("%*d", 3), "%*d"},
        {"%n writes nothing and prints as it stands", KVX_format("a%nb", 1), "a%nb"},
    });
}

TEST(FormatTest, ArgumentsThatDoNotFitPrintNothing) {
    check({
        {"missing argument", KVX_format("a%db%s", 1), "a1b"},
        {"extra arguments ignored", KVX_format("%d", 1, 2, 3), "1"},
        {"text under %d", KVX_format("[%d]", "12"), "[]"},
        {"text value under %x", KVX_format("[%x]", KVX_Value("ff")), "[]"},
        {"text under %f", KVX_format("[%f]", "1.5"), "[]"},
        {"text under %c", KVX_format("[%c]", "a"), "[]"},
        {"NUL character", KVX_format("[%c]", '\0'), "[]"},
    });
    EXPECT_EQ(KVX_format("%c", '\0').size(), 0u);
}

TEST(FormatTest, LongResultsAreNotCut) {
    std::string wide = KVX_format("%300d|", 1);
    EXPECT_EQ(wide, std::string(299, ' ') + "1|");
    std::string precise = KVX_format("%.200f", 1.0);
    EXPECT_EQ(precise, "1." + std::string(200, '0'));
    char expected[400];
    std::snprintf(expected, sizeof expected, "%.0f", std::ldexp(1.0, 700));
    EXPECT_EQ(KVX_format("%.0f", std::ldexp(1.0, 700)), expected);
    EXPECT_EQ(std::string(expected).size(), 211u);
}

TEST(LogTest, LinesAreFormattedIntoTheInstalledSink) {
    KVX_LogCapture capture;
    KVX_Log("count=%d name=%@", 3, KVX_Value("x"));
    KVX_Log("plain");
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"count=3 name=x", "plain"}));
    EXPECT_EQ(capture.count("name="), 1u);
    capture.clear();
    EXPECT_TRUE(capture.lines().empty());
}

TEST(LogTest, CapturesRestoreTheSinkBeforeThem) {
    std::vector<std::string> seen;
    KVX_LogSink original = KVX_SetLogSink([&seen](const std::string& line) { seen.push_back(line); });
    {
        KVX_LogCapture outer;
        {
            KVX_LogCapture inner;
            KVX_Log("inner");
            EXPECT_EQ(inner.lines(), std::vector<std::string>{"inner"});
        }
        KVX_Log("outer");
        EXPECT_EQ(outer.lines(), std::vector<std::string>{"outer"});
    }
    KVX_Log("own sink");
    KVX_SetLogSink(std::move(original));
    EXPECT_EQ(seen, std::vector<std::string>{"own sink"});
}

TEST(LogTest, ASinkMayLogItself) {
    KVX_LogCapture capture;
    KVX_LogSink captureSink = KVX_SetLogSink(nullptr);
    KVX_SetLogSink([captureSink](const std::string& line) {
        captureSink(line);
        if (line == "first") KVX_Log("from the sink");  // would deadlock if the sink ran under the log's lock
    });
    KVX_Log("first");
    KVX_SetLogSink(captureSink);
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"first", "from the sink"}));
}

TEST(LogTest, LinesFromSeveralThreadsAllArrive) {
    KVX_LogCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) KVX_Log("thread %d line %d", t, i);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(capture.lines().size(), 200u);
    EXPECT_EQ(capture.count("thread 3 line "), 50u);
}

}  // namespace
