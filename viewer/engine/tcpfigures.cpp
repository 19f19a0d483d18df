#include "viewer/engine/tcpfigures.h"

#include <linux/tcp.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace kv {

bool ParseTcpInfo(const void* payload, size_t length, TcpFigures& figures)
{
    figures = TcpFigures();
    if (length < offsetof(tcp_info, tcpi_rttvar) + sizeof(uint32_t))
        return false;
    tcp_info info{};
    std::memcpy(&info, payload, length < sizeof info ? length : sizeof info);
    figures.known = true;
    figures.rttUs = info.tcpi_rtt;
    figures.rttVarUs = info.tcpi_rttvar;
    figures.retrans = info.tcpi_total_retrans;
    // Data bytes sent (retransmissions too) where the kernel counts them; an older
    // kernel's acknowledged bytes otherwise, which count the SYN as one.
    const bool hasSent = length >= offsetof(tcp_info, tcpi_bytes_sent) + sizeof info.tcpi_bytes_sent;
    figures.bytesSent = hasSent ? info.tcpi_bytes_sent : info.tcpi_bytes_acked;
    figures.bytesReceived = info.tcpi_bytes_received;
    return true;
}

void AppendRttText(std::string& out, uint32_t us)
{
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

void AppendCountText(std::string& out, uint64_t value) { out += std::to_string(value); }

std::string FiguresSummary(const TcpFigures& f)
{
    if (!f.known)
        return {};
    std::string s = "RTT ";
    AppendRttText(s, f.rttUs);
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

} // namespace kv
