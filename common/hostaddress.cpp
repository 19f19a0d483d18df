/*
 * Converts addresses, endpoints and socket keys to text and hashes, and moves addresses and ports
 * in and out of the socket calls' structures. The functions build on one another: a socket key's
 * text and hash come from those of its endpoints, an endpoint's from those of its address. The two
 * that can fail return false and leave out untouched.
 */
#include "common/hostaddress.h"

#include "common/dottedaddress.h"
#include "common/ipv6text.h"

#include <arpa/inet.h>

namespace kv {

std::string AddressText(const HostAddress& a) { return a.IsV6() ? Ipv6Text(a.bytes) : DottedAddress(a.V4()); }

bool ParseAddress(const std::string& text, HostAddress& out)
{
    in_addr v4{};
    if (text.find(':') == std::string::npos) {
        if (inet_pton(AF_INET, text.c_str(), &v4) != 1)
            return false;
        out = HostAddress(v4.s_addr);
        return true;
    }
    Ipv6Bytes v6{};
    if (!ParseIpv6Literal(text, v6))
        return false;
    out = HostAddress::V6(v6);
    return true;
}

namespace {

// Spreads a hash further with a value, as the standard library's combining does not.
size_t Mix(size_t h, uint64_t value)
{
    // Multiplying by an odd constant carries differences upward only; the shift then folds the
    // high bits into the low ones.
    const uint64_t x = (uint64_t(h) ^ value) * 0x9E3779B97F4A7C15ull;
    return size_t(x ^ (x >> 31));
}

} // namespace

std::string EndpointText(const Endpoint& e)
{
    const std::string address = AddressText(e.address);
    const std::string port = std::to_string(e.port);
    // The brackets keep the port apart from the colons of an IPv6 address.
    return e.address.IsV6() ? "[" + address + "]:" + port : address + ":" + port;
}

size_t HashEndpoint(const Endpoint& e) { return Mix(HashAddress(e.address), e.port); }

socklen_t ToSocketAddress(const Endpoint& e, sockaddr_in6& storage)
{
    // Must come before the port is stored, since it zeroes the whole storage.
    const socklen_t length = ToSocketAddress(e.address, storage);
    // sin_port and sin6_port sit at the same place.
    storage.sin6_port = htons(e.port);
    return length;
}

bool FromSocketAddress(const sockaddr_storage& from, socklen_t length, Endpoint& out)
{
    if (from.ss_family == AF_INET && length >= socklen_t(sizeof(sockaddr_in))) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(from);
        out = Endpoint{HostAddress(v4.sin_addr.s_addr), ntohs(v4.sin_port)};
        return true;
    }
    if (from.ss_family == AF_INET6 && length >= socklen_t(sizeof(sockaddr_in6))) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(from);
        out = Endpoint{HostAddress::V6(v6.sin6_addr), ntohs(v6.sin6_port)};
        return true;
    }
    return false;
}

std::string SocketKeyText(const SocketKey& key)
{
    std::string protocol;
    switch (key.protocol) {
    case IPPROTO_TCP: protocol = "tcp"; break;
    case IPPROTO_UDP: protocol = "udp"; break;
    case IPPROTO_ICMP: protocol = "icmp"; break;
    case IPPROTO_ICMPV6: protocol = "icmp6"; break;
    default: protocol = std::to_string(key.protocol);
    }
    return protocol + " " + EndpointText(key.local) + " " + EndpointText(key.remote);
}

size_t HashSocketKey(const SocketKey& key)
{
    // The nesting makes the order count, so swapping local and remote generally gives another
    // hash.
    return Mix(Mix(HashEndpoint(key.local), key.protocol), HashEndpoint(key.remote));
}

} // namespace kv
