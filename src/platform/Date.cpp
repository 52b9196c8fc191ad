#include "platform/Date.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <strings.h>

KVX_Date KVX_Date::now() {
    using namespace std::chrono;
    return KVX_Date(duration<double>(system_clock::now().time_since_epoch()).count());
}

std::chrono::steady_clock::time_point KVX_Date::steadyDeadline() const {
    using namespace std::chrono;
    double ahead = timeIntervalSinceNow();
    auto now = steady_clock::now();
    // Clamp so that the distant future does not overflow the clock's representation.
    constexpr double kMaxAhead = 1e9;  // about 31 years
    if (ahead > kMaxAhead) ahead = kMaxAhead;
    if (!(ahead >= 0)) ahead = 0;  // also a NaN, which no duration can hold
    return now + duration_cast<steady_clock::duration>(duration<double>(ahead));
}

// gmtime_r needs a time_t; casting a NaN, an infinity or a value past its range is undefined.
static bool toTm(double seconds, struct tm* out) {
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e17) return false;
    time_t t = static_cast<time_t>(std::floor(seconds));
    return gmtime_r(&t, out) != nullptr;
}

static const char* const kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static const char* const kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string KVX_Date::HTTPDateString() const {
    struct tm tm {};
    if (!toTm(seconds_, &tm)) return {};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kShortDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string KVX_Date::description() const {
    struct tm tm {};
    if (!toTm(seconds_, &tm)) return {};
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return buf;
}

namespace {

// Reads one HTTP date form strictly from left to right; every step fails without side effects
// that matter, since a failed form is simply abandoned.
class DateCursor {
public:
    explicit DateCursor(std::string_view s) : s_(s) {}

    bool atEnd() const { return i_ == s_.size(); }
    bool literal(std::string_view t) {
        if (s_.substr(i_, t.size()) != t) return false;
        i_ += t.size();
        return true;
    }
    // One space or more, so that asctime's space-padded day ("Nov  6") reads too.
    bool spaces() {
        size_t start = i_;
        while (i_ < s_.size() && s_[i_] == ' ') ++i_;
        return i_ > start;
    }
    // Between min and max decimal digits, no sign.
    bool number(size_t min, size_t max, int& out) {
        size_t n = 0;
        out = 0;
        while (i_ < s_.size() && n < max && s_[i_] >= '0' && s_[i_] <= '9') {
            out = out * 10 + (s_[i_++] - '0');
            ++n;
        }
        return n >= min && !(i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9');
    }
    // A run of letters that equals one of the names, without regard to case; its index.
    bool name(const char* const* names, int count, int& out) {
        size_t start = i_;
        while (i_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[i_]))) ++i_;
        std::string_view word = s_.substr(start, i_ - start);
        for (int k = 0; k < count; ++k)
            if (word.size() == std::strlen(names[k]) && strncasecmp(word.data(), names[k], word.size()) == 0) {
                out = k;
                return true;
            }
        return false;
    }
    bool time(int& hh, int& mm, int& ss) {
        return number(2, 2, hh) && literal(":") && number(2, 2, mm) && literal(":") && number(2, 2, ss);
    }

private:
    std::string_view s_;
    size_t i_ = 0;
};

bool isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 1 && isLeapYear(year) ? 29 : days[month];
}

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1 to 12).
int64_t daysFromCivil(int64_t y, int m, int d) {
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// RFC 9110: a two-digit year that would lie more than 50 years ahead is in the past century.
int fullYear(int twoDigits) {
    time_t now = std::time(nullptr);
    struct tm tm {};
    gmtime_r(&now, &tm);
    int current = tm.tm_year + 1900;
    int year = current / 100 * 100 + twoDigits;
    return year > current + 50 ? year - 100 : year;
}

}  // namespace

std::optional<KVX_Date> KVX_Date::dateWithHTTPDateString(std::string_view text) {
    int weekday = 0, day = 0, month = 0, year = 0, hh = 0, mm = 0, ss = 0;
    bool ok = false;
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    {
        DateCursor c(text);
        ok = c.name(kShortDays, 7, weekday) && c.literal(",") && c.spaces() && c.number(1, 2, day) && c.spaces() &&
             c.name(kMonths, 12, month) && c.spaces() && c.number(4, 4, year) && c.spaces() && c.time(hh, mm, ss) &&
             c.spaces() && c.literal("GMT") && c.atEnd();
    }
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT" (a four-digit year is taken as it stands)
    if (!ok) {
        DateCursor c(text);
        ok = c.name(kLongDays, 7, weekday) && c.literal(",") && c.spaces() && c.number(2, 2, day) &&
             c.literal("-") && c.name(kMonths, 12, month) && c.literal("-") && c.number(2, 4, year) &&
             c.spaces() && c.time(hh, mm, ss) && c.spaces() && c.literal("GMT") && c.atEnd();
        if (ok && year < 100) year = fullYear(year);
        else if (ok && year < 1000) ok = false;
    }
    // asctime: "Sun Nov  6 08:49:37 1994"
    if (!ok) {
        DateCursor c(text);
        ok = c.name(kShortDays, 7, weekday) && c.spaces() && c.name(kMonths, 12, month) && c.spaces() &&
             c.number(1, 2, day) && c.spaces() && c.time(hh, mm, ss) && c.spaces() && c.number(4, 4, year) &&
             c.atEnd();
    }
    // Second 60 is a leap second; it counts as the first second of the next minute.
    if (!ok || day < 1 || day > daysInMonth(year, month) || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
    int64_t days = daysFromCivil(year, month + 1, day);
    return KVX_Date::dateWithTimeIntervalSince1970(static_cast<double>(days * 86400 + hh * 3600 + mm * 60 + ss));
}
