#include "tracer/engine/socketcalls.h"

#include "tracer/engine/datagram.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <linux/errqueue.h>
#include <linux/sockios.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <linux/filter.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kv {

namespace {

constexpr size_t kIcmpErrorHeader = 8;

timeval ToTimeval(int milliseconds)
{
    timeval tv{};
    if (milliseconds > 0) {
        tv.tv_sec = milliseconds / 1000;
        tv.tv_usec = (milliseconds % 1000) * 1000;
    }
    return tv;
}

size_t IpHeaderLengthOf(int family) { return family == AF_INET6 ? kIp6HeaderLength : kIpHeaderLength; }

HostAddress AddressOf(int family, const sockaddr_storage& address)
{
    if (family == AF_INET6)
        return HostAddress::V6(reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
    return HostAddress(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr);
}

uint16_t PortOf(int family, const sockaddr_storage& address)
{
    return family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                              : reinterpret_cast<const sockaddr_in&>(address).sin_port;
}

} // namespace

int SetSocketNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return errno;
    return 0;
}

int SetSocketTimeout(int fd, int option, int milliseconds)
{
    const timeval tv = ToTimeval(milliseconds);
    return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0 ? 0 : errno;
}

int SetSocketTtl(int fd, int family, int ttl)
{
    if (family == AF_INET6)
        return ::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl) == 0 ? 0 : errno;
    return ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) == 0 ? 0 : errno;
}

int SetSocketTos(int fd, int family, int tos)
{
    if (family == AF_INET6)
        return ::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos) == 0 ? 0 : errno;
    return ::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) == 0 ? 0 : errno;
}

int SetSocketDontFragment(int fd, int family, bool on)
{
    if (family == AF_INET6) {
        const int discover = on ? IPV6_PMTUDISC_PROBE : IPV6_PMTUDISC_WANT, dontFrag = on ? 1 : 0;
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &discover, sizeof discover) != 0)
            return errno;
        return ::setsockopt(fd, IPPROTO_IPV6, IPV6_DONTFRAG, &dontFrag, sizeof dontFrag) == 0 ? 0 : errno;
    }
    const int discover = on ? IP_PMTUDISC_PROBE : IP_PMTUDISC_WANT;
    return ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &discover, sizeof discover) == 0 ? 0 : errno;
}

int32_t OutgoingLinkMtu(const HostAddress& destination)
{
    const int family = destination.IsV6() ? AF_INET6 : AF_INET;
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    // Connecting a UDP socket only chooses the route and the local address.
    sockaddr_in6 to{};
    const socklen_t toLength = ToSocketAddress(destination, to);
    to.sin6_port = htons(9); // where sockaddr_in keeps its port too
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    int32_t mtu = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), toLength) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0) {
        // The interface that holds the local address the route chose is the one it leaves by.
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) == 0) {
            for (const ifaddrs* i = list; i && mtu == 0; i = i->ifa_next) {
                if (!i->ifa_addr || i->ifa_addr->sa_family != family)
                    continue;
                const bool same =
                    family == AF_INET6
                        ? std::memcmp(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr,
                                      &reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr, sizeof(in6_addr)) == 0
                        : reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr ==
                              reinterpret_cast<const sockaddr_in*>(&local)->sin_addr.s_addr;
                if (!same)
                    continue;
                ifreq request{};
                std::strncpy(request.ifr_name, i->ifa_name, IFNAMSIZ - 1);
                if (::ioctl(fd, SIOCGIFMTU, &request) == 0)
                    mtu = request.ifr_mtu;
            }
            ::freeifaddrs(list);
        }
    }
    ::close(fd);
    return mtu;
}

bool WaitSocketReadable(int fd, uint32_t milliseconds, int wakeFd)
{
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}}; // a negative descriptor is passed over
    const int timeout = milliseconds > 0x7FFFFFFFu ? 0x7FFFFFFF : int(milliseconds);
    return ::poll(p, wakeFd < 0 ? 1 : 2, timeout) > 0;
}

void DropPendingError(int fd)
{
    int pending = 0;
    socklen_t length = sizeof pending;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length);
}

int BindWithErrorQueue(int fd, int family, uint16_t& port)
{
    const bool v6 = family == AF_INET6;
    const int on = 1;
    sockaddr_storage local{};
    local.ss_family = sa_family_t(family);
    socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::setsockopt(fd, v6 ? int(IPPROTO_IPV6) : int(IPPROTO_IP), v6 ? IPV6_RECVERR : IP_RECVERR, &on, sizeof on) !=
            0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0)
        return errno;
    port = v6 ? reinterpret_cast<const sockaddr_in6&>(local).sin6_port
              : reinterpret_cast<const sockaddr_in&>(local).sin_port;
    return 0;
}

void AskForReceivedTtl(int fd, int family)
{
    const int on = 1;
    if (family == AF_INET6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on);
    else
        ::setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
}

uint8_t ReceivedTtl(msghdr& msg)
{
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        const bool ttl = (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) ||
                         (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT);
        if (ttl && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int value = 0;
            std::memcpy(&value, CMSG_DATA(c), sizeof value);
            return value > 0 && value < 256 ? uint8_t(value) : 0;
        }
    }
    return 0;
}

int64_t ReceiveStampAgeUs(int fd)
{
    // The stamp of the socket's last datagram, on the wall clock; once asked for, the
    // kernel keeps it for every datagram after. Only a plausible age is taken: the
    // wall clock may be set while a probe is out.
    timespec stamp{}, now{};
    if (fd < 0 || ::ioctl(fd, SIOCGSTAMPNS, &stamp) != 0 || clock_gettime(CLOCK_REALTIME, &now) != 0)
        return 0;
    const int64_t age = (int64_t(now.tv_sec) - int64_t(stamp.tv_sec)) * 1000000 +
                        (int64_t(now.tv_nsec) - int64_t(stamp.tv_nsec)) / 1000;
    return age > 0 && age < 1000000 ? age : 0;
}

ssize_t ReadErrorReport(int fd, int family, const RecvmsgCall& recvmsg, uint8_t* into, size_t room, ErrorReport& report,
                        int& error)
{
    if (room == 0) {
        error = ENOBUFS;
        return -1;
    }
    const bool v6 = family == AF_INET6;
    sockaddr_storage target{};
    iovec iov{into, room};
    alignas(cmsghdr) char control[512];
    msghdr msg{};
    msg.msg_name = &target;
    msg.msg_namelen = sizeof target;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0) {
        error = errno;
        return -1;
    }
    const sock_extended_err* ee = nullptr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (v6 ? c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR
               : c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR)
            ee = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
    report.ttl = ReceivedTtl(msg);
    if (!ee || ee->ee_origin != (v6 ? SO_EE_ORIGIN_ICMP6 : SO_EE_ORIGIN_ICMP)) {
        // A local error (for example a message too long for the path): nothing
        // arrived from the network.
        report.local = true;
        error = EAGAIN;
        return -1;
    }
    report.type = ee->ee_type;
    report.code = ee->ee_code;
    report.info = ee->ee_info;
    sockaddr_storage offender{};
    std::memcpy(&offender, SO_EE_OFFENDER(ee), v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    report.offender = AddressOf(family, offender);
    report.target = AddressOf(family, target);
    report.targetPort = PortOf(family, target);
    return n;
}

size_t ReportQuoteOffset(int family) { return 2 * IpHeaderLengthOf(family) + kIcmpErrorHeader; }

size_t WriteReportFrame(int family, uint8_t* buffer, size_t quoted, const ErrorReport& report)
{
    const bool v6 = family == AF_INET6;
    const size_t ipHeader = IpHeaderLengthOf(family);
    const size_t total = ReportQuoteOffset(family) + quoted;
    WriteIpHeaderFor(v6, buffer, total - ipHeader, report.offender, {}, report.ttl);
    uint8_t* icmpMessage = buffer + ipHeader;
    std::memset(icmpMessage, 0, kIcmpErrorHeader);
    icmpMessage[0] = report.type;
    icmpMessage[1] = report.code;
    // A report that the probe was too big: the kernel hands the next-hop MTU over as
    // the report's info; it goes where the router's report carried it (16 bits at
    // byte 6 of "fragmentation needed", 32 bits at byte 4 of packet too big).
    if (v6 && report.type == ICMP6_PACKET_TOO_BIG) {
        for (int i = 0; i < 4; ++i)
            icmpMessage[4 + i] = uint8_t(report.info >> (24 - 8 * i));
    } else if (!v6 && report.type == ICMP_DEST_UNREACH && report.code == ICMP_FRAG_NEEDED) {
        icmpMessage[6] = uint8_t(report.info >> 8);
        icmpMessage[7] = uint8_t(report.info);
    }
    WriteIpHeaderFor(v6, icmpMessage + kIcmpErrorHeader, quoted, {}, report.target);
    return total;
}

namespace {

// A classic BPF program written with jumps to absolute instruction numbers, turned
// into the offsets from the next instruction that the kernel reads.
class FilterProgram {
public:
    void Op(uint16_t code, uint32_t k) { m_code.push_back(BPF_STMT(code, k)); }
    void JumpIfEqual(uint32_t k, size_t whenEqual, size_t otherwise)
    {
        const size_t next = m_code.size() + 1;
        m_code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, uint8_t(whenEqual - next), uint8_t(otherwise - next)));
    }
    // The number of the instruction about to be added.
    size_t Next() const { return m_code.size(); }
    int Attach(int fd)
    {
        sock_fprog program{uint16_t(m_code.size()), m_code.data()};
        return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0 ? 0 : errno;
    }

private:
    std::vector<sock_filter> m_code;
};

constexpr uint32_t kPassWhole = 0xFFFFFFFFu;

// The raw IPv4 socket's filter sees the IP header first; both the header and the
// quoted one have lengths of their own, so X holds where the ICMP header starts.
int AttachEchoFilter4(int fd, uint32_t id)
{
    enum : size_t { Reply = 3, Reports = 5, Report = 8, Pass = 19, Drop = 20 };
    FilterProgram p;
    p.Op(BPF_LDX | BPF_B | BPF_MSH, 0);                      // 0: X = the IP header's length
    p.Op(BPF_LD | BPF_B | BPF_IND, 0);                       // 1: the ICMP type
    p.JumpIfEqual(ICMP_ECHOREPLY, Reply, Reports);           // 2
    p.Op(BPF_LD | BPF_H | BPF_IND, 4);                       // 3: the reply's identifier
    p.JumpIfEqual(id, Pass, Drop);                           // 4
    p.JumpIfEqual(ICMP_DEST_UNREACH, Report, p.Next() + 1);  // 5
    p.JumpIfEqual(ICMP_TIME_EXCEEDED, Report, p.Next() + 1); // 6
    p.JumpIfEqual(ICMP_PARAMETERPROB, Report, Drop);         // 7
    p.Op(BPF_LD | BPF_B | BPF_IND, 8 + 9);                   // 8: the quoted header's protocol
    p.JumpIfEqual(IPPROTO_ICMP, p.Next() + 1, Drop);         // 9
    p.Op(BPF_LD | BPF_B | BPF_IND, 8);                       // 10: the quoted header's length
    p.Op(BPF_ALU | BPF_AND | BPF_K, 0x0F);                   // 11
    p.Op(BPF_ALU | BPF_LSH | BPF_K, 2);                      // 12
    p.Op(BPF_ALU | BPF_ADD | BPF_X, 0);                      // 13
    p.Op(BPF_MISC | BPF_TAX, 0);                             // 14: X + 8: the quoted ICMP header
    p.Op(BPF_LD | BPF_B | BPF_IND, 8);                       // 15: its type
    p.JumpIfEqual(ICMP_ECHO, p.Next() + 1, Drop);            // 16
    p.Op(BPF_LD | BPF_H | BPF_IND, 8 + 4);                   // 17: its identifier
    p.JumpIfEqual(id, Pass, Drop);                           // 18
    p.Op(BPF_RET | BPF_K, kPassWhole);                       // 19
    p.Op(BPF_RET | BPF_K, 0);                                // 20
    return p.Attach(fd);
}

// The raw ICMPv6 socket's filter sees the ICMPv6 message first; a report quotes the
// 40-byte IPv6 header behind its 8-byte header.
int AttachEchoFilter6(int fd, uint32_t id)
{
    enum : size_t { Reply = 2, Reports = 4, Report = 8, Quoted = 12, Pass = 16, Drop = 17 };
    constexpr uint32_t kQuote = 8, kQuotedNextHeader = kQuote + 6, kQuotedIcmp = kQuote + 40;
    FilterProgram p;
    p.Op(BPF_LD | BPF_B | BPF_ABS, 0);                         // 0: the type
    p.JumpIfEqual(ICMP6_ECHO_REPLY, Reply, Reports);           // 1
    p.Op(BPF_LD | BPF_H | BPF_ABS, 4);                         // 2: the reply's identifier
    p.JumpIfEqual(id, Pass, Drop);                             // 3
    p.JumpIfEqual(ICMP6_DST_UNREACH, Report, p.Next() + 1);    // 4
    p.JumpIfEqual(ICMP6_PACKET_TOO_BIG, Report, p.Next() + 1); // 5
    p.JumpIfEqual(ICMP6_TIME_EXCEEDED, Report, p.Next() + 1);  // 6
    p.JumpIfEqual(ICMP6_PARAM_PROB, Report, Drop);             // 7
    p.Op(BPF_LD | BPF_B | BPF_ABS, kQuotedNextHeader);         // 8
    p.JumpIfEqual(IPPROTO_ICMPV6, Quoted, p.Next() + 1);       // 9
    // Another program's UDP or TCP probe; anything else has extension headers first.
    p.JumpIfEqual(IPPROTO_UDP, Drop, p.Next() + 1);        // 10
    p.JumpIfEqual(IPPROTO_TCP, Drop, Pass);                // 11
    p.Op(BPF_LD | BPF_B | BPF_ABS, kQuotedIcmp);           // 12: the quoted type
    p.JumpIfEqual(ICMP6_ECHO_REQUEST, p.Next() + 1, Drop); // 13
    p.Op(BPF_LD | BPF_H | BPF_ABS, kQuotedIcmp + 4);       // 14: its identifier
    p.JumpIfEqual(id, Pass, Drop);                         // 15
    p.Op(BPF_RET | BPF_K, kPassWhole);                     // 16
    p.Op(BPF_RET | BPF_K, 0);                              // 17
    return p.Attach(fd);
}

} // namespace

int AttachEchoFilter(int fd, int family, uint16_t identifier)
{
    // The request stores the identifier low byte first (Store16); the filter's loads
    // read the wire's bytes in network order.
    const uint32_t id = uint32_t(identifier & 0xFF) << 8 | uint32_t(identifier >> 8);
    if (family == AF_INET6)
        return AttachEchoFilter6(fd, id);
    return AttachEchoFilter4(fd, id);
}

} // namespace kv
