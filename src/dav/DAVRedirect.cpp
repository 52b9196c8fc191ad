// Redirect rules: which 301 and 307 answers a request follows, and where to.
//
// Only GET and HEAD are redirected (a body would have to be sent again, and a WebDAV method
// could change another resource than the one asked for), at most __dav_maxredirections + 1
// times per run, and only to http and https: any other scheme would hand the request to a
// protocol the engine does not speak.
#include <string_view>

#include "dav/DAVRequest.h"
#include "dav/DAVSession.h"
#include "platform/Log.h"
#include "platform/URLUtilities.h"

namespace {

bool isWebScheme(std::string_view scheme) {
    return KVX_headerNameEquals(scheme, "http") || KVX_headerNameEquals(scheme, "https");
}

}  // namespace

std::shared_ptr<KVX_AYError> KVX_DAVSession::_redirectURLForRequest(KVX_DAVRequest& request,
                                                                    const std::shared_ptr<KVX_URL>& base,
                                                                    std::shared_ptr<KVX_URL>& url) {
    url.reset();
    if (!isBuiltinRedirect()) return KVX__DAVError(KVX_DAVErrorRedirectRefused);
    // Counted under 307 for 301 too: one limit for every redirect of the run.
    if (request.attemptForHTTPCode(307) > maxRedirection()) return KVX__DAVError(KVX_DAVErrorRedirectRefused);
    if (request.method() != KVX_DAVGETMethod && request.method() != KVX_DAVHEADMethod)
        return KVX__DAVError(KVX_DAVErrorRedirectRefused);

    const std::optional<std::string> location = request.lastResponseMessage()->headerField(KVX_DAVLocationHeader);
    if (location && (location->starts_with("http://") || location->starts_with("https://"))) {
        url = KVX_URLWithDirtyString(*location);
        if (!url) {
            KVX_Log("%@: can't get URL from redirection response (%@)", request, *location);
            return KVX__DAVError(KVX_DAVErrorNoResponse);
        }
    } else {
        if (location && base) url = KVX_URL::URLWithString(*location, *base);
        if (!url) {
            KVX_Log("%@: can't get URL from relative redirection response (%@ relative to %@)", request,
                    location ? KVX_Value(*location) : KVX_Value(), base);
            return KVX__DAVError(KVX_DAVErrorNoResponse);
        }
    }
    if (!isWebScheme(url->scheme())) {
        KVX_Log("%@: refused a redirection to a \"%@\" URL", request, url->scheme());
        url.reset();
        return KVX__DAVError(KVX_DAVErrorRedirectRefused);
    }
    // User information in a Location would be sent as credentials by nobody's choice.
    url = KVX_URLWithoutUsername(url);
    if (!url) return KVX__DAVError(KVX_DAVErrorNoResponse);
    return nullptr;
}
