// Authentication challenges from an untrusted 401 or 407 response, and the answers to them.
//
// The input is lines: the first "STATUS URL" (the response's status and the URL of the
// request it answers), the second "USER:PASSWORD", each further line one WWW-Authenticate (or,
// for a 407, Proxy-Authenticate) value; a line keeps any CR or NUL it holds. Whatever is
// produced must be safe to put on the wire: no CR, LF or NUL in any header value, and an
// answer that reads back under the same grammar as the challenge it answers.
#include <charconv>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "platform/HTTPAuthentication.h"
#include "platform/HTTPMessage.h"
#include "platform/URL.h"

using selvarkit_fuzz::isSafeHeaderText;
using selvarkit_fuzz::require;

namespace {

void checkChallenges(const std::vector<KVX_HTTPAuthChallenge>& challenges) {
    for (const auto& c : challenges) {
        require(!c.scheme.empty() && isSafeHeaderText(c.scheme), "a challenge's scheme is a token");
        if (c.token68) require(isSafeHeaderText(*c.token68), "a token68 holds no CR, LF or NUL");
        for (const auto& [name, value] : c.parameters)
            require(isSafeHeaderText(name) && isSafeHeaderText(value), "a parameter holds no CR, LF or NUL");
    }
}

void checkRequest(const KVX_HTTPMessage& request, const KVX_HTTPAuthentication& auth) {
    for (const auto& [name, value] : request.allHeaderFields()) {
        require(isSafeHeaderText(name) && isSafeHeaderText(value), "a produced header holds no CR, LF or NUL");
        // The answer is credentials: one element of the same grammar as a challenge.
        auto read = KVX_parseAuthChallenges(value);
        require(read.size() == 1, "an answer reads back as one element");
        if (auth.scheme() == KVX_HTTPAuthentication::Scheme::Basic) {
            require(read[0].scheme == "Basic" && read[0].token68.has_value(), "a Basic answer is a token68");
        } else {
            require(read[0].scheme == "Digest" && !read[0].token68, "a Digest answer is parameters");
            require(read[0].parameter("realm") == auth.realm(), "a Digest answer names the challenge's realm");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = selvarkit_fuzz::text(data, size);
    checkChallenges(KVX_parseAuthChallenges(input));

    auto lines = selvarkit_fuzz::fields(input, '\n', 64);
    if (lines.size() < 3) return 0;

    std::string_view head = lines[0];
    int status = 0;
    auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), status);
    if (ec != std::errc()) return 0;
    head.remove_prefix(static_cast<size_t>(end - head.data()));
    if (!head.empty() && head.front() == ' ') head.remove_prefix(1);
    auto url = KVX_URL::URLWithString(head);
    if (!url) url = KVX_URL::URLWithString("https://dav.example.com/files/");

    std::string_view userLine = lines[1];
    size_t colon = userLine.find(':');
    std::string user(userLine.substr(0, colon));
    std::string password(colon == std::string_view::npos ? std::string_view() : userLine.substr(colon + 1));

    std::vector<std::string> values(lines.begin() + 2, lines.end());
    checkChallenges(KVX_parseAuthChallenges(values));

    auto response = KVX_HTTPMessage::responseWithStatus(status, "HTTP/1.1 " + std::to_string(status) + " Unauthorized");
    response->setURL(url);
    for (const auto& value : values) response->addHeaderField(status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate", value);

    auto request = KVX_HTTPMessage::requestWithMethod("PROPFIND", url);
    if (!request) return 0;
    if (auto oneShot = KVX_HTTPMessage::requestWithMethod("GET", url)) {
        (void)KVX_HTTPAuthentication::addCredentialsForFailedResponse(*oneShot, *response, user, password);
        for (const auto& [name, value] : oneShot->allHeaderFields())
            require(isSafeHeaderText(value), "a one-shot answer holds no CR, LF or NUL");
    }

    auto auth = KVX_HTTPAuthentication::authenticationWithResponse(*response);
    if (!auth) return 0;
    auth->_setClientNonceGenerator([] { return std::string("0a4f113b"); });
    (void)auth->description();
    (void)auth->appliesToRequest(*request);

    KVX_Dictionary credentials{{KVX_HTTPAuthenticationUsername, KVX_Value(user)},
                               {KVX_HTTPAuthenticationPassword, KVX_Value(password)}};
    (void)auth->applyCredentials(credentials, *request);
    checkRequest(*request, *auth);

    // The same response again: a stale challenge keeps the object, anything else ends it.
    if (auth->updateWithResponse(*response)) {
        (void)auth->applyCredentials(credentials, *request);
        checkRequest(*request, *auth);
    }
    return 0;
}
