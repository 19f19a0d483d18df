#pragma once
// Reading a received IP datagram that carries an ICMP message, at the few places the
// probe loop looks. Every read is checked against the received length.
#include <cstddef>
#include <cstdint>

namespace kv {

struct IcmpDatagram {
    uint32_t source = 0;        // IP source address, network order
    uint8_t type = 0;           // ICMP type
    // Echo reply (type 0):
    uint16_t echoIdentifier = 0; // native order, as the request carried it
    uint32_t echoSendTime = 0;   // the send time the request carried
    // Time exceeded (11) and destination unreachable (3): the quoted echo request,
    // taken to follow a 20-byte quoted IP header.
    uint16_t quotedIdentifier = 0;
    uint16_t quotedSequence = 0;
};

// Offsets into the ICMP message.
namespace icmpoffset {
inline constexpr size_t kEchoIdentifier = 4;
inline constexpr size_t kEchoSendTime = 8;
inline constexpr size_t kQuotedIdentifier = 32;
inline constexpr size_t kQuotedSequence = 34;
} // namespace icmpoffset

// Fills out from the datagram. False when the datagram is too short for what its
// type needs, or its header length is below 20 bytes or points past its end: such a
// datagram must be ignored. Types other than 0, 3 and 11 need only the type byte.
bool ParseIcmpDatagram(const uint8_t* data, size_t length, IcmpDatagram& out);

} // namespace kv
