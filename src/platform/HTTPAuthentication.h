// HTTP authentication (RFC 9110 section 11): the challenges of 401 and 407 responses and
// the answers to them, for Basic (RFC 7617) and Digest (RFC 7616).
//
// Nothing here logs: not a password, not an Authorization value, not a nonce.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/HTTPMessage.h"
#include "platform/Object.h"
#include "platform/Value.h"

// One challenge of a WWW-Authenticate or Proxy-Authenticate field.
struct KVX_HTTPAuthChallenge {
    std::string scheme;                  // as written; compare without regard to case
    std::optional<std::string> token68;  // the token68 form ("Negotiate abc=="); none otherwise
    // Names in lower case, values with their quotes and escapes removed, in the order written.
    std::vector<std::pair<std::string, std::string>> parameters;

    // The value of the parameter of that name (any case); none when absent.
    std::optional<std::string> parameter(std::string_view name) const;
};

// Every challenge of the field values, in order: several challenges in one value, several
// values. A value that breaks the grammar (junk, an unterminated quoted string, a parameter
// named twice in one challenge, a control character, CR, LF or NUL) yields no challenge at
// all, so nothing half-read is ever answered; the other values still count.
// Keeps no state; may run in any thread.
[[nodiscard]] std::vector<KVX_HTTPAuthChallenge> KVX_parseAuthChallenges(std::string_view fieldValue);
[[nodiscard]] std::vector<KVX_HTTPAuthChallenge> KVX_parseAuthChallenges(const std::vector<std::string>& fieldValues);

// Keys of the credential dictionary given to applyCredentials.
extern const char* const KVX_HTTPAuthenticationUsername;       // string, required ("username")
extern const char* const KVX_HTTPAuthenticationPassword;       // string, required, may be empty ("password")
extern const char* const KVX_HTTPAuthenticationAccountDomain;  // string, optional; Basic and Digest ignore it ("accountDomain")

// The answer to one challenge of a 401 (server) or 407 (proxy) response: Digest with
// SHA-256 or SHA-256-sess, Digest with MD5 or MD5-sess, or Basic, the strongest the
// response offers. Digest answers qop "auth", or the older form without qop when the
// challenge names none; client nonces come from OpenSSL's CSPRNG; the nonce count of a
// server nonce rises by one with every answer computed for it in this process.
//
// The object belongs to the origin (scheme, host, port) of the URL the failed response
// answered, and puts credentials only on requests to that origin.
//
// Every member may be called from any thread, also at the same time.
class KVX_HTTPAuthentication : public KVX_Object {
public:
    enum class Scheme { Basic, Digest };

    // The answer to the strongest supported challenge of a 401 or 407 response. None when the
    // status is neither, when no challenge is usable (unknown scheme or Digest algorithm, a
    // Digest challenge without realm or nonce, qop without "auth", a "-sess" algorithm without
    // qop), or when the response carries no absolute http or https URL (KVX_HTTPMessage::setURL:
    // the URL of the request it answers), since credentials must stay with their origin.
    [[nodiscard]] static std::shared_ptr<KVX_HTTPAuthentication> authenticationWithResponse(
        const KVX_HTTPMessage& response);

    // One shot: answers the response's strongest challenge on the request with the user name
    // and password ("Authorization" after a 401, "Proxy-Authorization" after a 407). False, with
    // the request unchanged, when authenticationWithResponse gives none or applyCredentials fails.
    [[nodiscard]] static bool addCredentialsForFailedResponse(KVX_HTTPMessage& request,
                                                              const KVX_HTTPMessage& response,
                                                              std::string_view username,
                                                              std::string_view password);

    // True from creation until updateWithResponse learns that the credentials were refused.
    bool isValid() const;
    // The challenge answered said stale=true: the last credentials were right, only the nonce
    // had expired, so the same credentials answer it again; nobody needs to be asked.
    bool isStale() const;
    // Made from a 407 (the answer goes in "Proxy-Authorization") rather than a 401.
    bool isProxy() const { return proxy_; }
    Scheme scheme() const { return scheme_; }

    // The request's URL has the scheme, host (both without regard to case) and port (the
    // scheme's own when none is written) of the URL the failed response answered.
    bool appliesToRequest(const KVX_HTTPMessage& request) const;
    // Basic and Digest always need both, and never an account domain.
    bool requiresUsernameAndPassword() const { return true; }
    bool requiresAccountDomain() const { return false; }
    // The challenge's realm; none when it named none (Basic may omit it).
    std::optional<std::string> realm() const;

    // Sets "Authorization" (or "Proxy-Authorization") on the request, replacing any earlier
    // value. False, with the request unchanged, when the object is no longer valid, the request
    // is not a request or goes to another origin, the user name or password is missing or not
    // a string, the user name holds a control character (CR, LF, NUL among them), or, for
    // Basic, a colon (RFC 7617 forbids it).
    [[nodiscard]] bool applyCredentials(const KVX_Dictionary& credentials, KVX_HTTPMessage& request);

    // Tells the object of a later failed response to a request that carried its answer.
    // A 407 for a server object, a 401 for a proxy object, or any other status: nothing changes.
    // A Digest challenge with the same realm and stale=true: the object takes the new nonce
    // (its count starts again) and stays valid: apply the same credentials again. Anything else
    // means the credentials were refused: the object becomes invalid for good. Answers isValid().
    [[nodiscard]] bool updateWithResponse(const KVX_HTTPMessage& response);

    // For tests: replaces the CSPRNG as the source of client nonces (RFC 7616 worked examples).
    void _setClientNonceGenerator(std::function<std::string()> generator);

    // Scheme, algorithm, server or proxy, origin and realm; never a credential or nonce.
    std::string description() const override;

private:
    enum class Algorithm { MD5, SHA256 };
    struct Origin {
        std::string scheme, host;
        int port = 0;
        bool operator==(const Origin&) const = default;
    };
    // What a Digest answer needs from its challenge.
    struct DigestChallenge {
        Algorithm algorithm = Algorithm::MD5;
        bool session = false;           // "-sess": A1 folds in the nonces
        bool algorithmNamed = false;    // echo "algorithm" only when the server named one
        bool qopAuth = false;           // false: the form without qop, nc or cnonce
        bool userhash = false;
        bool stale = false;
        std::string nonce;
        std::optional<std::string> opaque;
    };

    KVX_HTTPAuthentication() = default;
    [[nodiscard]] bool initWithResponse(const KVX_HTTPMessage& response);
    static std::optional<Origin> originOf(const KVX_HTTPMessage& message);
    static std::optional<DigestChallenge> digestChallenge(const KVX_HTTPAuthChallenge& challenge);
    std::optional<std::string> digestAuthorization(const std::string& username, const std::string& password,
                                                   const KVX_HTTPMessage& request);
    std::string digestURI(const KVX_HTTPMessage& request) const;

    Scheme scheme_ = Scheme::Basic;
    bool proxy_ = false;
    Origin origin_;
    std::optional<std::string> realm_;

    mutable std::mutex mutex_;  // guards what follows
    bool valid_ = true;
    DigestChallenge digest_;
    std::function<std::string()> clientNonce_;
};
