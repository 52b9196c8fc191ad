// The document opener: shows a web page in the user's browser through xdg-open.
//
// The opener is started as a separate process with posix_spawnp and an argument vector (never
// through a shell), with standard input from /dev/null and the default signal dispositions;
// the call does not wait for it, and a detached thread reaps it when it ends. Only http and
// https URLs are opened: the addresses come from a downloaded configuration, and another
// scheme (file:, a desktop-specific one) could make the desktop run or open local things.
// Safe to call from any thread.
#pragma once

#include <string>

#include "platform/URL.h"

// Names the program to start instead of xdg-open (a path, or a name looked up in PATH), for
// tests and CI.
extern const char* const KVX_kDocumentOpenerEnvironmentVariable;  // "SELVARKIT_DOCUMENT_OPENER"

// The program the opener starts: the environment variable's value when set and not empty,
// else "xdg-open".
std::string KVX_documentOpenerCommand();

// Starts the opener with the URL's absolute text as its only argument. True when the process
// was started; false, with a one-line reason in *errorDescription when it is given, when the
// URL is not an absolute http or https URL with a host, or the program could not be started.
[[nodiscard]] bool KVX_openURLInDefaultBrowser(const KVX_URL& url, std::string* errorDescription = nullptr);
