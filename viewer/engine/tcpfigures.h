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
    uint64_t bytesAcked = 0; // data bytes the peer acknowledged (the send rate's count)
    // Bytes per second between the last two readings of the socket (acknowledged
    // and received); rateKnown is set once two readings of it were had.
    bool rateKnown = false;
    uint64_t sendRate = 0;
    uint64_t receiveRate = 0;
    uint64_t readUs = 0; // when the kernel gave them (monotonic microseconds; 0: not stamped)
};

// Stamps now's figures with their time and gives them the rates since earlier's,
// the same socket's figures of an earlier reading (known or not). A counter that
// went backwards, or no time between the two, gives no rate.
void TakeRates(TcpFigures& now, uint64_t nowUs, const TcpFigures& earlier);
// Microseconds of the monotonic clock, the figures' reading times.
uint64_t MonotonicUs();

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
// A rate as the tool tip says it: "0 B/s", "980 B/s", "19.5 kB/s", "2.00 MB/s"
// (powers of 1000, three figures).
std::string RateText(uint64_t bytesPerSecond);
// "Sending 2.00 MB/s, receiving 0 B/s"; empty while no rate is known.
std::string RatesSummary(const TcpFigures& figures);

} // namespace kv
