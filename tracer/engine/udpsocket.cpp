#include "tracer/engine/udpsocket.h"

#include "tracer/engine/datagram.h"
#include "tracer/engine/probesettings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kv {

namespace {

// Reports taken from the error queue in one Receive while none of them tells a probe.
constexpr int kReportsPerReceive = 64;

} // namespace

bool IsPortUnreachable(int family, uint8_t type, uint8_t code)
{
    return family == AF_INET6 ? type == icmp6::kDestUnreachable && code == 4
                              : type == icmp::kDestUnreachable && code == 3;
}

UdpProbeSocket::~UdpProbeSocket() { Close(); }

int UdpProbeSocket::OpenFor(int family)
{
    if (family != AF_INET && family != AF_INET6)
        return EAFNOSUPPORT;
    Close();
    m_family = family;
    m_fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (m_fd < 0)
        return errno;
    // Bound now, so that the run knows its local port: the identifier of its probes.
    uint16_t port = 0;
    if (const int e = BindWithErrorQueue(m_fd, family, port)) {
        Close();
        return e;
    }
    AskForReceivedTtl(m_fd, family);
    ReceiveStampAgeUs(m_fd); // turns the kernel's receive stamps on for what comes next
    m_identifier = ntohs(port);
    return 0;
}

void UdpProbeSocket::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

std::string UdpProbeSocket::Description() const
{
    return m_family == AF_INET6 ? "UDP socket over IPv6 (IPV6_RECVERR)" : "UDP socket (IP_RECVERR)";
}

ssize_t UdpProbeSocket::SendTo(const uint8_t* data, size_t length, const HostAddress& destination, int& error)
{
    if (destination.IsV6() != (m_family == AF_INET6)) {
        error = EAFNOSUPPORT;
        return -1;
    }
    if (length < 2 * kEchoHeadSkipped) {
        error = EINVAL;
        return -1;
    }
    // An answer to an earlier probe may have left its error pending.
    DropPendingError(m_fd);
    sockaddr_in6 to{};
    const socklen_t toLength = ToSocketAddress(destination, to);
    to.sin6_port = htons(m_port); // where sockaddr_in keeps its port too
    const ssize_t n = ::sendto(m_fd, data + kEchoHeadSkipped, length - 2 * kEchoHeadSkipped, 0,
                               reinterpret_cast<const sockaddr*>(&to), toLength);
    error = n < 0 ? errno : 0;
    // What went out is a datagram as long as the echo request: its UDP header and payload.
    return n < 0 ? n : ssize_t(length);
}

ssize_t UdpProbeSocket::Receive(uint8_t* buffer, size_t capacity, int& error)
{
    error = 0;
    m_receiveAgeUs = 0;
    const bool v6 = m_family == AF_INET6;
    const size_t ipHeader = v6 ? kIp6HeaderLength : kIpHeaderLength;
    // The quoted payload lands where the quoted echo request keeps its identifier.
    const size_t quoteAt = ReportQuoteOffset(m_family);
    const size_t payloadAt = quoteAt + kEchoHeadSkipped;
    if (capacity <= payloadAt) {
        error = ENOBUFS;
        return -1;
    }
    for (int i = 0; i < kReportsPerReceive; ++i) {
        ErrorReport report;
        const ssize_t n =
            ReadErrorReport(m_fd, m_family, m_recvmsg, buffer + payloadAt, capacity - payloadAt, report, error);
        if (n < 0 && report.local)
            continue; // a local error, which nothing sent: on to the next report
        if (n < 0)
            return -1;
        if (size_t(n) < kEchoHeadSkipped || report.targetPort != htons(m_port))
            continue; // quotes too little to tell a probe, or not one of ours
        m_receiveAgeUs = ReceiveStampAgeUs(m_fd);
        if (IsPortUnreachable(m_family, report.type, report.code) && report.offender == report.target) {
            // The destination's own answer: its echo reply, carrying what the probe carried.
            uint8_t* reply = buffer + ipHeader;
            std::memmove(reply + kEchoHeadSkipped, buffer + payloadAt, size_t(n));
            std::memset(reply, 0, kEchoHeadSkipped);
            reply[0] = v6 ? icmp6::kEchoReply : icmp::kEchoReply;
            WriteIpHeaderFor(v6, buffer, kEchoHeadSkipped + size_t(n), report.offender, {}, report.ttl);
            return ssize_t(ipHeader + kEchoHeadSkipped + size_t(n));
        }
        uint8_t* quoted = buffer + quoteAt;
        std::memset(quoted, 0, kEchoHeadSkipped);
        quoted[0] = v6 ? icmp6::kEchoRequest : icmp::kEchoRequest;
        return ssize_t(WriteReportFrame(m_family, buffer, kEchoHeadSkipped + size_t(n), report));
    }
    // Datagrams sent to the probes' port are no answer: passed over.
    for (int i = 0; m_fd >= 0 && i < kReportsPerReceive; ++i)
        if (::recv(m_fd, buffer, capacity, MSG_DONTWAIT) < 0)
            break;
    error = EAGAIN;
    return -1;
}

} // namespace kv
