// Hops probed at once (ParallelSettings) on a scripted socket and a simulated clock:
// the results reach the owner exactly as the one-at-a-time trace gives them, hop by
// hop and probe by probe, and a hop that stays silent waits only a few round trips
// of the later hops that answered, not its timeouts.
#include "common/platform/settingsstore.h"
#include "tests/support/icmpfake.h"
#include "tests/support/testmain.h"
#include "tracer/engine/runsession.h"
#include "tracer/engine/tracersettings.h"

#include <QSettings>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kvtest {
namespace {

constexpr int kTimeout = 2000;

uint32_t Router(int hop) { return Ip(("198.18." + std::to_string(hop) + ".1").c_str()); }

// Who answers the n-th probe sent with ttl (of length bytes): from, after delay ms,
// with an ICMP message of type (0 echo reply, 11 time exceeded, 3 unreachable; 4:
// "fragmentation needed" with an MTU of 576; 31: host unreachable). from 0: nobody
// answers.
struct Answer {
    uint32_t from = 0;
    uint32_t delay = 0;
    int type = 11;
};
using Script = std::function<Answer(int ttl, int n, size_t length)>;

// A path whose destination is at TTL hops: router h answers after h ms, the
// destination with an echo reply after hops ms; silent hops, and with
// silentDestination every TTL from hops on, answer nothing.
Script Path(int hops, std::set<int> silent = {}, bool silentDestination = false)
{
    return [=](int ttl, int, size_t) {
        if (silent.count(ttl) || (silentDestination && ttl >= hops))
            return Answer{};
        if (ttl < hops)
            return Answer{Router(ttl), uint32_t(ttl), 11};
        return Answer{kScriptDestination, uint32_t(hops), 0};
    };
}

struct Outcome {
    int result = -1;
    std::vector<std::string> results; // "hop.probe address ms", "mtu hop address bytes", "end"
    std::vector<std::string> rows;    // the run session's hop table: "hop address received/sent"
    std::vector<int> sentTtls;
    std::vector<uint32_t> sentAt; // ms since the run's start
    uint64_t simulatedMs = 0;     // on the scripted clock, from the run's start to its end
};

Outcome Play(const Script& script, int parallel, int probes = 3, int maxTtl = 32, int packetSize = 32)
{
    std::map<int, int> sentPerTtl;
    ScriptedRun run([&](ScriptedSocket& s, const Sent& p) {
        const Answer a = script(p.ttl, sentPerTtl[p.ttl]++, p.length);
        if (a.from == 0)
            return;
        if (a.type == 0) {
            s.At(a.delay, EchoReply(a.from, p.identifier, p.sendTime, p.sequence));
            return;
        }
        Bytes b = IcmpError(uint8_t(a.type == 4 || a.type == 31 ? 3 : a.type), a.from, p.identifier, p.sequence);
        if (a.type == 31)
            b[21] = 1;
        if (a.type == 4) {
            b[21] = 4;
            b[26] = 576 >> 8, b[27] = 576 & 0xff;
        }
        s.At(a.delay, b);
    });
    kv::ProbeEngine& engine = run.engine;
    engine.Settings().Probes = probes;
    engine.Settings().MaxTTL = maxTtl;
    engine.Settings().Timeout = kTimeout;
    engine.Settings().PacketSize = packetSize;
    engine.Parallel().Hops = parallel;
    kv::RunSession session(nullptr, nullptr);
    const kv::HostAddress destination(kScriptDestination);
    const uint32_t number = session.BeginTrace(destination);
    const uint64_t startUs = run.clock.NowUs();
    const uint32_t start = run.clock.Now();
    engine.PrepareRun(destination, kv::ModeTrace, number);
    Outcome o;
    o.result = engine.RunTrace();
    o.simulatedMs = (run.clock.NowUs() - startUs) / 1000u;
    for (const RecordingEngine::Trace& t : run.engine.traces) {
        if (t.end) {
            o.results.push_back("end");
            continue;
        }
        const kv::TraceResult& r = t.r;
        session.OnTrace(r, probes);
        o.results.push_back(
            r.mtu > 0 ? "mtu " + std::to_string(r.hop) + " " + kv::AddressText(r.address) + " " + std::to_string(r.mtu)
                      : std::to_string(r.hop) + "." + std::to_string(r.probe) + " " + kv::AddressText(r.address) + " " +
                            std::to_string(r.time) + kv::UnreachableMark(r.unreachable));
    }
    for (const kv::HopRecord& r : session.Table())
        o.rows.push_back(std::to_string(r.hop) + " " + kv::AddressText(r.address) + " " + std::to_string(r.received) +
                         "/" + std::to_string(r.sent));
    for (const Sent& s : run.engine.socket->sent) {
        o.sentTtls.push_back(s.ttl);
        o.sentAt.push_back(s.at - start);
    }
    return o;
}

// The same script one probe at a time and with 16 hops at once: the same results in
// the same order, the same hop table; the probes in flight end within the figure
// given, where one at a time waits out every silent probe.
TEST(ProbesInFlight, GiveTheResultsOfOneAtATimeInItsOrder)
{
    const struct {
        const char* name;
        Script script;
        int maxTtl;
        uint64_t withinMs;   // the probes in flight end by then
        uint64_t oneAtATime; // one at a time takes this long
        int packetSize = 32;
    } cases[] = {
        {"every hop answers", Path(5), 32, 5, 45},
        // Hop 3 waits five times the 5 ms of the destination's answers.
        {"a silent router in the middle", Path(5, {3}), 32, 25, 3 * kTimeout + 36},
        // Nothing tells the silent TTLs apart: 16 hops wait one timeout, the last 15
        // a second one.
        {"a silent destination", Path(5, {}, true), 32, 2 * kTimeout, 27 * 3 * kTimeout + 30},
        {"a silent router and a silent destination", Path(5, {2}, true), 10, kTimeout, 6 * 3 * kTimeout + 24},
        {"a lost probe carries the address that answered the hop before it",
         [](int ttl, int n, size_t) { return ttl == 2 && n == 1 ? Answer{} : Path(4)(ttl, n, 0); }, 32, 20,
         kTimeout + 28},
        {"a hop whose first probe is lost has no address for it",
         [](int ttl, int n, size_t) { return ttl == 2 && n == 0 ? Answer{} : Path(4)(ttl, n, 0); }, 32, 20,
         kTimeout + 28},
        {"the destination's own unreachable ends the trace at its hop",
         [](int ttl, int, size_t) {
             return ttl < 3 ? Answer{Router(ttl), 1, 11} : Answer{kScriptDestination, 2, 3};
         },
         32, 2, 12},
        {"a router's host unreachable ends the trace at its hop",
         [](int ttl, int n, size_t) {
             return ttl == 2 ? Answer{Router(2), 2, 31} : Path(5)(ttl, n, 0);
         },
         32, 4, 9},
        // The link after r2 takes 576 bytes: every larger probe past it goes out
        // again, smaller; the MTU is told once, where one at a time tells it.
        {"too big for the link after hop 2",
         [](int ttl, int n, size_t length) {
             return ttl > 2 && length + 20 > 576 ? Answer{Router(2), 2, 4} : Path(4)(ttl, n, 0);
         },
         32, 6, 32, 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome one = Play(c.script, 1, 3, c.maxTtl, c.packetSize);
        const Outcome many = Play(c.script, 16, 3, c.maxTtl, c.packetSize);
        EXPECT_EQ(one.result, 0);
        EXPECT_EQ(many.result, 0);
        EXPECT_EQ(many.results, one.results);
        EXPECT_EQ(many.rows, one.rows);
        EXPECT_EQ(one.simulatedMs, c.oneAtATime);
        EXPECT_LE(many.simulatedMs, c.withinMs);
    }
}

// What one at a time gives, spelled out for the silent router: its hop lost with no
// address, the trace ended at the destination's hop.
TEST(ProbesInFlight, ASilentRouterIsLostAndTheTraceEndsAtTheDestination)
{
    const Outcome o = Play(Path(4, {2}), 16);
    EXPECT_EQ(o.results, (std::vector<std::string>{"1.0 198.18.1.1 1", "1.1 198.18.1.1 1", "1.2 198.18.1.1 1",
                                                   "2.0 0.0.0.0 -1", "2.1 0.0.0.0 -1", "2.2 0.0.0.0 -1",
                                                   "3.0 198.18.3.1 3", "3.1 198.18.3.1 3", "3.2 198.18.3.1 3",
                                                   "4.0 198.18.9.9 4", "4.1 198.18.9.9 4", "4.2 198.18.9.9 4", "end"}));
    EXPECT_EQ(o.rows,
              (std::vector<std::string>{"1 198.18.1.1 3/3", "2 0.0.0.0 0/3", "3 198.18.3.1 3/3", "4 198.18.9.9 3/3"}));
    // Every probe of the 16 hops went out at once, and hop 17's as hop 1 was done;
    // none once the destination's hop was.
    std::vector<uint32_t> at(48, 0);
    at.insert(at.end(), 3, 1);
    EXPECT_EQ(o.sentAt, at);
    EXPECT_EQ(o.sentTtls.back(), 17);
}

// At most N hops are out: the next hop goes out when the lowest one is delivered. All
// silent, 4 at once: TTL 1-4 at the start, 5-8 after one timeout, 9 after two.
TEST(ProbesInFlight, AtMostTheSetNumberOfHopsAreOut)
{
    const Outcome o = Play([](int, int, size_t) { return Answer{}; }, 4, 2, 10);
    std::map<int, std::set<uint32_t>> sentAt;
    for (size_t i = 0; i < o.sentTtls.size(); ++i)
        sentAt[o.sentTtls[i]].insert(o.sentAt[i]);
    std::map<int, std::set<uint32_t>> want;
    for (int ttl = 1; ttl <= 9; ++ttl)
        want[ttl] = {uint32_t((ttl - 1) / 4 * kTimeout)};
    EXPECT_EQ(sentAt, want);
    EXPECT_EQ(o.simulatedMs, 3u * kTimeout);
    EXPECT_EQ(o.results.size(), 9u * 2 + 1);
}

// The early stop: once the later hops answered, an earlier probe waits
// kNearFactor times their longest round trip, at least kNearFloorUs; an answer after
// that counts as lost. One at a time takes every answer within the timeout.
TEST(ProbesInFlight, AnAnswerLaterThanAFewOfTheLaterHopsRoundTripsIsLost)
{
    static_assert(kv::ProbeEngine::kNearFactor == 5 && kv::ProbeEngine::kNearFloorUs == 5000);
    const struct {
        uint32_t laterMs; // the answers of hops 3 and 4
        uint32_t hop2Ms;  // hop 2's answer
        bool kept;
    } cases[] = {
        {4, 19, true},                       // within 5 x 4 ms
        {4, 21, false},                      // past it
        {0, 4, true},                        // the floor: within 5 ms
        {0, 6, false},     {100, 499, true}, // 5 x 100 ms
        {400, 1999, true},                   // never less than the timeout would give
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.laterMs) + " ms later hops, hop 2 after " + std::to_string(c.hop2Ms));
        const Script script = [&c](int ttl, int, size_t) {
            if (ttl == 1)
                return Answer{Router(1), 1, 11};
            if (ttl == 2)
                return Answer{Router(2), c.hop2Ms, 11};
            return ttl == 3 ? Answer{Router(3), c.laterMs, 11} : Answer{kScriptDestination, c.laterMs, 0};
        };
        const Outcome many = Play(script, 16, 1);
        const Outcome one = Play(script, 1, 1);
        ASSERT_EQ(many.results.size(), 5u);
        EXPECT_EQ(many.results[1], c.kept ? "2.0 198.18.2.1 " + std::to_string(c.hop2Ms) : "2.0 0.0.0.0 -1");
        EXPECT_EQ(one.results[1], "2.0 198.18.2.1 " + std::to_string(c.hop2Ms));
    }
}

// A flood of other programs' echo replies holds no wait open: the silent hops end
// after their timeout, and the datagrams passed over are told.
TEST(ProbesInFlight, AFloodOfForeignDatagramsHoldsNoWaitOpen)
{
    ScriptedRun run({}, [](ScriptedSocket& s) { s.Flood(EchoReply(kScriptDestination, 0x1111, 0)); });
    run.engine.Settings().Timeout = kTimeout;
    run.engine.Settings().Probes = 1;
    run.engine.Settings().MaxTTL = 5;
    run.engine.Parallel().Hops = 16;
    const uint64_t startUs = run.clock.NowUs();
    run.engine.PrepareRun(kv::HostAddress(kScriptDestination), kv::ModeTrace);
    EXPECT_EQ(run.engine.RunTrace(), 0);
    EXPECT_EQ(run.engine.TraceResults().size(), 4u);
    EXPECT_LE(run.clock.NowUs() - startUs, uint64_t(kTimeout + 1) * 1000u);
    ASSERT_FALSE(run.engine.messages.empty());
    EXPECT_EQ(run.engine.messages.back(), "Ignore id 4369 != 9029");
}

// A Stop while the probes are out ends the run at once, without an end marker.
TEST(ProbesInFlight, AStopEndsTheRunWhileProbesAreOut)
{
    std::map<int, int> sent;
    ScriptedRun run([](ScriptedSocket& s, const Sent& p) {
        if (p.ttl == 1)
            s.At(1, IcmpError(11, Router(1), p.identifier, p.sequence));
    });
    const uint64_t startUs = run.clock.NowUs();
    run.engine.SetStopCheck([&] { return run.clock.NowUs() >= startUs + 500000u; });
    run.engine.Settings().Timeout = kTimeout;
    run.engine.Parallel().Hops = 8;
    run.engine.PrepareRun(kv::HostAddress(kScriptDestination), kv::ModeTrace);
    EXPECT_EQ(run.engine.RunTrace(), 1);
    EXPECT_FALSE(run.engine.TraceEnded());
    EXPECT_EQ(run.engine.TraceResults().size(), 3u) << "hop 1, delivered before the stop";
    ASSERT_FALSE(run.engine.messages.empty());
    EXPECT_EQ(run.engine.messages.back(), "Stopped");
    EXPECT_LT(run.clock.NowUs() - startUs, uint64_t(kTimeout) * 1000u);
}

// A Watch's trace probes its hops at once too; the rounds then probe the path it found.
TEST(ProbesInFlight, AWatchsRoundsFollowTheTraceItFound)
{
    ScriptedRun run([](ScriptedSocket& s, const Sent& p) {
        if (p.ttl < 3)
            s.At(1, IcmpError(11, Router(p.ttl), p.identifier, p.sequence));
        else
            s.At(2, EchoReply(kScriptDestination, p.identifier, p.sendTime, p.sequence));
    });
    run.engine.Settings().Probes = 2;
    run.engine.Parallel().Hops = 16;
    run.engine.PrepareRun(kv::HostAddress(kScriptDestination), kv::ModeWatch, 0, 2);
    ASSERT_EQ(run.engine.RunWatch(), 0);
    std::vector<std::string> got;
    for (const kv::TraceResult& r : run.engine.TraceResults())
        got.push_back(std::to_string(r.round) + ":" + std::to_string(r.hop) + "." + std::to_string(r.probe));
    EXPECT_EQ(got, (std::vector<std::string>{"-1:1.0", "-1:1.1", "-1:2.0", "-1:2.1", "-1:3.0", "-1:3.1", "0:1.0",
                                             "0:2.0", "0:3.0", "1:1.1", "1:2.1", "1:3.1"}));
    EXPECT_EQ(run.engine.socket->sent.size(), 18u * 2 + 2 * 3)
        << "the trace's 16 hops and the two that followed hops 1 and 2, then 3 per round";
}

// The setting: "Hops" in section "Parallel" alone, brought into 1-16; missing, one
// probe at a time; the described "Option" section is not touched.
TEST(ProbesInFlight, TheSettingIsStoredInItsOwnSectionAndKeptInRange)
{
    const std::string app = "HoplarkTestParallel" + std::to_string(::getpid());
    {
        kv::SettingsStore store(app);
        kv::ParallelSettings p;
        kv::LoadParallelSettings(store, p);
        EXPECT_EQ(p.Hops, 1) << "one at a time without a stored value";
    }
    const struct {
        int stored;
        int loaded;
    } cases[] = {{0, 1}, {1, 1}, {8, 8}, {16, 16}, {17, 16}, {-3, 1}};
    for (const auto& c : cases) {
        {
            kv::SettingsStore store(app);
            store.WriteInt(kv::kParallelSection, "Hops", c.stored);
            store.Sync();
        }
        kv::SettingsStore store(app);
        kv::ParallelSettings p;
        kv::LoadParallelSettings(store, p);
        EXPECT_EQ(p.Hops, c.loaded) << c.stored;
    }
    {
        kv::SettingsStore store(app);
        EXPECT_TRUE(kv::SaveParallelSettings(store, kv::ParallelSettings{12}));
        store.Sync();
    }
    QSettings s(QSettings::NativeFormat, QSettings::UserScope, "Kelvory", QString::fromStdString(app));
    EXPECT_EQ(s.childGroups(), QStringList{"Parallel"}) << "nothing else is written";
    EXPECT_EQ(s.value("Parallel/Hops").toInt(), 12);
    s.clear();
    s.sync();
}

} // namespace
} // namespace kvtest
