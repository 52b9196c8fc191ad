// Network addresses: an immutable IPv4 or IPv6 socket address (address and port).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Data.h"
#include "platform/Object.h"
#include "platform/URL.h"

extern const char* const KVX_AYIPV4AddressType;  // "IPV4Address"
extern const char* const KVX_AYIPV6AddressType;  // "IPV6Address"

// The base of a two-class family: every factory yields a KVX_AYIPV4Address or a
// KVX_AYIPV6Address, chosen by the address family, or none for anything else. Addresses never
// change after creation, so they are shared rather than copied, and may be used from any
// thread. Nothing here logs, raises or resolves a host name.
class KVX_AYAddress : public KVX_Object {
public:
    // A buffer holding a sockaddr_in or sockaddr_in6; none when it is shorter than the structure
    // of its family, or of another family. Longer buffers are fine: only the structure is kept.
    [[nodiscard]] static std::shared_ptr<KVX_AYAddress> addressWithData(const std::shared_ptr<const KVX_Data>& data);
    // Numeric text with port 0: IPv4 by inet_addr's rules (shortened and hexadecimal forms
    // included; "255.255.255.255" is its failure value and is refused), else IPv6 by inet_pton.
    // Text holding white space or a NUL is refused, so trailing junk is never ignored.
    [[nodiscard]] static std::shared_ptr<KVX_AYAddress> addressWithString(std::string_view text);
    // The connected peer (getpeername) or the socket's own end (getsockname); none when the
    // call fails or yields another family.
    [[nodiscard]] static std::shared_ptr<KVX_AYAddress> addressOfPeerFromSocket(int socket);
    [[nodiscard]] static std::shared_ptr<KVX_AYAddress> addressOfLocalFromSocket(int socket);
    // The addresses the buffers make, in input order; buffers that make none are skipped.
    static std::vector<std::shared_ptr<KVX_AYAddress>> addressesFromDataAddresses(
        const std::vector<std::shared_ptr<KVX_Data>>& buffers);
    // As above, keeping only the IPv4 addresses.
    static std::vector<std::shared_ptr<KVX_AYAddress>> IPV4AddressesFromDataAddresses(
        const std::vector<std::shared_ptr<KVX_Data>>& buffers);

    // Per-address operations; the base's own versions answer "", none, 0, none, a length of 0
    // and none.

    // KVX_AYIPV4AddressType or KVX_AYIPV6AddressType.
    virtual std::string type() const;
    // inet_ntop's text of the address, without port; none when it fails.
    virtual std::optional<std::string> addressAsString() const;
    // In host byte order.
    virtual uint16_t port() const;
    // The whole socket-address structure.
    virtual std::shared_ptr<KVX_Data> addressAsData() const;
    // Lowers length to the structure's size when it is larger, then copies that many bytes of
    // the structure into buffer (so a short length copies only the structure's first bytes).
    virtual void getAddressAsSockAddr(void* buffer, socklen_t& length) const;
    // KVX_URLWithScheme with the address text as host (bracketed for IPv6); none when that fails.
    [[nodiscard]] virtual std::shared_ptr<KVX_URL> URLToAddressWithScheme(std::string_view scheme, int32_t port,
                                                                          const std::optional<std::string>& uri) const;
    // With the address's own port and no URI.
    [[nodiscard]] std::shared_ptr<KVX_URL> URLToAddressWithScheme(std::string_view scheme) const;
    // With no URI.
    [[nodiscard]] std::shared_ptr<KVX_URL> URLToAddressWithScheme(std::string_view scheme, int32_t port) const;

    // "[IPV4Address 10.0.0.1 port 80]", or "[IPV4Address 10.0.0.1]" when the port is 0.
    std::string description() const override;

protected:
    KVX_AYAddress() = default;

    // The one field-less object through which creation by the base class goes; the
    // initialisers below answer a new concrete object, never the placeholder itself.
    static const std::shared_ptr<KVX_AYAddress>& _ayAddressAbstractUniqueInstance();
    [[nodiscard]] std::shared_ptr<KVX_AYAddress> initAddressWithData(const KVX_Data& data) const;
    [[nodiscard]] std::shared_ptr<KVX_AYAddress> initAddressWithString(std::string_view text) const;
    [[nodiscard]] std::shared_ptr<KVX_AYAddress> initAddressWithPeerFromSocket(int socket) const;
    [[nodiscard]] std::shared_ptr<KVX_AYAddress> initAddressWithLocalFromSocket(int socket) const;

    // By the family of the structure in buffer: IPv4 for AF_INET, IPv6 for AF_INET6, none for
    // another family or when length is shorter than that family's structure.
    [[nodiscard]] static std::shared_ptr<KVX_AYAddress> _createAddressFromSockaddrBuffer(const void* buffer,
                                                                                         size_t length);
};

class KVX_AYIPV4Address final : public KVX_AYAddress {
public:
    [[nodiscard]] static std::shared_ptr<KVX_AYIPV4Address> addressWithSockaddr(const sockaddr_in& saddr);

    std::string type() const override;
    std::optional<std::string> addressAsString() const override;
    uint16_t port() const override;
    std::shared_ptr<KVX_Data> addressAsData() const override;
    void getAddressAsSockAddr(void* buffer, socklen_t& length) const override;
    using KVX_AYAddress::URLToAddressWithScheme;
    [[nodiscard]] std::shared_ptr<KVX_URL> URLToAddressWithScheme(std::string_view scheme, int32_t port,
                                                                  const std::optional<std::string>& uri) const override;
    // The 32-bit address as stored, in network byte order.
    uint32_t _s_addr() const { return _saddr.sin_addr.s_addr; }

private:
    explicit KVX_AYIPV4Address(const sockaddr_in& saddr) : _saddr(saddr) {}
    sockaddr_in _saddr;
};

class KVX_AYIPV6Address final : public KVX_AYAddress {
public:
    [[nodiscard]] static std::shared_ptr<KVX_AYIPV6Address> addressWithSockaddr(const sockaddr_in6& saddr);

    std::string type() const override;
    std::optional<std::string> addressAsString() const override;
    uint16_t port() const override;
    std::shared_ptr<KVX_Data> addressAsData() const override;
    void getAddressAsSockAddr(void* buffer, socklen_t& length) const override;
    using KVX_AYAddress::URLToAddressWithScheme;
    [[nodiscard]] std::shared_ptr<KVX_URL> URLToAddressWithScheme(std::string_view scheme, int32_t port,
                                                                  const std::optional<std::string>& uri) const override;

private:
    explicit KVX_AYIPV6Address(const sockaddr_in6& saddr) : _saddr(saddr) {}
    sockaddr_in6 _saddr;
};
