/*
 * Turns command-line text into checked values: remote URLs, byte ranges, dates and lock tokens,
 * and formats such values back for headers and listings. The parsers report bad input by throwing
 * UsageError with a message for the user, except parseDate, which returns nullopt so that a caller
 * can choose; parseDateArgument turns that into the error. A Remote holds its path decoded and
 * without dot segments, while its text field holds a URL to show. parseRemote builds the first
 * Remote from user input, and withPath derives others on the same server from it.
 */
#include "Options.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

#include "ExitCodes.h"
#include "platform/URL.h"
#include "platform/URLUtilities.h"

// CLI11 keeps references to the fields of options and writes them during parsing, so options must
// outlive the parse. Pass ownTimeout when the command defines a --timeout of its own: CLI11
// refuses a second option of the same name, so only --read-timeout is added here.
void addCommonOptions(CLI::App& command, CommonOptions& options, bool ownTimeout) {
    command.add_option("--user", options.user, "User name on the server (the password comes from $SELVAR_PASSWORD, "
                                               "--password-file or a prompt)")
        ->type_name("NAME");
    command.add_option("--password-file", options.passwordFile, "Read the password from the first line of FILE")
        ->type_name("FILE");
    command.add_option("--ca-file", options.caFile, "Also trust the CA certificates of FILE (PEM) for https")
        ->type_name("FILE");
    command
        .add_option(ownTimeout ? "--read-timeout" : "--timeout,--read-timeout", options.readTimeout,
                    "Give up after SECONDS without any progress (default 30; 0 waits forever)")
        ->type_name("SECONDS");
    command.add_flag("--no-proxy", options.noProxy, "Connect directly, whatever the proxy settings say");
    command.add_flag("--json", options.json, "Print one JSON document on standard output");
    command.add_flag("-v,--verbose", options.verbosity,
                     "One line per HTTP exchange on standard error (-vv also the library's log)");
    command.add_flag("-q,--quiet", options.quiet, "No progress bar and no notes");
}

// ---- Remote ------------------------------------------------------------------------------

std::string Remote::origin() const {
    const bool literal = host.find(':') != std::string::npos;
    return scheme + "://" + (literal ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string Remote::lastComponent() const {
    // Trailing slashes are dropped first, so "/dav/a/" and "/dav/a" both give "a". The root "/"
    // keeps its single slash and gives an empty name.
    std::string_view p = path;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    auto slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// The result keeps its trailing slash: "/dav/a/" gives "/dav/", and "/" gives "/". Without any
// slash, rfind returns npos, npos + 1 wraps to 0 and the result is empty.
std::string parentPath(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path.substr(0, path.rfind('/') + 1);
}

// newPath must be decoded, since it is quoted here for the text; it is not checked or stripped of
// dot segments. Scheme, host, port and user carry over, but the new text is built from origin()
// and so shows no user name.
Remote Remote::withPath(std::string newPath) const {
    Remote other = *this;
    other.path = std::move(newPath);
    other.text = origin() + KVX_stringByURLQuoting(other.path);
    return other;
}

namespace {

// The path without "." and ".." segments (RFC 3986, 5.2.4), as servers resolve it: a listing
// finds the resource's own entry by the path sent, and a name is taken from its last segment.
// Escaped dots count too, since requests send the path decoded and escaped again.
std::string withoutDotSegments(std::string_view path) {
    // Views into path, joined again at the end. "/a/../b/" keeps "a", drops it at "..", then keeps
    // "b" and the empty last segment, which gives "/b/". Empty segments inside the path are kept
    // too, so "/a//b" stays as it is.
    std::vector<std::string_view> kept;
    size_t start = 1;  // after the leading "/"
    while (true) {
        const size_t slash = path.find('/', start);
        const bool last = slash == std::string_view::npos;
        const std::string_view segment = path.substr(start, last ? std::string_view::npos : slash - start);
        if (segment == "..") {
            // A ".." at the root has nothing to remove and is ignored, so the path cannot climb
            // above "/".
            if (!kept.empty()) kept.pop_back();
        } else if (segment != ".") {
            kept.push_back(segment);
        }
        // A path ending in a dot segment names a folder: it keeps a trailing "/".
        if (last && (segment == "." || segment == "..")) kept.emplace_back();
        if (last) break;
        start = slash + 1;
    }
    std::string out;
    out.reserve(path.size());
    for (const auto& segment : kept) {
        out += '/';
        out += segment;
    }
    return out.empty() ? "/" : out;
}

// The text with every byte past ASCII after the host percent-escaped, as curl and browsers send
// a path typed in UTF-8 ("/dav/été" is "/dav/%C3%A9t%C3%A9"). A host is left as it is.
std::string escapingNonASCIIPath(std::string_view text) {
    const size_t scheme = text.find("://");
    const size_t pathStart = scheme == std::string_view::npos ? std::string_view::npos : text.find('/', scheme + 3);
    if (pathStart == std::string_view::npos) return std::string(text);
    static const char hex[] = "0123456789ABCDEF";
    std::string out(text.substr(0, pathStart));
    // Unsigned, because a signed char past ASCII would be negative: it would pass the test below
    // and be copied unescaped.
    for (unsigned char c : text.substr(pathStart)) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

Remote parseRemote(std::string_view text) {
    const std::string shown(text);
    auto url = KVX_URL::URLWithString(escapingNonASCIIPath(text));
    if (!url || !url->isAbsolute()) {
        const bool needsEscapes = shown.find_first_of(" \"<>\\^`{|}") != std::string::npos;
        throw UsageError("not a URL: " + shown +
                         (needsEscapes ? " (escape spaces and quotes as %20, %22)" : " (an http or https URL is needed)"));
    }
    Remote remote;
    remote.text = shown;
    for (char c : url->scheme()) remote.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (remote.scheme != "http" && remote.scheme != "https")
        throw UsageError("not an http or https URL: " + shown);
    if (url->host().empty()) throw UsageError("no host in " + shown);
    if (url->password())
        throw UsageError("a password in the URL is refused: use $SELVAR_PASSWORD, --password-file or the prompt");
    if (url->query()) throw UsageError("a query in a WebDAV URL is not supported: " + shown);
    // Never sent: "x#1" would name "x". A "#" in a name is escaped as %23.
    if (url->fragment()) throw UsageError("a fragment (#) is not sent with a WebDAV URL: " + shown + " (escape # as %23)");
    remote.host = url->host();
    // Port 0 stands for "none given" and is replaced by the scheme's port, so that origin() can
    // print a number.
    remote.port = url->port() != 0 ? url->port() : KVX_classicPortForScheme(remote.scheme);
    if (url->user() && !url->user()->empty()) remote.user = url->user();

    // The checks on escapes need the raw path: once "/a%2Fb" is decoded to "/a/b", the escaped
    // slash looks like any separator.
    const std::string raw = url->rawPath().value_or("/");
    // Requests take decoded paths and escape them again, which would turn it into a separator.
    if (raw.find("%2F") != std::string::npos || raw.find("%2f") != std::string::npos)
        throw UsageError("the path of " + shown + " holds an escaped '/', which cannot be sent as it is");
    std::string decoded = KVX_stringByURLUnquoting(raw);
    // Unchanged although it holds escapes: they are malformed or not UTF-8, and the request
    // would escape them again into another name.
    if (decoded == raw && raw.find('%') != std::string::npos)
        throw UsageError("the path of " + shown + " holds escapes or bytes that are not UTF-8 text");
    if (decoded.find('\0') != std::string::npos) throw UsageError("the path of " + shown + " holds a NUL");
    if (decoded.empty() || decoded.front() != '/') decoded.insert(decoded.begin(), '/');
    // Runs after decoding, so "/dav/%2E%2E/x" becomes "/x" just as "/dav/../x" does. remote.text
    // still shows what was typed.
    remote.path = withoutDotSegments(decoded);
    return remote;
}

// ---- Byte ranges -------------------------------------------------------------------------

namespace {

// Accepts a whole non-negative decimal number and nothing else. from_chars takes no leading space
// or "+", reports overflow through ec, and stops early at "12x", which the comparison of end
// catches.
std::optional<int64_t> offset(std::string_view text) {
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

}  // namespace

// Both ends are inclusive, so "0-0" is one byte. "100-" leaves last unset, which means up to the
// end. The suffix form "-500" is refused, because the text before its dash is empty.
ByteRange parseByteRange(std::string_view text) {
    const std::string shown(text);
    auto dash = text.find('-');
    if (dash == std::string_view::npos) throw UsageError("not a byte range (A-B or A-): " + shown);
    auto first = offset(text.substr(0, dash));
    if (!first) throw UsageError("not a byte range (A-B or A-): " + shown);
    ByteRange range{*first, std::nullopt};
    if (dash + 1 < text.size()) {
        auto last = offset(text.substr(dash + 1));
        if (!last) throw UsageError("not a byte range (A-B or A-): " + shown);
        if (*last < *first) throw UsageError("the byte range ends before it starts: " + shown);
        range.last = *last;
    }
    return range;
}

std::string ByteRange::text() const {
    return std::to_string(first) + "-" + (last ? std::to_string(*last) : std::string());
}

std::string ByteRange::headerValue() const { return "bytes=" + text(); }

std::string ByteRange::contentRangeValue(int64_t lastByte) const {
    return "bytes " + std::to_string(first) + "-" + std::to_string(lastByte) + "/*";
}

// ---- Dates -------------------------------------------------------------------------------

std::optional<KVX_Date> parseDate(std::string_view text) {
    // An HTTP date is tried first, then the ISO form. A date alone means midnight UTC, as the time
    // fields start at zero.
    if (auto http = KVX_Date::dateWithHTTPDateString(text)) return http;
    const std::string s(text);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, used = 0;
    long offset = 0;  // seconds east of UTC
    // %n stores the characters consumed and does not add to the count returned. Requiring 10
    // refuses short fields such as "2024-5-1", which sscanf alone would accept.
    if (std::sscanf(s.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3 || used != 10) return std::nullopt;
    std::string_view rest = std::string_view(s).substr(10);
    if (!rest.empty()) {
        // rest is not empty, so s has at least 11 characters and c_str() + 11 points at worst to
        // the terminating NUL.
        if ((rest[0] != 'T' && rest[0] != ' ') || std::sscanf(s.c_str() + 11, "%2d:%2d:%2d%n", &h, &mi, &sec, &used) != 3 ||
            used != 8)
            return std::nullopt;
        rest.remove_prefix(9);
        // A fraction of a second, then "Z", an offset ("+02:00") or nothing (UTC).
        if (!rest.empty() && rest[0] == '.') {
            // Counts the dot as well, so 1 means that no digit follows. The fraction is checked
            // but dropped: "12:00:00.75Z" gives 12:00:00.
            size_t digits = 1;
            while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
            if (digits == 1) return std::nullopt;
            rest.remove_prefix(digits);
        }
        if (rest == "Z") {
            rest = {};
        } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
            int oh = 0, om = 0;
            if (std::sscanf(std::string(rest.substr(1)).c_str(), "%2d:%2d%n", &oh, &om, &used) != 2 || used != 5 ||
                oh > 23 || om > 59)
                return std::nullopt;
            offset = (rest[0] == '+' ? 1 : -1) * (oh * 3600L + om * 60L);
            rest = {};
        }
        // Whatever was not consumed above makes the date invalid, including a lowercase "z" or an
        // offset without its colon.
        if (!rest.empty()) return std::nullopt;
    }
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    const time_t t = timegm(&tm);
    // timegm normalises 2024-02-31 into March; such a date is refused instead.
    struct tm back {};
    // The comparison also refuses hour 24 and second 60, which timegm would carry into the next
    // day or minute.
    if (!gmtime_r(&t, &back) || back.tm_year != y - 1900 || back.tm_mon != mo - 1 || back.tm_mday != d ||
        back.tm_hour != h || back.tm_min != mi || back.tm_sec != sec)
        return std::nullopt;
    // The offset is applied only now, since the check above compares the fields as written.
    // 12:00:00+02:00 has offset 7200 and becomes 10:00:00 UTC.
    return KVX_Date::dateWithTimeIntervalSince1970(static_cast<double>(t - offset));
}

KVX_Date parseDateArgument(std::string_view text) {
    if (auto date = parseDate(text)) return *date;
    throw UsageError("not a date (an HTTP date or 2024-05-01T12:00:00Z): " + std::string(text));
}

std::string isoDate(const KVX_Date& date) {
    const double seconds = date.timeIntervalSince1970();
    // Converting an infinity or NaN to time_t is undefined, so such a date gives an empty text.
    if (!std::isfinite(seconds)) return "";
    // floor rounds towards the past before 1970 too: -0.5 becomes -1, that is 23:59:59, where a
    // plain cast would give 0.
    const time_t t = static_cast<time_t>(std::floor(seconds));
    struct tm tm {};
    if (!gmtime_r(&t, &tm)) return "";
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Local time without a zone, for people to read. parseDate does not take it back, since it
// requires seconds.
std::string listingDate(const KVX_Date& date) {
    const double seconds = date.timeIntervalSince1970();
    if (!std::isfinite(seconds)) return "";
    const time_t t = static_cast<time_t>(std::floor(seconds));
    struct tm tm {};
    if (!localtime_r(&t, &tm)) return "";
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return buf;
}

// ---- Lock tokens -------------------------------------------------------------------------

std::string parseLockToken(std::string_view text) {
    std::string_view token = text;
    // One enclosing pair of angle brackets is optional in the input and never part of the result.
    // "<>" becomes empty and is refused next.
    if (token.size() >= 2 && token.front() == '<' && token.back() == '>') token = token.substr(1, token.size() - 2);
    if (token.empty()) throw UsageError("an empty lock token");
    for (char c : token) {
        const auto byte = static_cast<unsigned char>(c);
        // Refuses controls, including CR and LF, which would end the header line, and spaces. A
        // bracket inside would close the "<...>" that surrounds a token in WebDAV headers. Bytes
        // past ASCII pass, which needs the unsigned comparison.
        if (byte < 0x21 || byte == 0x7f || c == '<' || c == '>')
            throw UsageError("not a lock token (it would not fit in a header): " + std::string(text));
    }
    return std::string(token);
}
