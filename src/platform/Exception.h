// Exceptions the library raises where a caller must hear of a failure at once,
// and the programming-error check.
#pragma once

#include <exception>
#include <string>

#include "platform/Object.h"

extern const char* const KVX_InvalidArgumentException;        // a call the receiver cannot take
extern const char* const KVX_PortTimeoutException;            // no room in a message port before the limit date
extern const char* const KVX_InternalInconsistencyException;  // a precondition of the caller's making

// A named exception with a human reason; what() and description() give the reason.
class KVX_Exception : public std::exception {
public:
    KVX_Exception(std::string name, std::string reason);
    const std::string& name() const noexcept { return name_; }
    const std::string& reason() const noexcept { return reason_; }
    const char* what() const noexcept override { return reason_.c_str(); }
    std::string description() const { return reason_; }

private:
    std::string name_;
    std::string reason_;
};

// The text "%@" prints for any caught exception.
std::string KVX_exceptionDescription(const std::exception& e);

// Logs "file:line: failed assertion `expression`" to the log and to standard error, then aborts.
[[noreturn]] void KVX__assertionFailed(const char* file, int line, const char* expression);

#define KVX_ASSERT(expression) \
    ((expression) ? (void)0 : KVX__assertionFailed(__FILE__, __LINE__, #expression))
