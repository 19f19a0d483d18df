/*
 * Copies text so that only printable characters pass unescaped. AppendPrintable walks the input
 * once: ASCII is decided in place, a byte from 0x80 up is offered to PrintableSequence, and a byte
 * that starts nothing acceptable is escaped alone, after which the walk resumes at the very next
 * byte.
 */
#include "common/printabletext.h"

#include <cstdint>

namespace kv {

namespace {

void AppendEscaped(std::string& out, unsigned char byte)
{
    static const char hex[] = "0123456789abcdef";
    out += "\\x";
    out += hex[byte >> 4];
    out += hex[byte & 15];
}

// The length of the well-formed UTF-8 sequence of a printable character at the
// start of text (2 to 4 bytes), or 0.
size_t PrintableSequence(std::string_view text)
{
    const auto b = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = b(0);
    size_t length = 0;
    uint32_t code = 0;
    // 0x80 to 0xBF only continue a sequence, and 0xC0 and 0xC1 could only start overlong ones, so
    // none of them is a lead.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length)
        return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((b(i) & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: C3 A9 gives 3 << 6 | 0x29, which is 0xE9.
        code = code << 6 | (b(i) & 0x3F);
    }
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    const bool c1 = code >= 0x80 && code <= 0x9F;
    if (overlong || surrogate || c1 || code > 0x10FFFF)
        return 0;
    return length;
}

} // namespace

void AppendPrintable(std::string& out, std::string_view text)
{
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            // Doubled so that a literal "\x1b" in the input stays distinct from an escaped byte.
            if (c == '\\')
                out += '\\';
            out += char(c);
            ++i;
            continue;
        }
        if (const size_t n = c >= 0x80 ? PrintableSequence(text.substr(i)) : 0) {
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        AppendEscaped(out, c);
        ++i;
    }
}

std::string PrintableText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    AppendPrintable(out, text);
    return out;
}

} // namespace kv
