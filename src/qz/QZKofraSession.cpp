// The online-disk session: creation, configuration, disk paths, the credential check and the
// dispatcher. Lock operations and the token cache are in QZKofraSessionLocks.cpp.
#include "qz/QZKofraSession.h"

#include <exception>
#include <mutex>
#include <utility>

#include "dav/DAVErrors.h"
#include "dav/DAVMultiStatusResponse.h"
#include "platform/Format.h"
#include "platform/URLUtilities.h"
#include "qz/QZDataFromFile.h"
#include "qz/QZServiceSettings.h"

// Sets up a session that talks to one account's online disk, and runs its requests. A factory
// builds the object, fills its fields and gives it a WebDAV session for the endpoint; nothing goes
// over the network until the first dispatch or an explicit validation. Dispatching wraps a request
// in a transaction whose pre-handler runs the credential check, and that check may replace the
// WebDAV session with one for another identity. Account, WebDAV session and delegate are therefore
// read and written under one mutex, while a second lock lets one credential check run at a time.
const char* const kQZTrelappsTrustGroup = "TRELAPPS";

namespace {

// Both the user name sent by the fallback session and the mark by which _hasPublicUsername() later
// recognises that session.
const char* const kPublicUsername = "public";

// Written only inside the call_once of initialize() and read only after it, so the fields need no
// lock. The accessors hand out references into it; changing a field later would race with their
// readers.
struct ClassState {
    std::vector<std::string> basicAttributes;
    std::vector<std::string> extendedAttributes;
    std::string tempDownloadPrefix;
};

std::once_flag kofraSessionInited;

// A function-local static is constructed on first use, so the state exists even when another
// static initialiser asks for an attribute list early.
ClassState& classState() {
    static ClassState state;
    return state;
}

}  // namespace

void KVX_QZKofraSession::initialize() {
    // Concurrent first callers wait here until the lists are filled. If filling them throws, the
    // flag stays unset and the next call tries again.
    std::call_once(kofraSessionInited, [] {
        ClassState& state = classState();
        state.basicAttributes = {KVX_DAVXMLGetLastModifiedNodeName, KVX_DAVXMLGetContentLengthNodeName};
        state.extendedAttributes = {KVX_DAVXMLGetLastModifiedNodeName, KVX_DAVXMLGetContentLengthNodeName,
                                    KVX_DAVXMLGetContentTypeNodeName,  KVX_DAVXMLLockDiscoveryNodeName,
                                    KVX_DAVXMLResourceTypeNodeName,    KVX_DAVXMLDisplayNameNodeName};
        state.tempDownloadPrefix = KVX__tempFilePrefix();
    });
}

const std::vector<std::string>& KVX__basicAttributes() {
    KVX_QZKofraSession::initialize();
    return classState().basicAttributes;
}

const std::vector<std::string>& KVX__extendedAttributes() {
    KVX_QZKofraSession::initialize();
    return classState().extendedAttributes;
}

const std::string& KVX_QZKofraSession::_tempDownloadPrefix() {
    initialize();
    return classState().tempDownloadPrefix;
}

// ---- Creation ----

std::shared_ptr<KVX_QZKofraSession> KVX_QZKofraSession::kofraSessionWithAccount(std::shared_ptr<KVX_QZAccount> account) {
    initialize();
    // The constructor is protected, which rules out make_shared. The object must be owned by a
    // shared_ptr from the start because _dispatchRequest() calls shared_from_this().
    std::shared_ptr<KVX_QZKofraSession> session(new KVX_QZKofraSession());
    if (!session->initWithAccount(std::move(account))) return nullptr;
    return session;
}

std::shared_ptr<KVX_QZKofraSession> KVX_QZKofraSession::_kofraSessionWithAccount(
    std::shared_ptr<KVX_QZAccount> account, const std::optional<std::string>& host, int32_t port,
    const std::optional<std::string>& scheme) {
    initialize();
    std::shared_ptr<KVX_QZKofraSession> session(new KVX_QZKofraSession());
    if (!session->_initWithAccount(std::move(account), host, port, scheme)) return nullptr;
    return session;
}

KVX_QZKofraSession::~KVX_QZKofraSession() = default;

bool KVX_QZKofraSession::initWithAccount(std::shared_ptr<KVX_QZAccount> account) {
    if (!account) return false;
    // A disk URL without a port connects to its scheme's port, never to port 0.
    const std::shared_ptr<KVX_URL> diskURL = account->_diskURL();
    // The endpoint is a copy, so moving the account away in the next statement does not affect it.
    const KVX_QZEndpoint endpoint = diskURL ? KVX_QZEndpointForURL(*diskURL) : KVX_QZDefaultDiskEndpoint();
    return _initWithAccount(std::move(account), endpoint.host, endpoint.port, endpoint.scheme);
}

bool KVX_QZKofraSession::_initWithAccount(std::shared_ptr<KVX_QZAccount> account,
                                          const std::optional<std::string>& host, int32_t port,
                                          const std::optional<std::string>& scheme) {
    // A missing host or scheme is refused before any field is set. The factory then drops the
    // half-built object and answers none.
    if (!account || !host || !scheme) return false;
    _setAccount(account);
    setIsSynchronous(false);
    _setIsChecked(false);
    _setDoCheckPreAuth(true);
    setDefaultLockDuration(300);
    // The token cache must exist before the session is handed out; a failure here fails the whole
    // creation.
    if (!_initLockDictionary()) return false;
    if (!_initSessionDataWithHost(host, port, scheme)) return false;
    // Not null here, because _initSessionDataWithHost() answers true only after storing a session.
    // The name, password and user agent are handed over at this point, so the step has to follow
    // it.
    std::shared_ptr<KVX_DAVSession> session = _sessionData();
    session->setUsername(account->name(), account->_password());
    session->setUserAgent(account->_userAgent());
    return true;
}

bool KVX_QZKofraSession::_initSessionDataWithHost(const std::optional<std::string>& host, int32_t port,
                                                  const std::optional<std::string>& scheme) {
    if (!host || !scheme) return false;
    // Port 0 stands for the scheme's own port (80 or 443), as for a URL that names none.
    const int32_t effectivePort = port != 0 ? port : KVX_classicPortForScheme(*scheme);
    // For example, scheme "https" with port 0 connects to 443, while port 8443 is passed on
    // unchanged.
    std::shared_ptr<KVX_DAVSession> session = KVX_DAVSession::sessionWithScheme(scheme, host, effectivePort);
    if (!session) return false;
    _setSessionData(std::move(session));
    return true;
}

// ---- Configuration ----

std::shared_ptr<KVX_QZAccount> KVX_QZKofraSession::account() const {
    std::lock_guard guard(_fieldsMutex);
    return _account;
}

// Changes the field only. The WebDAV session got its user name, password and user agent in
// _initWithAccount() and keeps them, whereas disk paths built from now on use the new account's
// managed name.
void KVX_QZKofraSession::_setAccount(std::shared_ptr<KVX_QZAccount> account) {
    std::lock_guard guard(_fieldsMutex);
    if (account != _account) _account = std::move(account);
}

std::shared_ptr<KVX_QZTransactionDelegate> KVX_QZKofraSession::delegate() const {
    std::lock_guard guard(_fieldsMutex);
    // Gives null once the delegate has been destroyed, since the session holds it weakly.
    return _delegate.lock();
}

void KVX_QZKofraSession::setDelegate(std::weak_ptr<KVX_QZTransactionDelegate> delegate) {
    std::lock_guard guard(_fieldsMutex);
    _delegate = std::move(delegate);
}

// Returns a shared copy, so a caller keeps a live object even if the credential check replaces the
// field a moment later. Take it once per operation; two calls may yield different sessions.
std::shared_ptr<KVX_DAVSession> KVX_QZKofraSession::_sessionData() const {
    std::lock_guard guard(_fieldsMutex);
    return _session_data;
}

void KVX_QZKofraSession::_setSessionData(std::shared_ptr<KVX_DAVSession> session) {
    // Locals are destroyed in reverse order, so declaring this before the guard makes the mutex
    // unlock first. The old session's destructor then cannot run while the mutex is held.
    std::shared_ptr<KVX_DAVSession> old;  // released outside the lock
    std::lock_guard guard(_fieldsMutex);
    if (session == _session_data) return;
    old = std::exchange(_session_data, std::move(session));
}

void KVX_QZKofraSession::_setReadTimeOut(uint32_t seconds) {
    // Like the other forwarding setters below, this changes the current WebDAV session and does
    // nothing when there is none.
    if (auto session = _sessionData()) session->setReadTimeOut(seconds);
}

uint32_t KVX_QZKofraSession::_readTimeOut() const {
    auto session = _sessionData();
    return session ? session->readTimeOut() : 0;
}

void KVX_QZKofraSession::_setContentType(std::optional<std::string> contentType) {
    if (auto session = _sessionData()) session->_setContentType(std::move(contentType));
}

std::optional<std::string> KVX_QZKofraSession::_contentType() const {
    auto session = _sessionData();
    return session ? session->_contentType() : std::nullopt;
}

void KVX_QZKofraSession::_setUseBasicAuth(bool on) {
    if (auto session = _sessionData()) session->_setUseBasicAuth(on);
}

bool KVX_QZKofraSession::_useBasicAuth() const {
    auto session = _sessionData();
    return session && session->_useBasicAuth();
}

void KVX_QZKofraSession::_setTrustHeaderValue(std::optional<std::string> value) {
    if (auto session = _sessionData()) session->_setTrustHeaderValue(std::move(value));
}

void KVX_QZKofraSession::_setAddTrustHeader(bool add) {
    auto session = _sessionData();
    // The switch has no flag of its own: it is on exactly when the WebDAV session has a trust
    // value. Turning it on keeps a value set earlier through _setTrustHeaderValue(), and turning
    // it off discards that value too.
    if (!session) return;
    if (!add)
        session->_setTrustHeaderValue(std::nullopt);
    else if (!session->_trustHeaderValue())
        session->_setTrustHeaderValue(std::string(kQZTrelappsTrustGroup));
}

bool KVX_QZKofraSession::_addTrustHeader() const {
    auto session = _sessionData();
    return session && session->_trustHeaderValue().has_value();
}

std::string KVX_QZKofraSession::description() const {
    auto session = _sessionData();
    return KVX_format("<KofraSession %p %@>", this, session ? KVX_Value(session) : KVX_Value());
}

// ---- Paths and identity ----

std::optional<std::string> KVX_QZKofraSession::_ownerName() const {
    auto acc = account();
    return acc ? acc->managedName() : std::nullopt;
}

// With owner "user1", "Documents/a.txt" and "/Documents/a.txt" both give "/user1/Documents/a.txt",
// and "/" gives "/user1/". A trailing slash is kept.
std::string KVX_QZKofraSession::_kofraPathForURI(const std::optional<std::string>& uri) const {
    const std::string owner = _ownerName().value_or("");
    const std::string path = uri.value_or("");
    if (!path.empty() && path.front() != '/') return "/" + owner + "/" + path;
    return "/" + owner + path;
}

bool KVX_QZKofraSession::_hasPublicUsername() const {
    auto session = _sessionData();
    // Compares the name alone, so an account whose own name is "public" counts as well and is
    // never probed as a member.
    return session && session->username() == kPublicUsername;
}

// ---- Credential check ----

int32_t KVX_QZKofraSession::_validateCredentialsWithPath(const std::string& path,
                                                         const std::shared_ptr<KVX_DAVSession>& session) {
    // The request is dispatched directly, without a transaction. Going through _dispatchRequest()
    // would run the pre-handler and so enter the credential check again.
    std::shared_ptr<KVX_DAVRequest> probe = KVX_DAVRequest::requestWithSession(session, KVX_DAVHEADMethod, path);
    if (!probe) return kQZErrorTypeOther;
    probe->dispatch();

    // Looked at before the status because these errors are more specific: a 407 judged by its
    // status would fall into the 4xx range, read as 101 and set off the public probe. Other errors
    // fall through to the status.
    if (const auto& error = probe->error(); error && error->domain() == KVX_DAVErrorDomain) {
        switch (error->code()) {
            case KVX_DAVErrorProxyAuthentication: return kQZErrorTypeProxyAuthentication;
            case KVX_DAVErrorRedirectRefused: return kQZErrorTypeRedirection;
            case KVX_DAVErrorNoResponse: return kQZErrorTypeNoResponse;
            default: break;
        }
    }
    // No status at all (a network failure) reads as 0 here and stays "no usable answer".
    const uint32_t status = probe->httpStatusCode();
    // Examples: 207 gives 1, 302 gives 101, 403 gives 101, 503 gives 108. Only 101 makes
    // _validateSessionCredentials() try the public identity, so a server error never changes who
    // the session acts as.
    if (status >= 200 && status <= 299) return kQZValidationSucceeded;
    if (status >= 300 && status <= 399) return kQZErrorTypeUnauthorized;
    if (status == 404) return kQZValidationSucceeded;  // the folder is missing; the credentials passed
    if (status >= 400 && status <= 499) return kQZErrorTypeUnauthorized;
    if (status >= 500) return kQZErrorTypeServer;
    return kQZErrorTypeOther;
}

std::shared_ptr<KVX_DAVSession> KVX_QZKofraSession::_makePublicSession(const KVX_DAVSession& current,
                                                                       const KVX_QZAccount& account) {
    // Scheme, host and port come from the current session and not from the account, so an endpoint
    // given explicitly to the factory is kept.
    std::shared_ptr<KVX_DAVSession> session =
        KVX_DAVSession::sessionWithScheme(current.scheme(), current.host(), current.port());
    if (!session) return nullptr;
    // The member's own password is sent under the public name. Basic authentication is left alone
    // here; the caller copies that setting after the probe.
    session->setUsername(std::string(kPublicUsername), account._password());
    session->setUserAgent(account._userAgent());
    // The same connection the application configured: without its CA file an https disk
    // could not even be probed, and the switch must not drop the other settings either.
    session->setCAFile(current.CAFile());
    session->setReadTimeOut(current.readTimeOut());
    session->setBypassProxies(current.isBypassProxies());
    session->setBuiltinRedirect(current.isBuiltinRedirect());
    session->_setContentType(current._contentType());
    session->_setTrustHeaderValue(current._trustHeaderValue());
    session->setLockOwner(current.lockOwner());
    return session;
}

int32_t KVX_QZKofraSession::_validateSessionCredentials() {
    // Stays 100 when nothing is probed, and 100 does not start the fallback below.
    int32_t result = kQZErrorTypeOther;
    std::shared_ptr<KVX_QZAccount> acc = account();
    std::shared_ptr<KVX_DAVSession> session = _sessionData();
    if (!acc || !session) return result;
    const bool hasPassword = acc->_password().has_value();
    const std::string owner = _ownerName().value_or("");

    // Skipped without a password, and also after a switch to the public identity, whose name would
    // be refused on the member's folder.
    if (hasPassword && !_hasPublicUsername())
        result = _validateCredentialsWithPath(KVX_format("/%@/Documents/", owner), session);

    if (result == kQZErrorTypeUnauthorized) {
        std::shared_ptr<KVX_DAVSession> publicSession;
        // An exception while building the session is treated like a null one, so it does not
        // escape into the transaction's pre-handler.
        try {
            publicSession = _makePublicSession(*session, *acc);
        } catch (const std::exception&) {
            publicSession.reset();
        }
        if (!publicSession) return kQZErrorTypeUnauthorized;  // not marked checked: the next request tries again
        const int32_t publicResult = _validateCredentialsWithPath(KVX_format("/%@/Public/", owner), publicSession);
        // A good status alone is not enough: a public folder may answer without asking for a
        // password. Only credentials held by the session show that the password was tested;
        // otherwise the result stays 101 and the member's session remains.
        if (publicResult == kQZValidationSucceeded && publicSession->hasCredentials()) {
            // Set only now: Basic on every request would leave the probe without a challenge
            // and so the store without the credentials that prove the password.
            publicSession->_setUseBasicAuth(session->_useBasicAuth());
            result = kQZValidationSucceeded;
            _setSessionData(std::move(publicSession));
        }
    }
    // Reached for failures too, such as 101 or 106, so later pre-handlers do not probe again. It
    // comes after the switch, so whoever sees the flag under the lock also finds the final
    // session.
    _setIsChecked(true);
    return result;
}

int32_t KVX_QZKofraSession::validateAccess() {
    // Waits for a check already running in a transaction, then probes again without looking at the
    // checked flag.
    std::lock_guard guard(_auth_lock);
    return _validateSessionCredentials();
}

void KVX_QZKofraSession::_checkPreAuth() {
    if (!_doCheckPreAuth()) return;
    auto acc = account();
    // Returns without marking the session checked, so a later transaction still runs the check if
    // the account has a password by then.
    if (!acc || !acc->_password()) return;
    std::lock_guard guard(_auth_lock);
    // The flag is read under the lock. Of two transactions starting together, the second waits for
    // the first one's probes, finds the flag set and goes straight to its request.
    if (!_isChecked()) (void)_validateSessionCredentials();
}

// ---- Dispatch ----

std::shared_ptr<KVX_QZTransaction> KVX_QZKofraSession::_dispatchRequest(std::shared_ptr<KVX_DAVRequest> request,
                                                                        PostHandler postHandler,
                                                                        bool requiringResult) {
    if (!request) return nullptr;
    // Mode and delegate are read once here; changing them on the session afterwards does not
    // affect this transaction.
    std::shared_ptr<KVX_QZTransaction> transaction =
        KVX_QZTransaction::_transactionWithRequest(std::move(request), isSynchronous(), delegate());
    if (!transaction) return nullptr;
    // The transaction owns the session as its handlers' target, so `this` outlives them.
    std::shared_ptr<KVX_Object> self = shared_from_this();
    transaction->_setPreHandler([this](KVX_QZTransaction&) { _checkPreAuth(); }, self);
    if (postHandler)
        transaction->_setPostHandler([this, postHandler](KVX_QZTransaction& t) { (this->*postHandler)(t); }, self);
    if (requiringResult) transaction->_setResultRequired(true);
    // Must come last: a synchronous transaction runs to its end inside this call, so a handler or
    // result rule set after it would come too late.
    transaction->_dispatch();
    return transaction;
}

std::shared_ptr<KVX_QZTransaction> KVX_QZKofraSession::_dispatchRequest(std::shared_ptr<KVX_DAVRequest> request,
                                                                        bool requiringResult) {
    return _dispatchRequest(std::move(request), nullptr, requiringResult);
}
