#include "platform/Date.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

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
    if (ahead < 0) ahead = 0;
    return now + duration_cast<steady_clock::duration>(duration<double>(ahead));
}

static bool toTm(double seconds, struct tm* out) {
    time_t t = static_cast<time_t>(std::floor(seconds));
    return gmtime_r(&t, out) != nullptr;
}

std::string KVX_Date::HTTPDateString() const {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm {};
    if (!toTm(seconds_, &tm)) return {};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string KVX_Date::description() const {
    struct tm tm {};
    if (!toTm(seconds_, &tm)) return {};
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return buf;
}

static int monthIndex(const char* name) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i)
        if (strncasecmp(name, months[i], 3) == 0 && name[3] == '\0') return i;
    return -1;
}

std::optional<KVX_Date> KVX_Date::dateWithHTTPDateString(std::string_view text) {
    std::string s(text);
    char wday[16] = {}, mon[8] = {}, zone[8] = {};
    int day = 0, year = 0, hh = 0, mm = 0, ss = 0, n = 0;
    struct tm tm {};
    bool ok = false;
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    if (std::sscanf(s.c_str(), "%15[A-Za-z], %d %3s %d %d:%d:%d %7s%n", wday, &day, mon, &year, &hh, &mm, &ss,
                    zone, &n) == 8 && static_cast<size_t>(n) == s.size()) {
        ok = true;
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    } else if (std::sscanf(s.c_str(), "%15[A-Za-z], %d-%3s-%d %d:%d:%d %7s%n", wday, &day, mon, &year, &hh, &mm,
                           &ss, zone, &n) == 8 && static_cast<size_t>(n) == s.size()) {
        if (year < 100) year += (year < 70) ? 2000 : 1900;
        ok = true;
    // asctime: "Sun Nov  6 08:49:37 1994"
    } else if (std::sscanf(s.c_str(), "%15[A-Za-z] %3s %d %d:%d:%d %d%n", wday, mon, &day, &hh, &mm, &ss, &year,
                           &n) == 7 && static_cast<size_t>(n) == s.size()) {
        std::strcpy(zone, "GMT");
        ok = true;
    }
    if (!ok || std::strcmp(zone, "GMT") != 0) return std::nullopt;
    int month = monthIndex(mon);
    if (month < 0 || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60 || year < 1900) return std::nullopt;
    tm.tm_year = year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = day;
    tm.tm_hour = hh;
    tm.tm_min = mm;
    tm.tm_sec = ss;
    return KVX_Date::dateWithTimeIntervalSince1970(static_cast<double>(timegm(&tm)));
}
