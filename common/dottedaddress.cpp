/*
 * Writes decimal text straight into a caller's buffer, each writer returning the end where the
 * next continues.
 */
#include "common/dottedaddress.h"

namespace kv {

char* PutDecimal(char* out, uint32_t value)
{
    char digits[10];
    int n = 0;
    // Digits come lowest first, so 205 is stored as 5, 0, 2 and copied out backwards; testing last
    // gives 0 its one digit.
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0)
        *out++ = digits[--n];
    return out;
}

char* PutDotted(char* out, uint32_t networkAddr)
{
    const auto* octets = reinterpret_cast<const uint8_t*>(&networkAddr);
    for (int i = 0; i < 4; ++i) {
        if (i > 0)
            *out++ = '.';
        out = PutDecimal(out, octets[i]);
    }
    return out;
}

std::string DottedAddress(uint32_t networkAddr)
{
    char text[16];
    return std::string(text, PutDotted(text, networkAddr));
}

} // namespace kv
