/*
 * Reads, prints, compares and orders values held in a tagged variant, and looks up and edits the
 * dictionaries made of them. The typed accessors test the variant's tag, and the numeric readings,
 * printing and comparisons build on them. Printing recurses between values and dictionaries,
 * passing the indentation level down. Data, arrays and dictionaries are compared through their
 * shared pointers, because the variant's own operators would compare addresses.
 */
#include "platform/Value.h"

#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdio>

KVX_Value::KVX_Value(const char* s) {
    // A null pointer leaves the value as none; building a std::string from it would be undefined.
    if (s) v_ = std::string(s);
}
KVX_Value::KVX_Value(std::shared_ptr<const KVX_Data> d) {
    // Null gives none rather than type Data, because printing and comparing dereference data()
    // without a check.
    if (d) v_ = std::move(d);
}
KVX_Value::KVX_Value(Array a) : v_(std::make_shared<const Array>(std::move(a))) {}
KVX_Value::KVX_Value(KVX_Dictionary d) : v_(std::make_shared<const KVX_Dictionary>(std::move(d))) {}

std::shared_ptr<const KVX_Data> KVX_Value::data() const {
    auto p = std::get_if<std::shared_ptr<const KVX_Data>>(&v_);
    return p ? *p : nullptr;
}
// The pointer is borrowed from the shared array and is valid while some value still holds that
// array.
const KVX_Value::Array* KVX_Value::array() const {
    auto p = std::get_if<std::shared_ptr<const Array>>(&v_);
    return p ? p->get() : nullptr;
}
const KVX_Dictionary* KVX_Value::dictionary() const {
    auto p = std::get_if<std::shared_ptr<const KVX_Dictionary>>(&v_);
    return p ? p->get() : nullptr;
}
std::shared_ptr<KVX_Object> KVX_Value::object() const {
    auto p = std::get_if<std::shared_ptr<KVX_Object>>(&v_);
    return p ? *p : nullptr;
}

// Strings are not parsed, so "1" reads as false.
bool KVX_Value::boolValue() const {
    if (auto b = boolean()) return *b;
    if (auto i = integer()) return *i != 0;
    if (auto d = real()) return *d != 0;
    return false;
}
int64_t KVX_Value::integerValue() const {
    if (auto b = boolean()) return *b;
    if (auto i = integer()) return *i;
    // The cast drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2.
    if (auto d = real()) return static_cast<int64_t>(*d);
    return 0;
}
double KVX_Value::doubleValue() const {
    if (auto b = boolean()) return *b;
    // Integers beyond 2^53 in size may be rounded, since a double cannot hold each of them
    // exactly.
    if (auto i = integer()) return static_cast<double>(*i);
    if (auto d = real()) return *d;
    return 0;
}
std::string KVX_Value::stringValue() const {
    auto s = string();
    return s ? *s : std::string();
}

// A string is written bare when it is a plain word, as the property-list text form does.
static std::string quotedIfNeeded(const std::string& s) {
    // An empty string starts as not plain, so it prints as a visible pair of quotes.
    bool plain = !s.empty();
    // The bytes are read as unsigned because isalnum is undefined for negative values other than
    // EOF.
    for (unsigned char c : s)
        if (!(std::isalnum(c) || c == '_' || c == '.' || c == '$' || c == '/' || c == ':' || c == '-')) plain = false;
    if (plain) return s;
    std::string out = "\"";
    for (char c : s) {
        // A quote or backslash gets a backslash before it, so the text a"b is written as "a\"b".
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    out += '"';
    return out;
}

static std::string indent(int level) { return std::string(4 * level, ' '); }

// Whole numbers in plain decimal; anything else in the shortest form that reads back as
// the same double, so 0.1 prints as "0.1" rather than "0.10000000000000001".
static std::string numberText(double d) {
    char buf[64];
    // Below 1e15 a double holds whole numbers exactly, so "%.0f" loses nothing: 3.0 prints as 3.
    // Larger ones go to to_chars, where 1e20 prints as 1e+20.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) {
        std::snprintf(buf, sizeof buf, "%.0f", d);
        return buf;
    }
    auto end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general).ptr;
    return std::string(buf, end);
}

std::string KVX_Value::description() const {
    // Just the outermost string skips quoting: a b prints bare on its own, but as "a b" inside an
    // array or dictionary.
    if (auto s = string()) return *s;
    return descriptionIndented(0);
}

std::string KVX_Value::descriptionIndented(int level) const {
    switch (type()) {
    case Type::None: return "(null)";
    case Type::Bool: return *boolean() ? "1" : "0";
    case Type::Integer: return std::to_string(*integer());
    case Type::Real: return numberText(*real());
    case Type::String: return quotedIfNeeded(*string());
    case Type::Data: return data()->description();
    case Type::Date: return date()->description();
    case Type::Dictionary: return dictionary()->descriptionIndented(level);
    case Type::Object: return object()->description();
    case Type::Array: {
        const Array& a = *array();
        if (a.empty()) return "(\n" + indent(level) + ")";
        std::string out = "(\n";
        for (size_t i = 0; i < a.size(); ++i) {
            // Elements sit one level deeper than the brackets, and the caller has already indented
            // the opening one. At level 0 the element lines start with four spaces and the closing
            // bracket with none.
            out += indent(level + 1) + a[i].descriptionIndented(level + 1);
            out += (i + 1 < a.size()) ? ",\n" : "\n";
        }
        return out + indent(level) + ")";
    }
    }
    return {};
}

bool KVX_Value::operator==(const KVX_Value& o) const {
    // No numeric conversion takes place, so integer 1 and real 1.0 are unequal.
    if (type() != o.type()) return false;
    switch (type()) {
    case Type::Data: return data()->isEqualToData(*o.data());
    case Type::Array: return *array() == *o.array();
    case Type::Dictionary: return *dictionary() == *o.dictionary();
    default: return v_ == o.v_;
    }
}

bool KVX_Value::operator<(const KVX_Value& o) const {
    // Types rank in the order of the Type enumerators, so integer 5 sorts before real 1.0.
    if (type() != o.type()) return type() < o.type();
    switch (type()) {
    case Type::Real: {
        // NaN would make "<" no strict weak order (and a map keyed by it undefined); sort it last.
        double a = *real(), b = *o.real();
        // True just when the left side is a number and the right is NaN. Two NaNs are therefore
        // equivalent, and act as one map key.
        if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);
        return a < b;
    }
    case Type::Data: return data()->stringView() < o.data()->stringView();
    case Type::Array: return *array() < *o.array();
    // By entries, not by description: {a = 1} and {a = "1"} print alike but are different keys.
    case Type::Dictionary: return dictionary()->map_ < o.dictionary()->map_;
    default: return v_ < o.v_;
    }
}

KVX_Value KVX_Dictionary::objectForKey(std::string_view key) const {
    auto it = map_.find(key);
    return it == map_.end() ? KVX_Value() : it->second;
}

// The pointer stays valid until its key is removed or the dictionary goes away, since adding other
// keys does not move map entries. Storing under the same key changes the value it points to.
const KVX_Value* KVX_Dictionary::find(std::string_view key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
}

void KVX_Dictionary::setObject(KVX_Value value, std::string key) {
    if (value.isNone())
        map_.erase(key);
    else
        map_.insert_or_assign(std::move(key), std::move(value));
}

void KVX_Dictionary::removeObjectForKey(std::string_view key) {
    // Searching first lets the string_view be used as it is; erasing by key would need a
    // std::string before C++23.
    auto it = map_.find(key);
    if (it != map_.end()) map_.erase(it);
}

std::vector<std::string> KVX_Dictionary::allKeys() const {
    std::vector<std::string> keys;
    keys.reserve(map_.size());
    for (auto& [k, v] : map_) keys.push_back(k);
    return keys;
}

std::string KVX_Dictionary::description() const { return descriptionIndented(0); }

std::string KVX_Dictionary::descriptionIndented(int level) const {
    std::string out = "{\n";
    // Entries come out in key order, each ending in a semicolon, the last one included. An empty
    // dictionary prints its two braces on separate lines.
    for (auto& [k, v] : map_)
        out += indent(level + 1) + quotedIfNeeded(k) + " = " + v.descriptionIndented(level + 1) + ";\n";
    return out + indent(level) + "}";
}
