#include <gtest/gtest.h>

#include <fcntl.h>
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
#include "support/RecordingOpener.h"
#include "support/ScopedEnv.h"

namespace fs = std::filesystem;

namespace {

using kvxtest::RecordingOpener;
using kvxtest::ScopedEnv;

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
    auto args = opener.arguments();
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
