/*
 * Turns the 16 octets of an address into text in a caller's buffer, and reads text back through
 * inet_pton. PutIpv6 does the writing: it leaves a mapped address to PutDotted, and otherwise
 * finds the zero run to shorten before it writes a single group. Ipv6Text wraps it with a local
 * buffer, and ParseIpv6Literal strips brackets before it calls ParseIpv6.
 */
#include "common/ipv6text.h"

#include "common/dottedaddress.h"

#include <arpa/inet.h>

#include <cstring>

namespace kv {

bool IsV4Mapped(const Ipv6Bytes& a)
{
    for (int i = 0; i < 10; ++i)
        if (a[size_t(i)] != 0)
            return false;
    return a[10] == 0xFF && a[11] == 0xFF;
}

char* PutIpv6(char* out, const Ipv6Bytes& a)
{
    static const char hex[] = "0123456789abcdef";
    if (IsV4Mapped(a)) {
        std::memcpy(out, "::ffff:", 7);
        uint32_t v4;
        std::memcpy(&v4, a.data() + 12, 4);
        return PutDotted(out + 7, v4);
    }
    uint16_t groups[8];
    for (int i = 0; i < 8; ++i)
        groups[i] = uint16_t(a[size_t(2 * i)] << 8 | a[size_t(2 * i + 1)]);
    // The longest run of zero groups; a single zero group stays "0".
    int bestStart = -1, bestLength = 1;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0)
            ++j;
        // Only a strictly longer run replaces the best one, so the first of equal runs wins:
        // 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
        if (j - i > bestLength) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j;
    }
    for (int i = 0; i < 8;) {
        if (i == bestStart) {
            *out++ = ':';
            *out++ = ':';
            i += bestLength;
            continue;
        }
        // The group right after the run gets no colon, as "::" already separates it. With no run
        // the sum is 0, which excludes nothing here.
        if (i > 0 && i != bestStart + bestLength)
            *out++ = ':';
        const uint16_t g = groups[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int digit = (g >> shift) & 0xF;
            // Leading zeros are skipped but the last digit is written regardless: 0x0db8 gives
            // "db8" and 0 gives "0".
            if (digit != 0 || started || shift == 0) {
                *out++ = hex[digit];
                started = true;
            }
        }
        ++i;
    }
    return out;
}

std::string Ipv6Text(const Ipv6Bytes& a)
{
    char text[kIpv6TextMax];
    return std::string(text, PutIpv6(text, a));
}

bool ParseIpv6(const std::string& text, Ipv6Bytes& out) { return ::inet_pton(AF_INET6, text.c_str(), out.data()) == 1; }

bool ParseIpv6Literal(const std::string& text, Ipv6Bytes& out)
{
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        return ParseIpv6(text.substr(1, text.size() - 2), out);
    return ParseIpv6(text, out);
}

} // namespace kv
