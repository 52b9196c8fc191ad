// selvar's exit codes, and the one place that decides which of them an ended request earns.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "async/AYError.h"

enum SelvarExit : int {
    kExitOK = 0,       // everything asked for was done
    kExitRefused = 1,  // the server refused: an HTTP or WebDAV error (or a local file could not be written)
    kExitUsage = 2,    // usage error or bad input, found before anything was sent
    kExitNetwork = 3,  // network, TLS or authentication failure
};

// The text `selvar --help` ends with.
const char* exitCodesHelp();

// Bad input found before anything is sent: one line, exit code 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Errors of selvar itself, for failures on the local side of a transfer (writing the target,
// reading standard input). The code is the errno value.
extern const char* const kSelvarLocalErrorDomain;  // "SelvarLocalErrorDomain"
[[nodiscard]] std::shared_ptr<KVX_AYError> localError(int errnoValue);

// The exit code of an ended request: 0 without an error and with a status below 400. A
// status of 400 or more, or an error the request classes made from the status, is the
// server's refusal (1); failures to reach or trust the server, or to authenticate, are 3.
int exitCodeFor(const std::shared_ptr<KVX_AYError>& error, uint32_t status);

// "DAVErrorDomain 10", or "" without an error.
std::string errorText(const std::shared_ptr<KVX_AYError>& error);
// What went wrong in a few words, for a message: "connection refused", "not found".
std::string errorSummary(const std::shared_ptr<KVX_AYError>& error);
