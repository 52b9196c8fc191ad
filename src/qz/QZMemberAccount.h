// The account of an ordinary member: made from a name and password, or from the member stored
// on this computer (the user default "TavrinMember" and the credential-store generic password
// of service "Tavrin" under that name), and compared with it. A member account addresses only
// its own disk.
//
// It also asks the member service about itself (QZMemberAccountInfo.cpp): the services of the
// membership, the days left until it expires, whether and where it can be upgraded, and whether
// its name and password are valid. Each question is an XML-RPC call "accountInfo" (name,
// password, key) posted to the account-information endpoint and wrapped in a transaction that
// runs in the account's mode and tells the account's delegate. The endpoint and the sign-up
// pages come from the service's configuration property list (QZServiceConfiguration.cpp),
// downloaded afresh for each account's first query and for each sign-up lookup.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Lock.h"
#include "platform/URL.h"
#include "platform/Value.h"
#include "qz/QZAccount.h"

class KVX_DAVSession;
class KVX_DAVXMLNode;
class KVX_QZTransaction;
class KVX_QZTransactionDelegate;

// Query keys of the account-information service.
extern const char* const KVX_kQZServicesAvailable;        // "servicesAvailable": list of service names
extern const char* const KVX_kQZDaysLeftUntilExpiration;  // "daysLeftUntilExpiration": number
extern const char* const KVX_kQZCanUpgrade;               // "canUpgrade": number 1 or 0 (sent as "upgradeURL")
extern const char* const KVX_kQZUpgradeURL;               // "upgradeURL": the upgrade page
// Service names in the answer to KVX_kQZServicesAvailable.
extern const char* const KVX_kQZKofraService;       // "Kofra": the online disk
extern const char* const KVX_kQZEmailService;       // "Email"
extern const char* const KVX_kQZWebHostingService;  // "WebHosting"
extern const char* const KVX_kQZPellamService;      // "Pellam": synchronisation
extern const char* const KVX_kHttpScheme;           // "http"
extern const char* const KVX_kHttpsScheme;          // "https"
// Keys of the configuration property list, all optional.
extern const char* const KVX_kQZConfigurationURLKey;     // "configurationURL": a newer configuration
extern const char* const KVX_kQZAccountInfoURLKey;       // "accountInfoURL": the endpoint
extern const char* const KVX_kQZSignUpURLKey;            // "signUpURL": language code -> page
extern const char* const KVX_kQZReferralLookupURLKey;    // "referralLookupURL": partner folder
// Header values of every query.
extern const char* const KVX_kQZFormatVersionHeader;  // "x-qz-format-version", sent as "1"
// The notes a canUpgrade query's transaction carries.
extern const char* const KVX_kQZUpgradeAvailabilityNotes;  // "IS_UPGRADE_URL_AVAILABLE"

// The user's preferred languages (user default "HollinLanguages", most preferred first; "en"
// when missing or empty), formatted for "Accept-Language": a language name known to the kit
// adds its code before itself ("English" gives "en", "English"), and a locale identifier gets a
// hyphen ("en_GB" gives "en-GB"). Read anew on every call; the class keeps the list it read
// first.
std::vector<std::string> KVX_FormattedLanguageList();
// A URL the service wrote (a page, an endpoint, a newer configuration): surrounding white space
// trimmed, spaces escaped; none unless it is absolute and names a host.
[[nodiscard]] std::shared_ptr<KVX_URL> KVX__QZServiceURL(std::string_view text);
// The entry of a configuration when it has that type, else none; valid while the dictionary is.
const std::string* KVX__QZStringIn(const KVX_Dictionary& dictionary, std::string_view key);
const KVX_Dictionary* KVX__QZDictionaryIn(const KVX_Dictionary& dictionary, std::string_view key);

// The user-defaults key of the computer's member name, and the credential-store service of
// its password.
extern const char* const KVX_kQZMemberDefaultsKey;       // "TavrinMember"
extern const char* const KVX_kQZMemberCredentialService;  // "Tavrin"

class KVX_QZMemberAccount : public KVX_QZAccount {
public:
    // None when the name or the application identifier is none.
    [[nodiscard]] static std::shared_ptr<KVX_QZMemberAccount> accountWithName(
        const std::optional<std::string>& name, const std::optional<std::string>& password,
        const std::optional<std::string>& applicationID);
    // The computer's member (see initFromPreferencesWithApplicationID); none when no member
    // name and password are stored, or the application identifier is none.
    [[nodiscard]] static std::shared_ptr<KVX_QZMemberAccount> accountFromPreferencesWithApplicationID(
        const std::optional<std::string>& applicationID);
    ~KVX_QZMemberAccount() override;

    // Always name(): a managed name set on a member account has no effect.
    std::optional<std::string> managedName() const override;
    // The user agent set with _setUserAgent() when there is one, else the account's.
    std::string _userAgent() const override;
    void _setUserAgent(const std::optional<std::string>& userAgent) { _user_agent = userAgent; }

    // Receives the outcome of asynchronous service queries; not owned.
    std::shared_ptr<KVX_QZTransactionDelegate> delegate() const { return _delegate.lock(); }
    void setDelegate(std::weak_ptr<KVX_QZTransactionDelegate> delegate) { _delegate = std::move(delegate); }
    // Service queries run in the calling thread; false after creation.
    bool isSynchronous() const { return _use_synchronous; }
    void setIsSynchronous(bool synchronous) { _use_synchronous = synchronous; }

    // True when name() and _password() equal the computer's stored member and password (both
    // present). The password is looked up only when the names match.
    bool matchesSystemCredentials() const;

    // ---- Service information ----
    //
    // Each query below returns its transaction, or none when no call could be made (no
    // information session, no request). Synchronous (isSynchronous()): finished on return, no
    // delegate call. Asynchronous: queued on the pool; the delegate hears the outcome once, in
    // the thread that made the query, when that thread runs its run loop. The information
    // session is made, and the configuration downloaded, by the first query of the account, in
    // the calling thread; so are the public-folder probes of servicesAvailableForAccount.

    // Result: the list of service names, in the service's order. A member who can only use
    // the Public folder gets ["Kofra"] without any call; the delegate is then told before this
    // returns.
    [[nodiscard]] std::shared_ptr<KVX_QZTransaction> servicesAvailableForAccount();
    // Result: a number: the days left, 0 for an expired membership, -1 for an unreadable one.
    [[nodiscard]] std::shared_ptr<KVX_QZTransaction> daysLeftUntilExpiration();
    // Result: the number 1 when an upgrade is offered, else 0.
    [[nodiscard]] std::shared_ptr<KVX_QZTransaction> canUpgradeAccount();
    // Synchronous whatever the mode, no delegate: the upgrade page, or none.
    [[nodiscard]] std::shared_ptr<KVX_URL> accountUpgradeURL();
    // Opens accountUpgradeURL() in the browser when there is one.
    void upgradeAccount();
    // 1 when the name and password are valid (also when they open only the Public folder);
    // otherwise the failed query's error type (100 to 103), or 0 when no query could be made.
    // Synchronous, in the calling thread.
    int32_t validateCredentials();

    // The query behind the above. key is sent as it is, except "canUpgrade" (see
    // KVX_kQZCanUpgrade).
    [[nodiscard]] std::shared_ptr<KVX_QZTransaction> _queryAccountForKey(
        const std::string& key, bool synchronous, std::weak_ptr<KVX_QZTransactionDelegate> delegate);
    // Makes the information session and URL once (under _info_lock): the configuration's
    // "accountInfoURL" when it names an https URL, else the AccountInfoURL setting.
    void _initInfoSession();
    [[nodiscard]] std::shared_ptr<KVX_DAVSession> _infoSession();
    // None until the information session is made.
    [[nodiscard]] std::shared_ptr<KVX_URL> _infoURL();
    // The queries' post-handler: reads the XML-RPC answer into the transaction's result.
    static void _accountInfoPostHandler(KVX_QZTransaction& transaction);
    // The "string" texts of the array node's children, in order; none without the node.
    [[nodiscard]] static std::optional<KVX_Value::Array> _parseServicesAvailable(
        const std::shared_ptr<KVX_DAVXMLNode>& array);
    // True when the password is refused for the member's Documents folder but accepted as the
    // password of the member's Public folder. Two HEAD exchanges at most, in the calling
    // thread, on every call.
    bool _hasPublicAccess();

    // ---- Class level: language list, configuration, sign-up pages ----

    // Makes the language list once per process; every member that needs it calls this.
    static void initialize();
    // KVX_FormattedLanguageList() as read by initialize(), and joined with ", ".
    static const std::vector<std::string>& _languages();
    static const std::string& _languageString();

    // The sign-up page: the partner page of the application when the configuration's
    // "referralLookupURL" has one, else the configuration's "signUpURL", each in the first
    // preferred language it has, else in "en"; else the SignUpURL setting. Never none.
    [[nodiscard]] static std::shared_ptr<KVX_URL> signUpURL();
    [[nodiscard]] static std::shared_ptr<KVX_URL> signUpURLWithApplicationID(
        const std::optional<std::string>& applicationID);
    static void signUpNewMember();
    static void signUpNewMemberWithApplicationID(const std::optional<std::string>& applicationID);
    // The page of a "signUpURL" dictionary for the languages: the entry of the first language
    // (cut to two characters) that has one, else the "en" entry; none when neither gives a URL.
    [[nodiscard]] static std::shared_ptr<KVX_URL> _signUpPageForLanguages(const KVX_Dictionary& pages,
                                                                         const std::vector<std::string>& languages);
    // The partner's "signUpURL" dictionary: the property list
    // "<lookup path>/<first letter of the identifier, upper-cased, or _Other>/<identifier>.plist"
    // on the lookup URL's server. None when there is none, or the identifier is empty or holds
    // "/" (it must name a file of that folder).
    [[nodiscard]] static std::optional<KVX_Dictionary> _referralSignUpURLWithLookupPath(
        const std::optional<std::string>& lookupURL, const std::optional<std::string>& applicationID);
    // The configuration at the URL after following its "configurationURL" redirections: at most
    // 10 downloads, stopping at a configuration that names itself. The last dictionary fetched,
    // or none when the last download failed.
    [[nodiscard]] static std::optional<KVX_Dictionary> _fetchConfigsWithURL(const std::shared_ptr<KVX_URL>& url);
    // One configuration download: the property-list dictionary at the URL (GET, no
    // credentials, the URL's own port), or none; a parse failure is logged.
    [[nodiscard]] static std::optional<KVX_Dictionary> _getConfigDictionaryAtURL(const std::shared_ptr<KVX_URL>& url);
    // Starts the document opener (KVX_openURLInDefaultBrowser) for an http or https URL; false
    // for none, another scheme, or when the opener could not be started (logged).
    static bool _openPageInDefaultBrowser(const std::shared_ptr<KVX_URL>& url);

    // ---- The member stored on this computer ----

    // The user default "TavrinMember", read after the store is read again from disk, so that a
    // value another program just wrote is seen; none when missing or empty.
    static std::optional<std::string> _selvarAccountNameFromSystem();
    // The credential-store password of that member (generic item, service "Tavrin", account =
    // the name); none when there is no name or no item.
    static std::optional<std::string> _selvarAccountPasswordFromSystem();
    // Makes name and password the computer's member: the password goes to the credential store,
    // then the name to the user defaults. False, with nothing changed, when either is empty or
    // the credential store refuses; false when the user defaults cannot be written (the stored
    // password is taken back then).
    [[nodiscard]] static bool _storeSystemCredentialsWithName(const std::string& name, const std::string& password);
    // Forgets the computer's member: removes its password from the credential store and the
    // name from the user defaults. True when no member is stored afterwards.
    static bool _removeSystemCredentials();

protected:
    KVX_QZMemberAccount() = default;
    [[nodiscard]] bool initWithName(const std::optional<std::string>& name,
                                    const std::optional<std::string>& password,
                                    const std::optional<std::string>& applicationID);
    // Made from the stored member name and password; false when either is missing or empty.
    [[nodiscard]] bool initFromPreferencesWithApplicationID(const std::optional<std::string>& applicationID);

private:
    // Used by the account-information queries.
    std::weak_ptr<KVX_QZTransactionDelegate> _delegate;
    bool _use_synchronous = false;
    std::shared_ptr<KVX_DAVSession> _info_session;  // made on first use
    std::shared_ptr<KVX_URL> _info_url;
    KVX_Lock _info_lock;  // guards the first-use creation of _info_session and _info_url
    std::optional<std::string> _user_agent;
    KVX_Dictionary _my_private_ivars;  // reserved
};
