#include "tracer/helper/ipv6headers.h"

#include <cstdint>
#include <cstring>

namespace kv {

void WriteIp6Header(uint8_t* p, size_t payloadLength, const uint8_t* source, const uint8_t* destination)
{
    std::memset(p, 0, kIp6HeaderLength);
    p[0] = 0x60;
    p[4] = uint8_t(payloadLength >> 8);
    p[5] = uint8_t(payloadLength);
    p[6] = 58; // ICMPv6
    p[7] = 64;
    if (source)
        std::memcpy(p + 8, source, 16);
    if (destination)
        std::memcpy(p + 24, destination, 16);
}

bool WalkIpv6Headers(const uint8_t* d, size_t length, size_t offset, uint8_t next, size_t& at, uint8_t& protocol,
                     size_t* named)
{
    size_t last = SIZE_MAX;
    // A packet may carry each extension header about once; more is no packet of ours.
    for (int count = 0; count < 16; ++count) {
        size_t size = 0;
        switch (next) {
        case 0:   // hop-by-hop options
        case 43:  // routing
        case 60:  // destination options
        case 135: // mobility
            if (offset + 2 > length)
                return false;
            size = (size_t(d[offset + 1]) + 1) * 8;
            break;
        case 51: // authentication: its length counts 4-byte units, less two
            if (offset + 2 > length)
                return false;
            size = (size_t(d[offset + 1]) + 2) * 4;
            break;
        case 44: { // fragment
            if (offset + 8 > length)
                return false;
            const unsigned fragmentOffset = ((unsigned(d[offset + 2]) << 8) | d[offset + 3]) & 0xFFF8u;
            if (fragmentOffset != 0)
                return false;
            size = 8;
            break;
        }
        case 50: // encrypted payload
        case 59: // no next header
            return false;
        default:
            at = offset;
            protocol = next;
            if (named)
                *named = last;
            return offset <= length;
        }
        if (offset + size > length)
            return false;
        next = d[offset];
        last = offset;
        offset += size;
    }
    return false;
}

} // namespace kv
