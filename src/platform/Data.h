// Byte buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Object.h"

// An immutable run of bytes. Subclasses may keep the bytes elsewhere (a mapped
// file, say); bytes() stays valid for the object's whole life.
class KVX_Data : public KVX_Object {
public:
    [[nodiscard]] static std::shared_ptr<KVX_Data> dataWithBytes(const void* bytes, size_t length);
    [[nodiscard]] static std::shared_ptr<KVX_Data> dataWithString(std::string_view text);
    [[nodiscard]] static std::shared_ptr<KVX_Data> dataWithVector(std::vector<uint8_t> bytes);

    virtual const uint8_t* bytes() const;
    virtual size_t length() const;
    std::span<const uint8_t> span() const { return {bytes(), length()}; }
    std::string_view stringView() const { return {reinterpret_cast<const char*>(bytes()), length()}; }
    bool isEqualToData(const KVX_Data& other) const;

    // "<68656c6c 6f>": hexadecimal bytes in groups of four.
    std::string description() const override;

protected:
    KVX_Data() = default;
    explicit KVX_Data(std::vector<uint8_t> bytes) : storage_(std::move(bytes)) {}
    std::vector<uint8_t> storage_;
};

// A growable buffer; not safe for use from several threads at once.
class KVX_MutableData : public KVX_Data {
public:
    [[nodiscard]] static std::shared_ptr<KVX_MutableData> data(size_t capacity = 0);

    void appendBytes(const void* bytes, size_t length);
    void appendData(const KVX_Data& data) { appendBytes(data.bytes(), data.length()); }
    void setLength(size_t length) { storage_.resize(length); }
    uint8_t* mutableBytes() { return storage_.data(); }
};
