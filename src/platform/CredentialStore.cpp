#include "platform/CredentialStore.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "platform/Log.h"

const char* const KVX_CredentialProtocolHTTP = "http";
const char* const KVX_CredentialProtocolHTTPS = "https";
const char* const KVX_CredentialProtocolHTTPProxy = "http-proxy";
const char* const KVX_CredentialProtocolHTTPSProxy = "https-proxy";

// ---- the installed store ----------------------------------------------------------------

namespace {

struct Installed {
    std::mutex mutex;
    std::shared_ptr<KVX_CredentialStore> store;
};

Installed& installed() {
    static Installed* s = new Installed();  // never destroyed: threads may look up during exit
    return *s;
}

}  // namespace

std::shared_ptr<KVX_CredentialStore> KVX_CredentialStore::shared() {
    Installed& s = installed();
    std::lock_guard lock(s.mutex);
    if (!s.store) s.store = KVX_SecretServiceCredentialStore::store();
    return s.store;
}

void KVX_CredentialStore::install(std::shared_ptr<KVX_CredentialStore> store) {
    Installed& s = installed();
    std::lock_guard lock(s.mutex);
    s.store = std::move(store);
}

// ---- in memory ----------------------------------------------------------------------------

std::shared_ptr<KVX_InMemoryCredentialStore> KVX_InMemoryCredentialStore::store() {
    return std::shared_ptr<KVX_InMemoryCredentialStore>(new KVX_InMemoryCredentialStore());
}

std::optional<std::string> KVX_InMemoryCredentialStore::findGenericPassword(std::string_view service,
                                                                            std::string_view account) {
    std::lock_guard lock(mutex_);
    auto it = generic_.find({std::string(service), std::string(account)});
    if (it == generic_.end()) return std::nullopt;
    return it->second;
}

bool KVX_InMemoryCredentialStore::addGenericPassword(std::string_view service, std::string_view account,
                                                     std::string_view password) {
    std::lock_guard lock(mutex_);
    generic_[{std::string(service), std::string(account)}] = password;
    return true;
}

bool KVX_InMemoryCredentialStore::deleteGenericPassword(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    return generic_.erase({std::string(service), std::string(account)}) > 0;
}

std::optional<KVX_Credential> KVX_InMemoryCredentialStore::findInternetPassword(
    std::string_view protocol, std::string_view server, int port, std::optional<std::string_view> account) {
    std::lock_guard lock(mutex_);
    for (auto& [key, password] : internet_) {
        auto& [p, s, n, a] = key;
        if (p == protocol && s == server && n == port && (!account || a == *account))
            return KVX_Credential{a, password};
    }
    return std::nullopt;
}

bool KVX_InMemoryCredentialStore::addInternetPassword(std::string_view protocol, std::string_view server, int port,
                                                      std::string_view account, std::string_view password) {
    std::lock_guard lock(mutex_);
    internet_[{std::string(protocol), std::string(server), port, std::string(account)}] = password;
    return true;
}

bool KVX_InMemoryCredentialStore::deleteInternetPassword(std::string_view protocol, std::string_view server,
                                                         int port, std::optional<std::string_view> account) {
    std::lock_guard lock(mutex_);
    return std::erase_if(internet_, [&](const auto& item) {
               auto& [p, s, n, a] = item.first;
               return p == protocol && s == server && n == port && (!account || a == *account);
           }) > 0;
}

// ---- Secret Service -------------------------------------------------------------------------

namespace {

const SecretSchema* genericSchema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.selvarkit.GenericPassword";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

const SecretSchema* internetSchema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.selvarkit.InternetPassword";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"protocol", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"server", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {"port", SECRET_SCHEMA_ATTRIBUTE_INTEGER};
        s.attributes[3] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// Attribute values go over D-Bus, which carries only UTF-8 strings.
bool utf8(std::string_view s) { return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr); }

// Attribute name to value (integers in decimal), as libsecret's hash-table calls take them.
class Attributes {
public:
    Attributes() : table_(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)) {}
    ~Attributes() { g_hash_table_unref(table_); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;

    Attributes& set(const char* name, std::string_view value) {
        ok_ = ok_ && utf8(value);
        g_hash_table_replace(table_, g_strdup(name), g_strndup(value.data(), value.size()));
        return *this;
    }
    Attributes& set(const char* name, int value) { return set(name, std::to_string(value)); }
    GHashTable* table() const { return table_; }
    bool ok() const { return ok_; }

private:
    GHashTable* table_;
    bool ok_ = true;
};

// Cancels a libsecret call that has not returned within the time limit, from a thread of
// its own: the sync calls run their own main loop, so nothing else could.
class CallDeadline {
public:
    explicit CallDeadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
        watcher_ = std::thread([this, limit] {
            std::unique_lock lock(mutex_);
            if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
        });
    }
    ~CallDeadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_one();
        watcher_.join();
        g_object_unref(cancellable_);
    }
    CallDeadline(const CallDeadline&) = delete;
    CallDeadline& operator=(const CallDeadline&) = delete;

    GCancellable* cancellable() const { return cancellable_; }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread watcher_;
};

struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() { g_clear_error(&error); }
};

void logFailure(const char* what, const GError* error, std::chrono::milliseconds limit) {
    if (!error) return;
    // libsecret's and D-Bus's messages name attributes at most, never a secret.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        KVX_Log("Credential store: no answer from the Secret Service within %d ms while trying to %s",
                static_cast<long long>(limit.count()), what);
    else
        KVX_Log("Credential store: could not %s: %s", what, error->message);
}

// Holds the session-bus connection libsecret will share and stops it from ending the
// process when the bus goes away, which is what GLib does to a shared bus by default.
bool connectSessionBus(GCancellable* cancellable, ErrorHolder& e) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &e.error);
    if (!bus) return false;
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
    return true;
}

struct Found {
    std::string secret;
    std::string account;
};

// The first unlocked item that matches, with its secret and its "account" attribute.
std::optional<Found> searchFirst(const SecretSchema* schema, const Attributes& attributes,
                                 std::chrono::milliseconds limit) {
    if (!attributes.ok() || !KVX_SecretServiceCredentialStore::sessionBusAvailable()) return std::nullopt;
    CallDeadline deadline(limit);
    ErrorHolder e;
    if (!connectSessionBus(deadline.cancellable(), e)) {
        logFailure("reach the session bus", e.error, limit);
        return std::nullopt;
    }
    // No SECRET_SEARCH_UNLOCK: unlocking would ask the user through a prompt.
    GList* items = secret_service_search_sync(nullptr, schema, attributes.table(),
                                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                              deadline.cancellable(), &e.error);
    if (e.error) {
        logFailure("search", e.error, limit);
        g_list_free_full(items, g_object_unref);
        return std::nullopt;
    }
    std::optional<Found> found;
    for (GList* l = items; l && !found; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        SecretValue* value = secret_item_get_secret(item);
        if (!value) continue;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        found = Found{std::string(bytes, length), {}};
        secret_value_unref(value);
        GHashTable* attrs = secret_item_get_attributes(item);
        if (auto* account = static_cast<const char*>(g_hash_table_lookup(attrs, "account")))
            found->account = account;
        g_hash_table_unref(attrs);
    }
    g_list_free_full(items, g_object_unref);
    return found;
}

bool storeItem(const SecretSchema* schema, const Attributes& attributes, const std::string& label,
               std::string_view password, std::chrono::milliseconds limit) {
    if (!attributes.ok() || !KVX_SecretServiceCredentialStore::sessionBusAvailable()) return false;
    CallDeadline deadline(limit);
    ErrorHolder e;
    if (!connectSessionBus(deadline.cancellable(), e)) {
        logFailure("reach the session bus", e.error, limit);
        return false;
    }
    SecretValue* value = secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain");
    gboolean stored = secret_service_store_sync(nullptr, schema, attributes.table(), SECRET_COLLECTION_DEFAULT,
                                                label.c_str(), value, deadline.cancellable(), &e.error);
    secret_value_unref(value);
    if (!stored) logFailure("store an item", e.error, limit);
    return stored;
}

bool clearItems(const SecretSchema* schema, const Attributes& attributes, std::chrono::milliseconds limit) {
    if (!attributes.ok() || !KVX_SecretServiceCredentialStore::sessionBusAvailable()) return false;
    CallDeadline deadline(limit);
    ErrorHolder e;
    if (!connectSessionBus(deadline.cancellable(), e)) {
        logFailure("reach the session bus", e.error, limit);
        return false;
    }
    gboolean cleared =
        secret_service_clear_sync(nullptr, schema, attributes.table(), deadline.cancellable(), &e.error);
    logFailure("delete items", e.error, limit);  // "nothing to delete" is no error
    return cleared;
}

}  // namespace

std::shared_ptr<KVX_SecretServiceCredentialStore> KVX_SecretServiceCredentialStore::store(
    std::chrono::milliseconds timeLimit) {
    std::shared_ptr<KVX_SecretServiceCredentialStore> s(new KVX_SecretServiceCredentialStore());
    s->timeLimit_ = timeLimit;
    return s;
}

// GLib looks in the same two places; beyond them it would try to autolaunch a bus through
// X11, which a library must not do behind its application's back.
bool KVX_SecretServiceCredentialStore::sessionBusAvailable() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat st;
    return stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::optional<std::string> KVX_SecretServiceCredentialStore::findGenericPassword(std::string_view service,
                                                                                 std::string_view account) {
    Attributes a;
    a.set("service", service).set("account", account);
    std::lock_guard lock(mutex_);
    auto found = searchFirst(genericSchema(), a, timeLimit_);
    if (!found) return std::nullopt;
    return std::move(found->secret);
}

bool KVX_SecretServiceCredentialStore::addGenericPassword(std::string_view service, std::string_view account,
                                                          std::string_view password) {
    Attributes a;
    a.set("service", service).set("account", account);
    std::string label = "SelvarKit: " + std::string(account) + " for " + std::string(service);
    std::lock_guard lock(mutex_);
    return storeItem(genericSchema(), a, label, password, timeLimit_);
}

bool KVX_SecretServiceCredentialStore::deleteGenericPassword(std::string_view service, std::string_view account) {
    Attributes a;
    a.set("service", service).set("account", account);
    std::lock_guard lock(mutex_);
    return clearItems(genericSchema(), a, timeLimit_);
}

std::optional<KVX_Credential> KVX_SecretServiceCredentialStore::findInternetPassword(
    std::string_view protocol, std::string_view server, int port, std::optional<std::string_view> account) {
    Attributes a;
    a.set("protocol", protocol).set("server", server).set("port", port);
    if (account) a.set("account", *account);
    std::lock_guard lock(mutex_);
    auto found = searchFirst(internetSchema(), a, timeLimit_);
    if (!found) return std::nullopt;
    return KVX_Credential{std::move(found->account), std::move(found->secret)};
}

bool KVX_SecretServiceCredentialStore::addInternetPassword(std::string_view protocol, std::string_view server,
                                                           int port, std::string_view account,
                                                           std::string_view password) {
    Attributes a;
    a.set("protocol", protocol).set("server", server).set("port", port).set("account", account);
    std::string label = "SelvarKit: " + std::string(account) + " at " + std::string(protocol) + "://" +
                        std::string(server) + ":" + std::to_string(port);
    std::lock_guard lock(mutex_);
    return storeItem(internetSchema(), a, label, password, timeLimit_);
}

bool KVX_SecretServiceCredentialStore::deleteInternetPassword(std::string_view protocol, std::string_view server,
                                                              int port, std::optional<std::string_view> account) {
    Attributes a;
    a.set("protocol", protocol).set("server", server).set("port", port);
    if (account) a.set("account", *account);
    std::lock_guard lock(mutex_);
    return clearItems(internetSchema(), a, timeLimit_);
}
