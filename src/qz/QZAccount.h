// Accounts: who acts for whom on the member service.
//
// An account carries the login name and password, the identifier and display name of the
// application that acts for the member, the name of the member whose online disk is addressed
// (the managed name), an optional online-disk endpoint, and the user agent of its requests.
// KVX_QZAccount holds the data; KVX_QZMemberAccount (an ordinary member) and
// KVX_QZSuperAccount (signs in as itself, addresses another member's disk) are made.
//
// An account has no lock: configure it, then share it for reading. A disk session copies the
// name, password, user agent and endpoint when it is made; later changes reach only sessions
// made afterwards. No account logs its password.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Object.h"
#include "platform/URL.h"
#include "platform/Value.h"

// The product token that begins every user agent of the member-service layer.
extern const char* const KVX_kQZDefaultUserAgent;  // "SelvarKit/KVX-5"
// Keys for applications that describe an online-disk endpoint; the library does not use them.
extern const char* const KVX_kQZHostKey;    // "host"
extern const char* const KVX_kQZPortKey;    // "port"
extern const char* const KVX_kQZSchemeKey;  // "scheme"

// The operating system's version as three dotted numbers ("6.1.0"); none when it cannot be read.
std::optional<std::string> KVX__osVersion();
// The user agent of an account: KVX_kQZDefaultUserAgent, then the system version and the
// application identifier in parentheses, then the application name percent-escaped:
// "SelvarKit/KVX-5 (12.4.7; PhotoTool1) Photo%20Tool". Absent parts are left out; a missing
// version prints "(null)".
std::string KVX__userAgentFor(const std::optional<std::string>& applicationName,
                              const std::optional<std::string>& applicationID,
                              const std::optional<std::string>& osVersion);

class KVX_QZAccount : public KVX_Object {
public:
    // Value under "QZNameKey": the login name.
    std::optional<std::string> name() const;
    void _setName(const std::optional<std::string>& name);
    // Value under "QZPasswordKey". Never logged.
    std::optional<std::string> _password() const;
    void _setPassword(const std::optional<std::string>& password);
    // The member whose disk is addressed: the value under "QZManagedNameKey", else name().
    virtual std::optional<std::string> managedName() const;
    // None removes it, so managedName() falls back to the login name.
    void setManagedName(const std::optional<std::string>& managedName);

    const std::optional<std::string>& applicationID() const { return _app_id; }
    void _setApplicationID(const std::optional<std::string>& applicationID) { _app_id = applicationID; }
    const std::optional<std::string>& applicationName() const { return _app_name; }
    void setApplicationName(const std::optional<std::string>& applicationName) { _app_name = applicationName; }

    // The account-information dictionary itself (name, password, managed name, disk URL).
    KVX_Dictionary& _accountInfo() { return _account_info; }
    const KVX_Dictionary& _accountInfo() const { return _account_info; }

    // Directs disk sessions made afterwards to "scheme://host:port", the port always written
    // (":80" too). The previous URL stays when the text is not a URL with exactly that host and
    // port and nothing else. A host holding ":" is an IPv6 literal and is written in brackets.
    void _setDiskHost(const std::string& host, int32_t port, const std::string& scheme);
    // Value under "QZDiskURLKey"; none means the service's default disk.
    std::shared_ptr<KVX_URL> _diskURL() const;

    // Built anew on every call (see KVX__userAgentFor).
    virtual std::string _userAgent() const;

protected:
    KVX_QZAccount() = default;
    // False when the name or the application identifier is none; an empty text is accepted
    // for any of the three, and the password may be none.
    [[nodiscard]] bool initWithName(const std::optional<std::string>& name,
                                    const std::optional<std::string>& password,
                                    const std::optional<std::string>& applicationID);

private:
    // Stores a copy under the key, or removes the key for none.
    void _setAccountValue(const char* key, const std::optional<std::string>& value);
    std::optional<std::string> _accountString(const char* key) const;

    KVX_Dictionary _account_info;
    std::optional<std::string> _app_id;
    std::optional<std::string> _app_name;
};
