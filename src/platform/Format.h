// The formatter of the library's message texts.
//
// Understands "%@" (a value's or object's description), "%d", "%i", "%u", "%x",
// "%s", "%p", "%c", "%f" with flags, width and precision ("%1.f"), and "%%".
// Length modifiers ("l", "ll", "q", "z") are accepted and ignored: every
// integer argument is 64 bits wide here. A directive without an argument, or
// with one of a kind it cannot print (a text under "%d", say), prints nothing;
// a directive it does not know is copied as it stands and takes no argument.
// Width and precision of "%s", "%@" and "%c" count UTF-8 characters.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/Object.h"
#include "platform/Value.h"

class KVX_Exception;

class KVX_FormatArg {
public:
    enum class Kind { Text, Signed, Unsigned, Real, Pointer, Char };

    KVX_FormatArg(const char* s) : kind_(Kind::Text), text_(s ? s : "(null)") {}
    KVX_FormatArg(std::string_view s) : kind_(Kind::Text), text_(s) {}
    KVX_FormatArg(const std::string& s) : kind_(Kind::Text), text_(s) {}
    KVX_FormatArg(char c) : kind_(Kind::Char), signed_(c) {}
    KVX_FormatArg(bool b) : kind_(Kind::Signed), signed_(b) {}
    template <class I, std::enable_if_t<std::is_integral_v<I> && std::is_signed_v<I> && !std::is_same_v<I, char>, int> = 0>
    KVX_FormatArg(I i) : kind_(Kind::Signed), signed_(i) {}
    template <class I, std::enable_if_t<std::is_integral_v<I> && std::is_unsigned_v<I> && !std::is_same_v<I, bool>, int> = 0>
    KVX_FormatArg(I i) : kind_(Kind::Unsigned), unsigned_(i) {}
    KVX_FormatArg(double d) : kind_(Kind::Real), real_(d) {}
    KVX_FormatArg(const void* p) : kind_(Kind::Pointer), pointer_(p) {}
    KVX_FormatArg(const KVX_Value& v);
    KVX_FormatArg(const KVX_Dictionary& d) : kind_(Kind::Text), text_(d.description()) {}
    KVX_FormatArg(const KVX_Date& d) : kind_(Kind::Text), text_(d.description()) {}
    KVX_FormatArg(const KVX_Object& o) : kind_(Kind::Text), text_(o.description()), pointer_(&o) {}
    KVX_FormatArg(const std::exception& e);
    template <class T, std::enable_if_t<std::is_base_of_v<KVX_Object, T>, int> = 0>
    KVX_FormatArg(const std::shared_ptr<T>& o)
        : kind_(Kind::Text), text_(o ? o->description() : "(null)"), pointer_(o.get()) {}

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    int64_t signedValue() const { return signed_; }
    uint64_t unsignedValue() const { return unsigned_; }
    double realValue() const { return real_; }
    const void* pointer() const { return pointer_; }

private:
    Kind kind_;
    std::string text_;
    int64_t signed_ = 0;
    uint64_t unsigned_ = 0;
    double real_ = 0;
    const void* pointer_ = nullptr;
};

std::string KVX_formatArgs(std::string_view format, std::span<const KVX_FormatArg> args);

template <class... Args>
std::string KVX_format(std::string_view format, const Args&... args) {
    const KVX_FormatArg list[] = {KVX_FormatArg(args)..., KVX_FormatArg("")};
    return KVX_formatArgs(format, std::span<const KVX_FormatArg>(list, sizeof...(Args)));
}
