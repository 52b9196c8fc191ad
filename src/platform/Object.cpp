/*
 * Builds the default object text from the demangled dynamic type and the address; className() is a
 * virtual call, so overriding it changes description() too.
 */
#include "platform/Object.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <typeinfo>

KVX_Object::~KVX_Object() = default;

std::string KVX_Object::className() const {
    const char* mangled = typeid(*this).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled) ? demangled : mangled;
    std::free(demangled);
    return name;
}

std::string KVX_Object::description() const {
    return "<" + className() + ": " + KVX_addressString(this) + ">";
}

std::string KVX_addressString(const void* p) {
    // Two prefix characters, two digits per byte and the NUL: 19 bytes with 8-byte pointers.
    char buf[2 + 2 * sizeof(void*) + 1];
    std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
    return buf;
}
