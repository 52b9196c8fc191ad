// The service configuration: a property list on the configuration server that may send the kit
// on to a newer one, names the account-information endpoint and the sign-up pages, and points
// to the partners' sign-up pages. Also opening pages in the browser.
#include <strings.h>

#include "dav/DAVSession.h"
#include "platform/DocumentOpener.h"
#include "platform/Format.h"
#include "platform/Log.h"
#include "platform/PropertyList.h"
#include "platform/URLUtilities.h"
#include "qz/QZDAVBaseRequests.h"
#include "qz/QZMemberAccount.h"
#include "qz/QZServiceSettings.h"
#include "qz/QZTransaction.h"

const char* const KVX_kQZConfigurationURLKey = "configurationURL";
const char* const KVX_kQZAccountInfoURLKey = "accountInfoURL";
const char* const KVX_kQZSignUpURLKey = "signUpURL";
const char* const KVX_kQZReferralLookupURLKey = "referralLookupURL";

namespace {

// A configuration that keeps naming newer ones is given up after this many downloads.
constexpr int kMaxConfigurationFetches = 10;
// The application identifier the configuration download acts for.
const char* const kConfigurationApplicationID = "---";

// The property-list dictionary at the path on the URL's server (its own port, or the scheme's),
// fetched as the application names itself, without credentials. None when the download fails
// or the document is not a dictionary; a document that does not parse is logged.
std::optional<KVX_Dictionary> propertyListAt(const KVX_URL& server, const std::string& path,
                                             const std::string& applicationID) {
    if (server.host().empty()) return std::nullopt;
    KVX_QZEndpoint endpoint = KVX_QZEndpointForURL(server);
    auto session = KVX_DAVSession::sessionWithScheme(endpoint.scheme, endpoint.host, endpoint.port);
    if (!session) return std::nullopt;
    session->setUserAgent(KVX__userAgentFor(std::nullopt, applicationID, KVX__osVersion()));
    auto request = KVX_QZDAVGet::getRequestWithSession(session, path, std::nullopt, false, 0, 0);
    if (!request) return std::nullopt;
    auto transaction = KVX_QZTransaction::_transactionWithRequest(request, true);
    if (!transaction) return std::nullopt;
    transaction->_setPostHandler([](KVX_QZTransaction& t) { t._setResult(KVX_Value(t.resultData())); });
    transaction->_setResultRequired(true);
    transaction->_dispatch();
    auto data = transaction->result().data();
    if (transaction->transactionState() != kQZTransactionStateSucceeded || !data) return std::nullopt;

    std::string problem;
    KVX_Value list = KVX_propertyListFromData(*data, &problem);
    if (list.isNone()) {
        KVX_Log("%@", problem);
        return std::nullopt;
    }
    const KVX_Dictionary* dictionary = list.dictionary();
    if (!dictionary) {
        KVX_Log("The property list is not a dictionary");
        return std::nullopt;
    }
    return *dictionary;
}

// The URL's path unescaped, as a request path (the request escapes it again).
std::optional<std::string> requestPath(const KVX_URL& url) {
    if (!url.rawPath()) return std::nullopt;
    return KVX_stringByURLUnquoting(*url.rawPath());
}

}  // namespace

const std::string* KVX__QZStringIn(const KVX_Dictionary& dictionary, std::string_view key) {
    const KVX_Value* value = dictionary.find(key);
    return value ? value->string() : nullptr;
}

const KVX_Dictionary* KVX__QZDictionaryIn(const KVX_Dictionary& dictionary, std::string_view key) {
    const KVX_Value* value = dictionary.find(key);
    return value ? value->dictionary() : nullptr;
}

std::shared_ptr<KVX_URL> KVX__QZServiceURL(std::string_view text) {
    auto url = KVX_URLWithDirtyString(text);
    if (!url || !url->isAbsolute() || url->host().empty()) return nullptr;
    return url;
}

std::optional<KVX_Dictionary> KVX_QZMemberAccount::_getConfigDictionaryAtURL(const std::shared_ptr<KVX_URL>& url) {
    if (!url) return std::nullopt;
    auto path = requestPath(*url);
    if (!path) return std::nullopt;
    return propertyListAt(*url, *path, kConfigurationApplicationID);
}

std::optional<KVX_Dictionary> KVX_QZMemberAccount::_fetchConfigsWithURL(const std::shared_ptr<KVX_URL>& url) {
    auto current = url;
    std::string currentText = url ? url->absoluteString() : std::string();
    std::optional<KVX_Dictionary> config;
    for (int fetch = 0; fetch < kMaxConfigurationFetches && current; ++fetch) {
        config = _getConfigDictionaryAtURL(current);
        if (!config) break;
        const std::string* next = KVX__QZStringIn(*config, KVX_kQZConfigurationURLKey);
        if (!next || *next == currentText) break;
        current = KVX__QZServiceURL(*next);
        currentText = *next;
    }
    return config;
}

std::optional<KVX_Dictionary> KVX_QZMemberAccount::_referralSignUpURLWithLookupPath(
    const std::optional<std::string>& lookupURL, const std::optional<std::string>& applicationID) {
    // The identifier names one file of its letter's folder, never a path elsewhere.
    if (!lookupURL || !applicationID || applicationID->empty() || applicationID->find('/') != std::string::npos)
        return std::nullopt;
    auto url = KVX__QZServiceURL(*lookupURL);
    if (!url) return std::nullopt;
    auto folder = requestPath(*url);
    if (!folder) return std::nullopt;

    char first = (*applicationID)[0];
    if (first >= 'a' && first <= 'z') first = static_cast<char>(first - 'a' + 'A');
    std::string letter = first >= 'A' && first <= 'Z' ? std::string(1, first) : std::string("_Other");
    auto partner = propertyListAt(*url, KVX_format("%@/%@/%@.plist", *folder, letter, *applicationID), *applicationID);
    if (!partner) return std::nullopt;
    const KVX_Dictionary* pages = KVX__QZDictionaryIn(*partner, KVX_kQZSignUpURLKey);
    if (!pages) return std::nullopt;
    return *pages;
}

std::shared_ptr<KVX_URL> KVX_QZMemberAccount::_signUpPageForLanguages(const KVX_Dictionary& pages,
                                                                     const std::vector<std::string>& languages) {
    std::shared_ptr<KVX_URL> page;
    for (const auto& language : languages) {
        if (const KVX_Value* entry = pages.find(language.substr(0, 2))) {
            if (const std::string* text = entry->string()) page = KVX__QZServiceURL(*text);
            break;
        }
    }
    if (!page)
        if (const KVX_Value* english = pages.find("en"))
            if (const std::string* text = english->string()) page = KVX__QZServiceURL(*text);
    return page;
}

std::shared_ptr<KVX_URL> KVX_QZMemberAccount::signUpURL() { return signUpURLWithApplicationID(std::nullopt); }

std::shared_ptr<KVX_URL> KVX_QZMemberAccount::signUpURLWithApplicationID(
    const std::optional<std::string>& applicationID) {
    initialize();
    auto config = _fetchConfigsWithURL(KVX_QZServiceSettingURL(KVX_QZServiceSetting::ConfigurationURL));
    std::optional<KVX_Dictionary> pages;
    if (applicationID) {
        std::optional<std::string> lookup;
        if (config)
            if (const std::string* text = KVX__QZStringIn(*config, KVX_kQZReferralLookupURLKey)) lookup = *text;
        pages = _referralSignUpURLWithLookupPath(lookup, applicationID);
    }
    if (!pages && config)
        if (const KVX_Dictionary* general = KVX__QZDictionaryIn(*config, KVX_kQZSignUpURLKey)) pages = *general;

    std::shared_ptr<KVX_URL> page;
    if (pages) page = _signUpPageForLanguages(*pages, _languages());
    if (!page) page = KVX_QZServiceSettingURL(KVX_QZServiceSetting::SignUpURL);
    return page;
}

void KVX_QZMemberAccount::signUpNewMember() {
    if (auto url = signUpURL()) (void)_openPageInDefaultBrowser(url);
}

void KVX_QZMemberAccount::signUpNewMemberWithApplicationID(const std::optional<std::string>& applicationID) {
    if (auto url = signUpURLWithApplicationID(applicationID)) (void)_openPageInDefaultBrowser(url);
}

bool KVX_QZMemberAccount::_openPageInDefaultBrowser(const std::shared_ptr<KVX_URL>& url) {
    // The addresses come from the service: only web pages are handed to the desktop.
    if (!url || (strcasecmp(url->scheme().c_str(), KVX_kHttpScheme) != 0 &&
                 strcasecmp(url->scheme().c_str(), KVX_kHttpsScheme) != 0))
        return false;
    if (KVX_openURLInDefaultBrowser(*url)) return true;
    // A password in the page's URL never reaches the log.
    auto shown = KVX_URLWithoutPassword(url);
    KVX_Log("Could not open '%@' in browser using %@", (shown ? shown : url)->absoluteString(),
            KVX_documentOpenerCommand());
    return false;
}
