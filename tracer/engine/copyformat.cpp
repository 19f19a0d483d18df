/*
 * Turns a copy-format template into the text for one hop record in a single left-to-right pass.
 * Backslash and percent each consume the character after them; all else is copied through.
 * Inserted values go straight to the output and are not scanned again, so a percent sign in a host
 * name stays literal. PreciseCopyFormat picks the template beforehand, and PreciseMilliseconds
 * renders the times that need decimals.
 */
#include "tracer/engine/copyformat.h"

#include <cstdio>

namespace kv {

std::string PreciseMilliseconds(int64_t us)
{
    if (us < 0)
        return "-1";
    // Rounded from the microseconds for each number of decimals, so that 9.996 ms
    // reads 10.0 rather than 10.00.
    int decimals = 3;
    int64_t scaled = us; // in units of 10^-decimals ms
    for (int64_t divisor = 1; decimals > 0; divisor *= 10, --decimals) {
        // Each pass rounds afresh from us, since rounding an already rounded value could drift.
        // Breaking out skips the loop's step, so decimals still matches scaled: 9996 gives 9996,
        // 1000, then 100 with one decimal left.
        scaled = (us + divisor / 2) / divisor;
        if (scaled < 1000)
            break;
    }
    // The loop ran out with scaled still in tenths, so it is recomputed in whole milliseconds:
    // 99950 gives 1000 tenths, then 100.
    if (decimals == 0)
        scaled = (us + 500) / 1000;
    char text[64];
    int64_t unit = 1;
    for (int i = 0; i < decimals; ++i)
        unit *= 10;
    // The fraction is zero-padded to its width: 1049 us scales to 105 and prints "1.05", not
    // "1.5".
    if (decimals == 0)
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(scaled));
    else
        std::snprintf(text, sizeof text, "%lld.%0*lld", static_cast<long long>(scaled / unit), decimals,
                      static_cast<long long>(scaled % unit));
    return text;
}

std::string PreciseCopyFormat(const std::string& format)
{
    // Compares the unexpanded text, so a user's format identical to the default gains the jitter
    // too.
    return format == kDefaultCopyFormat ? std::string(kDefaultPreciseCopyFormat) : format;
}

std::string ExpandCopyFormat(const std::string& format, const HopRecord& r, bool precise, bool lossNotForwarded)
{
    std::string out;
    out.reserve(format.size() + 32);
    const size_t n = format.size();
    auto milliseconds = [&](int32_t whole, int64_t us) {
        return precise ? PreciseMilliseconds(us) : std::to_string(whole);
    };
    for (size_t i = 0; i < n; ++i) {
        const char c = format[i];
        if (c == '\\') {
            if (i + 1 >= n) {
                out += '\\';
                break;
            }
            const char e = format[++i];
            // An escaped percent sign starts no key: \%o yields the text %o.
            out += e == 'n' ? '\n' : e;
        } else if (c == '%') {
            if (i + 1 >= n) {
                out += '%';
                break;
            }
            const char k = format[++i];
            switch (k) {
            case 'o': out += std::to_string(r.hop); break;
            case 'h': out += r.hostName; break;
            case 'i': out += AddressText(r.address); break;
            case 't': out += milliseconds(r.avgTime, r.AvgUs()); break;
            case 'm': out += milliseconds(r.minTime, r.minUs); break;
            case 'x': out += milliseconds(r.maxTime, r.maxUs); break;
            case 'l': out += std::to_string(r.lossPercent); break;
            case 'r': out += std::to_string(r.received); break;
            case 's': out += std::to_string(r.sent); break;
            case 'T': out += std::to_string(r.AvgUs()); break;
            case 'M': out += std::to_string(r.minUs); break;
            case 'X': out += std::to_string(r.maxUs); break;
            case 'J': out += std::to_string(r.JitterUs()); break;
            // Has decimals even when precise is false, unlike %t, %m and %x.
            case 'j': out += PreciseMilliseconds(r.JitterUs()); break;
            case 'v':
                if (lossNotForwarded)
                    out += kLossNotForwardedText;
                break;
            case '%': out += '%'; break;
            default:
                out += '%';
                out += k;
                break;
            }
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace kv
