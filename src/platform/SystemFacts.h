// Facts about the machine and the user, as Linux gives them: the login name, the primary
// Ethernet hardware address, the kernel version, and the proxy settings of the environment.
//
// Every reading goes through a KVX_SystemFactsSource, whose defaults are the running system;
// tests point its roots at a fake tree and its getters at fixed answers. Nothing here keeps
// state; every function may run in any thread (environment readings race only with a
// concurrent setenv, as getenv does).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Object.h"
#include "platform/URL.h"
#include "platform/Value.h"

// The process's environment variable, or none when it is not set (set but empty is "").
std::optional<std::string> KVX_processEnvironmentVariable(const char* name);
// The real login name: getlogin_r, else (no controlling terminal, as under CI or a service
// manager) the password entry of the real user id. None when neither gives a non-empty name.
std::optional<std::string> KVX_processLoginName();

// Where the facts come from.
struct KVX_SystemFactsSource {
    std::string procRoot = "/proc";  // holds net/route
    std::string sysRoot = "/sys";    // holds class/net
    std::function<std::optional<std::string>(const char* name)> environment = KVX_processEnvironmentVariable;
    std::function<std::optional<std::string>()> loginName = KVX_processLoginName;
};

// ---- Primary Ethernet interface ----

using KVX_HardwareAddress = std::array<uint8_t, 6>;

// The primary Ethernet interface, as a list of at most one name: the interface of the default
// route (the lowest metric wins) when it is an Ethernet one (type 1), else the first Ethernet
// interface in /sys/class/net, backed by a device before virtual ones, in interface-index order.
// Loopback (type 772) never counts. An empty list is a machine without one and still a success.
// Answers 0, or the errno of opening the interface directory when it cannot be read at all.
// Names that could leave the directory ("..", anything with a "/") are never followed.
int KVX_findPrimaryEthernetInterfaces(std::vector<std::string>& names, const KVX_SystemFactsSource& source = {});

// The interface's address from /sys/class/net/NAME/address ("02:11:22:33:44:55"); none when the
// name is not a plain interface name or the file is missing or malformed.
std::optional<KVX_HardwareAddress> KVX_interfaceHardwareAddress(std::string_view name,
                                                                const KVX_SystemFactsSource& source = {});

// ---- Operating-system version ----

// The leading numbers of a kernel release as a three-part version: "6.1.0-18-amd64" is "6.1.0",
// "6.8" is "6.8.0", "4.19.112+" is "4.19.112". None when the release does not start with a digit.
std::optional<std::string> KVX_dottedVersionFromRelease(std::string_view release);
// The running kernel's release (uname) in that form.
std::optional<std::string> KVX_systemOSVersion();

// ---- Proxy settings ----

// Keys of the settings dictionary. Each proxy scheme has an enable flag (bool, always present),
// and when enabled its host (string, no brackets around an IPv6 literal), its port (integer),
// its URL for the HTTP stream (string, user info removed, port always written) and, when the
// URL had user info, its credential (a KVX_ProxyCredential object).
extern const char* const KVX_kProxiesHTTPEnable;            // "HTTPEnable"
extern const char* const KVX_kProxiesHTTPProxy;             // "HTTPProxy"
extern const char* const KVX_kProxiesHTTPPort;              // "HTTPPort"
extern const char* const KVX_kProxiesHTTPProxyURL;          // "HTTPProxyURL"
extern const char* const KVX_kProxiesHTTPProxyCredential;   // "HTTPProxyCredential"
extern const char* const KVX_kProxiesHTTPSEnable;           // "HTTPSEnable"
extern const char* const KVX_kProxiesHTTPSProxy;            // "HTTPSProxy"
extern const char* const KVX_kProxiesHTTPSPort;             // "HTTPSPort"
extern const char* const KVX_kProxiesHTTPSProxyURL;         // "HTTPSProxyURL"
extern const char* const KVX_kProxiesHTTPSProxyCredential;  // "HTTPSProxyCredential"
// Array of strings from no_proxy, as written: "*" (every host), a host name or a domain (a
// leading "." is optional; "example.com" also covers "a.example.com"), or an exact address.
extern const char* const KVX_kProxiesExceptionsList;  // "ExceptionsList"

// User name and password of a proxy, taken out of its URL so that no URL, and no description
// of the settings, ever holds the password.
class KVX_ProxyCredential : public KVX_Object {
public:
    [[nodiscard]] static std::shared_ptr<KVX_ProxyCredential> credential(std::string user, std::string password);
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    // Names the user only; the password is never part of it.
    std::string description() const override;

private:
    KVX_ProxyCredential() = default;
    std::string user_, password_;
};

// The proxy settings of the environment: http_proxy for http URLs, https_proxy for https URLs,
// no_proxy for the exceptions, each in lower or upper case, the lower-case one winning when
// both are set (also when it is set empty, which turns that proxy off). Upper-case HTTP_PROXY
// is ignored in a CGI process (REQUEST_METHOD set), where it comes from a request's "Proxy"
// header. A proxy URL without a scheme is an http:// one; http, https, socks4, socks4a, socks5
// and socks5h are understood, anything else (or no host) is ignored and logged by variable name
// only. The port defaults as curl's does: 443 for an https:// proxy, 1080 for any other.
// None when neither proxy is enabled.
std::optional<KVX_Dictionary> KVX_systemProxySettings(const KVX_SystemFactsSource& source = {});

// Which proxy a request goes through.
struct KVX_ProxyRoute {
    std::string url;  // for the HTTP stream; without user info
    std::string host;
    int64_t port = 0;
    std::shared_ptr<KVX_ProxyCredential> credential;  // none when the URL had no user info
};

// The proxy the settings name for the URL: the HTTP proxy for "http", the HTTPS proxy for
// "https" (schemes compared exactly), when enabled and the host is not an exception (host
// names compared without regard to case). None otherwise: the request connects directly.
// The HTTP stream and the proxy authentication both decide with this, so they cannot disagree
// on whether a proxy is in the way.
std::optional<KVX_ProxyRoute> KVX_proxyRouteForURL(const KVX_Dictionary& settings, const KVX_URL& url);
