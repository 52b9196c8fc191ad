// The URL type, over uriparser (RFC 3986).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Object.h"

// An immutable, parsed URL reference. Parsing is strict: a string that holds a
// character which may not stand in a URL (a space, a double quote, a control,
// non-ASCII, a malformed percent escape) yields no URL, and so does the empty string.
class KVX_URL : public KVX_Object {
public:
    [[nodiscard]] static std::shared_ptr<KVX_URL> URLWithString(std::string_view text);
    // Resolves a reference against an absolute base (RFC 3986 section 5, strict mode); none when
    // the reference does not parse or the base has no scheme. Used for relative Location headers.
    [[nodiscard]] static std::shared_ptr<KVX_URL> URLWithString(std::string_view text, const KVX_URL& base);
    // The URL that URLWithString(text of origin without its final "/" + reference) makes, made
    // without parsing the authority again: origin must be an absolute URL with an authority and
    // neither user information, query nor fragment, and a path of "/" at most; reference an
    // absolute path, with a query and fragment or not, in the characters of RFC 3986 with
    // well-formed escapes. None when either is anything else (the caller then parses).
    [[nodiscard]] static std::shared_ptr<KVX_URL> URLWithPathOnOrigin(const KVX_URL& origin, std::string_view reference);

    const std::string& absoluteString() const { return text_; }
    // As written; empty for a relative reference.
    const std::string& scheme() const { return scheme_; }
    // Percent escapes decoded; none when absent.
    const std::optional<std::string>& user() const { return user_; }
    const std::optional<std::string>& password() const { return password_; }
    // As written, without the brackets of an IPv6 literal; empty when absent.
    const std::string& host() const { return host_; }
    // True when the host was written in brackets (an IPv6 or future IP literal), so that
    // whoever puts host() back into a URL knows to bracket it again.
    bool hostIsIPLiteral() const { return hostIsIPLiteral_; }
    // 0 when absent; a port above 65535 makes the whole URL invalid.
    int port() const { return port_; }
    // The path exactly as written (escapes kept, leading "/" kept); none when empty.
    const std::optional<std::string>& rawPath() const { return path_; }
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }
    bool isAbsolute() const { return !scheme_.empty(); }

    std::string description() const override { return text_; }
    bool isEqual(const KVX_URL& other) const { return text_ == other.text_; }

private:
    KVX_URL() = default;
    std::string text_, scheme_, host_;
    std::optional<std::string> user_, password_, path_, query_, fragment_;
    int port_ = 0;
    bool hostIsIPLiteral_ = false;
};
