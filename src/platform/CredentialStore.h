// The system credential store: generic passwords by service and account, internet
// passwords by protocol, server, port and account.
//
// The default store is the desktop's Secret Service (libsecret). Where none can be reached
// (no D-Bus session bus, no service on it, a service that does not answer in time), every
// lookup finds nothing and every change fails; no call waits longer than the store's time
// limit, and none starts a bus or asks the user to unlock anything. libsecret is loaded by the
// first call that finds a session bus; where it cannot be loaded, the same holds.
//
// No store logs a password, and no message of the library holds one.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/Object.h"

// Protocol names of internet passwords; any other text may be used as well.
extern const char* const KVX_CredentialProtocolHTTP;        // "http"
extern const char* const KVX_CredentialProtocolHTTPS;       // "https"
extern const char* const KVX_CredentialProtocolHTTPProxy;   // "http-proxy"
extern const char* const KVX_CredentialProtocolHTTPSProxy;  // "https-proxy"

// An account and its password, as an internet-password lookup finds them.
struct KVX_Credential {
    std::string account;
    std::string password;
};

// The store's interface. Every member may be called from any thread, also at the same time;
// each call is synchronous and returns when the store has answered or given up.
// An item is identified by all of its attributes: adding one that exists replaces its password.
class KVX_CredentialStore : public KVX_Object {
public:
    // The store installed for the process; the Secret Service store until install() says otherwise.
    [[nodiscard]] static std::shared_ptr<KVX_CredentialStore> shared();
    // Makes the store the one shared() answers; none puts the Secret Service store back.
    static void install(std::shared_ptr<KVX_CredentialStore> store);

    // The password of the generic item; none when there is no such item or no store to ask.
    [[nodiscard]] virtual std::optional<std::string> findGenericPassword(std::string_view service,
                                                                         std::string_view account) = 0;
    // Adds the item, or replaces its password; false when the store refused or cannot be reached.
    [[nodiscard]] virtual bool addGenericPassword(std::string_view service, std::string_view account,
                                                  std::string_view password) = 0;
    // True when an item was removed.
    virtual bool deleteGenericPassword(std::string_view service, std::string_view account) = 0;

    // The first internet item for protocol, server and port (and the account, when given).
    [[nodiscard]] virtual std::optional<KVX_Credential> findInternetPassword(
        std::string_view protocol, std::string_view server, int port,
        std::optional<std::string_view> account = std::nullopt) = 0;
    [[nodiscard]] virtual bool addInternetPassword(std::string_view protocol, std::string_view server, int port,
                                                   std::string_view account, std::string_view password) = 0;
    // Removes the item of that account, or every item for protocol, server and port when no
    // account is given; true when one or more were removed.
    virtual bool deleteInternetPassword(std::string_view protocol, std::string_view server, int port,
                                        std::optional<std::string_view> account = std::nullopt) = 0;
};

// The Secret Service store, over libsecret. Items carry the schema names
// "org.selvarkit.GenericPassword" (attributes service, account) and
// "org.selvarkit.InternetPassword" (protocol, server, port, account) and go to the default
// collection. Items in a locked collection count as absent. Calls are serialised.
class KVX_SecretServiceCredentialStore : public KVX_CredentialStore {
public:
    // timeLimit bounds each call, a slow D-Bus connection included.
    [[nodiscard]] static std::shared_ptr<KVX_SecretServiceCredentialStore> store(
        std::chrono::milliseconds timeLimit = std::chrono::seconds(5));

    // A session bus address is known (DBUS_SESSION_BUS_ADDRESS, or $XDG_RUNTIME_DIR/bus): the
    // store will try the Secret Service. Without one it answers at once and asks nobody.
    static bool sessionBusAvailable();

    std::optional<std::string> findGenericPassword(std::string_view service, std::string_view account) override;
    bool addGenericPassword(std::string_view service, std::string_view account, std::string_view password) override;
    bool deleteGenericPassword(std::string_view service, std::string_view account) override;
    std::optional<KVX_Credential> findInternetPassword(std::string_view protocol, std::string_view server, int port,
                                                       std::optional<std::string_view> account = std::nullopt) override;
    bool addInternetPassword(std::string_view protocol, std::string_view server, int port,
                             std::string_view account, std::string_view password) override;
    bool deleteInternetPassword(std::string_view protocol, std::string_view server, int port,
                                std::optional<std::string_view> account = std::nullopt) override;

private:
    KVX_SecretServiceCredentialStore() = default;
    std::chrono::milliseconds timeLimit_{5000};
    std::mutex mutex_;  // one libsecret call at a time
};

// A store that keeps its items in this process's memory only, for tests and for applications
// that keep passwords themselves.
class KVX_InMemoryCredentialStore : public KVX_CredentialStore {
public:
    [[nodiscard]] static std::shared_ptr<KVX_InMemoryCredentialStore> store();

    std::optional<std::string> findGenericPassword(std::string_view service, std::string_view account) override;
    bool addGenericPassword(std::string_view service, std::string_view account, std::string_view password) override;
    bool deleteGenericPassword(std::string_view service, std::string_view account) override;
    std::optional<KVX_Credential> findInternetPassword(std::string_view protocol, std::string_view server, int port,
                                                       std::optional<std::string_view> account = std::nullopt) override;
    bool addInternetPassword(std::string_view protocol, std::string_view server, int port,
                             std::string_view account, std::string_view password) override;
    bool deleteInternetPassword(std::string_view protocol, std::string_view server, int port,
                                std::optional<std::string_view> account = std::nullopt) override;

private:
    KVX_InMemoryCredentialStore() = default;
    using InternetKey = std::tuple<std::string, std::string, int, std::string>;  // protocol, server, port, account
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> generic_;
    std::map<InternetKey, std::string> internet_;
};
