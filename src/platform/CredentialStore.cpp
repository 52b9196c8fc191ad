/*
 * Keeps one process-wide credential store behind shared() and supplies two kinds: maps in memory,
 * and the desktop's Secret Service through libsecret. A Secret Service operation first checks for
 * a session bus, fetches the function table loaded at run time, fills an attribute table and takes
 * the store's mutex. It then goes through searchFirst, storeItem or clearItems, which connect to
 * the bus and make the libsecret call under a single CallDeadline. A failure at whichever step
 * reaches the caller only as an empty result or false.
 */
#include "platform/CredentialStore.h"

#include <dlfcn.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/Log.h"

// A const at namespace scope is internal to its source file by default; the extern declarations in
// the included header are what let other files link to these four.
const char* const KVX_CredentialProtocolHTTP = "http";
const char* const KVX_CredentialProtocolHTTPS = "https";
const char* const KVX_CredentialProtocolHTTPProxy = "http-proxy";
const char* const KVX_CredentialProtocolHTTPSProxy = "https-proxy";

// ---- the installed store ----------------------------------------------------------------

namespace {

// The current store and the mutex that guards the pointer. The pointer is null until the first
// shared() and again after install() is given none.
struct Installed {
    std::mutex mutex;
    std::shared_ptr<KVX_CredentialStore> store;
};

Installed& installed() {
    static Installed* s = new Installed();  // never destroyed: threads may look up during exit
    return *s;
}

}  // namespace

// Creates the default store on first use under the lock, so threads that race here get the same
// one. Creating it contacts no bus, so the lock is held only briefly. The caller receives its own
// shared_ptr, which keeps that store alive even if install() swaps in another meanwhile.
std::shared_ptr<KVX_CredentialStore> KVX_CredentialStore::shared() {
    Installed& s = installed();
    std::lock_guard lock(s.mutex);
    if (!s.store) s.store = KVX_SecretServiceCredentialStore::store();
    return s.store;
}

void KVX_CredentialStore::install(std::shared_ptr<KVX_CredentialStore> store) {
    Installed& s = installed();
    std::lock_guard lock(s.mutex);
    // This can drop the last reference to the previous store while the mutex is held, so a store's
    // destructor must not call shared() or install(). A null store makes the next shared() create
    // a new default.
    s.store = std::move(store);
}

// ---- in memory ----------------------------------------------------------------------------

std::shared_ptr<KVX_InMemoryCredentialStore> KVX_InMemoryCredentialStore::store() {
    // The constructor is private, so std::make_shared could not call it; a plain new inside the
    // class can.
    return std::shared_ptr<KVX_InMemoryCredentialStore>(new KVX_InMemoryCredentialStore());
}

std::optional<std::string> KVX_InMemoryCredentialStore::findGenericPassword(std::string_view service,
                                                                            std::string_view account) {
    std::lock_guard lock(mutex_);
    auto it = generic_.find({std::string(service), std::string(account)});
    if (it == generic_.end()) return std::nullopt;
    // The password is copied into the result before the lock is released, so a later add or delete
    // cannot affect what the caller holds.
    return it->second;
}

bool KVX_InMemoryCredentialStore::addGenericPassword(std::string_view service, std::string_view account,
                                                     std::string_view password) {
    std::lock_guard lock(mutex_);
    // operator[] creates the entry when the key is new and otherwise reaches the old one, so one
    // assignment serves both adding and replacing.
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
    // A scan rather than a lookup, because the account may be left out of the key. The map is
    // ordered by protocol, server, port, then account, so without an account the lowest one wins:
    // "amy" is found before "bob". An account given as empty text is still a condition and matches
    // only an empty account.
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
    // Uses the same match as findInternetPassword but removes every hit: with accounts "amy" and
    // "bob" on one server and port, leaving the account out erases both. The count of erased
    // entries becomes the result, so 0 gives false.
    return std::erase_if(internet_, [&](const auto& item) {
               auto& [p, s, n, a] = item.first;
               return p == protocol && s == server && n == port && (!account || a == *account);
           }) > 0;
}

// ---- Secret Service -------------------------------------------------------------------------

namespace {

// libsecret and the GLib, GIO and D-Bus stack under it (a dozen libraries) are opened on the
// first call that asks the Secret Service, not linked: linked, every process would pay for
// loading, relocating and initialising them at start, whether it ever reads a password or not.
// The headers still give the types and signatures. Never closed: GLib cannot be unloaded.
struct SecretLibrary {
// The single list of functions taken from the library. It is expanded twice, once to declare the
// pointers and once to fill them, so a new function needs only one more F(...) entry. Each name
// must match its declaration in the headers, since it serves as the type, the member name and the
// symbol to look up.
#define KVX_SECRET_FUNCTIONS(F)                                                                          \
    F(g_utf8_validate) F(g_hash_table_new_full) F(g_hash_table_replace) F(g_hash_table_lookup)           \
    F(g_hash_table_unref) F(g_str_hash) F(g_str_equal) F(g_strndup) F(g_free) F(g_list_free_full)        \
    F(g_object_unref) F(g_clear_error) F(g_error_matches) F(g_io_error_quark) F(g_cancellable_new)       \
    F(g_cancellable_cancel) F(g_cancellable_get_fd) F(g_cancellable_release_fd) F(g_bus_get_sync) F(g_dbus_connection_set_exit_on_close)                     \
    F(secret_service_search_sync) F(secret_service_store_sync) F(secret_service_clear_sync)              \
    F(secret_item_get_secret) F(secret_item_get_attributes) F(secret_value_new) F(secret_value_get)      \
    F(secret_value_unref)
// F(g_free) becomes a member g_free with the type of a pointer to the real g_free, initially null.
// decltype does not evaluate its operand, so this creates no link-time reference to the library.
#define KVX_SECRET_MEMBER(name) decltype(&::name) name = nullptr;
    KVX_SECRET_FUNCTIONS(KVX_SECRET_MEMBER)
#undef KVX_SECRET_MEMBER
};

// The library, or null when it cannot be opened (then no Secret Service is reachable).
const SecretLibrary* secretLibrary() {
    // Initialised once, by whichever thread gets here first while others wait. A null outcome is
    // kept as well: after a failed load the process does not try again.
    static const SecretLibrary* library = []() -> const SecretLibrary* {
        // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a later call;
        // RTLD_LOCAL keeps the library's symbols out of the lookup of libraries loaded afterwards.
        void* handle = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            KVX_Log("Credential store: could not load libsecret: %s", dlerror());
            return nullptr;
        }
        auto* l = new SecretLibrary();  // kept for the process, like the library
        bool complete = true;
        // dlsym on the handle also searches libsecret's own dependencies, where GLib's are.
#define KVX_SECRET_RESOLVE(name)                                                  \
    l->name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));          \
    if (!l->name) {                                                               \
        KVX_Log("Credential store: libsecret lacks %s", #name);                   \
        complete = false;                                                         \
    }
        // Goes through the whole list even after a miss, so the log names each absent function.
        // One miss rejects the table, which is why the code that uses it does not test single
        // pointers.
        KVX_SECRET_FUNCTIONS(KVX_SECRET_RESOLVE)
#undef KVX_SECRET_RESOLVE
        if (complete) return l;
        delete l;
        return nullptr;
    }();
    return library;
}
#undef KVX_SECRET_FUNCTIONS

// The zero-filled struct leaves the name after the last attribute null, which is how libsecret
// finds the end of the list. With SECRET_SCHEMA_NONE the schema name takes part in matching, so
// generic and internet items do not turn up in each other's searches. The schema is static, so the
// returned pointer stays valid.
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
        // The type is a check on the text, not another representation: the hash table still holds
        // a string, such as "443", which must read as a decimal integer.
        s.attributes[2] = {"port", SECRET_SCHEMA_ATTRIBUTE_INTEGER};
        s.attributes[3] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// Attribute name to value (integers in decimal), as libsecret's hash-table calls take them.
class Attributes {
public:
    // The table owns its keys and values and releases both with g_free, so whatever goes in must
    // be allocated by GLib; set() therefore inserts g_strndup copies.
    explicit Attributes(const SecretLibrary& l)
        : l_(l), table_(l.g_hash_table_new_full(l.g_str_hash, l.g_str_equal, l.g_free, l.g_free)) {}
    ~Attributes() { l_.g_hash_table_unref(table_); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;

    // Returns itself so that calls can be chained. One invalid value turns ok_ false for good, and
    // the three helpers below test ok() before they hand the table to libsecret. With an explicit
    // length, an embedded NUL byte also counts as invalid, so text is not silently cut short by
    // g_strndup. Setting a name twice keeps the later value.
    Attributes& set(const char* name, std::string_view value) {
        // Attribute values go over D-Bus, which carries only UTF-8 strings.
        ok_ = ok_ && l_.g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr);
        l_.g_hash_table_replace(table_, l_.g_strndup(name, std::strlen(name)), l_.g_strndup(value.data(), value.size()));
        return *this;
    }
    Attributes& set(const char* name, int value) { return set(name, std::to_string(value)); }
    GHashTable* table() const { return table_; }
    bool ok() const { return ok_; }

private:
    const SecretLibrary& l_;
    GHashTable* table_;
    bool ok_ = true;
};

// Cancels a libsecret call that has not returned within the time limit, from a thread of
// its own: the sync calls run their own main loop, so nothing else could.
class CallDeadline {
public:
    CallDeadline(const SecretLibrary& l, std::chrono::milliseconds limit) : l_(l), cancellable_(l.g_cancellable_new()) {
        // The wake-up descriptor a cancel writes to, made before the watcher starts rather than
        // by the call under GLib's own lock, which ThreadSanitizer cannot see.
        l.g_cancellable_get_fd(cancellable_);
        // Started in the constructor's body, when the mutex, the condition variable and done_
        // already exist. The thread keeps a pointer to this object, so the object must not be
        // copied or moved. With a limit of 5000 ms and a call that returns after 40 ms, the
        // destructor sets done_, the wait ends with true and nothing is cancelled.
        watcher_ = std::thread([this, limit] {
            std::unique_lock lock(mutex_);
            if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) l_.g_cancellable_cancel(cancellable_);
        });
    }
    ~CallDeadline() {
        {
            // done_ changes under the mutex so that the watcher cannot test it, miss the
            // notification and then sleep out the whole limit. If done_ is set before the watcher
            // first waits, the predicate ends that wait at once.
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_one();
        // The join must come before the two releases below: until the watcher has ended, it may
        // still call g_cancellable_cancel on this object.
        watcher_.join();
        l_.g_cancellable_release_fd(cancellable_);
        l_.g_object_unref(cancellable_);
    }
    CallDeadline(const CallDeadline&) = delete;
    CallDeadline& operator=(const CallDeadline&) = delete;

    GCancellable* cancellable() const { return cancellable_; }

private:
    const SecretLibrary& l_;
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread watcher_;
};

// Frees a GLib error on every way out of a function; clearing a null error does nothing. GLib
// expects the error pointer to be null when a call starts, so one holder can serve two calls only
// if the function returns after the first one fails.
struct ErrorHolder {
    explicit ErrorHolder(const SecretLibrary& l) : l_(l) {}
    ~ErrorHolder() { l_.g_clear_error(&error); }
    ErrorHolder(const ErrorHolder&) = delete;
    ErrorHolder& operator=(const ErrorHolder&) = delete;
    const SecretLibrary& l_;
    GError* error = nullptr;
};

// Without an error this does nothing, so clearItems can call it unconditionally. The cancellable
// is private to one CallDeadline and only its watcher cancels it, so a cancelled error is reported
// as a missed time limit.
void logFailure(const SecretLibrary& l, const char* what, const GError* error, std::chrono::milliseconds limit) {
    if (!error) return;
    // libsecret's and D-Bus's messages name attributes at most, never a secret.
    if (l.g_error_matches(error, l.g_io_error_quark(), G_IO_ERROR_CANCELLED))
        KVX_Log("Credential store: no answer from the Secret Service within %d ms while trying to %s",
                static_cast<long long>(limit.count()), what);
    else
        KVX_Log("Credential store: could not %s: %s", what, error->message);
}

// Holds the session-bus connection libsecret will share and stops it from ending the
// process when the bus goes away, which is what GLib does to a shared bus by default.
bool connectSessionBus(const SecretLibrary& l, GCancellable* cancellable, ErrorHolder& e) {
    GDBusConnection* bus = l.g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &e.error);
    // The reason stays in the ErrorHolder; the caller logs it and returns without making its
    // libsecret call.
    if (!bus) return false;
    l.g_dbus_connection_set_exit_on_close(bus, FALSE);
    l.g_object_unref(bus);
    return true;
}

// The account stays empty when the item has no such attribute.
struct Found {
    std::string secret;
    std::string account;
};

// The first unlocked item that matches, with its secret and its "account" attribute.
std::optional<Found> searchFirst(const SecretLibrary& l, const SecretSchema* schema, const Attributes& attributes,
                                 std::chrono::milliseconds limit) {
    // Tested before CallDeadline exists, so unusable attributes cost neither a thread nor a bus
    // connection.
    if (!attributes.ok()) return std::nullopt;
    // One deadline covers both connecting and searching: if the connection takes 2 of 5 seconds,
    // the search has 3 left.
    CallDeadline deadline(l, limit);
    ErrorHolder e(l);
    if (!connectSessionBus(l, deadline.cancellable(), e)) {
        logFailure(l, "reach the session bus", e.error, limit);
        return std::nullopt;
    }
    // No SECRET_SEARCH_UNLOCK: unlocking would ask the user through a prompt.
    GList* items = l.secret_service_search_sync(nullptr, schema, attributes.table(),
                                                static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                                deadline.cancellable(), &e.error);
    if (e.error) {
        logFailure(l, "search", e.error, limit);
        // Freeing a null list is harmless, so there is no need to ask whether the failed search
        // returned one.
        l.g_list_free_full(items, l.g_object_unref);
        return std::nullopt;
    }
    std::optional<Found> found;
    // SECRET_SEARCH_ALL above matters here: a locked item comes back without a secret and is
    // skipped, and a later unlocked match can still be used. The loop ends as soon as found is
    // set.
    for (GList* i = items; i && !found; i = i->next) {
        auto* item = static_cast<SecretItem*>(i->data);
        SecretValue* value = l.secret_item_get_secret(item);
        if (!value) continue;
        gsize length = 0;
        // The bytes belong to value, so they are copied before the unref. The explicit length
        // keeps a secret that contains NUL bytes whole.
        const gchar* bytes = l.secret_value_get(value, &length);
        found = Found{std::string(bytes, length), {}};
        l.secret_value_unref(value);
        // This call returns a reference of its own, dropped below once the account has been
        // copied; the looked-up text belongs to the table.
        GHashTable* attrs = l.secret_item_get_attributes(item);
        if (auto* account = static_cast<const char*>(l.g_hash_table_lookup(attrs, "account")))
            found->account = account;
        l.g_hash_table_unref(attrs);
    }
    l.g_list_free_full(items, l.g_object_unref);
    return found;
}

// An item with the same attributes is replaced by libsecret rather than duplicated, which gives
// the add methods their add-or-replace behaviour. The label plays no part in that match.
bool storeItem(const SecretLibrary& l, const SecretSchema* schema, const Attributes& attributes,
               const std::string& label, std::string_view password, std::chrono::milliseconds limit) {
    if (!attributes.ok()) return false;
    CallDeadline deadline(l, limit);
    ErrorHolder e(l);
    if (!connectSessionBus(l, deadline.cancellable(), e)) {
        logFailure(l, "reach the session bus", e.error, limit);
        return false;
    }
    // The length is passed because a string_view need not end in a NUL byte.
    SecretValue* value = l.secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain");
    gboolean stored = l.secret_service_store_sync(nullptr, schema, attributes.table(), SECRET_COLLECTION_DEFAULT,
                                                  label.c_str(), value, deadline.cancellable(), &e.error);
    // The store call is synchronous, so our reference can go as soon as it returns, whether or not
    // the item was stored.
    l.secret_value_unref(value);
    if (!stored) logFailure(l, "store an item", e.error, limit);
    return stored;
}

// Deletes whatever matches the given attributes, so a table without "account" covers all accounts
// of that protocol, server and port. False means either that nothing matched or that the call
// failed; only a failure is logged.
bool clearItems(const SecretLibrary& l, const SecretSchema* schema, const Attributes& attributes,
                std::chrono::milliseconds limit) {
    if (!attributes.ok()) return false;
    CallDeadline deadline(l, limit);
    ErrorHolder e(l);
    if (!connectSessionBus(l, deadline.cancellable(), e)) {
        logFailure(l, "reach the session bus", e.error, limit);
        return false;
    }
    gboolean cleared =
        l.secret_service_clear_sync(nullptr, schema, attributes.table(), deadline.cancellable(), &e.error);
    logFailure(l, "delete items", e.error, limit);  // "nothing to delete" is no error
    return cleared;
}

// The library when a session bus is known: without one nothing is loaded or asked.
const SecretLibrary* reachableLibrary() {
    // Tested on each call, so a bus that appears after start is noticed, whereas the outcome of
    // loading the library is fixed by the first attempt.
    if (!KVX_SecretServiceCredentialStore::sessionBusAvailable()) return nullptr;
    return secretLibrary();
}

}  // namespace

std::shared_ptr<KVX_SecretServiceCredentialStore> KVX_SecretServiceCredentialStore::store(
    std::chrono::milliseconds timeLimit) {
    std::shared_ptr<KVX_SecretServiceCredentialStore> s(new KVX_SecretServiceCredentialStore());
    // Set before the pointer is handed out and not changed afterwards, so the methods can read the
    // limit without further care.
    s->timeLimit_ = timeLimit;
    return s;
}

// GLib looks in the same two places; beyond them it would try to autolaunch a bus through
// X11, which a library must not do behind its application's back.
bool KVX_SecretServiceCredentialStore::sessionBusAvailable() {
    // An empty variable counts as unset. A non-empty address is accepted without trying it; a dead
    // one shows up later as a failed connection.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat st;
    // With XDG_RUNTIME_DIR set to /run/user/1000 this tests /run/user/1000/bus. It must be a
    // socket: a plain file or directory of that name does not count.
    return stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::optional<std::string> KVX_SecretServiceCredentialStore::findGenericPassword(std::string_view service,
                                                                                 std::string_view account) {
    const SecretLibrary* l = reachableLibrary();
    if (!l) return std::nullopt;
    Attributes a(*l);
    a.set("service", service).set("account", account);
    // The mutex covers the whole libsecret exchange, including the connection; the attribute table
    // is local to the call and can be built before locking.
    std::lock_guard lock(mutex_);
    auto found = searchFirst(*l, genericSchema(), a, timeLimit_);
    if (!found) return std::nullopt;
    // found->secret is a member of a local, which a return statement does not move by itself;
    // without std::move the password would be copied.
    return std::move(found->secret);
}

bool KVX_SecretServiceCredentialStore::addGenericPassword(std::string_view service, std::string_view account,
                                                          std::string_view password) {
    const SecretLibrary* l = reachableLibrary();
    if (!l) return false;
    Attributes a(*l);
    a.set("service", service).set("account", account);
    // The text a keyring program shows for the item: account "amy" and service "mail" give
    // "SelvarKit: amy for mail". It contains no password.
    std::string label = "SelvarKit: " + std::string(account) + " for " + std::string(service);
    std::lock_guard lock(mutex_);
    return storeItem(*l, genericSchema(), a, label, password, timeLimit_);
}

bool KVX_SecretServiceCredentialStore::deleteGenericPassword(std::string_view service, std::string_view account) {
    const SecretLibrary* l = reachableLibrary();
    if (!l) return false;
    Attributes a(*l);
    a.set("service", service).set("account", account);
    std::lock_guard lock(mutex_);
    return clearItems(*l, genericSchema(), a, timeLimit_);
}

std::optional<KVX_Credential> KVX_SecretServiceCredentialStore::findInternetPassword(
    std::string_view protocol, std::string_view server, int port, std::optional<std::string_view> account) {
    const SecretLibrary* l = reachableLibrary();
    if (!l) return std::nullopt;
    Attributes a(*l);
    a.set("protocol", protocol).set("server", server).set("port", port);
    // Leaving the attribute out widens the search to every account, while an account given as
    // empty text is still set and has to match.
    if (account) a.set("account", *account);
    std::lock_guard lock(mutex_);
    auto found = searchFirst(*l, internetSchema(), a, timeLimit_);
    if (!found) return std::nullopt;
    // The account is taken from the item found, not from the argument, because the caller may have
    // left it out to learn it.
    return KVX_Credential{std::move(found->account), std::move(found->secret)};
}

bool KVX_SecretServiceCredentialStore::addInternetPassword(std::string_view protocol, std::string_view server,
                                                           int port, std::string_view account,
                                                           std::string_view password) {
    const SecretLibrary* l = reachableLibrary();
    if (!l) return false;
    Attributes a(*l);
    // All four attributes are set, so an existing password is replaced only for this exact
    // account; other accounts on the same server keep theirs.
    a.set("protocol", protocol).set("server", server).set("port", port).set("account", account);
    std::string label = "SelvarKit: " + std::string(account) + " at " + std::string(protocol) + "://" +
                        std::string(server) + ":" + std::to_string(port);
    std::lock_guard lock(mutex_);
    return storeItem(*l, internetSchema(), a, label, password, timeLimit_);
}

bool KVX_SecretServiceCredentialStore::deleteInternetPassword(std::string_view protocol, std::string_view server,
                                                              int port, std::optional<std::string_view> account) {
    const SecretLibrary* l = reachableLibrary();
    if (!l) return false;
    Attributes a(*l);
    a.set("protocol", protocol).set("server", server).set("port", port);
    // Without an account, clearItems receives only three attributes and removes the items of all
    // accounts there.
    if (account) a.set("account", *account);
    std::lock_guard lock(mutex_);
    return clearItems(*l, internetSchema(), a, timeLimit_);
}
