// Base64 (RFC 4648: standard alphabet, "=" padding), through OpenSSL's Base64 filter.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The Base64 text of the bytes, on one line: never a line break, whatever the length.
// Empty for empty input, and (with nothing else to tell) when OpenSSL cannot allocate.
// Keeps no state; may run in any thread.
[[nodiscard]] std::string KVX_base64Encode(std::span<const uint8_t> bytes);
[[nodiscard]] std::string KVX_base64Encode(std::string_view text);
