#include "tracer/engine/datagram.h"

#include "tracer/engine/probesettings.h"

#include <cstring>

namespace kv {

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
        out.echoSendTime = Load32(m + icmpoffset::kEchoSendTime);
        return true;
    case icmp::kDestUnreachable:
    case icmp::kTimeExceeded:
        if (available < icmpoffset::kQuotedSequence + 2)
            return false;
        out.quotedIdentifier = Load16(m + icmpoffset::kQuotedIdentifier);
        out.quotedSequence = Load16(m + icmpoffset::kQuotedSequence);
        return true;
    default:
        return true;
    }
}

} // namespace kv
