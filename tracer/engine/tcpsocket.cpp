/*
 * Probes with TCP SYNs while speaking ICMP echo to its caller. SendTo takes an echo request, keeps
 * its send time by sequence and sends a SYN whose sequence number holds the identifier in the
 * upper 16 bits and the echo sequence in the lower 16. Receive turns what comes back into echo
 * form in the same buffer: QuoteAsEcho rewrites the SYN quoted in a router's report, AnswerAsEcho
 * replaces the destination's SYN-ACK or RST with an echo reply. OpenFor must succeed first, since
 * it opens both raw sockets and reserves the port that serves as identifier.
 */
#include "tracer/engine/tcpsocket.h"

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

// Segments or reports taken in one Receive while none of them answers a probe.
constexpr int kReadsPerReceive = 64;
constexpr uint8_t kTcpProtocol = 6;
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;
constexpr size_t kEchoReplyLength = 12; // type, code, checksum, identifier, sequence, send time

uint16_t Big16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Big32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void PutBig16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void PutBig32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (24 - 8 * i));
}

// The address the route to destination leaves from: a UDP socket connected to it says
// (nothing is sent).
int SourceFor(const HostAddress& destination, HostAddress& source)
{
    const int family = destination.IsV6() ? AF_INET6 : AF_INET;
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    sockaddr_in6 to{};
    const socklen_t toLength = ToSocketAddress(destination, to);
    to.sin6_port = htons(9); // any port: connecting only picks the route
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    int error = 0;
    // errno is copied before close runs, which could overwrite it; source is written only when
    // both calls succeeded.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), toLength) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        error = errno;
    ::close(fd);
    if (error == 0)
        source = family == AF_INET6 ? HostAddress::V6(reinterpret_cast<const sockaddr_in6&>(local).sin6_addr)
                                    : HostAddress(reinterpret_cast<const sockaddr_in&>(local).sin_addr.s_addr);
    return error;
}

// With an empty sourcePorts only localPort matches; otherwise the list alone decides, and
// localPort has to be in it to match.
bool OneOf(uint16_t port, uint16_t localPort, std::span<const uint16_t> sourcePorts)
{
    if (sourcePorts.empty())
        return port == localPort;
    return std::find(sourcePorts.begin(), sourcePorts.end(), port) != sourcePorts.end();
}

// The quoted SYN of ours becomes the echo request with its sequence.
bool RewriteQuotedSyn(uint8_t* tcp, uint8_t echoRequest, uint16_t localPort, uint16_t port,
                      std::span<const uint16_t> sourcePorts)
{
    // A router need quote no more than the first 8 bytes behind the IP header: the two ports and
    // the sequence number. That is why the probe's identity travels in the sequence number. With
    // localPort 40000 (0x9C40) and echo sequence 7 it is 0x9C400007, and both halves are recovered
    // here.
    const uint32_t sequenceNumber = Big32(tcp + 4);
    if (!OneOf(Big16(tcp), localPort, sourcePorts) || Big16(tcp + 2) != port || sequenceNumber >> 16 != localPort)
        return false;
    // Nothing is overwritten until every check has passed, so a refused quote stays as it was
    // read. The 8 bytes of ports and sequence number make exactly the room for an echo header,
    // whose code and checksum stay 0.
    std::memset(tcp, 0, 8);
    tcp[0] = echoRequest;
    Store16(tcp + 4, localPort);
    Store16(tcp + 6, uint16_t(sequenceNumber));
    return true;
}

} // namespace

TcpProbeSocket::~TcpProbeSocket() { Close(); }

// Closes whatever was open before, then opens the TCP socket, the ICMP socket and the port of flow
// 0, in that order. A failure at any step leaves everything closed and returns the errno.
int TcpProbeSocket::OpenFor(int family)
{
    if (family != AF_INET && family != AF_INET6)
        return EAFNOSUPPORT;
    Close();
    m_family = family;
    m_tcp = ::socket(family, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_TCP);
    if (m_tcp < 0)
        return errno;
    // The reports come only to a raw ICMP socket: a datagram one would not see them.
    if (const int error = m_icmp.OpenFor(family); error != 0 || m_icmp.SocketKind() != IcmpSocket::Kind::Raw) {
        Close();
        return error != 0 ? error : EPERM;
    }
    m_flow = 0;
    if (const int error = ReserveFlowPort()) {
        Close();
        return error;
    }
    // Flow 0's port is the identifier of every probe until the next OpenFor, whichever flow's port
    // the probe leaves from; the replies are matched against it.
    m_identifier = m_ports[0];
    AskForReceivedTtl(m_tcp, family); // the raw IPv6 socket hands out no header
    ReceiveStampAgeUs(m_tcp);         // turns the kernel's receive stamps on
    // Forgets the destination whose source address was remembered, so that SendTo looks the
    // address up again.
    m_sourceFor = HostAddress();
    return 0;
}

// Gives the current flow a source port of its own by binding a stream socket to port 0. That
// socket neither listens nor connects; it is held open so the kernel does not hand the port to
// another program while probes use it. Does nothing when the flow already has its port.
int TcpProbeSocket::ReserveFlowPort()
{
    if (m_reserve[m_flow] >= 0)
        return 0;
    const int fd = ::socket(m_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    sockaddr_storage local{};
    local.ss_family = sa_family_t(m_family);
    socklen_t length = m_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        return error;
    }
    m_reserve[m_flow] = fd;
    m_ports[m_flow] = ntohs(m_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(local).sin6_port
                                                 : reinterpret_cast<const sockaddr_in&>(local).sin_port);
    // A gapless list in order of reservation, because m_ports holds 0 for flows not used yet. Each
    // flow is added once between two calls of Close, so the count stays within the number of
    // flows.
    m_reservedPorts[m_portCount++] = m_ports[m_flow];
    return 0;
}

// Can be called repeatedly: closed descriptors are set to -1 and passed over next time. Resetting
// m_portCount keeps ports of an earlier opening from matching later answers.
void TcpProbeSocket::Close()
{
    if (m_tcp >= 0)
        ::close(m_tcp);
    m_tcp = -1;
    for (size_t i = 0; i < kFlows; ++i) {
        if (m_reserve[i] >= 0)
            ::close(m_reserve[i]);
        m_reserve[i] = -1;
        m_ports[i] = 0;
    }
    m_portCount = 0;
    m_icmp.Close();
}

std::string TcpProbeSocket::Description() const
{
    return m_family == AF_INET6 ? "raw TCP socket over IPv6" : "raw TCP socket";
}

int TcpProbeSocket::SetNonBlocking()
{
    const int error = SetSocketNonBlocking(m_tcp);
    return error != 0 ? error : m_icmp.SetNonBlocking();
}

void TcpProbeSocket::WriteSyn(uint8_t* out, uint16_t sourcePort, uint16_t destinationPort, uint32_t sequenceNumber,
                              const HostAddress& source, const HostAddress& destination)
{
    // The checksum covers a pseudo-header of the addresses, the protocol and the
    // segment's length in front of the segment.
    const bool v6 = destination.IsV6();
    const size_t addressLength = v6 ? 16 : 4;
    const size_t pseudo = v6 ? 40 : 12;
    // Pseudo-header and segment lie back to back so one Checksum call covers both. Starting from
    // zero supplies the padding, the acknowledgement number and the checksum field, which must be
    // 0 while the sum is taken.
    uint8_t sum[40 + kTcpHeaderLength] = {};
    std::memcpy(sum, source.bytes.data(), addressLength);
    std::memcpy(sum + addressLength, destination.bytes.data(), addressLength);
    if (v6) {
        PutBig32(sum + 32, uint32_t(kTcpHeaderLength));
        sum[39] = kTcpProtocol;
    } else {
        sum[9] = kTcpProtocol;
        PutBig16(sum + 10, uint16_t(kTcpHeaderLength));
    }
    uint8_t* tcp = sum + pseudo;
    PutBig16(tcp, sourcePort);
    PutBig16(tcp + 2, destinationPort);
    PutBig32(tcp + 4, sequenceNumber);
    // The header's length in 32-bit words goes in the upper four bits: 20 bytes are 5 words,
    // giving 0x50.
    tcp[12] = uint8_t(kTcpHeaderLength / 4) << 4;
    tcp[13] = kSyn;
    PutBig16(tcp + 14, 64240); // the window
    Store16(tcp + 16, Checksum(sum, pseudo + kTcpHeaderLength));
    std::memcpy(out, tcp, kTcpHeaderLength);
}

// Sends a SYN in place of the echo request in data, from which only the sequence and the send time
// are taken. On success it returns the request's length, not the segment's, so the caller sees its
// own message as sent whole.
ssize_t TcpProbeSocket::SendTo(const uint8_t* data, size_t length, const HostAddress& destination, int& error)
{
    if (destination.IsV6() != (m_family == AF_INET6)) {
        error = EAFNOSUPPORT;
        return -1;
    }
    if (length < icmpoffset::kEchoSendTime + 4) {
        error = EINVAL;
        return -1;
    }
    // The source address is needed for the checksum's pseudo-header. It is looked up only when the
    // destination changes, and m_sourceFor is set after success, so a failed lookup is tried
    // again.
    if (!(m_sourceFor == destination)) {
        if ((error = SourceFor(destination, m_source)) != 0)
            return -1;
        m_sourceFor = destination;
    }
    if ((error = ReserveFlowPort()) != 0)
        return -1;
    const uint16_t sequence = Load16(data + icmpoffset::kEchoSequence);
    // The SYN does not carry the send time, so it is kept here for AnswerAsEcho to put in the
    // reply; a later probe with the same sequence replaces it.
    m_sendTimes[sequence] = Load32(data + icmpoffset::kEchoSendTime);
    uint8_t syn[kTcpHeaderLength];
    WriteSyn(syn, m_ports[m_flow], m_port, uint32_t(m_identifier) << 16 | sequence, m_source, destination);
    // A router's hard error about an earlier probe may have left its error pending.
    DropPendingError(m_tcp);
    sockaddr_in6 to{};
    const socklen_t toLength = ToSocketAddress(destination, to);
    const ssize_t n = ::sendto(m_tcp, syn, sizeof syn, 0, reinterpret_cast<const sockaddr*>(&to), toLength);
    error = n < 0 ? errno : 0;
    return n < 0 ? n : ssize_t(length);
}

bool TcpProbeSocket::WaitReadableOrWake(uint32_t milliseconds, int wakeFd)
{
    // Clamped because poll takes an int and reads a negative timeout as no limit: 0xFFFFFFFF would
    // become -1 and wait forever. A wakeFd of -1 is fine, as poll ignores negative descriptors.
    const int timeout = milliseconds > 0x7FFFFFFFu ? 0x7FFFFFFF : int(milliseconds);
    pollfd all[3] = {{m_tcp, POLLIN, 0}, {m_icmp.Fd(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    return ::poll(all, 3, timeout) > 0;
}

// Changes the buffer only when it returns true, and never its length, so Receive can return the
// report with the size it was read with.
bool TcpProbeSocket::QuoteAsEcho(uint8_t* buffer, size_t length, uint16_t localPort, uint16_t port,
                                 std::span<const uint16_t> sourcePorts)
{
    if (length < kIpHeaderLength)
        return false;
    if ((buffer[0] >> 4) == 6) {
        // IPv6 header, ICMPv6 report, the quoted IPv6 header with TCP right behind it.
        const size_t quoted = kIp6HeaderLength + 8;
        if (length < quoted + kIp6HeaderLength + 8 || buffer[6] != icmp6::kProtocol)
            return false;
        const uint8_t type = buffer[kIp6HeaderLength];
        if (type != icmp6::kDestUnreachable && type != icmp6::kPacketTooBig && type != icmp6::kTimeExceeded)
            return false;
        uint8_t* q = buffer + quoted;
        if ((q[0] >> 4) != 6 || q[6] != kTcpProtocol ||
            !RewriteQuotedSyn(q + kIp6HeaderLength, icmp6::kEchoRequest, localPort, port, sourcePorts))
            return false;
        q[6] = icmp6::kProtocol;
        return true;
    }
    // The low four bits count 32-bit words, so a first byte of 0x45 means a header of 5 * 4 = 20
    // bytes.
    const size_t header = size_t(buffer[0] & 0x0F) * 4;
    if (header < kIpHeaderLength || length < header + 8 + kIpHeaderLength + 8)
        return false;
    const uint8_t type = buffer[header];
    if (type != icmp::kDestUnreachable && type != icmp::kTimeExceeded)
        return false;
    uint8_t* q = buffer + header + 8;
    const size_t quotedHeader = size_t(q[0] & 0x0F) * 4;
    // The length test above allowed for a quoted header without options. With options it must be
    // repeated before the TCP bytes are touched: a 24-byte quoted header behind a 20-byte outer
    // one needs 20 + 8 + 24 + 8 = 60 bytes.
    if ((q[0] >> 4) != 4 || quotedHeader < kIpHeaderLength || q[9] != kTcpProtocol ||
        length < header + 8 + quotedHeader + 8 ||
        !RewriteQuotedSyn(q + quotedHeader, icmp::kEchoRequest, localPort, port, sourcePorts))
        return false;
    q[9] = IPPROTO_ICMP;
    return true;
}

size_t TcpProbeSocket::AnswerAsEcho(uint8_t* buffer, size_t length, size_t capacity, bool v6, const HostAddress& source,
                                    uint8_t ttl, uint16_t localPort, uint16_t port,
                                    const std::vector<uint32_t>& sendTimes, std::span<const uint16_t> sourcePorts)
{
    HostAddress from = source;
    size_t at = 0;
    // A raw IPv4 socket delivers the IP header, so sender and TTL are read from it and the
    // arguments are replaced. Over IPv6 the segment starts at once, and the caller's source and
    // ttl stand.
    if (!v6) {
        at = length >= kIpHeaderLength ? size_t(buffer[0] & 0x0F) * 4 : 0;
        if (at < kIpHeaderLength || (buffer[0] >> 4) != 4 || buffer[9] != kTcpProtocol)
            return 0;
        uint32_t address;
        std::memcpy(&address, buffer + 12, 4);
        from = HostAddress(address);
        ttl = buffer[8];
    }
    if (length < at + kTcpHeaderLength)
        return 0;
    const uint8_t* tcp = buffer + at;
    const uint8_t flags = tcp[13];
    // A SYN-ACK, or a RST that acknowledges the SYN; never one that ends a connection.
    const bool answer = (flags & kAck) && !(flags & kFin) && ((flags & (kSyn | kRst)) == kSyn || (flags & kRst));
    // The peer acknowledges the SYN's sequence number plus one, so an acknowledgement of
    // 0x9C400008 leads back to 0x9C400007: identifier 0x9C40, sequence 7. Unsigned arithmetic
    // keeps this right when the number wraps to 0.
    const uint32_t probe = Big32(tcp + 8) - 1;
    if (!answer || Big16(tcp) != port || !OneOf(Big16(tcp + 2), localPort, sourcePorts) || probe >> 16 != localPort)
        return 0;
    const size_t ipHeader = v6 ? kIp6HeaderLength : kIpHeaderLength;
    if (capacity < ipHeader + kEchoReplyLength)
        return 0;
    const uint16_t sequence = uint16_t(probe);
    // From here the received segment is overwritten, so sender, TTL and sequence had to be copied
    // out before.
    WriteIpHeaderFor(v6, buffer, kEchoReplyLength, from, {}, ttl);
    uint8_t* m = buffer + ipHeader;
    std::memset(m, 0, kEchoReplyLength);
    m[0] = v6 ? icmp6::kEchoReply : icmp::kEchoReply;
    Store16(m + icmpoffset::kEchoIdentifier, localPort);
    Store16(m + icmpoffset::kEchoSequence, sequence);
    Store32(m + icmpoffset::kEchoSendTime, sequence < sendTimes.size() ? sendTimes[sequence] : 0);
    return ipHeader + kEchoReplyLength;
}

ssize_t TcpProbeSocket::Receive(uint8_t* buffer, size_t capacity, int& error)
{
    error = 0;
    m_receiveAgeUs = 0;
    // The routers' reports first, as the ICMP socket reads them.
    for (int i = 0; i < kReadsPerReceive; ++i) {
        const ssize_t n = m_icmp.Receive(buffer, capacity, error);
        if (n < 0 && error != EAGAIN)
            return -1;
        if (n < 0)
            break;
        if (n > 0 && QuoteAsEcho(buffer, size_t(n), m_identifier, m_port, {m_reservedPorts, m_portCount})) {
            m_receiveAgeUs = m_icmp.ReceiveAgeUs();
            return n;
        }
    }
    const bool v6 = m_family == AF_INET6;
    // A raw TCP socket also sees segments of the host's other connections. The limit keeps heavy
    // traffic from holding the caller here.
    for (int i = 0; i < kReadsPerReceive; ++i) {
        sockaddr_in6 from{};
        iovec iov{buffer, capacity};
        alignas(cmsghdr) char control[128];
        // Built anew for each read, because recvmsg overwrites the name and control lengths with
        // what it used.
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(m_tcp, &msg, MSG_DONTWAIT);
        if (n < 0) {
            error = errno;
            return -1;
        }
        const size_t answer =
            AnswerAsEcho(buffer, size_t(n), capacity, v6, HostAddress::V6(from.sin6_addr), ReceivedTtl(msg),
                         m_identifier, m_port, m_sendTimes, {m_reservedPorts, m_portCount});
        if (answer > 0) {
            // Asked before anything else is read from m_tcp, since the stamp belongs to the
            // socket's last datagram.
            m_receiveAgeUs = ReceiveStampAgeUs(m_tcp);
            return ssize_t(answer);
        }
    }
    // More segments may still be queued; the caller is told to try again, and its next wait
    // returns at once if so.
    error = EAGAIN;
    return -1;
}

} // namespace kv
