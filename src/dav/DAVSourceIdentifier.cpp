/*
 * Gathers a login name and a hardware address from the facts source, joins them into one text, and
 * turns its MD5 digest into Base64. The work is done in helpers that answer an optional. The
 * C-style functions taking facts pass that result to copyOut, so a failure at any step reaches
 * their caller as 0 and an empty buffer. The hex formatting and Base64 functions at the end stand
 * on their own and need no facts.
 */
#include "dav/DAVSourceIdentifier.h"

// The one-shot MD5 digests in place; EVP_Digest's first use would load the default provider
// and build its algorithm tables at every process start, for 16 bytes. Same digest either way.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/md5.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/Base64.h"

namespace {

// Copies text and its terminator into out when they fit; else leaves out empty.
int copyOut(const std::optional<std::string>& text, char* out, size_t size) {
    if (!out || size == 0) return 0;
    out[0] = '\0';
    // The terminator needs a byte too, so a text of 24 characters is refused at size 24 and fits
    // at 25.
    if (!text || text->size() >= size) return 0;
    std::memcpy(out, text->c_str(), text->size() + 1);
    return 1;
}

std::optional<std::string> primaryAddressHex(const KVX_SystemFactsSource& facts) {
    std::array<uint8_t, 6> address{};
    // Only a failed reading ends here. A machine with no Ethernet interface answers 0 with the
    // address still zero, which goes on as "000000000000".
    if (GetPrimaryMACAddress(address, facts) != 0) return std::nullopt;
    char hex[13];
    if (!AddressAsHexStr(address.data(), hex, sizeof hex)) return std::nullopt;
    return std::string(hex);
}

std::optional<std::string> identityText(const KVX_SystemFactsSource& facts) {
    auto login = facts.loginName ? facts.loginName() : std::nullopt;
    if (!login || login->empty()) return std::nullopt;
    auto hex = primaryAddressHex(facts);
    if (!hex) return std::nullopt;
    return *login + ":" + *hex;
}

}  // namespace

const std::string& KVX__sourceId() {
    // A failure is kept as well: once "" is stored, later calls answer it without trying again.
    static const std::string sourceId = _encodedSourceId().value_or("");
    return sourceId;
}

std::optional<std::string> _encodedSourceId(const KVX_SystemFactsSource& facts) {
    auto identity = identityText(facts);
    if (!identity) return std::nullopt;
    std::array<uint8_t, MD5_DIGEST_LENGTH> digest{};
    // The digest covers the characters alone, without a terminator.
    MD5(reinterpret_cast<const unsigned char*>(identity->data()), identity->size(), digest.data());
    std::string text = KVX_base64Encode(std::span<const uint8_t>(digest.data(), digest.size()));
    if (text.empty()) return std::nullopt;
    return text;
}

int KVX_GetEncodedSourceID(char* out, size_t size, const KVX_SystemFactsSource& facts) {
    // Checked before the argument is evaluated, so a call with no usable buffer reads no system
    // facts.
    if (!out || size == 0) return 0;
    return copyOut(_encodedSourceId(facts), out, size);
}

int GenerateIDString(char* out, size_t size, const KVX_SystemFactsSource& facts) {
    if (!out || size == 0) return 0;
    return copyOut(identityText(facts), out, size);
}

int PrimaryMACAddressFromSystem(char* out, size_t size, const KVX_SystemFactsSource& facts) {
    if (!out || size == 0) return 0;
    return copyOut(primaryAddressHex(facts), out, size);
}

int GetPrimaryMACAddress(std::span<uint8_t, 6> address, const KVX_SystemFactsSource& facts) {
    // Cleared first, so every way out leaves a defined address.
    std::fill(address.begin(), address.end(), 0);
    std::vector<std::string> interfaces;
    if (int status = FindPrimaryEthernetInterfaces(interfaces, facts)) return status;
    // With several interfaces, the last one's address is kept; an unreadable one leaves the
    // previous value.
    for (const std::string& name : interfaces)
        if (auto found = KVX_interfaceHardwareAddress(name, facts)) std::copy(found->begin(), found->end(), address.begin());
    return 0;
}

int FindPrimaryEthernetInterfaces(std::vector<std::string>& interfaces, const KVX_SystemFactsSource& facts) {
    return KVX_findPrimaryEthernetInterfaces(interfaces, facts);
}

int AddressAsHexStr(const uint8_t* address, char* out, size_t size) {
    if (!address || !out || size < 13) return 0;
    for (size_t i = 0; i < 6; ++i) {
        char piece[3];
        // A field of two digits keeps the leading zero: 10 gives "0a" and 255 gives "ff".
        if (!ltostr(address[i], piece, sizeof piece, 16)) return 0;
        std::memcpy(out + 2 * i, piece, 2);
    }
    out[12] = '\0';
    return 1;
}

char* ltostr(long number, char* buffer, size_t size, int base) {
    if (base < 2 || base > 36 || !buffer || size < 2 || number < 0) return nullptr;
    const size_t digits = size - 1;
    // Check the width first, so a refused number leaves the buffer untouched.
    size_t needed = 1;
    // Counts digits by repeated division: 255 in base 16 leaves 15, then 0, so needed is 2. Zero
    // skips the loop and still counts as one digit.
    for (long rest = number / base; rest > 0; rest /= base) ++needed;
    if (needed > digits) return nullptr;
    buffer[digits] = '\0';
    // Fills from the right. Once number reaches 0, the remaining places get "0". The test comes
    // before the decrement, so the unsigned index handles place 0 and then stops.
    for (size_t i = digits; i-- > 0;) {
        buffer[i] = "0123456789abcdefghijklmnopqrstuvwxyz"[number % base];
        number /= base;
    }
    return buffer;
}

int KVX_EncodeAsBase64(const char* input, char* out, size_t size) {
    if (!input || !out) return 0;
    auto text = KVX_EncodeAsBase64(std::string_view(input));
    // Unlike copyOut, a refusal here leaves out as it was, so the caller must check the answer
    // before reading it.
    if (!text || text->size() >= size) return 0;
    std::memcpy(out, text->c_str(), text->size() + 1);
    return 1;
}

std::optional<std::string> KVX_EncodeAsBase64(std::string_view input) {
    if (input.empty()) return std::nullopt;
    std::string text = KVX_base64Encode(input);
    // Any input byte yields at least four characters, so an empty text here counts as a failed
    // encoding.
    if (text.empty()) return std::nullopt;
    return text;
}
