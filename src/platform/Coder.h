// Archiving: objects write themselves to a coder and read themselves back.
//
// A coder is keyed (values under names) or sequential (values in order, each
// described by a type letter: 'i' a 32-bit integer, '@' an object). Objects
// support both and use whichever the coder offers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Value.h"

class KVX_Coder {
public:
    virtual ~KVX_Coder() = default;
    virtual bool allowsKeyedCoding() const = 0;

    virtual void encodeInt32(int32_t value, std::string_view key) = 0;
    virtual void encodeObject(const KVX_Value& value, std::string_view key) = 0;
    virtual int32_t decodeInt32ForKey(std::string_view key) = 0;
    virtual KVX_Value decodeObjectForKey(std::string_view key) = 0;

    // One group of values described by types ("i@@"); values.size() == types.size().
    virtual void encodeValuesOfObjCTypes(std::string_view types, const std::vector<KVX_Value>& values) = 0;
    // The next group; missing values read as none (or 0 for 'i').
    virtual std::vector<KVX_Value> decodeValuesOfObjCTypes(std::string_view types) = 0;
};

// Writes an archive: a dictionary (keyed) or an array of values (sequential).
class KVX_Archiver : public KVX_Coder {
public:
    explicit KVX_Archiver(bool keyed) : keyed_(keyed) {}
    bool allowsKeyedCoding() const override { return keyed_; }
    void encodeInt32(int32_t value, std::string_view key) override;
    void encodeObject(const KVX_Value& value, std::string_view key) override;
    int32_t decodeInt32ForKey(std::string_view) override { return 0; }
    KVX_Value decodeObjectForKey(std::string_view) override { return {}; }
    void encodeValuesOfObjCTypes(std::string_view types, const std::vector<KVX_Value>& values) override;
    // An archiver has nothing to read: every value is missing.
    std::vector<KVX_Value> decodeValuesOfObjCTypes(std::string_view types) override;

    KVX_Value archive() const;

private:
    bool keyed_;
    KVX_Dictionary keyedValues_;
    KVX_Value::Array sequence_;
};

// Reads an archive made by KVX_Archiver; keyed when the archive is a dictionary.
class KVX_Unarchiver : public KVX_Coder {
public:
    explicit KVX_Unarchiver(KVX_Value archive) : archive_(std::move(archive)) {}
    bool allowsKeyedCoding() const override { return archive_.dictionary() != nullptr; }
    void encodeInt32(int32_t, std::string_view) override {}
    void encodeObject(const KVX_Value&, std::string_view) override {}
    int32_t decodeInt32ForKey(std::string_view key) override;
    KVX_Value decodeObjectForKey(std::string_view key) override;
    void encodeValuesOfObjCTypes(std::string_view, const std::vector<KVX_Value>&) override {}
    std::vector<KVX_Value> decodeValuesOfObjCTypes(std::string_view types) override;

private:
    KVX_Value archive_;
    size_t position_ = 0;
};
