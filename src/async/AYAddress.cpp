/*
 * Turns raw sockaddr bytes, numeric text and the two ends of a socket into IPv4 or IPv6 address
 * objects, and those back into text, bytes, ports and URLs. The base class's addressWith and
 * addressOf creators go through one shared placeholder, whose init methods return a new subclass
 * object or null, never the placeholder. Raw bytes and socket names meet in
 * _createAddressFromSockaddrBuffer, which picks the subclass by family, while text is tried as
 * IPv4 and then as IPv6. The base's own answers are empty values, which the subclasses replace
 * from the structure they hold.
 */
#include "async/AYAddress.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstring>

#include "platform/Format.h"
#include "platform/URLUtilities.h"
#include "platform/Value.h"

const char* const KVX_AYIPV4AddressType = "IPV4Address";
const char* const KVX_AYIPV6AddressType = "IPV6Address";

namespace {

// Copies at most length bytes of a structure into buffer and lowers length to what was copied.
void copyStructure(const void* structure, size_t size, void* buffer, socklen_t& length) {
    // On entry length is the room in buffer, on return the bytes written. For a 16-byte
    // sockaddr_in, a length of 128 becomes 16, while 8 stays 8 and only the first 8 bytes are
    // copied, so the result alone does not reveal a cut.
    if (length > size) length = static_cast<socklen_t>(size);
    std::memcpy(buffer, structure, length);
}

using SocketNameCall = int (*)(int, sockaddr*, socklen_t*);

}  // namespace

// --- Creation ---------------------------------------------------------------------------------

const std::shared_ptr<KVX_AYAddress>& KVX_AYAddress::_ayAddressAbstractUniqueInstance() {
    // Made on the first call and kept for the whole run. The init methods touch no member of it,
    // so callers can share it.
    static const std::shared_ptr<KVX_AYAddress> placeholder(new KVX_AYAddress());
    return placeholder;
}

std::shared_ptr<KVX_AYAddress> KVX_AYAddress::_createAddressFromSockaddrBuffer(const void* buffer, size_t length) {
    // Linux's structures carry no length field, so the family's structure size is the minimum.
    sa_family_t family;
    // The family decides which size is needed, so its own bytes must be there before it is read.
    if (!buffer || length < offsetof(sockaddr, sa_family) + sizeof family) return nullptr;
    // Copied out, not read through a cast pointer, because the caller's bytes may have any
    // alignment.
    std::memcpy(&family, static_cast<const char*>(buffer) + offsetof(sockaddr, sa_family), sizeof family);
    // A longer buffer is fine and its tail is ignored: a 128-byte sockaddr_storage holding AF_INET
    // gives an IPv4 address. One too short for its family, or of another family, falls through to
    // null.
    if (family == AF_INET && length >= sizeof(sockaddr_in)) {
        sockaddr_in saddr;
        std::memcpy(&saddr, buffer, sizeof saddr);
        return KVX_AYIPV4Address::addressWithSockaddr(saddr);
    }
    if (family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        sockaddr_in6 saddr;
        std::memcpy(&saddr, buffer, sizeof saddr);
        return KVX_AYIPV6Address::addressWithSockaddr(saddr);
    }
    return nullptr;
}

std::shared_ptr<KVX_AYAddress> KVX_AYAddress::initAddressWithData(const KVX_Data& data) const {
    return _createAddressFromSockaddrBuffer(data.bytes(), data.length());
}

std::shared_ptr<KVX_AYAddress> KVX_AYAddress::initAddressWithString(std::string_view text) const {
    // inet_aton, under inet_addr, stops at the first white space and ignores what follows, and a
    // C string ends at a NUL: either would let "10.0.0.1 junk" pass as numeric.
    if (text.empty() || text.find_first_of(std::string_view(" \t\n\r\v\f\0", 7)) != std::string_view::npos)
        return nullptr;
    std::string s(text);
    // inet_addr also takes short forms, so "10.1" becomes 10.0.0.1. Its result is already in
    // network byte order and goes into s_addr unconverted. INADDR_NONE sends the text on to the
    // IPv6 attempt.
    in_addr_t v4 = inet_addr(s.c_str());
    if (v4 != INADDR_NONE) {
        sockaddr_in saddr{};
        saddr.sin_family = AF_INET;
        saddr.sin_addr.s_addr = v4;
        return KVX_AYIPV4Address::addressWithSockaddr(saddr);
    }
    // Zeroed first, so an address made from text has port 0 and no scope. inet_pton takes no zone
    // suffix: "fe80::1%eth0" gives null.
    sockaddr_in6 saddr6{};
    if (inet_pton(AF_INET6, s.c_str(), &saddr6.sin6_addr) == 1) {
        saddr6.sin6_family = AF_INET6;
        return KVX_AYIPV6Address::addressWithSockaddr(saddr6);
    }
    return nullptr;
}

// Null when the call fails, as getpeername does on an unconnected socket, and also when it
// succeeds with a family create does not know, such as a Unix socket's.
static std::shared_ptr<KVX_AYAddress> addressFromSocketCall(int socket, SocketNameCall call,
                                                            std::shared_ptr<KVX_AYAddress> (*create)(const void*,
                                                                                                     size_t)) {
    // Aligned for any socket structure, since the call writes to it as a sockaddr.
    alignas(sockaddr_storage) unsigned char buffer[1024];
    socklen_t length = sizeof buffer;
    if (call(socket, reinterpret_cast<sockaddr*>(buffer), &length) != 0) return nullptr;
    // A structure longer than the buffer was cut short by the call.
    if (length > sizeof buffer) return nullptr;
    return create(buffer, length);
}

std::shared_ptr<KVX_AYAddress> KVX_AYAddress::initAddressWithPeerFromSocket(int socket) const {
    return addressFromSocketCall(socket, ::getpeername, _createAddressFromSockaddrBuffer);
}

std::shared_ptr<KVX_AYAddress> KVX_AYAddress::initAddressWithLocalFromSocket(int socket) const {
    return addressFromSocketCall(socket, ::getsockname, _createAddressFromSockaddrBuffer);
}

std::shared_ptr<KVX_AYAddress> KVX_AYAddress::addressWithData(const std::shared_ptr<const KVX_Data>& data) {
    return data ? _ayAddressAbstractUniqueInstance()->initAddressWithData(*data) : nullptr;
}

std::shared_ptr<KVX_AYAddress> KVX_AYAddress::addressWithString(std::string_view text) {
    return _ayAddressAbstractUniqueInstance()->initAddressWithString(text);
}

std::shared_ptr<KVX_AYAddress> KVX_AYAddress::addressOfPeerFromSocket(int socket) {
    return _ayAddressAbstractUniqueInstance()->initAddressWithPeerFromSocket(socket);
}

std::shared_ptr<KVX_AYAddress> KVX_AYAddress::addressOfLocalFromSocket(int socket) {
    return _ayAddressAbstractUniqueInstance()->initAddressWithLocalFromSocket(socket);
}

std::vector<std::shared_ptr<KVX_AYAddress>> KVX_AYAddress::addressesFromDataAddresses(
    const std::vector<std::shared_ptr<KVX_Data>>& buffers) {
    std::vector<std::shared_ptr<KVX_AYAddress>> out;
    // Null and unreadable entries are dropped, so the result keeps the order but may be shorter
    // than buffers; indexes do not correspond.
    for (const auto& data : buffers)
        if (auto address = addressWithData(data)) out.push_back(std::move(address));
    return out;
}

std::vector<std::shared_ptr<KVX_AYAddress>> KVX_AYAddress::IPV4AddressesFromDataAddresses(
    const std::vector<std::shared_ptr<KVX_Data>>& buffers) {
    std::vector<std::shared_ptr<KVX_AYAddress>> out;
    for (const auto& data : buffers) {
        auto address = addressWithData(data);
        // The cast gives null for an IPv6 address and for a null one alike, so this one test drops
        // both.
        if (std::dynamic_pointer_cast<KVX_AYIPV4Address>(address)) out.push_back(std::move(address));
    }
    return out;
}

std::shared_ptr<KVX_AYIPV4Address> KVX_AYIPV4Address::addressWithSockaddr(const sockaddr_in& saddr) {
    return std::shared_ptr<KVX_AYIPV4Address>(new KVX_AYIPV4Address(saddr));
}

std::shared_ptr<KVX_AYIPV6Address> KVX_AYIPV6Address::addressWithSockaddr(const sockaddr_in6& saddr) {
    return std::shared_ptr<KVX_AYIPV6Address>(new KVX_AYIPV6Address(saddr));
}

// --- The base's answers -----------------------------------------------------------------------

std::string KVX_AYAddress::type() const { return {}; }
std::optional<std::string> KVX_AYAddress::addressAsString() const { return std::nullopt; }
uint16_t KVX_AYAddress::port() const { return 0; }
std::shared_ptr<KVX_Data> KVX_AYAddress::addressAsData() const { return nullptr; }
// A length of 0 tells the caller that nothing was written; the buffer is left untouched.
void KVX_AYAddress::getAddressAsSockAddr(void*, socklen_t& length) const { length = 0; }

std::shared_ptr<KVX_URL> KVX_AYAddress::URLToAddressWithScheme(std::string_view, int32_t,
                                                               const std::optional<std::string>&) const {
    return nullptr;
}

// The shorter forms end in the three-argument one, so a subclass needs to override only that. This
// one passes the address's own port; the next lets the caller replace it.
std::shared_ptr<KVX_URL> KVX_AYAddress::URLToAddressWithScheme(std::string_view scheme) const {
    return URLToAddressWithScheme(scheme, port(), std::nullopt);
}

std::shared_ptr<KVX_URL> KVX_AYAddress::URLToAddressWithScheme(std::string_view scheme, int32_t port) const {
    return URLToAddressWithScheme(scheme, port, std::nullopt);
}

std::string KVX_AYAddress::description() const {
    std::optional<std::string> text = addressAsString();
    KVX_Value address = text ? KVX_Value(*text) : KVX_Value();
    if (port() != 0) return KVX_format("[%@ %@ port %i]", type(), address, port());
    return KVX_format("[%@ %@]", type(), address);
}

// --- IPv4 -------------------------------------------------------------------------------------

std::string KVX_AYIPV4Address::type() const { return KVX_AYIPV4AddressType; }

std::optional<std::string> KVX_AYIPV4Address::addressAsString() const {
    char buffer[16];
    if (!inet_ntop(AF_INET, &_saddr.sin_addr, buffer, sizeof buffer)) return std::nullopt;
    return std::string(buffer);
}

uint16_t KVX_AYIPV4Address::port() const { return ntohs(_saddr.sin_port); }

// The whole structure, family and port included, so addressWithData can make an equal address from
// it.
std::shared_ptr<KVX_Data> KVX_AYIPV4Address::addressAsData() const {
    return KVX_Data::dataWithBytes(&_saddr, sizeof _saddr);
}

void KVX_AYIPV4Address::getAddressAsSockAddr(void* buffer, socklen_t& length) const {
    copyStructure(&_saddr, sizeof _saddr, buffer, length);
}

std::shared_ptr<KVX_URL> KVX_AYIPV4Address::URLToAddressWithScheme(std::string_view scheme, int32_t port,
                                                                   const std::optional<std::string>& uri) const {
    std::optional<std::string> host = addressAsString();
    return host ? KVX_URLWithScheme(scheme, *host, port, uri) : nullptr;
}

// --- IPv6 -------------------------------------------------------------------------------------

std::string KVX_AYIPV6Address::type() const { return KVX_AYIPV6AddressType; }

std::optional<std::string> KVX_AYIPV6Address::addressAsString() const {
    // Room for the longest IPv6 text, 45 characters with an embedded IPv4 part, and the closing
    // NUL.
    char buffer[46];
    if (!inet_ntop(AF_INET6, &_saddr.sin6_addr, buffer, sizeof buffer)) return std::nullopt;
    return std::string(buffer);
}

uint16_t KVX_AYIPV6Address::port() const { return ntohs(_saddr.sin6_port); }

std::shared_ptr<KVX_Data> KVX_AYIPV6Address::addressAsData() const {
    return KVX_Data::dataWithBytes(&_saddr, sizeof _saddr);
}

void KVX_AYIPV6Address::getAddressAsSockAddr(void* buffer, socklen_t& length) const {
    copyStructure(&_saddr, sizeof _saddr, buffer, length);
}

std::shared_ptr<KVX_URL> KVX_AYIPV6Address::URLToAddressWithScheme(std::string_view scheme, int32_t port,
                                                                   const std::optional<std::string>& uri) const {
    std::optional<std::string> host = addressAsString();
    // A URL needs an IPv6 host in brackets, or its colons would run into the port's: "::1" goes in
    // as "[::1]". addressAsString itself gives the bare form.
    return host ? KVX_URLWithScheme(scheme, KVX_format("[%@]", *host), port, uri) : nullptr;
}
