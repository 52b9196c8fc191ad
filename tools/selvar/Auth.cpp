/*
 * Finds a user's password in the first source that is present: the file named in the options, the
 * environment, then the terminal. A source that fails ends the search with a UsageError instead of
 * passing on to the next. Client::prepare keeps the result, so later calls don't ask again.
 */
#include "Auth.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "ExitCodes.h"
#include "Signals.h"

namespace {

// "secret\r\n" becomes "secret"; other spaces stay, as they may belong to the password.
std::string firstLine(std::string text) {
    auto end = text.find('\n');
    if (end != std::string::npos) text.erase(end);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

std::string passwordFromFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UsageError("cannot read the password file " + path + ": " + std::strerror(errno));
    std::string line;
    std::getline(in, line);
    // An empty file sets only the fail and end bits, so it gives an empty password, not an error.
    if (in.bad()) throw UsageError("cannot read the password file " + path);
    return firstLine(line);
}

// Reads one line from the terminal with echo off; the terminal is put back as it was also
// when a signal ends selvar meanwhile.
std::string passwordFromTerminal(const std::string& user, const std::string& where) {
    // Not standard input, which may be carrying data for "put -".
    int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        throw UsageError("no password for " + user + ": set $SELVAR_PASSWORD, use --password-file, or run on a terminal");
    struct termios saved {};
    if (::tcgetattr(fd, &saved) != 0) {
        ::close(fd);
        throw UsageError("no password for " + user + ": set $SELVAR_PASSWORD or use --password-file");
    }
    const std::string prompt = "Password for " + user + " at " + where + ": ";
    (void)!::write(fd, prompt.data(), prompt.size());
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Still echoes the newline, so later output starts on its own line.
    quiet.c_lflag |= ECHONL;
    // Registered before echo goes off and forgotten only after it is back, so a signal in between
    // finds the saved state.
    registerTerminalToRestore(fd, saved);
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
    std::string line;
    char c = 0;
    for (;;) {
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        line += c;
    }
    ::tcsetattr(fd, TCSAFLUSH, &saved);
    forgetTerminalToRestore();
    ::close(fd);
    return firstLine(line);
}

}  // namespace

std::string obtainPassword(const CommonOptions& options, const std::string& user, const std::string& where) {
    if (options.passwordFile) return passwordFromFile(*options.passwordFile);
    // A variable that is set but empty counts as an empty password and brings no prompt.
    if (const char* env = std::getenv("SELVAR_PASSWORD")) return env;
    return passwordFromTerminal(user, where);
}
