#pragma once
// Reading a received IP datagram that carries an ICMP message, at the few places the
// probe loop looks. Every read is checked against the received length. An IPv6
// datagram (version 6 in its first byte) carries an ICMPv6 message; its extension
// headers, and those of the packet an error message quotes, are walked.
#include "common/hostaddress.h"
#include "tracer/engine/icmpextensions.h"
#include "tracer/helper/ipv6headers.h"

#include <cstddef>
#include <cstdint>

namespace kv {

struct IcmpDatagram {
    HostAddress from; // the IP source address; IPv6 for an IPv6 datagram
    uint8_t type = 0; // ICMP type
    uint8_t code = 0; // ICMP code
    // A "fragmentation needed" (3, code 4) or ICMPv6 packet-too-big (2) report: the
    // MTU of the link the packet did not fit, as the router gave it (0: none given).
    uint32_t nextHopMtu = 0;
    // Echo reply (type 0):
    uint16_t echoIdentifier = 0; // native order, as the request carried it
    uint16_t echoSequence = 0;   // native order, as the request carried it
    uint32_t echoSendTime = 0;   // the send time the request carried
    // Time exceeded (11) and destination unreachable (3): the quoted echo request,
    // taken to follow a 20-byte quoted IP header.
    uint16_t quotedIdentifier = 0;
    uint16_t quotedSequence = 0;
    uint8_t quotedHeaderLength = 0; // bytes, from the quoted IP header's first byte
    // IPv6: the protocol behind the quoted packet's extension headers.
    uint8_t quotedProtocol = 0;
    HostAddress quotedTo;   // the quoted packet's destination
    uint8_t quotedType = 0; // type of the quoted ICMP message
    // What the router wrote beyond that: the reply's own TTL (hop limit) as it
    // arrived, and the quoted packet's TTL and TOS (traffic class) as the router
    // received it; -1 where not known. A header written in place of one the socket
    // did not hand over carries TTL 0, which no sender puts on a packet: not known.
    int16_t replyTtl = -1;
    int16_t quotedTtl = -1;
    int16_t quotedTos = -1;
    IcmpExtensions extensions{}; // of time exceeded and unreachable reports

    bool IsV6() const { return from.IsV6(); }
};

// ICMPv6 message types the probe loop reads.
namespace icmp6 {
inline constexpr uint8_t kDestUnreachable = 1;
inline constexpr uint8_t kPacketTooBig = 2;
inline constexpr uint8_t kTimeExceeded = 3;
inline constexpr uint8_t kEchoRequest = 128;
inline constexpr uint8_t kEchoReply = 129;
inline constexpr uint8_t kProtocol = 58; // IPPROTO_ICMPV6
} // namespace icmp6

// An echo reply of the datagram's own family.
inline bool IsEchoReply(const IcmpDatagram& d) { return d.type == (d.IsV6() ? icmp6::kEchoReply : uint8_t(0)); }

// A report that the probe was too big for the next link: ICMP "fragmentation needed"
// (type 3 code 4), or ICMPv6 packet too big (type 2).
inline bool IsPacketTooBig(const IcmpDatagram& d)
{
    return d.IsV6() ? d.type == icmp6::kPacketTooBig : d.type == 3 && d.code == 4;
}

// A router's report that it cannot deliver the probe at all, as a trace marks it: host
// (!H), network (!N), protocol (!P) or administratively prohibited (!X). ICMP type 3
// codes 1, 0, 2 and 9, 10, 13; ICMPv6 type 1 codes 3, 0, 4 and 1, 5, 6.
enum class Unreachable : uint8_t { None = 0, Host, Network, Protocol, Prohibited };
Unreachable UnreachableKind(const IcmpDatagram& d);
// "!H", "!N", "!P", "!X"; empty for None.
const char* UnreachableMark(Unreachable kind);
// "host unreachable", "network unreachable", "protocol unreachable",
// "administratively prohibited"; empty for None.
const char* UnreachableName(Unreachable kind);

// The header a socket that hands over only the ICMP message leaves out: 20 bytes of
// IPv4 carrying ICMP, as the kernel would have delivered it to a raw socket.
inline constexpr size_t kIpHeaderLength = 20;
// Writes that header at p (kIpHeaderLength bytes); addresses in network order.
void WriteIpHeader(uint8_t* p, size_t totalLength, uint32_t source, uint32_t destination, uint8_t ttl = 64);

// Either header, as the family (v6) asks, before an ICMP message of messageLength
// bytes; an address left at its default writes zeros. Returns the header's length.
// ttl: the TTL (hop limit) it carries; 0 where the real one is not known.
size_t WriteIpHeaderFor(bool v6, uint8_t* p, size_t messageLength, const HostAddress& source,
                        const HostAddress& destination, uint8_t ttl = 64);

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
// IPv6: types 129, 1, 2 and 3 are read; false when the headers cannot be walked to
// the ICMPv6 message, or (errors) to the quoted ICMPv6 header and its 8 bytes.
bool ParseIcmpDatagram(const uint8_t* data, size_t length, IcmpDatagram& out);

// Whether a parsed datagram belongs to a run: these rules alone decide what a trace
// or a ping takes as an answer, whatever kind of socket delivered the datagram.
struct RunKey {
    uint16_t identifier = 0; // the identifier the run's requests carry
    HostAddress destination; // the probed address (IPv4 in network order, or IPv6)
};

enum class Verdict {
    Answer,             // an echo reply from the probed address with our identifier
    QuotesUs,           // an error report quoting one of our requests in full
    ForeignId,          // echo reply, or quoted request, with another identifier
    ForeignSource,      // echo reply with our identifier from another address
    NotEchoQuoted,      // error report quoting something other than an ICMP echo request
    ForeignDestination, // error report quoting our identifier towards another address
    OtherType,          // any other ICMP type (requests, redirects, ...)
};

// An error report counts only when the packet it quotes is one of ours in full: an
// ICMP echo request behind a plain 20-byte IP header, sent to the run's destination
// with the run's identifier. The quoted sequence is left to the caller. An IPv6
// datagram counts the same way with ICMPv6 echo (128/129) behind any extension
// headers; a datagram of the other family than the run's destination is foreign.
Verdict Classify(const IcmpDatagram& d, const RunKey& run);

} // namespace kv
