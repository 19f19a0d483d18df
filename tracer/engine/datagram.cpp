#include "tracer/engine/datagram.h"

#include "tracer/engine/probesettings.h"

#include <netinet/in.h>

#include <cstring>

namespace kv {

void WriteIpHeader(uint8_t* p, size_t totalLength, uint32_t source, uint32_t destination)
{
    std::memset(p, 0, kIpHeaderLength);
    p[0] = 0x45;
    p[2] = uint8_t(totalLength >> 8);
    p[3] = uint8_t(totalLength);
    p[8] = 64;
    p[9] = IPPROTO_ICMP;
    std::memcpy(p + 12, &source, 4);
    std::memcpy(p + 16, &destination, 4);
}

bool ParseIcmpDatagram(const uint8_t* data, size_t length, IcmpDatagram& out)
{
    out = IcmpDatagram{};
    if (!data || length < 20)
        return false;
    const size_t headerLength = size_t(data[0] & 0x0F) * 4;
    if (headerLength < 20 || headerLength >= length)
        return false;
    std::memcpy(&out.source, data + 12, 4);
    const uint8_t* m = data + headerLength;
    const size_t available = length - headerLength;
    out.type = m[0];
    switch (out.type) {
    case icmp::kEchoReply:
        if (available < icmpoffset::kEchoSendTime + 4)
            return false;
        out.echoIdentifier = Load16(m + icmpoffset::kEchoIdentifier);
        out.echoSequence = Load16(m + icmpoffset::kEchoSequence);
        out.echoSendTime = Load32(m + icmpoffset::kEchoSendTime);
        return true;
    case icmp::kDestUnreachable:
    case icmp::kTimeExceeded:
        if (available < icmpoffset::kQuotedSequence + 2)
            return false;
        // 0 unless the quoted header is IPv4.
        out.quotedHeaderLength = (m[icmpoffset::kQuotedIp] >> 4) == 4 ? uint8_t((m[icmpoffset::kQuotedIp] & 0x0F) * 4) : 0;
        out.quotedProtocol = m[icmpoffset::kQuotedProtocol];
        std::memcpy(&out.quotedDestination, m + icmpoffset::kQuotedDestination, 4);
        out.quotedType = m[icmpoffset::kQuotedType];
        out.quotedIdentifier = Load16(m + icmpoffset::kQuotedIdentifier);
        out.quotedSequence = Load16(m + icmpoffset::kQuotedSequence);
        return true;
    default:
        return true;
    }
}

Verdict Classify(const IcmpDatagram& d, const RunKey& run)
{
    switch (d.type) {
    case icmp::kEchoReply:
        if (d.echoIdentifier != run.identifier)
            return Verdict::ForeignId;
        return d.source == run.destination ? Verdict::Answer : Verdict::ForeignSource;
    case icmp::kDestUnreachable:
    case icmp::kTimeExceeded:
        // The identifier and sequence are read at fixed offsets behind a 20-byte
        // quoted header; our requests never carry IP options.
        if (d.quotedHeaderLength != 20 || d.quotedProtocol != IPPROTO_ICMP || d.quotedType != icmp::kEchoRequest)
            return Verdict::NotEchoQuoted;
        if (d.quotedIdentifier != run.identifier)
            return Verdict::ForeignId;
        return d.quotedDestination == run.destination ? Verdict::QuotesUs : Verdict::ForeignDestination;
    default:
        return Verdict::OtherType;
    }
}

} // namespace kv
