// The UDP probe socket: what its probes carry, and the error-queue reports it hands to
// the probe loop as the ICMP datagrams the loop reads, for both families. Crafted
// reports through a replayed error queue, and the real kernel over the loopback.
#include "tracer/engine/datagram.h"
#include "tracer/engine/probesettings.h"
#include "tracer/engine/udpsocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace kvtest {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint16_t kLocalPort = 40001, kPort = 33434, kSequence = 7;
constexpr uint32_t kSendTime = 0x01020304;

kv::HostAddress Address(const char* text)
{
    kv::HostAddress a;
    EXPECT_TRUE(kv::ParseAddress(text, a)) << text;
    return a;
}

// The echo request the probe loop builds, stamped with kSequence and kSendTime.
Bytes EchoRequest(int size = 32, uint16_t identifier = kLocalPort)
{
    Bytes m(kv::icmp::kPacketBufferSize);
    kv::Fill(m.data(), size, identifier);
    uint32_t sequence = kSequence - 1;
    kv::Stamp(m.data(), size, sequence, kSendTime);
    m.resize(size_t(size));
    return m;
}

// What the probe carries as its UDP payload.
Bytes Payload(size_t bytes = 24)
{
    const Bytes m = EchoRequest();
    Bytes p(m.begin() + 4, m.end() - 4);
    p.resize(bytes);
    return p;
}

// One message of the error queue, as the kernel writes it.
struct QueuedReport {
    uint8_t origin, type, code;
    const char* offender;
    const char* target;
    uint16_t targetPort;
    Bytes quoted;
};

socklen_t SocketAddress(const char* text, uint16_t port, sockaddr_in6& out)
{
    const socklen_t n = kv::ToSocketAddress(Address(text), out);
    out.sin6_port = htons(port);
    return n;
}

// A recvmsg that plays the queue back, one report a call.
kv::RecvmsgCall ReplayQueue(std::deque<QueuedReport>& queue, int family)
{
    return [&queue, family](int, msghdr* m, int flags) -> ssize_t {
        EXPECT_TRUE(flags & MSG_ERRQUEUE);
        if (queue.empty()) {
            errno = EAGAIN;
            return -1;
        }
        const QueuedReport r = queue.front();
        queue.pop_front();
        sockaddr_in6 target{};
        const socklen_t targetLength = SocketAddress(r.target, r.targetPort, target);
        std::memcpy(m->msg_name, &target, targetLength);
        m->msg_namelen = targetLength;
        const size_t n = std::min(r.quoted.size(), m->msg_iov[0].iov_len);
        std::memcpy(m->msg_iov[0].iov_base, r.quoted.data(), n);
        sock_extended_err ee{};
        ee.ee_origin = r.origin;
        ee.ee_type = r.type;
        ee.ee_code = r.code;
        sockaddr_in6 offender{};
        const socklen_t offenderLength = SocketAddress(r.offender, 0, offender);
        const size_t data = sizeof ee + offenderLength;
        EXPECT_GE(m->msg_controllen, CMSG_SPACE(data));
        cmsghdr* c = CMSG_FIRSTHDR(m);
        c->cmsg_level = family == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IP;
        c->cmsg_type = family == AF_INET6 ? IPV6_RECVERR : IP_RECVERR;
        c->cmsg_len = CMSG_LEN(data);
        std::memcpy(CMSG_DATA(c), &ee, sizeof ee);
        std::memcpy(CMSG_DATA(c) + sizeof ee, &offender, offenderLength);
        m->msg_controllen = CMSG_SPACE(data);
        return ssize_t(n);
    };
}

struct FamilyCase {
    int family;
    const char *router, *destination, *other;
    uint8_t origin, timeExceeded, unreachable, portUnreachable, hostUnreachable;
};

const FamilyCase kFamilies[] = {
    {AF_INET, "198.18.1.1", "198.18.4.2", "198.18.9.9", SO_EE_ORIGIN_ICMP, 11, 3, 3, 1},
    {AF_INET6, "2001:db8:1::1", "2001:db8:4::2", "2001:db8:9::9", SO_EE_ORIGIN_ICMP6, 3, 1, 4, 3},
};

// Each queued report in turn, and what the loop reads of it: the verdict of the run
// towards the destination with the socket's local port as identifier, the answering
// address and the sequence it tells; a report that tells no probe of ours is passed
// over, and a read with nothing left gives EAGAIN.
TEST(UdpProbeSocket, HandsErrorQueueReportsOverAsIcmpDatagrams)
{
    for (const FamilyCase& f : kFamilies) {
        SCOPED_TRACE(f.family == AF_INET6 ? "IPv6" : "IPv4");
        struct Case {
            const char* name;
            std::vector<QueuedReport> queue;
            bool readable;
            kv::Verdict verdict = kv::Verdict::OtherType;
            const char* from = nullptr;
            uint8_t type = 0, code = 0;
        };
        const uint8_t echoReply = f.family == AF_INET6 ? kv::icmp6::kEchoReply : kv::icmp::kEchoReply;
        const Case cases[] = {
            {"a router's time exceeded quotes the probe",
             {{f.origin, f.timeExceeded, 0, f.router, f.destination, kPort, Payload()}},
             true,
             kv::Verdict::QuotesUs,
             f.router,
             f.timeExceeded,
             0},
            {"the destination's port unreachable is its echo reply",
             {{f.origin, f.unreachable, f.portUnreachable, f.destination, f.destination, kPort, Payload()}},
             true,
             kv::Verdict::Answer,
             f.destination,
             echoReply,
             0},
            {"a router's port unreachable stays a router's report",
             {{f.origin, f.unreachable, f.portUnreachable, f.router, f.destination, kPort, Payload()}},
             true,
             kv::Verdict::QuotesUs,
             f.router,
             f.unreachable,
             f.portUnreachable},
            {"host unreachable",
             {{f.origin, f.unreachable, f.hostUnreachable, f.router, f.destination, kPort, Payload()}},
             true,
             kv::Verdict::QuotesUs,
             f.router,
             f.unreachable,
             f.hostUnreachable},
            {"the payload's identifier is all that reaches the loop of a minimal quote",
             {{f.origin, f.timeExceeded, 0, f.router, f.destination, kPort, Payload(4)}},
             true,
             kv::Verdict::QuotesUs,
             f.router,
             f.timeExceeded,
             0},
            {"a quote of the UDP header alone tells no probe",
             {{f.origin, f.timeExceeded, 0, f.router, f.destination, kPort, Payload(3)}},
             false},
            {"another destination port is not one of our probes",
             {{f.origin, f.timeExceeded, 0, f.router, f.destination, kPort + 1, Payload()}},
             false},
            {"a local error is passed over for the report behind it",
             {{SO_EE_ORIGIN_LOCAL, 0, 0, f.router, f.destination, kPort, Payload()},
              {f.origin, f.timeExceeded, 0, f.router, f.destination, kPort, Payload()}},
             true,
             kv::Verdict::QuotesUs,
             f.router,
             f.timeExceeded,
             0},
            {"a report to another destination is classified as foreign",
             {{f.origin, f.timeExceeded, 0, f.router, f.other, kPort, Payload()}},
             true,
             kv::Verdict::ForeignDestination,
             f.router,
             f.timeExceeded,
             0},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::deque<QueuedReport> queue(c.queue.begin(), c.queue.end());
            kv::UdpProbeSocket socket(f.family, kLocalPort, ReplayQueue(queue, f.family));
            socket.SetPort(kPort);
            uint8_t buffer[kv::icmp::kReceiveBufferSize];
            int error = 0;
            const ssize_t n = socket.Receive(buffer, sizeof buffer, error);
            if (!c.readable) {
                EXPECT_EQ(n, -1);
                EXPECT_EQ(error, EAGAIN);
                continue;
            }
            ASSERT_GT(n, 0) << error;
            kv::IcmpDatagram d;
            ASSERT_TRUE(kv::ParseIcmpDatagram(buffer, size_t(n), d));
            EXPECT_EQ(d.from, Address(c.from));
            EXPECT_EQ(d.type, c.type);
            EXPECT_EQ(d.code, c.code);
            EXPECT_EQ(kv::Classify(d, {kLocalPort, Address(f.destination)}), c.verdict);
            if (c.verdict == kv::Verdict::Answer) {
                EXPECT_EQ(d.echoSequence, kSequence);
                EXPECT_EQ(d.echoSendTime, kSendTime);
            } else {
                EXPECT_EQ(d.quotedSequence, kSequence);
            }
            EXPECT_TRUE(queue.empty());
            EXPECT_EQ(socket.Receive(buffer, sizeof buffer, error), -1);
            EXPECT_EQ(error, EAGAIN);
        }
    }
}

// Over the loopback, with the real kernel: a probe is a UDP datagram as long as the echo
// request, carrying the request from its identifier on, from the socket's local port to
// the chosen one; sent to a closed port, the kernel's port unreachable comes back as
// the destination's echo reply with the probe's sequence and send time, and the error
// it leaves pending on the socket does not fail the next probe's send.
TEST(UdpProbeSocket, ProbesTheLoopbackAndTakesItsPortUnreachable)
{
    for (const char* loopback : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(loopback);
        const kv::HostAddress to = Address(loopback);
        const int family = to.IsV6() ? AF_INET6 : AF_INET;
        const int listener = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in6 bound{};
        socklen_t length = SocketAddress(loopback, 0, bound);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&bound), length), 0);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length), 0);
        const uint16_t open = ntohs(bound.sin6_port);

        kv::UdpProbeSocket socket;
        socket.SetPort(open);
        ASSERT_EQ(socket.OpenFor(family), 0);
        ASSERT_EQ(socket.SetTtl(5), 0);
        const Bytes probe = EchoRequest(40, socket.Identifier());
        int error = 0;
        EXPECT_EQ(socket.SendTo(probe.data(), probe.size(), to, error), ssize_t(probe.size())) << error;
        uint8_t got[256];
        sockaddr_in6 from{};
        socklen_t fromLength = sizeof from;
        pollfd p{listener, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        const ssize_t n = ::recvfrom(listener, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        EXPECT_EQ(Bytes(got, got + std::max<ssize_t>(n, 0)), Bytes(probe.begin() + 4, probe.end() - 4))
            << "8 bytes of UDP header and the payload: as long as the echo request";
        EXPECT_EQ(ntohs(from.sin6_port), socket.Identifier());
        ::close(listener); // the port is closed now: the next probe meets port unreachable

        EXPECT_EQ(socket.SendTo(probe.data(), probe.size(), to, error), ssize_t(probe.size())) << error;
        ASSERT_TRUE(socket.WaitReadable(5000));
        // The report left its error pending on the socket: the next probe still goes out.
        EXPECT_EQ(socket.SendTo(probe.data(), probe.size(), to, error), ssize_t(probe.size())) << error;
        uint8_t buffer[kv::icmp::kReceiveBufferSize];
        const ssize_t r = socket.Receive(buffer, sizeof buffer, error);
        ASSERT_GT(r, 0) << error;
        kv::IcmpDatagram d;
        ASSERT_TRUE(kv::ParseIcmpDatagram(buffer, size_t(r), d));
        EXPECT_EQ(kv::Classify(d, {socket.Identifier(), to}), kv::Verdict::Answer);
        EXPECT_EQ(d.echoSequence, kSequence);
        EXPECT_EQ(d.echoSendTime, kSendTime);
    }
}

// Over the loopback: each flow's probes go from a local port of their own, the same
// for every probe of the flow and the first flow's the socket's identifier; the port
// unreachable that a later flow's probe meets comes back through that flow's socket.
TEST(UdpProbeSocket, EachFlowKeepsALocalPortOfItsOwn)
{
    for (const char* loopback : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(loopback);
        const kv::HostAddress to = Address(loopback);
        const int family = to.IsV6() ? AF_INET6 : AF_INET;
        const int listener = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in6 bound{};
        socklen_t length = SocketAddress(loopback, 0, bound);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&bound), length), 0);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length), 0);

        kv::UdpProbeSocket socket;
        socket.SetPort(ntohs(bound.sin6_port));
        ASSERT_EQ(socket.OpenFor(family), 0);
        ASSERT_EQ(socket.SetTtl(5), 0);
        const Bytes probe = EchoRequest(40, socket.Identifier());
        const int flows[] = {0, 1, 2, 0, 2, 1, 15};
        std::vector<uint16_t> ports;
        for (const int flow : flows) {
            socket.SelectFlow(flow);
            int error = 0;
            ASSERT_EQ(socket.SendTo(probe.data(), probe.size(), to, error), ssize_t(probe.size())) << error;
            uint8_t got[256];
            sockaddr_in6 from{};
            socklen_t fromLength = sizeof from;
            pollfd p{listener, POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 5000), 1);
            ASSERT_GT(::recvfrom(listener, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &fromLength), 0);
            ports.push_back(ntohs(from.sin6_port));
        }
        EXPECT_EQ(ports[0], socket.Identifier());
        EXPECT_EQ(ports[3], ports[0]);
        EXPECT_EQ(ports[5], ports[1]);
        EXPECT_EQ(ports[4], ports[2]);
        for (const uint16_t p : {ports[1], ports[2], ports[6]})
            EXPECT_NE(p, ports[0]);
        EXPECT_NE(ports[1], ports[2]);
        EXPECT_NE(ports[6], ports[1]);
        EXPECT_EQ(socket.FlowPort(15), ports[6]);
        ::close(listener);

        // Flow 2's probe to the closed port: its answer comes back through its socket.
        socket.SelectFlow(2);
        int error = 0;
        ASSERT_EQ(socket.SendTo(probe.data(), probe.size(), to, error), ssize_t(probe.size())) << error;
        ASSERT_TRUE(socket.WaitReadable(5000));
        uint8_t buffer[kv::icmp::kReceiveBufferSize];
        const ssize_t r = socket.Receive(buffer, sizeof buffer, error);
        ASSERT_GT(r, 0) << error;
        kv::IcmpDatagram d;
        ASSERT_TRUE(kv::ParseIcmpDatagram(buffer, size_t(r), d));
        EXPECT_EQ(kv::Classify(d, {socket.Identifier(), to}), kv::Verdict::Answer);
        EXPECT_EQ(d.echoSequence, kSequence);
    }
}

} // namespace
} // namespace kvtest
