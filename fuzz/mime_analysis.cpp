// A Content-Type value as a server may send it, through KVX_mimeAnalysis.
#include <string>

#include "FuzzSupport.h"
#include "platform/URLUtilities.h"

using selvarkit_fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    KVX_Dictionary info = KVX_mimeAnalysis(selvarkit_fuzz::text(data, size));
    const KVX_Value* major = info.find(KVX_DAVMimeTypeMajorInfo);
    const KVX_Value* minor = info.find(KVX_DAVMimeTypeMinorInfo);
    const KVX_Value* type = info.find(KVX_DAVMimeTypeInfo);
    // Either half may be missing, but one that is there must hold a non-empty string. string() is
    // tested before it is dereferenced, so a value of another kind aborts with this message
    // instead of crashing on a null pointer.
    require(!major || (major->string() && !major->string()->empty()), "a major type is a non-empty string");
    require(!minor || (minor->string() && !minor->string()->empty()), "a minor type is a non-empty string");
    require((type != nullptr) == (major && minor), "the whole type is there exactly when both halves are");
    // Both halves can be dereferenced here: a type without them has already aborted in the check
    // before.
    if (type) require(type->stringValue() == major->stringValue() + "/" + minor->stringValue(), "type is major/minor");
    if (const KVX_Value* encoding = info.find(KVX_DAVStringEncodingInfo))
        require(encoding->integer() != nullptr, "the encoding is an integer");
    return 0;
}
