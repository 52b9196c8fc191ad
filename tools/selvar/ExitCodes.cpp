/*
 * Sorts an ended request by its error's domain and code, and falls back on the HTTP status when
 * there is no error object. Three functions read the same error for different users: a number for
 * the calling shell, the raw domain with its code, and a few readable words. They keep no state,
 * so they can be called in any order. Domains are matched by string, in the exit code and the
 * summary separately, so a new error family needs a look at both.
 */
#include "ExitCodes.h"

#include <netdb.h>

#include <cerrno>
#include <cstring>

#include "dav/DAVErrors.h"

const char* const kSelvarLocalErrorDomain = "SelvarLocalErrorDomain";

const char* exitCodesHelp() {
    return "Exit codes:\n"
           "  0  success\n"
           "  1  the server refused: an HTTP or WebDAV error, printed with its status and the\n"
           "     library's error domain and code (also: a local file could not be written)\n"
           "  2  usage error or bad input (a malformed URL, a missing local file, a bad range,\n"
           "     an unwritable target), found before anything was sent\n"
           "  3  network, TLS or authentication failure\n";
}

std::shared_ptr<KVX_AYError> localError(int errnoValue) {
    return KVX_AYError::errorWithDomain(kSelvarLocalErrorDomain, errnoValue, std::nullopt);
}

// Without an error the status alone decides: 404 gives 1, 302 gives 0. With one, domain and code
// decide, and the status matters only for KVX_DAVErrorNoResponse.
int exitCodeFor(const std::shared_ptr<KVX_AYError>& error, uint32_t status) {
    if (!error) return status >= 400 ? kExitRefused : kExitOK;
    const std::string& domain = error->domain();
    const int32_t code = error->code();
    // A full disk exits with 1 even when the server answered 200, because this test never looks at
    // the status.
    if (domain == kSelvarLocalErrorDomain) return kExitRefused;
    if (domain == KVX_DAVErrorDomain) {
        switch (code) {
            case KVX_DAVErrorAuthentication:
            case KVX_DAVErrorProxyAuthentication:
                return kExitNetwork;
            case KVX_DAVErrorNoResponse:
                // Also "an answer of an unexpected shape": then the server did answer.
                return status == 0 ? kExitNetwork : kExitRefused;
            case KVX_DAVErrorUnsendableHeader:
                return kExitUsage;
            default:
                return kExitRefused;  // made from the final status, or a redirect we may not follow
        }
    }
    // The stream-error families, time-outs and aborts: the exchange itself failed. Code 43 of
    // the curl family is a request refused before it was sent.
    if (domain == "Error domain 20" && code == 43) return kExitUsage;
    // Whatever no branch above matched ends here, name lookup and POSIX errors included, so an
    // error domain added elsewhere counts as a network failure until it gets its own branch.
    return kExitNetwork;
}

std::string errorText(const std::shared_ptr<KVX_AYError>& error) {
    return error ? error->domain() + " " + std::to_string(error->code()) : std::string();
}

std::string errorSummary(const std::shared_ptr<KVX_AYError>& error) {
    if (!error) return "";
    const std::string& domain = error->domain();
    const int32_t code = error->code();
    // Both domains carry errno values, so localError(ENOENT) reads as the system's own text for a
    // missing file.
    if (domain == kSelvarLocalErrorDomain || domain == KVX_AYPOSIXErrorDomain) return std::strerror(code);
    // Name lookup codes have their own numbering, apart from errno; strerror would give an
    // unrelated text for them.
    if (domain == KVX_AYNetDBErrorDomain) return gai_strerror(code);
    if (domain == KVX_AYErrorDomain) return code == 2 ? "timed out" : code == 1 ? "aborted" : "failed";
    if (domain == KVX_DAVErrorDomain) {
        switch (code) {
            case KVX_DAVErrorNoResponse: return "no usable answer";
            case KVX_DAVErrorRedirectRefused: return "redirect not followed";
            case KVX_DAVErrorAuthentication: return "authentication failed";
            case KVX_DAVErrorProxyAuthentication: return "proxy authentication failed";
            case KVX_DAVErrorUnsendableHeader: return "header cannot be sent";
            case KVX_DAVErrorNotFound: return "not found";
            case KVX_DAVErrorForbidden: return "forbidden";
            case KVX_DAVErrorLocked: return "locked";
            case KVX_DAVErrorFailedDependency: return "failed on dependent resources";
            case KVX_DAVErrorConflict: return "conflict";
            case KVX_DAVErrorNotModified: return "not modified";
            default: return "unexpected status";
        }
    }
    if (domain == "Error domain 20") {
        switch (code) {
            case 18: return "body cut short";
            case 26: return "request body could not be read";
            case 35: return "TLS handshake failed";
            case 52: return "server closed without answering";
            case 56: return "receiving failed";
            case 60: return "server certificate not trusted";
            case 77: return "CA file cannot be read";
            default: return "transfer failed";
        }
    }
    // exitCodeFor has no branch for this domain, so such an answer exits with 3.
    if (domain == "Error domain 4") return "unparsable response";
    return "failed";
}
