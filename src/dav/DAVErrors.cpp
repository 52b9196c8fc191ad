/*
 * Holds the WebDAV layer's domain names and builds its errors from a bare code, without an
 * information dictionary.
 */
#include "dav/DAVErrors.h"

const char* const KVX_DAVErrorDomain = "DAVErrorDomain";
const char* const KVX_DAVHTTPErrorDomain = "DAVHTTPErrorDomain";
const char* const DAVStrandnetHTTPErrorDomain = "DAVStrandnetHTTPErrorDomain";

std::shared_ptr<KVX_AYError> KVX__DAVError(int32_t code) {
    return KVX_AYError::errorWithDomain(KVX_DAVErrorDomain, code, std::nullopt);
}
