#include "platform/DocumentOpener.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <strings.h>
#include <system_error>
#include <thread>

#include "platform/SystemFacts.h"

extern char** environ;

const char* const KVX_kDocumentOpenerEnvironmentVariable = "SELVARKIT_DOCUMENT_OPENER";

namespace {

bool isWebScheme(const std::string& scheme) {
    return strcasecmp(scheme.c_str(), "http") == 0 || strcasecmp(scheme.c_str(), "https") == 0;
}

void setError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

// posix_spawn attributes and file actions, destroyed on every path.
struct SpawnSetup {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    bool ready = false;

    SpawnSetup() {
        if (posix_spawnattr_init(&attributes) != 0) return;
        if (posix_spawn_file_actions_init(&actions) != 0) {
            posix_spawnattr_destroy(&attributes);
            return;
        }
        ready = true;
        // The browser should not inherit our blocked or ignored signals (a process that ignores
        // SIGPIPE, as network programs do, would pass that on), nor read our terminal.
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    ~SpawnSetup() {
        if (!ready) return;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::string KVX_documentOpenerCommand() {
    auto command = KVX_processEnvironmentVariable(KVX_kDocumentOpenerEnvironmentVariable);
    return command && !command->empty() ? *command : std::string("xdg-open");
}

bool KVX_openURLInDefaultBrowser(const KVX_URL& url, std::string* errorDescription) {
    if (!isWebScheme(url.scheme()) || url.host().empty()) {
        setError(errorDescription, "only http and https pages are opened");
        return false;
    }
    std::string command = KVX_documentOpenerCommand();
    std::string target = url.absoluteString();
    char* argv[] = {command.data(), target.data(), nullptr};

    SpawnSetup setup;
    if (!setup.ready) {
        setError(errorDescription, "cannot prepare the process");
        return false;
    }
    pid_t child = 0;
    int rc = posix_spawnp(&child, command.c_str(), &setup.actions, &setup.attributes, argv, environ);
    if (rc != 0) {
        setError(errorDescription, std::string("cannot start ") + command + ": " + std::strerror(rc));
        return false;
    }
    // Reaped in the background so that no zombie is left; nobody waits for the browser.
    try {
        std::thread([child] {
            while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the opener still runs; only its exit status stays unreaped.
    }
    return true;
}
