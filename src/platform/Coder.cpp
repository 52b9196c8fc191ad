/*
 * Writes and reads back two archive shapes: a dictionary of named values, or a flat array taken in
 * order. The archiver collects into the container that matches its mode, and archive() hands over
 * that one. The unarchiver looks names up in the dictionary or walks the array with position_, so
 * sequential groups must be read in the order they were written.
 */
#include "platform/Coder.h"

#include "platform/Exception.h"

void KVX_Archiver::encodeInt32(int32_t value, std::string_view key) {
    KVX_ASSERT(keyed_);
    keyedValues_.setObject(KVX_Value(value), std::string(key));
}

void KVX_Archiver::encodeObject(const KVX_Value& value, std::string_view key) {
    KVX_ASSERT(keyed_);
    keyedValues_.setObject(value, std::string(key));
}

void KVX_Archiver::encodeValuesOfObjCTypes(std::string_view types, const std::vector<KVX_Value>& values) {
    KVX_ASSERT(!keyed_);
    KVX_ASSERT(types.size() == values.size());
    // Only 'i' changes a value: types "i@" with values 7 and x append 7 as an int32_t, then x as
    // it is.
    for (size_t i = 0; i < types.size(); ++i)
        sequence_.push_back(types[i] == 'i' ? KVX_Value(static_cast<int32_t>(values[i].integerValue())) : values[i]);
}

// Missing values as the interface promises them: none, or 0 for 'i'.
static KVX_Value missingValue(char type) { return type == 'i' ? KVX_Value(int32_t(0)) : KVX_Value(); }

std::vector<KVX_Value> KVX_Archiver::decodeValuesOfObjCTypes(std::string_view types) {
    std::vector<KVX_Value> out;
    for (char t : types) out.push_back(missingValue(t));
    return out;
}

KVX_Value KVX_Archiver::archive() const {
    return keyed_ ? KVX_Value(keyedValues_) : KVX_Value(sequence_);
}

int32_t KVX_Unarchiver::decodeInt32ForKey(std::string_view key) {
    auto d = archive_.dictionary();
    return d ? static_cast<int32_t>(d->objectForKey(key).integerValue()) : 0;
}

KVX_Value KVX_Unarchiver::decodeObjectForKey(std::string_view key) {
    auto d = archive_.dictionary();
    return d ? d->objectForKey(key) : KVX_Value();
}

std::vector<KVX_Value> KVX_Unarchiver::decodeValuesOfObjCTypes(std::string_view types) {
    std::vector<KVX_Value> out;
    auto a = archive_.array();
    for (char t : types) {
        KVX_Value v = (a && position_ < a->size()) ? (*a)[position_] : KVX_Value();
        // Advances even past the end, so each letter uses up one slot: reading "i@@" from 0 leaves
        // position_ at 3.
        ++position_;
        out.push_back(t == 'i' ? KVX_Value(static_cast<int32_t>(v.integerValue())) : v);
    }
    return out;
}
