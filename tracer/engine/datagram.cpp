#include "tracer/engine/datagram.h"

#include "tracer/engine/probesettings.h"

#include <netinet/in.h>

#include <cstring>

namespace kv {

void WriteIpHeader(uint8_t* p, size_t totalLength, uint32_t source, uint32_t destination, uint8_t ttl)
{
    std::memset(p, 0, kIpHeaderLength);
    p[0] = 0x45;
    p[2] = uint8_t(totalLength >> 8);
    p[3] = uint8_t(totalLength);
    p[8] = ttl;
    p[9] = IPPROTO_ICMP;
    std::memcpy(p + 12, &source, 4);
    std::memcpy(p + 16, &destination, 4);
}

size_t WriteIpHeaderFor(bool v6, uint8_t* p, size_t messageLength, const HostAddress& source,
                        const HostAddress& destination, uint8_t ttl)
{
    if (v6) {
        WriteIp6Header(p, messageLength, source.bytes.data(), destination.bytes.data());
        p[7] = ttl;
        return kIp6HeaderLength;
    }
    WriteIpHeader(p, kIpHeaderLength + messageLength, source.V4(), destination.V4(), ttl);
    return kIpHeaderLength;
}

Unreachable UnreachableKind(const IcmpDatagram& d)
{
    if (d.IsV6()) {
        if (d.type != icmp6::kDestUnreachable)
            return Unreachable::None;
        switch (d.code) {
        case 0: return Unreachable::Network;  // no route
        case 3: return Unreachable::Host;     // address unreachable
        case 4: return Unreachable::Protocol; // port unreachable
        case 1:
        case 5:
        case 6: return Unreachable::Prohibited; // prohibited, policy, reject route
        default: return Unreachable::None;
        }
    }
    if (d.type != icmp::kDestUnreachable)
        return Unreachable::None;
    switch (d.code) {
    case 0: return Unreachable::Network;
    case 1: return Unreachable::Host;
    case 2: return Unreachable::Protocol;
    case 9:
    case 10:
    case 13: return Unreachable::Prohibited;
    default: return Unreachable::None;
    }
}

const char* UnreachableMark(Unreachable kind)
{
    switch (kind) {
    case Unreachable::Host: return "!H";
    case Unreachable::Network: return "!N";
    case Unreachable::Protocol: return "!P";
    case Unreachable::Prohibited: return "!X";
    default: return "";
    }
}

const char* UnreachableName(Unreachable kind)
{
    switch (kind) {
    case Unreachable::Host: return "host unreachable";
    case Unreachable::Network: return "network unreachable";
    case Unreachable::Protocol: return "protocol unreachable";
    case Unreachable::Prohibited: return "administratively prohibited";
    default: return "";
    }
}

namespace {

// An echo reply's identifier, sequence and the send time it carries back (the same
// fields for ICMP and ICMPv6).
bool ReadEcho(const uint8_t* m, size_t available, IcmpDatagram& out)
{
    if (available < icmpoffset::kEchoSendTime + 4)
        return false;
    out.echoIdentifier = Load16(m + icmpoffset::kEchoIdentifier);
    out.echoSequence = Load16(m + icmpoffset::kEchoSequence);
    out.echoSendTime = Load32(m + icmpoffset::kEchoSendTime);
    return true;
}

bool ParseIcmp6Datagram(const uint8_t* data, size_t length, IcmpDatagram& out)
{
    out.from = HostAddress::V6(Ipv6Bytes{}); // an IPv6 datagram, even one too short
    if (length < kIp6HeaderLength)
        return false;
    out.from = HostAddress::V6(data + 8);
    out.replyTtl = data[7] ? int16_t(data[7]) : int16_t(-1);
    size_t at = 0;
    uint8_t protocol = 0;
    if (!WalkIpv6Headers(data, length, kIp6HeaderLength, data[6], at, protocol) || protocol != icmp6::kProtocol ||
        at >= length)
        return false;
    const uint8_t* m = data + at;
    const size_t available = length - at;
    out.type = m[0];
    out.code = available > 1 ? m[1] : 0;
    if (out.type == icmp6::kPacketTooBig && available >= 8)
        out.nextHopMtu = uint32_t(m[4]) << 24 | uint32_t(m[5]) << 16 | uint32_t(m[6]) << 8 | m[7];
    switch (out.type) {
    case icmp6::kEchoReply: return ReadEcho(m, available, out);
    case icmp6::kDestUnreachable:
    case icmp6::kPacketTooBig:
    case icmp6::kTimeExceeded: {
        // The quote: the invoking packet's IPv6 header, its extension headers, and
        // at least the first 8 bytes of its ICMPv6 message.
        const uint8_t* q = m + 8;
        if (available < 8 + kIp6HeaderLength || (q[0] >> 4) != 6)
            return false;
        const size_t quoted = available - 8;
        size_t qAt = 0;
        uint8_t qProtocol = 0;
        if (!WalkIpv6Headers(q, quoted, kIp6HeaderLength, q[6], qAt, qProtocol))
            return false;
        out.quotedHeaderLength = uint8_t(qAt > 255 ? 255 : qAt);
        out.quotedProtocol = qProtocol;
        out.quotedTo = HostAddress::V6(q + 24);
        out.quotedTos = int16_t((q[0] & 0x0F) << 4 | q[1] >> 4);
        out.quotedTtl = q[7];
        out.extensions = ParseIcmpExtensions(m, available, true);
        if (qProtocol != icmp6::kProtocol)
            return true; // quoting something else: classified as not ours
        if (quoted < qAt + 8)
            return false;
        out.quotedType = q[qAt];
        out.quotedIdentifier = Load16(q + qAt + 4);
        out.quotedSequence = Load16(q + qAt + 6);
        return true;
    }
    default: return true;
    }
}

} // namespace

bool ParseIcmpDatagram(const uint8_t* data, size_t length, IcmpDatagram& out)
{
    out = IcmpDatagram{};
    if (data && length > 0 && (data[0] >> 4) == 6)
        return ParseIcmp6Datagram(data, length, out);
    if (!data || length < 20)
        return false;
    const size_t headerLength = size_t(data[0] & 0x0F) * 4;
    if (headerLength < 20 || headerLength >= length)
        return false;
    uint32_t source;
    std::memcpy(&source, data + 12, 4);
    out.from = HostAddress(source);
    out.replyTtl = data[8] ? int16_t(data[8]) : int16_t(-1);
    const uint8_t* m = data + headerLength;
    const size_t available = length - headerLength;
    out.type = m[0];
    out.code = available > 1 ? m[1] : 0;
    // The next-hop MTU sits in the second half of the report's unused word.
    if (out.type == icmp::kDestUnreachable && out.code == 4 && available >= 8)
        out.nextHopMtu = uint32_t(m[6]) << 8 | m[7];
    switch (out.type) {
    case icmp::kEchoReply: return ReadEcho(m, available, out);
    case icmp::kDestUnreachable:
    case icmp::kTimeExceeded:
        if (available < icmpoffset::kQuotedSequence + 2)
            return false;
        // 0 unless the quoted header is IPv4.
        out.quotedHeaderLength =
            (m[icmpoffset::kQuotedIp] >> 4) == 4 ? uint8_t((m[icmpoffset::kQuotedIp] & 0x0F) * 4) : 0;
        out.quotedProtocol = m[icmpoffset::kQuotedProtocol];
        uint32_t quotedDestination;
        std::memcpy(&quotedDestination, m + icmpoffset::kQuotedDestination, 4);
        out.quotedTo = HostAddress(quotedDestination);
        out.quotedType = m[icmpoffset::kQuotedType];
        out.quotedIdentifier = Load16(m + icmpoffset::kQuotedIdentifier);
        out.quotedSequence = Load16(m + icmpoffset::kQuotedSequence);
        if (out.quotedHeaderLength >= 20) {
            out.quotedTos = m[icmpoffset::kQuotedIp + 1];
            out.quotedTtl = m[icmpoffset::kQuotedIp + 8];
        }
        out.extensions = ParseIcmpExtensions(m, available, false);
        return true;
    default: return true;
    }
}

namespace {

// An echo reply is ours when it carries our identifier and comes from the destination.
Verdict ReplyVerdict(const IcmpDatagram& d, const RunKey& run)
{
    if (d.echoIdentifier != run.identifier)
        return Verdict::ForeignId;
    return d.from == run.destination ? Verdict::Answer : Verdict::ForeignSource;
}

// An error report is about us when it quotes an echo request of ours (our identifier)
// that was going to the destination.
Verdict ReportVerdict(const IcmpDatagram& d, const RunKey& run, bool quotesEchoRequest)
{
    if (!quotesEchoRequest)
        return Verdict::NotEchoQuoted;
    if (d.quotedIdentifier != run.identifier)
        return Verdict::ForeignId;
    return d.quotedTo == run.destination ? Verdict::QuotesUs : Verdict::ForeignDestination;
}

} // namespace

Verdict Classify(const IcmpDatagram& d, const RunKey& run)
{
    // Addresses of different families never compare equal: a datagram of the other
    // family than the run's (the probe helper serves both) is foreign by the rules
    // of its own family.
    if (d.IsV6()) {
        switch (d.type) {
        case icmp6::kEchoReply: return ReplyVerdict(d, run);
        case icmp6::kDestUnreachable:
        case icmp6::kPacketTooBig:
        case icmp6::kTimeExceeded:
            return ReportVerdict(d, run, d.quotedProtocol == icmp6::kProtocol && d.quotedType == icmp6::kEchoRequest);
        default: return Verdict::OtherType;
        }
    }
    switch (d.type) {
    case icmp::kEchoReply: return ReplyVerdict(d, run);
    case icmp::kDestUnreachable:
    case icmp::kTimeExceeded:
        // The identifier and sequence are read at fixed offsets behind a 20-byte
        // quoted header; our requests never carry IP options.
        return ReportVerdict(d, run,
                             d.quotedHeaderLength == 20 && d.quotedProtocol == IPPROTO_ICMP &&
                                 d.quotedType == icmp::kEchoRequest);
    default: return Verdict::OtherType;
    }
}

} // namespace kv
