// The WebDAV layer's error domain and its closed list of codes. Errors of this domain carry
// no information dictionary; the text for people is in the log line that goes with them.
#pragma once

#include <cstdint>
#include <memory>

#include "async/AYError.h"

extern const char* const KVX_DAVErrorDomain;            // "DAVErrorDomain"
extern const char* const KVX_DAVHTTPErrorDomain;        // "DAVHTTPErrorDomain"; exported, never produced
extern const char* const DAVStrandnetHTTPErrorDomain;   // "DAVStrandnetHTTPErrorDomain"; exported, never produced

// One line per code: when it comes, and whether the same call may succeed later.
enum : int32_t {
    // No URL, message, stream or response head for an attempt, or an answer of an unexpected
    // shape. Retrying helps only when the server or the network changes.
    KVX_DAVErrorNoResponse = 1,
    // A 301 or 307 that may not be followed: redirects off, past the limit, a method other than
    // GET or HEAD, or a Location that is not http or https. Retrying cannot help.
    KVX_DAVErrorRedirectRefused = 2,
    // A 401 that could not be answered: no credentials, or those given were refused again.
    // Helps with other credentials.
    KVX_DAVErrorAuthentication = 3,
    // A 407 that could not be answered, or a 407 when no proxy is in the way. Helps with other
    // proxy credentials.
    KVX_DAVErrorProxyAuthentication = 4,
    // A method or header name that is not a token, or a header value holding CR, LF or NUL (a
    // lock token from a server, say): the request is never sent. Retrying cannot help.
    KVX_DAVErrorUnsendableHeader = 5,
    // Set by the request classes from the final status, never by the engine:
    KVX_DAVErrorNotFound = 10,          // 404
    KVX_DAVErrorForbidden = 11,         // 403
    KVX_DAVErrorLocked = 12,            // 423
    KVX_DAVErrorFailedDependency = 13,  // 207 or 424 to a LOCK or DELETE
    KVX_DAVErrorConflict = 14,          // 409
    KVX_DAVErrorNotModified = 20,       // 304
    KVX_DAVErrorUnexpectedStatus = 30,  // any other status the request did not expect
};

// An error of KVX_DAVErrorDomain with the code and no information.
[[nodiscard]] std::shared_ptr<KVX_AYError> KVX__DAVError(int32_t code);
