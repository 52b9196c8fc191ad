/*
 * Checks how an address is made from numeric text, from raw socket-address buffers and from the
 * two ends of live sockets, and how it turns back into bytes and URLs. The helpers build sockaddr
 * buffers and flatten results to text, so a refused input compares as "none" in the same tables as
 * a good one. The parsing, list and URL tests touch no network. The last three tests open real
 * sockets, on the loopback interface or as a local pair, and a small holder closes them even when
 * an ASSERT leaves the test early.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "async/AYAddress.h"

namespace {

// Turning null into "none" lets one EXPECT_EQ cover both success and refusal, and a wrong null
// shows up as text in the failure message instead of a crash.
std::string described(const std::shared_ptr<KVX_AYAddress>& a) { return a ? a->description() : "none"; }

std::string text(const std::shared_ptr<KVX_URL>& url) { return url ? url->absoluteString() : "none"; }

// The structure starts zeroed so its padding has known bytes, which matters where whole buffers
// are compared. The port is given in host order and converted here.
std::shared_ptr<KVX_Data> ipv4Data(const char* address, uint16_t port) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET, address, &s.sin_addr), 1);
    return KVX_Data::dataWithBytes(&s, sizeof s);
}

// The flow information goes into the buffer in network order like the port, while the scope id
// stays in host order. Both default to 0 for tests that don't look at them.
std::shared_ptr<KVX_Data> ipv6Data(const char* address, uint16_t port, uint32_t flow = 0, uint32_t scope = 0) {
    sockaddr_in6 s{};
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(port);
    s.sin6_flowinfo = htonl(flow);
    s.sin6_scope_id = scope;
    EXPECT_EQ(inet_pton(AF_INET6, address, &s.sin6_addr), 1);
    return KVX_Data::dataWithBytes(&s, sizeof s);
}

// Keeps all but the last drop bytes. The subtraction is unsigned, so drop must not exceed the
// length.
std::shared_ptr<KVX_Data> truncated(const std::shared_ptr<KVX_Data>& d, size_t drop) {
    return KVX_Data::dataWithBytes(d->bytes(), d->length() - drop);
}

// Closes a descriptor at the end of a test, whichever way it ends.
struct Socket {
    int fd;
    explicit Socket(int f) : fd(f) {}
    ~Socket() {
        // A failed socket or accept call gives -1, which the holder may carry but must not close.
        if (fd >= 0) ::close(fd);
    }
};

TEST(AYAddressTest, NumericTextOnly) {
    const struct {
        std::string_view text;
        const char* expected;
    } cases[] = {
        {"192.168.0.1", "[IPV4Address 192.168.0.1]"},
        {"10.1", "[IPV4Address 10.0.0.1]"},          // inet_addr's shortened form
        {"0x7f.1", "[IPV4Address 127.0.0.1]"},       // and its hexadecimal form
        {"0.0.0.0", "[IPV4Address 0.0.0.0]"},
        {"::1", "[IPV6Address ::1]"},
        {"::ffff:1.2.3.4", "[IPV6Address ::ffff:1.2.3.4]"},
        {"2001:DB8::A", "[IPV6Address 2001:db8::a]"},
        {"255.255.255.255", "none"},                 // inet_addr's failure value
        {"localhost", "none"},                       // never resolved
        {"h.example", "none"},
        {"", "none"},
        {"1.2.3.4 junk", "none"},                    // inet_aton would stop at the space
        {"1.2.3.4\n", "none"},
        {std::string_view("1.2.3.4\0junk", 12), "none"},
        {"1.2.3.4.5", "none"},
        {"fe80::1%eth0", "none"},
        {"1:2:3:4:5:6:7:8:9", "none"},
        {"[::1]", "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(described(KVX_AYAddress::addressWithString(c.text)), c.expected)
        << std::string(c.text);
    auto v4 = KVX_AYAddress::addressWithString("192.168.0.1");
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->type(), KVX_AYIPV4AddressType);
    // Text names no port, so the port must read as 0, which the description leaves out.
    EXPECT_EQ(v4->port(), 0);
    auto v6 = KVX_AYAddress::addressWithString("::1");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->type(), KVX_AYIPV6AddressType);
    EXPECT_TRUE(std::dynamic_pointer_cast<KVX_AYIPV6Address>(v6));
}

TEST(AYAddressTest, SocketAddressBuffers) {
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    // This buffer is four bytes longer than an IPv4 structure. It must be accepted and the
    // trailing bytes ignored: a length is a minimum, not an exact match.
    auto withTrailer = KVX_MutableData::data();
    withTrailer->appendData(*ipv4Data("10.0.0.2", 8080));
    withTrailer->appendBytes("junk", 4);
    // The family decides how many bytes are needed. An IPv6 buffer cut to the size of sockaddr_in,
    // for example from 28 to 16 bytes, would satisfy an IPv4 length check but must still give
    // none. The local-socket buffer is long enough for IPv4, so there it is the family that is
    // refused. The flow 7 and scope 2 of the fe80::1 entry don't appear in its description.
    const struct {
        const char* name;
        std::shared_ptr<KVX_Data> data;
        const char* expected;
    } cases[] = {
        {"IPv4 with a port", ipv4Data("127.0.0.1", 80), "[IPV4Address 127.0.0.1 port 80]"},
        {"IPv4 without port", ipv4Data("127.0.0.1", 0), "[IPV4Address 127.0.0.1]"},
        {"IPv6 with a port", ipv6Data("fe80::1", 65535, 7, 2), "[IPV6Address fe80::1 port 65535]"},
        {"longer than the structure", withTrailer, "[IPV4Address 10.0.0.2 port 8080]"},
        {"IPv4 one byte short", truncated(ipv4Data("127.0.0.1", 80), 1), "none"},
        {"IPv6 one byte short", truncated(ipv6Data("::1", 80), 1), "none"},
        {"IPv6 as long as an IPv4", truncated(ipv6Data("::1", 80), sizeof(sockaddr_in6) - sizeof(sockaddr_in)),
         "none"},
        {"another family", KVX_Data::dataWithBytes(&local, sizeof local), "none"},
        {"one byte", KVX_Data::dataWithBytes("\x02", 1), "none"},
        {"empty", KVX_Data::dataWithBytes(nullptr, 0), "none"},
        {"no buffer", nullptr, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(described(KVX_AYAddress::addressWithData(c.data)), c.expected);
    }
}

TEST(AYAddressTest, DataComesBackWholeAndByPrefix) {
    // The non-zero flow and scope make the byte comparison notice a field that the round trip
    // drops, which the description would not reveal.
    for (const auto& data : {ipv4Data("192.0.2.7", 443), ipv6Data("2001:db8::1", 8443, 0x12345, 3)}) {
        auto address = KVX_AYAddress::addressWithData(data);
        ASSERT_TRUE(address);
        auto back = address->addressAsData();
        ASSERT_TRUE(back);
        EXPECT_TRUE(back->isEqualToData(*data)) << back->description();

        // A larger length is lowered to the structure's size and the whole structure copied.
        std::vector<uint8_t> buffer(256, 0xAA);
        // The length works both ways: it goes in as the room available and comes out as the number
        // of bytes used.
        socklen_t length = static_cast<socklen_t>(buffer.size());
        address->getAddressAsSockAddr(buffer.data(), length);
        ASSERT_EQ(length, data->length());
        EXPECT_EQ(std::memcmp(buffer.data(), data->bytes(), length), 0);
        // The byte just past the structure must still hold the fill value, which proves that
        // nothing was written beyond the reported length.
        EXPECT_EQ(buffer[length], 0xAA);

        // A shorter one copies only its first bytes, and stays as it was.
        std::fill(buffer.begin(), buffer.end(), 0xAA);
        // The buffer was refilled first, because the bytes left by the full copy would make the
        // comparison below pass even if nothing were copied.
        length = 4;
        address->getAddressAsSockAddr(buffer.data(), length);
        EXPECT_EQ(length, 4u);
        EXPECT_EQ(std::memcmp(buffer.data(), data->bytes(), 4), 0);
        EXPECT_EQ(buffer[4], 0xAA);
    }
    auto v4 = std::dynamic_pointer_cast<KVX_AYIPV4Address>(KVX_AYAddress::addressWithString("192.0.2.7"));
    ASSERT_TRUE(v4);
    // Both sides are in network byte order, so they compare without conversion.
    EXPECT_EQ(v4->_s_addr(), inet_addr("192.0.2.7"));
}

TEST(AYAddressTest, ListsKeepInputOrderAndSkipFailures) {
    // Ports 1 to 4 label the entries. The null and the shortened buffer with port 3 must vanish
    // without stopping the walk, leaving 1, 2, 4 in the full list and 2, 4 in the IPv4 list.
    std::vector<std::shared_ptr<KVX_Data>> buffers = {
        ipv6Data("::1", 1), nullptr, ipv4Data("10.0.0.1", 2), truncated(ipv4Data("10.0.0.9", 3), 1),
        ipv4Data("10.0.0.3", 4)};
    std::vector<std::string> all, v4;
    for (const auto& a : KVX_AYAddress::addressesFromDataAddresses(buffers)) all.push_back(a->description());
    for (const auto& a : KVX_AYAddress::IPV4AddressesFromDataAddresses(buffers)) v4.push_back(a->description());
    EXPECT_EQ(all, (std::vector<std::string>{"[IPV6Address ::1 port 1]", "[IPV4Address 10.0.0.1 port 2]",
                                             "[IPV4Address 10.0.0.3 port 4]"}));
    EXPECT_EQ(v4, (std::vector<std::string>{"[IPV4Address 10.0.0.1 port 2]", "[IPV4Address 10.0.0.3 port 4]"}));
    EXPECT_TRUE(KVX_AYAddress::addressesFromDataAddresses({}).empty());
}

TEST(AYAddressTest, URLsPointAtTheAddress) {
    auto v4 = KVX_AYAddress::addressWithData(ipv4Data("10.0.0.1", 8080));
    auto v6 = KVX_AYAddress::addressWithData(ipv6Data("::1", 443));
    ASSERT_TRUE(v4);
    ASSERT_TRUE(v6);
    // With no port argument the address's own port, 8080, goes into the URL.
    EXPECT_EQ(text(v4->URLToAddressWithScheme("http")), "http://10.0.0.1:8080/");
    // An explicit port replaces 8080, and as 80 is the default for http it is left out of the
    // text.
    EXPECT_EQ(text(v4->URLToAddressWithScheme("http", 80)), "http://10.0.0.1/");
    // The path and query are taken as already escaped: %20 must not become %2520.
    EXPECT_EQ(text(v4->URLToAddressWithScheme("https", 8443, "/a%20b?x")), "https://10.0.0.1:8443/a%20b?x");
    // The address's own port 443 is the https default and so is not written. An IPv6 host needs
    // brackets in the text, to keep its colons apart from the port's.
    EXPECT_EQ(text(v6->URLToAddressWithScheme("https")), "https://[::1]/");
    EXPECT_EQ(text(v6->URLToAddressWithScheme("http", 81)), "http://[::1]:81/");
    EXPECT_EQ(text(v6->URLToAddressWithScheme("http", 81, "/x")), "http://[::1]:81/x");
    auto url = v6->URLToAddressWithScheme("http", 81);
    ASSERT_TRUE(url);
    // The brackets belong to the URL's text only; the host is read back without them.
    EXPECT_EQ(url->host(), "::1");
    EXPECT_EQ(url->port(), 81);
    EXPECT_EQ(v4->URLToAddressWithScheme("http", 80, "x"), nullptr);  // a URI that is no path
}

TEST(AYAddressTest, EndsOfAConnectedSocket) {
    Socket listener(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_GE(listener.fd, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);  // port 0: the system picks
    ASSERT_EQ(::listen(listener.fd, 1), 0);

    // The port chosen by the system is known only by asking the bound socket, which is what makes
    // this lookup worth testing. A fixed port could clash with another process.
    auto server = KVX_AYAddress::addressOfLocalFromSocket(listener.fd);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->addressAsString(), "127.0.0.1");
    ASSERT_NE(server->port(), 0);
    EXPECT_EQ(KVX_AYAddress::addressOfPeerFromSocket(listener.fd), nullptr);  // not connected

    Socket client(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_GE(client.fd, 0);
    socklen_t length = sizeof any;
    // The same structure is reused for the connection, so the bytes the address writes must be
    // good enough for a real connect.
    server->getAddressAsSockAddr(&any, length);
    ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&any), length), 0);
    // One thread can do both sides because the system completes the connection from the listen
    // queue before accept is called.
    Socket accepted(::accept(listener.fd, nullptr, nullptr));
    ASSERT_GE(accepted.fd, 0);

    auto peer = KVX_AYAddress::addressOfPeerFromSocket(client.fd);
    auto clientEnd = KVX_AYAddress::addressOfLocalFromSocket(client.fd);
    auto acceptedPeer = KVX_AYAddress::addressOfPeerFromSocket(accepted.fd);
    EXPECT_EQ(described(peer), server->description());
    // The client's local port was also picked by the system, so the two views of that end are
    // compared with each other rather than with a fixed text.
    EXPECT_EQ(described(acceptedPeer), described(clientEnd));
}

TEST(AYAddressTest, SocketsOfOtherFamiliesOrNoneGiveNone) {
    int pair[2];
    // The two ends are connected, so asking for the peer works at system level and the null must
    // come from the family.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Socket a(pair[0]), b(pair[1]);
    EXPECT_EQ(KVX_AYAddress::addressOfLocalFromSocket(a.fd), nullptr);
    EXPECT_EQ(KVX_AYAddress::addressOfPeerFromSocket(a.fd), nullptr);
    // A descriptor of -1 makes the system call itself fail, which must also end in null.
    EXPECT_EQ(KVX_AYAddress::addressOfLocalFromSocket(-1), nullptr);
    EXPECT_EQ(KVX_AYAddress::addressOfPeerFromSocket(-1), nullptr);
}

TEST(AYAddressTest, IPv6SocketEnd) {
    Socket s(::socket(AF_INET6, SOCK_STREAM, 0));
    // A machine without IPv6 is no failure of the code under test, so the test is skipped.
    if (s.fd < 0) GTEST_SKIP() << "no IPv6 sockets here: " << std::strerror(errno);
    sockaddr_in6 loopback{};
    loopback.sin6_family = AF_INET6;
    loopback.sin6_addr = in6addr_loopback;
    // The socket may open and the bind still fail where the loopback interface has no IPv6
    // address. The port is left 0, so the system picks one.
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0)
        GTEST_SKIP() << "no IPv6 loopback here: " << std::strerror(errno);
    auto address = KVX_AYAddress::addressOfLocalFromSocket(s.fd);
    ASSERT_TRUE(address);
    EXPECT_EQ(address->type(), KVX_AYIPV6AddressType);
    EXPECT_EQ(address->addressAsString(), "::1");
    EXPECT_NE(address->port(), 0);
}

}  // namespace
