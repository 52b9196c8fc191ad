/*
 * Builds byte buffers through factories that end in one vector-owning constructor, and compares,
 * prints and grows them. Comparison and printing read through the virtual bytes() and length(), so
 * they also work for a subclass that keeps its bytes elsewhere.
 */
#include "platform/Data.h"

#include <cstring>

std::shared_ptr<KVX_Data> KVX_Data::dataWithBytes(const void* bytes, size_t length) {
    auto p = static_cast<const uint8_t*>(bytes);
    return dataWithVector(std::vector<uint8_t>(p, p + length));
}

std::shared_ptr<KVX_Data> KVX_Data::dataWithString(std::string_view text) {
    return dataWithBytes(text.data(), text.size());
}

std::shared_ptr<KVX_Data> KVX_Data::dataWithVector(std::vector<uint8_t> bytes) {
    return std::shared_ptr<KVX_Data>(new KVX_Data(std::move(bytes)));
}

const uint8_t* KVX_Data::bytes() const { return storage_.data(); }
size_t KVX_Data::length() const { return storage_.size(); }

// Two empty buffers are equal without a memcmp call: an empty vector may return a null pointer,
// which memcmp must not be given even for length 0.
bool KVX_Data::isEqualToData(const KVX_Data& other) const {
    return length() == other.length() && (length() == 0 || std::memcmp(bytes(), other.bytes(), length()) == 0);
}

std::string KVX_Data::description() const {
    static const char digits[] = "0123456789abcdef";
    std::string out = "<";
    const uint8_t* b = bytes();
    for (size_t i = 0; i < length(); ++i) {
        if (i > 0 && i % 4 == 0) out += ' ';
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
    }
    out += '>';
    return out;
}

std::shared_ptr<KVX_MutableData> KVX_MutableData::data(size_t capacity) {
    auto d = std::shared_ptr<KVX_MutableData>(new KVX_MutableData());
    // Sets room aside without changing length(), which stays 0 until bytes are added.
    d->storage_.reserve(capacity);
    return d;
}

void KVX_MutableData::appendBytes(const void* bytes, size_t length) {
    auto p = static_cast<const uint8_t*>(bytes);
    storage_.insert(storage_.end(), p, p + length);
}
