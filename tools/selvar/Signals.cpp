#include "Signals.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

namespace {

// The file-system calls that settle a temporary file (rename, unlink) run holding `gate`
// shared, so parallel downloads settle their files at once; the signal thread takes it
// exclusively, so it sees every such call either finished, with the set updated, or never
// begun. `mutex` guards the sets and the terminal and is never held across a system call
// of the downloads.
struct State {
    std::shared_mutex gate;
    std::mutex mutex;
    std::set<std::string> files;
    std::set<std::string> folders;
    int terminal = -1;
    struct termios terminalSettings {};
};

State& state() {
    static State* s = new State();  // never destroyed: the signal thread may use it at exit
    return *s;
}

sigset_t handledSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

[[noreturn]] void waitForSignals() {
    const sigset_t set = handledSignals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    State& s = state();
    // Held until the end: no download may be renamed into place after this.
    s.gate.lock();
    s.mutex.lock();
    for (const auto& path : s.files) ::unlink(path.c_str());
    std::error_code ignored;
    for (const auto& path : s.folders) std::filesystem::remove_all(path, ignored);
    if (s.terminal >= 0) {
        ::tcsetattr(s.terminal, TCSAFLUSH, &s.terminalSettings);
        (void)!::write(s.terminal, "\n", 1);
    }
    static const char message[] = "selvar: interrupted\n";
    (void)!::write(STDERR_FILENO, message, sizeof message - 1);
    ::_exit(128 + sig);
}

}  // namespace

void installSignalHandling() {
    ::signal(SIGPIPE, SIG_IGN);
    const sigset_t set = handledSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    state();
    std::thread(waitForSignals).detach();
}

std::shared_lock<std::shared_mutex> holdOffSignals() { return std::shared_lock(state().gate); }

int createRegisteredFile(const std::string& path) {
    const auto making = holdOffSignals();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) registerTemporaryFile(path);
    return fd;
}

int makeRegisteredTemporaryFile(std::string& pattern) {
    const auto making = holdOffSignals();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // O_EXCL, mode 0600
    if (fd >= 0) registerTemporaryFile(pattern);
    return fd;
}

bool makeRegisteredTemporaryFolder(std::string& pattern) {
    const auto making = holdOffSignals();
    if (!::mkdtemp(pattern.data())) return false;
    registerTemporaryFolder(pattern);
    return true;
}

void registerTemporaryFile(const std::string& path) {
    std::lock_guard lock(state().mutex);
    state().files.insert(path);
}

void forgetTemporaryFile(const std::string& path) {
    std::lock_guard lock(state().mutex);
    state().files.erase(path);
}

int renameRegisteredFile(const std::string& from, const std::string& to) {
    const auto settling = holdOffSignals();
    int rc = ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    if (rc == 0) forgetTemporaryFile(from);
    return rc;
}

void removeRegisteredFile(const std::string& path) {
    const auto settling = holdOffSignals();
    ::unlink(path.c_str());
    forgetTemporaryFile(path);
}

void registerTemporaryFolder(const std::string& path) {
    std::lock_guard lock(state().mutex);
    state().folders.insert(path);
}

void forgetTemporaryFolder(const std::string& path) {
    std::lock_guard lock(state().mutex);
    state().folders.erase(path);
}

int renameNoReplaceUnderSignalLock(const std::string& from, const std::string& to) {
    const auto settling = holdOffSignals();
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

void registerTerminalToRestore(int fd, const struct termios& settings) {
    std::lock_guard lock(state().mutex);
    state().terminal = fd;
    state().terminalSettings = settings;
}

void forgetTerminalToRestore() {
    std::lock_guard lock(state().mutex);
    state().terminal = -1;
}
