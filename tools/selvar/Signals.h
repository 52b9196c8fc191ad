// What happens when selvar is interrupted. SIGINT, SIGTERM and SIGHUP are blocked in every
// thread and taken by one thread of selvar's, in ordinary code rather than a handler: it
// removes the temporary files of unfinished downloads, puts the terminal back when a prompt
// had changed it, and ends the process with 128 + the signal. SIGPIPE is ignored, so a closed
// pipe is a write error like any other.
#pragma once

#include <termios.h>

#include <shared_mutex>
#include <string>

// First thing in main, before any other thread exists (threads inherit the blocked signals).
void installSignalHandling();

// Keeps the signal thread waiting while the lock lives. A step that makes a temporary file or
// folder holds it from before the making to after the registering below, so that a signal
// finds the file registered or never made (the functions below do so themselves; this is for
// files something else makes). Not to be taken twice by one thread.
[[nodiscard]] std::shared_lock<std::shared_mutex> holdOffSignals();

// Made and registered as one step, with the signal thread held off: a new file, exclusive
// and owner-only (path, or mkostemp's pattern, filled in), open for writing; a staging folder
// (mkdtemp's pattern). The descriptor or -1, true or false, with errno set.
int createRegisteredFile(const std::string& path);
int makeRegisteredTemporaryFile(std::string& pattern);
bool makeRegisteredTemporaryFolder(std::string& pattern);

// Temporary files removed when a signal ends selvar.
void registerTemporaryFile(const std::string& path);
void forgetTemporaryFile(const std::string& path);
// rename(from, to) and forgets from, under the lock the signal thread takes: a signal either
// removes the temporary file or finds the whole file already in place. 0 or the errno.
int renameRegisteredFile(const std::string& from, const std::string& to);
// unlink(from) and forgets it.
void removeRegisteredFile(const std::string& path);

// Staging folders removed with all they hold when a signal ends selvar.
void registerTemporaryFolder(const std::string& path);
void forgetTemporaryFolder(const std::string& path);
// renameat2(from, to, RENAME_NOREPLACE) under the signal thread's lock: a signal either removes
// the staging folder whole or finds the tree already in place. 0 or the errno.
int renameNoReplaceUnderSignalLock(const std::string& from, const std::string& to);

// The terminal settings put back when a signal comes during a prompt.
void registerTerminalToRestore(int fd, const struct termios& settings);
void forgetTerminalToRestore();
