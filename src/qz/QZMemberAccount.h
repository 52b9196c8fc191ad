// The account of an ordinary member: made from a name and password, or from the member stored
// on this computer (the user default "TavrinMember" and the credential-store generic password
// of service "Tavrin" under that name), and compared with it. A member account addresses only
// its own disk.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/Lock.h"
#include "platform/URL.h"
#include "platform/Value.h"
#include "qz/QZAccount.h"

class KVX_DAVSession;
class KVX_QZTransactionDelegate;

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
