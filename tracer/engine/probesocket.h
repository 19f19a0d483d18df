#pragma once
// The socket a run probes through, chosen in this order: a raw ICMP socket when the
// program already has the right (root), the ICMP datagram socket that
// net.ipv4.ping_group_range allows, and otherwise the probe helper. When none can be
// had, the failure explains itself: the system's reason and the fix. UDP probes go
// through an ordinary UDP socket, which needs no right; TCP SYN probes through raw
// sockets, which need the raw-socket right. Without that right, UDP and TCP probes go
// through the probe helper when it holds it (UDP falls back on the UDP socket).
#include "tracer/engine/helpersocket.h"
#include "tracer/engine/icmpsocket.h"
#include "tracer/engine/tcpsocket.h"
#include "tracer/engine/udpsocket.h"

#include <memory>
#include <string>

namespace kv {

// What the attempts found, as ExplainSocketFailure words it.
struct SocketFailure {
    int rawError = 0;           // errno of the raw socket
    int datagramError = 0;      // errno of the datagram socket, 0 when not tried
    std::string pingGroupRange; // net.ipv4.ping_group_range as read, e.g. "1 0"
    unsigned group = 0;         // the effective group the kernel checks
    HelperSocket::Outcome helper = HelperSocket::Outcome::NotTried;
    std::string helperPath;
    std::string helperText;
};

// The text that follows "WSASocket() failed: N": why, then "Fix: ...".
std::string ExplainSocketFailure(const SocketFailure& f);

// Where the program looks for its probe helper: next to itself (a build tree), then
// in PREFIX/libexec/kelvory of its install. The first that exists, else the latter.
std::string ProbeHelperPath();

class ProbeSocket : public IcmpTransport {
public:
    // helperPath: the helper to fall back on (default ProbeHelperPath()).
    explicit ProbeSocket(std::string helperPath = ProbeHelperPath());

    int SetProtocol(const ProtocolSettings& protocol) override;
    void PreferUnfragmented(bool on) override { m_unfragmented = on; }
    int Open() override { return OpenFor(AF_INET); }
    // The same order of choice for either family, with the same failures.
    int OpenFor(int family) override;
    void Close() override;
    bool IsOpen() const override { return m_active && m_active->IsOpen(); }
    uint16_t Identifier() const override { return m_active ? m_active->Identifier() : 0; }
    int SetNonBlocking() override { return m_active ? m_active->SetNonBlocking() : EBADF; }
    int SetSendTimeout(int ms) override { return m_active ? m_active->SetSendTimeout(ms) : EBADF; }
    int SetReceiveTimeout(int ms) override { return m_active ? m_active->SetReceiveTimeout(ms) : EBADF; }
    int SetTtl(int ttl) override { return m_active ? m_active->SetTtl(ttl) : EBADF; }
    int SetTos(int tos) override { return m_active ? m_active->SetTos(tos) : EBADF; }
    int SetDontFragment(bool on) override { return m_active ? m_active->SetDontFragment(on) : EBADF; }
    int32_t LinkMtu(const HostAddress& destination) const override
    {
        return m_active ? m_active->LinkMtu(destination) : 0;
    }
    void SelectFlow(int32_t flow) override
    {
        if (m_active)
            m_active->SelectFlow(flow);
    }
    ssize_t SendTo(const uint8_t* data, size_t length, const HostAddress& destination, int& error) override;
    bool WaitReadable(uint32_t milliseconds) override { return WaitReadableOrWake(milliseconds, -1); }
    bool WaitReadableOrWake(uint32_t milliseconds, int wakeFd) override;
    ssize_t Receive(uint8_t* buffer, size_t capacity, int& error) override;
    int64_t ReceiveAgeUs() const override { return m_active ? m_active->ReceiveAgeUs() : 0; }
    bool QuotedHeaderKnown() const override { return !m_active || m_active->QuotedHeaderKnown(); }
    std::string Description() const override { return m_active ? m_active->Description() : std::string(); }
    std::string FailureReason() const override { return m_failure; }
    std::string SendFailureReason(int error) const override
    {
        return m_active ? m_active->SendFailureReason(error) : IcmpTransport::SendFailureReason(error);
    }

private:
    // The helper for the chosen protocol; 0 when it serves.
    int OpenHelper(int family);
    // Whether this program may open raw sockets itself.
    static bool HasRawRight(int family);

    IcmpSocket m_socket;
    HelperSocket m_helper;
    UdpProbeSocket m_udp;
    TcpProbeSocket m_tcp;
    ProtocolSettings m_protocol;
    bool m_unfragmented = false;
    IcmpTransport* m_active = nullptr;
    std::string m_failure;
};

// Opens and closes a socket as a run would: its description ("raw ICMP socket"),
// or "none: " and the reason.
std::string DescribeProbeSocket(int family = AF_INET, const ProtocolSettings& protocol = {});

} // namespace kv
