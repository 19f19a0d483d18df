#pragma once
// The walk over an IPv6 packet's extension headers to its upper-layer header, shared
// by the probe helper and the probe loop's reply parser. Plain code over bytes.
#include <cstddef>
#include <cstdint>

namespace kv {

// From the header of type next that starts at offset, walks IPv6 extension headers
// (hop-by-hop, routing, destination options, authentication, the first fragment)
// to the upper-layer header: its offset and protocol. False when a header runs past
// length, for a fragment other than the first (its upper-layer header is elsewhere),
// for encrypted payload or no next header, and after too many headers.
bool WalkIpv6Headers(const uint8_t* data, size_t length, size_t offset, uint8_t next, size_t& at,
                     uint8_t& protocol);

} // namespace kv
