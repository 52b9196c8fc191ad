// Answering 401 and 407 challenges: the session's authentication store and its stored
// answers, the proxy answers shared by the whole process, and the two delegates that are asked
// for credentials. The challenge grammar and the computing of answers (Basic, Digest) are the
// platform's (platform/HTTPAuthentication.h); this file decides when they are used, with which
// credentials, how often, and where answers are kept.
//
// Credentials stay with their origin: a stored answer, the session's own user name and
// password and its Basic value go only on messages to the session's own scheme, host and port.
// Nothing here logs a password or an Authorization value.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/HTTPAuthentication.h"
#include "platform/HTTPMessage.h"
#include "platform/Object.h"
#include "platform/URL.h"
#include "platform/Value.h"

class KVX_DAVSession;
class KVX_DAVChallenge;

// ---- Delegates -------------------------------------------------------------------------

// Asked for server credentials after a 401 (setDelegate of the session; not owned). The call
// comes in the request's thread with the session's lock held: it must not call hasCredentials
// nor make the session build messages. It may show a dialogue and take its time; other
// requests of the session wait for it meanwhile.
class DAVSessionDelegate {
public:
    virtual ~DAVSessionDelegate() = default;
    // session:authenticateForURL:withRealm:attempt:username:password:
    // attempt is 0 for the request's first 401 and grows with each one it answers. True, with
    // a non-empty user name and password, to answer; anything else fails the request (code 3).
    virtual bool session(KVX_DAVSession& session, const KVX_URL& url, const std::optional<std::string>& realm,
                         int32_t attempt, std::optional<std::string>& username, std::optional<std::string>& password) {
        return false;
    }
};

// Asked for proxy credentials after a 407 when the credential store has none (class-wide:
// KVX_DAVSession::setProxiesDelegate; not owned). Called in the request's thread, without a lock
// of the session held; calls for different requests may come at the same time.
class DAVProxiesDelegate {
public:
    virtual ~DAVProxiesDelegate() = default;
    // session:proxyAuthenticateForRequest:withRealm:attemptNumber:proxyConfig:username:password:
    // realm is always none. True, with both a user name and a password, to answer.
    virtual bool session(KVX_DAVSession& session, const KVX_HTTPMessage& request,
                         const std::optional<std::string>& realm, int32_t attemptNumber,
                         const std::shared_ptr<const KVX_Dictionary>& proxyConfig,
                         std::optional<std::string>& username, std::optional<std::string>& password) {
        return false;
    }
};

// ---- The server side: stores and stored answers -----------------------------------------

// Where a session keeps the answers to its 401s. The session's own store is a
// KVX__DAVNaiveAuthStore; an application may install another (setAuthStore, not owned).
// The session calls the first four with its lock held, from the threads of its requests;
// clearAuthChallengeForSession comes from whoever calls the session's clearAuthChallenge.
class DAVAuthStore {
public:
    virtual ~DAVAuthStore() = default;
    // True when the store holds an answer.
    virtual bool hasCredentialsForSession(KVX_DAVSession& session) { return false; }
    // session:addAuthHeaderToMessage: puts the stored answer on the message when it fits the
    // message's URL; true when it did. Only asked for messages to the session's own origin.
    virtual bool session(KVX_DAVSession& session, KVX_HTTPMessage& message) { return false; }
    // session:storeAuthChallenge:forURL: keeps the answer for that URL's endpoint.
    virtual void session(KVX_DAVSession& session, const std::shared_ptr<KVX_DAVChallenge>& challenge,
                         const KVX_URL& url) {}
    // The answer the store would put on the message, for stores that can tell. A 401 to a
    // message is retried with the stored answer without asking anybody when this answer is not
    // the one the message carried. Stores that answer none are compared by the header text,
    // which only suits answers that come out the same each time (Basic: not Digest, whose
    // every answer has a fresh client nonce).
    virtual std::shared_ptr<KVX_DAVChallenge> challengeForMessage(KVX_DAVSession& session,
                                                                  const KVX_HTTPMessage& message) {
        return nullptr;
    }
    virtual void clearAuthChallengeForSession(KVX_DAVSession& session) {}
};

// A stored answer. The base answers nothing. Immutable once made; shared between threads.
class KVX_DAVChallenge : public KVX_Object {
public:
    [[nodiscard]] static std::shared_ptr<KVX_DAVChallenge> challenge();
    // Puts the answer on the message; true when it did.
    virtual bool addAuthHeaderToMessage(KVX_HTTPMessage& message) const { return false; }

protected:
    KVX_DAVChallenge() = default;
};

// The answer to one 401 with a user name and password: each message gets an answer computed
// for it (Digest: fresh client nonce and count), for the origin the 401 came from only.
class KVX__DAVTotalChallenge : public KVX_DAVChallenge {
public:
    // None when the response is none or carries no URL (the origin would be unknown).
    [[nodiscard]] static std::shared_ptr<KVX__DAVTotalChallenge> challengeWithBadAuthResponse(
        std::shared_ptr<const KVX_HTTPMessage> badAuthResponse, std::string username, std::string password);

    // "Authorization" for the strongest challenge of the 401; false when that cannot be
    // answered or the message goes to another origin.
    bool addAuthHeaderToMessage(KVX_HTTPMessage& message) const override;
    // A later 401 that only renews the nonce: a Digest challenge of the same realm with
    // stale=true. The same credentials answer it, and nobody needs to be asked.
    bool isRenewedByResponse(const KVX_HTTPMessage& response) const;

    const std::shared_ptr<const KVX_HTTPMessage>& badAuthResponse() const { return _badAuthResponse; }
    const std::string& username() const { return _username; }
    const std::string& password() const { return _password; }
    // Names the class and the origin; never the credentials.
    std::string description() const override;

protected:
    KVX__DAVTotalChallenge() = default;
    [[nodiscard]] bool initWithBadAuthResponse(std::shared_ptr<const KVX_HTTPMessage> badAuthResponse,
                                               std::string username, std::string password);

private:
    std::shared_ptr<const KVX_HTTPMessage> _badAuthResponse;
    std::string _username;
    std::string _password;
};

// A fixed "Proxy-Authorization" value. Nothing in the library makes one.
class KVX__DAVBasicChallenge : public KVX_DAVChallenge {
public:
    [[nodiscard]] static std::shared_ptr<KVX__DAVBasicChallenge> challengeWithAuthString(std::string authString);
    bool addAuthHeaderToMessage(KVX_HTTPMessage& message) const override;

protected:
    KVX__DAVBasicChallenge() = default;
    [[nodiscard]] bool initWithAuthString(std::string authString);

private:
    std::string _authString;
};

// The session's own store: one answer, for the endpoint (host, scheme, explicit port) it was
// stored for, whatever session asks. Safe for use from several threads.
class KVX__DAVNaiveAuthStore : public KVX_Object, public DAVAuthStore {
public:
    [[nodiscard]] static std::shared_ptr<KVX__DAVNaiveAuthStore> store();

    bool hasCredentialsForSession(KVX_DAVSession& session) override;
    bool session(KVX_DAVSession& session, KVX_HTTPMessage& message) override;
    void session(KVX_DAVSession& session, const std::shared_ptr<KVX_DAVChallenge>& challenge,
                 const KVX_URL& url) override;
    std::shared_ptr<KVX_DAVChallenge> challengeForMessage(KVX_DAVSession& session,
                                                          const KVX_HTTPMessage& message) override;
    // Forgets the host, the scheme and the answer; the port is left as it was.
    void clearAuthChallengeForSession(KVX_DAVSession& session) override;

protected:
    KVX__DAVNaiveAuthStore() = default;

private:
    // The stored answer when it was stored for the URL's endpoint; none otherwise.
    std::shared_ptr<KVX_DAVChallenge> _challengeFor(const KVX_HTTPMessage& message) const;

    mutable std::mutex _mutex;  // guards what follows; never held while calling out
    std::optional<std::string> baseHost;
    std::optional<std::string> baseScheme;
    int32_t basePort = 0;
    std::shared_ptr<KVX_DAVChallenge> authChallenge;
};

// ---- The proxy side ---------------------------------------------------------------------

// One proxy answer, made from a 407, and the process-wide list of them (proxy_credentials),
// which every session and thread shares. The list and every answer are safe for use from
// several threads at the same time.
//
// An answer belongs to the origin of the request the 407 answered, so it goes on later
// requests to that origin through the proxy, and on nothing else.
class DAVAuthentication : public KVX_Object {
public:
    // A new answer for the response's strongest usable Proxy-Authenticate challenge; none when
    // it has none (or the response carries no URL). Made from a 407, it joins the list.
    [[nodiscard]] static std::shared_ptr<DAVAuthentication> authenticationWithHTTPResponse(
        const KVX_HTTPMessage& response);
    // The first listed answer that applies to the message. One found no longer valid leaves
    // the list and none is answered.
    [[nodiscard]] static std::shared_ptr<DAVAuthentication> findProxyAuthenticationForRequest(
        const KVX_HTTPMessage& request);

    std::optional<std::string> username() const;
    std::optional<std::string> password() const;
    void setUsername(std::optional<std::string> username);
    void setPassword(std::optional<std::string> password);
    void setDomain(std::optional<std::string> domain);
    std::optional<std::string> realm() const;
    // False when both a user name and a password are set; otherwise whether the scheme needs them.
    bool requiresProxyAuthCredentials() const;
    bool requiresDomain() const;
    bool appliesToRequest(const KVX_HTTPMessage& request) const;
    bool isValid() const;

    // Replaces the platform object by one made from the response; true when one was made.
    bool changeAuthForResponse(const KVX_HTTPMessage& response);
    // Tells the answer of a later 407 to a message that carried it: a stale Digest nonce is
    // renewed, anything else makes the answer invalid. Answers isValid().
    bool updateWithResponse(const KVX_HTTPMessage& response);
    // Puts "Proxy-Authorization" on the message; an answer that fails to apply leaves the list.
    [[nodiscard]] bool applyCredentialsToRequest(KVX_HTTPMessage& request);
    // Takes the user name and password for the proxy that serves the message's scheme from the
    // system credential store (an internet password for "http-proxy" or "https-proxy", the
    // proxy's host and port), else from the user information of the proxy setting itself.
    // False when the settings are none, name no enabled proxy for the scheme, or hold nothing.
    bool setProxyAuthFromCredentialStoreForRequest(const KVX_HTTPMessage& request,
                                                   const std::shared_ptr<const KVX_Dictionary>& proxyConfig);

    // Names the scheme, the origin and the user; never the password.
    std::string description() const override;

    // Takes the answer out of the list (an answer that turned out to have no credentials).
    static void _removeFromList(const DAVAuthentication* answer);
    // For tests: the list's size, and emptying it.
    static size_t _proxyCredentialsCount();
    static void _removeAllProxyCredentials();

protected:
    DAVAuthentication() = default;
    [[nodiscard]] bool initWithHTTPResponse(const KVX_HTTPMessage& response);

private:
    mutable std::mutex _mutex;  // guards what follows; never held while calling out
    std::shared_ptr<KVX_HTTPAuthentication> _auth;
    std::optional<std::string> _user;
    std::optional<std::string> _pass;
    std::optional<std::string> _domain;
};

// True when the scheme of the message's URL is the text, compared without regard to case.
bool messageUsesProtocol(const KVX_HTTPMessage& message, std::string_view scheme);

// Same scheme and host (both without regard to case) and port (the scheme's own when none is
// written): whether credentials for one URL may go to the other.
bool KVX__DAVSameOrigin(const KVX_URL& a, const KVX_URL& b);
