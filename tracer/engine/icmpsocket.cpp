#include "tracer/engine/icmpsocket.h"

#include "common/platform/tick.h"
#include "tracer/engine/datagram.h"
#include "tracer/engine/socketcalls.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <netinet/icmp6.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>

namespace kv {

namespace {

constexpr size_t kIpHeader = kIpHeaderLength;

// A raw socket also reads the requests it sends to one of the machine's own
// addresses, as they come in over the loopback; they are never an answer.
bool IsOwnRequest(const uint8_t* d, size_t n, uint16_t identifier)
{
    if (n < kIpHeader)
        return false;
    const size_t header = size_t(d[0] & 0x0F) * 4;
    return header >= kIpHeader && n >= header + 8 && d[header] == 8 && d[header + 1] == 0 &&
           uint16_t(d[header + 4] | (d[header + 5] << 8)) == identifier;
}

// The identifiers of the process's open raw sockets. Each raw socket takes one of its
// own (the process's id when free), so that its filter keeps out the answers to the
// other sockets' requests, as many targets watched at once each have their socket.
std::mutex g_rawIdentifiersMutex;
std::set<uint16_t> g_rawIdentifiers;

// Off by default: one trace's socket then reads every ICMP message and tells the
// foreign ones ("Ignore id ...", "non-echo type ..."); many targets at once turn it on.
std::atomic<bool> g_keepOutForeignAnswers{false};

uint16_t TakeRawIdentifier()
{
    const std::lock_guard lock(g_rawIdentifiersMutex);
    uint16_t id = uint16_t(ProcessId());
    while (!g_rawIdentifiers.insert(id).second)
        ++id; // far fewer sockets than identifiers: one is always free
    return id;
}

void ReleaseRawIdentifier(uint16_t id)
{
    const std::lock_guard lock(g_rawIdentifiersMutex);
    g_rawIdentifiers.erase(id);
}

} // namespace

void IcmpSocket::KeepOutForeignAnswers(bool on) { g_keepOutForeignAnswers = on; }

IcmpSocket::~IcmpSocket() { Close(); }

int IcmpSocket::OpenFor(int family)
{
    if (family != AF_INET && family != AF_INET6)
        return EAFNOSUPPORT;
    const bool v6 = family == AF_INET6;
    const int protocol = v6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP);
    Close();
    m_datagramError = 0;
    m_family = family;
    m_fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (m_fd >= 0) {
        if (v6) {
            // Only what can answer a probe: echo replies and the three error reports.
            // It also keeps out the requests this socket sends to the machine's own
            // addresses.
            icmp6_filter filter;
            ICMP6_FILTER_SETBLOCKALL(&filter);
            ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
            ICMP6_FILTER_SETPASS(ICMP6_DST_UNREACH, &filter);
            ICMP6_FILTER_SETPASS(ICMP6_PACKET_TOO_BIG, &filter);
            ICMP6_FILTER_SETPASS(ICMP6_TIME_EXCEEDED, &filter);
            ::setsockopt(m_fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
            AskForReceivedTtl(m_fd, AF_INET6); // the raw IPv4 socket reads the whole header
        }
        m_kind = Kind::Raw;
        if (m_use == Use::ReportsOnly || !g_keepOutForeignAnswers) {
            m_identifier = uint16_t(ProcessId());
        } else {
            m_identifier = TakeRawIdentifier();
            m_holdsRawIdentifier = true;
            // Without the filter the socket would still work, reading and dropping
            // every other socket's answers too.
            AttachEchoFilter(m_fd, family, m_identifier);
        }
        NoteReceiveStamp(); // turns the kernel's receive stamps on for what comes next
        return 0;
    }
    const int rawError = errno;
    if (rawError != EPERM && rawError != EACCES)
        return rawError;

    m_fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
    if (m_fd < 0) {
        m_datagramError = errno;
        return rawError;
    }
    // Binding to port 0 lets the kernel choose the echo identifier now, so the run
    // knows which identifier its requests and their replies carry.
    uint16_t port = 0;
    if (const int e = BindWithErrorQueue(m_fd, family, port)) {
        Close();
        return e;
    }
    m_kind = Kind::Datagram;
    AskForReceivedTtl(m_fd, family);
    NoteReceiveStamp(); // turns the kernel's receive stamps on for what comes next
    // The kernel writes the port into the identifier field in network order; read
    // back in native order, that is the port's stored 16 bits.
    m_identifier = port;
    return 0;
}

int IcmpSocket::Open() { return OpenFor(AF_INET); }

std::string IcmpSocket::Description() const
{
    switch (m_kind) {
    case Kind::Raw: return m_family == AF_INET6 ? "raw ICMPv6 socket" : "raw ICMP socket";
    case Kind::Datagram: return m_family == AF_INET6 ? "ICMPv6 datagram socket" : "ICMP datagram socket";
    default: return {};
    }
}

void IcmpSocket::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_holdsRawIdentifier)
        ReleaseRawIdentifier(m_identifier);
    m_holdsRawIdentifier = false;
    m_fd = -1;
    m_kind = Kind::None;
}

int IcmpSocket::SetNonBlocking() { return SetSocketNonBlocking(m_fd); }

int IcmpSocket::SetSendTimeout(int milliseconds) { return SetSocketTimeout(m_fd, SO_SNDTIMEO, milliseconds); }

int IcmpSocket::SetReceiveTimeout(int milliseconds) { return SetSocketTimeout(m_fd, SO_RCVTIMEO, milliseconds); }

int IcmpSocket::SetTtl(int ttl) { return SetSocketTtl(m_fd, m_family, ttl); }

int IcmpSocket::SetTos(int tos) { return SetSocketTos(m_fd, m_family, tos); }

int IcmpSocket::SetDontFragment(bool on) { return SetSocketDontFragment(m_fd, m_family, on); }

ssize_t IcmpSocket::SendTo(const uint8_t* data, size_t length, const HostAddress& destination, int& error)
{
    if (destination.IsV6() && m_family != AF_INET6) {
        error = EAFNOSUPPORT;
        return -1;
    }
    sockaddr_in6 to{};
    const socklen_t toLength = ToSocketAddress(destination, to);
    const ssize_t n = ::sendto(m_fd, data, length, 0, reinterpret_cast<const sockaddr*>(&to), toLength);
    error = n < 0 ? errno : 0;
    return n;
}

bool IcmpSocket::WaitReadableOrWake(uint32_t milliseconds, int wakeFd)
{
    return WaitSocketReadable(m_fd, milliseconds, wakeFd);
}

ssize_t IcmpSocket::Receive(uint8_t* buffer, size_t capacity, int& error)
{
    error = 0;
    m_receiveAgeUs = 0;
    m_quotedHeaderKnown = true;
    // A raw IPv4 socket reads whole datagrams, its own requests to a local address too.
    if (m_kind == Kind::Raw && m_family == AF_INET) {
        const ssize_t n = m_calls.recv(m_fd, buffer, capacity, MSG_DONTWAIT);
        if (n < 0)
            error = errno;
        else if (IsOwnRequest(buffer, size_t(n), m_identifier)) {
            error = EAGAIN;
            return -1;
        }
        if (n > 0)
            NoteReceiveStamp();
        return n;
    }
    // On a datagram socket ICMP errors wait in the error queue; take them first so
    // that a reported error does not hide behind later replies.
    ssize_t n = -1;
    if (m_kind != Kind::Raw)
        n = ReceiveErrorQueue(buffer, capacity, error);
    if (m_kind == Kind::Raw || (n < 0 && error == EAGAIN))
        n = ReceiveMessage(buffer, capacity, error);
    if (n > 0)
        NoteReceiveStamp();
    return n;
}

void IcmpSocket::NoteReceiveStamp() { m_receiveAgeUs = ReceiveStampAgeUs(m_fd); }

ssize_t IcmpSocket::ReceiveErrorQueue(uint8_t* buffer, size_t capacity, int& error)
{
    // Layout handed out: IP header (source = the reporting router), ICMP error
    // header (type, code), the quoted IP header, then the quoted echo request.
    const size_t quoteAt = ReportQuoteOffset(m_family);
    ErrorReport report;
    const ssize_t n = ReadErrorReport(m_fd, m_family, m_calls.recvmsg, buffer + quoteAt,
                                      capacity > quoteAt ? capacity - quoteAt : 0, report, error);
    if (n < 0)
        return -1;
    // The queue hands over the quoted request from its ICMP header on: the quoted IP
    // header written here is not the router's. What the router wrote behind the
    // request (padding and extensions) follows it as it came; without the report's
    // length field the extensions are found where the older form puts them.
    m_quotedHeaderKnown = false;
    return ssize_t(WriteReportFrame(m_family, buffer, size_t(n), report));
}

// The datagram sockets and the raw ICMPv6 socket read the bare ICMP message; the
// sender comes from the socket address.
ssize_t IcmpSocket::ReceiveMessage(uint8_t* buffer, size_t capacity, int& error)
{
    const size_t ipHeader = IpHeaderLength();
    if (capacity < ipHeader) {
        error = ENOBUFS;
        return -1;
    }
    sockaddr_storage from{};
    iovec iov{buffer + ipHeader, capacity - ipHeader};
    alignas(cmsghdr) char control[128];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = m_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = m_calls.recvmsg(m_fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
        error = errno;
        return -1;
    }
    if (n == 0)
        return 0;
    WriteIpHeaderFor(m_family == AF_INET6, buffer, size_t(n), AddressOf(from), {}, ReceivedTtl(msg));
    return ssize_t(ipHeader) + n;
}

size_t IcmpSocket::IpHeaderLength() const { return m_family == AF_INET6 ? kIp6HeaderLength : kIpHeader; }

HostAddress IcmpSocket::AddressOf(const sockaddr_storage& address) const
{
    if (m_family == AF_INET6)
        return HostAddress::V6(reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
    return HostAddress(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr);
}

} // namespace kv
