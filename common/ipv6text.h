#pragma once
// IPv6 addresses as both programs show, copy and log them: the compressed text of
// RFC 5952 (lower-case hexadecimal, the longest run of two or more zero groups as
// "::", the first of equal runs), and a v4-mapped address as ::ffff:a.b.c.d.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kv {

// The 16 octets of an IPv6 address in network order.
using Ipv6Bytes = std::array<uint8_t, 16>;

inline constexpr size_t kIpv6TextMax = 45; // "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"

inline bool IsUnspecified(const Ipv6Bytes& a)
{
    for (uint8_t b : a)
        if (b != 0)
            return false;
    return true;
}

// ::ffff:0:0/96, an IPv4 address seen through an IPv6 socket.
bool IsV4Mapped(const Ipv6Bytes& a);

// The compressed text written at out (at least kIpv6TextMax bytes); returns its
// end. No terminating zero.
char* PutIpv6(char* out, const Ipv6Bytes& a);
std::string Ipv6Text(const Ipv6Bytes& a);

// Reads any textual form inet_pton accepts; false for anything else.
bool ParseIpv6(const std::string& text, Ipv6Bytes& out);

// The same for an address as a user types it, also between brackets ("[::1]"). A
// zone ("fe80::1%eth0") is refused like any other text that is no address.
bool ParseIpv6Literal(const std::string& text, Ipv6Bytes& out);

} // namespace kv
