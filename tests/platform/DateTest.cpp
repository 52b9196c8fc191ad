#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "platform/Date.h"

namespace {

constexpr double kNov1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

std::string parsed(std::string_view text) {
    auto d = KVX_Date::dateWithHTTPDateString(text);
    return d ? std::to_string(static_cast<int64_t>(d->timeIntervalSince1970())) : "none";
}

TEST(DateTest, FormatsTheIMFFixdate) {
    const struct {
        double seconds;
        const char* http;
        const char* description;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT", "1970-01-01 00:00:00 +0000"},
        {kNov1994, "Sun, 06 Nov 1994 08:49:37 GMT", "1994-11-06 08:49:37 +0000"},
        {kNov1994 + 0.99, "Sun, 06 Nov 1994 08:49:37 GMT", "1994-11-06 08:49:37 +0000"},
        {-0.5, "Wed, 31 Dec 1969 23:59:59 GMT", "1969-12-31 23:59:59 +0000"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT", "2000-02-29 00:00:00 +0000"},
        {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT", "2099-12-31 23:59:59 +0000"},
    };
    for (const auto& c : cases) {
        auto d = KVX_Date::dateWithTimeIntervalSince1970(c.seconds);
        EXPECT_EQ(d.HTTPDateString(), c.http) << c.seconds;
        EXPECT_EQ(d.description(), c.description) << c.seconds;
    }
}

TEST(DateTest, UnrepresentableTimesFormatAsEmpty) {
    for (double s : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(), 1e300, -1e300}) {
        auto d = KVX_Date::dateWithTimeIntervalSince1970(s);
        EXPECT_EQ(d.HTTPDateString(), "") << s;
        EXPECT_EQ(d.description(), "") << s;
    }
}

TEST(DateTest, ReadsTheThreeForms) {
    const struct {
        std::string_view text;
        double expected;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", kNov1994},
        {"Sunday, 06-Nov-94 08:49:37 GMT", kNov1994},
        {"Sun Nov  6 08:49:37 1994", kNov1994},
        {"Sun Nov 06 08:49:37 1994", kNov1994},
        {"sun, 06 NOV 1994 08:49:37 GMT", kNov1994},
        {"Sun, 6 Nov 1994 08:49:37 GMT", kNov1994},
        {"Sunday, 06-Nov-1994 08:49:37 GMT", kNov1994},
        {"Friday, 01-Jan-10 00:00:00 GMT", 1262304000},  // a two-digit year near now is this century
        {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
        {"Fri, 31 Dec 2099 23:59:59 GMT", 4102444799},
        {"Sat, 31 Dec 2005 23:59:60 GMT", 1136073600},  // a leap second reads as the next second
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.text), std::to_string(static_cast<int64_t>(c.expected))) << c.text;
}

TEST(DateTest, FormattedDatesReadBack) {
    for (double s : {0.0, kNov1994, 951782400.0, 1709164800.0, 4102444799.0, -86400.0 * 365 * 50}) {
        auto text = KVX_Date::dateWithTimeIntervalSince1970(s).HTTPDateString();
        auto back = KVX_Date::dateWithHTTPDateString(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(back->timeIntervalSince1970(), s) << text;
    }
}

TEST(DateTest, RefusesJunk) {
    const std::string_view cases[] = {
        "",
        "Sun, 06 Nov 1994 08:49:37",
        "Sun, 06 Nov 1994 08:49:37 UTC",
        "Sun, 06 Nov 1994 08:49:37 GMT x",
        " Sun, 06 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 08:49:37 GMT ",
        std::string_view("Sun, 06 Nov 1994 08:49:37 GMT\0junk", 34),
        "Xyz, 06 Nov 1994 08:49:37 GMT",
        "Sun, 06 Foo 1994 08:49:37 GMT",
        "Sun, 06 November 1994 08:49:37 GMT",
        "Sun, 31 Feb 1994 08:49:37 GMT",
        "Thu, 29 Feb 1900 08:49:37 GMT",
        "Sun, 00 Nov 1994 08:49:37 GMT",
        "Sun, 32 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 24:00:00 GMT",
        "Sun, 06 Nov 1994 08:60:00 GMT",
        "Sun, 06 Nov 1994 08:49:61 GMT",
        "Sun, 06 Nov 1994 -1:49:37 GMT",
        "Sun, 06 Nov 1994 +8:49:37 GMT",
        "Sun, 06 Nov 99999999999999999999 08:49:37 GMT",
        "Sun, 06 Nov 94 08:49:37 GMT",
        "Sunday, 06-Nov-994 08:49:37 GMT",
        "Sun, 06-Nov-94 08:49:37 GMT",
        "Sunday, 06-Nov-94 08:49:37",
        "Sun Nov  6 08:49:37 1994 GMT",
        "Sun Nov  6 08:49:37",
        "Sun Nov  6 8:49:37 1994",
        "1994-11-06T08:49:37Z",
    };
    for (std::string_view text : cases) EXPECT_EQ(parsed(text), "none") << std::string(text);
}

}  // namespace
