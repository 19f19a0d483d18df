/*
 * Turns a template into text for one hop record. One table holds every code with its help words
 * and the function that expands it; the help, the dialog's list and the expansion all read it, so
 * a new code needs one new entry. ExpandCopyFormat walks the template once and asks PercentCode
 * for the entry behind each percent sign.
 */
#include "tracer/engine/copyformat.h"

#include "common/netowner/netowner.h"

#include <cstdio>

namespace kv {

namespace {

// The record keeps whole milliseconds and microseconds as separate figures, so the caller passes
// both and the input's precise flag picks one.
std::string Milliseconds(const CopyFormatInput& in, int32_t whole, int64_t us)
{
    return in.precise ? PreciseMilliseconds(us) : std::to_string(whole);
}

// The order shows in the help, and the entries marked as added must stay together at the end,
// because CopyFormatHelp sets a semicolon wherever such a run begins.
const CopyFormatCode kCodes[] = {
    {"%o", "Hop", "hop", false, [](const CopyFormatInput& in) { return std::to_string(in.record.hop); }},
    {"%h", "Hostname", "host", false, [](const CopyFormatInput& in) { return in.record.hostName; }},
    {"%i", "IP-Address", "address", false, [](const CopyFormatInput& in) { return AddressText(in.record.address); }},
    {"%t", "Time average", "average", false,
     [](const CopyFormatInput& in) { return Milliseconds(in, in.record.avgTime, in.record.AvgUs()); }},
    {"%m", "Time min", "min", false,
     [](const CopyFormatInput& in) { return Milliseconds(in, in.record.minTime, in.record.minUs); }},
    {"%x", "Time max", "max", false,
     [](const CopyFormatInput& in) { return Milliseconds(in, in.record.maxTime, in.record.maxUs); }},
    {"%l", "Loss(%)", "loss", false, [](const CopyFormatInput& in) { return std::to_string(in.record.lossPercent); }},
    {"%r", "Packet received", "received", false,
     [](const CopyFormatInput& in) { return std::to_string(in.record.received); }},
    {"%s", "Packet sent", "sent", false, [](const CopyFormatInput& in) { return std::to_string(in.record.sent); }},
    {"%%", "'%' character", "percent", false, [](const CopyFormatInput&) { return std::string("%"); }},
    {"\\n", "new line", "new line", false, nullptr},
    {"%T", "Time average (\u00b5s)", "average in microseconds", true,
     [](const CopyFormatInput& in) { return std::to_string(in.record.AvgUs()); }},
    {"%M", "Time min (\u00b5s)", "min in microseconds", true,
     [](const CopyFormatInput& in) { return std::to_string(in.record.minUs); }},
    {"%X", "Time max (\u00b5s)", "max in microseconds", true,
     [](const CopyFormatInput& in) { return std::to_string(in.record.maxUs); }},
    {"%J", "Jitter (\u00b5s)", "jitter in microseconds", true,
     [](const CopyFormatInput& in) { return std::to_string(in.record.JitterUs()); }},
    {"%j", "Jitter (ms)", "jitter in milliseconds", true,
     [](const CopyFormatInput& in) { return PreciseMilliseconds(in.record.JitterUs()); }},
    {"%v", "Rate-limited", "\"rate-limited\" for a hop whose loss does not carry on to the hops after it", true,
     [](const CopyFormatInput& in) { return std::string(in.lossNotForwarded ? kLossNotForwardedText : ""); }},
    {"%a", "AS number", "AS number (from the AS database)", true,
     [](const CopyFormatInput& in) {
         // A silent hop has a zero address and is not looked up. Number 0 means no AS is known and
         // gives empty text, not "0".
         const uint32_t asn = in.record.address.IsZero() ? 0 : NetOwners::Shared().AsNumber(in.record.address);
         return asn ? std::to_string(asn) : std::string();
     }},
    {"%A", "AS name", "AS name", true,
     [](const CopyFormatInput& in) {
         return in.record.address.IsZero() ? std::string() : NetOwners::Shared().Lookup(in.record.address).asName;
     }},
};

const CopyFormatCode* PercentCode(char key)
{
    for (const CopyFormatCode& c : kCodes) {
        // The test of the first character matters: without it "%n" would match the entry for the
        // line feed escape, whose function is null, and the call would crash.
        if (c.code[0] == '%' && c.code[1] == key)
            return &c;
    }
    return nullptr;
}

} // namespace

std::span<const CopyFormatCode> CopyFormatCodes() { return kCodes; }

std::string CopyFormatHelp()
{
    std::string text;
    bool added = false;
    for (const CopyFormatCode& c : kCodes) {
        if (!text.empty())
            text += c.added && !added ? "; " : ", ";
        // Holds the flag of the entry before, so the semicolon appears just once, between the
        // escape and %T.
        added = c.added;
        text += std::string(c.code) + " " + c.helpText;
    }
    return text;
}

std::string PreciseMilliseconds(int64_t us)
{
    if (us < 0)
        return "-1";
    // Rounded from the microseconds for each number of decimals, so that 9.996 ms
    // reads 10.0 rather than 10.00.
    int decimals = 3;
    int64_t scaled = us; // in units of 10^-decimals ms
    // Tries three decimals, then two, then one, until the rounded figure has at most three digits.
    // 1274 is too large as it is, then becomes 127 with two decimals and reads "1.27".
    for (int64_t divisor = 1; decimals > 0; divisor *= 10, --decimals) {
        scaled = (us + divisor / 2) / divisor;
        if (scaled < 1000)
            break;
    }
    // The loop ran out with tenths still in scaled, so the figure is rounded afresh from the
    // microseconds: 99960 gives 1000 tenths, and here 100.
    if (decimals == 0)
        scaled = (us + 500) / 1000;
    char text[64];
    int64_t unit = 1;
    for (int i = 0; i < decimals; ++i)
        unit *= 10;
    // The fraction is padded with zeros to its full width: 1050 becomes 105 hundredths and reads
    // "1.05", not "1.5".
    if (decimals == 0)
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(scaled));
    else
        std::snprintf(text, sizeof text, "%lld.%0*lld", static_cast<long long>(scaled / unit), decimals,
                      static_cast<long long>(scaled % unit));
    return text;
}

std::string PreciseCopyFormat(const std::string& format)
{
    // The comparison is of the exact text, so a default format changed by a single space counts as
    // the user's own.
    return format == kDefaultCopyFormat ? std::string(kDefaultPreciseCopyFormat) : format;
}

std::string ExpandCopyFormat(const std::string& format, const HopRecord& r, bool precise, bool lossNotForwarded)
{
    std::string out;
    out.reserve(format.size() + 32);
    const size_t n = format.size();
    // Holds a reference to the record, so it must not outlive this call.
    const CopyFormatInput in{r, precise, lossNotForwarded};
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
            if (const CopyFormatCode* code = PercentCode(k)) {
                // The expanded text goes straight to the output and is not scanned again, so a
                // percent sign inside a host name stays as it is.
                out += code->expand(in);
            } else {
                out += '%';
                out += k;
            }
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace kv
