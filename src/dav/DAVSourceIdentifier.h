// The source identifier sent as "X-Source-Id" on every request, and the Base64 encoder of the
// session's Basic credentials.
//
// The identifier is the Base64 text of the MD5 digest of "login:hhhhhhhhhhhh", the login name
// and the twelve lower-case hex digits of the primary Ethernet address: it tells machines and
// users apart without disclosing either. Nothing here logs or raises.
//
// The C-style forms take the size of every output buffer; an answer of 0 never writes past it.
// Every function here keeps no state and may run in any thread, except that KVX__sourceId
// computes its value once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SystemFacts.h"

// The process's identifier: computed on the first call (thread-safe), "" when none could be made.
const std::string& KVX__sourceId();

// The identifier, 24 characters ending in "=="; none when there is no login name or the
// registry of interfaces cannot be read.
[[nodiscard]] std::optional<std::string> _encodedSourceId(const KVX_SystemFactsSource& facts = {});

// Writes the identifier (24 characters and a terminator) into out, which needs 25 bytes (32 by
// custom); 1 when written, else 0. out starts with a terminator in every case (size > 0).
int KVX_GetEncodedSourceID(char* out, size_t size, const KVX_SystemFactsSource& facts = {});

// Writes "login:hhhhhhhhhhhh" and a terminator; 1 when written, 0 when there is no login name,
// no address, or the text does not fit (out then starts with a terminator, size > 0).
int GenerateIDString(char* out, size_t size, const KVX_SystemFactsSource& facts = {});

// Writes the twelve hex digits of the primary address and a terminator (13 bytes); 1 or 0 as
// above.
int PrimaryMACAddressFromSystem(char* out, size_t size, const KVX_SystemFactsSource& facts = {});

// The primary Ethernet address; all zeros when the machine has none. 0, or the errno of the
// failed registry reading (then address is all zeros too).
int GetPrimaryMACAddress(std::span<uint8_t, 6> address, const KVX_SystemFactsSource& facts = {});

// The primary Ethernet interfaces (at most one on Linux); 0, or the errno of the failed reading.
int FindPrimaryEthernetInterfaces(std::vector<std::string>& interfaces, const KVX_SystemFactsSource& facts = {});

// Writes the six bytes as twelve lower-case hex digits and a terminator (13 bytes). 1; 0 when a
// pointer is missing or size is below 13 (nothing written then).
int AddressAsHexStr(const uint8_t* address, char* out, size_t size);

// Writes number in base (2 to 36) right-aligned in a field of size - 1 digits, padded with "0"
// on the left, digits above 9 as lower-case letters, and a terminator; answers buffer. Answers
// none (writing nothing) for a base outside 2 to 36, a missing buffer, a negative number, or a
// number with more digits than the field holds: it is never cut.
char* ltostr(long number, char* buffer, size_t size, int base);

// Writes the Base64 text (RFC 4648, on one line) of input's bytes up to its terminator and a
// terminator; 1 when written. 0, writing nothing, when input or out is missing, input is empty,
// or out is smaller than the text and its terminator.
int KVX_EncodeAsBase64(const char* input, char* out, size_t size);
// The Base64 text of the bytes, however long (Basic credentials); none for empty input.
[[nodiscard]] std::optional<std::string> KVX_EncodeAsBase64(std::string_view input);
