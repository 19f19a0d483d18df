#include "viewer/engine/tcpfigures.h"

#include <linux/tcp.h>

#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>

namespace kv {

bool ParseTcpInfo(const void* payload, size_t length, TcpFigures& figures)
{
    figures = TcpFigures();
    if (length < offsetof(tcp_info, tcpi_rttvar) + sizeof(uint32_t))
        return false;
    // Only the fields wanted are copied out (a dump holds one struct a socket);
    // a field past an older kernel's shorter struct reads as zero.
    const auto* bytes = static_cast<const unsigned char*>(payload);
    const auto field = [&](size_t offset, auto& out) {
        out = 0;
        if (length >= offset + sizeof out)
            std::memcpy(&out, bytes + offset, sizeof out);
    };
    figures.known = true;
    field(offsetof(tcp_info, tcpi_rtt), figures.rttUs);
    field(offsetof(tcp_info, tcpi_rttvar), figures.rttVarUs);
    field(offsetof(tcp_info, tcpi_total_retrans), figures.retrans);
    field(offsetof(tcp_info, tcpi_bytes_received), figures.bytesReceived);
    field(offsetof(tcp_info, tcpi_bytes_acked), figures.bytesAcked);
    // Data bytes sent (retransmissions too) where the kernel counts them; an older
    // kernel's acknowledged bytes otherwise, which count the SYN as one.
    field(offsetof(tcp_info, tcpi_bytes_sent), figures.bytesSent);
    if (length < offsetof(tcp_info, tcpi_bytes_sent) + sizeof(uint64_t))
        figures.bytesSent = figures.bytesAcked;
    return true;
}

uint64_t MonotonicUs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

void TakeRates(TcpFigures& now, uint64_t nowUs, const TcpFigures& earlier)
{
    now.readUs = nowUs;
    now.rateKnown = false;
    now.sendRate = now.receiveRate = 0;
    if (!now.known || !earlier.known || earlier.readUs == 0 || nowUs <= earlier.readUs)
        return;
    if (now.bytesAcked < earlier.bytesAcked || now.bytesReceived < earlier.bytesReceived)
        return; // another socket under the same key
    const uint64_t us = nowUs - earlier.readUs;
    const auto perSecond = [us](uint64_t bytes) {
        // Most counts' growth times a million fits 64 bits, and its division is
        // far cheaper than the 128-bit one (a reading divides twice a socket).
        if (bytes <= (UINT64_MAX - us / 2) / 1000000u)
            return (bytes * 1000000u + us / 2) / us;
        return uint64_t((static_cast<unsigned __int128>(bytes) * 1000000u + us / 2) / us);
    };
    now.sendRate = perSecond(now.bytesAcked - earlier.bytesAcked);
    now.receiveRate = perSecond(now.bytesReceived - earlier.bytesReceived);
    now.rateKnown = true;
}

void AppendRttText(std::string& out, uint32_t us)
{
    // Digits shrink as the time grows, and the rest is cut, not rounded: 52 gives 0.052, 1239
    // gives 1.23, 40199 gives 40.1 and 123456 gives 123.
    char text[32];
    if (us < 1000)
        std::snprintf(text, sizeof text, "%u.%03u", us / 1000, us % 1000);
    else if (us < 10000)
        std::snprintf(text, sizeof text, "%u.%02u", us / 1000, us % 1000 / 10);
    else if (us < 100000)
        std::snprintf(text, sizeof text, "%u.%u", us / 1000, us % 1000 / 100);
    else
        std::snprintf(text, sizeof text, "%u", us / 1000);
    out += text;
}

void AppendCountText(std::string& out, uint64_t value)
{
    // Written in place: a rate column formats two numbers a row each time it is
    // drawn or sorted.
    char text[24];
    out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

std::string FiguresSummary(const TcpFigures& f)
{
    if (!f.known)
        return {};
    std::string s = "RTT ";
    AppendRttText(s, f.rttUs);
    // The two escaped bytes are the plus-minus sign in UTF-8.
    s += " ms \xC2\xB1";
    AppendRttText(s, f.rttVarUs);
    s += " ms, ";
    AppendCountText(s, f.retrans);
    s += f.retrans == 1 ? " retransmission, " : " retransmissions, ";
    AppendCountText(s, f.bytesSent);
    s += " bytes sent, ";
    AppendCountText(s, f.bytesReceived);
    s += " received";
    return s;
}

std::string RateText(uint64_t rate)
{
    static const char* const units[] = {"kB/s", "MB/s", "GB/s", "TB/s", "PB/s", "EB/s"};
    if (rate < 1000)
        return std::to_string(rate) + " B/s";
    double value = double(rate) / 1000.0;
    size_t unit = 0;
    while (value >= 999.5 && unit + 1 < std::size(units)) {
        value /= 1000.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text,
                  value < 9.995   ? "%.2f %s"
                  : value < 99.95 ? "%.1f %s"
                                  : "%.0f %s",
                  value, units[unit]);
    return text;
}

std::string RatesSummary(const TcpFigures& f)
{
    if (!f.known || !f.rateKnown)
        return {};
    return "Sending " + RateText(f.sendRate) + ", receiving " + RateText(f.receiveRate);
}

} // namespace kv
