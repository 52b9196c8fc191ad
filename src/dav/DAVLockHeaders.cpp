// The "If" header of requests that act on locked resources (RFC 4918 section 10.4), in the
// tagless form: one list per token, "()" standing for a resource without one.
#include <string>

#include "dav/DAVRequest.h"
#include "platform/Format.h"

void KVX_DAVRequest::grantRequestWithLockToken(const std::string& token) {
    setHeader(KVX_DAVIfHeader, KVX_format("(<%@>)", token));
}

void KVX_DAVRequest::grantRequestWithLockTokens(const std::vector<std::optional<std::string>>& tokens) {
    if (tokens.empty()) return;
    std::string value;
    for (const auto& token : tokens) {
        if (!value.empty()) value += " ";
        value += token ? KVX_format("(<%@>)", *token) : std::string("()");
    }
    setHeader(KVX_DAVIfHeader, std::move(value));
}
