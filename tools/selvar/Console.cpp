/*
 * Writes messages, the progress bar and results to the two standard streams, each write under one
 * lock so that lines from different threads stay whole. Messages pass through printable and wipe
 * the bar before they appear; the bar is drawn over itself with carriage returns, and its width is
 * remembered so that it can be wiped or shortened. Whether each stream is a terminal is found out
 * once, on construction, and decides if a bar is drawn and if server text is cleaned.
 */
#include "Console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

Console& Console::shared() {
    // Never destroyed: threads of the library may still log while main's statics go.
    static Console* console = new Console();
    return *console;
}

Console::Console() {
    _stderrTerminal = ::isatty(STDERR_FILENO) == 1;
    _stdoutTerminal = ::isatty(STDOUT_FILENO) == 1;
    _progressWanted = _stderrTerminal;
}

void Console::configure(bool quiet, int verbosity) {
    std::lock_guard lock(_mutex);
    _quiet = quiet;
    _verbosity = verbosity;
    _progressWanted = _stderrTerminal && !quiet;
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Reads 0 past the end, which is no continuation byte, so a sequence cut off by the end of the
    // text fails the test below without a read out of bounds.
    const auto at = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    for (size_t i = 0; i < text.size();) {
        const unsigned char lead = at(i);
        if (lead < 0x80) {
            out += lead < 0x20 || lead == 0x7f ? '?' : static_cast<char>(lead);
            ++i;
            continue;
        }
        // A UTF-8 sequence is kept whole; a byte that starts none is one '?' (a terminal in an
        // 8-bit mode would take 0x9B for CSI), and so is a C1 control (U+0080 to U+009F).
        const size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                              : lead >= 0xF0 && lead <= 0xF4                         ? 4
                                                                                     : 0;
        bool whole = length != 0;
        for (size_t k = 1; whole && k < length; ++k) whole = (at(i + k) & 0xC0) == 0x80;
        // C2 9B is a whole sequence but a C1 control: both bytes become one '?'. In C3 28 the
        // second byte continues nothing, so only C3 is replaced and the '(' is read afresh.
        if (!whole || (lead == 0xC2 && at(i + 1) < 0xA0)) {
            out += '?';
            i += whole ? length : 1;
            continue;
        }
        out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

namespace {

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed pipe: nothing more can be said there
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

void Console::_clearBarLocked() {
    if (_barWidth == 0) return;
    // A bar of 10 gives a carriage return, 10 spaces and another return, leaving the cursor at the
    // start of an empty line.
    std::string wipe(_barWidth + 2, ' ');
    wipe.front() = '\r';
    wipe.back() = '\r';
    writeAll(STDERR_FILENO, wipe);
    _barWidth = 0;
}

void Console::_writeErr(std::string_view text) {
    _clearBarLocked();
    std::string line = printable(text);
    // Added after printable, which would turn it into '?' like any newline inside the text.
    line += '\n';
    writeAll(STDERR_FILENO, line);
}

namespace {

std::string prefixed(std::string_view text) {
    std::string line = "selvar: ";
    line.append(text);
    return line;
}

}  // namespace

void Console::error(std::string_view text) {
    std::lock_guard lock(_mutex);
    _writeErr(prefixed(text));
}

void Console::note(std::string_view text) {
    std::lock_guard lock(_mutex);
    if (!_quiet) _writeErr(prefixed(text));
}

void Console::verbose(std::string_view text, int level) {
    std::lock_guard lock(_mutex);
    if (_verbosity >= level) _writeErr(text);
}

void Console::progress(std::string_view bar) {
    std::lock_guard lock(_mutex);
    if (!_progressWanted) return;
    std::string line(1, '\r');
    line.append(bar);
    // A shorter bar is padded to cover the tail of the longer one before it.
    if (bar.size() < _barWidth) line += std::string(_barWidth - bar.size(), ' ');
    writeAll(STDERR_FILENO, line);
    _barWidth = bar.size();
}

void Console::clearProgress() {
    std::lock_guard lock(_mutex);
    _clearBarLocked();
}

void Console::out(std::string_view text) {
    std::lock_guard lock(_mutex);
    // The bar is in the way only when both streams show on a terminal; output to a pipe or file
    // leaves it standing.
    if (_stdoutTerminal) _clearBarLocked();
    writeAll(STDOUT_FILENO, text);
}

std::string Console::shown(std::string_view text) const {
    return _stdoutTerminal ? printable(text) : std::string(text);
}
