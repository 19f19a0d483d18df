/*
 * Runs the engine's trace and ping loops against a scripted socket on a simulated clock and checks
 * results, messages, packets sent and elapsed time. A test gives the Fixture a responder, which
 * sees a packet as it goes out and schedules datagrams some milliseconds later, and optionally a
 * tuning function that sets errors or an identifier on the socket. Trace and Ping then fill in the
 * settings, prepare the run and drive it to its end, while the engine records results and texts
 * for comparison. Other settings and the onTrace callback must therefore be in place before those
 * calls. The last test needs no run: it hands raw bytes to the datagram parser.
 */
#include "tests/support/icmpfake.h"
#include "tracer/engine/datagram.h"
#include "tracer/engine/runsession.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <iterator>

namespace kvtest {
namespace {

using kv::TraceResult;

// This must stay the same address as the text that Trace and Ping give to Destination. The engine
// compares the source of an echo reply and the quoted destination of an error report with it, so
// changing one alone would turn the scripted replies into foreign traffic.
const uint32_t kDest = Ip("198.18.9.9");
const uint32_t kR1 = Ip("198.18.1.1");
const uint32_t kR2 = Ip("198.18.2.1");
const uint32_t kR3 = Ip("198.18.3.1");

// Adds the two ways to start a run to the scripted engine, socket and clock. The inherited
// constructors take the responder first and the tuning function second; with neither, nobody
// answers and the socket works normally.
struct Fixture : ScriptedRun {
    using ScriptedRun::ScriptedRun;
    // Returns the run's own code: 0 when the trace came to its end, timeouts included, and 1 when
    // an error stopped it. maxTtl is an exclusive bound, so 2 probes hop 1 only. Probes and MaxTTL
    // are overwritten here, so a test that sets them itself beforehand has no effect.
    int Trace(int probes = 3, int maxTtl = 32)
    {
        engine.Settings().Probes = probes;
        engine.Settings().MaxTTL = maxTtl;
        engine.PrepareRun(Destination("198.18.9.9"), kv::ModeTrace);
        return engine.RunTrace();
    }
    // Leaves MaxTTL as it is, and gives 0 or 1 in the same way as Trace.
    int Ping(int probes = 3)
    {
        engine.Settings().Probes = probes;
        engine.PrepareRun(Destination("198.18.9.9"), kv::ModePing);
        return engine.RunPing();
    }
};

// A route of routers (one per TTL, 0 = silent) in front of the destination.
// Routers answer after 7 ms, the destination after 5 ms.
ScriptedSocket::Responder Route(std::vector<uint32_t> routers)
{
    // The routers are captured by copy because the responder is called during the run, long after
    // Route has returned.
    return [routers](ScriptedSocket& s, const Sent& p) {
        // TTL 1 is index 0. With two routers, TTL 2 picks the second and TTL 3 falls through to
        // the destination; an empty list puts the destination at hop 1.
        if (size_t(p.ttl) <= routers.size()) {
            // A silent router schedules nothing, so its probe runs into the timeout.
            if (routers[size_t(p.ttl) - 1])
                s.At(7, IcmpError(11, routers[size_t(p.ttl) - 1], p.identifier, p.sequence));
        } else {
            // The reply echoes the request's send time because the engine times an echo reply from
            // the stamp it carries. An error report carries no such stamp and is timed from the
            // probe it answers.
            s.At(5, EchoReply(kDest, p.identifier, p.sendTime, p.sequence));
        }
    };
}

// Compares only hop, address, probe and time, so a test that cares about the MTU, the unreachable
// mark or the reply TTL must check those itself.
void ExpectResults(const std::vector<TraceResult>& got, const std::vector<TraceResult>& want)
{
    // The sizes must match before the loop indexes both lists. A failure here leaves only this
    // helper, and the calling test goes on.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].hop, want[i].hop) << "result " << i;
        EXPECT_EQ(got[i].address, want[i].address) << "result " << i;
        EXPECT_EQ(got[i].probe, want[i].probe) << "result " << i;
        EXPECT_EQ(got[i].time, want[i].time) << "result " << i;
    }
}

TEST(TraceRun, ReachesTheDestinationAndFinishesItsHop)
{
    Fixture f(Route({kR1, kR2}));
    ASSERT_EQ(f.Trace(3), 0);
    ExpectResults(f.engine.TraceResults(), {
                                               {1, kR1, 0, 7},
                                               {1, kR1, 1, 7},
                                               {1, kR1, 2, 7},
                                               {2, kR2, 0, 7},
                                               {2, kR2, 1, 7},
                                               {2, kR2, 2, 7},
                                               {3, kDest, 0, 5},
                                               {3, kDest, 1, 5},
                                               {3, kDest, 2, 5},
                                           });
    EXPECT_TRUE(f.engine.TraceEnded());
    // Three hops of three probes make nine results, and the end marker is the tenth entry.
    EXPECT_EQ(f.engine.traces.size(), 10u) << "one end marker, no hop 4";
    ASSERT_EQ(f.engine.socket->sent.size(), 9u);
    // The sequence runs on across hops; the TTL rises per hop; the request carries
    // the socket's identifier and its full size.
    for (size_t i = 0; i < 9; ++i) {
        // The sequence starts at 1, and three probes share a TTL: packet 5 has sequence 6 and TTL
        // 5 / 3 + 1 = 2.
        EXPECT_EQ(f.engine.socket->sent[i].sequence, i + 1);
        EXPECT_EQ(f.engine.socket->sent[i].ttl, int(i / 3 + 1));
        EXPECT_EQ(f.engine.socket->sent[i].identifier, 0x2345);
        EXPECT_EQ(f.engine.socket->sent[i].length, 32u);
        EXPECT_EQ(f.engine.socket->sent[i].destination, kDest);
    }
    EXPECT_TRUE(f.engine.messages.empty());
}

// The link after r3 carries 576 bytes: r3 answers TTL 3 itself, and a larger probe
// with a higher TTL with "fragmentation needed". That report is r3's, not hop 4's:
// the run says where the MTU is and sends the probe again, small enough to pass.
TEST(TraceRun, AFragmentationNeededReportShrinksTheProbesAndIsNoHopsAnswer)
{
    constexpr uint16_t kMtu = 576;
    Fixture f([](ScriptedSocket& s, const Sent& p) {
        // The probe length leaves out the 20-byte IP header, so it is added before comparing. 1024
        // + 20 is too big for 576, while 556 + 20 fits exactly, as the comparison is strict.
        if (p.ttl >= 4 && p.length + 20 > kMtu) {
            Bytes tooBig = IcmpError(3, kR3, p.identifier, p.sequence);
            // Byte 21 is the ICMP code, one past the type that follows the 20-byte IP header. Code
            // 4 of type 3 is "fragmentation needed".
            tooBig[21] = 4;
            // The next-hop MTU sits in bytes 6 and 7 of the ICMP header in network order: 576 is
            // 0x0240, so 0x02 goes first and 0x40 second.
            tooBig[26] = uint8_t(kMtu >> 8), tooBig[27] = uint8_t(kMtu);
            s.At(3, tooBig);
        } else {
            Route({kR1, kR2, kR3})(s, p);
        }
    });
    f.engine.Settings().PacketSize = 1024;
    kv::RunSession session(nullptr, nullptr);
    const uint32_t run = session.BeginTrace(kDest);
    // Feeds the session while the run is going on. The engine's result is const, so a copy is
    // stamped with the number BeginTrace gave out; a null pointer brings no result and is skipped.
    f.engine.onTrace = [&](const TraceResult* r) {
        if (r) {
            TraceResult copy = *r;
            copy.run = run;
            session.OnTrace(copy, 2);
        }
    };
    ASSERT_EQ(f.Trace(2), 0);
    const std::vector<TraceResult> got = f.engine.TraceResults();
    // Eight probe results and one MTU report. Indexes 0 to 5 are hops 1 to 3 with two probes each,
    // 6 is the report, and 7 and 8 are hop 4.
    ASSERT_EQ(got.size(), 9u);
    EXPECT_EQ(got[6].mtu, kMtu);
    EXPECT_EQ(got[6].hop, 3) << "the router that sent it, where it answered the trace";
    EXPECT_EQ(got[6].address, kR3);
    // The report belongs to no probe slot, so it cannot be counted as an answer or a loss.
    EXPECT_EQ(got[6].probe, -1);
    std::vector<TraceResult> probes = got;
    // Takes the report out so that the remaining results can be compared as a plain trace. Hop 4
    // then shows both its probes, although three packets went out at that TTL.
    probes.erase(probes.begin() + 6);
    ExpectResults(probes, {{1, kR1, 0, 7},
                           {1, kR1, 1, 7},
                           {2, kR2, 0, 7},
                           {2, kR2, 1, 7},
                           {3, kR3, 0, 7},
                           {3, kR3, 1, 7},
                           {4, kDest, 0, 5},
                           {4, kDest, 1, 5}});
    std::vector<size_t> lengths;
    for (const Sent& s : f.engine.socket->sent)
        lengths.push_back(s.length);
    // Two full-size packets for each of hops 1 to 3 and one for hop 4 make seven. The repeat has
    // 576 - 20 = 556 bytes, and the next probe keeps that size instead of starting again at 1024.
    EXPECT_EQ(lengths, (std::vector<size_t>{1024, 1024, 1024, 1024, 1024, 1024, 1024, 556, 556}));
    // The session: hop 4 is the destination, and the MTU is told.
    ASSERT_EQ(session.Table().Count(), 4u);
    EXPECT_EQ(std::prev(session.Table().end())->address, kv::HostAddress(kDest));
    // Two and not three: the send that was too big is not counted as a probe of its own.
    EXPECT_EQ(std::prev(session.Table().end())->sent, 2);
    EXPECT_EQ(session.MessageText(), "MTU 576 at hop 3");
    EXPECT_EQ(session.ReportedMtu().mtu, kMtu);
    EXPECT_EQ(session.ReportedMtu().hop, 3);
}

// A report without a usable MTU (none given, or no smaller than the probe already
// is) cannot shrink the probe: the probe counts as lost, and the reporting router is
// still not taken for the hop.
TEST(TraceRun, ATooBigReportWithoutAUsableMtuIsALostProbe)
{
    // A probe of 1024 + 20 = 1044 bytes already fits into 1500, so that value gives no smaller
    // size to try, just as 0 does.
    for (uint16_t mtu : {uint16_t(0), uint16_t(1500)}) {
        SCOPED_TRACE(mtu);
        Fixture f([mtu](ScriptedSocket& s, const Sent& p) {
            Bytes tooBig = IcmpError(3, kR1, p.identifier, p.sequence);
            tooBig[21] = 4;
            tooBig[26] = uint8_t(mtu >> 8), tooBig[27] = uint8_t(mtu);
            s.At(3, tooBig);
        });
        f.engine.Settings().PacketSize = 1024;
        ASSERT_EQ(f.Trace(1, 3), 0);
        ExpectResults(f.engine.TraceResults(), {{1, 0u, 0, -1}, {2, 0u, 0, -1}});
        // One send for TTL 1 and one for TTL 2 show that nothing was sent again. A repeat at an
        // unchanged size would only draw the same report.
        EXPECT_EQ(f.engine.socket->sent.size(), 2u);
    }
}

TEST(TraceRun, MaxTtlBoundsTheLoop)
{
    {
        Fixture f(Route({kR1}));
        // The first TTL is 1 and must stay below MaxTTL, so with 1 there is nothing to probe and
        // the end marker comes alone.
        EXPECT_EQ(f.Trace(3, 1), 0);
        EXPECT_TRUE(f.engine.socket->sent.empty());
        ASSERT_EQ(f.engine.traces.size(), 1u);
        EXPECT_TRUE(f.engine.traces[0].end);
    }
    {
        // Nothing answers: TTL 1 to MaxTTL - 1 are probed, each probe times out.
        Fixture f;
        EXPECT_EQ(f.Trace(1, 32), 0);
        ASSERT_EQ(f.engine.socket->sent.size(), 31u);
        EXPECT_EQ(f.engine.socket->sent.back().ttl, 31);
        EXPECT_TRUE(f.engine.TraceEnded());
    }
}

TEST(TraceRun, SilentAndPartlyAnsweringHops)
{
    // Hop 1 silent; hop 2 answers only its second probe; then the destination.
    auto respond = [](ScriptedSocket& s, const Sent& p) {
        // The sequence runs on across hops: hop 1 used 1 to 3, so 5 is the second of hop 2's
        // probes, which is probe index 1 in the results.
        if (p.ttl == 2 && p.sequence == 5)
            s.At(7, IcmpError(11, kR2, p.identifier, p.sequence));
        else if (p.ttl >= 3)
            s.At(5, EchoReply(kDest, p.identifier, p.sendTime));
    };
    Fixture f(respond);
    ASSERT_EQ(f.Trace(3), 0);
    ExpectResults(f.engine.TraceResults(), {
                                               {1, 0, 0, -1},
                                               {1, 0, 1, -1},
                                               {1, 0, 2, -1},
                                               {2, 0, 0, -1},
                                               {2, kR2, 1, 7},
                                               {2, kR2, 2, -1},
                                               {3, kDest, 0, 5},
                                               {3, kDest, 1, 5},
                                               {3, kDest, 2, 5},
                                           });
    // A silent probe waits once for the whole timeout: no spinning and no reads.
    ScriptedSocket& s = *f.engine.socket;
    EXPECT_EQ(s.waitTimes[0], 1000u);
    EXPECT_EQ(s.waits, 9) << "one wait per probe";
    // One read for the router's single answer and three for the destination's replies; the five
    // silent probes cause none.
    EXPECT_EQ(s.reads, 4);
}

TEST(TraceRun, UnreachableFromTheDestinationEndsTheTraceAtTheEndOfItsHop)
{
    auto respond = [](ScriptedSocket& s, const Sent& p) {
        // The first unreachable does not cut its hop short. The second probe is still sent, giving
        // four results, and although MaxTTL is 32 there is no hop 3.
        s.At(3, IcmpError(p.ttl == 1 ? 11 : 3, p.ttl == 1 ? kR1 : kDest, p.identifier, p.sequence));
    };
    Fixture f(respond);
    ASSERT_EQ(f.Trace(2), 0);
    ExpectResults(f.engine.TraceResults(), {{1, kR1, 0, 3}, {1, kR1, 1, 3}, {2, kDest, 0, 3}, {2, kDest, 1, 3}});
    EXPECT_TRUE(f.engine.TraceEnded());
}

// A router that cannot deliver the probes at all (host, network, protocol unreachable,
// prohibited) ends the trace at its hop, its probes all still sent, and each result
// carries the mark; any other unreachable code from a router does not.
TEST(TraceRun, ARoutersUnreachableEndsTheTraceAtItsHopWithItsMark)
{
    // Codes 3 and 5 (port unreachable and source route failed) carry no mark, so the run goes on
    // to TTL 4 and gives 8 results. The marked codes stop it after hop 2 with 4.
    const struct {
        uint8_t code;
        kv::Unreachable mark;
        size_t results; // 2 probes at each hop probed; MaxTTL 5 probes TTL 1-4
    } cases[] = {
        {1, kv::Unreachable::Host, 4},        {0, kv::Unreachable::Network, 4}, {2, kv::Unreachable::Protocol, 4},
        {13, kv::Unreachable::Prohibited, 4}, {3, kv::Unreachable::None, 8},    {5, kv::Unreachable::None, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.code));
        auto respond = [&c](ScriptedSocket& s, const Sent& p) {
            Bytes d = IcmpError(p.ttl == 1 ? 11 : 3, p.ttl == 1 ? kR1 : kR2, p.identifier, p.sequence);
            // Byte 8 of the IP header is the TTL. Hop 1's reports leave here with 63 and hop 2's
            // with 62, the values expected in replyTtl below.
            d[8] = uint8_t(64 - p.ttl); // the report's own TTL
            if (p.ttl > 1)
                d[21] = c.code;
            s.At(3, d);
        };
        Fixture f(respond);
        ASSERT_EQ(f.Trace(2, 5), 0);
        const std::vector<TraceResult>& results = f.engine.TraceResults();
        ASSERT_EQ(results.size(), c.results);
        EXPECT_EQ(results[0].unreachable, kv::Unreachable::None);
        EXPECT_EQ(results[0].replyTtl, 63);
        EXPECT_EQ(results[0].quotedTtl, 0);
        // With two probes per hop, results 0 and 1 belong to hop 1, and 2 and 3 to hop 2.
        EXPECT_EQ(results[2].hop, 2);
        EXPECT_EQ(results[2].address, kR2);
        EXPECT_EQ(results[2].unreachable, c.mark);
        EXPECT_EQ(results[3].unreachable, c.mark);
        EXPECT_EQ(results[3].replyTtl, 62);
        EXPECT_TRUE(f.engine.TraceEnded());
    }
}

// The probes carry the traffic class asked for; the described default (0) never
// touches the socket, and a socket that refuses it ends the run saying why.
TEST(TraceRun, TheProbesTrafficClassIsSetOnlyWhenAskedFor)
{
    for (int tos : {0, 0x20}) {
        Fixture f(Route({kR1}));
        f.engine.Settings().Tos = tos;
        ASSERT_EQ(f.Trace(1), 0);
        // The scripted socket shows -1 as long as nobody has set a traffic class, which tells
        // "never set" from "set to 0".
        EXPECT_EQ(f.engine.socket->tos, tos ? tos : -1);
    }
    Fixture refused(Route({kR1}), [](ScriptedSocket& s) { s.tosError = EPERM; });
    refused.engine.Settings().Tos = 0x20;
    EXPECT_EQ(refused.Trace(1), 1);
    ASSERT_FALSE(refused.engine.messages.empty());
    // The expected text is built from strerror, since its wording depends on the platform.
    EXPECT_EQ(refused.engine.messages.back(),
              std::string("failed to set tos: ") + std::to_string(EPERM) + " - " + std::strerror(EPERM) + "\n");
}

// One probe at TTL 1 with the given traffic; the reply wait's outcome and texts.
struct WaitCase {
    const char* name;
    // Called when the probe goes out; the offsets it schedules count from that moment.
    std::function<void(ScriptedSocket&, const Sent&)> traffic;
    uint32_t address; // result address, 0 when unmatched
    // The round trip reported, or -1 without a match. It can differ from elapsed: a reply stamped
    // 100 ms before the probe and arriving after 9 ms gives 109, though the wait took 9.
    int time;
    // The whole list of texts in order, so an empty list means that the datagram was dropped
    // without a word.
    std::vector<std::string> messages;
    uint32_t elapsed; // simulated ms from the send to the end of the wait
};

TEST(TraceReplyWait, MatchesIgnoresAndReports)
{
    // The messages print identifiers in decimal: 0x1111 is 4369, and the scripted socket's own
    // 0x2345 is 9029.
    const uint16_t other = 0x1111;
    const WaitCase cases[] = {
        {"our echo reply",
         [](ScriptedSocket& s, const Sent& p) { s.At(4, EchoReply(kDest, p.identifier, p.sendTime)); },
         kDest,
         4,
         {},
         4},
        {"echo reply timed from its own stamp",
         [](ScriptedSocket& s, const Sent& p) { s.At(9, EchoReply(kDest, p.identifier, p.sendTime - 100)); },
         kDest,
         109,
         {},
         9},
        {"someone else's echo reply, then ours",
         [&](ScriptedSocket& s, const Sent& p) {
             s.At(1, EchoReply(kR3, other, p.sendTime));
             s.At(6, EchoReply(kDest, p.identifier, p.sendTime));
         },
         kDest,
         6,
         {"Ignore id 4369 != 9029"},
         6},
        {"time exceeded quoting us",
         [](ScriptedSocket& s, const Sent& p) { s.At(12, IcmpError(11, kR1, p.identifier, p.sequence)); },
         kR1,
         12,
         {},
         12},
        {"time exceeded quoting another id",
         [&](ScriptedSocket& s, const Sent& p) { s.At(2, IcmpError(11, kR1, other, p.sequence)); },
         0,
         -1,
         {"Ignore id 4369 != 9029"},
         1000},
        {"an older sequence keeps the same deadline",
         [](ScriptedSocket& s, const Sent& p) {
             // Sequence 1 - 1 = 0 is not the probe being waited for. The wait still ends 1000 ms
             // after the send and not at 1300, so passing over a datagram must not restart the
             // timeout.
             s.At(300, IcmpError(11, kR1, p.identifier, uint16_t(p.sequence - 1)));
         },
         0,
         -1,
         {"Ignore seq 0 != 1"},
         1000},
        // Forged or foreign reports: each is passed over and the wait goes on to its
        // deadline, so a stream of them cannot put a router into the trace.
        {"report quoting our id and sequence towards another destination",
         [](ScriptedSocket& s, const Sent& p) { s.At(2, IcmpError(11, kR2, p.identifier, p.sequence, kR3)); },
         0,
         -1,
         {"Ignore dst 198.18.3.1 != 198.18.9.9"},
         1000},
        {"report quoting a UDP datagram",
         [](ScriptedSocket& s, const Sent& p) {
             Bytes d = IcmpError(11, kR2, p.identifier, p.sequence);
             // 20 bytes of outer IP header and 8 of ICMP header lead to the quoted IP header,
             // whose byte 9 is the protocol; 17 is UDP.
             d[20 + 8 + 9] = 17;
             s.At(2, d);
         },
         0,
         -1,
         {"Ignore quoted proto 17 type 8"},
         1000},
        {"report quoting an echo reply",
         [](ScriptedSocket& s, const Sent& p) {
             Bytes d = IcmpError(3, kR2, p.identifier, p.sequence);
             // The quoted ICMP message starts after 20 + 8 + 20 bytes. Type 0 there is an echo
             // reply, which the engine never sends, so the report cannot be about a probe.
             d[20 + 28] = 0;
             s.At(2, d);
         },
         0,
         -1,
         {"Ignore quoted proto 1 type 0"},
         1000},
        {"report whose quoted header has options",
         [](ScriptedSocket& s, const Sent& p) {
             Bytes d = IcmpError(11, kR2, p.identifier, p.sequence);
             // 0x46 announces a header of six words, 24 bytes. The message still shows protocol 1
             // and type 8, as for a true probe: the header length alone rules the report out.
             d[20 + 8] = 0x46;
             s.At(2, d);
         },
         0,
         -1,
         {"Ignore quoted proto 1 type 8"},
         1000},
        {"echo reply with our id from another address, then the true one",
         [](ScriptedSocket& s, const Sent& p) {
             s.At(1, EchoReply(kR2, p.identifier, p.sendTime));
             s.At(8, IcmpError(11, kR1, p.identifier, p.sequence));
         },
         kR1,
         8,
         {"Ignore src 198.18.2.1 != 198.18.9.9"},
         8},
        {"forged report first, then the router's own",
         [](ScriptedSocket& s, const Sent& p) {
             // The last argument is the destination of the quoted request. The identifier and
             // sequence match, so only that address gives the report away.
             s.At(1, IcmpError(11, kR3, p.identifier, p.sequence, kR2));
             s.At(5, IcmpError(11, kR1, p.identifier, p.sequence));
         },
         kR1,
         5,
         {"Ignore dst 198.18.2.1 != 198.18.9.9"},
         5},
        {"unreachable from the destination",
         [](ScriptedSocket& s, const Sent& p) { s.At(2, IcmpError(3, kDest, p.identifier, p.sequence)); },
         kDest,
         2,
         {},
         2},
        {"unknown type",
         [](ScriptedSocket& s, const Sent&) {
             Bytes m(8, 0);
             m[0] = 5;
             s.At(2, IpDatagram(kR1, m));
         },
         0,
         -1,
         {"non-echo type 5 recvd"},
         1000},
        {"type byte of 200 printed unsigned",
         [](ScriptedSocket& s, const Sent&) { s.At(2, IpDatagram(kR1, Bytes{200})); },
         0,
         -1,
         {"non-echo type 200 recvd"},
         1000},
        {"truncated echo reply",
         [](ScriptedSocket& s, const Sent& p) {
             Bytes d = EchoReply(kDest, p.identifier, p.sendTime);
             // One byte short of the 12 ICMP bytes that hold the identifier and the send time.
             d.resize(20 + 11);
             s.At(2, d);
         },
         0,
         -1,
         {},
         1000},
        {"truncated time exceeded",
         [](ScriptedSocket& s, const Sent& p) {
             Bytes d = IcmpError(11, kR1, p.identifier, p.sequence);
             // A report needs 36 ICMP bytes: its own 8, the quoted 20-byte IP header and the 8
             // quoted bytes with identifier and sequence. This one has 35.
             d.resize(20 + 35);
             s.At(2, d);
         },
         0,
         -1,
         {},
         1000},
        {"header length past the end",
         [](ScriptedSocket& s, const Sent& p) {
             Bytes d = EchoReply(kDest, p.identifier, p.sendTime);
             d[0] = 0x4F; // 60-byte header in a 52-byte datagram
             s.At(2, d);
         },
         0,
         -1,
         {},
         1000},
        {"header length below 20",
         [](ScriptedSocket& s, const Sent& p) {
             Bytes d = EchoReply(kDest, p.identifier, p.sendTime);
             // A length of one word is 4 bytes, less than the smallest IP header, so the start of
             // the ICMP message cannot be taken from it.
             d[0] = 0x41;
             s.At(2, d);
         },
         0,
         -1,
         {},
         1000},
        {"a one-byte datagram", [](ScriptedSocket& s, const Sent&) { s.At(2, Bytes{0x45}); }, 0, -1, {}, 1000},
        {"an empty read, then the reply",
         [](ScriptedSocket& s, const Sent& p) {
             // A trace keeps waiting after an empty read, whereas a ping ends its wait there, as
             // PingRun shows below.
             s.EmptyReadAt(1);
             s.At(3, IcmpError(11, kR1, p.identifier, p.sequence));
         },
         kR1,
         3,
         {},
         3},
        {"a read failing with ETIMEDOUT ends the wait",
         [](ScriptedSocket& s, const Sent& p) {
             // The reply 1 ms later would have matched, so the -1 and the elapsed 2 ms prove that
             // this error ends the wait at once.
             s.FailReadAt(2, ETIMEDOUT);
             s.At(3, IcmpError(11, kR1, p.identifier, p.sequence));
         },
         0,
         -1,
         {},
         2},
        {"other read errors keep waiting",
         [](ScriptedSocket& s, const Sent& p) {
             s.FailReadAt(2, ECONNREFUSED);
             s.At(3, IcmpError(11, kR1, p.identifier, p.sequence));
         },
         kR1,
         3,
         {},
         3},
        {"a reply after the timeout is too late",
         [](ScriptedSocket& s, const Sent& p) { s.At(1001, IcmpError(11, kR1, p.identifier, p.sequence)); },
         0,
         -1,
         {},
         1000},
    };
    for (const WaitCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the fixture because its callbacks write to both by reference during the
        // run.
        uint32_t sentAt = 0, endedAt = 0;
        Fixture f([&](ScriptedSocket& s, const Sent& p) {
            sentAt = p.at;
            c.traffic(s, p);
        });
        // The result is reported as soon as its wait is over, so the clock read here is the end of
        // the wait. A null pointer is skipped so that it cannot overwrite that time.
        f.engine.onTrace = [&](const TraceResult* r) {
            if (r)
                endedAt = f.clock.Now();
        };
        // One probe and a bound of 2 mean a single packet at TTL 1, hence exactly one result per
        // case.
        ASSERT_EQ(f.Trace(1, 2), 0);
        auto results = f.engine.TraceResults();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].address, c.address);
        EXPECT_EQ(results[0].time, c.time);
        EXPECT_EQ(f.engine.messages, c.messages);
        EXPECT_EQ(endedAt - sentAt, c.elapsed);
    }
}

TEST(TraceReplyWait, ForeignTrafficCannotProlongTheWait)
{
    // Someone else's echo requests arrive every millisecond without end; each probe
    // still ends at its timeout.
    Bytes foreign = EchoReply(kR3, 0x7777, 0);
    // Byte 20 is the ICMP type. Changing it from 0 to 8 turns the reply into an echo request.
    foreign[20] = 8;
    Fixture f({}, [&](ScriptedSocket& s) { s.Flood(foreign); });
    const uint32_t start = f.clock.Now();
    ASSERT_EQ(f.Trace(2, 3), 0);
    // Two probes at TTL 1 and 2 make four waits of 1000 ms. The flood is read once per
    // millisecond, which gives the 4000 reads checked below.
    EXPECT_EQ(f.clock.Now() - start, 4u * 1000u);
    ASSERT_EQ(f.engine.TraceResults().size(), 4u);
    for (const TraceResult& r : f.engine.TraceResults())
        EXPECT_EQ(r.time, -1);
    EXPECT_EQ(f.engine.socket->floodReads, 4 * 1000);
    EXPECT_EQ(f.engine.messages.front(), "non-echo type 8 recvd");
}

TEST(TraceRun, TimesAcrossTheTickWrap)
{
    Fixture f(Route({kR1}));
    // Four ticks before the 32-bit counter wraps. The first reply comes 7 ms later at tick 3, and
    // 3 - 0xFFFFFFFC is 7 in unsigned arithmetic; a signed or wider subtraction would give
    // nonsense.
    f.clock.Set(0xFFFFFFFCu);
    ASSERT_EQ(f.Trace(2), 0);
    ExpectResults(f.engine.TraceResults(), {{1, kR1, 0, 7}, {1, kR1, 1, 7}, {2, kDest, 0, 5}, {2, kDest, 1, 5}});
}

TEST(TraceRun, SendFailures)
{
    {
        // ETIMEDOUT on every send: no results at all, and the trace still ends.
        Fixture f({}, [](ScriptedSocket& s) { s.sendError = ETIMEDOUT; });
        EXPECT_EQ(f.Trace(3, 5), 0);
        EXPECT_TRUE(f.engine.TraceResults().empty());
        ASSERT_EQ(f.engine.traces.size(), 1u);
        EXPECT_TRUE(f.engine.TraceEnded());
        EXPECT_TRUE(f.engine.messages.empty());
    }
    {
        // Any other error ends the run with its number and the system's reason.
        const struct {
            // The texts below hold Linux's error numbers and wording, so they match only there.
            int error;
            const char* text;
        } errors[] = {
            {ENETUNREACH, "sendto failed: 101 - Network is unreachable"},
            {EACCES, "sendto failed: 13 - Permission denied"}, // 255.255.255.255 without SO_BROADCAST
        };
        for (const auto& e : errors) {
            Fixture f({}, [&e](ScriptedSocket& s) { s.sendError = e.error; });
            EXPECT_EQ(f.Trace(), 1);
            EXPECT_TRUE(f.engine.traces.empty()) << "no end marker after an error";
            EXPECT_EQ(f.engine.messages, std::vector<std::string>{e.text});
        }
    }
    {
        // A short write is reported and the probe goes on.
        Fixture f(Route({}), [](ScriptedSocket& s) { s.shortWrite = 20; });
        // The socket claims 20 of the 32 bytes, yet the wait still takes place and the reply
        // counts. The message is compared exactly, trailing blank and newline included.
        EXPECT_EQ(f.Trace(1), 0);
        EXPECT_EQ(f.engine.messages, std::vector<std::string>{"Wrote 20 bytes only \n"});
        ExpectResults(f.engine.TraceResults(), {{1, kDest, 0, 5}});
    }
}

TEST(Runs, SocketSetUpFailures)
{
    struct Case {
        const char* name;
        std::function<void(ScriptedSocket&)> tune;
        const char* message;
    };
    const Case cases[] = {
        {"no socket", [](ScriptedSocket& s) { s.openError = EPERM; }, "WSASocket() failed: 1\n"},
        {"send timeout", [](ScriptedSocket& s) { s.sendTimeoutError = EINVAL; }, "failed to set send timeout: 22\n"},
        {"receive timeout", [](ScriptedSocket& s) { s.receiveTimeoutError = EINVAL; },
         "failed to set recv timeout: 22"},
    };
    // Both kinds of run share these failures: return code 1, a single message and no entry at all,
    // not even an end marker.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture trace(Route({}), c.tune);
        EXPECT_EQ(trace.Trace(), 1);
        EXPECT_EQ(trace.engine.messages, std::vector<std::string>{c.message});
        EXPECT_TRUE(trace.engine.traces.empty());
        Fixture ping(Route({}), c.tune);
        EXPECT_EQ(ping.Ping(), 1);
        EXPECT_EQ(ping.engine.messages, std::vector<std::string>{c.message});
        EXPECT_TRUE(ping.engine.pings.empty());
    }
    // The TTL is refused at hop 3: hops 1 and 2 are reported, then the error.
    Fixture f(Route({kR1, kR2, kR3}), [](ScriptedSocket& s) {
        // Setting the TTL works for 1 and 2 and is refused from 3 on, so the failure strikes in
        // the middle of a run that already has results.
        s.ttlError = EINVAL;
        s.failTtlFrom = 3;
    });
    EXPECT_EQ(f.Trace(1), 1);
    EXPECT_EQ(f.engine.TraceResults().size(), 2u);
    EXPECT_FALSE(f.engine.TraceEnded());
    EXPECT_EQ(f.engine.messages, std::vector<std::string>{"failed to set ttl: 22\n"});
}

TEST(PingRun, RepliesTimeoutsAndEarlyEnds)
{
    {
        Fixture f(Route({}));
        ASSERT_EQ(f.Ping(3), 0);
        // Three results and the end marker.
        ASSERT_EQ(f.engine.pings.size(), 4u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(f.engine.pings[size_t(i)].r.address, kDest);
            EXPECT_EQ(f.engine.pings[size_t(i)].r.probe, i);
            EXPECT_EQ(f.engine.pings[size_t(i)].r.time, 5);
        }
        EXPECT_TRUE(f.engine.PingEnded());
        EXPECT_EQ(f.engine.socket->sent[0].ttl, 64) << "a ping sets no TTL";
    }
    {
        // Nobody answers: each request reports the destination with -1.
        Fixture f;
        const uint32_t start = f.clock.Now();
        ASSERT_EQ(f.Ping(3), 0);
        ASSERT_EQ(f.engine.pings.size(), 4u);
        for (int i = 0; i < 3; ++i) {
            // An unanswered ping still names the destination, unlike a silent trace probe, whose
            // address is 0.
            EXPECT_EQ(f.engine.pings[size_t(i)].r.address, kDest);
            EXPECT_EQ(f.engine.pings[size_t(i)].r.time, -1);
        }
        EXPECT_EQ(f.clock.Now() - start, 3000u);
        EXPECT_EQ(f.engine.socket->reads, 0) << "the wait sleeps until its deadline";
    }
    {
        // A late reply to the first request counts for the second, timed from its stamp.
        Fixture f([](ScriptedSocket& s, const Sent& p) {
            // The first request gives up at 1000 ms and the second goes out then. The reply
            // arrives 500 ms into the second wait but carries the first request's stamp, so 1500
            // is reported; the second request itself is never answered.
            if (p.sequence == 1)
                s.At(1500, EchoReply(kDest, p.identifier, p.sendTime));
        });
        ASSERT_EQ(f.Ping(2), 0);
        ASSERT_EQ(f.engine.pings.size(), 3u);
        EXPECT_EQ(f.engine.pings[0].r.time, -1);
        EXPECT_EQ(f.engine.pings[1].r.address, kDest);
        EXPECT_EQ(f.engine.pings[1].r.time, 1500);
    }
    {
        // Malformed datagrams are not answers; the wait goes on.
        Fixture f([](ScriptedSocket& s, const Sent& p) {
            s.At(1, Bytes{0x45, 0, 0});
            s.At(2, EchoReply(kDest, p.identifier, p.sendTime));
        });
        ASSERT_EQ(f.Ping(1), 0);
        EXPECT_EQ(f.engine.pings[0].r.time, 2);
    }
    {
        // Error reports quoting our own request end the ping.
        struct EndCase {
            const char* name;
            ScriptedSocket::Responder respond;
            const char* message;
        };
        const EndCase ends[] = {
            {"time exceeded",
             [](ScriptedSocket& s, const Sent& p) { s.At(1, IcmpError(11, kR1, p.identifier, p.sequence)); },
             "non-echo type 11 recvd"},
            {"unreachable",
             [](ScriptedSocket& s, const Sent& p) { s.At(1, IcmpError(3, kR1, p.identifier, p.sequence)); },
             "non-echo type 3 recvd"},
        };
        for (const EndCase& c : ends) {
            SCOPED_TRACE(c.name);
            Fixture f(c.respond);
            // The same reports count as a hop's answer in a trace. Here the first one stops the
            // run with 1, no result and no end marker, although three requests were asked for.
            EXPECT_EQ(f.Ping(3), 1);
            EXPECT_TRUE(f.engine.pings.empty());
            EXPECT_EQ(f.engine.messages, std::vector<std::string>{c.message});
        }
    }
    {
        // Everything that is not about our own requests is passed over silently, and
        // our reply behind it still counts, timed from its own stamp.
        struct IgnoreCase {
            const char* name;
            // Builds the datagram from the request just sent, so that it can differ from a true
            // answer in one respect, such as an identifier that is higher by 1.
            std::function<Bytes(const Sent&)> foreign;
        };
        const IgnoreCase ignored[] = {
            {"another program's echo reply from the same host",
             [](const Sent& p) { return EchoReply(kDest, uint16_t(p.identifier + 1), p.sendTime); }},
            {"an echo reply with our id from another address",
             [](const Sent& p) { return EchoReply(kR2, p.identifier, p.sendTime); }},
            {"an echo request reaching this machine",
             [](const Sent& p) {
                 Bytes d = EchoReply(kR2, uint16_t(p.identifier + 7), 0);
                 d[20] = 8;
                 return d;
             }},
            {"a report about another program's request",
             [](const Sent& p) { return IcmpError(3, kR1, uint16_t(p.identifier + 1), p.sequence); }},
            {"a report quoting our id towards another destination",
             [](const Sent& p) { return IcmpError(11, kR1, p.identifier, p.sequence, kR3); }},
            {"a redirect", [](const Sent&) { return IpDatagram(kR1, Bytes(36, 0x05)); }},
        };
        for (const IgnoreCase& c : ignored) {
            SCOPED_TRACE(c.name);
            Fixture f([&](ScriptedSocket& s, const Sent& p) {
                // Two in a row show that the wait goes on after more than one of them. Our reply
                // at 4 ms must then still give a time of 4.
                s.At(1, c.foreign(p));
                s.At(2, c.foreign(p));
                s.At(4, EchoReply(kDest, p.identifier, p.sendTime));
            });
            ASSERT_EQ(f.Ping(2), 0);
            ASSERT_EQ(f.engine.pings.size(), 3u);
            for (int i = 0; i < 2; ++i) {
                EXPECT_EQ(f.engine.pings[size_t(i)].r.address, kDest);
                EXPECT_EQ(f.engine.pings[size_t(i)].r.time, 4);
            }
            // A trace reports mismatched identifiers and addresses with an "Ignore" text; a ping
            // says nothing about them.
            EXPECT_TRUE(f.engine.messages.empty());
        }
        // Nothing but foreign traffic: each request times out at its deadline.
        Fixture f([](ScriptedSocket& s, const Sent& p) {
            // Twelve datagrams per request, at 1, 101 and so on up to 1101 ms. The last two fall
            // into the following wait, and neither wait may run past its 1000 ms.
            for (uint32_t at = 1; at < 1200; at += 100)
                s.At(at, EchoReply(kDest, uint16_t(p.identifier + 1), p.sendTime));
        });
        const uint32_t start = f.clock.Now();
        ASSERT_EQ(f.Ping(2), 0);
        EXPECT_EQ(f.engine.pings[0].r.time, -1);
        EXPECT_EQ(f.engine.pings[1].r.time, -1);
        EXPECT_EQ(f.clock.Now() - start, 2000u);
    }
    {
        // The wait ends without reply on an empty read or a failed read.
        Fixture f([](ScriptedSocket& s, const Sent& p) {
            if (p.sequence == 1)
                s.EmptyReadAt(1);
            else
                s.FailReadAt(1, ECONNREFUSED);
        });
        const uint32_t start = f.clock.Now();
        ASSERT_EQ(f.Ping(2), 0);
        EXPECT_EQ(f.engine.pings[0].r.time, -1);
        EXPECT_EQ(f.engine.pings[1].r.time, -1);
        // Each wait ends 1 ms after its send, so the two together take 2 ms and not two timeouts.
        EXPECT_EQ(f.clock.Now() - start, 2u);
    }
    {
        Fixture f({}, [](ScriptedSocket& s) { s.sendError = ETIMEDOUT; });
        EXPECT_EQ(f.Ping(3), 0);
        ASSERT_EQ(f.engine.pings.size(), 1u) << "timed-out sends give no results";
        EXPECT_TRUE(f.engine.PingEnded());
    }
}

TEST(Runs, UseTheIdentifierTheSocketCarries)
{
    // A datagram socket's kernel chooses the identifier; replies carry that one.
    Fixture f(Route({kR1}), [](ScriptedSocket& s) { s.identifier = 0xBEEF; });
    // The responder answers with the identifier the packet carried, so matching works only if the
    // engine sends and compares the socket's 0xBEEF.
    ASSERT_EQ(f.Trace(1), 0);
    EXPECT_EQ(f.engine.Identifier(), 0xBEEF);
    EXPECT_EQ(f.engine.socket->sent[0].identifier, 0xBEEF);
    ExpectResults(f.engine.TraceResults(), {{1, kR1, 0, 7}, {2, kDest, 0, 5}});
}

TEST(Datagram, ParsesOnlyWhatIsThere)
{
    kv::IcmpDatagram d;
    Bytes reply = EchoReply(kR1, 0xABCD, 0x01020304);
    ASSERT_TRUE(kv::ParseIcmpDatagram(reply.data(), reply.size(), d));
    EXPECT_EQ(d.type, 0);
    EXPECT_EQ(d.from, kR1);
    EXPECT_EQ(d.echoIdentifier, 0xABCD);
    EXPECT_EQ(d.echoSendTime, 0x01020304u);
    EXPECT_TRUE(kv::ParseIcmpDatagram(reply.data(), 32, d)) << "id and send time end at ICMP +12";
    // One byte less cuts into the send time, so the datagram is refused instead of being read past
    // its end.
    EXPECT_FALSE(kv::ParseIcmpDatagram(reply.data(), 31, d));

    Bytes error = IcmpError(11, kR2, 0x1234, 0x5678, kR3);
    // A longer header moves the ICMP message.
    Bytes withOptions = error;
    // The header length grows from five words to six, and the four bytes inserted at offset 20
    // fill it up to 24. The length and the padding must change together, or the ICMP type would be
    // read from the wrong place.
    withOptions[0] = 0x46;
    withOptions.insert(withOptions.begin() + 20, 4, 0);
    for (const Bytes* b : {&error, &withOptions}) {
        ASSERT_TRUE(kv::ParseIcmpDatagram(b->data(), b->size(), d));
        EXPECT_EQ(d.type, 11);
        EXPECT_EQ(d.quotedIdentifier, 0x1234);
        EXPECT_EQ(d.quotedSequence, 0x5678);
        EXPECT_EQ(d.quotedHeaderLength, 20);
        EXPECT_EQ(d.quotedProtocol, 1);
        EXPECT_EQ(d.quotedType, 8);
        EXPECT_EQ(d.quotedTo, kR3);
        // Both datagrams are exactly as long as a report has to be, with the longer header counted
        // in, so dropping a single byte makes either one unusable.
        EXPECT_FALSE(kv::ParseIcmpDatagram(b->data(), b->size() - 1, d));
    }
    EXPECT_FALSE(kv::ParseIcmpDatagram(error.data(), 20, d)) << "header only";
    // The length has to be checked before the first byte is read, as there is no data behind the
    // pointer.
    EXPECT_FALSE(kv::ParseIcmpDatagram(nullptr, 0, d));
}

} // namespace
} // namespace kvtest
