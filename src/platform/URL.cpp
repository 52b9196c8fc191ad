#include "platform/URL.h"

#include <uriparser/Uri.h>

#include <array>
#include <vector>

namespace {

// Frees a parsed uriparser structure on every path out.
struct ParsedURI {
    UriUriA uri{};
    bool parsed = false;
    ~ParsedURI() {
        if (parsed) uriFreeUriMembersA(&uri);
    }
    bool parse(std::string_view text) {
        const char* error = nullptr;
        parsed = uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &error) == URI_SUCCESS;
        return parsed;
    }
};

// uriparser checks the grammar; this rules out what the grammar never reaches because we
// hand it bytes: controls, DEL, non-ASCII, and a NUL that a C string would end at.
bool onlyURLBytes(std::string_view text) {
    for (unsigned char c : text)
        if (c <= 0x20 || c >= 0x7f) return false;
    return !text.empty();
}

std::string rangeText(const UriTextRangeA& r) {
    if (!r.first || !r.afterLast) return {};
    return std::string(r.first, r.afterLast);
}

// find_first_of for a few characters known when compiling: string_view's calls memchr on
// the set for every character of the text.
template <char... Set>
size_t findFirstOf(std::string_view text, size_t from = 0) {
    for (size_t i = from; i < text.size(); ++i)
        if (((text[i] == Set) || ...)) return i;
    return std::string_view::npos;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The parser has already checked every escape, so each "%" has two hexadecimal digits.
std::string percentDecoded(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

std::shared_ptr<KVX_URL> KVX_URL::URLWithString(std::string_view text) {
    if (!onlyURLBytes(text)) return nullptr;
    ParsedURI p;
    if (!p.parse(text)) return nullptr;
    const UriUriA& u = p.uri;

    auto url = std::shared_ptr<KVX_URL>(new KVX_URL());
    url->text_ = std::string(text);
    url->scheme_ = rangeText(u.scheme);
    url->host_ = rangeText(u.hostText);
    url->hostIsIPLiteral_ = u.hostData.ip6 != nullptr || u.hostData.ipFuture.first != nullptr;

    // The grammar allows any run of digits; no socket takes more than 16 bits.
    for (char c : rangeText(u.portText)) {
        url->port_ = url->port_ * 10 + (c - '0');
        if (url->port_ > 65535) return nullptr;
    }

    if (u.userInfo.first) {
        std::string_view info(u.userInfo.first, static_cast<size_t>(u.userInfo.afterLast - u.userInfo.first));
        size_t colon = info.find(':');
        url->user_ = percentDecoded(info.substr(0, colon));
        if (colon != std::string_view::npos) url->password_ = percentDecoded(info.substr(colon + 1));
    }

    // The path, query and fragment are cut from the text itself so that they stay exactly as
    // written; the parser only told us the text is well formed. None of the parts before the
    // path can hold "/", "?" or "#", so the first of those after the authority starts the path.
    size_t pos = u.scheme.first ? static_cast<size_t>(u.scheme.afterLast - text.data()) + 1 : 0;
    if (text.substr(pos, 2) == "//") {
        pos = findFirstOf<'/', '?', '#'>(text, pos + 2);
        if (pos == std::string_view::npos) pos = text.size();
    }
    size_t pathEnd = findFirstOf<'?', '#'>(text, pos);
    if (pathEnd == std::string_view::npos) pathEnd = text.size();
    if (pathEnd > pos) url->path_ = std::string(text.substr(pos, pathEnd - pos));
    size_t hash = text.find('#', pathEnd);
    if (pathEnd < text.size() && text[pathEnd] == '?') {
        size_t queryEnd = hash == std::string_view::npos ? text.size() : hash;
        url->query_ = std::string(text.substr(pathEnd + 1, queryEnd - pathEnd - 1));
    }
    if (hash != std::string_view::npos) url->fragment_ = std::string(text.substr(hash + 1));
    return url;
}

namespace {

// pchar of RFC 3986 (escapes apart), with "/" and "?", which a path, query and fragment share.
constexpr std::array<bool, 256> kPathQueryChars = [] {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
    for (unsigned char c : std::string_view("-._~!$&'()*+,;=:@/?")) table[c] = true;
    return table;
}();

// "/" then path, query and fragment characters, escapes of two hexadecimal digits, one "#" at most.
bool isAbsolutePathReference(std::string_view reference) {
    if (!reference.starts_with('/')) return false;
    bool fragment = false;
    for (size_t i = 0; i < reference.size(); ++i) {
        const auto c = static_cast<unsigned char>(reference[i]);
        if (kPathQueryChars[c]) continue;
        if (c == '%' && i + 2 < reference.size() && hexValue(reference[i + 1]) >= 0 && hexValue(reference[i + 2]) >= 0) {
            i += 2;
            continue;
        }
        if (c != '#' || fragment) return false;
        fragment = true;
    }
    return true;
}

}  // namespace

// Every request of a session asks for its origin followed by a path: parsing the whole text
// again costs more than the rest of building the request's message.
std::shared_ptr<KVX_URL> KVX_URL::URLWithPathOnOrigin(const KVX_URL& origin, std::string_view reference) {
    if (!origin.isAbsolute() || origin.host_.empty() || origin.user_ || origin.query_ || origin.fragment_ ||
        (origin.path_ && *origin.path_ != "/") || !isAbsolutePathReference(reference))
        return nullptr;
    std::string_view prefix = origin.text_;
    if (prefix.ends_with('/')) prefix.remove_suffix(1);
    const size_t authority = origin.scheme_.size() + 3;
    if (prefix.substr(origin.scheme_.size(), 3) != "://" ||
        findFirstOf<'/', '?', '#'>(prefix, authority) != std::string_view::npos)
        return nullptr;

    auto url = std::shared_ptr<KVX_URL>(new KVX_URL());
    url->text_.reserve(prefix.size() + reference.size());
    url->text_.append(prefix).append(reference);
    url->scheme_ = origin.scheme_;
    url->host_ = origin.host_;
    url->hostIsIPLiteral_ = origin.hostIsIPLiteral_;
    url->port_ = origin.port_;
    // Cut as URLWithString cuts them: the path to the first "?" or "#", the query to the "#".
    size_t pathEnd = findFirstOf<'?', '#'>(reference);
    if (pathEnd == std::string_view::npos) pathEnd = reference.size();
    url->path_ = std::string(reference.substr(0, pathEnd));
    size_t hash = reference.find('#', pathEnd);
    if (pathEnd < reference.size() && reference[pathEnd] == '?') {
        size_t queryEnd = hash == std::string_view::npos ? reference.size() : hash;
        url->query_ = std::string(reference.substr(pathEnd + 1, queryEnd - pathEnd - 1));
    }
    if (hash != std::string_view::npos) url->fragment_ = std::string(reference.substr(hash + 1));
    return url;
}

std::shared_ptr<KVX_URL> KVX_URL::URLWithString(std::string_view text, const KVX_URL& base) {
    if (!base.isAbsolute() || !onlyURLBytes(text)) return nullptr;
    ParsedURI reference, baseURI;
    if (!reference.parse(text) || !baseURI.parse(base.text_)) return nullptr;

    // The resolved structure points into both inputs, so it is written out before they go.
    ParsedURI resolved;
    // On failure uriparser has already released the result.
    if (uriAddBaseUriExA(&resolved.uri, &reference.uri, &baseURI.uri, URI_RESOLVE_STRICTLY) != URI_SUCCESS)
        return nullptr;
    resolved.parsed = true;
    int length = 0;
    if (uriToStringCharsRequiredA(&resolved.uri, &length) != URI_SUCCESS) return nullptr;
    std::vector<char> buffer(static_cast<size_t>(length) + 1);
    int written = 0;
    if (uriToStringA(buffer.data(), &resolved.uri, length + 1, &written) != URI_SUCCESS) return nullptr;
    return URLWithString(std::string_view(buffer.data()));
}
