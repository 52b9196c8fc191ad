// A stand-in document opener for tests (point SELVARKIT_DOCUMENT_OPENER at path()).
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace kvxtest {

// A stand-in opener: a script that writes each argument it received, NUL-terminated, into a
// FIFO the test reads, so the test waits for the opener without sleeping.
class RecordingOpener {
public:
    RecordingOpener() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/selvarkit-opener-XXXXXX";
        if (!mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp failed";
        dir_ = pattern;
        fifo_ = dir_ / "argv";
        script_ = dir_ / "opener";
        if (mkfifo(fifo_.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo failed";
        std::ofstream(script_) << "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" << fifo_.string() << "'\n";
        std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
        // Opened first, without waiting for a writer; the script's open then never blocks.
        fd_ = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) ADD_FAILURE() << "cannot open the FIFO";
    }
    ~RecordingOpener() {
        if (fd_ >= 0) close(fd_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string path() const { return script_.string(); }

    // The arguments of the opener, once it has closed the FIFO; none when it did not write
    // within the limit.
    std::optional<std::vector<std::string>> arguments(std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::string bytes;
        bool heardWriter = false;
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n > 0) {
                heardWriter = true;
                bytes.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n == 0 && (heardWriter || (p.revents & POLLHUP))) break;  // the writer closed
        }
        std::vector<std::string> args;
        size_t start = 0;
        for (size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
            args.push_back(bytes.substr(start, end - start));
        return args;
    }

private:
    std::filesystem::path dir_, fifo_, script_;
    int fd_ = -1;
};

}  // namespace kvxtest
