#include "tracer/engine/copyformat.h"

namespace kv {

std::string ExpandCopyFormat(const std::string& format, const HopRecord& r)
{
    std::string out;
    out.reserve(format.size() + 32);
    const size_t n = format.size();
    for (size_t i = 0; i < n; ++i) {
        const char c = format[i];
        if (c == '\\') {
            if (i + 1 >= n) {
                out += '\\';
                break;
            }
            const char e = format[++i];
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
            case 'i': out += DottedAddress(r.address); break;
            case 't': out += std::to_string(r.avgTime); break;
            case 'm': out += std::to_string(r.minTime); break;
            case 'x': out += std::to_string(r.maxTime); break;
            case 'l': out += std::to_string(r.lossPercent); break;
            case 'r': out += std::to_string(r.received); break;
            case 's': out += std::to_string(r.sent); break;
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
