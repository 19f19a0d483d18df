#include "common/ipv6text.h"

#include <arpa/inet.h>

namespace kv {

namespace {
const char kHex[] = "0123456789abcdef";

void PutGroup(std::string& out, unsigned group)
{
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        const unsigned digit = (group >> shift) & 0xF;
        if (digit != 0 || started || shift == 0) {
            out += kHex[digit];
            started = true;
        }
    }
}
} // namespace

std::string Ipv6Text(const uint8_t* b)
{
    unsigned groups[8];
    for (int i = 0; i < 8; ++i)
        groups[i] = (unsigned(b[2 * i]) << 8) | b[2 * i + 1];
    std::string out;
    bool mapped = true;
    for (int i = 0; i < 5; ++i)
        mapped = mapped && groups[i] == 0;
    if (mapped && groups[5] == 0xFFFF) {
        out = "::ffff:";
        for (int i = 12; i < 16; ++i) {
            if (i > 12)
                out += '.';
            out += std::to_string(unsigned(b[i]));
        }
        return out;
    }
    int bestStart = -1, bestLength = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0)
            ++j;
        if (j - i > bestLength) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j;
    }
    if (bestLength < 2)
        bestStart = -1;
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out += "::";
            i += bestLength - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':')
            out += ':';
        PutGroup(out, groups[i]);
    }
    return out;
}

bool ParseIpv6Text(const std::string& text, uint8_t* bytes)
{
    in6_addr a{};
    if (text.size() > INET6_ADDRSTRLEN || inet_pton(AF_INET6, text.c_str(), &a) != 1)
        return false;
    for (int i = 0; i < 16; ++i)
        bytes[i] = a.s6_addr[i];
    return true;
}

} // namespace kv
