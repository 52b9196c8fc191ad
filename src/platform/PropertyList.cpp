/*
 * Converts between property list bytes and KVX_Value by way of a libplist tree. Reading tells
 * binary from XML, bounds the nesting (for binary also cycles and expansion) on the raw bytes
 * because libplist recurses while parsing, then builds the tree, copies it with valueFromNode and
 * frees it. Writing runs the other way: nodeFromValue builds a tree or refuses the value, and
 * libplist prints it as XML. Each converter passes one error string down its recursion; the public
 * functions hand it to the caller on failure and leave the caller's string untouched on success.
 */
#include "platform/PropertyList.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

namespace {

// libplist counts dates from 2001-01-01 00:00:00 GMT.
constexpr double kSecondsFrom1970To2001 = 978307200.0;

// plist_free releases a node with everything below it, so a PlistPtr may own just a root or a node
// not yet attached to a parent.
struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

void setError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

// ---- Checks before libplist sees the bytes ----

// The deepest nesting of <array> and <dict> elements. Comments, CDATA sections and processing
// instructions are skipped; anything unusual only ever counts as deeper, never as shallower.
int xmlContainerDepth(std::string_view text) {
    // depth counts the containers open at this point and deepest is its peak: an array holding a
    // dict that holds a self-closed array gives 2, since a self-closed element opens nothing.
    int depth = 0, deepest = 0;
    size_t i = 0;
    auto skipPast = [&](std::string_view end) {
        size_t at = text.find(end, i);
        i = at == std::string_view::npos ? text.size() : at + end.size();
    };
    while ((i = text.find('<', i)) != std::string_view::npos) {
        std::string_view rest = text.substr(i);
        if (rest.starts_with("<!--")) {
            skipPast("-->");
            continue;
        }
        if (rest.starts_with("<![CDATA[")) {
            skipPast("]]>");
            continue;
        }
        size_t close = text.find('>', i);
        if (close == std::string_view::npos) break;
        std::string_view tag = text.substr(i + 1, close - i - 1);
        i = close + 1;
        bool closing = tag.starts_with('/');
        if (closing) tag.remove_prefix(1);
        size_t nameEnd = tag.find_first_of(" \t\r\n/");
        std::string_view name = tag.substr(0, nameEnd);
        if (name != "array" && name != "dict") continue;
        if (closing) {
            // A stray closing tag at depth 0 is ignored; a negative depth would make later
            // openings count too low.
            if (depth > 0) --depth;
        } else if (!tag.ends_with('/')) {
            deepest = std::max(deepest, ++depth);
        }
    }
    return deepest;
}

// Walks a binary property list's object graph without recursion and checks that libplist can
// build it: no container deeper than the limit, no reference cycle, and no more nodes once
// shared references are expanded (libplist copies a shared object at each use) than a bound
// in proportion to the input. Empty when the list passes, otherwise the reason.
class BinaryListCheck {
public:
    explicit BinaryListCheck(std::span<const uint8_t> bytes) : b_(bytes) {}

    // Reads the trailer, proves that the offset table fits in front of it, sizes the per-object
    // tables and walks from the top object. header() and children() index the bytes relying on
    // these checks, so they must not run earlier.
    std::string run() {
        constexpr size_t kTrailer = 32;
        if (b_.size() < 8 + kTrailer) return "binary property list too short";
        const uint8_t* t = b_.data() + b_.size() - kTrailer;
        offsetSize_ = t[6];
        refSize_ = t[7];
        uint64_t count = be(t + 8, 8), top = be(t + 16, 8), table = be(t + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8)
            return "binary property list with bad sizes in its trailer";
        tableEnd_ = b_.size() - kTrailer;
        // Dividing, rather than multiplying count by offsetSize_, avoids overflow, and table is
        // compared with tableEnd_ first so the subtraction cannot wrap. With table 100, tableEnd_
        // 112 and 2-byte offsets, 6 objects fit and a count of 7 is refused. The bound also keeps
        // the two vectors below in proportion to the input.
        if (count == 0 || top >= count || count > tableEnd_ || table > tableEnd_ ||
            count > (tableEnd_ - table) / offsetSize_)
            return "binary property list with a bad offset table";
        table_ = table;
        height_.assign(count, kUnknown);
        size_.assign(count, 0);
        // The floor is 1,048,576 nodes; eight per input byte takes over above 131,072 bytes.
        maxNodes_ = std::max<uint64_t>(uint64_t(1) << 20, uint64_t(8) * b_.size());
        return walk(top);
    }

private:
    // height_ doubles as the visit state: kUnknown before the first visit, kOnPath while the
    // object's frame is on the path, then its height once finished, 0 for an object without
    // children.
    static constexpr int kUnknown = -1, kOnPath = -2;
    // One object being visited, in place of a recursive call. height and nodes grow as children
    // finish; nodes starts at 1 for the object itself.
    struct Frame {
        uint64_t object;
        uint64_t refsAt;  // position of the next child reference
        uint64_t refsLeft;
        uint64_t keysLeft;  // of a dictionary: its keys come first
        int height;
        uint64_t nodes;
    };

    // Reads n bytes, high byte first: 01 2C gives 300. n must be at most 8, and the caller must
    // have checked that the bytes lie inside b_.
    static uint64_t be(const uint8_t* p, int n) {
        uint64_t v = 0;
        for (int k = 0; k < n; ++k) v = (v << 8) | p[k];
        return v;
    }

    // The object's kind (the marker's high half), its count and where its contents begin;
    // false when they do not lie inside the object area.
    bool header(uint64_t object, uint8_t& kind, uint64_t& count, uint64_t& contentsAt) {
        uint64_t offset = be(b_.data() + table_ + object * offsetSize_, offsetSize_);
        if (offset < 8 || offset >= table_) return false;
        uint8_t marker = b_[offset];
        kind = marker >> 4;
        count = marker & 0x0F;
        contentsAt = offset + 1;
        if (count != 0x0F || kind < 0x4) return true;  // below 0x4 the low half is no count
        if (contentsAt >= table_) return false;
        uint8_t intMarker = b_[contentsAt];
        if ((intMarker >> 4) != 0x1 || (intMarker & 0x0F) > 3) return false;
        // A low half of 15 means that the real count follows as an integer of 1, 2, 4 or 8 bytes.
        // The bytes 5F 10 14 give kind 5, width 1 and count 20, with the contents three bytes
        // after the marker.
        int width = 1 << (intMarker & 0x0F);
        if (contentsAt + 1 + width > table_) return false;
        count = be(b_.data() + contentsAt + 1, width);
        contentsAt += 1 + width;
        return true;
    }

    // The object's children as a run of references; false when the object is malformed.
    bool children(uint64_t object, uint64_t& refsAt, uint64_t& refs, uint64_t& keys) {
        uint8_t kind = 0;
        uint64_t n = 0;
        refs = keys = 0;
        if (!header(object, kind, n, refsAt)) return false;
        if (kind != 0xA && kind != 0xC && kind != 0xD) return true;  // not a container
        if (kind == 0xD) keys = n;
        refs = kind == 0xD ? 2 * n : n;  // a dictionary's keys, then its values
        // n is bounded first because 2 * n wraps for a huge count and could then look small; the
        // division keeps the second test free of overflow.
        return n <= table_ && refs <= (table_ - refsAt) / refSize_;
    }

    // libplist aborts on a dictionary key that holds a NUL (it checks the length against strlen).
    bool keyHoldsNUL(uint64_t object) {
        uint8_t kind = 0;
        uint64_t n = 0, at = 0;
        // A key with a malformed header, or below with a length that runs past the object area, is
        // reported as holding a NUL, so the list is refused.
        if (!header(object, kind, n, at)) return true;
        uint64_t unit = kind == 0x6 ? 2 : 1;  // UTF-16 or 8-bit text
        if (kind != 0x5 && kind != 0x6 && kind != 0x7) return false;
        if (n > (table_ - at) / unit) return true;
        for (uint64_t i = 0; i < n; ++i) {
            const uint8_t* p = b_.data() + at + i * unit;
            if (p[0] == 0 && (unit == 1 || p[1] == 0)) return true;
        }
        return false;
    }

    // Depth-first walk with an explicit stack that enters each object at most once. A finished
    // object leaves its height and expanded size in height_ and size_, and later references reuse
    // them instead of walking it again. For an array that names one array of two scalars twice,
    // the sizes are 1 for a scalar, 3 for the inner array and 7 for the outer.
    std::string walk(uint64_t top) {
        std::vector<Frame> path;
        auto enter = [&](uint64_t object) -> std::string {
            // Scalars get a frame too, so a leaf counts as a level here.
            if (path.size() >= static_cast<size_t>(KVX_kPropertyListMaxDepth))
                return "binary property list nested too deeply";
            Frame f{object, 0, 0, 0, 0, 1};
            if (!children(object, f.refsAt, f.refsLeft, f.keysLeft)) return "malformed binary property list";
            height_[object] = kOnPath;
            path.push_back(f);
            return {};
        };
        if (auto e = enter(top); !e.empty()) return e;
        while (!path.empty()) {
            Frame& f = path.back();
            if (f.refsLeft == 0) {
                height_[f.object] = f.height;
                size_[f.object] = f.nodes;
                Frame done = f;
                path.pop_back();
                if (!path.empty()) {
                    Frame& parent = path.back();
                    parent.height = std::max(parent.height, done.height + 1);
                    parent.nodes += done.nodes;
                    if (parent.nodes > maxNodes_) return "binary property list expands too far";
                }
                continue;
            }
            uint64_t child = be(b_.data() + f.refsAt, refSize_);
            f.refsAt += refSize_;
            --f.refsLeft;
            // This must come before keyHoldsNUL, height_ and size_ use the index.
            if (child >= height_.size()) return "malformed binary property list";
            if (f.keysLeft > 0) {
                --f.keysLeft;
                if (keyHoldsNUL(child)) return "binary property list with a NUL in a key";
            }
            // Only an object with an open frame is marked kOnPath, so meeting one closes a cycle;
            // an object already finished is merely shared and goes to the next test.
            if (height_[child] == kOnPath) return "binary property list refers to itself";
            if (height_[child] >= 0) {
                f.height = std::max(f.height, height_[child] + 1);
                f.nodes += size_[child];
                // Testing after each addition stops growth early and keeps the sum from
                // overflowing. In a small input, 20 arrays that each name the next one twice, down
                // to a scalar, would expand to 2,097,151 nodes and are refused.
                if (f.nodes > maxNodes_) return "binary property list expands too far";
                // A reused child skips enter(), so its whole subtree is measured here. path.size()
                // is this container's level, counted from 1: at level 510, a child of height 2
                // makes 3 + 510 = 513 and is refused.
                if (f.height + static_cast<int>(path.size()) > KVX_kPropertyListMaxDepth)
                    return "binary property list nested too deeply";
                continue;
            }
            // enter() may reallocate path, so f must not be used after this call.
            if (auto e = enter(child); !e.empty()) return e;
        }
        return {};
    }

    std::span<const uint8_t> b_;
    int offsetSize_ = 0, refSize_ = 0;
    uint64_t table_ = 0, tableEnd_ = 0, maxNodes_ = 0;
    std::vector<int> height_;
    std::vector<uint64_t> size_;
};

// ---- libplist to KVX_Value ----

KVX_Value valueFromNode(plist_t node, int depth, std::string& error) {
    // The root has depth 0. A non-empty error, not the None result, tells the callers up the
    // recursion to stop, so error must be empty on the first call.
    if (depth > KVX_kPropertyListMaxDepth) {
        error = "property list nested too deeply";
        return {};
    }
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return KVX_Value(b != 0);
        }
        case PLIST_UINT: {
            uint64_t u = 0;
            plist_get_uint_val(node, &u);
            return KVX_Value(static_cast<int64_t>(u));  // negative integers are kept in two's complement
        }
        case PLIST_UID: {
            uint64_t u = 0;
            plist_get_uid_val(node, &u);
            return KVX_Value(static_cast<int64_t>(u));
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return KVX_Value(d);
        }
        case PLIST_STRING: {
            uint64_t length = 0;
            const char* s = plist_get_string_ptr(node, &length);
            return KVX_Value(std::string(s ? s : "", s ? length : 0));
        }
        case PLIST_DATA: {
            uint64_t length = 0;
            const char* d = plist_get_data_ptr(node, &length);
            return KVX_Value(KVX_Data::dataWithBytes(d, d ? length : 0));
        }
        case PLIST_DATE: {
            int32_t sec = 0, usec = 0;
            plist_get_date_val(node, &sec, &usec);
            return KVX_Value(KVX_Date::dateWithTimeIntervalSince1970(kSecondsFrom1970To2001 + sec + usec / 1e6));
        }
        case PLIST_ARRAY: {
            KVX_Value::Array items;
            uint32_t n = plist_array_get_size(node);
            items.reserve(n);
            for (uint32_t i = 0; i < n; ++i) {
                KVX_Value item = valueFromNode(plist_array_get_item(node, i), depth + 1, error);
                if (!error.empty()) return {};
                items.push_back(std::move(item));
            }
            return KVX_Value(std::move(items));
        }
        case PLIST_DICT: {
            KVX_Dictionary dictionary;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            for (;;) {
                // libplist allocates the key for the caller to free, while item stays part of the
                // tree; a null key marks the end.
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, it, &key, &item);
                if (!key) break;
                std::string k(key);
                std::free(key);
                KVX_Value v = valueFromNode(item, depth + 1, error);
                // Leaves by break rather than return so that the iterator is freed on failure too.
                if (!error.empty()) break;
                dictionary.setObject(std::move(v), std::move(k));
            }
            std::free(it);
            if (!error.empty()) return {};
            return KVX_Value(std::move(dictionary));
        }
        default:
            error = "property list holds a value of an unknown kind";
            return {};
    }
}

// ---- KVX_Value to libplist ----

// XML 1.0 carries no NUL and no C0 control other than tab, line feed and carriage return;
// libplist would also cut a string at a NUL.
bool xmlCanCarry(std::string_view s) {
    // The unsigned type matters: as signed chars, UTF-8 bytes from 0x80 up would be negative and
    // pass for control characters.
    for (unsigned char c : s)
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    return true;
}

// Returns an owned tree, or null on failure; the PlistPtr at each level then frees whatever was
// already built.
PlistPtr nodeFromValue(const KVX_Value& value, int depth, std::string& error) {
    if (depth > KVX_kPropertyListMaxDepth) {
        error = "value nested too deeply for a property list";
        return nullptr;
    }
    switch (value.type()) {
        case KVX_Value::Type::Bool:
            return PlistPtr(plist_new_bool(*value.boolean() ? 1 : 0));
        case KVX_Value::Type::Integer:
            return PlistPtr(plist_new_uint(static_cast<uint64_t>(*value.integer())));
        case KVX_Value::Type::Real:
            return PlistPtr(plist_new_real(*value.real()));
        case KVX_Value::Type::String:
            if (!xmlCanCarry(*value.string())) {
                error = "a string holds a control character that a property list cannot carry";
                return nullptr;
            }
            return PlistPtr(plist_new_string(value.string()->c_str()));
        case KVX_Value::Type::Data: {
            auto d = value.data();
            return PlistPtr(plist_new_data(reinterpret_cast<const char*>(d->bytes()), d->length()));
        }
        case KVX_Value::Type::Date: {
            double since2001 = value.date()->timeIntervalSince1970() - kSecondsFrom1970To2001;
            // Floor, not truncation, keeps the microseconds from going negative before 2001: -0.25
            // becomes second -1 and 750000 microseconds.
            double whole = std::floor(since2001);
            // The negated form also refuses NaN, which fails both comparisons. It must precede the
            // cast to int32_t, which is undefined for a value out of range.
            if (!(whole >= std::numeric_limits<int32_t>::min() && whole <= std::numeric_limits<int32_t>::max())) {
                error = "a date lies outside what a property list can carry";
                return nullptr;
            }
            auto usec = static_cast<int32_t>(std::lround((since2001 - whole) * 1e6));
            // Rounding can reach a full second: a fraction of 0.9999996 gives 1000000, which is
            // capped at 999999.
            return PlistPtr(plist_new_date(static_cast<int32_t>(whole), std::min(usec, 999999)));
        }
        case KVX_Value::Type::Array: {
            PlistPtr array(plist_new_array());
            for (const auto& item : *value.array()) {
                PlistPtr node = nodeFromValue(item, depth + 1, error);
                if (!node) return nullptr;
                // The array takes ownership of the node, so the pointer is released to avoid
                // freeing it twice.
                plist_array_append_item(array.get(), node.release());
            }
            return array;
        }
        case KVX_Value::Type::Dictionary: {
            PlistPtr dictionary(plist_new_dict());
            for (const auto& [key, item] : *value.dictionary()) {
                if (!xmlCanCarry(key)) {
                    error = "a key holds a control character that a property list cannot carry";
                    return nullptr;
                }
                PlistPtr node = nodeFromValue(item, depth + 1, error);
                if (!node) return nullptr;
                plist_dict_set_item(dictionary.get(), key.c_str(), node.release());
            }
            return dictionary;
        }
        case KVX_Value::Type::None:
            error = "a property list cannot hold none";
            return nullptr;
        case KVX_Value::Type::Object:
            error = "a property list cannot hold an object";
            return nullptr;
    }
    error = "a property list cannot hold this value";
    return nullptr;
}

}  // namespace

KVX_Value KVX_propertyListFromBytes(std::span<const uint8_t> bytes, std::string* errorDescription) {
    if (bytes.empty()) {
        setError(errorDescription, "empty property list");
        return {};
    }
    // libplist takes a 32-bit length; without this test the cast below would drop the high bits.
    if (bytes.size() > std::numeric_limits<uint32_t>::max()) {
        setError(errorDescription, "property list too large");
        return {};
    }
    const char* text = reinterpret_cast<const char*>(bytes.data());
    auto length = static_cast<uint32_t>(bytes.size());
    bool binary = plist_is_binary(text, length) != 0;
    if (binary) {
        if (std::string why = BinaryListCheck(bytes).run(); !why.empty()) {
            setError(errorDescription, why);
            return {};
        }
    } else if (std::memchr(text, 0, length)) {
        // No XML holds a NUL, and libplist aborts on a text that does.
        setError(errorDescription, "malformed XML property list");
        return {};
    } else if (xmlContainerDepth(std::string_view(text, length)) > KVX_kPropertyListMaxDepth) {
        setError(errorDescription, "property list nested too deeply");
        return {};
    }

    plist_t root = nullptr;
    if (binary)
        plist_from_bin(text, length, &root);
    else
        plist_from_xml(text, length, &root);
    PlistPtr owned(root);
    if (!root) {
        setError(errorDescription, binary ? "malformed binary property list" : "malformed XML property list");
        return {};
    }
    std::string error;
    KVX_Value value = valueFromNode(root, 0, error);
    if (!error.empty()) {
        setError(errorDescription, error);
        return {};
    }
    return value;
}

KVX_Value KVX_propertyListFromData(const KVX_Data& data, std::string* errorDescription) {
    return KVX_propertyListFromBytes(data.span(), errorDescription);
}

std::optional<std::string> KVX_XMLPropertyListFromValue(const KVX_Value& value, std::string* errorDescription) {
    std::string error;
    PlistPtr root = nodeFromValue(value, 0, error);
    if (!root) {
        // The fallback text covers a null node that came without a reason.
        setError(errorDescription, error.empty() ? "value cannot be a property list" : error);
        return std::nullopt;
    }
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    if (!xml) {
        setError(errorDescription, "property list could not be written");
        return std::nullopt;
    }
    // Copied by length, then released through libplist, which allocated the buffer.
    std::string out(xml, length);
    plist_to_xml_free(xml);
    return out;
}
