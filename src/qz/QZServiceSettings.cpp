/*
 * Resolves each service setting to a URL and breaks a disk URL into the scheme, host and port to
 * connect to. One static table, indexed by the enum's value, feeds both the plain accessors and
 * the URL lookup. Override text passes through webURL, whose null result sends the lookup on to
 * the next source.
 */
#include "qz/QZServiceSettings.h"

#include <strings.h>

#include "platform/Log.h"
#include "platform/SystemFacts.h"
#include "platform/UserDefaults.h"

const char* const KVX_kQZLoggingLevel = "org.selvarkit.LoggingLevel";
const char* const KVX_kQZErrorLogging = "QZErrorLogging";

namespace {

struct SettingInfo {
    const char* defaultsKey;
    const char* environmentVariable;
    const char* builtIn;
};

const SettingInfo& info(KVX_QZServiceSetting setting) {
    // Rows must stand in the order of the enumerators, since the value is the index: DiskURL is 3
    // and picks the fourth row.
    static const SettingInfo table[] = {
        {"org.selvarkit.ConfigurationURL", "SELVARKIT_CONFIGURATION_URL",
         "http://configuration.tavrin.example/configurations/kit.plist"},
        {"org.selvarkit.AccountInfoURL", "SELVARKIT_ACCOUNT_INFO_URL",
         "https://www.tavrin.example/wa/XMLRPC/accountInfo"},
        {"org.selvarkit.SignUpURL", "SELVARKIT_SIGN_UP_URL", "http://www.tavrin.example/"},
        {"org.selvarkit.DiskURL", "SELVARKIT_DISK_URL", "http://disk.tavrin.example"},
    };
    return table[static_cast<int>(setting)];
}

std::shared_ptr<KVX_URL> webURL(const std::string& text) {
    auto url = KVX_URL::URLWithString(text);
    if (!url || url->host().empty()) return nullptr;
    // Case is ignored, so "HTTPS" passes, while "ftp" gives null.
    if (strcasecmp(url->scheme().c_str(), "http") != 0 && strcasecmp(url->scheme().c_str(), "https") != 0)
        return nullptr;
    return url;
}

}  // namespace

const char* KVX_QZServiceSettingDefaultsKey(KVX_QZServiceSetting setting) { return info(setting).defaultsKey; }
const char* KVX_QZServiceSettingEnvironmentVariable(KVX_QZServiceSetting setting) {
    return info(setting).environmentVariable;
}
const char* KVX_QZServiceSettingBuiltInValue(KVX_QZServiceSetting setting) { return info(setting).builtIn; }

std::shared_ptr<KVX_URL> KVX_QZServiceSettingURL(KVX_QZServiceSetting setting) {
    const SettingInfo& s = info(setting);
    // An empty variable counts as unset and is not logged; a rejected one is logged, and the user
    // default still gets its turn.
    if (auto text = KVX_processEnvironmentVariable(s.environmentVariable); text && !text->empty()) {
        if (auto url = webURL(*text)) return url;
        KVX_Log("Service settings: %s is not an http or https URL; ignored", s.environmentVariable);
    }
    if (auto text = KVX_UserDefaults::standardUserDefaults()->stringForKey(s.defaultsKey); text && !text->empty()) {
        if (auto url = webURL(*text)) return url;
        KVX_Log("Service settings: the user default %s is not an http or https URL; ignored", s.defaultsKey);
    }
    // The built-in text skips webURL, and KVX_QZDefaultDiskEndpoint dereferences the result, so
    // the table's text must parse.
    return KVX_URL::URLWithString(s.builtIn);
}

KVX_QZEndpoint KVX_QZEndpointForURL(const KVX_URL& url) {
    KVX_QZEndpoint endpoint{url.scheme(), url.host(), url.port()};
    // Port 0 means none was given; http with port 8080 keeps 8080.
    if (endpoint.port == 0) endpoint.port = strcasecmp(endpoint.scheme.c_str(), "https") == 0 ? 443 : 80;
    return endpoint;
}

KVX_QZEndpoint KVX_QZDefaultDiskEndpoint() {
    return KVX_QZEndpointForURL(*KVX_QZServiceSettingURL(KVX_QZServiceSetting::DiskURL));
}
