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
    uint16_t echoSequence = 0;   // native order, as the request carried it
    uint32_t echoSendTime = 0;   // the send time the request carried
    // Time exceeded (11) and destination unreachable (3): the quoted echo request,
    // taken to follow a 20-byte quoted IP header.
    uint16_t quotedIdentifier = 0;
    uint16_t quotedSequence = 0;
    uint8_t quotedHeaderLength = 0; // bytes, from the quoted IP header's first byte
    uint8_t quotedProtocol = 0;
    uint32_t quotedDestination = 0; // network order
    uint8_t quotedType = 0;         // type of the quoted ICMP message
};

// The header a socket that hands over only the ICMP message leaves out: 20 bytes of
// IPv4 carrying ICMP, as the kernel would have delivered it to a raw socket.
inline constexpr size_t kIpHeaderLength = 20;
// Writes that header at p (kIpHeaderLength bytes); addresses in network order.
void WriteIpHeader(uint8_t* p, size_t totalLength, uint32_t source, uint32_t destination);

// Offsets into the ICMP message.
namespace icmpoffset {
inline constexpr size_t kEchoIdentifier = 4;
inline constexpr size_t kEchoSequence = 6;
inline constexpr size_t kEchoSendTime = 8;
inline constexpr size_t kQuotedIp = 8;
inline constexpr size_t kQuotedProtocol = kQuotedIp + 9;
inline constexpr size_t kQuotedDestination = kQuotedIp + 16;
inline constexpr size_t kQuotedType = 28;
inline constexpr size_t kQuotedIdentifier = 32;
inline constexpr size_t kQuotedSequence = 34;
} // namespace icmpoffset

// Fills out from the datagram. False when the datagram is too short for what its
// type needs, or its header length is below 20 bytes or points past its end: such a
// datagram must be ignored. Types other than 0, 3 and 11 need only the type byte.
bool ParseIcmpDatagram(const uint8_t* data, size_t length, IcmpDatagram& out);

// Whether a parsed datagram belongs to a run: these rules alone decide what a trace
// or a ping takes as an answer, whatever kind of socket delivered the datagram.
struct RunKey {
    uint16_t identifier = 0;  // the identifier the run's requests carry
    uint32_t destination = 0; // the probed address, network order
};

enum class Verdict {
    Answer,          // an echo reply from the probed address with our identifier
    QuotesUs,        // an error report quoting one of our requests in full
    ForeignId,       // echo reply, or quoted request, with another identifier
    ForeignSource,   // echo reply with our identifier from another address
    NotEchoQuoted,   // error report quoting something other than an ICMP echo request
    ForeignDestination, // error report quoting our identifier towards another address
    OtherType,       // any other ICMP type (requests, redirects, ...)
};

// An error report counts only when the packet it quotes is one of ours in full: an
// ICMP echo request behind a plain 20-byte IP header, sent to the run's destination
// with the run's identifier. The quoted sequence is left to the caller.
Verdict Classify(const IcmpDatagram& d, const RunKey& run);

} // namespace kv
