// Reads one JSON document into flat "path = value" pairs ("results[0].status" = "200",
// strings without their quotes), failing on anything but exactly one well-formed document:
// that is what selvar's --json promises scripts.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "SelvarProcess.h"

namespace kvxtest {

class FlatJson {
public:
    // None unless the text is one JSON value with nothing but white space around it.
    static std::optional<std::map<std::string, std::string>> parse(std::string_view text) {
        FlatJson p(text);
        p.blanks();
        if (!p.value("")) return std::nullopt;
        p.blanks();
        if (p._pos != text.size()) return std::nullopt;
        return p._values;
    }

private:
    explicit FlatJson(std::string_view text) : _text(text) {}

    void blanks() {
        while (_pos < _text.size() && std::isspace(static_cast<unsigned char>(_text[_pos]))) ++_pos;
    }
    bool eat(char c) {
        blanks();
        if (_pos < _text.size() && _text[_pos] == c) {
            ++_pos;
            return true;
        }
        return false;
    }
    bool string(std::string& out) {
        if (!eat('"')) return false;
        while (_pos < _text.size()) {
            char c = _text[_pos++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (_pos >= _text.size()) return false;
            char e = _text[_pos++];
            switch (e) {
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'u':
                    if (_pos + 4 > _text.size()) return false;
                    out += "\\u" + std::string(_text.substr(_pos, 4));  // kept escaped: enough for tests
                    _pos += 4;
                    break;
                case '"': case '\\': case '/': out += e; break;
                default: return false;
            }
        }
        return false;
    }
    bool value(const std::string& path) {
        blanks();
        if (_pos >= _text.size()) return false;
        const char c = _text[_pos];
        if (c == '{') {
            ++_pos;
            _values[path] = "{}";
            if (eat('}')) return true;
            do {
                std::string key;
                blanks();
                if (!string(key) || !eat(':') || !value(path.empty() ? key : path + "." + key)) return false;
            } while (eat(','));
            return eat('}');
        }
        if (c == '[') {
            ++_pos;
            _values[path] = "[]";
            if (eat(']')) return true;
            int i = 0;
            do {
                if (!value(path + "[" + std::to_string(i++) + "]")) return false;
            } while (eat(','));
            _values[path + ".length"] = std::to_string(i);
            return eat(']');
        }
        if (c == '"') {
            std::string s;
            if (!string(s)) return false;
            _values[path] = s;
            return true;
        }
        size_t start = _pos;
        while (_pos < _text.size() && (std::isalnum(static_cast<unsigned char>(_text[_pos])) || _text[_pos] == '-' ||
                                       _text[_pos] == '+' || _text[_pos] == '.'))
            ++_pos;
        std::string word(_text.substr(start, _pos - start));
        if (word.empty()) return false;
        if (word != "true" && word != "false" && word != "null" &&
            !(std::isdigit(static_cast<unsigned char>(word[0])) || word[0] == '-'))
            return false;
        _values[path] = word;
        return true;
    }

    std::string_view _text;
    size_t _pos = 0;
    std::map<std::string, std::string> _values;
};

// The --json document of a selvar run that was to end with expectedExit: its exit code, one
// document, and its "exit" and "ok" checked (not fatally); empty when it is no document.
inline std::map<std::string, std::string> jsonDocument(const SelvarResult& r, int expectedExit) {
    EXPECT_EQ(r.exit, expectedExit) << r.text();
    auto doc = FlatJson::parse(r.out);
    EXPECT_TRUE(doc) << "not one JSON document:\n" << r.text();
    if (!doc) return {};
    EXPECT_EQ((*doc)["exit"], std::to_string(expectedExit));
    EXPECT_EQ((*doc)["ok"], expectedExit == 0 ? "true" : "false");
    return *doc;
}

}  // namespace kvxtest
