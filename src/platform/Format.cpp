#include "platform/Format.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "platform/Exception.h"

KVX_FormatArg::KVX_FormatArg(const KVX_Value& v) : kind_(Kind::Text), text_(v.description()) {
    // Numbers stay numbers, so "%d" of a number value prints it.
    if (auto i = v.integer()) {
        kind_ = Kind::Signed;
        signed_ = *i;
    } else if (auto b = v.boolean()) {
        kind_ = Kind::Signed;
        signed_ = *b;
    } else if (auto d = v.real()) {
        kind_ = Kind::Real;
        real_ = *d;
    } else if (auto o = v.object()) {
        pointer_ = o.get();
    }
}

KVX_FormatArg::KVX_FormatArg(const std::exception& e)
    : kind_(Kind::Text), text_(KVX_exceptionDescription(e)), pointer_(&e) {}

namespace {

// Text of a number value for "%@".
std::string numberAsText(const KVX_FormatArg& a) {
    char buf[64];
    switch (a.kind()) {
    case KVX_FormatArg::Kind::Signed: std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(a.signedValue())); break;
    case KVX_FormatArg::Kind::Unsigned: std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(a.unsignedValue())); break;
    case KVX_FormatArg::Kind::Real: return KVX_Value(a.realValue()).description();
    case KVX_FormatArg::Kind::Char: buf[0] = static_cast<char>(a.signedValue()); buf[1] = 0; break;
    case KVX_FormatArg::Kind::Pointer: return KVX_addressString(a.pointer());
    case KVX_FormatArg::Kind::Text: return a.text();
    }
    return buf;
}

// Number and character conversions take numbers and characters; text, objects and pointers
// print nothing under them.
bool isNumeric(const KVX_FormatArg& a) {
    switch (a.kind()) {
    case KVX_FormatArg::Kind::Signed:
    case KVX_FormatArg::Kind::Unsigned:
    case KVX_FormatArg::Kind::Real:
    case KVX_FormatArg::Kind::Char: return true;
    default: return false;
    }
}

// A real converted toward zero and clamped to the integer range (NaN reads as 0): a plain
// cast of an out-of-range double is undefined.
int64_t realToSigned(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775807.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(d);
}

int64_t asSigned(const KVX_FormatArg& a) {
    switch (a.kind()) {
    case KVX_FormatArg::Kind::Unsigned: return static_cast<int64_t>(a.unsignedValue());
    case KVX_FormatArg::Kind::Real: return realToSigned(a.realValue());
    default: return a.signedValue();
    }
}

uint64_t asUnsigned(const KVX_FormatArg& a) {
    switch (a.kind()) {
    case KVX_FormatArg::Kind::Unsigned: return a.unsignedValue();
    case KVX_FormatArg::Kind::Real: {
        double d = a.realValue();
        if (d >= 18446744073709551615.0) return UINT64_MAX;
        return d >= 0 ? static_cast<uint64_t>(d) : static_cast<uint64_t>(realToSigned(d));
    }
    default: return static_cast<uint64_t>(a.signedValue());
    }
}

double asReal(const KVX_FormatArg& a) {
    switch (a.kind()) {
    case KVX_FormatArg::Kind::Real: return a.realValue();
    case KVX_FormatArg::Kind::Unsigned: return static_cast<double>(a.unsignedValue());
    default: return static_cast<double>(a.signedValue());
    }
}

// One number through snprintf, however long the result (a wide field or a large "%f").
template <class T>
void appendPrintf(std::string& out, const std::string& directive, T value) {
    char buf[128];
    int n = std::snprintf(buf, sizeof buf, directive.c_str(), value);
    if (n < 0) return;  // a width or precision beyond what printf can take
    if (static_cast<size_t>(n) < sizeof buf) {
        out.append(buf, static_cast<size_t>(n));
        return;
    }
    size_t at = out.size();
    out.resize(at + static_cast<size_t>(n) + 1);
    std::snprintf(out.data() + at, static_cast<size_t>(n) + 1, directive.c_str(), value);
    out.resize(at + static_cast<size_t>(n));
}

bool isUTF8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Text under "%s", "%@" and "%c": the precision caps and the width pads by characters, not
// bytes, so a multi-byte character is never cut in half and columns of UTF-8 text line up.
void appendText(std::string& out, std::string_view text, bool leftAlign, size_t width, std::optional<size_t> precision) {
    size_t bytes = 0, characters = 0;
    while (bytes < text.size() && (!precision || characters < *precision)) {
        ++bytes;
        while (bytes < text.size() && isUTF8Continuation(text[bytes])) ++bytes;
        ++characters;
    }
    size_t padding = width > characters ? width - characters : 0;
    if (!leftAlign) out.append(padding, ' ');
    out.append(text.substr(0, bytes));
    if (leftAlign) out.append(padding, ' ');
}

// Digits of a width or precision, saturating rather than overflowing.
size_t parseCount(std::string_view format, size_t& i) {
    size_t n = 0;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        n = n > 100000000 ? n : n * 10 + static_cast<size_t>(format[i] - '0');
        ++i;
    }
    return n;
}

bool isKnownConversion(char c) { return std::string_view("@sdiuxXofegcp").find(c) != std::string_view::npos; }

}  // namespace

std::string KVX_formatArgs(std::string_view format, std::span<const KVX_FormatArg> args) {
    std::string out;
    out.reserve(format.size() + 32);
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%') {
            out += c;
            continue;
        }
        // Parse "%[flags][width][.precision][length]conversion".
        size_t start = i++;
        std::string directive = "%";
        bool leftAlign = false;
        while (i < format.size() && std::string_view("-+ 0#").find(format[i]) != std::string_view::npos) {
            if (format[i] == '-') leftAlign = true;
            directive += format[i++];
        }
        size_t widthStart = i;
        size_t width = parseCount(format, i);
        directive.append(format.substr(widthStart, i - widthStart));
        std::optional<size_t> precision;
        if (i < format.size() && format[i] == '.') {
            size_t precisionStart = i++;
            precision = parseCount(format, i);
            directive.append(format.substr(precisionStart, i - precisionStart));
        }
        while (i < format.size() && std::string_view("hlqzjtL").find(format[i]) != std::string_view::npos) ++i;
        if (i >= format.size()) {
            out.append(format.substr(start));
            break;
        }
        char conv = format[i];
        if (conv == '%') {
            out += '%';
            continue;
        }
        // An unknown directive is copied as it stands and takes no argument, so the ones after
        // it still get theirs.
        if (!isKnownConversion(conv)) {
            out.append(format.substr(start, i - start + 1));
            continue;
        }
        if (next >= args.size()) continue;
        const KVX_FormatArg& a = args[next++];
        switch (conv) {
        case '@': appendText(out, numberAsText(a), leftAlign, width, precision); break;
        case 's':
            appendText(out, a.kind() == KVX_FormatArg::Kind::Text ? a.text() : numberAsText(a), leftAlign, width,
                       precision);
            break;
        case 'd':
        case 'i':
            if (isNumeric(a)) appendPrintf(out, directive + "lld", static_cast<long long>(asSigned(a)));
            break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            if (isNumeric(a)) appendPrintf(out, directive + "ll" + conv, static_cast<unsigned long long>(asUnsigned(a)));
            break;
        case 'f':
        case 'e':
        case 'g':
            if (isNumeric(a)) appendPrintf(out, directive + conv, asReal(a));
            break;
        case 'c': {
            // A NUL would end the text early wherever it is read as a C string (the system log).
            char ch = static_cast<char>(asSigned(a));
            if (isNumeric(a) && ch != '\0') appendText(out, std::string_view(&ch, 1), leftAlign, width, std::nullopt);
            break;
        }
        case 'p': out += KVX_addressString(a.pointer()); break;
        }
    }
    return out;
}
