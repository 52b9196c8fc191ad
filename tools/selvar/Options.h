// What every subcommand shares: the common options, and the checks that turn arguments into
// values (URLs, byte ranges, dates) before anything is sent. A bad argument throws UsageError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "platform/Date.h"

struct CommonOptions {
    std::optional<std::string> user;
    std::optional<std::string> passwordFile;
    std::optional<std::string> caFile;
    std::optional<uint32_t> readTimeout;  // seconds; none: the library's default
    bool noProxy = false;
    bool json = false;
    int verbosity = 0;
    bool quiet = false;
};

// Adds --user, --password-file, --ca-file, --timeout (also spelled --read-timeout), --no-proxy,
// --json, -v and -q. A command whose own --timeout means something else (lock) passes
// ownTimeout, and the read time-out is then --read-timeout only.
void addCommonOptions(CLI::App& command, CommonOptions& options, bool ownTimeout = false);

// A resource on a WebDAV server, from a URL argument.
struct Remote {
    std::string scheme;               // "http" or "https"
    std::string host;                 // without the brackets of an IPv6 literal
    int32_t port = 0;                 // the URL's, else the scheme's
    std::string path;                 // escapes decoded, "." and ".." resolved, beginning with "/": what requests take
    std::optional<std::string> user;  // the URL's user name, when it has one
    std::string text;                 // the argument as given

    // "scheme://host:port", the key of the session.
    std::string origin() const;
    bool sameOrigin(const Remote& other) const { return origin() == other.origin(); }
    // The last component of the path (without a trailing "/"); "" for "/".
    std::string lastComponent() const;
    // The same server with another path.
    Remote withPath(std::string newPath) const;
};

// An http or https URL with a host. Refused: anything that does not parse strictly, other
// schemes, a password in the URL (passwords never go on the command line), a query, and a
// path whose escapes do not decode to UTF-8 text.
Remote parseRemote(std::string_view text);

// The folder holding a path, with its "/": "/a/b/" for "/a/b/c" and "/a/b/c/", "/" for "/a".
std::string parentPath(std::string path);

// "A-B" (both inclusive) or "A-": 64-bit offsets; the end may not come before the start.
struct ByteRange {
    int64_t first = 0;
    std::optional<int64_t> last;  // none: to the end
    std::string headerValue() const;                          // "bytes=A-B" for Range
    std::string contentRangeValue(int64_t lastByte) const;    // "bytes A-B/*" for Content-Range
    std::string text() const;                                 // "A-B"
};
ByteRange parseByteRange(std::string_view text);

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), or an ISO 8601 date: "2024-05-01",
// "2024-05-01T12:00:00Z" (the "Z" and the "T" may be left out: UTC), with a fraction of a
// second or an offset ("2024-05-01T14:00:00.5+02:00") as some servers write dates.
std::optional<KVX_Date> parseDate(std::string_view text);
// The same for an argument: anything else throws UsageError.
KVX_Date parseDateArgument(std::string_view text);

// An ISO 8601 UTC time for JSON ("2024-05-01T12:00:00Z") and the short local form of
// listings ("2024-05-01 14:00").
std::string isoDate(const KVX_Date& date);
std::string listingDate(const KVX_Date& date);

// A lock token as a command takes it: the bare URI, or the same between angle brackets as
// servers write it. Refused when it could not be sent in a header.
std::string parseLockToken(std::string_view text);
