/*
 * Gives exceptions their printable text and ends the process on a failed assertion, after writing
 * it to the log and to standard error.
 */
#include "platform/Exception.h"

#include <cstdio>
#include <cstdlib>

#include "platform/Log.h"

const char* const KVX_InvalidArgumentException = "KVX_InvalidArgumentException";
const char* const KVX_PortTimeoutException = "KVX_PortTimeoutException";
const char* const KVX_InternalInconsistencyException = "KVX_InternalInconsistencyException";

KVX_Exception::KVX_Exception(std::string name, std::string reason)
    : name_(std::move(name)), reason_(std::move(reason)) {}

std::string KVX_exceptionDescription(const std::exception& e) {
    // The cast selects description() for the library's own type; others fall back to what().
    if (auto* k = dynamic_cast<const KVX_Exception*>(&e)) return k->description();
    return e.what();
}

void KVX__assertionFailed(const char* file, int line, const char* expression) {
    std::string text = KVX_format("%s:%d: failed assertion `%s'", file, line, expression);
    KVX_LogMessage(text);
    std::fprintf(stderr, "%s\n", text.c_str());
    // abort() need not flush stdio streams.
    std::fflush(stderr);
    std::abort();
}
