// Calendar dates: a point in time with the HTTP date form.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// Seconds since 1970-01-01 00:00:00 GMT, with fractions. A value type.
class KVX_Date {
public:
    KVX_Date() = default;
    static KVX_Date dateWithTimeIntervalSince1970(double seconds) { return KVX_Date(seconds); }
    static KVX_Date now();
    static KVX_Date dateWithTimeIntervalSinceNow(double seconds) { return KVX_Date(now().seconds_ + seconds); }
    // Far enough ahead that no wait reaches it (year 4001, as the platform's own "distant future").
    static KVX_Date distantFuture() { return KVX_Date(64092211200.0); }

    double timeIntervalSince1970() const { return seconds_; }
    double timeIntervalSinceNow() const { return seconds_ - now().seconds_; }
    double timeIntervalSinceDate(const KVX_Date& other) const { return seconds_ - other.seconds_; }
    KVX_Date addingTimeInterval(double seconds) const { return KVX_Date(seconds_ + seconds); }
    // The monotonic-clock instant that lies as far ahead as this date does now; waits use it,
    // so a change of the wall clock neither shortens nor stretches them.
    std::chrono::steady_clock::time_point steadyDeadline() const;

    // "Sun, 06 Nov 1994 08:49:37 GMT" (the preferred form of RFC 9110), in GMT.
    std::string HTTPDateString() const;
    // Reads the three HTTP date forms: IMF-fixdate, the obsolete RFC 850 form and asctime.
    static std::optional<KVX_Date> dateWithHTTPDateString(std::string_view text);
    // "2026-12-22 17:29:50 +0000".
    std::string description() const;

    auto operator<=>(const KVX_Date&) const = default;

private:
    explicit KVX_Date(double seconds) : seconds_(seconds) {}
    double seconds_ = 0;
};
