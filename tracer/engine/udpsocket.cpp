#include "tracer/engine/udpsocket.h"

#include "tracer/engine/datagram.h"
#include "tracer/engine/probesettings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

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
    m_flow = 0;
    m_ttl = -1, m_tos = 0, m_sendTimeout = -1, m_receiveTimeout = -1;
    m_nonBlocking = m_dontFragment = false;
    // Bound now, so that the run knows its local port: the identifier of its probes.
    if (const int e = OpenFlow(m_flows[0]))
        return e;
    m_identifier = m_flows[0].port;
    return 0;
}

int UdpProbeSocket::OpenFlow(Flow& flow)
{
    const int fd = ::socket(m_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
        return errno;
    uint16_t port = 0;
    int e = BindWithErrorQueue(fd, m_family, port);
    // A flow opened later takes what the first was given.
    if (e == 0 && m_nonBlocking)
        e = SetSocketNonBlocking(fd);
    if (e == 0 && m_sendTimeout >= 0)
        e = SetSocketTimeout(fd, SO_SNDTIMEO, m_sendTimeout);
    if (e == 0 && m_receiveTimeout >= 0)
        e = SetSocketTimeout(fd, SO_RCVTIMEO, m_receiveTimeout);
    if (e == 0 && m_ttl >= 0)
        e = SetSocketTtl(fd, m_family, m_ttl);
    if (e == 0 && m_tos != 0)
        e = SetSocketTos(fd, m_family, m_tos);
    if (e == 0 && m_dontFragment)
        e = SetSocketDontFragment(fd, m_family, true);
    if (e != 0) {
        ::close(fd);
        return e;
    }
    AskForReceivedTtl(fd, m_family);
    ReceiveStampAgeUs(fd); // turns the kernel's receive stamps on for what comes next
    flow = Flow{fd, ntohs(port)};
    return 0;
}

void UdpProbeSocket::Close()
{
    for (Flow& f : m_flows) {
        if (f.fd >= 0)
            ::close(f.fd);
        f = Flow{};
    }
}

// Each setting goes to every open flow, and to those opened later.
int UdpProbeSocket::SetNonBlocking()
{
    m_nonBlocking = true;
    for (const Flow& f : m_flows)
        if (f.fd >= 0)
            if (const int e = SetSocketNonBlocking(f.fd))
                return e;
    return 0;
}

int UdpProbeSocket::SetSendTimeout(int ms)
{
    m_sendTimeout = ms;
    for (const Flow& f : m_flows)
        if (f.fd >= 0)
            if (const int e = SetSocketTimeout(f.fd, SO_SNDTIMEO, ms))
                return e;
    return 0;
}

int UdpProbeSocket::SetReceiveTimeout(int ms)
{
    m_receiveTimeout = ms;
    for (const Flow& f : m_flows)
        if (f.fd >= 0)
            if (const int e = SetSocketTimeout(f.fd, SO_RCVTIMEO, ms))
                return e;
    return 0;
}

int UdpProbeSocket::SetTtl(int ttl)
{
    m_ttl = ttl;
    for (const Flow& f : m_flows)
        if (f.fd >= 0)
            if (const int e = SetSocketTtl(f.fd, m_family, ttl))
                return e;
    return 0;
}

int UdpProbeSocket::SetTos(int tos)
{
    m_tos = tos;
    for (const Flow& f : m_flows)
        if (f.fd >= 0)
            if (const int e = SetSocketTos(f.fd, m_family, tos))
                return e;
    return 0;
}

int UdpProbeSocket::SetDontFragment(bool on)
{
    m_dontFragment = on;
    for (const Flow& f : m_flows)
        if (f.fd >= 0)
            if (const int e = SetSocketDontFragment(f.fd, m_family, on))
                return e;
    return 0;
}

bool UdpProbeSocket::WaitReadableOrWake(uint32_t milliseconds, int wakeFd)
{
    if (m_flows[1].fd < 0 && std::none_of(m_flows + 2, m_flows + kFlows, [](const Flow& f) { return f.fd >= 0; }))
        return WaitSocketReadable(m_flows[0].fd, milliseconds, wakeFd);
    pollfd fds[kFlows + 1];
    nfds_t count = 0;
    if (wakeFd >= 0)
        fds[count++] = pollfd{wakeFd, POLLIN, 0};
    for (const Flow& f : m_flows)
        if (f.fd >= 0)
            fds[count++] = pollfd{f.fd, POLLIN, 0};
    const int timeout = milliseconds > 0x7FFFFFFFu ? 0x7FFFFFFF : int(milliseconds);
    return ::poll(fds, count, timeout) > 0;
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
    Flow& flow = m_flows[m_flow];
    if (flow.fd < 0 && m_flows[0].fd >= 0)
        if ((error = OpenFlow(flow)) != 0)
            return -1;
    // An answer to an earlier probe may have left its error pending.
    DropPendingError(flow.fd);
    sockaddr_in6 to{};
    const socklen_t toLength = ToSocketAddress(destination, to);
    to.sin6_port = htons(m_port); // where sockaddr_in keeps its port too
    const ssize_t n = ::sendto(flow.fd, data + kEchoHeadSkipped, length - 2 * kEchoHeadSkipped, 0,
                               reinterpret_cast<const sockaddr*>(&to), toLength);
    error = n < 0 ? errno : 0;
    // What went out is a datagram as long as the echo request: its UDP header and payload.
    return n < 0 ? n : ssize_t(length);
}

ssize_t UdpProbeSocket::Receive(uint8_t* buffer, size_t capacity, int& error)
{
    error = 0;
    m_receiveAgeUs = 0;
    // The first flow's queue is read even when its socket is only taken as open (a
    // replay of crafted reports reads through the recvmsg call alone).
    for (size_t i = 0; i < kFlows; ++i) {
        if (i > 0 && m_flows[i].fd < 0)
            continue;
        const ssize_t n = ReceiveFrom(m_flows[i].fd, buffer, capacity, error);
        if (n >= 0 || error != EAGAIN)
            return n;
    }
    error = EAGAIN;
    return -1;
}

ssize_t UdpProbeSocket::ReceiveFrom(int fd, uint8_t* buffer, size_t capacity, int& error)
{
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
            ReadErrorReport(fd, m_family, m_recvmsg, buffer + payloadAt, capacity - payloadAt, report, error);
        if (n < 0 && report.local)
            continue; // a local error, which nothing sent: on to the next report
        if (n < 0)
            return -1;
        if (size_t(n) < kEchoHeadSkipped || report.targetPort != htons(m_port))
            continue; // quotes too little to tell a probe, or not one of ours
        m_receiveAgeUs = ReceiveStampAgeUs(fd);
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
    for (int i = 0; fd >= 0 && i < kReportsPerReceive; ++i)
        if (::recv(fd, buffer, capacity, MSG_DONTWAIT) < 0)
            break;
    error = EAGAIN;
    return -1;
}

} // namespace kv
