// Heterogeneous values and the ordered dictionary of information stores,
// notification information and property lists.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/Data.h"
#include "platform/Date.h"
#include "platform/Object.h"

class KVX_Dictionary;

// One value: none, bool, 64-bit integer, double, string, data, date, array,
// dictionary, or a library object. Arrays and dictionaries are shared and
// immutable once inside a value, so copying a value is cheap.
class KVX_Value {
public:
    enum class Type { None, Bool, Integer, Real, String, Data, Date, Array, Dictionary, Object };
    using Array = std::vector<KVX_Value>;

    KVX_Value() = default;
    KVX_Value(std::nullptr_t) {}
    KVX_Value(bool b) : v_(b) {}
    template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                            !std::is_same_v<I, char>, int> = 0>
    KVX_Value(I i) : v_(static_cast<int64_t>(i)) {}
    KVX_Value(double d) : v_(d) {}
    KVX_Value(const char* s);
    KVX_Value(std::string s) : v_(std::move(s)) {}
    KVX_Value(std::shared_ptr<const KVX_Data> d);
    KVX_Value(KVX_Date d) : v_(d) {}
    KVX_Value(Array a);
    KVX_Value(KVX_Dictionary d);
    template <class T, std::enable_if_t<std::is_base_of_v<KVX_Object, T> && !std::is_base_of_v<KVX_Data, T>, int> = 0>
    KVX_Value(std::shared_ptr<T> o) {
        if (o) v_ = std::shared_ptr<KVX_Object>(std::move(o));
    }
    template <class T, std::enable_if_t<std::is_base_of_v<KVX_Data, T>, int> = 0>
    KVX_Value(std::shared_ptr<T> d) : KVX_Value(std::shared_ptr<const KVX_Data>(std::move(d))) {}

    Type type() const { return static_cast<Type>(v_.index()); }
    bool isNone() const { return type() == Type::None; }
    explicit operator bool() const { return !isNone(); }

    // Typed access: the pointer forms are null when the value holds another type.
    const bool* boolean() const { return std::get_if<bool>(&v_); }
    const int64_t* integer() const { return std::get_if<int64_t>(&v_); }
    const double* real() const { return std::get_if<double>(&v_); }
    const std::string* string() const { return std::get_if<std::string>(&v_); }
    std::shared_ptr<const KVX_Data> data() const;
    const KVX_Date* date() const { return std::get_if<KVX_Date>(&v_); }
    const Array* array() const;
    const KVX_Dictionary* dictionary() const;
    std::shared_ptr<KVX_Object> object() const;
    template <class T>
    std::shared_ptr<T> objectAs() const { return std::dynamic_pointer_cast<T>(object()); }

    // Numeric readings convert between bool, integer and real; anything else reads as 0.
    bool boolValue() const;
    int64_t integerValue() const;
    double doubleValue() const;
    // The string, or "" for a non-string.
    std::string stringValue() const;

    // The text "%@" prints: a string as itself, numbers in decimal, containers in the
    // property-list text form, objects through their own description, none as "(null)".
    std::string description() const;

    // Same type and equal content; objects compare by identity.
    bool operator==(const KVX_Value& other) const;
    // A total order (by type, then content; objects by address), for use as a map key.
    bool operator<(const KVX_Value& other) const;

private:
    friend class KVX_Dictionary;
    std::string descriptionIndented(int level) const;
    std::variant<std::monostate, bool, int64_t, double, std::string, std::shared_ptr<const KVX_Data>, KVX_Date,
                 std::shared_ptr<const Array>, std::shared_ptr<const KVX_Dictionary>, std::shared_ptr<KVX_Object>>
        v_;
};

// String keys to values, enumerated in key order.
class KVX_Dictionary {
public:
    using Storage = std::map<std::string, KVX_Value, std::less<>>;

    KVX_Dictionary() = default;
    KVX_Dictionary(std::initializer_list<Storage::value_type> pairs) : map_(pairs) {}

    size_t count() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    // None when the key is absent.
    KVX_Value objectForKey(std::string_view key) const;
    const KVX_Value* find(std::string_view key) const;
    bool hasKey(std::string_view key) const { return map_.find(key) != map_.end(); }
    // Storing none removes the key.
    void setObject(KVX_Value value, std::string key);
    void removeObjectForKey(std::string_view key);
    std::vector<std::string> allKeys() const;

    Storage::const_iterator begin() const { return map_.begin(); }
    Storage::const_iterator end() const { return map_.end(); }

    // Property-list text form: "{\n    key = value;\n}".
    std::string description() const;
    bool operator==(const KVX_Dictionary& other) const { return map_ == other.map_; }

private:
    friend class KVX_Value;
    std::string descriptionIndented(int level) const;
    Storage map_;
};
