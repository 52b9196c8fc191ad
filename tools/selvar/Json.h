// The one JSON document --json prints: a small value tree and its writer. Object members keep
// the order they were set in, so documents read the same every time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

class Json {
public:
    using Members = std::vector<std::pair<std::string, Json>>;
    using Elements = std::vector<Json>;

    Json() = default;  // null
    Json(std::nullptr_t) {}
    Json(bool value) : _value(value) {}
    Json(int value) : _value(static_cast<int64_t>(value)) {}
    Json(int64_t value) : _value(value) {}
    Json(uint32_t value) : _value(static_cast<int64_t>(value)) {}
    Json(uint64_t value) : _value(static_cast<int64_t>(value)) {}
    Json(double value) : _value(value) {}
    Json(const char* text) : _value(std::string(text)) {}
    Json(std::string text) : _value(std::move(text)) {}
    Json(std::string_view text) : _value(std::string(text)) {}

    static Json object() { return Json(Members{}); }
    static Json array() { return Json(Elements{}); }

    // On an object: sets the member (replacing one of the same key). Returns *this.
    Json& set(std::string key, Json value);
    // On an array: appends.
    Json& push(Json value);
    bool isNull() const { return std::holds_alternative<std::monostate>(_value); }

    // Indented by two spaces, ending without a line end. Strings are written as UTF-8 with the
    // required escapes; bytes that are not UTF-8 become U+FFFD.
    std::string dump() const;

private:
    explicit Json(Members members) : _value(std::move(members)) {}
    explicit Json(Elements elements) : _value(std::move(elements)) {}
    void _write(std::string& out, int indent) const;

    std::variant<std::monostate, bool, int64_t, double, std::string, Members, Elements> _value;
};

// The text as a JSON string literal, quotes included.
std::string jsonQuoted(std::string_view text);
