// Property lists: XML or binary bytes to KVX_Value and back to XML, over libplist.
//
// A property list holds dictionaries (string keys), arrays, strings, integers, reals, booleans,
// dates and data; these map to the KVX_Value types of the same names (integers as int64, reals
// as double). Every function here is pure and may run in any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/Data.h"
#include "platform/Value.h"

// Containers nested deeper than this are refused on reading and writing: the parsers and
// writers underneath recurse, and a hostile document must not exhaust the stack.
inline constexpr int KVX_kPropertyListMaxDepth = 512;

// The property list in the bytes, XML or binary (told apart by the binary header). None when
// the bytes are not one, with a one-line reason in *errorDescription when it is given. Never
// throws and never crashes on hostile bytes: nesting beyond KVX_kPropertyListMaxDepth and
// binary lists whose shared references would expand without bound are refused.
// An integer above INT64_MAX reads as the int64 with the same bits (as libplist keeps it).
[[nodiscard]] KVX_Value KVX_propertyListFromBytes(std::span<const uint8_t> bytes,
                                                  std::string* errorDescription = nullptr);
[[nodiscard]] KVX_Value KVX_propertyListFromData(const KVX_Data& data, std::string* errorDescription = nullptr);

// The value as an XML property list (UTF-8, with the usual declaration and DOCTYPE). None, with
// the reason, when the value holds what a property list cannot: none or an object anywhere in
// it, a string or key with NUL or another control character that XML 1.0 cannot carry (tab,
// line feed and carriage return are fine), a date before 1932-12-14 or after 2069-01-18
// (libplist keeps dates in 32-bit seconds from 2001), or nesting beyond KVX_kPropertyListMaxDepth.
// Dates are written to the second.
[[nodiscard]] std::optional<std::string> KVX_XMLPropertyListFromValue(const KVX_Value& value,
                                                                      std::string* errorDescription = nullptr);
