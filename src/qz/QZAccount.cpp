/*
 * Keeps the details of one account in a dictionary under fixed keys and builds user-agent text
 * from its application fields. String details share one setter and one reader, so a missing value
 * is stored as an absent key and reads back as none. initWithName clears earlier state before it
 * fills in the new. A disk URL is built, parsed and compared with what was asked for before it is
 * stored.
 */
#include "qz/QZAccount.h"

#include <exception>

#include "platform/Format.h"
#include "platform/SystemFacts.h"
#include "platform/URLUtilities.h"

const char* const KVX_kQZDefaultUserAgent = "SelvarKit/KVX-5";
const char* const KVX_kQZHostKey = "host";
const char* const KVX_kQZPortKey = "port";
const char* const KVX_kQZSchemeKey = "scheme";

namespace {

// Keys of the account-information dictionary.
const char* const kQZNameKey = "QZNameKey";
const char* const kQZPasswordKey = "QZPasswordKey";
const char* const kQZManagedNameKey = "QZManagedNameKey";
const char* const kQZDiskURLKey = "QZDiskURLKey";

}  // namespace

std::optional<std::string> KVX__osVersion() { return KVX_systemOSVersion(); }

std::string KVX__userAgentFor(const std::optional<std::string>& applicationName,
                              const std::optional<std::string>& applicationID,
                              const std::optional<std::string>& osVersion) {
    std::optional<std::string> quotedName;
    if (applicationName) quotedName = KVX_stringByURLQuoting(*applicationName);
    // "%@" of a missing version prints "(null)", as the formatter does for any missing value.
    KVX_Value version = osVersion ? KVX_Value(*osVersion) : KVX_Value();
    // The case with both parts must be tested first, since the two tests after it look at one part
    // each. With version "6.1", ID "demo.app" and no name, the result is "SelvarKit/KVX-5 (6.1;
    // demo.app)".
    if (quotedName && applicationID)
        return KVX_format("%@ (%@; %@) %@", KVX_kQZDefaultUserAgent, version, *applicationID, *quotedName);
    if (applicationID) return KVX_format("%@ (%@; %@)", KVX_kQZDefaultUserAgent, version, *applicationID);
    if (quotedName) return KVX_format("%@ (%@) %@", KVX_kQZDefaultUserAgent, version, *quotedName);
    return KVX_format("%@ (%@)", KVX_kQZDefaultUserAgent, version);
}

bool KVX_QZAccount::initWithName(const std::optional<std::string>& name, const std::optional<std::string>& password,
                                 const std::optional<std::string>& applicationID) {
    // Checked before anything is cleared, so a refused call leaves the account as it was. A
    // missing password is accepted.
    if (!name || !applicationID) return false;
    // Also drops the managed name and disk URL, which are not set again below.
    _account_info = KVX_Dictionary();
    _app_id.reset();
    _app_name.reset();
    _setName(name);
    _setPassword(password);
    _setApplicationID(applicationID);
    return true;
}

void KVX_QZAccount::_setAccountValue(const char* key, const std::optional<std::string>& value) {
    if (value)
        _account_info.setObject(KVX_Value(*value), key);
    else
        _account_info.removeObjectForKey(key);
}

std::optional<std::string> KVX_QZAccount::_accountString(const char* key) const {
    // A value of another type under the key reads as none, like an absent key.
    if (const KVX_Value* v = _account_info.find(key))
        if (const std::string* s = v->string()) return *s;
    return std::nullopt;
}

std::optional<std::string> KVX_QZAccount::name() const { return _accountString(kQZNameKey); }
void KVX_QZAccount::_setName(const std::optional<std::string>& name) { _setAccountValue(kQZNameKey, name); }
std::optional<std::string> KVX_QZAccount::_password() const { return _accountString(kQZPasswordKey); }
void KVX_QZAccount::_setPassword(const std::optional<std::string>& password) {
    _setAccountValue(kQZPasswordKey, password);
}

std::optional<std::string> KVX_QZAccount::managedName() const {
    // The fallback is made at each read, so a later change of name shows through while no managed
    // name is set.
    if (auto managed = _accountString(kQZManagedNameKey)) return managed;
    return name();
}

void KVX_QZAccount::setManagedName(const std::optional<std::string>& managedName) {
    _setAccountValue(kQZManagedNameKey, managedName);
}

void KVX_QZAccount::_setDiskHost(const std::string& host, int32_t port, const std::string& scheme) {
    try {
        // An IPv6 address needs brackets, or its colons would run into the one before the port:
        // "::1" with port 80 is written as [::1]:80. A host that already starts with a bracket is
        // left alone.
        bool literal = host.find(':') != std::string::npos && !host.starts_with('[');
        std::string written = literal ? "[" + host + "]" : host;
        auto url = KVX_URL::URLWithString(KVX_format("%@://%@:%d", scheme, written, port));
        // A host with "/", "@", "?" or "#" in it would make another URL than the one asked for.
        std::string bare = host.starts_with('[') && host.ends_with(']') ? host.substr(1, host.size() - 2) : host;
        // The parsed parts must match the arguments, with nothing extra. Host "a/b" would parse as
        // host "a" plus a path, so it is refused and the stored URL stays.
        if (!url || url->host() != bare || url->port() != port || url->scheme() != scheme || url->rawPath() ||
            url->user() || url->query() || url->fragment())
            return;
        _account_info.setObject(KVX_Value(url), kQZDiskURLKey);
    } catch (const std::exception&) {
        // The previous URL stays.
    }
}

std::shared_ptr<KVX_URL> KVX_QZAccount::_diskURL() const {
    // objectAs casts dynamically, so a value that is not a KVX_URL gives null.
    if (const KVX_Value* v = _account_info.find(kQZDiskURLKey)) return v->objectAs<KVX_URL>();
    return nullptr;
}

// Built anew on each call, so it follows changes to the application's name and ID.
std::string KVX_QZAccount::_userAgent() const { return KVX__userAgentFor(_app_name, _app_id, KVX__osVersion()); }
