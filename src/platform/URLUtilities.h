// Stateless helpers on strings, URLs and dictionaries shared by the WebDAV client and the
// member-service layer: XML escaping, percent quoting, Content-Type analysis, character-set
// names, URL cleaning and rebuilding.
//
// Every function may be called from any thread at the same time; none keeps state between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/URL.h"
#include "platform/Value.h"

extern const char* const KVX_DAVHTTPScheme;   // "http"
extern const char* const KVX_DAVHTTPSScheme;  // "https"

// Keys of KVX_mimeAnalysis's dictionary; each constant's value is its own name.
extern const char* const KVX_DAVMimeTypeMajorInfo;   // string, "text"; when a major type was read
extern const char* const KVX_DAVMimeTypeMinorInfo;   // string, "xml"; when a minor type was read
extern const char* const KVX_DAVMimeTypeInfo;        // string, "text/xml"; when both were read
extern const char* const KVX_DAVStringEncodingInfo;  // integer, a KVX_StringEncoding; when a charset was read

// Names a text encoding. The values are those of the platform's string conversions, so they can
// be stored and exchanged as plain numbers.
using KVX_StringEncoding = uint32_t;
inline constexpr KVX_StringEncoding KVX_StringEncodingUTF8 = 0x08000100;
inline constexpr KVX_StringEncoding KVX_StringEncodingASCII = 0x0600;
inline constexpr KVX_StringEncoding KVX_StringEncodingISOLatin1 = 0x0201;
inline constexpr KVX_StringEncoding KVX_StringEncodingISOLatin2 = 0x0202;
inline constexpr KVX_StringEncoding KVX_StringEncodingISOLatin9 = 0x020F;
inline constexpr KVX_StringEncoding KVX_StringEncodingWindowsLatin1 = 0x0500;
inline constexpr KVX_StringEncoding KVX_StringEncodingMacRoman = 0;
inline constexpr KVX_StringEncoding KVX_StringEncodingUTF16 = 0x0100;
inline constexpr KVX_StringEncoding KVX_StringEncodingUTF16BE = 0x10000100;
inline constexpr KVX_StringEncoding KVX_StringEncodingUTF16LE = 0x14000100;
inline constexpr KVX_StringEncoding KVX_StringEncodingUTF32 = 0x0c000100;
inline constexpr KVX_StringEncoding KVX_StringEncodingShiftJIS = 0x0A01;
inline constexpr KVX_StringEncoding KVX_StringEncodingEUCJP = 0x0920;
inline constexpr KVX_StringEncoding KVX_StringEncodingISO2022JP = 0x0820;
// "No valid encoding": what an unknown character-set name maps to.
inline constexpr KVX_StringEncoding KVX_StringEncodingInvalidId = 0xffffffffu;

// True when the dictionary holds a value for the key.
bool KVX_hasKey(const KVX_Dictionary& dict, std::string_view key);

// "&", "<", ">" and the double quote replaced by their entities; everything else, the apostrophe
// and white space included, copied unchanged.
std::string KVX_stringByXMLQuoting(std::string_view s);

// Percent-escapes, as UTF-8 bytes with upper-case hexadecimal digits, every byte RFC 2396 does
// not allow in a URL (controls, space, non-ASCII, "<>#%\"{}|\\^[]`") and "?" and "&" too.
// Letters, digits, "-_.!~*'()" and ";/:@=+$," stay. A "%" already present is escaped again.
// Never fails: bytes that are not valid UTF-8 are escaped one by one like any other.
std::string KVX_stringByURLQuoting(std::string_view s);

// Decodes every "%XX" escape; the input unchanged when an escape is malformed or the decoded
// bytes are not valid UTF-8.
std::string KVX_stringByURLUnquoting(std::string_view s);

// Splits a Content-Type value ("text/xml; charset=\"utf-8\"") into the KVX_DAVMimeType…Info keys
// and, for a charset parameter with a value, KVX_DAVStringEncodingInfo (the last one wins; an
// unknown name stores KVX_StringEncodingInvalidId). Tokens are read without surrounding white
// space. Never fails: keys of the parts that could not be read are absent.
KVX_Dictionary KVX_mimeAnalysis(std::string_view contentType);

// IANA character-set name, matched without regard to case (aliases such as "latin1" included),
// to its encoding; KVX_StringEncodingInvalidId for an unknown name.
KVX_StringEncoding KVX_encodingForIANACharSetName(std::string_view name);
// The canonical lower-case IANA name ("utf-8", "iso-8859-1"); none for an unknown encoding.
std::optional<std::string> KVX_IANACharSetNameFromEncoding(KVX_StringEncoding encoding);

// 80 for exactly "http", 443 for exactly "https" (case-sensitive), 0 for any other scheme.
int32_t KVX_classicPortForScheme(std::string_view scheme);

// Trims white space and line ends at both ends, turns every space into "%20" and parses the
// rest strictly; none when any other character that may not stand in a URL remains.
[[nodiscard]] std::shared_ptr<KVX_URL> KVX_URLWithDirtyString(std::string_view text);

// For a URL that a server wrote (a multistatus href): KVX_URLWithDirtyString, and when that
// refuses the text, the same again with every character a URL may not hold escaped after the
// authority (servers send "[b].txt" or non-ASCII names raw). "%" is kept, so escapes stay.
[[nodiscard]] std::shared_ptr<KVX_URL> KVX_URLWithServerString(std::string_view text);

// The request URI: the raw path as written (still escaped), plus "?" and the query when there is
// one; none when the URL has no path. The path is never escaped a second time.
std::optional<std::string> KVX_uri(const KVX_URL& url);

// The URL with the user name put in after "scheme://", escaped like KVX_stringByURLQuoting plus
// "@", "/", ":" (and "&" left alone). User information already in the URL is replaced, so the
// result carries exactly that name. None or an empty name gives KVX_URLWithoutUsername. A URL
// whose text does not begin with "scheme://" is returned unchanged; none when the result does
// not parse.
[[nodiscard]] std::shared_ptr<KVX_URL> KVX_URLWithUsername(const std::shared_ptr<KVX_URL>& url,
                                                           const std::optional<std::string>& name);
// The URL rebuilt from scheme, host, port and request URI: user name, password and fragment are
// gone. A URL without a user name is returned as it is. An IP-literal host keeps its brackets.
[[nodiscard]] std::shared_ptr<KVX_URL> KVX_URLWithoutUsername(const std::shared_ptr<KVX_URL>& url);
// Keeps the user name and drops the password; a URL without a user name is returned as it is.
[[nodiscard]] std::shared_ptr<KVX_URL> KVX_URLWithoutPassword(const std::shared_ptr<KVX_URL>& url);

// "scheme://host[:port]uri", or "scheme://host[:port]/" without a URI, cleaned by
// KVX_URLWithDirtyString. The port is left out when it is 0 or the scheme's classic port. The
// host is inserted as given (an IPv6 literal must come bracketed); the URI unchanged, and it is
// expected to begin with "/". None when the port is outside 0…65535 or when the text does not
// parse back to that same host and port (a host or URI that would move the authority elsewhere).
[[nodiscard]] std::shared_ptr<KVX_URL> KVX_URLWithScheme(std::string_view scheme, std::string_view host,
                                                         int32_t port, const std::optional<std::string>& uri);

// Drops the first component of an online-disk path ("/name/Documents/x" gives "/Documents/x"):
// the text from the first "/" at index 1 or later; the path unchanged when there is none.
std::optional<std::string> _removeUserName(const std::optional<std::string>& path);
