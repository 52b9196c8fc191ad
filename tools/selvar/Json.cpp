/*
 * Builds a tree of variant values and writes it as indented JSON text. set and push change a
 * container in place and return it, so calls can be chained. dump starts a recursion in which
 * every value appends to one shared output string, with the depth passed down as the indent. Keys
 * and string values take the same quoting path as jsonQuoted, which checks each non-ASCII sequence
 * before copying it.
 */
#include "Json.h"

#include <cmath>
#include <cstdio>

// Does nothing unless the value is already an object: a default-made Json is null and stays null,
// so start from Json::object(). A repeated key keeps its first position and takes the new value.
// The search is linear, which suits small objects.
Json& Json::set(std::string key, Json value) {
    auto* members = std::get_if<Members>(&_value);
    if (!members) return *this;
    for (auto& [name, existing] : *members) {
        if (name == key) {
            existing = std::move(value);
            return *this;
        }
    }
    members->emplace_back(std::move(key), std::move(value));
    return *this;
}

// On anything but an array the value is dropped without a sign.
Json& Json::push(Json value) {
    if (auto* elements = std::get_if<Elements>(&_value)) elements->push_back(std::move(value));
    return *this;
}

namespace {

// Length of the UTF-8 sequence starting at i, or 0 when it is not a valid one.
size_t utf8Length(std::string_view s, size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // The leading bits give the length: 0xC3 >> 5 is 0x6, so two bytes; 0xE2 >> 4 is 0xe, so
    // three. A stray continuation byte such as 0x80 matches none and gives 0.
    size_t n = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xe ? 3 : (b0 >> 3) == 0x1e ? 4 : 0;
    // Must come before the loop, which reads up to s[i + n - 1]. The caller guarantees that i
    // itself is in range.
    if (n == 0 || i + n > s.size()) return 0;
    // Keeps the payload bits of the first byte; each later byte adds six. C3 A9 starts as 0x03 and
    // becomes (0x03 << 6) | 0x29 = 0xE9.
    uint32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1f) : n == 3 ? (b0 & 0x0f) : (b0 & 0x07);
    for (size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b >> 6) != 0x2) return 0;
        cp = (cp << 6) | (b & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return n;
}

void appendQuoted(std::string& out, std::string_view s) {
    out += '"';
    for (size_t i = 0; i < s.size();) {
        // Where char is signed, bytes from 0x80 up would be negative and be taken for control
        // characters without this cast.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c < 0x20 || c == 0x7f) {
                        char buf[8];
                        std::snprintf(buf, sizeof buf, "\\u%04x", c);
                        out += buf;
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        size_t n = utf8Length(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD
            // Skips one byte only, so a good character after a broken lead survives: C3 41 becomes
            // U+FFFD followed by A.
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    out += '"';
}

void newline(std::string& out, int indent) {
    out += '\n';
    out.append(static_cast<size_t>(indent) * 2, ' ');
}

}  // namespace

std::string jsonQuoted(std::string_view text) {
    std::string out;
    appendQuoted(out, text);
    return out;
}

// indent is the level of the value itself: its members go one level deeper and its closing bracket
// returns to it. The opening bracket is written where the text stands, after the key or the line's
// indent.
void Json::_write(std::string& out, int indent) const {
    if (std::holds_alternative<std::monostate>(_value)) {
        out += "null";
    } else if (auto* b = std::get_if<bool>(&_value)) {
        out += *b ? "true" : "false";
    } else if (auto* i = std::get_if<int64_t>(&_value)) {
        out += std::to_string(*i);
    } else if (auto* d = std::get_if<double>(&_value)) {
        // JSON has no notation for NaN or infinity.
        if (!std::isfinite(*d)) {
            out += "null";
        } else {
            char buf[32];
            // Six significant digits: 1234567.0 is written as 1.23457e+06. A number that needs all
            // its digits belongs in an int64_t.
            std::snprintf(buf, sizeof buf, "%.6g", *d);
            out += buf;
        }
    } else if (auto* s = std::get_if<std::string>(&_value)) {
        appendQuoted(out, *s);
    } else if (auto* members = std::get_if<Members>(&_value)) {
        if (members->empty()) {
            out += "{}";
            return;
        }
        out += '{';
        bool first = true;
        for (const auto& [key, value] : *members) {
            if (!first) out += ',';
            first = false;
            newline(out, indent + 1);
            appendQuoted(out, key);
            out += ": ";
            value._write(out, indent + 1);
        }
        newline(out, indent);
        out += '}';
    } else if (auto* elements = std::get_if<Elements>(&_value)) {
        if (elements->empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& value : *elements) {
            if (!first) out += ',';
            first = false;
            newline(out, indent + 1);
            value._write(out, indent + 1);
        }
        newline(out, indent);
        out += ']';
    }
}

std::string Json::dump() const {
    std::string out;
    _write(out, 0);
    return out;
}
