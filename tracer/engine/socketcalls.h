#pragma once
// What the probe sockets share on top of the system's calls: the options every kind
// sets, the TTL and receive stamp of what it reads, and an ICMP error report taken
// from a socket's error queue (IP_RECVERR) and written out as the IP datagram a raw
// ICMP socket would have read.
#include "common/hostaddress.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kv {

using RecvmsgCall = std::function<ssize_t(int fd, msghdr* message, int flags)>;

// 0, or the errno of the failed call.
int SetSocketNonBlocking(int fd);
int SetSocketTimeout(int fd, int option, int milliseconds); // SO_SNDTIMEO or SO_RCVTIMEO
int SetSocketTtl(int fd, int family, int ttl);              // IP_TTL or IPV6_UNICAST_HOPS
int SetSocketTos(int fd, int family, int tos);              // IP_TOS or IPV6_TCLASS
// Path MTU probing: every datagram leaves with the don't-fragment bit (IPv6: is never
// fragmented by the sender), whatever path MTU the kernel has learned towards its
// destination, so each router reports what does not fit (IP_MTU_DISCOVER with
// IP_PMTUDISC_PROBE; IPV6_MTU_DISCOVER with IPV6_PMTUDISC_PROBE and IPV6_DONTFRAG).
// Off: the kernel's default again.
int SetSocketDontFragment(int fd, int family, bool on);
// The MTU of the link the route towards destination leaves by (the device's, not a
// path MTU the kernel learned); 0 when it cannot be told. Sends nothing.
int32_t OutgoingLinkMtu(const HostAddress& destination);
// Waits up to milliseconds for fd, or wakeFd (-1: none), to be readable; true when either is.
bool WaitSocketReadable(int fd, uint32_t milliseconds, int wakeFd = -1);
// Clears the error an ICMP report left pending on the socket (SO_ERROR), which the
// next send would fail with instead of sending; the report itself stays in the error
// queue, where the probe loop reads it as an answer.
void DropPendingError(int fd);

// Attaches to a raw ICMP (AF_INET) or ICMPv6 (AF_INET6) socket a filter that lets
// through only what can answer its own echo requests: echo replies carrying
// identifier (as the request stores it), and time-exceeded, unreachable, parameter
// problem and packet-too-big reports whose quoted echo request carries it. Every raw
// socket gets a copy of every ICMP message the host receives; without the filter each
// of many sockets would read and drop all the others' answers. An IPv6 report whose
// quote has extension headers before its transport header passes unchecked. 0, or
// the errno of the failed call.
int AttachEchoFilter(int fd, int family, uint16_t identifier);

// Turns the error queue on (IP_RECVERR, IPV6_RECVERR) and binds fd to port 0 of
// family, so the kernel chooses the port now; port gets it as the socket address
// holds it (network order). 0, or the errno of the failed call.
int BindWithErrorQueue(int fd, int family, uint16_t& port);

// Asks the kernel to hand over each message's TTL (hop limit) with it.
void AskForReceivedTtl(int fd, int family);
// The TTL (IPv4) or hop limit (IPv6) a received message's control data carries; 0
// when it carries none.
uint8_t ReceivedTtl(msghdr& message);
// The age of the kernel's receive stamp of the socket's last datagram, in
// microseconds; 0 when there is none or it is not plausible. The first call turns the
// stamps on for what comes next.
int64_t ReceiveStampAgeUs(int fd);

// What one message of the error queue tells: the report's type and code, who sent it
// and where the packet it quotes was going.
struct ErrorReport {
    uint8_t type = 0, code = 0;
    uint32_t info = 0; // the MTU of a report that the packet was too big
    uint8_t ttl = 0;   // the report's own TTL (hop limit); 0: not known
    HostAddress offender, target;
    uint16_t targetPort = 0; // network order, as the socket address holds it
    bool local = false;      // a local error (read failed with EAGAIN): nothing arrived
};

// Reads one report of the error queue into into (room bytes): what the kernel hands
// over of the quoted packet (an ICMP socket: from its ICMP header on; a UDP socket:
// the payload behind its UDP header), and the report itself. The length read, or -1
// with error set; EAGAIN also for a local error, which nothing sent.
ssize_t ReadErrorReport(int fd, int family, const RecvmsgCall& recvmsg, uint8_t* into, size_t room, ErrorReport& report,
                        int& error);

// Where the quoted packet's transport header goes in the datagram WriteReportFrame
// writes: behind the IP header, the ICMP error header and the quoted IP header.
size_t ReportQuoteOffset(int family);

// Writes, in front of a quoted transport header and what follows it (quoted bytes,
// already at ReportQuoteOffset), the IP header of the reporting router, the ICMP
// error header (with the MTU a too-big report gives) and a quoted IP header towards
// the report's target. The quoted IP header is written here, not the router's: its
// TTL is 0 (not known). Returns the whole datagram's length.
size_t WriteReportFrame(int family, uint8_t* buffer, size_t quoted, const ErrorReport& report);

} // namespace kv
