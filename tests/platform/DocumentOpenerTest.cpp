#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/DocumentOpener.h"
#include "support/ScopedEnv.h"

namespace fs = std::filesystem;

namespace {

using kvxtest::ScopedEnv;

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
        fs::permissions(script_, fs::perms::owner_all);
        // Opened first, without waiting for a writer; the script's open then never blocks.
        fd_ = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) ADD_FAILURE() << "cannot open the FIFO";
    }
    ~RecordingOpener() {
        if (fd_ >= 0) close(fd_);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::string path() const { return script_.string(); }

    // The arguments of the opener, once it has closed the FIFO; none when it did not write
    // within the limit.
    std::optional<std::vector<std::string>> argumentsWithin(std::chrono::seconds limit) {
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
    fs::path dir_, fifo_, script_;
    int fd_ = -1;
};

}  // namespace

TEST(DocumentOpener, TheOpenerGetsTheURLAsItsOnlyArgumentWithoutAShell) {
    RecordingOpener opener;
    ScopedEnv env(KVX_kDocumentOpenerEnvironmentVariable, opener.path());
    EXPECT_EQ(KVX_documentOpenerCommand(), opener.path());

    // Everything a shell would act on stays in the one argument.
    const std::string text = "https://www.tavrin.example/signup;x=$(touch%20pwned)?a=1&b='q';c=$HOME";
    auto url = KVX_URL::URLWithString(text);
    ASSERT_TRUE(url);
    std::string error;
    ASSERT_TRUE(KVX_openURLInDefaultBrowser(*url, &error)) << error;
    auto args = opener.argumentsWithin(std::chrono::seconds(60));
    ASSERT_TRUE(args) << "the opener did not run";
    EXPECT_EQ(*args, std::vector<std::string>{text});
}

TEST(DocumentOpener, OnlyWebPagesAreOpened) {
    ScopedEnv env(KVX_kDocumentOpenerEnvironmentVariable, "/nonexistent/must-not-run");
    for (const char* text : {"file:///etc/passwd", "ftp://files.example/a", "javascript:alert(1)",
                             "mailto:a@b.example", "http:no-host", "smb://share.example/x"}) {
        SCOPED_TRACE(text);
        auto url = KVX_URL::URLWithString(text);
        ASSERT_TRUE(url);
        std::string error;
        EXPECT_FALSE(KVX_openURLInDefaultBrowser(*url, &error));
        EXPECT_NE(error.find("only http and https"), std::string::npos) << error;
    }
}

TEST(DocumentOpener, AnOpenerThatCannotStartIsReported) {
    ScopedEnv env(KVX_kDocumentOpenerEnvironmentVariable, "selvarkit-no-such-opener");
    std::string error;
    EXPECT_FALSE(KVX_openURLInDefaultBrowser(*KVX_URL::URLWithString("http://www.tavrin.example/"), &error));
    EXPECT_NE(error.find("selvarkit-no-such-opener"), std::string::npos) << error;
}

TEST(DocumentOpener, XdgOpenUnlessTheEnvironmentNamesAnother) {
    {
        ScopedEnv env(KVX_kDocumentOpenerEnvironmentVariable, std::nullopt);
        EXPECT_EQ(KVX_documentOpenerCommand(), "xdg-open");
    }
    ScopedEnv empty(KVX_kDocumentOpenerEnvironmentVariable, "");
    EXPECT_EQ(KVX_documentOpenerCommand(), "xdg-open");
}
