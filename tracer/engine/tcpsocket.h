#pragma once
// TCP SYN probes through raw sockets, which need the raw-socket right (root or
// CAP_NET_RAW): the SYNs are written by hand on a raw TCP socket (the kernel adds the
// IP header, with the TTL or hop limit set per probe), the routers' reports are read
// from a raw ICMP (ICMPv6) socket and the destination's SYN-ACK or RST from the raw
// TCP socket.
//
// Every probe of a run goes from the same local port, reserved by a TCP socket bound
// to it that never listens, to the same destination port: one flow. The kernel
// answers the destination's SYN-ACK with a RST, as no socket of its own is connected
// or listening on that port, so no half-open connection is left behind. With more
// flows each flow goes from a reserved local port of its own (reserved at its first
// probe), the same for the whole run. A probe is told from the others by its sequence
// number: the first flow's local port in the high 16 bits,
// the echo request's sequence in the low ones; the destination's answer acknowledges
// it plus one, and the reports quote it. What comes back is handed out as the IP
// datagrams a raw ICMP socket reads for echo requests: a report quoting a SYN of ours
// as one quoting the echo request with that sequence, the SYN-ACK or RST as the
// destination's echo reply, carrying the send time its probe carried.
#include "tracer/engine/icmpsocket.h"
#include "tracer/engine/socketcalls.h"

#include <span>
#include <vector>

namespace kv {

class TcpProbeSocket : public IcmpTransport {
public:
    static constexpr size_t kTcpHeaderLength = 20;

    TcpProbeSocket() = default;
    ~TcpProbeSocket() override;
    TcpProbeSocket(const TcpProbeSocket&) = delete;
    TcpProbeSocket& operator=(const TcpProbeSocket&) = delete;

    // The destination port of the probes, in host order; before Open.
    void SetPort(uint16_t port) { m_port = port; }

    int Open() override { return OpenFor(AF_INET); }
    int OpenFor(int family) override;
    void Close() override;
    bool IsOpen() const override { return m_tcp >= 0; }
    // The first flow's reserved local port.
    uint16_t Identifier() const override { return m_identifier; }
    void SelectFlow(int32_t flow) override { m_flow = size_t(flow < 0 ? 0 : flow) % kFlows; }
    int SetNonBlocking() override;
    int SetSendTimeout(int ms) override { return SetSocketTimeout(m_tcp, SO_SNDTIMEO, ms); }
    int SetReceiveTimeout(int ms) override { return SetSocketTimeout(m_tcp, SO_RCVTIMEO, ms); }
    int SetTtl(int ttl) override { return SetSocketTtl(m_tcp, m_family, ttl); }
    int SetTos(int tos) override { return SetSocketTos(m_tcp, m_family, tos); }
    // data: the echo request; a SYN carrying its sequence goes out instead.
    ssize_t SendTo(const uint8_t* data, size_t length, const HostAddress& destination, int& error) override;
    bool WaitReadable(uint32_t milliseconds) override { return WaitReadableOrWake(milliseconds, -1); }
    bool WaitReadableOrWake(uint32_t milliseconds, int wakeFd) override;
    ssize_t Receive(uint8_t* buffer, size_t capacity, int& error) override;
    int64_t ReceiveAgeUs() const override { return m_receiveAgeUs; }
    std::string Description() const override;

    // The SYN for a probe with sequence from source to destination (both of the same
    // family), checksum included; for the tests.
    static void WriteSyn(uint8_t* out, uint16_t sourcePort, uint16_t destinationPort, uint32_t sequenceNumber,
                         const HostAddress& source, const HostAddress& destination);
    // Rewrites an ICMP datagram in buffer (length bytes, as a raw ICMP socket reads
    // it) whose report quotes a SYN from localPort (or one of sourcePorts, when given)
    // to port, with localPort in its sequence number, as the same report quoting the
    // echo request with the SYN's sequence; false, leaving it as it was, for any other
    // datagram.
    static bool QuoteAsEcho(uint8_t* buffer, size_t length, uint16_t localPort, uint16_t port,
                            std::span<const uint16_t> sourcePorts = {});
    // The destination's answer to a SYN, a TCP segment (IPv4: with its IP header; IPv6:
    // bare, from source), written over as its echo reply: its length, or 0 when the
    // segment answers no probe of ours. sendTimes: the send time of each sequence.
    // sourcePorts as for QuoteAsEcho: the ports the answer may come to.
    static size_t AnswerAsEcho(uint8_t* buffer, size_t length, size_t capacity, bool v6, const HostAddress& source,
                               uint8_t ttl, uint16_t localPort, uint16_t port, const std::vector<uint32_t>& sendTimes,
                               std::span<const uint16_t> sourcePorts = {});

private:
    static constexpr size_t kFlows = 16;
    // Reserves the selected flow's local port where it has none yet: 0 or an errno.
    int ReserveFlowPort();

    int m_family = AF_INET;
    int m_tcp = -1; // the raw TCP socket: sends the SYNs, reads the answers
    // Per flow: the TCP socket holding its local port, and that port (host order).
    int m_reserve[kFlows] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    uint16_t m_ports[kFlows] = {};
    size_t m_portCount = 0; // ports reserved so far, in m_reservedPorts
    uint16_t m_reservedPorts[kFlows] = {};
    size_t m_flow = 0;
    IcmpSocket m_icmp{IcmpSocket::Use::ReportsOnly}; // the raw ICMP socket: reads the reports
    uint16_t m_port = 80;
    uint16_t m_identifier = 0;
    int64_t m_receiveAgeUs = 0;
    HostAddress m_source, m_sourceFor; // the source address the route to m_sourceFor takes
    std::vector<uint32_t> m_sendTimes = std::vector<uint32_t>(65536);
};

} // namespace kv
