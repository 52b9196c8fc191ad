// Root of the library's reference-counted classes.
#pragma once

#include <memory>
#include <string>

// Every library object lives in a std::shared_ptr and can describe itself.
// description() is what "%@" prints; className() is the demangled dynamic type.
class KVX_Object : public std::enable_shared_from_this<KVX_Object> {
public:
    KVX_Object() = default;
    KVX_Object(const KVX_Object&) = delete;
    KVX_Object& operator=(const KVX_Object&) = delete;
    virtual ~KVX_Object();

    virtual std::string className() const;
    // Default: "<ClassName: 0xADDRESS>".
    virtual std::string description() const;
};

// "0x" followed by the lower-case hexadecimal address, as "%p" prints it.
std::string KVX_addressString(const void* p);
