/*
 * Turns a host address into text, a table hash or a socket address, choosing the form by family
 * where the two differ.
 */
#include "common/hostaddress.h"

#include "common/dottedaddress.h"
#include "common/ipv6text.h"

namespace kv {

std::string AddressText(const HostAddress& a)
{
    return a.IsV6() ? Ipv6Text(a.bytes) : DottedAddress(a.V4());
}

size_t HashAddress(const HostAddress& a)
{
    uint64_t part[2];
    std::memcpy(part, a.bytes.data(), 16);
    uint64_t h = (part[0] ^ (part[1] * 0xC2B2AE3D27D4EB4Full) ^ a.family) * 0x9E3779B97F4A7C15ull;
    return size_t(h ^ (h >> 29));
}

socklen_t ToSocketAddress(const HostAddress& a, sockaddr_in6& storage)
{
    // Leaves the port, flow label and scope zero.
    std::memset(&storage, 0, sizeof storage);
    if (a.IsV6()) {
        storage.sin6_family = AF_INET6;
        std::memcpy(storage.sin6_addr.s6_addr, a.bytes.data(), 16);
        return sizeof(sockaddr_in6);
    }
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    std::memcpy(&v4->sin_addr.s_addr, a.bytes.data(), 4);
    return sizeof(sockaddr_in);
}

} // namespace kv
