/*
 * Keeps a message head as one ordered list of name and value pairs and searches it from the front,
 * so repeated fields, their order and their spelling survive. Messages start in one of the two
 * factories, and isRequest_, set by the request factory alone, later selects what description
 * prints. Lookups and replacement share KVX_headerNameEquals. Storing a field does not check its
 * name; KVX_isHTTPToken is a separate test.
 */
#include "platform/HTTPMessage.h"

#include <strings.h>

#include <array>

#include "platform/Format.h"

bool KVX_headerNameEquals(std::string_view a, std::string_view b) {
    // Sizes must match first: string views need not end in NUL, and strncasecmp gets one length
    // for both.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

// tchar of RFC 9110 by byte: every header name of every message, sent and received, is checked.
constexpr std::array<bool, 256> kTokenChars = [] {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    // Fills both cases in one pass: 'c' - 'a' + 'A' is 'C'.
    for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
    for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) table[c] = true;
    return table;
}();

}  // namespace

bool KVX_isHTTPToken(std::string_view text) {
    if (text.empty()) return false;
    // Unsigned, so byte 0xE9 indexes entry 233 (false) instead of a negative one.
    for (unsigned char c : text)
        if (!kTokenChars[c]) return false;
    return true;
}

std::shared_ptr<KVX_HTTPMessage> KVX_HTTPMessage::requestWithMethod(std::string method, std::shared_ptr<KVX_URL> url) {
    // The null test must stay first, as the others dereference url.
    if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->host().empty()) return nullptr;
    // std::make_shared could not reach the private constructor.
    std::shared_ptr<KVX_HTTPMessage> m(new KVX_HTTPMessage());
    m->isRequest_ = true;
    m->method_ = std::move(method);
    m->url_ = std::move(url);
    return m;
}

std::shared_ptr<KVX_HTTPMessage> KVX_HTTPMessage::responseWithStatus(int statusCode, std::string statusLine,
                                                                   std::string version) {
    std::shared_ptr<KVX_HTTPMessage> m(new KVX_HTTPMessage());
    m->statusCode_ = statusCode;
    m->statusLine_ = std::move(statusLine);
    m->version_ = std::move(version);
    return m;
}

void KVX_HTTPMessage::setHeaderField(std::string_view name, std::optional<std::string> value) {
    // The first match keeps its place and spelling, later ones go: setting "a" to 9 in A:1, b:2,
    // a:3 leaves A:9, b:2.
    auto it = fields_.begin();
    bool replaced = false;
    while (it != fields_.end()) {
        if (!KVX_headerNameEquals(it->first, name)) {
            ++it;
        } else if (value && !replaced) {
            it->second = *value;
            replaced = true;
            ++it;
        } else {
            // erase invalidates the iterator and returns the next element, so this branch must not
            // advance.
            it = fields_.erase(it);
        }
    }
    if (value && !replaced) fields_.emplace_back(std::string(name), std::move(*value));
}

void KVX_HTTPMessage::addHeaderField(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

void KVX_HTTPMessage::addHeaderFields(HeaderFields fields) {
    if (fields_.empty()) {
        fields_ = std::move(fields);
        return;
    }
    // Reserving first limits the append to one reallocation.
    fields_.reserve(fields_.size() + fields.size());
    for (auto& field : fields) fields_.push_back(std::move(field));
}

std::optional<std::string> KVX_HTTPMessage::headerField(std::string_view name) const {
    for (auto& [n, v] : fields_)
        if (KVX_headerNameEquals(n, name)) return v;
    return std::nullopt;
}

std::vector<std::string> KVX_HTTPMessage::headerFieldValues(std::string_view name) const {
    std::vector<std::string> values;
    for (auto& [n, v] : fields_)
        if (KVX_headerNameEquals(n, name)) values.push_back(v);
    return values;
}

std::string KVX_HTTPMessage::description() const {
    if (isRequest_) return KVX_format("<%@ %p: %@ %@>", className(), this, method_, url_);
    return KVX_format("<%@ %p: %@>", className(), this, statusLine_);
}
