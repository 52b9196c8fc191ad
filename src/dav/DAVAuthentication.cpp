// Stores, stored answers, proxy answers, and the session's two authentication steps.
#include "dav/DAVAuthentication.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "dav/DAVProxies.h"
#include "dav/DAVRequest.h"
#include "dav/DAVSession.h"
#include "platform/CredentialStore.h"
#include "platform/Format.h"
#include "platform/Log.h"
#include "platform/SystemFacts.h"

namespace {

// Counted beside the status codes in the request's attempt numbers.
constexpr int32_t kStaleRenewalKey = -401;  // 401s answered again because only the nonce went stale
// The key is negative so that it cannot clash with a real status code; the 401 and 407 counts stay
// separate from it.
constexpr int32_t kChallengeRoundKey = -1;  // every 401 the server step looks at
// Bounds that no server playing by the rules comes near; they stop one that does not.
constexpr int32_t kMaxStaleRenewals = 3;
constexpr int32_t kMaxChallengeRounds = 16;
// A 407 is answered at most this many times in one run.
constexpr int32_t kMaxProxyAttempts = 4;

// ASCII letters compared without case, whatever the locale.
bool equalsFolded(std::string_view a, std::string_view b) {
    // Only the bytes A to Z change, for example 'H' - 'A' + 'a' gives 'h'; everything else,
    // including bytes of non-ASCII text, must match exactly.
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

int effectivePort(const KVX_URL& url) {
    // A port of 0 means the URL names none, and the scheme then decides: https gives 443, http
    // gives 80, any other scheme stays 0. An https URL without a port thus equals the same one
    // with :443.
    if (url.port()) return url.port();
    const std::string& scheme = url.scheme();
    return equalsFolded(scheme, "https") ? 443 : equalsFolded(scheme, "http") ? 80 : 0;
}

// Delegates are application code: what they throw fails the request rather than the thread.
template <class Call>
bool askDelegate(Call&& call) {
    try {
        return call();
    } catch (const std::exception& e) {
        KVX_Log("An authentication delegate raised %@", e);
    } catch (...) {
        KVX_Log("An authentication delegate raised an unknown exception");
    }
    // Reached only after an exception. The callers treat it like a delegate that declined to
    // answer.
    return false;
}

}  // namespace

// Asked for every message: compared in place rather than through lowered copies.
bool KVX__DAVSameOrigin(const KVX_URL& a, const KVX_URL& b) {
    return !a.host().empty() && equalsFolded(a.scheme(), b.scheme()) && equalsFolded(a.host(), b.host()) &&
           effectivePort(a) == effectivePort(b);
}

bool messageUsesProtocol(const KVX_HTTPMessage& message, std::string_view scheme) {
    // A message without a URL uses no protocol, so the answer is false for every scheme.
    return message.url() && KVX_headerNameEquals(message.url()->scheme(), scheme);
}

// ---- Stored answers ----

std::shared_ptr<KVX_DAVChallenge> KVX_DAVChallenge::challenge() {
    return std::shared_ptr<KVX_DAVChallenge>(new KVX_DAVChallenge());
}

std::shared_ptr<KVX__DAVTotalChallenge> KVX__DAVTotalChallenge::challengeWithBadAuthResponse(
    std::shared_ptr<const KVX_HTTPMessage> badAuthResponse, std::string username, std::string password) {
    std::shared_ptr<KVX__DAVTotalChallenge> challenge(new KVX__DAVTotalChallenge());
    // Creation has two steps, and a failed one gives null, so a caller never holds a challenge
    // without a response and its URL.
    if (!challenge->initWithBadAuthResponse(std::move(badAuthResponse), std::move(username), std::move(password)))
        return nullptr;
    return challenge;
}

bool KVX__DAVTotalChallenge::initWithBadAuthResponse(std::shared_ptr<const KVX_HTTPMessage> badAuthResponse,
                                                     std::string username, std::string password) {
    // The other methods dereference the response and its URL without asking again; this check is
    // what allows them to.
    if (!badAuthResponse || !badAuthResponse->url()) return false;
    _badAuthResponse = std::move(badAuthResponse);
    _username = std::move(username);
    _password = std::move(password);
    return true;
}

bool KVX__DAVTotalChallenge::addAuthHeaderToMessage(KVX_HTTPMessage& message) const {
    // The header is worked out anew for each message from the kept 401 and the credentials, rather
    // than stored as text. This is why two headers from one challenge may differ.
    return KVX_HTTPAuthentication::addCredentialsForFailedResponse(message, *_badAuthResponse, _username, _password);
}

bool KVX__DAVTotalChallenge::isRenewedByResponse(const KVX_HTTPMessage& response) const {
    if (!response.url() || !KVX__DAVSameOrigin(*_badAuthResponse->url(), *response.url())) return false;
    // A fresh authentication object is built from the old 401 and then shown the new response, so
    // the challenge itself stays unchanged. isStale has to be asked after the update, since it is
    // the new response that says whether the nonce went stale.
    auto auth = KVX_HTTPAuthentication::authenticationWithResponse(*_badAuthResponse);
    return auth && auth->updateWithResponse(response) && auth->isStale();
}

std::string KVX__DAVTotalChallenge::description() const {
    // Names the URL alone; username and password are kept out of descriptions and so out of logs.
    return KVX_format("<%@ %p for %@>", className(), static_cast<const void*>(this), _badAuthResponse->url());
}

std::shared_ptr<KVX__DAVBasicChallenge> KVX__DAVBasicChallenge::challengeWithAuthString(std::string authString) {
    std::shared_ptr<KVX__DAVBasicChallenge> challenge(new KVX__DAVBasicChallenge());
    if (!challenge->initWithAuthString(std::move(authString))) return nullptr;
    return challenge;
}

bool KVX__DAVBasicChallenge::initWithAuthString(std::string authString) {
    _authString = std::move(authString);
    return true;
}

bool KVX__DAVBasicChallenge::addAuthHeaderToMessage(KVX_HTTPMessage& message) const {
    message.setHeaderField(KVX_DAVProxyAuthorizationHeader, _authString);
    return true;
}

// ---- The naive store ----

std::shared_ptr<KVX__DAVNaiveAuthStore> KVX__DAVNaiveAuthStore::store() {
    return std::shared_ptr<KVX__DAVNaiveAuthStore>(new KVX__DAVNaiveAuthStore());
}

bool KVX__DAVNaiveAuthStore::hasCredentialsForSession(KVX_DAVSession&) {
    std::lock_guard guard(_mutex);
    return baseHost.has_value();
}

std::shared_ptr<KVX_DAVChallenge> KVX__DAVNaiveAuthStore::_challengeFor(const KVX_HTTPMessage& message) const {
    const auto& url = message.url();
    std::lock_guard guard(_mutex);
    // The store holds a single answer for a single origin. Nothing is returned when none is stored
    // or the message has no URL.
    if (!baseHost || !authChallenge || !url) return nullptr;
    // The comparison is exact, unlike KVX__DAVSameOrigin: case counts and default ports are not
    // filled in, so a URL with an explicit :80 does not match a stored one without a port.
    if (url->host() != *baseHost || url->scheme() != baseScheme || url->port() != basePort) return nullptr;
    return authChallenge;
}

bool KVX__DAVNaiveAuthStore::session(KVX_DAVSession&, KVX_HTTPMessage& message) {
    // _challengeFor has released the mutex by now, and the shared pointer keeps the challenge
    // alive if another thread replaces or clears it meanwhile.
    auto challenge = _challengeFor(message);
    return challenge && challenge->addAuthHeaderToMessage(message);
}

void KVX__DAVNaiveAuthStore::session(KVX_DAVSession&, const std::shared_ptr<KVX_DAVChallenge>& challenge,
                                     const KVX_URL& url) {
    std::lock_guard guard(_mutex);
    // All four fields change under one lock, so a reader never pairs the new origin with the old
    // answer. Whatever was stored before is replaced, even for another origin.
    baseHost = url.host();
    baseScheme = url.scheme();
    basePort = url.port();
    authChallenge = challenge;
}

std::shared_ptr<KVX_DAVChallenge> KVX__DAVNaiveAuthStore::challengeForMessage(KVX_DAVSession&,
                                                                              const KVX_HTTPMessage& message) {
    // Returns the stored object itself rather than a copy, since _answerChallenge compares these
    // pointers to tell a new answer from the refused one.
    return _challengeFor(message);
}

void KVX__DAVNaiveAuthStore::clearAuthChallengeForSession(KVX_DAVSession&) {
    std::lock_guard guard(_mutex);
    // The host marks the store as filled: hasCredentialsForSession and _challengeFor both test it.
    // The port can therefore keep its old value, as it is not read while there is no host.
    baseHost.reset();
    baseScheme.reset();
    authChallenge.reset();
}

// ---- The server step ----

std::shared_ptr<KVX_AYError> KVX_DAVSession::_DAVRequestAddAuthentication(KVX_HTTPMessage& message,
                                                                         KVX_DAVRequest& request,
                                                                         const KVX_URL& url) {
    const bool own = _isOwnOrigin(url);
    auto store = authStore();
    std::shared_ptr<KVX_AYError> error;
    {
        // Held across the store calls and the question to the delegate, so requests of one session
        // answer challenges one at a time. A request that waited here then finds the answer stored
        // by the one before it.
        std::lock_guard guard(_sessionLock);
        const auto& last = request.lastResponseMessage();
        if (!request.lastRequestMessage() || !last || last->statusCode() != 401) {
            // Remembers which stored answer the message carries, so that a later 401 can be
            // matched to it. It is null when nothing was added, which also clears the record of an
            // earlier attempt.
            std::shared_ptr<KVX_DAVChallenge> sent;
            if (own && store->session(*this, message)) sent = store->challengeForMessage(*this, message);
            request._setSentChallenge(std::move(sent));
        } else {
            error = _answerChallenge(message, request, url, *store);
        }
    }
    if (error) return error;
    // Comes after the stored answer and overwrites its header when basic authentication is in use.
    // Like the store, it is consulted for the session's own origin only.
    if (_useBasicAuth() && own) {
        if (auto basic = _basicAuthString()) message.setHeaderField(KVX_DAVAuthorizationHeader, *basic);
    }
    return nullptr;
}

// A 401 answered the previous attempt. Called with the session's lock held.
std::shared_ptr<KVX_AYError> KVX_DAVSession::_answerChallenge(KVX_HTTPMessage& message, KVX_DAVRequest& request,
                                                              const KVX_URL& url, DAVAuthStore& store) {
    const bool own = _isOwnOrigin(url);
    const std::shared_ptr<KVX_HTTPMessage> last = request.lastResponseMessage();
    // Asked before the store is consulted, so that a store that keeps offering new answers runs
    // into this bound as well.
    if (request.attemptForHTTPCode(kChallengeRoundKey) >= kMaxChallengeRounds)
        return KVX__DAVError(KVX_DAVErrorAuthentication);

    // Another request may have stored a new answer meanwhile: use it without asking anybody.
    // Answers are told apart by identity where the store can tell, since two Digest answers
    // of one challenge never have the same text.
    const std::optional<std::string> sentValue = request.lastRequestMessage()->headerField(KVX_DAVAuthorizationHeader);
    const std::shared_ptr<KVX_DAVChallenge> sent = request._sentChallenge();
    if (own && store.session(*this, message)) {
        auto stored = store.challengeForMessage(*this, message);
        // Suppose this request sent answer A and got a 401. If the store now holds B, the pointers
        // differ and B is sent; if it still holds A, that one was refused and the method goes on.
        // Without both pointers the header texts are compared, and an attempt that carried no
        // Authorization header counts as different from any stored answer.
        bool differs = !sentValue || ((sent && stored) ? sent != stored
                                                       : message.headerField(KVX_DAVAuthorizationHeader) != sentValue);
        if (differs) {
            request._setSentChallenge(std::move(stored));
            return nullptr;
        }
    }
    // The store may just have written the refused answer into the message again; it must not be
    // left there if no new one is found.
    message.setHeaderField(KVX_DAVAuthorizationHeader, std::nullopt);

    // Only the nonce went stale: the credentials were right, so they answer the new nonce.
    if (auto total = std::dynamic_pointer_cast<KVX__DAVTotalChallenge>(sent);
        total && total->isRenewedByResponse(*last) && request.attemptForHTTPCode(kStaleRenewalKey) < kMaxStaleRenewals) {
        // The new challenge is built on the latest 401 because that one holds the new nonce; the
        // credentials are carried over, and nobody is asked. The renewal count is consulted last
        // in the condition above, so only genuine renewals reach it.
        auto renewed = KVX__DAVTotalChallenge::challengeWithBadAuthResponse(last, total->username(), total->password());
        if (renewed && renewed->addAuthHeaderToMessage(message)) {
            if (own) store.session(*this, renewed, url);
            // Records the renewed answer so that the next 401 is judged against it. The move has
            // to follow the store call, which still needs the pointer.
            request._setSentChallenge(std::move(renewed));
            return nullptr;
        }
    }

    // The response's own realm header wins; the realm of the parsed challenge is only a fallback.
    // It may stay empty, and the delegate is then asked without one.
    std::optional<std::string> realm = last->headerField(KVX_DAVRealmHeader);
    if (!realm) {
        if (auto auth = KVX_HTTPAuthentication::authenticationWithResponse(*last)) realm = auth->realm();
    }
    std::optional<std::string> username, password;
    if (auto delegate = this->delegate()) {
        // The attempt number lets the delegate tell a first question from a repeat after refused
        // credentials.
        const int32_t attempt = request.attemptForHTTPCode(401);
        bool answered = askDelegate([&] { return delegate->session(*this, url, realm, attempt, username, password); });
        // A delegate's answer counts only if both strings are present and non-empty. The session's
        // own password, in the other branch, may be empty but not absent.
        if (!answered || !username || username->empty() || !password || password->empty())
            return KVX__DAVError(KVX_DAVErrorAuthentication);
    } else {
        // The session's own credentials belong to its own origin alone.
        username = this->username();
        password = this->password();
        // The session's own credentials are offered only at attempt 0. A further 401 means they
        // were refused, and sending them again would change nothing.
        if (!own || !username || username->empty() || !password || request.attemptForHTTPCode(401) != 0)
            return KVX__DAVError(KVX_DAVErrorAuthentication);
    }

    auto challenge = KVX__DAVTotalChallenge::challengeWithBadAuthResponse(last, *username, *password);
    // A 401 offering nothing we can answer would only come back.
    if (!challenge || !challenge->addAuthHeaderToMessage(message)) return KVX__DAVError(KVX_DAVErrorAuthentication);
    // Stored before the server has judged it, so that waiting requests can use it at once. If it
    // is refused, the next round finds the same pointer in the store and in the request, and moves
    // on to new credentials. For a foreign origin nothing is stored.
    if (own) store.session(*this, challenge, url);
    request._setSentChallenge(std::move(challenge));
    return nullptr;
}

// ---- Proxy answers ----

namespace {

// Shared by all sessions of the process. Lock order is this mutex first, then an answer's own
// _mutex, as findProxyAuthenticationForRequest does; code holding an answer's _mutex must not
// touch the list.
struct ProxyCredentials {
    std::mutex mutex;
    std::vector<std::shared_ptr<DAVAuthentication>> list;  // proxy_credentials, in the order made
};

ProxyCredentials& proxyCredentials() {
    static auto* credentials = new ProxyCredentials();  // never destroyed: requests may end during exit
    return *credentials;
}

}  // namespace

std::shared_ptr<DAVAuthentication> DAVAuthentication::authenticationWithHTTPResponse(const KVX_HTTPMessage& response) {
    std::shared_ptr<DAVAuthentication> answer(new DAVAuthentication());
    if (!answer->initWithHTTPResponse(response)) return nullptr;
    // Only answers to a 407 are listed for reuse by later requests; one made from any other
    // response belongs to its caller alone.
    if (response.statusCode() == 407) {
        auto& credentials = proxyCredentials();
        std::lock_guard guard(credentials.mutex);
        credentials.list.push_back(answer);
    }
    return answer;
}

bool DAVAuthentication::initWithHTTPResponse(const KVX_HTTPMessage& response) {
    auto auth = KVX_HTTPAuthentication::authenticationWithResponse(response);
    if (!auth || !auth->isValid()) return false;
    _auth = std::move(auth);
    return true;
}

std::shared_ptr<DAVAuthentication> DAVAuthentication::findProxyAuthenticationForRequest(const KVX_HTTPMessage& request) {
    auto& credentials = proxyCredentials();
    std::lock_guard guard(credentials.mutex);
    for (auto it = credentials.list.begin(); it != credentials.list.end(); ++it) {
        // The first listed answer that applies decides. If it is no longer valid it is dropped and
        // the search ends, so the caller can make a new one from its 407; erasing invalidates the
        // iterator, which is why the loop must not continue.
        if (!(*it)->appliesToRequest(request)) continue;
        if ((*it)->isValid()) return *it;
        credentials.list.erase(it);
        return nullptr;
    }
    return nullptr;
}

void DAVAuthentication::_removeFromList(const DAVAuthentication* answer) {
    auto& credentials = proxyCredentials();
    std::lock_guard guard(credentials.mutex);
    // Members are matched by address, so an answer that was never listed or is already gone
    // changes nothing.
    std::erase_if(credentials.list, [answer](const auto& member) { return member.get() == answer; });
}

size_t DAVAuthentication::_proxyCredentialsCount() {
    auto& credentials = proxyCredentials();
    std::lock_guard guard(credentials.mutex);
    return credentials.list.size();
}

void DAVAuthentication::_removeAllProxyCredentials() {
    auto& credentials = proxyCredentials();
    std::lock_guard guard(credentials.mutex);
    credentials.list.clear();
}

std::optional<std::string> DAVAuthentication::username() const {
    std::lock_guard guard(_mutex);
    return _user;
}

std::optional<std::string> DAVAuthentication::password() const {
    std::lock_guard guard(_mutex);
    return _pass;
}

void DAVAuthentication::setUsername(std::optional<std::string> username) {
    std::lock_guard guard(_mutex);
    _user = std::move(username);
}

void DAVAuthentication::setPassword(std::optional<std::string> password) {
    std::lock_guard guard(_mutex);
    _pass = std::move(password);
}

void DAVAuthentication::setDomain(std::optional<std::string> domain) {
    std::lock_guard guard(_mutex);
    _domain = std::move(domain);
}

std::optional<std::string> DAVAuthentication::realm() const {
    std::lock_guard guard(_mutex);
    return _auth->realm();
}

bool DAVAuthentication::requiresProxyAuthCredentials() const {
    std::lock_guard guard(_mutex);
    // With both set there is nothing left to ask for. If either is missing, the authentication
    // object says whether it needs them at all.
    if (_user && _pass) return false;
    return _auth->requiresUsernameAndPassword();
}

bool DAVAuthentication::requiresDomain() const {
    std::lock_guard guard(_mutex);
    return _auth->requiresAccountDomain();
}

bool DAVAuthentication::appliesToRequest(const KVX_HTTPMessage& request) const {
    std::lock_guard guard(_mutex);
    return _auth->appliesToRequest(request);
}

bool DAVAuthentication::isValid() const {
    std::lock_guard guard(_mutex);
    return _auth->isValid();
}

bool DAVAuthentication::changeAuthForResponse(const KVX_HTTPMessage& response) {
    auto auth = KVX_HTTPAuthentication::authenticationWithResponse(response);
    // A response offering no authentication leaves the present one in place. Validity is not
    // checked here, but by isValid when the answer is next looked up.
    if (!auth) return false;
    std::lock_guard guard(_mutex);
    _auth = std::move(auth);
    return true;
}

bool DAVAuthentication::updateWithResponse(const KVX_HTTPMessage& response) {
    std::shared_ptr<KVX_HTTPAuthentication> auth;
    {
        std::lock_guard guard(_mutex);
        // The mutex covers only the copying of the pointer. The copy keeps the object alive if
        // changeAuthForResponse swaps in another one meanwhile.
        auth = _auth;
    }
    return auth->updateWithResponse(response);
}

bool DAVAuthentication::applyCredentialsToRequest(KVX_HTTPMessage& request) {
    std::shared_ptr<KVX_HTTPAuthentication> auth;
    KVX_Dictionary credentials;
    {
        std::lock_guard guard(_mutex);
        auth = _auth;
        if (auth->requiresUsernameAndPassword()) {
            // Missing credentials end the call but leave the answer listed, unlike a failed
            // application further down.
            if (!_user || !_pass) return false;
            credentials.setObject(*_user, KVX_HTTPAuthenticationUsername);
            credentials.setObject(*_pass, KVX_HTTPAuthenticationPassword);
            // A domain is passed on only when the scheme wants one and one is set; its absence
            // alone does not stop the attempt here.
            if (auth->requiresAccountDomain() && _domain)
                credentials.setObject(*_domain, KVX_HTTPAuthenticationAccountDomain);
        }
    }
    bool applied = auth->applyCredentials(credentials, request);
    // An answer that cannot be applied is taken off the list so later requests do not pick it up
    // again. This happens with _mutex released, because _removeFromList takes the list's mutex,
    // which comes first in the lock order.
    if (!applied) _removeFromList(this);
    return applied;
}

bool DAVAuthentication::setProxyAuthFromCredentialStoreForRequest(
    const KVX_HTTPMessage& request, const std::shared_ptr<const KVX_Dictionary>& proxyConfig) {
    if (!proxyConfig) return false;
    const char *enableKey, *hostKey, *portKey, *credentialKey, *protocol;
    // The request's scheme selects the matching set of keys, so an https request is never given
    // the credentials configured for the http proxy. Other schemes have no set and get nothing.
    if (messageUsesProtocol(request, "http")) {
        enableKey = KVX_kProxiesHTTPEnable;
        hostKey = KVX_kProxiesHTTPProxy;
        portKey = KVX_kProxiesHTTPPort;
        credentialKey = KVX_kProxiesHTTPProxyCredential;
        protocol = KVX_CredentialProtocolHTTPProxy;
    } else if (messageUsesProtocol(request, "https")) {
        enableKey = KVX_kProxiesHTTPSEnable;
        hostKey = KVX_kProxiesHTTPSProxy;
        portKey = KVX_kProxiesHTTPSPort;
        credentialKey = KVX_kProxiesHTTPSProxyCredential;
        protocol = KVX_CredentialProtocolHTTPSProxy;
    } else {
        return false;
    }
    const KVX_Value* enabled = proxyConfig->find(enableKey);
    const KVX_Value* host = proxyConfig->find(hostKey);
    const KVX_Value* port = proxyConfig->find(portKey);
    // The proxy must be switched on and have both a host string and an integer port, since the
    // store is searched by exactly these.
    if (!enabled || !enabled->boolValue() || !host || !host->string() || !port || !port->integer()) return false;

    std::optional<std::string> user, pass;
    if (auto store = KVX_CredentialStore::shared()) {
        if (auto found = store->findInternetPassword(protocol, *host->string(), static_cast<int>(*port->integer()))) {
            user = std::move(found->account);
            pass = std::move(found->password);
        }
    }
    // On Linux the proxy's own URL is where users usually put them (http_proxy=http://u:p@host).
    if (!user) {
        // Consulted only when the credential store gave no user; the two sources are never mixed.
        if (auto credential = proxyConfig->objectForKey(credentialKey).objectAs<KVX_ProxyCredential>()) {
            user = credential->user();
            pass = credential->password();
        }
    }
    if (!user) return false;
    std::lock_guard guard(_mutex);
    // Both fields are set under one lock, so no reader sees the new user with the old password.
    // Nothing is changed when no user was found.
    _pass = std::move(pass);
    _user = std::move(user);
    return true;
}

std::string DAVAuthentication::description() const {
    std::lock_guard guard(_mutex);
    // Shows the user, or none, but leaves out the password.
    return KVX_format("<%@ %p: %@, user %@>", className(), static_cast<const void*>(this), _auth,
                      _user ? KVX_Value(*_user) : KVX_Value());
}

// ---- The proxy step ----

std::shared_ptr<KVX_AYError> KVX_DAVSession::_DAVRequestProxyAuthentication(KVX_HTTPMessage& message,
                                                                           KVX_DAVRequest& request,
                                                                           const KVX_URL& url, bool usingHttps) {
    const std::shared_ptr<KVX_HTTPMessage> last = request.lastResponseMessage();
    const auto& previous = request.lastRequestMessage();
    const bool answering407 = previous && last && last->statusCode() == 407;
    const auto proxyConfig = _DAVProxiesConfiguration();

    // The answer the previous message carried has been refused, or only its nonce went stale.
    if (answering407 && previous->headerField(KVX_DAVProxyAuthorizationHeader)) {
        // The answer is looked up with the previous message, as that is the one the proxy refused.
        // Updating it takes in a new nonce; if it ends up invalid, the next look-up drops it and a
        // new answer is made from the 407.
        if (auto carried = DAVAuthentication::findProxyAuthenticationForRequest(*previous))
            (void)carried->updateWithResponse(*last);
    }

    // A known proxy answer is added even before any 407 arrives, which saves a round trip.
    auto answer = DAVAuthentication::findProxyAuthenticationForRequest(message);
    if (!answer && answering407) {
        // A 407 offering nothing we can answer would only come back.
        answer = DAVAuthentication::authenticationWithHTTPResponse(*last);
        if (!answer) return KVX__DAVError(KVX_DAVErrorProxyAuthentication);
        if (answer->requiresProxyAuthCredentials() &&
            !answer->setProxyAuthFromCredentialStoreForRequest(message, proxyConfig)) {
            std::optional<std::string> username, password;
            bool answered = false;
            // The delegate is the last resort, asked only if neither the credential store nor the
            // proxy configuration gave a user. Without a delegate the request fails just as if it
            // had declined.
            if (auto delegate = proxiesDelegate()) {
                const int32_t attempt = request.attemptForHTTPCode(407);
                answered = askDelegate([&] {
                    return delegate->session(*this, message, std::nullopt, attempt, proxyConfig, username, password);
                });
            }
            if (!answered || !username || !password) {
                // Without credentials the answer must not stay listed for later requests.
                DAVAuthentication::_removeFromList(answer.get());
                return KVX__DAVError(KVX_DAVErrorProxyAuthentication);
            }
            answer->setUsername(std::move(username));
            answer->setPassword(std::move(password));
        }
    }
    // No listed answer applies and no 407 came back, so the message goes out without proxy
    // credentials.
    if (!answer) return nullptr;
    // Only answers to a 407 are counted, so that a request redirected through a proxy that
    // knows it already is not refused for the number of its messages.
    if (answering407 && request.attemptForHTTPCode(407) > kMaxProxyAttempts)
        return KVX__DAVError(KVX_DAVErrorProxyAuthentication);
    if (!answer->applyCredentialsToRequest(message)) return KVX__DAVError(KVX_DAVErrorProxyAuthentication);
    return nullptr;
}
