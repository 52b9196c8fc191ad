// Standard error and standard output of selvar. Messages, -v lines and the progress bar share
// standard error; one lock keeps their lines whole, and a message first clears the bar so the
// two never mix on one line. Text that came from a server is made printable on a terminal.
//
// Threads. Any thread; -v lines come from the threads that run requests.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

class Console {
public:
    static Console& shared();

    // Before any output. quiet drops notes and the progress bar; verbosity 1 prints the -v
    // lines, 2 also the library's own log.
    void configure(bool quiet, int verbosity);
    bool quiet() const { return _quiet; }
    int verbosity() const { return _verbosity; }

    // "selvar: TEXT" on standard error, always (also with -q).
    void error(std::string_view text);
    // "selvar: TEXT" on standard error unless quiet.
    void note(std::string_view text);
    // The text as one line on standard error when verbosity >= level.
    void verbose(std::string_view text, int level = 1);

    // Whether a progress bar may be drawn at all: standard error is a terminal and not quiet.
    bool progressWanted() const { return _progressWanted; }
    // Replaces the bar's line; clearProgress wipes it.
    void progress(std::string_view bar);
    void clearProgress();

    // Standard output, as given (JSON, listings).
    void out(std::string_view text);
    // A text from the server (a name) as it may go to standard output: printable() when that
    // is a terminal, unchanged when it goes to a pipe or a file.
    std::string shown(std::string_view text) const;
    bool stdoutIsTerminal() const { return _stdoutTerminal; }

private:
    Console();
    void _writeErr(std::string_view text);  // with the lock held
    void _clearBarLocked();

    std::mutex _mutex;
    bool _quiet = false;
    int _verbosity = 0;
    bool _stderrTerminal = false;
    bool _stdoutTerminal = false;
    bool _progressWanted = false;
    size_t _barWidth = 0;  // characters of the bar on screen now
};

// Control characters (C0, DEL and C1) and bytes that are not UTF-8 replaced by '?': a name or
// a reason phrase from a server must not drive the terminal.
std::string printable(std::string_view text);
