// The member service's endpoints, in one place.
//
// Each setting has a built-in default and can be overridden, first by an environment variable
// (SELVARKIT_<NAME>, for tests and CI), then by a user-defaults key (org.selvarkit.<Name>), so
// that another server (a local one, on any port) can stand in for the service. An override
// that is not an absolute http or https URL with a host is ignored, and logged by its name
// only (a URL may carry a password). Settings are read anew on every call; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/URL.h"

// The user-defaults key of the kit's logging level, and the value that turns on the logging
// of failed transactions.
extern const char* const KVX_kQZLoggingLevel;  // "org.selvarkit.LoggingLevel"
extern const char* const KVX_kQZErrorLogging;  // "QZErrorLogging"

enum class KVX_QZServiceSetting {
    // The service configuration property list.
    // Default "http://configuration.tavrin.example/configurations/kit.plist";
    // SELVARKIT_CONFIGURATION_URL, org.selvarkit.ConfigurationURL.
    ConfigurationURL,
    // The account-information endpoint used when the configuration names none.
    // Default "https://www.tavrin.example/wa/XMLRPC/accountInfo";
    // SELVARKIT_ACCOUNT_INFO_URL, org.selvarkit.AccountInfoURL.
    AccountInfoURL,
    // The page shown for signing up when no sign-up page can be found: the service's home page.
    // Default "http://www.tavrin.example/"; SELVARKIT_SIGN_UP_URL, org.selvarkit.SignUpURL.
    SignUpURL,
    // The online disk of an account that names no disk URL of its own.
    // Default "http://disk.tavrin.example"; SELVARKIT_DISK_URL, org.selvarkit.DiskURL.
    DiskURL,
};

// The setting's user-defaults key and environment variable.
const char* KVX_QZServiceSettingDefaultsKey(KVX_QZServiceSetting setting);
const char* KVX_QZServiceSettingEnvironmentVariable(KVX_QZServiceSetting setting);
// The built-in default as text.
const char* KVX_QZServiceSettingBuiltInValue(KVX_QZServiceSetting setting);

// The setting's URL: the environment's, else the user defaults', else the built-in one.
[[nodiscard]] std::shared_ptr<KVX_URL> KVX_QZServiceSettingURL(KVX_QZServiceSetting setting);

// Where a disk session connects.
struct KVX_QZEndpoint {
    std::string scheme;
    std::string host;  // without the brackets of an IPv6 literal
    int32_t port = 0;
};

// The endpoint of a disk URL: its scheme, its host and its port, or without a port 443 for
// https and 80 otherwise.
KVX_QZEndpoint KVX_QZEndpointForURL(const KVX_URL& url);
// The endpoint of the DiskURL setting; with the built-in default, http on disk.tavrin.example:80.
KVX_QZEndpoint KVX_QZDefaultDiskEndpoint();
