// HTTP request and response messages (heads only; bodies travel through streams).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Object.h"
#include "platform/URL.h"

// Header names compare without regard to case and keep the case they were given.
// Not safe for use from several threads at once.
class KVX_HTTPMessage : public KVX_Object {
public:
    using HeaderFields = std::vector<std::pair<std::string, std::string>>;

    // An HTTP/1.1 request; none when the URL is none or not an absolute http or https URL.
    [[nodiscard]] static std::shared_ptr<KVX_HTTPMessage> requestWithMethod(std::string method,
                                                                          std::shared_ptr<KVX_URL> url);
    // A response head as received: status code, the whole status line, the version ("HTTP/1.1").
    [[nodiscard]] static std::shared_ptr<KVX_HTTPMessage> responseWithStatus(int statusCode, std::string statusLine,
                                                                           std::string version = "HTTP/1.1");

    bool isRequest() const { return isRequest_; }
    const std::string& method() const { return method_; }
    const std::shared_ptr<KVX_URL>& url() const { return url_; }
    void setURL(std::shared_ptr<KVX_URL> url) { url_ = std::move(url); }
    int statusCode() const { return statusCode_; }
    const std::string& statusLine() const { return statusLine_; }
    const std::string& version() const { return version_; }

    // Replaces every field of that name (a later value wins); none removes them.
    void setHeaderField(std::string_view name, std::optional<std::string> value);
    // Appends a field even when one of that name exists (responses repeat some, WWW-Authenticate say).
    void addHeaderField(std::string name, std::string value);
    // Appends them all, in order; the vector itself becomes the message's when it has none yet.
    void addHeaderFields(HeaderFields fields);
    // The first field of that name.
    std::optional<std::string> headerField(std::string_view name) const;
    // Every field of that name, in order.
    std::vector<std::string> headerFieldValues(std::string_view name) const;
    const HeaderFields& allHeaderFields() const { return fields_; }

    std::string description() const override;

private:
    KVX_HTTPMessage() = default;
    bool isRequest_ = false;
    std::string method_, statusLine_, version_ = "HTTP/1.1";
    std::shared_ptr<KVX_URL> url_;
    int statusCode_ = 0;
    HeaderFields fields_;
};

// Case-insensitive ASCII comparison of header names.
bool KVX_headerNameEquals(std::string_view a, std::string_view b);
// Whether the text is an RFC 9110 token (a method or a header field name): not empty, and
// only letters, digits and !#$%&'*+-.^_`|~.
bool KVX_isHTTPToken(std::string_view text);
