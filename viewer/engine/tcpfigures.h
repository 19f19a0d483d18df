#pragma once
// The figures the kernel keeps for a TCP connection (its tcp_info): the smoothed
// round-trip time and its variation, the retransmissions and the bytes that went
// each way. Read from the INET_DIAG_INFO attribute of a socket dump or of a
// destroy notification.
#include <cstddef>
#include <cstdint>
#include <string>

namespace kv {

struct TcpFigures {
    bool known = false;     // the kernel gave figures for this socket
    uint32_t rttUs = 0;     // smoothed round-trip time, microseconds
    uint32_t rttVarUs = 0;  // its mean deviation, microseconds
    uint32_t retrans = 0;   // segments retransmitted over the connection's life
    uint64_t bytesSent = 0; // data bytes sent
    uint64_t bytesReceived = 0;
};

// Fills figures from the payload of an INET_DIAG_INFO attribute. An older kernel's
// shorter struct gives zero for the fields it lacks; a payload too short to hold
// the round-trip times gives false.
bool ParseTcpInfo(const void* payload, size_t length, TcpFigures& figures);

// The figures as the optional columns show them: a time in milliseconds with up to
// three decimals ("0.052", "40.1"), whole numbers otherwise. Nothing when the
// figures are not known.
void AppendRttText(std::string& out, uint32_t microseconds);
void AppendCountText(std::string& out, uint64_t value);
// One line for a tool tip: "RTT 40.1 ms ±0.25 ms, 3 retransmissions, 1520 bytes
// sent, 38211 received"; empty when not known.
std::string FiguresSummary(const TcpFigures& figures);

} // namespace kv
