/*
 * Creates member accounts and keeps one member's name and password on the computer, split between
 * two stores: the name in the user defaults, the password in the credential store under that name.
 * Both factories end in initWithName, the second after reading the two stores. A password can be
 * found only through its name, so storing writes the password first and the name last, and removal
 * reads the name before it deletes anything.
 */
#include "qz/QZMemberAccount.h"

#include <exception>

#include "dav/DAVSession.h"
#include "platform/CredentialStore.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"

const char* const KVX_kQZMemberDefaultsKey = "TavrinMember";
const char* const KVX_kQZMemberCredentialService = "Tavrin";

std::shared_ptr<KVX_QZMemberAccount> KVX_QZMemberAccount::accountWithName(
    const std::optional<std::string>& name, const std::optional<std::string>& password,
    const std::optional<std::string>& applicationID) {
    // The constructor is protected, so std::make_shared could not reach it. An object whose init
    // fails is dropped here and not handed out half made.
    std::shared_ptr<KVX_QZMemberAccount> account(new KVX_QZMemberAccount());
    if (!account->initWithName(name, password, applicationID)) return nullptr;
    return account;
}

std::shared_ptr<KVX_QZMemberAccount> KVX_QZMemberAccount::accountFromPreferencesWithApplicationID(
    const std::optional<std::string>& applicationID) {
    std::shared_ptr<KVX_QZMemberAccount> account(new KVX_QZMemberAccount());
    if (!account->initFromPreferencesWithApplicationID(applicationID)) return nullptr;
    return account;
}

KVX_QZMemberAccount::~KVX_QZMemberAccount() = default;

bool KVX_QZMemberAccount::initWithName(const std::optional<std::string>& name,
                                       const std::optional<std::string>& password,
                                       const std::optional<std::string>& applicationID) {
    initialize();
    // The base class decides whether the name and identifier are acceptable; the fields below are
    // reset only after it has agreed.
    if (!KVX_QZAccount::initWithName(name, password, applicationID)) return false;
    _delegate.reset();
    _use_synchronous = false;
    _info_session.reset();
    _info_url.reset();
    _user_agent.reset();
    _my_private_ivars = KVX_Dictionary();
    return true;
}

bool KVX_QZMemberAccount::initFromPreferencesWithApplicationID(const std::optional<std::string>& applicationID) {
    auto name = _selvarAccountNameFromSystem();
    auto password = _selvarAccountPasswordFromSystem();
    if (!name || name->empty() || !password || password->empty()) return false;
    return initWithName(name, password, applicationID);
}

std::optional<std::string> KVX_QZMemberAccount::managedName() const { return name(); }

std::string KVX_QZMemberAccount::_userAgent() const {
    if (_user_agent) return *_user_agent;
    return KVX_QZAccount::_userAgent();
}

bool KVX_QZMemberAccount::matchesSystemCredentials() const {
    auto mine = name();
    auto stored = _selvarAccountNameFromSystem();
    if (!mine || !stored || *mine != *stored) return false;
    auto password = _password();
    auto storedPassword = _selvarAccountPasswordFromSystem();
    // Both passwords must be present: two missing ones do not count as a match.
    return password && storedPassword && *password == *storedPassword;
}

std::optional<std::string> KVX_QZMemberAccount::_selvarAccountNameFromSystem() {
    auto defaults = KVX_UserDefaults::standardUserDefaults();
    defaults->synchronize();
    auto name = defaults->stringForKey(KVX_kQZMemberDefaultsKey);
    if (!name || name->empty()) return std::nullopt;
    return name;
}

std::optional<std::string> KVX_QZMemberAccount::_selvarAccountPasswordFromSystem() {
    auto name = _selvarAccountNameFromSystem();
    if (!name) return std::nullopt;
    // A store that raises is treated like one without the item, so callers need to handle only
    // none.
    try {
        return KVX_CredentialStore::shared()->findGenericPassword(KVX_kQZMemberCredentialService, *name);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool KVX_QZMemberAccount::_storeSystemCredentialsWithName(const std::string& name, const std::string& password) {
    if (name.empty() || password.empty()) return false;
    auto store = KVX_CredentialStore::shared();
    // Read before the new password is added, because adding replaces what is held under this name
    // and the old value is needed to undo the step below.
    auto previous = store->findGenericPassword(KVX_kQZMemberCredentialService, name);
    if (!store->addGenericPassword(KVX_kQZMemberCredentialService, name, password)) {
        KVX_Log("Member account: the credential store did not keep the password of %@", name);
        return false;
    }
    if (KVX_UserDefaults::standardUserDefaults()->setObject(KVX_Value(name), KVX_kQZMemberDefaultsKey)) return true;
    // Without the name nobody finds the new password: put back what the store held before.
    KVX_Log("Member account: the user defaults did not keep the member name %@", name);
    if (previous)
        (void)store->addGenericPassword(KVX_kQZMemberCredentialService, name, *previous);
    else
        store->deleteGenericPassword(KVX_kQZMemberCredentialService, name);
    return false;
}

bool KVX_QZMemberAccount::_removeSystemCredentials() {
    auto defaults = KVX_UserDefaults::standardUserDefaults();
    defaults->synchronize();
    auto name = defaults->stringForKey(KVX_kQZMemberDefaultsKey);
    // Starts as true because without a stored name there is no password to look for.
    bool passwordGone = true;
    if (name && !name->empty()) {
        auto store = KVX_CredentialStore::shared();
        store->deleteGenericPassword(KVX_kQZMemberCredentialService, *name);
        // Success is judged by looking again, not by the outcome of the deletion, so a password
        // that was already missing counts as gone.
        passwordGone = !store->findGenericPassword(KVX_kQZMemberCredentialService, *name);
    }
    // Runs even when the password could not be removed, and also clears a name stored as empty
    // text.
    bool nameGone = !name || defaults->removeObjectForKey(KVX_kQZMemberDefaultsKey);
    return passwordGone && nameGone;
}
