/*
 * Turns byte counts and elapsed time into one line of text and hands it to the shared Console. The
 * formatting functions keep no state, so the same arguments give the same line. The meter holds
 * just its start time and whether a line has been drawn; the rate is therefore the average since
 * construction, not the current speed.
 */
#include "Progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "Console.h"

std::string humanBytes(int64_t bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    // Stops at the last unit, so huge values stay in PiB; 1536 becomes 1.5 KiB.
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    char buf[32];
    if (unit == 0)
        std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(bytes));
    else
        std::snprintf(buf, sizeof buf, "%.1f %s", value, units[unit]);
    return buf;
}

namespace {

std::string clock(double seconds) {
    // Rounds to the nearest second: 59.6 gives "1:00", 3725 gives "1:02:05".
    const long s = static_cast<long>(seconds + 0.5);
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

}  // namespace

std::string progressLine(int64_t done, int64_t total, double seconds, size_t width) {
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    std::string tail = humanBytes(done);
    if (total >= 0) tail += " / " + humanBytes(total);
    tail += "  " + humanBytes(static_cast<int64_t>(rate)) + "/s";
    if (total > 0 && rate > 0 && done <= total) tail += "  " + clock(static_cast<double>(total - done) / rate) + " left";
    // Past this point 0 <= fraction <= 1 for a non-negative done, which the percent buffer and the
    // bar arithmetic rely on.
    if (total <= 0 || done > total) return tail.substr(0, width);

    char percent[8];
    const double fraction = static_cast<double>(done) / static_cast<double>(total);
    std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
    std::string rest = "  ";
    rest.append(percent).append("  ").append(tail);
    // Guarantees at least 10 cells inside the brackets and keeps the unsigned subtraction below
    // from wrapping.
    if (rest.size() + 12 > width) return rest.substr(2, width);
    const size_t inner = std::min<size_t>(40, width - rest.size() - 2);
    const size_t filled = static_cast<size_t>(fraction * static_cast<double>(inner));
    std::string bar = "[";
    bar.append(filled, '=');
    // The head takes one cell: with inner 27 at 45%, 12 "=", ">" and 14 spaces. A full bar has no
    // head.
    if (filled < inner) bar.append(1, '>').append(inner - filled - 1, ' ');
    bar.append("]").append(rest);
    return bar;
}

ProgressMeter::ProgressMeter() : _start(std::chrono::steady_clock::now()) {}

void ProgressMeter::update(int64_t done, int64_t total) {
    Console& console = Console::shared();
    if (!console.progressWanted()) return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - _start).count();
    // Applies only until the first draw; later updates always redraw.
    if (!_shown && seconds < 0.5) return;
    _shown = true;
    struct winsize ws {};
    size_t width = 80;
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) width = ws.ws_col;
    // One column stays free, since filling the last one can make a terminal wrap.
    console.progress(progressLine(done, total, seconds, width - 1));
}

void ProgressMeter::finish() {
    if (_shown) Console::shared().clearProgress();
    // _start is kept, so an update after this counts from construction.
    _shown = false;
}
