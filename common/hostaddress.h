#pragma once
// Addresses of either family as small values, so that one code path serves IPv4 and
// IPv6 and the families differ only where a wire format does:
// - HostAddress: an IPv4 address (4 bytes in network order, as the socket calls take
//   it) or an IPv6 address (16 bytes). An IPv4 address converts to one implicitly, so
//   code that holds IPv4 addresses passes them as they are; 0.0.0.0, the default,
//   means "no address".
// - Endpoint: an address and a port.
// - SocketKey: a protocol and the two endpoints of a socket.
// Each compares, orders (the family first, then the bytes) and hashes, and has a text.
#include "common/ipv6text.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>

namespace kv {

struct HostAddress {
    alignas(8) Ipv6Bytes bytes{}; // network order; IPv4 in the first four
    uint8_t family = AF_INET;     // AF_INET or AF_INET6

    HostAddress() = default;
    HostAddress(uint32_t networkOrderV4) { std::memcpy(bytes.data(), &networkOrderV4, 4); }
    static HostAddress V6(const Ipv6Bytes& sixteen)
    {
        HostAddress a;
        a.family = AF_INET6;
        a.bytes = sixteen;
        return a;
    }
    static HostAddress V6(const uint8_t* sixteen)
    {
        HostAddress a;
        a.family = AF_INET6;
        std::memcpy(a.bytes.data(), sixteen, 16);
        return a;
    }
    static HostAddress V6(const in6_addr& a) { return V6(a.s6_addr); }

    bool IsV6() const { return family == AF_INET6; }
    // The IPv4 address in network order; 0 for an IPv6 one.
    uint32_t V4() const
    {
        uint32_t v = 0;
        if (!IsV6())
            std::memcpy(&v, bytes.data(), 4);
        return v;
    }
    in6_addr In6() const
    {
        in6_addr a{};
        std::memcpy(a.s6_addr, bytes.data(), 16);
        return a;
    }
    // 0.0.0.0 or ::, the "no address yet" of a record.
    bool IsZero() const { return IsUnspecified(bytes); }
    // Free functions, so that an IPv4 address on either side converts.
    // Compared as two words: tables of thousands of addresses compare often.
    friend bool operator==(const HostAddress& a, const HostAddress& b)
    {
        uint64_t x[2], y[2];
        std::memcpy(x, a.bytes.data(), 16);
        std::memcpy(y, b.bytes.data(), 16);
        return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0 && a.family == b.family;
    }
    friend bool operator!=(const HostAddress& a, const HostAddress& b) { return !(a == b); }
    // IPv4 addresses before IPv6 ones, each in the order of their bytes.
    friend bool operator<(const HostAddress& a, const HostAddress& b)
    {
        if (a.family != b.family)
            return a.family < b.family;
        return std::memcmp(a.bytes.data(), b.bytes.data(), a.IsV6() ? 16 : 4) < 0;
    }
};

// An address and a port (host order).
struct Endpoint {
    HostAddress address;
    uint16_t port = 0;

    friend bool operator==(const Endpoint& a, const Endpoint& b) { return a.port == b.port && a.address == b.address; }
    friend bool operator!=(const Endpoint& a, const Endpoint& b) { return !(a == b); }
    friend bool operator<(const Endpoint& a, const Endpoint& b)
    {
        if (a.address != b.address)
            return a.address < b.address;
        return a.port < b.port;
    }
};

// What tells one socket from another: its protocol (IPPROTO_TCP, IPPROTO_UDP...) and
// its local and remote endpoints.
struct SocketKey {
    uint8_t protocol = 0;
    Endpoint local;
    Endpoint remote;

    friend bool operator==(const SocketKey& a, const SocketKey& b)
    {
        return a.protocol == b.protocol && a.local == b.local && a.remote == b.remote;
    }
    friend bool operator!=(const SocketKey& a, const SocketKey& b) { return !(a == b); }
    friend bool operator<(const SocketKey& a, const SocketKey& b)
    {
        return std::tie(a.protocol, a.local, a.remote) < std::tie(b.protocol, b.local, b.remote);
    }
};

// The dotted form of an IPv4 address, the compressed form of an IPv6 one.
std::string AddressText(const HostAddress& address);

// A hash of the whole address, for tables keyed by it. Inline: the resolver's queue
// hashes every address of a large table in each update cycle.
inline size_t HashAddress(const HostAddress& a)
{
    uint64_t part[2];
    std::memcpy(part, a.bytes.data(), 16);
    const uint64_t h = (part[0] ^ (part[1] * 0xC2B2AE3D27D4EB4Full) ^ a.family) * 0x9E3779B97F4A7C15ull;
    return size_t(h ^ (h >> 29));
}

// Fills a socket address (sockaddr_in or sockaddr_in6, port 0) for address; returns
// its length. storage must hold a sockaddr_in6. Inline: the probe helper, which links
// nothing of ours, sends with it.
inline socklen_t ToSocketAddress(const HostAddress& address, sockaddr_in6& storage)
{
    std::memset(&storage, 0, sizeof storage);
    if (address.IsV6()) {
        storage.sin6_family = AF_INET6;
        std::memcpy(storage.sin6_addr.s6_addr, address.bytes.data(), 16);
        return sizeof(sockaddr_in6);
    }
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    std::memcpy(&v4->sin_addr.s_addr, address.bytes.data(), 4);
    return sizeof(sockaddr_in);
}

// Parses a dotted IPv4 address or any IPv6 text ParseIpv6Literal takes; false for
// anything else, out then unchanged.
bool ParseAddress(const std::string& text, HostAddress& out);

// "10.0.0.1:80", "[::1]:80".
std::string EndpointText(const Endpoint& endpoint);
size_t HashEndpoint(const Endpoint& endpoint);
// The same as ToSocketAddress, with the endpoint's port.
socklen_t ToSocketAddress(const Endpoint& endpoint, sockaddr_in6& storage);
// The endpoint a socket call filled in (a sockaddr_in or sockaddr_in6 of length at
// least the family's); false for another family or a short length.
bool FromSocketAddress(const sockaddr_storage& from, socklen_t length, Endpoint& out);

// "tcp 10.0.0.1:80 10.0.0.2:1234": the protocol's name (its number when it has none
// of ours), then the local and the remote endpoint.
std::string SocketKeyText(const SocketKey& key);
size_t HashSocketKey(const SocketKey& key);

} // namespace kv

template <>
struct std::hash<kv::HostAddress> {
    size_t operator()(const kv::HostAddress& a) const noexcept { return kv::HashAddress(a); }
};
template <>
struct std::hash<kv::Endpoint> {
    size_t operator()(const kv::Endpoint& e) const noexcept { return kv::HashEndpoint(e); }
};
template <>
struct std::hash<kv::SocketKey> {
    size_t operator()(const kv::SocketKey& k) const noexcept { return kv::HashSocketKey(k); }
};
