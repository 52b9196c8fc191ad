/*
 * Turns loosely written text into strict KVX_URL objects, rebuilds URLs from their parts and reads
 * Content-Type values into a dictionary. The functions that make a URL put plain text together
 * first and pass it to KVX_URLWithDirtyString, where KVX_URL's parser has the last word; a refusal
 * comes back as a null pointer. User information is removed by way of KVX_URLWithScheme, which
 * compares the parsed result with what was asked for. KVX_mimeAnalysis drives a Scanner over its
 * input and looks a charset up in kCharSets, the table that also leads from an encoding back to
 * its name.
 */
#include "platform/URLUtilities.h"

#include <cstring>

#include "platform/Format.h"

const char* const KVX_DAVHTTPScheme = "http";
const char* const KVX_DAVHTTPSScheme = "https";
const char* const KVX_DAVMimeTypeMajorInfo = "DAVMimeTypeMajorInfo";
const char* const KVX_DAVMimeTypeMinorInfo = "DAVMimeTypeMinorInfo";
const char* const KVX_DAVMimeTypeInfo = "DAVMimeTypeInfo";
const char* const KVX_DAVStringEncodingInfo = "DAVStringEncodingInfo";

namespace {

// Compares ASCII ranges directly, so the locale has no say and bytes from 0x80 up are never
// letters; the quoting functions rely on that to escape non-ASCII text.
bool isAlnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool isWhite(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

char toLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (toLower(a[i]) != toLower(b[i])) return false;
    return true;
}

// Gives -1 for anything but a hexadecimal digit, so callers must test the sign before they combine
// two results.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Escapes every byte for which keep() is false as "%XX".
template <class Keep>
std::string percentEscaped(std::string_view s, Keep keep) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (keep(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The unsigned type of c keeps both indexes within 0 to 15; a negative char shifted
            // right would index before the table. The byte 0xE9 gives 14 and 9, hence "%E9".
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// RFC 2396's unreserved and reserved characters, less "?" and "&".
bool keptInURI(unsigned char c) { return isAlnum(c) || (c != 0 && std::strchr("-_.!~*'();/:@=+$,", c)); }

// What may stand in a user name: as above, less "/", ":" and "@", and with "&" allowed.
bool keptInUserName(unsigned char c) { return isAlnum(c) || (c != 0 && std::strchr("-_.!~*'();=+$,&", c)); }

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t extra;
        // min is the smallest code point that needs a sequence of this length; anything below it
        // was written in overlong form.
        uint32_t min, cp;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { extra = 1; min = 0x80; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { extra = 2; min = 0x800; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { extra = 3; min = 0x10000; cp = c & 0x07; }
        else return false;
        // i + extra is the index of the last continuation byte, so a sequence cut off by the end
        // of the text is refused before it is read.
        if (i + extra >= s.size()) return false;
        for (size_t k = 1; k <= extra; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC starts with 2, becomes 130, then
            // 8364, which is U+20AC.
            cp = (cp << 6) | (d & 0x3F);
        }
        // C0 AF decodes to 0x2F, below the 0x80 that two bytes require, and fails here.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// The few steps of a text scanner that Content-Type analysis needs: white space is skipped before
// each token, and a token ends, without its trailing white space, just before a stop character.
class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}

    // Not const: it moves past white space, so trailing blanks count as the end.
    bool atEnd() {
        skipWhite();
        return pos_ >= s_.size();
    }
    // On a mismatch only white space has been passed, so the caller can try another character at
    // the same place.
    bool scanCharacter(char c) {
        skipWhite();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // Leaves the stop character unread; the caller takes it with scanCharacter. Without a stop
    // character the token runs to the end of the text. An empty token gives none.
    std::optional<std::string> scanUpTo(char stop) {
        skipWhite();
        size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] != stop) ++pos_;
        // Only end moves back over trailing white space; pos_ stays at the stop character, where
        // the next scan has to begin.
        size_t end = pos_;
        while (end > start && isWhite(static_cast<unsigned char>(s_[end - 1]))) --end;
        if (end == start) return std::nullopt;
        return std::string(s_.substr(start, end - start));
    }

private:
    void skipWhite() {
        while (pos_ < s_.size() && isWhite(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    // Borrowed: the scanned text must outlive the Scanner. Tokens are returned as copies and do
    // not depend on it.
    std::string_view s_;
    size_t pos_ = 0;
};

struct CharSet {
    const char* name;
    KVX_StringEncoding encoding;
};

// The first entry of each encoding is its canonical name; the others are registered aliases.
constexpr CharSet kCharSets[] = {
    {"utf-8", KVX_StringEncodingUTF8},
    {"utf8", KVX_StringEncodingUTF8},
    {"us-ascii", KVX_StringEncodingASCII},
    {"ascii", KVX_StringEncodingASCII},
    {"ansi_x3.4-1968", KVX_StringEncodingASCII},
    {"iso646-us", KVX_StringEncodingASCII},
    {"iso-8859-1", KVX_StringEncodingISOLatin1},
    {"iso_8859-1", KVX_StringEncodingISOLatin1},
    {"iso8859-1", KVX_StringEncodingISOLatin1},
    {"latin1", KVX_StringEncodingISOLatin1},
    {"l1", KVX_StringEncodingISOLatin1},
    {"iso-ir-100", KVX_StringEncodingISOLatin1},
    {"cp819", KVX_StringEncodingISOLatin1},
    {"iso-8859-2", KVX_StringEncodingISOLatin2},
    {"iso_8859-2", KVX_StringEncodingISOLatin2},
    {"latin2", KVX_StringEncodingISOLatin2},
    {"iso-8859-15", KVX_StringEncodingISOLatin9},
    {"iso_8859-15", KVX_StringEncodingISOLatin9},
    {"latin-9", KVX_StringEncodingISOLatin9},
    {"windows-1252", KVX_StringEncodingWindowsLatin1},
    {"cp1252", KVX_StringEncodingWindowsLatin1},
    {"macintosh", KVX_StringEncodingMacRoman},
    {"mac", KVX_StringEncodingMacRoman},
    {"utf-16", KVX_StringEncodingUTF16},
    {"utf-16be", KVX_StringEncodingUTF16BE},
    {"utf-16le", KVX_StringEncodingUTF16LE},
    {"utf-32", KVX_StringEncodingUTF32},
    {"shift_jis", KVX_StringEncodingShiftJIS},
    {"sjis", KVX_StringEncodingShiftJIS},
    {"euc-jp", KVX_StringEncodingEUCJP},
    {"iso-2022-jp", KVX_StringEncodingISO2022JP},
    {"csiso2022jp", KVX_StringEncodingISO2022JP},
    {"csshiftjis", KVX_StringEncodingShiftJIS},
};

}  // namespace

bool KVX_hasKey(const KVX_Dictionary& dict, std::string_view key) { return dict.find(key) != nullptr; }

// Looks at each input character once and never at its own output, so the "&" of an inserted entity
// is not escaped again. An entity already in the input is: "&lt;" becomes "&amp;lt;".
std::string KVX_stringByXMLQuoting(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string KVX_stringByURLQuoting(std::string_view s) { return percentEscaped(s, keptInURI); }

std::string KVX_stringByURLUnquoting(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // One bad escape gives up the whole decoding, including escapes already decoded: "%41%4"
        // comes back as it was, not as "A%4".
        if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return std::string(s);
        // "%2F" gives 2 * 16 + 15 = 47, the "/". The result is not scanned again, so "%2541" ends
        // as "%41".
        out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
        i += 2;
    }
    return isValidUTF8(out) ? out : std::string(s);
}

KVX_Dictionary KVX_mimeAnalysis(std::string_view contentType) {
    Scanner scanner(contentType);
    std::optional<std::string> major = scanner.scanUpTo('/');
    // The result can be ignored: scanUpTo stopped either at the "/" or at the end of the text. In
    // the second case the whole value became the major type and minor stays empty.
    scanner.scanCharacter('/');
    std::optional<std::string> minor = scanner.scanUpTo(';');

    KVX_Dictionary info;
    // Every pass consumes a ";", so the loop ends; anything else found between parameters ends it
    // too.
    while (!scanner.atEnd() && scanner.scanCharacter(';')) {
        std::optional<std::string> name = scanner.scanUpTo('=');
        // Reached for a trailing ";", as in "text/xml;", with no parameter after it.
        if (!name) break;
        scanner.scanCharacter('=');
        std::optional<std::string> value;
        // Inside quotes a ";" belongs to the value, so the two forms need different stop
        // characters.
        if (scanner.scanCharacter('"')) {
            value = scanner.scanUpTo('"');
            scanner.scanCharacter('"');
        } else {
            value = scanner.scanUpTo(';');
        }
        if (value && equalsIgnoringCase(*name, "charset"))
            info.setObject(KVX_Value(KVX_encodingForIANACharSetName(*value)), KVX_DAVStringEncodingInfo);
    }
    if (minor) info.setObject(KVX_Value(*minor), KVX_DAVMimeTypeMinorInfo);
    if (major) info.setObject(KVX_Value(*major), KVX_DAVMimeTypeMajorInfo);
    if (major && minor) info.setObject(KVX_Value(KVX_format("%@/%@", *major, *minor)), KVX_DAVMimeTypeInfo);
    return info;
}

KVX_StringEncoding KVX_encodingForIANACharSetName(std::string_view name) {
    for (const CharSet& c : kCharSets)
        if (equalsIgnoringCase(name, c.name)) return c.encoding;
    // Zero could not stand for "unknown", because KVX_StringEncodingMacRoman is 0.
    return KVX_StringEncodingInvalidId;
}

// Takes the first entry that matches, so the order of kCharSets decides the answer: ASCII gives
// "us-ascii", not "ascii". A new alias must go after the canonical name.
std::optional<std::string> KVX_IANACharSetNameFromEncoding(KVX_StringEncoding encoding) {
    for (const CharSet& c : kCharSets)
        if (c.encoding == encoding) return std::string(c.name);
    return std::nullopt;
}

int32_t KVX_classicPortForScheme(std::string_view scheme) {
    if (scheme == KVX_DAVHTTPScheme) return 80;
    if (scheme == KVX_DAVHTTPSScheme) return 443;
    return 0;
}

// Only spaces are repaired inside the text; a tab or line end there is left for the parser to
// refuse. "%" is not touched, so an existing "%20" survives. Text of nothing but white space
// becomes empty and yields no URL.
std::shared_ptr<KVX_URL> KVX_URLWithDirtyString(std::string_view text) {
    size_t start = 0, end = text.size();
    while (start < end && isWhite(static_cast<unsigned char>(text[start]))) ++start;
    while (end > start && isWhite(static_cast<unsigned char>(text[end - 1]))) --end;
    std::string cleaned;
    cleaned.reserve(end - start);
    for (char c : text.substr(start, end - start)) {
        if (c == ' ')
            cleaned += "%20";
        else
            cleaned += c;
    }
    return KVX_URL::URLWithString(cleaned);
}

std::shared_ptr<KVX_URL> KVX_URLWithServerString(std::string_view text) {
    if (auto url = KVX_URLWithDirtyString(text)) return url;
    // What RFC 3986 allows in a path, query and fragment, plus "%" so existing escapes stay.
    auto allowed = [](unsigned char c) {
        // strchr also finds the terminating NUL of its set, so without the test for 0 a zero byte
        // would pass as allowed.
        return isAlnum(c) || (c != 0 && std::strchr("-._~!$&'()*+,;=:@/?#%", c));
    };
    // Trimmed before escaping, since percentEscaped would otherwise turn a trailing line end into
    // "%0A" and make it part of the path.
    size_t start = 0, end = text.size();
    while (start < end && isWhite(static_cast<unsigned char>(text[start]))) ++start;
    while (end > start && isWhite(static_cast<unsigned char>(text[end - 1]))) --end;
    text = text.substr(start, end - start);
    // Stays 0 for a reference without "://", which is then escaped from its first character.
    size_t pathStart = 0;
    if (size_t scheme = text.find("://"); scheme != std::string_view::npos) {
        pathStart = text.find('/', scheme + 3);
        if (pathStart == std::string_view::npos) return nullptr;  // the authority itself is bad
    }
    std::string escaped(text.substr(0, pathStart));
    escaped += percentEscaped(text.substr(pathStart), allowed);
    return KVX_URLWithDirtyString(escaped);
}

// The fragment is left out, as it is not part of a request.
std::optional<std::string> KVX_uri(const KVX_URL& url) {
    const std::optional<std::string>& path = url.rawPath();
    if (!path) return std::nullopt;
    // The raw path of a parsed URL is already escaped; quoting it again would turn "%20" into
    // "%2520" and name another resource.
    if (url.query()) return KVX_format("%@?%@", *path, *url.query());
    return *path;
}

std::shared_ptr<KVX_URL> KVX_URLWithUsername(const std::shared_ptr<KVX_URL>& url,
                                             const std::optional<std::string>& name) {
    if (!url) return nullptr;
    if (!name || name->empty()) return KVX_URLWithoutUsername(url);
    std::string prefix = url->scheme() + "://";
    std::string text = url->absoluteString();
    // True for a relative reference, whose prefix is a bare "://", and for forms such as
    // "mailto:x", which have no authority to put a name in.
    if (text.compare(0, prefix.size(), prefix) != 0) return url;

    // Drop user information already there: two of them would make a URL that does not parse.
    size_t authorityEnd = text.find_first_of("/?#", prefix.size());
    if (authorityEnd == std::string::npos) authorityEnd = text.size();
    size_t at = text.rfind('@', authorityEnd);
    if (at != std::string::npos && at >= prefix.size()) text.erase(prefix.size(), at + 1 - prefix.size());

    // The name must come unescaped, as KVX_URL::user() gives it, because "%" is escaped too. An
    // "@" in it becomes "%40" and cannot end the user information early.
    text.insert(prefix.size(), percentEscaped(*name, keptInUserName) + "@");
    return KVX_URLWithDirtyString(text);
}

std::shared_ptr<KVX_URL> KVX_URLWithoutUsername(const std::shared_ptr<KVX_URL>& url) {
    if (!url || !url->user()) return url;
    // host() comes without brackets, and KVX_URLWithScheme needs them to tell the colons of an
    // IPv6 address from the one before a port.
    std::string host = url->hostIsIPLiteral() ? "[" + url->host() + "]" : url->host();
    return KVX_URLWithScheme(url->scheme(), host, url->port(), KVX_uri(*url));
}

std::shared_ptr<KVX_URL> KVX_URLWithoutPassword(const std::shared_ptr<KVX_URL>& url) {
    if (!url || !url->user()) return url;
    return KVX_URLWithUsername(KVX_URLWithoutUsername(url), url->user());
}

std::shared_ptr<KVX_URL> KVX_URLWithScheme(std::string_view scheme, std::string_view host, int32_t port,
                                           const std::optional<std::string>& uri) {
    if (port < 0 || port > 65535) return nullptr;
    // An unknown scheme has classic port 0, so its port is written out unless it is 0 itself.
    bool omitPort = port == 0 || port == KVX_classicPortForScheme(scheme);
    std::string text;
    if (uri)
        text = omitPort ? KVX_format("%@://%@%@", scheme, host, *uri)
                        : KVX_format("%@://%@:%u%@", scheme, host, port, *uri);
    else
        text = omitPort ? KVX_format("%@://%@/", scheme, host) : KVX_format("%@://%@:%u/", scheme, host, port);
    auto url = KVX_URLWithDirtyString(text);
    if (!url) return nullptr;

    // A host or URI holding "@", ":", "/" or the like would hand the request to another
    // authority than the one asked for.
    std::string_view bare = host;
    // The parsed host has no brackets, so they are stripped for the comparison and their presence
    // is compared separately. The size is tested first because front() and back() need a non-empty
    // view.
    bool bracketed = bare.size() >= 2 && bare.front() == '[' && bare.back() == ']';
    if (bracketed) bare = bare.substr(1, bare.size() - 2);
    // Host "a@b" parses as user "a" on host "b" and is refused; so is the URI ":81/x" with port 0,
    // since the parsed port is 81.
    if (url->scheme() != scheme || url->host() != bare || url->hostIsIPLiteral() != bracketed || url->user() ||
        url->port() != (omitPort ? 0 : port))
        return nullptr;
    return url;
}

std::optional<std::string> _removeUserName(const std::optional<std::string>& path) {
    if (!path) return std::nullopt;
    // Searching from index 1 skips a leading "/": in "/name/Documents/x" the slash found is at 5.
    // An empty path or "/name" has none there.
    size_t slash = path->find('/', 1);
    if (slash == std::string::npos) return path;
    return path->substr(slash);
}
