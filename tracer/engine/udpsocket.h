#pragma once
// UDP probes without any right: an ordinary UDP socket with IP_RECVERR (IPV6_RECVERR),
// whose probes take their TTL (hop limit) from IP_TTL (IPV6_UNICAST_HOPS) per probe
// and whose answers, the routers' time-exceeded reports and the destination's port
// unreachable, come back through the socket's error queue.
//
// Every probe of a run goes from the same local port to the same destination port: one
// flow, which a balancer keeps on one path. With more flows each flow has a socket and
// local port of its own (opened at its first probe), the same for the whole run. A probe is told from the others by its
// payload: the echo request the probe loop built, from its identifier on (identifier,
// sequence, send time, fill), so that the UDP datagram is as long as the ICMP message
// would have been. The error queue hands back the payload the router quoted; a report
// is handed out as the IP datagram a raw ICMP socket would read for an echo request
// with that identifier and sequence, and the destination's port unreachable as its
// echo reply. A report whose router quoted fewer than the identifier and sequence
// (only the 8 bytes of the UDP header) tells no probe and is passed over.
#include "tracer/engine/icmpsocket.h"
#include "tracer/engine/socketcalls.h"

namespace kv {

class UdpProbeSocket : public IcmpTransport {
public:
    // Bytes of the echo request the payload leaves out: its type, code and checksum
    // in front; as many fill bytes at its end keep the datagram's length.
    static constexpr size_t kEchoHeadSkipped = 4;

    UdpProbeSocket() = default;
    // A socket taken as open for family, that reads its error queue through recvmsg
    // only (for replaying crafted reports).
    UdpProbeSocket(int family, uint16_t localPort, RecvmsgCall recvmsg)
        : m_family(family), m_identifier(localPort), m_recvmsg(std::move(recvmsg))
    {
        m_flows[0].port = localPort;
    }
    ~UdpProbeSocket() override;
    UdpProbeSocket(const UdpProbeSocket&) = delete;
    UdpProbeSocket& operator=(const UdpProbeSocket&) = delete;

    // The destination port of the probes, in host order; before Open.
    void SetPort(uint16_t port) { m_port = port; }

    int Open() override { return OpenFor(AF_INET); }
    int OpenFor(int family) override;
    void Close() override;
    bool IsOpen() const override { return m_flows[0].fd >= 0; }
    // The first flow's local port, which no other socket of the machine has.
    uint16_t Identifier() const override { return m_identifier; }
    int SetNonBlocking() override;
    int SetSendTimeout(int ms) override;
    int SetReceiveTimeout(int ms) override;
    int SetTtl(int ttl) override;
    int SetTos(int tos) override;
    // A UDP probe is as long as the echo request it stands for, so it shrinks as one.
    int SetDontFragment(bool on) override;
    int32_t LinkMtu(const HostAddress& destination) const override { return OutgoingLinkMtu(destination); }
    void SelectFlow(int32_t flow) override { m_flow = size_t(flow < 0 ? 0 : flow) % kFlows; }
    // data: the echo request; its payload goes out as described above, from the
    // selected flow's port.
    ssize_t SendTo(const uint8_t* data, size_t length, const HostAddress& destination, int& error) override;
    bool WaitReadable(uint32_t milliseconds) override { return WaitReadableOrWake(milliseconds, -1); }
    bool WaitReadableOrWake(uint32_t milliseconds, int wakeFd) override;
    ssize_t Receive(uint8_t* buffer, size_t capacity, int& error) override;
    int64_t ReceiveAgeUs() const override { return m_receiveAgeUs; }
    bool QuotedHeaderKnown() const override { return false; }
    std::string Description() const override;
    // The local port of a flow's socket (0 while none is open), in host order.
    uint16_t FlowPort(int32_t flow) const { return m_flows[size_t(flow) % kFlows].port; }

private:
    static constexpr size_t kFlows = 16;
    struct Flow {
        int fd = -1;
        uint16_t port = 0; // host order
    };
    // The flow's socket, opened with what the others were given; an errno on failure.
    int OpenFlow(Flow& flow);
    // One report of a flow's error queue as the probe loop reads it, -1 with EAGAIN
    // when that queue tells no probe.
    ssize_t ReceiveFrom(int fd, uint8_t* buffer, size_t capacity, int& error);

    Flow m_flows[kFlows];
    size_t m_flow = 0;
    int m_family = AF_INET;
    uint16_t m_port = 33434;
    uint16_t m_identifier = 0;
    int m_ttl = -1, m_tos = 0, m_sendTimeout = -1, m_receiveTimeout = -1;
    bool m_nonBlocking = false, m_dontFragment = false;
    int64_t m_receiveAgeUs = 0;
    RecvmsgCall m_recvmsg = ::recvmsg;
};

// Whether an error report tells that the destination's port is closed: ICMP port
// unreachable (type 3 code 3) or ICMPv6 port unreachable (type 1 code 4).
bool IsPortUnreachable(int family, uint8_t type, uint8_t code);

} // namespace kv
