#include "platform/Format.h"

#include <cstdio>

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

int64_t asSigned(const KVX_FormatArg& a) {
    switch (a.kind()) {
    case KVX_FormatArg::Kind::Unsigned: return static_cast<int64_t>(a.unsignedValue());
    case KVX_FormatArg::Kind::Real: return static_cast<int64_t>(a.realValue());
    default: return a.signedValue();
    }
}

uint64_t asUnsigned(const KVX_FormatArg& a) {
    switch (a.kind()) {
    case KVX_FormatArg::Kind::Unsigned: return a.unsignedValue();
    case KVX_FormatArg::Kind::Real: return static_cast<uint64_t>(a.realValue());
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
        std::string spec = "%";
        while (i < format.size() && std::string_view("-+ 0#").find(format[i]) != std::string_view::npos) spec += format[i++];
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') spec += format[i++];
        if (i < format.size() && format[i] == '.') {
            spec += format[i++];
            while (i < format.size() && format[i] >= '0' && format[i] <= '9') spec += format[i++];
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
        if (next >= args.size()) continue;
        const KVX_FormatArg& a = args[next++];
        char buf[128];
        switch (conv) {
        case '@': out += numberAsText(a); break;
        case 's': out += a.kind() == KVX_FormatArg::Kind::Text ? a.text() : numberAsText(a); break;
        case 'd':
        case 'i':
            std::snprintf(buf, sizeof buf, (spec + "lld").c_str(), static_cast<long long>(asSigned(a)));
            out += buf;
            break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            std::snprintf(buf, sizeof buf, (spec + "ll" + conv).c_str(), static_cast<unsigned long long>(asUnsigned(a)));
            out += buf;
            break;
        case 'f':
        case 'e':
        case 'g':
            std::snprintf(buf, sizeof buf, (spec + conv).c_str(), asReal(a));
            out += buf;
            break;
        case 'c': out += static_cast<char>(asSigned(a)); break;
        case 'p': out += KVX_addressString(a.pointer()); break;
        default: out.append(format.substr(start, i - start + 1)); break;
        }
    }
    return out;
}
