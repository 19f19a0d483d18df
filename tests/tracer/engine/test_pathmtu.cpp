// Path MTU probing on a scripted socket: unfragmented probes as large as the outgoing
// link carries, shrunk by the router that says they do not fit, and each hop given
// the largest probe it answered.
#include "tests/support/icmpfake.h"
#include "tracer/engine/runsession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace kvtest {
namespace {

using kv::TraceResult;

// r1, r2, r3 answer TTL 1-3 and the destination TTL 4; the link after r2 carries
// kNarrow bytes, and r2 says so of every larger probe that should cross it.
constexpr uint32_t kNarrow = 1300;

struct Family {
    bool v6;
    kv::HostAddress destination;
    kv::HostAddress routers[3];
    size_t header;
};

const Family kV4{
    false,
    kv::HostAddress(Ip("198.18.9.9")),
    {kv::HostAddress(Ip("198.18.1.1")), kv::HostAddress(Ip("198.18.2.1")), kv::HostAddress(Ip("198.18.3.1"))},
    20};
const Family kV6{true, Ip6("2001:db8:9::9"), {Ip6("2001:db8:1::1"), Ip6("2001:db8:2::1"), Ip6("2001:db8:3::1")}, 40};

Bytes TooBig(const Family& f, const Sent& p)
{
    if (f.v6) {
        Bytes d = Icmp6Error(2, f.routers[1], p.identifier, p.sequence, f.destination);
        for (int i = 0; i < 4; ++i)
            d[40 + 4 + size_t(i)] = uint8_t(kNarrow >> (24 - 8 * i));
        return d;
    }
    Bytes d = IcmpError(3, f.routers[1].V4(), p.identifier, p.sequence);
    d[21] = 4; // fragmentation needed
    d[26] = uint8_t(kNarrow >> 8), d[27] = uint8_t(kNarrow);
    return d;
}

ScriptedSocket::Responder NarrowPath(const Family& f)
{
    return [f](ScriptedSocket& s, const Sent& p) {
        if (p.ttl >= 3 && p.length + f.header > kNarrow)
            s.At(2, TooBig(f, p));
        else if (p.ttl <= 3)
            s.At(7, f.v6 ? Icmp6Error(3, f.routers[p.ttl - 1], p.identifier, p.sequence, f.destination)
                         : IcmpError(11, f.routers[p.ttl - 1].V4(), p.identifier, p.sequence));
        else
            s.At(5, f.v6 ? EchoReply6(f.destination, p.identifier, p.sendTime, p.sequence)
                         : EchoReply(f.destination.V4(), p.identifier, p.sendTime, p.sequence));
    };
}

struct Outcome {
    int result = -1;
    std::vector<size_t> lengths;       // every probe as sent
    std::vector<std::string> answered; // "hop:pathMtu" of each answered probe, in order
    std::vector<int32_t> rows;         // the session's rows' path MTUs
    int32_t pathMtuTo = 0;
    int dontFragment = -1;
    std::vector<std::string> messages;
};

Outcome Play(const Family& f, bool probe, int parallel = 1, int rounds = 0, int32_t linkMtu = 1500,
             int dontFragmentError = 0)
{
    ScriptedRun run(NarrowPath(f), [&](ScriptedSocket& s) {
        s.linkMtu = linkMtu;
        s.dontFragmentError = dontFragmentError;
    });
    run.engine.Settings().Probes = 2;
    run.engine.Settings().MaxTTL = 10;
    run.engine.Parallel().Hops = parallel;
    run.engine.Mtu().Probe = probe;
    kv::RunSession session(nullptr, nullptr);
    const uint32_t number = rounds > 0 ? session.BeginWatch(f.destination) : session.BeginTrace(f.destination);
    Outcome o;
    run.engine.onTrace = [&](const TraceResult* r) {
        if (!r)
            return;
        TraceResult copy = *r;
        copy.run = number;
        session.OnTrace(copy, 2);
        if (r->mtu == 0 && r->timeUs >= 0)
            o.answered.push_back(std::to_string(r->hop) + ":" + std::to_string(r->pathMtu));
    };
    run.engine.PrepareRun(f.destination, rounds > 0 ? kv::ModeWatch : kv::ModeTrace, number, rounds);
    o.result = rounds > 0 ? run.engine.RunWatch() : run.engine.RunTrace();
    for (const Sent& s : run.engine.socket->sent)
        o.lengths.push_back(s.length);
    for (const kv::HopRecord& r : session.Table())
        o.rows.push_back(r.pathMtu);
    o.pathMtuTo = session.PathMtuTo();
    o.dontFragment = run.engine.socket->dontFragment;
    o.messages = run.engine.messages;
    return o;
}

std::vector<std::string> Answers(std::vector<std::pair<int, int>> hops)
{
    std::vector<std::string> out;
    for (const auto& [hop, mtu] : hops)
        out.push_back(std::to_string(hop) + ":" + std::to_string(mtu));
    return out;
}

// Both families, one hop at a time and several at once: the probes start at the
// outgoing link's MTU, r2's report shrinks them to the narrow link's, and the hops
// before it keep the full size while those after it get the narrow one.
TEST(PathMtu, EachHopGetsTheLargestProbeThePathCarriedUpToIt)
{
    const struct {
        const char* name;
        const Family& family;
        int parallel;
    } cases[] = {{"IPv4", kV4, 1}, {"IPv6", kV6, 1}, {"IPv4, 16 hops at once", kV4, 16}, {"IPv6, 16 at once", kV6, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = Play(c.family, true, c.parallel);
        ASSERT_EQ(o.result, 0);
        EXPECT_EQ(o.dontFragment, 1);
        const size_t full = 1500 - c.family.header, narrow = kNarrow - c.family.header;
        if (c.parallel == 1)
            EXPECT_EQ(o.lengths, (std::vector<size_t>{full, full, full, full, full, narrow, narrow, narrow, narrow}));
        EXPECT_EQ(*std::max_element(o.lengths.begin(), o.lengths.end()), full);
        EXPECT_EQ(o.lengths.back(), narrow);
        EXPECT_EQ(o.answered,
                  Answers({{1, 1500}, {1, 1500}, {2, 1500}, {2, 1500}, {3, 1300}, {3, 1300}, {4, 1300}, {4, 1300}}));
        EXPECT_EQ(o.rows, (std::vector<int32_t>{1500, 1500, 1300, 1300}));
        EXPECT_EQ(o.pathMtuTo, 1300);
    }
}

// A Watch's rounds go out at the size that fits the whole path: their answers carry
// the narrow MTU for every hop, which must not take the larger one the trace found
// from the hops before the narrow link.
TEST(PathMtu, AWatchKeepsWhatTheTraceFoundBeforeTheNarrowLink)
{
    const Outcome o = Play(kV4, true, 1, 3);
    ASSERT_EQ(o.result, 0);
    const std::vector<std::string> rounds(o.answered.end() - 12, o.answered.end());
    EXPECT_EQ(rounds, Answers({{1, 1300},
                               {2, 1300},
                               {3, 1300},
                               {4, 1300},
                               {1, 1300},
                               {2, 1300},
                               {3, 1300},
                               {4, 1300},
                               {1, 1300},
                               {2, 1300},
                               {3, 1300},
                               {4, 1300}}));
    EXPECT_EQ(o.rows, (std::vector<int32_t>{1500, 1500, 1300, 1300}));
    EXPECT_EQ(o.pathMtuTo, 1300);
}

// Where the probes start: the outgoing link's MTU less the IP header, Ethernet's when
// the link's cannot be told, a jumbo frame's at most (the loopback's 65536).
TEST(PathMtu, TheProbesStartAtTheOutgoingLinksMtu)
{
    const struct {
        const Family& family;
        int32_t link;
        size_t first;
    } cases[] = {{kV4, 1400, 1380}, {kV4, 0, 1480}, {kV4, 65536, 8980}, {kV6, 0, 1460}, {kV6, 9000, 8960}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.link) + (c.family.v6 ? " IPv6" : " IPv4"));
        const Outcome o = Play(c.family, true, 1, 0, c.link);
        ASSERT_EQ(o.result, 0);
        ASSERT_FALSE(o.lengths.empty());
        EXPECT_EQ(o.lengths.front(), c.first);
    }
}

// Without probing nothing changes: the configured size, the kernel's fragmenting
// choice, no path MTU; a socket that cannot leave probes unfragmented (TCP SYNs, the
// helper) ends the run before a probe goes out, saying why.
TEST(PathMtu, OffByDefaultAndARefusingSocketEndsTheRun)
{
    const Outcome off = Play(kV4, false);
    ASSERT_EQ(off.result, 0);
    EXPECT_EQ(off.dontFragment, -1);
    EXPECT_EQ(off.lengths, std::vector<size_t>(8, size_t(kv::ProbeSettings::kDefaultPacketSize)));
    EXPECT_EQ(off.rows, (std::vector<int32_t>{0, 0, 0, 0}));
    EXPECT_EQ(off.pathMtuTo, 0);

    const Outcome refused = Play(kV4, true, 1, 0, 1500, EOPNOTSUPP);
    EXPECT_EQ(refused.result, 1);
    EXPECT_TRUE(refused.lengths.empty());
    ASSERT_EQ(refused.messages.size(), 1u);
    EXPECT_EQ(refused.messages[0].rfind("failed to set don't fragment: 95 - ", 0), 0u) << refused.messages[0];
}

// The destination's own figure, or where it never answered, the deepest hop's.
TEST(PathMtu, ThePathMtuToTheDestinationFallsBackToTheDeepestHop)
{
    kv::RunSession session(nullptr, nullptr);
    const kv::HostAddress dest(Ip("198.18.9.9"));
    const uint32_t run = session.BeginTrace(dest);
    auto fold = [&](int hop, const kv::HostAddress& from, int32_t mtu) {
        TraceResult r{hop, from, 0, 1, run, 1000};
        r.pathMtu = mtu;
        session.OnTrace(r, 1);
    };
    fold(1, kv::HostAddress(Ip("198.18.1.1")), 1500);
    fold(2, kv::HostAddress(Ip("198.18.2.1")), 1300);
    EXPECT_EQ(session.PathMtuTo(), 1300);
    fold(3, dest, 1280);
    EXPECT_EQ(session.PathMtuTo(), 1280);
    EXPECT_EQ(kv::RunSession::PathMtuToText("dest.kv.test", 1280), "Path MTU to dest.kv.test: 1280");
}

} // namespace
} // namespace kvtest
