// What a member account asks the member service about itself: XML-RPC calls to the
// account-information endpoint, each wrapped in a transaction, and the public-folder check.
#include <cctype>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "dav/DAVSession.h"
#include "dav/DAVXMLNode.h"
#include "dav/DAVXMLTree.h"
#include "platform/Format.h"
#include "platform/Log.h"
#include "platform/URLUtilities.h"
#include "platform/UserDefaults.h"
#include "qz/QZDAVBaseRequests.h"
#include "qz/QZKofraSession.h"
#include "qz/QZMemberAccount.h"
#include "qz/QZServiceSettings.h"
#include "qz/QZTransaction.h"

// Asks the member service for one fact about an account at a time, by an XML-RPC POST, and turns
// the answer into a transaction's result. The query methods meet in _queryAccountForKey, which
// builds the body, takes the session and address prepared on first use under _info_lock, and
// installs _accountInfoPostHandler before dispatching. The handler picks the wanted member out of
// the returned struct. The preferred languages are worked out once per process and shared between
// accounts. Where the password does not open the account, _hasPublicAccess decides whether the
// Public folder alone still counts as access.
const char* const KVX_kQZServicesAvailable = "servicesAvailable";
const char* const KVX_kQZDaysLeftUntilExpiration = "daysLeftUntilExpiration";
const char* const KVX_kQZCanUpgrade = "canUpgrade";
const char* const KVX_kQZUpgradeURL = "upgradeURL";
const char* const KVX_kQZKofraService = "Kofra";
const char* const KVX_kQZEmailService = "Email";
const char* const KVX_kQZWebHostingService = "WebHosting";
const char* const KVX_kQZPellamService = "Pellam";
const char* const KVX_kHttpScheme = "http";
const char* const KVX_kHttpsScheme = "https";
const char* const KVX_kQZFormatVersionHeader = "x-qz-format-version";
// Travels in the transaction's notes, not in the request. It tells the post handler that an
// upgradeURL answer must become 1 or 0 instead of the URL's text.
const char* const KVX_kQZUpgradeAvailabilityNotes = "IS_UPGRADE_URL_AVAILABLE";

namespace {

// The user default holding the preferred languages.
const char* const kLanguagesDefaultsKey = "HollinLanguages";

// UTF-8, and the declaration says so: the name and password may hold any character.
const char* const kAccountInfoCall =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<methodCall>\n<methodName>accountInfo</methodName>\n<params>\n"
    "<param>\n<value><string>%@</string></value>\n</param>\n"
    "<param>\n<value><string>%@</string></value>\n</param>\n"
    "<param>\n<value>\n<string>%@</string>\n</value>\n</param>\n"
    "</params>\n</methodCall>";

// Maps English language names to two-letter codes. A name missing here is not an error:
// KVX_FormattedLanguageList then passes on only the entry itself.
const KVX_Dictionary& languageCodes() {
    static const KVX_Dictionary codes{
        {"Albanian", "sq"},   {"Arabic", "ar"},    {"Armenian", "hy"},   {"Basque", "eu"},     {"Chinese", "zh"},
        {"Czech", "cs"},      {"Danish", "da"},    {"Dutch", "nl"},      {"English", "en"},    {"Esperanto", "eo"},
        {"Estonian", "et"},   {"Finnish", "fi"},   {"French", "fr"},     {"German", "de"},     {"Greek", "el"},
        {"Hebrew", "he"},     {"Hindi", "hi"},     {"Hungarian", "hu"},  {"Icelandic", "is"},  {"Indonesian", "id"},
        {"Irish", "ga"},      {"Italian", "it"},   {"Japanese", "ja"},   {"Korean", "ko"},     {"Lithuanian", "lt"},
        {"Norwegian", "no"},  {"Persian", "fa"},   {"Polish", "pl"},     {"Portuguese", "pt"}, {"Romanian", "ro"},
        {"Russian", "ru"},    {"Spanish", "es"},   {"Swedish", "sv"},    {"Thai", "th"},       {"Turkish", "tr"},
        {"Ukrainian", "uk"},  {"Vietnamese", "vi"},
    };
    return codes;
}

// Filled completely inside initialize() and only read afterwards, which is why the accessors can
// hand out references without a lock.
struct ClassState {
    std::vector<std::string> languages;
    std::string languageString;
};

std::once_flag __memberAccountInited;
ClassState* __classState = nullptr;  // made once, never destroyed: worker threads may read it at exit

// The leading integer of a text, as a C library's atoi would read it, kept within 32 bits.
int64_t leadingInteger(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    int64_t value = 0;
    // Example: "12 days" gives 12, "-3" gives -3, and "abc" or an empty text gives 0, so a caller
    // must tell a real zero from no number by itself.
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        // Stopping here keeps the multiplication far from the 64-bit limit however many digits
        // follow. The value is parked one above INT32_MAX so that a minus sign turns it into
        // exactly INT32_MIN, while a positive one is brought back to INT32_MAX below.
        if (value > INT32_MAX) {
            value = static_cast<int64_t>(INT32_MAX) + 1;
            break;
        }
    }
    value = negative ? -value : value;
    if (value > INT32_MAX) value = INT32_MAX;
    return value;
}

// None means the path leads nowhere, which differs from an element that is there but empty. The
// node itself must not be null.
std::optional<std::string> textAt(const std::shared_ptr<KVX_DAVXMLNode>& node, std::string_view path) {
    auto found = node->simpleTraverseWithPath(path);
    if (!found) return std::nullopt;
    return found->textContent();
}

}  // namespace

// ---- Preferred languages ----

std::vector<std::string> KVX_FormattedLanguageList() {
    std::vector<std::string> preferred;
    KVX_Value stored = KVX_UserDefaults::standardUserDefaults()->objectForKey(kLanguagesDefaultsKey);
    if (const auto* list = stored.array())
        for (const auto& entry : *list)
            if (const std::string* text = entry.string()) preferred.push_back(*text);
    // Reached when the default is absent, is not an array or holds no strings, so the list
    // returned is never empty.
    if (preferred.empty()) preferred.push_back("en");

    std::vector<std::string> formatted;
    for (const auto& entry : preferred) {
        // A known name yields two entries, the code first and then the name: "German" gives "de",
        // "German". An entry such as "en_US" is not in the table and yields only "en-US".
        if (const KVX_Value* code = languageCodes().find(entry)) formatted.push_back(code->stringValue());
        // Only an underscore right after a two-letter code is replaced. The size test must come
        // first, since it keeps the index within the text.
        if (entry.size() > 2 && entry[2] == '_') {
            std::string hyphenated = entry;
            hyphenated[2] = '-';
            formatted.push_back(std::move(hyphenated));
        } else {
            formatted.push_back(entry);
        }
    }
    return formatted;
}

// Safe to call repeatedly and from several threads: one caller builds the state while the others
// wait. The language accessors call it themselves.
void KVX_QZMemberAccount::initialize() {
    std::call_once(__memberAccountInited, [] {
        auto* state = new ClassState;
        state->languages = KVX_FormattedLanguageList();
        for (const auto& language : state->languages) {
            if (!state->languageString.empty()) state->languageString += ", ";
            state->languageString += language;
        }
        // Published last, when both fields are complete. If building them throws, the pointer
        // stays null and call_once lets the next caller try again.
        __classState = state;
    });
}

const std::vector<std::string>& KVX_QZMemberAccount::_languages() {
    initialize();
    return __classState->languages;
}

const std::string& KVX_QZMemberAccount::_languageString() {
    initialize();
    return __classState->languageString;
}

// ---- The information session ----

void KVX_QZMemberAccount::_initInfoSession() {
    // The lock is held through the configuration download too, so threads that arrive together
    // wait for one session instead of each fetching and creating their own. The guard releases it
    // on every return path.
    _info_lock.lock();
    struct Unlock {
        KVX_Lock& lock;
        ~Unlock() { lock.unlock(); }
    } unlock{_info_lock};
    // A session once made is kept for the account's life here. If an earlier attempt ended without
    // one, the work below is repeated on the next call.
    if (_info_session) return;

    if (auto config = _fetchConfigsWithURL(KVX_QZServiceSettingURL(KVX_QZServiceSetting::ConfigurationURL))) {
        if (const std::string* text = KVX__QZStringIn(*config, KVX_kQZAccountInfoURLKey)) {
            // The name and password travel in the body: they go only where TLS is spoken, even
            // when a configuration fetched over plain http says otherwise.
            auto url = KVX__QZServiceURL(*text);
            if (url && url->scheme() == KVX_kHttpsScheme)
                _info_url = url;
            else
                KVX_Log("Account information: the configuration's accountInfoURL is not an https URL; ignored");
        }
    }
    // Used when the configuration could not be fetched, names no endpoint, or names one that was
    // refused above.
    if (!_info_url) _info_url = KVX_QZServiceSettingURL(KVX_QZServiceSetting::AccountInfoURL);
    if (!_info_url) return;
    KVX_QZEndpoint endpoint = KVX_QZEndpointForURL(*_info_url);
    _info_session = KVX_DAVSession::sessionWithScheme(endpoint.scheme, endpoint.host, endpoint.port);
    if (_info_session) _info_session->setUserAgent(_userAgent());
}

// Returns null when no session could be made. The lock is taken anew because _initInfoSession has
// already released it, and the pointer is copied under it.
std::shared_ptr<KVX_DAVSession> KVX_QZMemberAccount::_infoSession() {
    _initInfoSession();
    _info_lock.lock();
    auto session = _info_session;
    _info_lock.unlock();
    return session;
}

// Does not prepare anything: the address is only filled in by _initInfoSession, so call
// _infoSession first, as _queryAccountForKey does.
std::shared_ptr<KVX_URL> KVX_QZMemberAccount::_infoURL() {
    _info_lock.lock();
    auto url = _info_url;
    _info_lock.unlock();
    return url;
}

// ---- Queries ----

std::shared_ptr<KVX_QZTransaction> KVX_QZMemberAccount::_queryAccountForKey(
    const std::string& key, bool synchronous, std::weak_ptr<KVX_QZTransactionDelegate> delegate) {
    initialize();
    // The key is compared first so that the public-folder check, which validates access to the
    // disk, is run for this query alone.
    if (key == KVX_kQZServicesAvailable && _hasPublicAccess()) {
        // Only the Public folder opens: the online disk is all there is, and no call is needed.
        auto transaction = KVX_QZTransaction::_transactionWithRequest(nullptr, true, delegate);
        if (!transaction) return nullptr;
        transaction->_setForceSuccess(true);
        transaction->_setResult(KVX_Value(KVX_Value::Array{KVX_Value(KVX_kQZKofraService)}));
        // There is no request to dispatch, so the completion step is called directly, and only
        // while a delegate still exists to hear of it.
        if (delegate.lock()) transaction->handlePortMessage();
        return transaction;
    }

    std::string queryKey = key;
    std::optional<std::string> notes;
    // The service is asked for the upgrade page in both cases; the notes are what separates "is
    // there one?" from "which one?" when the answer arrives.
    if (key == KVX_kQZCanUpgrade) {
        queryKey = KVX_kQZUpgradeURL;
        notes = KVX_kQZUpgradeAvailabilityNotes;
    }
    // The three values fill the template in order: name, password, key. Name and password are
    // quoted because a character such as & or < would otherwise break the XML; a missing one is
    // sent as an empty string. The key is not quoted, as the callers pass fixed constants.
    auto body = KVX_Data::dataWithString(KVX_format(kAccountInfoCall, KVX_stringByXMLQuoting(name().value_or("")),
                                                    KVX_stringByXMLQuoting(_password().value_or("")), queryKey));
    auto session = _infoSession();
    auto url = _infoURL();
    if (!session || !url || !body) return nullptr;

    // The path is unescaped because the request escapes it again; passing the raw form would
    // escape a percent sign twice.
    auto path = url->rawPath() ? KVX_stringByURLUnquoting(*url->rawPath()) : std::string("/");
    auto request = KVX_QZDAVPost::postRequestWithSession(session, path, body);
    if (!request) return nullptr;
    if (const std::string& languages = _languageString(); !languages.empty())
        request->setHeader("Accept-Language", languages);
    request->setHeader(KVX_kQZFormatVersionHeader, "1");
    // XML-RPC servers read only a body typed text/xml.
    request->setHeader(KVX_DAVContentTypeHeader, "text/xml");

    // Handler, notes and flags must all be set before _dispatch, since a synchronous caller reads
    // the state and result as soon as this method returns.
    auto transaction = KVX_QZTransaction::_transactionWithRequest(request, synchronous, std::move(delegate));
    if (!transaction) return nullptr;
    // The account is the handler's target: an asynchronous query keeps it alive.
    transaction->_setPostHandler(&KVX_QZMemberAccount::_accountInfoPostHandler, shared_from_this());
    transaction->_setResultRequired(true);
    transaction->_setRawDataAccess(false);
    if (notes) transaction->_setNotes(notes);
    // No pre-handler: the credentials travel in the body.
    transaction->_dispatch();
    return transaction;
}

// None means there was no array at all, whereas an array without strings gives an empty list.
// Children that hold no string are skipped.
std::optional<KVX_Value::Array> KVX_QZMemberAccount::_parseServicesAvailable(
    const std::shared_ptr<KVX_DAVXMLNode>& array) {
    if (!array) return std::nullopt;
    KVX_Value::Array services;
    for (const auto& value : array->children())
        if (auto text = textAt(value, "string")) services.push_back(KVX_Value(*text));
    return services;
}

// Returning early leaves the transaction without a result, which happens when there is no body, no
// root element or no struct in the answer. Otherwise the first member with a known name settles
// the result and the rest are not looked at.
void KVX_QZMemberAccount::_accountInfoPostHandler(KVX_QZTransaction& transaction) {
    auto data = transaction.resultData();
    if (!data) return;
    auto tree = KVX_DAVXMLTree::treeWithXMLData(*data);
    if (!tree->root()) return;
    auto members = tree->root()->simpleTraverseWithPath("params/@param/@value/@struct");
    if (!members) return;
    bool availabilityQuery = transaction._notes() == std::optional<std::string>(KVX_kQZUpgradeAvailabilityNotes);

    KVX_Value result;
    for (const auto& member : members->children()) {
        auto name = textAt(member, "name");
        if (!name) continue;
        if (*name == KVX_kQZServicesAvailable) {
            if (auto services = _parseServicesAvailable(member->simpleTraverseWithPath("value/@array")))
                result = KVX_Value(std::move(*services));
            break;
        }
        if (*name == KVX_kQZDaysLeftUntilExpiration) {
            std::string text = textAt(member, "value/@int").value_or("");
            int64_t days = leadingInteger(text);
            // Zero is ambiguous after leadingInteger: "0" stays 0, while "abc" or a missing int
            // element becomes -1. A negative count such as "-3" is reported as 0, so -1 keeps its
            // single meaning.
            if (days == 0 && !text.starts_with("0"))
                days = -1;  // not a number
            else if (days < 0)
                days = 0;  // expired
            result = KVX_Value(days);
            break;
        }
        if (*name == KVX_kQZUpgradeURL) {
            auto text = textAt(member, "value/@string");
            if (availabilityQuery)
                result = KVX_Value(text && !text->empty() ? 1 : 0);
            else if (text)
                result = KVX_Value(*text);
            break;
        }
    }
    // A struct without an upgradeURL member means no upgrade is offered, so the availability
    // question still gets a definite 0. A plain upgradeURL query is left without a result.
    if (result.isNone() && availabilityQuery) result = KVX_Value(0);
    if (!result.isNone()) transaction._setResult(std::move(result));
}

std::shared_ptr<KVX_QZTransaction> KVX_QZMemberAccount::servicesAvailableForAccount() {
    return _queryAccountForKey(KVX_kQZServicesAvailable, _use_synchronous, _delegate);
}

// The result is the number of days, 0 once expired, or -1 when the service sent no number.
std::shared_ptr<KVX_QZTransaction> KVX_QZMemberAccount::daysLeftUntilExpiration() {
    return _queryAccountForKey(KVX_kQZDaysLeftUntilExpiration, _use_synchronous, _delegate);
}

std::shared_ptr<KVX_QZTransaction> KVX_QZMemberAccount::canUpgradeAccount() {
    return _queryAccountForKey(KVX_kQZCanUpgrade, _use_synchronous, _delegate);
}

// Always synchronous and without the account's delegate, because the URL is returned directly.
// Null covers a failed query, a missing result and a text that is not an absolute URL with a host.
std::shared_ptr<KVX_URL> KVX_QZMemberAccount::accountUpgradeURL() {
    auto transaction = _queryAccountForKey(KVX_kQZUpgradeURL, true, {});
    if (!transaction || transaction->transactionState() != kQZTransactionStateSucceeded) return nullptr;
    KVX_Value result = transaction->result();
    const std::string* text = result.string();
    return text ? KVX__QZServiceURL(*text) : nullptr;
}

void KVX_QZMemberAccount::upgradeAccount() {
    if (auto url = accountUpgradeURL()) (void)_openPageInDefaultBrowser(url);
}

// Any days-left answer proves the credentials, whatever its value, so an expired account also
// gives 1. No transaction gives 0, a failed one gives its error type, and success without a result
// keeps kQZErrorTypeOther.
int32_t KVX_QZMemberAccount::validateCredentials() {
    int32_t verdict = kQZErrorTypeOther;
    auto transaction = _queryAccountForKey(KVX_kQZDaysLeftUntilExpiration, true, {});
    if (!transaction) {
        verdict = 0;
    } else if (transaction->transactionState() != kQZTransactionStateSucceeded) {
        verdict = transaction->errorType();
    } else if (!transaction->result().isNone()) {
        verdict = 1;
    }
    // Public access overrides each of those failures. It is tested last, so accepted credentials
    // cost no disk check.
    if (verdict != 1 && _hasPublicAccess()) verdict = 1;
    return verdict;
}

bool KVX_QZMemberAccount::_hasPublicAccess() {
    auto self = std::static_pointer_cast<KVX_QZAccount>(shared_from_this());
    auto disk = KVX_QZKofraSession::kofraSessionWithAccount(std::move(self));
    if (!disk) return false;
    disk->_setDoCheckPreAuth(false);
    // The check switches the disk session to the identity "public" exactly when the password
    // is refused for Documents and opens the member's Public folder.
    return disk->validateAccess() == kQZValidationSucceeded && (!_password() || disk->_hasPublicUsername());
}
