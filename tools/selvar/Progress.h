// The progress bar of long transfers: bytes, rate and time left, on standard error when it is
// a terminal (Console decides), redrawn a few times a second by the thread that waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// "1.5 MiB", "512 B".
std::string humanBytes(int64_t bytes);

// One line of at most width characters: "[=====>    ]  45%  460.2 MiB / 1.0 GiB  312.4 MiB/s
// 0:02 left". total < 0 when unknown: then neither bar, percentage nor time left.
std::string progressLine(int64_t done, int64_t total, double seconds, size_t width);

class ProgressMeter {
public:
    ProgressMeter();
    // Draws when the transfer has run for a moment (short ones never show a bar).
    void update(int64_t done, int64_t total);
    void finish();

private:
    std::chrono::steady_clock::time_point _start;
    bool _shown = false;
};
