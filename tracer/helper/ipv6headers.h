#pragma once
// The walk over an IPv6 packet's extension headers to its upper-layer header, and the
// header a socket that hands over only the ICMPv6 message leaves out; shared by the
// probe helper and the probe loop's reply parser. Plain code over bytes.
#include <cstddef>
#include <cstdint>

namespace kv {

// That header: 40 bytes of IPv6 carrying ICMPv6.
inline constexpr size_t kIp6HeaderLength = 40;
// Writes it at p; payloadLength is what follows it; addresses 16 bytes each, zeros
// where one is null.
void WriteIp6Header(uint8_t* p, size_t payloadLength, const uint8_t* source, const uint8_t* destination);

// From the header of type next that starts at offset, walks IPv6 extension headers
// (hop-by-hop, routing, destination options, authentication, the first fragment)
// to the upper-layer header: its offset and protocol. False when a header runs past
// length, for a fragment other than the first (its upper-layer header is elsewhere),
// for encrypted payload or no next header, and after too many headers. named, where
// given, gets the offset of the byte that names the upper-layer protocol: the next
// header field of the last extension header, or SIZE_MAX when there is none (the
// byte is then the caller's, e.g. byte 6 of the IPv6 header).
bool WalkIpv6Headers(const uint8_t* data, size_t length, size_t offset, uint8_t next, size_t& at, uint8_t& protocol,
                     size_t* named = nullptr);

} // namespace kv
