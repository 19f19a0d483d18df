#pragma once
// A host address of either family, as a small value: an IPv4 address (4 bytes in
// network order, as the socket calls take it) or an IPv6 address (16 bytes). An IPv4
// address converts to one implicitly, so code that holds IPv4 addresses passes them as
// they are; 0.0.0.0, the default, means "no address".
#include "common/ipv6text.h"

#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>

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
};

// The dotted form of an IPv4 address, the compressed form of an IPv6 one.
std::string AddressText(const HostAddress& address);

// A hash of the whole address, for tables keyed by it.
size_t HashAddress(const HostAddress& address);

// Fills a socket address (sockaddr_in or sockaddr_in6, port 0) for address; returns
// its length. storage must hold a sockaddr_in6.
socklen_t ToSocketAddress(const HostAddress& address, sockaddr_in6& storage);

} // namespace kv
