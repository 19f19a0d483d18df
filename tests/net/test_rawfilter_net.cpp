// Two raw ICMP sockets open at once in the namespace topology, as two targets watched
// together have: each has an identifier of its own, and its filter lets through only
// the echo replies and time-exceeded reports that answer its own requests, in both
// families.
#include "tests/support/tracetopology.h"
#include "tracer/engine/icmpsocket.h"
#include "tracer/engine/probesettings.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <string>
#include <vector>

namespace kvtest {
namespace {

using Topology = TraceTopology;

// The identifier an answer is about: an echo reply's own, or the one of the echo
// request a report quotes; -1 for anything else. Receive hands out the IP header
// first (IPv6: a 40-byte one).
int AnsweredIdentifier(const uint8_t* d, size_t n, bool v6)
{
    const size_t icmp = v6 ? 40 : size_t(d[0] & 0x0F) * 4;
    if (n < icmp + 8)
        return -1;
    const uint8_t type = d[icmp];
    if (type == (v6 ? 129 : 0))
        return kv::Load16(d + icmp + 4);
    if (type != (v6 ? 3 : 11))
        return -1;
    const size_t quoted = icmp + 8 + (v6 ? 40 : size_t(d[icmp + 8] & 0x0F) * 4);
    return n >= quoted + 8 ? kv::Load16(d + quoted + 4) : -1;
}

struct Seen {
    int own = 0, others = 0;
    bool replied = false, reported = false;
};

// Reads what is waiting on the socket without blocking.
void Drain(kv::IcmpSocket& s, bool v6, Seen& seen)
{
    uint8_t buffer[2048];
    for (;;) {
        int error = 0;
        const ssize_t n = s.Receive(buffer, sizeof buffer, error);
        if (n <= 0)
            return;
        const int id = AnsweredIdentifier(buffer, size_t(n), v6);
        if (id == s.Identifier()) {
            ++seen.own;
            const uint8_t type = buffer[v6 ? 40 : size_t(buffer[0] & 0x0F) * 4];
            (type == (v6 ? 129 : 0) ? seen.replied : seen.reported) = true;
        } else {
            ++seen.others;
        }
    }
}

// An echo request of the socket's identifier, sent with ttl.
void SendEcho(kv::IcmpSocket& s, bool v6, const kv::HostAddress& to, int ttl, uint16_t sequence)
{
    uint8_t m[64] = {};
    kv::Store16(m + 4, s.Identifier());
    m[0] = v6 ? 128 : 8;
    kv::Store16(m + 6, sequence);
    kv::Store16(m + 2, 0);
    if (!v6) // the kernel sums an ICMPv6 message itself
        kv::Store16(m + 2, kv::Checksum(m, sizeof m));
    ASSERT_EQ(s.SetTtl(ttl), 0);
    int error = 0;
    ASSERT_EQ(s.SendTo(m, sizeof m, to, error), ssize_t(sizeof m)) << error;
}

TEST(NetRawFilter, EachRawSocketSeesOnlyItsOwnRepliesAndReports)
{
    KV_REQUIRE_ROOT();
    Topology::Options options;
    options.silentHop = 0;
    options.lossyHop = 0;
    options.ipv6 = true;
    Topology topo(options);
    ASSERT_TRUE(topo.Ok());
    topo.AllowDatagramSockets(false);
    kv::IcmpSocket::KeepOutForeignAnswers(true); // as a run of many targets does
    struct Off {
        ~Off() { kv::IcmpSocket::KeepOutForeignAnswers(false); }
    } off;
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        const std::string destination = v6 ? Topology::DestinationAddress6() : Topology::DestinationAddress();
        ASSERT_TRUE(RunInNamespace(topo.Client().Name(), [&] {
            kv::HostAddress to;
            ASSERT_TRUE(kv::ParseAddress(destination, to));
            const int family = v6 ? AF_INET6 : AF_INET;
            kv::IcmpSocket a, b;
            ASSERT_EQ(a.OpenFor(family), 0);
            ASSERT_EQ(b.OpenFor(family), 0);
            ASSERT_EQ(a.SocketKind(), kv::IcmpSocket::Kind::Raw);
            ASSERT_NE(a.Identifier(), b.Identifier()) << "two open raw sockets share an identifier";
            // A probe that dies at the first router and one that reaches the
            // destination, from each socket.
            for (kv::IcmpSocket* s : {&a, &b}) {
                SendEcho(*s, v6, to, 1, 1);
                SendEcho(*s, v6, to, 64, 2);
            }
            // Every raw socket gets its copy of a message the moment the kernel takes
            // it in, so once both have read their own answers, any copy of the other's
            // that the filter let through is already waiting.
            Seen seenA, seenB;
            for (int wait = 0; wait < 50 && !(seenA.own == 2 && seenB.own == 2); ++wait) {
                a.WaitReadable(100);
                Drain(a, v6, seenA);
                b.WaitReadable(100);
                Drain(b, v6, seenB);
            }
            Drain(a, v6, seenA);
            Drain(b, v6, seenB);
            for (const Seen* seen : {&seenA, &seenB}) {
                EXPECT_TRUE(seen->replied && seen->reported)
                    << "own answers " << seen->own << " replied " << seen->replied << " reported " << seen->reported;
                EXPECT_EQ(seen->own, 2);
                EXPECT_EQ(seen->others, 0) << "the other socket's answers got through";
            }
        }));
    }
}

} // namespace
} // namespace kvtest
