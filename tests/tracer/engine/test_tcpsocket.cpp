// The TCP probe socket's SYNs, and what it makes of what comes back, for both
// families: crafted reports quoting a SYN and crafted answers of the destination, as
// the probe loop then parses and classifies them.
#include "tracer/engine/datagram.h"
#include "tracer/engine/probesettings.h"
#include "tests/support/testmain.h"
#include "tests/support/tracetopology.h"
#include "tracer/engine/tcpsocket.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace kvtest {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint16_t kLocalPort = 40002, kPort = 443, kSequence = 9;
constexpr uint32_t kSendTime = 0x0A0B0C0D;
constexpr size_t kSyn = kv::TcpProbeSocket::kTcpHeaderLength;

kv::HostAddress Address(const char* text)
{
    kv::HostAddress a;
    EXPECT_TRUE(kv::ParseAddress(text, a)) << text;
    return a;
}

struct FamilyCase {
    const char *client, *router, *destination;
    uint8_t timeExceeded;
};

const FamilyCase kFamilies[] = {
    {"198.18.1.2", "198.18.1.1", "198.18.4.2", 11},
    {"2001:db8:1::2", "2001:db8:1::1", "2001:db8:4::2", 3},
};

Bytes Syn(const FamilyCase& f, uint16_t from = kLocalPort, uint16_t to = kPort, uint16_t high = kLocalPort)
{
    Bytes syn(kSyn);
    kv::TcpProbeSocket::WriteSyn(syn.data(), from, to, uint32_t(high) << 16 | kSequence, Address(f.client),
                                 Address(f.destination));
    return syn;
}

// The ones' complement sum over the pseudo-header and the segment is all ones.
TEST(TcpProbeSocket, WritesASynWithItsChecksum)
{
    for (const FamilyCase& f : kFamilies) {
        SCOPED_TRACE(f.client);
        const Bytes syn = Syn(f);
        const bool v6 = Address(f.client).IsV6();
        Bytes sum(v6 ? 40 : 12, 0);
        const size_t a = v6 ? 16 : 4;
        std::memcpy(sum.data(), Address(f.client).bytes.data(), a);
        std::memcpy(sum.data() + a, Address(f.destination).bytes.data(), a);
        sum[v6 ? 35 : 11] = uint8_t(kSyn);
        sum[v6 ? 39 : 9] = 6;
        sum.insert(sum.end(), syn.begin(), syn.end());
        EXPECT_EQ(kv::Checksum(sum.data(), sum.size()), 0);
        EXPECT_EQ(Bytes(syn.begin(), syn.begin() + 14),
                  (Bytes{0x9C, 0x42, 0x01, 0xBB, 0x9C, 0x42, 0x00, 0x09, 0, 0, 0, 0, 0x50, 0x02}))
            << "ports, the sequence number with the local port above the probe's sequence, no ack, SYN only";
    }
}

// A router's report quoting bytes of a SYN, as the raw ICMP socket reads it.
Bytes Report(const FamilyCase& f, const Bytes& quotedSegment, size_t quotedBytes = 28)
{
    const bool v6 = Address(f.client).IsV6();
    const size_t ip = v6 ? kv::kIp6HeaderLength : kv::kIpHeaderLength;
    Bytes quoted(ip + quotedSegment.size());
    kv::WriteIpHeaderFor(v6, quoted.data(), quotedSegment.size(), Address(f.client), Address(f.destination));
    quoted[v6 ? 6 : 9] = 6; // TCP
    std::copy(quotedSegment.begin(), quotedSegment.end(), quoted.begin() + long(ip));
    quoted.resize(std::min(quoted.size(), ip + quotedBytes));
    Bytes d(ip + 8 + quoted.size());
    kv::WriteIpHeaderFor(v6, d.data(), 8 + quoted.size(), Address(f.router), Address(f.client));
    d[ip] = f.timeExceeded;
    std::copy(quoted.begin(), quoted.end(), d.begin() + long(ip + 8));
    return d;
}

// A report quoting a SYN of ours becomes one quoting the echo request with its
// sequence; any other report is left as it came.
TEST(TcpProbeSocket, TakesReportsQuotingItsSyns)
{
    for (const FamilyCase& f : kFamilies) {
        SCOPED_TRACE(f.client);
        struct Case {
            const char* name;
            Bytes datagram;
            bool ours;
        };
        const Case cases[] = {
            {"the SYN quoted in full", Report(f, Syn(f), 40), true},
            {"the 8 bytes every router quotes", Report(f, Syn(f), 8), true},
            {"fewer than 8 bytes", Report(f, Syn(f), 7), false},
            {"another local port", Report(f, Syn(f, kLocalPort + 1, kPort, kLocalPort + 1)), false},
            {"another destination port", Report(f, Syn(f, kLocalPort, kPort + 1)), false},
            {"a sequence number of another run", Report(f, Syn(f, kLocalPort, kPort, 7)), false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Bytes d = c.datagram;
            EXPECT_EQ(kv::TcpProbeSocket::QuoteAsEcho(d.data(), d.size(), kLocalPort, kPort), c.ours);
            if (!c.ours) {
                EXPECT_EQ(d, c.datagram);
                continue;
            }
            kv::IcmpDatagram parsed;
            ASSERT_TRUE(kv::ParseIcmpDatagram(d.data(), d.size(), parsed));
            EXPECT_EQ(kv::Classify(parsed, {kLocalPort, Address(f.destination)}), kv::Verdict::QuotesUs);
            EXPECT_EQ(parsed.from, Address(f.router));
            EXPECT_EQ(parsed.quotedSequence, kSequence);
        }
        // With flows: a SYN from any flow's port, carrying the first flow's port in its
        // sequence number, is ours; one from a port no flow holds is not.
        const uint16_t flows[] = {kLocalPort, kLocalPort + 7};
        Bytes otherFlow = Report(f, Syn(f, kLocalPort + 7, kPort, kLocalPort));
        EXPECT_TRUE(kv::TcpProbeSocket::QuoteAsEcho(otherFlow.data(), otherFlow.size(), kLocalPort, kPort, flows));
        Bytes noFlow = Report(f, Syn(f, kLocalPort + 8, kPort, kLocalPort));
        EXPECT_FALSE(kv::TcpProbeSocket::QuoteAsEcho(noFlow.data(), noFlow.size(), kLocalPort, kPort, flows));
        Bytes withoutFlows = Report(f, Syn(f, kLocalPort + 7, kPort, kLocalPort));
        EXPECT_FALSE(kv::TcpProbeSocket::QuoteAsEcho(withoutFlows.data(), withoutFlows.size(), kLocalPort, kPort))
            << "one flow: its one port only";
    }
}

// The destination's answer: the segment as the raw TCP socket reads it (IPv4 with its
// IP header, IPv6 bare).
Bytes Answer(const FamilyCase& f, uint8_t flags, uint32_t ack, uint16_t from = kPort, uint16_t to = kLocalPort)
{
    const bool v6 = Address(f.client).IsV6();
    Bytes tcp(kSyn, 0);
    tcp[0] = uint8_t(from >> 8), tcp[1] = uint8_t(from);
    tcp[2] = uint8_t(to >> 8), tcp[3] = uint8_t(to);
    for (int i = 0; i < 4; ++i)
        tcp[8 + size_t(i)] = uint8_t(ack >> (24 - 8 * i));
    tcp[12] = 0x50;
    tcp[13] = flags;
    if (v6)
        return tcp;
    Bytes d(kv::kIpHeaderLength + kSyn);
    kv::WriteIpHeaderFor(false, d.data(), kSyn, Address(f.destination), Address(f.client), 61);
    d[9] = 6;
    std::copy(tcp.begin(), tcp.end(), d.begin() + long(kv::kIpHeaderLength));
    return d;
}

// A SYN-ACK or a RST acknowledging one of our SYNs is the destination's echo reply,
// with the sequence and the send time of its probe; nothing else is.
TEST(TcpProbeSocket, TakesTheDestinationsSynAckOrRstAsItsEchoReply)
{
    constexpr uint8_t kFin = 0x01, kSynFlag = 0x02, kRst = 0x04, kAck = 0x10;
    const uint32_t ours = (uint32_t(kLocalPort) << 16 | kSequence) + 1;
    std::vector<uint32_t> sendTimes(65536);
    sendTimes[kSequence] = kSendTime;
    for (const FamilyCase& f : kFamilies) {
        SCOPED_TRACE(f.client);
        const bool v6 = Address(f.client).IsV6();
        struct Case {
            const char* name;
            Bytes segment;
            bool answer;
        };
        const Case cases[] = {
            {"SYN-ACK", Answer(f, kSynFlag | kAck, ours), true},
            {"RST-ACK", Answer(f, kRst | kAck, ours), true},
            {"a RST without ACK", Answer(f, kRst, ours), false},
            {"a bare ACK", Answer(f, kAck, ours), false},
            {"FIN-ACK", Answer(f, kFin | kAck, ours), false},
            {"acknowledging another run's SYN", Answer(f, kSynFlag | kAck, ours + (1u << 16)), false},
            {"from another port", Answer(f, kSynFlag | kAck, ours, kPort + 1), false},
            {"to another port", Answer(f, kSynFlag | kAck, ours, kPort, kLocalPort + 1), false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Bytes buffer = c.segment;
            buffer.resize(kv::icmp::kReceiveBufferSize);
            const size_t n = kv::TcpProbeSocket::AnswerAsEcho(buffer.data(), c.segment.size(), buffer.size(), v6,
                                                              Address(f.destination), 61, kLocalPort, kPort, sendTimes);
            if (!c.answer) {
                EXPECT_EQ(n, 0u);
                continue;
            }
            kv::IcmpDatagram d;
            ASSERT_TRUE(kv::ParseIcmpDatagram(buffer.data(), n, d));
            EXPECT_EQ(kv::Classify(d, {kLocalPort, Address(f.destination)}), kv::Verdict::Answer);
            EXPECT_EQ(d.echoSequence, kSequence);
            EXPECT_EQ(d.echoSendTime, kSendTime);
            EXPECT_EQ(d.replyTtl, 61);
        }
        // With flows: the answer to any flow's port is ours, to another port not.
        const uint16_t flows[] = {kLocalPort, kLocalPort + 7};
        for (const auto& [to, answers] : {std::pair{kLocalPort + 7, true}, std::pair{kLocalPort + 8, false}}) {
            const Bytes segment = Answer(f, kSynFlag | kAck, ours, kPort, uint16_t(to));
            Bytes buffer = segment;
            buffer.resize(kv::icmp::kReceiveBufferSize);
            EXPECT_EQ(kv::TcpProbeSocket::AnswerAsEcho(buffer.data(), segment.size(), buffer.size(), v6,
                                                       Address(f.destination), 61, kLocalPort, kPort, sendTimes,
                                                       flows) > 0,
                      answers)
                << to;
        }
    }
}

// As root over the loopback, with the real kernel: each flow's SYNs go from a
// reserved port of its own, the same for every SYN of the flow (the first flow's the
// socket's identifier), as a raw socket of the test sees them arrive, and the
// listening port's SYN-ACK to every one of them comes back as its echo reply.
void ProbeEachFlowOverTheLoopback()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int sniffer = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_TCP);
    ASSERT_GE(listener, 0);
    ASSERT_GE(sniffer, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof bound;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&bound), length), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    const uint16_t port = ntohs(bound.sin_port);
    kv::TcpProbeSocket socket;
    socket.SetPort(port);
    ASSERT_EQ(socket.OpenFor(AF_INET), 0);
    ASSERT_EQ(socket.SetNonBlocking(), 0);
    ASSERT_EQ(socket.SetTtl(64), 0);
    const kv::HostAddress to = Address("127.0.0.1");
    // The source port of the next SYN to the listening port that the sniffer sees.
    auto synSource = [&] {
        uint8_t d[256];
        for (int reads = 0; reads < 1000; ++reads) {
            pollfd p{sniffer, POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1)
                return -1;
            const ssize_t n = ::recv(sniffer, d, sizeof d, 0);
            const size_t at = n > 0 ? size_t(d[0] & 0x0F) * 4 : 0;
            if (n >= ssize_t(at + kSyn) && (d[at + 2] << 8 | d[at + 3]) == port && d[at + 13] == 0x02)
                return d[at] << 8 | d[at + 1];
        }
        return -1;
    };
    const int flows[] = {0, 1, 2, 0, 2, 1};
    std::vector<int> sources;
    for (size_t i = 0; i < std::size(flows); ++i) {
        SCOPED_TRACE(i);
        socket.SelectFlow(flows[i]);
        Bytes probe(kv::icmp::kPacketBufferSize);
        kv::Fill(probe.data(), 32, socket.Identifier());
        uint32_t sequence = uint32_t(i);
        kv::Stamp(probe.data(), 32, sequence, kSendTime);
        int error = 0;
        ASSERT_EQ(socket.SendTo(probe.data(), 32, to, error), 32) << error;
        sources.push_back(synSource());
        uint8_t buffer[kv::icmp::kReceiveBufferSize];
        kv::IcmpDatagram d;
        // Other segments of the machine may come first: read until this one's answer.
        bool found = false;
        for (int reads = 0; reads < 200 && !found && socket.WaitReadable(5000); ++reads) {
            const ssize_t n = socket.Receive(buffer, sizeof buffer, error);
            found = n > 0 && kv::ParseIcmpDatagram(buffer, size_t(n), d) &&
                    kv::Classify(d, {socket.Identifier(), to}) == kv::Verdict::Answer && d.echoSequence == i + 1;
        }
        EXPECT_TRUE(found) << "flow " << flows[i];
    }
    EXPECT_EQ(sources[0], socket.Identifier());
    EXPECT_EQ(sources[3], sources[0]);
    EXPECT_EQ(sources[5], sources[1]);
    EXPECT_EQ(sources[4], sources[2]);
    EXPECT_NE(sources[1], sources[0]);
    EXPECT_NE(sources[2], sources[0]);
    EXPECT_NE(sources[2], sources[1]);
    ::close(sniffer);
    ::close(listener);
}

// In a namespace of its own: no other TCP traffic of the machine reaches the raw sockets.
TEST(TcpProbeSocket, EachFlowKeepsALocalPortOfItsOwnOverTheLoopback)
{
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvtf");
    RunInNamespace(ns.Name(), [] { ProbeEachFlowOverTheLoopback(); });
}

} // namespace
} // namespace kvtest
