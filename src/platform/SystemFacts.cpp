/*
 * Answers questions about the host by reading small text files under the proc and sys roots,
 * calling libc, and turning environment variables into a settings dictionary. The interface and
 * proxy lookups take their roots and getters from the source argument, while the kernel version
 * comes straight from uname. Missing or malformed input becomes an empty optional or a skipped
 * entry rather than an exception raised here. Proxy handling has two steps: the environment is
 * first parsed into a dictionary, and a URL is later matched against that dictionary alone, so a
 * route lookup never rereads the environment. Both steps go through the same key tables and must
 * agree on the type stored under each key.
 */
#include "platform/SystemFacts.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <tuple>

#include "platform/Log.h"

const char* const KVX_kProxiesHTTPEnable = "HTTPEnable";
const char* const KVX_kProxiesHTTPProxy = "HTTPProxy";
const char* const KVX_kProxiesHTTPPort = "HTTPPort";
const char* const KVX_kProxiesHTTPProxyURL = "HTTPProxyURL";
const char* const KVX_kProxiesHTTPProxyCredential = "HTTPProxyCredential";
const char* const KVX_kProxiesHTTPSEnable = "HTTPSEnable";
const char* const KVX_kProxiesHTTPSProxy = "HTTPSProxy";
const char* const KVX_kProxiesHTTPSPort = "HTTPSPort";
const char* const KVX_kProxiesHTTPSProxyURL = "HTTPSProxyURL";
const char* const KVX_kProxiesHTTPSProxyCredential = "HTTPSProxyCredential";
const char* const KVX_kProxiesExceptionsList = "ExceptionsList";

namespace {

constexpr int kEthernetType = 1;  // ARPHRD_ETHER

std::string lowered(std::string_view s) {
    std::string out(s);
    // tolower is defined only for EOF and unsigned char values, so a byte above 0x7F has to be
    // cast before the call where char is signed.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The result is a view into the caller's characters and must not outlive them.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// None means the file could not be opened or holds no line at all; a blank first line gives an
// empty string, which callers have to check for separately.
std::optional<std::string> readFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return std::string(trimmed(line));
}

}  // namespace

// ---- Login name ----

std::optional<std::string> KVX_processEnvironmentVariable(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    // Copied at once, because a later change to the environment may overwrite or move what getenv
    // points to.
    return std::string(value);
}

std::optional<std::string> KVX_processLoginName() {
    char name[LOGIN_NAME_MAX + 1];
    if (getlogin_r(name, sizeof name) == 0 && name[0] != '\0') return std::string(name);

    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when the system states no size, so the buffer then starts at 1024 bytes.
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 1024);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        int status = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit. Doubling from 1024 reaches the 1 MiB bound after ten
        // tries; an ERANGE at that size falls through to the failure return below, so the loop
        // always ends.
        if (status == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (status != 0 || !found || !found->pw_name || found->pw_name[0] == '\0') return std::nullopt;
        // pw_name points into buffer, so the name is copied before the buffer goes away.
        return std::string(found->pw_name);
    }
}

// ---- Primary Ethernet interface ----

namespace {

// Names come from files we read, so refuse anything that would reach outside class/net.
bool isPlainInterfaceName(std::string_view name) {
    // Fewer than 16 characters leaves room for the terminating NUL. An embedded NUL is refused
    // because file calls take C strings and would see a path cut short at that point.
    return !name.empty() && name.size() < 16 /* IFNAMSIZ */ && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string netDirectory(const KVX_SystemFactsSource& source) { return source.sysRoot + "/class/net"; }

std::optional<long> readNumber(const std::string& path) {
    auto line = readFirstLine(path);
    // An empty line has to be refused here: strtol would convert nothing, leave end on the NUL and
    // look like a valid 0.
    if (!line || line->empty()) return std::nullopt;
    char* end = nullptr;
    // strtol sets errno only on failure, so a stale value from an earlier call must be cleared
    // first.
    errno = 0;
    long value = std::strtol(line->c_str(), &end, 10);
    // The whole line must be the number; "1x" stops at the x and is refused.
    if (errno != 0 || *end != '\0') return std::nullopt;
    return value;
}

bool isEthernet(const KVX_SystemFactsSource& source, const std::string& name) {
    // An empty optional never equals a number, so an entry whose type cannot be read counts as not
    // Ethernet.
    return readNumber(netDirectory(source) + "/" + name + "/type") == kEthernetType;
}

// The interface of the default route with the lowest metric, from /proc/net/route.
std::optional<std::string> defaultRouteInterface(const KVX_SystemFactsSource& source) {
    std::ifstream in(source.procRoot + "/net/route");
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;  // the header
    std::optional<std::string> best;
    unsigned long bestMetric = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway, flags, refCount, use, metric, mask;
        // Lines with fewer than eight fields are skipped rather than ending the scan.
        if (!(fields >> iface >> destination >> gateway >> flags >> refCount >> use >> metric >> mask)) continue;
        constexpr unsigned long kRouteUp = 0x1;  // RTF_UP
        // The flags column is hexadecimal: "0003" is 0x3, which has the up bit set.
        unsigned long flagBits = std::strtoul(flags.c_str(), nullptr, 16);
        // A default route is the one with both destination and mask zero; checking the destination
        // alone would also accept a narrower network that starts at 0.0.0.0.
        if (destination != "00000000" || mask != "00000000" || !(flagBits & kRouteUp)) continue;
        unsigned long metricValue = std::strtoul(metric.c_str(), nullptr, 10);
        // The strict comparison keeps the earlier line when two routes have the same metric.
        if (!best || metricValue < bestMetric) {
            best = iface;
            bestMetric = metricValue;
        }
    }
    return best;
}

}  // namespace

int KVX_findPrimaryEthernetInterfaces(std::vector<std::string>& names, const KVX_SystemFactsSource& source) {
    names.clear();
    const std::string directory = netDirectory(source);
    DIR* dir = opendir(directory.c_str());
    // The fallback to EIO keeps a failure from being answered as 0, which callers read as success.
    if (!dir) return errno ? errno : EIO;
    // (backed by a device first, interface index, name) of every Ethernet interface.
    std::vector<std::tuple<bool, long, std::string>> candidates;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        // The name is checked before any path is built from it; this also drops the "." and ".."
        // entries that readdir returns.
        if (!isPlainInterfaceName(name) || !isEthernet(source, name)) continue;
        struct stat info {};
        // The flag is true when the device entry cannot be reached, and false sorts before true,
        // which puts device-backed interfaces first.
        bool virtualOnly = stat((directory + "/" + name + "/device").c_str(), &info) != 0;
        // An unreadable index becomes LONG_MAX, so that interface sorts last within its group
        // instead of being dropped.
        long index = readNumber(directory + "/" + name + "/ifindex").value_or(LONG_MAX);
        candidates.emplace_back(virtualOnly, index, std::move(name));
    }
    closedir(dir);

    auto route = defaultRouteInterface(source);
    // The route's name comes from another file, so it passes the same two checks as the directory
    // entries; if it fails either, the candidates decide.
    if (route && isPlainInterfaceName(*route) && isEthernet(source, *route)) {
        names.push_back(*route);
        return 0;
    }
    // Tuples compare field by field: (false, 3, "eth1") beats (true, 2, "br0") although its index
    // is higher, and equal indexes fall back to the name. This makes the choice independent of
    // readdir's order.
    if (!candidates.empty()) names.push_back(std::get<2>(*std::min_element(candidates.begin(), candidates.end())));
    return 0;
}

std::optional<KVX_HardwareAddress> KVX_interfaceHardwareAddress(std::string_view name,
                                                                const KVX_SystemFactsSource& source) {
    if (!isPlainInterfaceName(name)) return std::nullopt;
    auto text = readFirstLine(netDirectory(source) + "/" + std::string(name) + "/address");
    // Exactly six two-digit groups: "02:11:22:33:44:55".
    if (!text || text->size() != 17) return std::nullopt;
    KVX_HardwareAddress address{};
    for (size_t i = 0; i < address.size(); ++i) {
        // Group i starts at offset 3i. The last one covers offsets 15 and 16 and has no colon
        // after it, hence the i < 5 test.
        const char* group = text->c_str() + i * 3;
        if (!std::isxdigit(static_cast<unsigned char>(group[0])) ||
            !std::isxdigit(static_cast<unsigned char>(group[1])) || (i < 5 && group[2] != ':'))
            return std::nullopt;
        address[i] = static_cast<uint8_t>(std::strtoul(std::string(group, 2).c_str(), nullptr, 16));
    }
    return address;
}

// ---- Operating-system version ----

std::optional<std::string> KVX_dottedVersionFromRelease(std::string_view release) {
    unsigned long parts[3] = {0, 0, 0};
    size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        if (pos >= release.size() || !std::isdigit(static_cast<unsigned char>(release[pos]))) {
            if (i == 0) return std::nullopt;
            break;
        }
        unsigned long value = 0;
        while (pos < release.size() && std::isdigit(static_cast<unsigned char>(release[pos]))) {
            // Clamping after each digit keeps the value at or below 999999, so the next step is at
            // most 9999999 and cannot overflow, however many digits follow.
            value = std::min<unsigned long>(value * 10 + static_cast<unsigned long>(release[pos] - '0'), 999999);
            ++pos;
        }
        parts[i] = value;
        // A dot continues the version only when a number follows it.
        if (pos + 1 < release.size() && release[pos] == '.' &&
            std::isdigit(static_cast<unsigned char>(release[pos + 1])))
            ++pos;
        else
            break;
    }
    // Parts that were not found keep their initial 0: "6.8.rc1" stops at the second dot, since no
    // digit follows it, and gives "6.8.0".
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

std::optional<std::string> KVX_systemOSVersion() {
    utsname names{};
    if (uname(&names) != 0) return std::nullopt;
    return KVX_dottedVersionFromRelease(names.release);
}

// ---- Proxy settings ----

std::shared_ptr<KVX_ProxyCredential> KVX_ProxyCredential::credential(std::string user, std::string password) {
    // The constructor is private, so make_shared cannot reach it.
    std::shared_ptr<KVX_ProxyCredential> c(new KVX_ProxyCredential());
    c->user_ = std::move(user);
    c->password_ = std::move(password);
    return c;
}

std::string KVX_ProxyCredential::description() const {
    return "<KVX_ProxyCredential: user " + user_ + ", password not shown>";
}

namespace {

// One set of dictionary keys per proxied scheme, so that parsing and lookup share their code and
// differ only in the table passed.
struct ProxyKeys {
    const char* enable;
    const char* host;
    const char* port;
    const char* url;
    const char* credential;
};
const ProxyKeys kHTTPKeys{KVX_kProxiesHTTPEnable, KVX_kProxiesHTTPProxy, KVX_kProxiesHTTPPort,
                          KVX_kProxiesHTTPProxyURL, KVX_kProxiesHTTPProxyCredential};
const ProxyKeys kHTTPSKeys{KVX_kProxiesHTTPSEnable, KVX_kProxiesHTTPSProxy, KVX_kProxiesHTTPSPort,
                           KVX_kProxiesHTTPSProxyURL, KVX_kProxiesHTTPSProxyCredential};

// The value of the lower-case variable when it is set, even empty, else of the upper-case one.
std::optional<std::string> proxyVariable(const KVX_SystemFactsSource& source, const char* lower, const char* upper,
                                         bool upperAllowed) {
    if (auto value = source.environment(lower)) return value;
    if (!upperAllowed) return std::nullopt;
    return source.environment(upper);
}

// Parses one proxy URL into the settings under keys; false when it names no usable proxy.
// The text may hold a password, so it is never logged.
bool addProxy(KVX_Dictionary& settings, const ProxyKeys& keys, std::string_view variable, std::string_view text) {
    text = trimmed(text);
    // An empty variable is a deliberate "no proxy", so it is turned down without a log line.
    if (text.empty()) return false;
    std::string full(text);
    if (full.find("://") == std::string::npos) full = "http://" + full;  // curl's reading of a bare host
    auto url = KVX_URL::URLWithString(full);
    std::string scheme = url ? lowered(url->scheme()) : std::string();
    static constexpr std::string_view kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
    if (!url || url->host().empty() || std::find(std::begin(kSchemes), std::end(kSchemes), scheme) == std::end(kSchemes)) {
        KVX_Log("Ignoring the proxy variable %s: not a proxy URL", std::string(variable).c_str());
        return false;
    }
    int64_t port = url->port() != 0 ? url->port() : (scheme == "https" ? 443 : 1080);
    std::string host = url->host();
    // The host is stored bare, but in the URL an IP literal needs its brackets so that its colons
    // are not taken for the port separator, as in "[::1]:1080".
    std::string authority = url->hostIsIPLiteral() ? "[" + host + "]" : host;

    // Nothing is written before the text has been accepted, so a refused proxy leaves the settings
    // untouched.
    settings.setObject(true, keys.enable);
    settings.setObject(host, keys.host);
    settings.setObject(port, keys.port);
    // Rebuilt from its parts instead of copied from the text, which leaves out the user info and
    // any path.
    settings.setObject(scheme + "://" + authority + ":" + std::to_string(port), keys.url);
    if (url->user()) settings.setObject(KVX_ProxyCredential::credential(*url->user(), url->password().value_or("")),
                                        keys.credential);
    return true;
}

// Host names compare without case and without a final dot.
std::string hostForMatching(std::string_view host) {
    // "[::1]" and "::1" must compare equal, so a surrounding pair of brackets is removed.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    return lowered(host);
}

// Compares the host with each exception as normalised text, stopping at the first match. Settings
// without a list exempt nothing, and items that are not strings are passed over.
bool isException(const KVX_Dictionary& settings, std::string_view host) {
    const KVX_Value* value = settings.find(KVX_kProxiesExceptionsList);
    const KVX_Value::Array* list = value ? value->array() : nullptr;
    if (!list) return false;
    std::string target = hostForMatching(host);
    for (const KVX_Value& item : *list) {
        const std::string* text = item.string();
        if (!text) continue;
        if (*text == "*") return true;
        std::string_view entry = *text;
        while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
        std::string pattern = hostForMatching(entry);
        // An entry made only of dots is empty by now and names no host, so it is skipped.
        if (pattern.empty()) continue;
        if (target == pattern) return true;
        // The character before the suffix must be a dot. For "a.example.com" (13) and
        // "example.com" (11) that is index 1, a dot, so it matches; "notexample.com" (14) has a
        // "t" at index 2 and does not.
        if (target.size() > pattern.size() && target.ends_with(pattern) &&
            target[target.size() - pattern.size() - 1] == '.')
            return true;
    }
    return false;
}

}  // namespace

std::optional<KVX_Dictionary> KVX_systemProxySettings(const KVX_SystemFactsSource& source) {
    // In a CGI process HTTP_PROXY is the client's "Proxy" request header, not the system's.
    bool isCGI = source.environment("REQUEST_METHOD").has_value();
    KVX_Dictionary settings;
    bool http = false, https = false;
    if (auto text = proxyVariable(source, "http_proxy", "HTTP_PROXY", !isCGI))
        http = addProxy(settings, kHTTPKeys, "http_proxy", *text);
    if (auto text = proxyVariable(source, "https_proxy", "HTTPS_PROXY", true))
        https = addProxy(settings, kHTTPSKeys, "https_proxy", *text);
    if (!http && !https) return std::nullopt;
    // Parsing sets a flag only to true; writing both here gives a scheme without a proxy an
    // explicit false.
    settings.setObject(http, kHTTPKeys.enable);
    settings.setObject(https, kHTTPSKeys.enable);

    KVX_Value::Array exceptions;
    if (auto text = proxyVariable(source, "no_proxy", "NO_PROXY", true)) {
        std::string_view rest = *text;
        while (!rest.empty()) {
            // Commas, spaces and tabs all separate. "a, b" yields "a", an empty item and "b", and
            // the empty one is dropped below.
            size_t cut = rest.find_first_of(", \t");
            std::string_view item = rest.substr(0, cut);
            if (!item.empty()) exceptions.emplace_back(std::string(item));
            rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        }
    }
    // Stored even when empty, so the key is present in every dictionary returned.
    settings.setObject(std::move(exceptions), KVX_kProxiesExceptionsList);
    return settings;
}

std::optional<KVX_ProxyRoute> KVX_proxyRouteForURL(const KVX_Dictionary& settings, const KVX_URL& url) {
    // Schemes other than these two get no key table and therefore connect directly.
    const ProxyKeys* keys = url.scheme() == "https" ? &kHTTPSKeys : url.scheme() == "http" ? &kHTTPKeys : nullptr;
    if (!keys || !settings.objectForKey(keys->enable).boolValue()) return std::nullopt;
    // Copies: objectForKey answers a value, not a reference into the settings.
    KVX_Value host = settings.objectForKey(keys->host), proxyURL = settings.objectForKey(keys->url),
              port = settings.objectForKey(keys->port);
    // The dictionary comes from the caller, so each value's type is checked before it is
    // dereferenced below; a missing or mistyped host, URL or port means a direct connection.
    if (!host.string() || !proxyURL.string() || !port.integer() || isException(settings, url.host()))
        return std::nullopt;
    return KVX_ProxyRoute{*proxyURL.string(), *host.string(), *port.integer(),
                          settings.objectForKey(keys->credential).objectAs<KVX_ProxyCredential>()};
}
