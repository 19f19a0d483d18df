// The Watch on a scripted socket and a simulated clock: the trace, then its rounds
// folded by the run session. Each scenario scripts who answers each hop in each
// round, and after how long, and states every hop's figures, its samples and its
// path changes afterwards.
#include "common/platform/event.h"
#include "common/platform/settingsstore.h"
#include "tests/support/icmpfake.h"
#include "tests/support/testmain.h"
#include "tracer/engine/runsession.h"
#include "tracer/engine/tracersettings.h"

#include <QSettings>

#include <poll.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace kvtest {
namespace {

constexpr int kProbes = 2;
constexpr int kRoundWait = 1000; // the shorter of the timeout and the interval here

// An engine whose results go straight into a run session, as the report's do.
class SessionEngine : public kv::ProbeEngine {
public:
    explicit SessionEngine(kv::RunSession& session) : m_session(session) {}
    ~SessionEngine() override { Shutdown(); }

protected:
    void OnTraceResult(const kv::TraceResult* r) override
    {
        if (r)
            m_session.OnTrace(*r, Settings().Probes);
        else
            m_session.OnEnd(RunNumber());
    }
    void OnPingResult(const kv::PingResult*) override {}
    void OnMessage(const char* text) override { m_session.OnText(RunNumber(), text); }

private:
    kv::RunSession& m_session;
};

class States : public kv::RunSessionListener {
public:
    std::vector<std::string> said, losses;
    void StateText(const std::string& text) override { said.push_back(text); }
    void PathLoss(const std::string& text) override { losses.push_back(text); }
    void MessageText(const std::string& text) override { said.push_back("text " + text); }
};

// Who answers a probe: from (0: nobody) after delay ms.
struct Answer {
    const char* from;
    uint32_t delay;
};

// The router at hop h, or the destination at the last hop.
std::string Router(int hop) { return "198.18." + std::to_string(hop) + ".1"; }

struct Case {
    const char* name;
    int hops; // the destination answers at TTL hops
    int rounds;
    int interval;
    // round -1 is the trace; the default answer is the hop's router (the destination
    // at the last hop) after hop ms.
    std::function<Answer(int hop, int round)> script;
    // Per hop: "address received/sent min/avg/max" in microseconds.
    std::vector<std::string> rows;
    // Per hop: the rounds' samples, "rtt" in ms or "-" for lost, oldest first.
    std::vector<std::string> samples;
    // Per hop: its changes, "round:from>to".
    std::vector<std::string> changes;
    // The clock jumps by lateMs as the first probe of round lateRound goes out (a
    // machine that slept, or a round that started late).
    int lateRound = -1;
    uint32_t lateMs = 0;
};

Answer Default(int hop, int /*round*/) { return {nullptr, uint32_t(hop)}; }

struct Outcome {
    std::vector<std::string> rows, samples, changes;
    std::vector<std::string> said, losses;
    int result = -1;
    std::vector<Sent> sent;
    uint64_t simulatedMs = 0; // simulated, from the run's start to its end
};

// As an ICMP datagram socket does: the error of an answer that came in is handed to
// the next send, which then sends nothing, unless the answer was read first. Here
// every send leaves errors pending errors behind it until something is read.
class PendingErrorSocket : public SocketProxy {
public:
    PendingErrorSocket(ScriptedSocket& s, int errors) : SocketProxy(s), m_errors(errors) {}
    ssize_t SendTo(const uint8_t* d, size_t n, const kv::HostAddress& to, int& e) override
    {
        if (m_pending > 0) {
            --m_pending;
            e = EHOSTUNREACH;
            return -1;
        }
        const ssize_t sent = SocketProxy::SendTo(d, n, to, e);
        m_pending = m_errors;
        return sent;
    }
    ssize_t Receive(uint8_t* b, size_t c, int& e) override
    {
        const ssize_t n = SocketProxy::Receive(b, c, e);
        if (n > 0)
            m_pending = 0;
        return n;
    }

private:
    int m_errors;
    int m_pending = 0;
};

const char* const kDest6 = "2001:db8:9::9";

// The router at hop h of an IPv6 path.
std::string Router6(int hop) { return "2001:db8:" + std::to_string(hop) + "::1"; }

// With v6 the path is an IPv6 one: the routers are Router6 and the destination kDest6,
// answering with ICMPv6; a script's addresses are then IPv6 texts.
Outcome Play(const Case& c, int64_t stopAtMs = -1, int pendingErrors = 0, bool v6 = false)
{
    SimClock clock;
    kv::RunSession session(nullptr, nullptr);
    session.SetWallClock([] { return int64_t(0); });
    States states;
    session.SetListener(&states);
    SessionEngine engine(session);
    engine.Settings().Probes = kProbes;
    engine.Settings().Timeout = 2000;
    engine.Settings().MaxTTL = 30;
    engine.Watch().Interval = c.interval;
    const uint64_t startUs = clock.NowUs();
    if (stopAtMs >= 0)
        engine.SetStopCheck([&] { return clock.NowUs() >= startUs + uint64_t(stopAtMs) * 1000u; });
    std::map<int, int> probesAt; // per TTL: how many went out
    std::unique_ptr<ScriptedSocket> socket;
    engine.SetMicroClock([&clock] { return clock.NowUs(); });
    engine.SetSocketFactory([&] {
        socket = std::make_unique<ScriptedSocket>(clock, [&](ScriptedSocket& s, const Sent& p) {
            const int n = probesAt[p.ttl]++;
            const int round = n < kProbes ? -1 : n - kProbes;
            if (round >= 0 && round == c.lateRound && p.ttl == 1)
                clock.Advance(c.lateMs);
            Answer a = c.script ? c.script(p.ttl, round) : Default(p.ttl, round);
            const bool last = p.ttl >= c.hops;
            if (a.from == nullptr && a.delay == 0)
                return; // silent
            if (v6) {
                const kv::HostAddress destination = Ip6(kDest6);
                const kv::HostAddress from = a.from ? Ip6(a.from) : last ? destination : Ip6(Router6(p.ttl).c_str());
                if (last && from == destination)
                    s.At(a.delay, EchoReply6(from, p.identifier, p.sendTime, p.sequence));
                else
                    s.At(a.delay, Icmp6Error(3, from, p.identifier, p.sequence, destination));
                return;
            }
            const uint32_t from = a.from ? Ip(a.from) : last ? kScriptDestination : Ip(Router(p.ttl).c_str());
            if (last && from == kScriptDestination)
                s.At(a.delay, EchoReply(from, p.identifier, p.sendTime, p.sequence));
            else
                s.At(a.delay, IcmpError(11, from, p.identifier, p.sequence));
        });
        if (pendingErrors > 0)
            return std::unique_ptr<kv::IcmpTransport>(std::make_unique<PendingErrorSocket>(*socket, pendingErrors));
        return std::unique_ptr<kv::IcmpTransport>(std::make_unique<SocketProxy>(*socket));
    });
    const kv::HostAddress destination = v6 ? Ip6(kDest6) : kv::HostAddress(kScriptDestination);
    const uint32_t run = session.BeginWatch(destination);
    engine.PrepareRun(destination, kv::ModeWatch, run, c.rounds);
    Outcome o;
    o.result = engine.RunWatch();
    o.simulatedMs = (clock.NowUs() - startUs) / 1000u;
    for (const kv::HopRecord& r : session.Table()) {
        o.rows.push_back(kv::AddressText(r.address) + " " + std::to_string(r.received) + "/" + std::to_string(r.sent) +
                         " " + std::to_string(r.minUs) + "/" + std::to_string(r.AvgUs()) + "/" +
                         std::to_string(r.maxUs));
        std::string samples;
        r.samples.ForEach([&](const kv::HopSample& x) {
            if (x.round < 0)
                return;
            samples += (samples.empty() ? "" : " ") + (x.lost() ? std::string("-") : std::to_string(x.rttUs / 1000));
        });
        o.samples.push_back(samples);
        std::string changes;
        for (const kv::PathChange& ch : r.changes)
            changes += (changes.empty() ? "" : " ") + std::to_string(ch.round) + ":" + kv::AddressText(ch.from) + ">" +
                       kv::AddressText(ch.to);
        o.changes.push_back(changes);
    }
    o.said = states.said;
    o.losses = states.losses;
    o.sent = socket->sent;
    return o;
}

const char* const kDest = "198.18.9.9";

TEST(Watch, RoundsScenarios)
{
    const Case cases[] = {
        {"every round updates every figure of every hop",
         3,
         3,
         1000,
         [](int hop, int round) {
             return Answer{nullptr, uint32_t(hop * 10 + (round < 0 ? 0 : 2 * (round + 1)))};
         },
         {"198.18.1.1 5/5 10000/12400/16000", "198.18.2.1 5/5 20000/22400/26000",
          kDest + std::string(" 5/5 30000/32400/36000")},
         {"12 14 16", "22 24 26", "32 34 36"},
         {"", "", ""}},
        {"a round answer that never comes or comes after the round's wait is lost",
         3,
         3,
         1000,
         [](int hop, int round) {
             if (hop == 2 && round == 1)
                 return Answer{nullptr, 0};
             if (hop == 3 && round == 2)
                 return Answer{nullptr, kRoundWait + 200};
             return Answer{nullptr, uint32_t(hop)};
         },
         {"198.18.1.1 5/5 1000/1000/1000", "198.18.2.1 4/5 2000/2000/2000", kDest + std::string(" 4/5 3000/3000/3000")},
         {"1 1 1", "2 - 2", "3 3 -"},
         {"", "", ""}},
        {"a longer interval waits up to the timeout: a 1.8 s answer counts",
         2,
         2,
         2500,
         [](int hop, int round) {
             return Answer{nullptr, uint32_t(hop == 2 && round == 1 ? 1800 : hop)};
         },
         {"198.18.1.1 4/4 1000/1000/1000", kDest + std::string(" 4/4 2000/451500/1800000")},
         {"1 1", "2 1800"},
         {"", ""}},
        {"a hop answering from another address is a path change, and so is its way back",
         3,
         4,
         1000,
         [](int hop, int round) {
             if (hop == 2 && (round == 1 || round == 2))
                 return Answer{"198.18.7.1", 2};
             return Answer{nullptr, uint32_t(hop)};
         },
         {"198.18.1.1 6/6 1000/1000/1000", "198.18.2.1 6/6 2000/2000/2000", kDest + std::string(" 6/6 3000/3000/3000")},
         {"1 1 1 1", "2 2 2 2", "3 3 3 3"},
         {"", "1:198.18.2.1>198.18.7.1 3:198.18.7.1>198.18.2.1", ""}},
        {"a silent hop is no change, and its first answer in a round is its address",
         3,
         3,
         1000,
         [](int hop, int round) {
             if (hop == 2 && round < 1)
                 return Answer{nullptr, 0};
             return Answer{nullptr, uint32_t(hop)};
         },
         {"198.18.1.1 5/5 1000/1000/1000", "198.18.2.1 2/5 2000/2000/2000", kDest + std::string(" 5/5 3000/3000/3000")},
         {"1 1 1", "- 2 2", "3 3 3"},
         {"", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = Play(c);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.rows, c.rows);
        EXPECT_EQ(o.samples, c.samples);
        EXPECT_EQ(o.changes, c.changes);
        // Each round sends one probe per hop, all at the round's start, a round every
        // interval however long its answers took.
        ASSERT_EQ(o.sent.size(), size_t(c.hops * (kProbes + c.rounds)));
        const size_t first = size_t(c.hops * kProbes);
        for (int round = 0; round < c.rounds; ++round)
            for (int hop = 1; hop <= c.hops; ++hop) {
                const Sent& s = o.sent[first + size_t(round * c.hops + hop - 1)];
                EXPECT_EQ(s.ttl, hop) << "round " << round;
                EXPECT_EQ(s.at - o.sent[first].at, uint32_t(round * c.interval)) << "round " << round << " hop " << hop;
            }
    }
}

// The same rounds over IPv6: ICMPv6 probes, their answers matched by sequence, the
// path change and the path's loss in the compressed text.
TEST(Watch, RoundsOverIpv6)
{
    const Case c{"",
                 3,
                 3,
                 1000,
                 [](int hop, int round) {
                     if (hop == 2 && round >= 1)
                         return Answer{"2001:db8:7::1", 2};
                     if (hop == 3 && round == 2)
                         return Answer{nullptr, 0};
                     return Answer{nullptr, uint32_t(hop)};
                 },
                 {},
                 {},
                 {}};
    const Outcome o = Play(c, -1, 0, true);
    EXPECT_EQ(o.result, 0) << (o.said.empty() ? "" : o.said.back());
    EXPECT_EQ(o.rows, (std::vector<std::string>{"2001:db8:1::1 5/5 1000/1000/1000", "2001:db8:7::1 5/5 2000/2000/2000",
                                                kDest6 + std::string(" 4/5 3000/3000/3000")}));
    EXPECT_EQ(o.samples, (std::vector<std::string>{"1 1 1", "2 2 2", "3 3 -"}));
    EXPECT_EQ(o.changes, (std::vector<std::string>{"", "1:2001:db8:2::1>2001:db8:7::1", ""}));
    ASSERT_EQ(o.sent.size(), size_t(3 * (kProbes + 3)));
    for (const Sent& s : o.sent) {
        EXPECT_EQ(s.type, 128);
        EXPECT_EQ(s.to, Ip6(kDest6));
    }
    EXPECT_EQ(o.losses.back(), "Path loss to 2001:db8:9::9: 20% (4/5)");
}

TEST(Watch, StateMessageAndPathLossTextsFollowTheRounds)
{
    const Case c{
        "", 2,  3, 1000, [](int hop, int round) { return Answer{hop == 1 && round >= 1 ? "10.0.9.1" : nullptr, 1}; },
        {}, {}, {}};
    const Outcome o = Play(c);
    const std::string change =
        kv::RunSession::PathChangeText(1, kv::PathChange{0, 0, 1, Ip("198.18.1.1"), Ip("10.0.9.1")});
    EXPECT_NE(change.find("Path change at hop 1, "), std::string::npos) << change;
    EXPECT_NE(change.find(": 198.18.1.1 \u2192 10.0.9.1"), std::string::npos) << change;
    EXPECT_EQ(o.said, (std::vector<std::string>{"TRACE", "WATCH", "text " + change, "DONE"}));
    // The path's loss: cleared as the run begins, then after every round and at the end.
    EXPECT_EQ(o.losses,
              (std::vector<std::string>{"", "Path loss to 198.18.9.9: 0% (3/3)", "Path loss to 198.18.9.9: 0% (4/4)",
                                        "Path loss to 198.18.9.9: 0% (5/5)", "Path loss to 198.18.9.9: 0% (5/5)"}));
}

// After a late round the rounds keep their times: a round held up past the next
// one's time by less than an interval is followed by that round at once and then
// by the rest at their usual times (they catch up); after a longer gap (a machine
// that slept) the rounds go on an interval apart from there instead of making up
// the missed ones in a burst.
TEST(Watch, RoundsAfterALateRoundKeepTheirTimesWithoutABurst)
{
    struct Late {
        const char* name;
        uint32_t lateMs;
        std::vector<uint32_t> starts; // each round's first probe, ms after round 0's
    } cases[] = {
        {"held up by less than an interval past the next round", 1400, {0, 1000, 2400, 3000, 4000}},
        {"late by three and a half intervals", 3500, {0, 1000, 4500, 5500, 6500}},
    };
    for (const Late& l : cases) {
        SCOPED_TRACE(l.name);
        Case c{"", 2, 5, 1000, nullptr, {}, {}, {}};
        c.lateRound = 1;
        c.lateMs = l.lateMs;
        const Outcome o = Play(c);
        EXPECT_EQ(o.result, 0);
        ASSERT_EQ(o.sent.size(), size_t(2 * (kProbes + 5)));
        const size_t first = size_t(2 * kProbes);
        std::vector<uint32_t> starts;
        for (int round = 0; round < 5; ++round)
            starts.push_back(o.sent[first + size_t(2 * round)].at - o.sent[first].at);
        EXPECT_EQ(starts, l.starts);
    }
}

TEST(Watch, StopDuringARoundEndsItAtOnceWithoutCountingItsOpenProbes)
{
    // Round 1 starts 1000 ms after round 0; the stop comes while its answers are
    // awaited (hop 2 takes 600 ms, hop 1 has answered).
    const Case c{"", 2,  0, 1000, [](int hop, int) { return Answer{nullptr, uint32_t(hop == 2 ? 600 : 1)}; },
                 {}, {}, {}};
    // The stop in the middle of a round: measured from the run's start, the trace
    // takes 2 * (1 + 600) ms, round 0 600 ms and round 1 starts 1000 ms after round 0.
    const int64_t traceMs = kProbes * (1 + 600);
    const Outcome mid = Play(c, traceMs + 1000 + 300);
    EXPECT_EQ(mid.result, 1);
    EXPECT_EQ(mid.said.back(), "text Stopped");
    // Round 1 went out but is not delivered: every hop has the trace and round 0.
    EXPECT_EQ(mid.rows, (std::vector<std::string>{"198.18.1.1 3/3 1000/1000/1000",
                                                  kDest + std::string(" 3/3 600000/600000/600000")}));
    EXPECT_EQ(mid.sent.size(), size_t(2 * (kProbes + 2)));
    // It was seen within one stop check, not at the end of the round's wait.
    EXPECT_LE(mid.simulatedMs, uint64_t(traceMs + 1000 + 300) + kv::ProbeEngine::kStopCheckMs);
}

TEST(Watch, ASendMeetingAnEarlierAnswersErrorIsTriedAgain)
{
    // The trace's own sends wait for each answer, which takes the error away; here
    // only the rounds' back-to-back sends meet it.
    const Case c{"", 3, 2, 1000, nullptr, {}, {}, {}};
    const Outcome once = Play(c, -1, 1);
    EXPECT_EQ(once.result, 0) << (once.said.empty() ? "" : once.said.back());
    EXPECT_EQ(once.rows, (std::vector<std::string>{"198.18.1.1 4/4 1000/1000/1000", "198.18.2.1 4/4 2000/2000/2000",
                                                   kDest + std::string(" 4/4 3000/3000/3000")}));
    // A send that keeps failing still ends the run with the system's error.
    const Outcome always = Play(c, -1, kv::ProbeEngine::kRoundSendAttempts);
    EXPECT_EQ(always.result, 1);
    EXPECT_EQ(always.said.back(), "text sendto failed: " + std::to_string(EHOSTUNREACH) + " - No route to host");
}

TEST(Watch, APathThatNeverReachesTheDestinationWatchesEveryTtlProbed)
{
    const Case c{"", 99, 1, 1000, [](int hop, int) { return Answer{nullptr, uint32_t(hop <= 2 ? hop : 0)}; },
                 {}, {}, {}};
    const Outcome o = Play(c);
    EXPECT_EQ(o.result, 0);
    // TTL 1 .. MaxTTL - 1, each in the trace and in the round.
    EXPECT_EQ(o.rows.size(), 29u);
    EXPECT_EQ(o.sent.size(), size_t(29 * (kProbes + 1)));
}

// A destination that drops echo requests during the trace (so the trace probes every
// TTL, 1 .. 29) and starts answering in round 1: from then on hop 3 is the
// destination, the rows after it go and each round sends 3 probes.
TEST(Watch, ADestinationThatStartsAnsweringEndsThePathAtItsHop)
{
    const Case c{
        "", 3,  4, 1000, [](int hop, int round) { return Answer{nullptr, uint32_t(hop < 3 || round >= 1 ? hop : 0)}; },
        {}, {}, {}};
    const Outcome o = Play(c);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.rows, (std::vector<std::string>{"198.18.1.1 6/6 1000/1000/1000", "198.18.2.1 6/6 2000/2000/2000",
                                                kDest + std::string(" 3/6 3000/3000/3000")}));
    EXPECT_EQ(o.samples, (std::vector<std::string>{"1 1 1 1", "2 2 2 2", "- 3 3 3"}));
    // The trace and rounds 0 and 1 probe all 29 TTLs; rounds 2 and 3 stop at the destination.
    ASSERT_EQ(o.sent.size(), size_t(29 * kProbes + 29 + 29 + 3 + 3));
    for (size_t i = 29 * kProbes + 58; i < o.sent.size(); ++i)
        EXPECT_LE(o.sent[i].ttl, 3);
    EXPECT_EQ(std::count(o.said.begin(), o.said.end(), "text Destination reached at hop 3: rows after it removed"), 1)
        << ::testing::PrintToString(o.said);
    EXPECT_EQ(o.losses.back(), "Path loss to 198.18.9.9: 50% (3/6)");
}

// A link that narrows once the rounds run: the "fragmentation needed" report for a
// round's probe is no answer of that hop (it counts lost, the hop keeps its
// address), and the rounds after it send probes that fit.
TEST(Watch, AFragmentationNeededReportInARoundShrinksTheRoundsAfterIt)
{
    const uint32_t r1 = Ip("198.18.1.1"), r2 = Ip("198.18.2.1");
    ScriptedRun run([&](ScriptedSocket& s, const Sent& p) {
        const bool rounds = s.sent.size() > 3; // the trace: one probe per hop
        if (p.ttl == 3 && rounds && p.length + 20 > 576) {
            Bytes tooBig = IcmpError(3, r2, p.identifier, p.sequence);
            tooBig[21] = 4;
            tooBig[26] = 0x02, tooBig[27] = 0x40;
            s.At(2, tooBig);
        } else if (p.ttl < 3) {
            s.At(1, IcmpError(11, p.ttl == 1 ? r1 : r2, p.identifier, p.sequence));
        } else {
            s.At(3, EchoReply(kScriptDestination, p.identifier, p.sendTime, p.sequence));
        }
    });
    run.engine.Settings().Probes = 1;
    run.engine.Settings().PacketSize = 1024;
    run.engine.Watch().Interval = 1000;
    run.engine.PrepareRun(kv::HostAddress(kScriptDestination), kv::ModeWatch, 0, 3);
    ASSERT_EQ(run.engine.RunWatch(), 0);
    std::vector<std::string> got;
    for (const kv::TraceResult& r : run.engine.TraceResults())
        got.push_back(std::to_string(r.round) + ":" + std::to_string(r.hop) + ":" + kv::AddressText(r.address) +
                      (r.mtu ? " mtu " + std::to_string(r.mtu) : std::string(r.time < 0 ? " lost" : "")));
    EXPECT_EQ(got, (std::vector<std::string>{"-1:1:198.18.1.1", "-1:2:198.18.2.1", "-1:3:198.18.9.9",
                                             "-1:2:198.18.2.1 mtu 576", "0:1:198.18.1.1", "0:2:198.18.2.1",
                                             "0:3:0.0.0.0 lost", "1:1:198.18.1.1", "1:2:198.18.2.1", "1:3:198.18.9.9",
                                             "2:1:198.18.1.1", "2:2:198.18.2.1", "2:3:198.18.9.9"}));
    std::vector<size_t> lengths;
    for (const Sent& x : run.engine.socket->sent)
        lengths.push_back(x.length);
    EXPECT_EQ(lengths, (std::vector<size_t>{1024, 1024, 1024, 1024, 1024, 1024, 556, 556, 556, 556, 556, 556}));
}

// What a router writes in its answers, refreshed by the rounds: from round 1 the
// router at hop 1 rewrites the TOS, answers over a longer way back and labels the
// report; the destination's replies come back over a longer way too. The hops show
// the rounds' latest answers, and a round that hop 1 leaves unanswered keeps them.
TEST(Watch, TheRoundsRefreshWhatTheAnswersCarried)
{
    const uint32_t r1 = Ip("198.18.1.1");
    // A report of hop 1 quoting the probe as the router got it (TTL 1, tos), its quote
    // padded to 128 bytes and followed by one MPLS label stack entry when labelled.
    const auto report = [r1](const Sent& p, uint8_t replyTtl, uint8_t tos, bool labelled) {
        Bytes m = IcmpError(11, r1, p.identifier, p.sequence);
        m.erase(m.begin(), m.begin() + 20);
        m[8 + 1] = tos;
        m[8 + 8] = 1;
        if (labelled) {
            m.resize(8 + 128, 0);
            m[5] = 128 / 4;
            const uint32_t entry = 16001u << 12 | 1u << 8 | 1u;
            // The structure's header (version 2, its checksum), one object's header, the entry.
            Bytes e{0x20, 0, 0, 0, 0, 8, kv::icmpext::kMplsClass, kv::icmpext::kMplsLabelStack};
            for (int shift = 24; shift >= 0; shift -= 8)
                e.push_back(uint8_t(entry >> shift));
            const uint16_t sum = kv::Checksum(e.data(), e.size());
            std::memcpy(e.data() + 2, &sum, 2);
            m.insert(m.end(), e.begin(), e.end());
        }
        Bytes d = IpDatagram(r1, m);
        d[8] = replyTtl;
        return d;
    };
    const auto respond = [&](ScriptedSocket& s, const Sent& p) {
        // Two hops: two probes in the trace, two in each round.
        const int round = int(s.sent.size() - 1) / 2 - 1;
        const bool later = round >= 1;
        if (p.ttl == 1) {
            if (round != 2)
                s.At(1, later ? report(p, 62, 0x20, true) : report(p, 64, 0, false));
            return;
        }
        Bytes echo = EchoReply(kScriptDestination, p.identifier, p.sendTime, p.sequence);
        echo[8] = later ? 60 : 63;
        s.At(2, echo);
    };
    const auto facts = [](kv::RunSession& session, int hop) {
        const kv::HopRecord* r = session.Table().FindByHop(hop);
        if (!r)
            return std::string("no hop");
        char tos[8];
        std::snprintf(tos, sizeof tos, "0x%x", unsigned(r->quotedTos));
        std::string text = "ttl " + std::to_string(r->replyTtl);
        if (hop == 1)
            text += " quoted " + std::to_string(r->quotedTtl) + "/" + tos + " mpls " + kv::MplsText(r->extensions);
        return text;
    };
    const struct {
        int rounds;
        const char* hop1;
        const char* hop2;
    } cases[] = {
        {1, "ttl 64 quoted 1/0x0 mpls ", "ttl 63"},
        {2, "ttl 62 quoted 1/0x20 mpls L=16001 TC=0 S=1 TTL=1", "ttl 60"},
        {3, "ttl 62 quoted 1/0x20 mpls L=16001 TC=0 S=1 TTL=1", "ttl 60"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rounds);
        ScriptedRun run(respond);
        kv::RunSession session(nullptr, nullptr);
        session.SetWallClock([] { return int64_t(0); });
        const uint32_t number = session.BeginWatch(kv::HostAddress(kScriptDestination));
        run.engine.Settings().Probes = 1;
        run.engine.Watch().Interval = 1000;
        run.engine.PrepareRun(kv::HostAddress(kScriptDestination), kv::ModeWatch, number, c.rounds);
        ASSERT_EQ(run.engine.RunWatch(), 0);
        for (const kv::TraceResult& r : run.engine.TraceResults())
            session.OnTrace(r, 1);
        EXPECT_EQ(facts(session, 1), c.hop1);
        EXPECT_EQ(facts(session, 2), c.hop2);
    }
}

// The session alone: a long Watch keeps its memory.
TEST(Watch, SampleRingAndChangeListStayBounded)
{
    kv::RunSession session(nullptr, nullptr);
    session.SetWallClock([] { return int64_t(0); });
    const uint32_t run = session.BeginWatch(Ip("198.18.9.9"));
    session.OnTrace(kv::TraceResult{1, Ip("10.0.0.1"), 0, 1, run, 1500, 100}, kProbes);
    size_t reserved = 0;
    const int rounds = int(kv::SampleRing::kCapacity) + 400;
    for (int round = 0; round < rounds; ++round) {
        // Every 50th round the hop flips between two addresses.
        const uint32_t from = (round / 50) % 2 ? Ip("10.0.0.2") : Ip("10.0.0.1");
        const bool lost = round % 7 == 3;
        session.OnTrace(kv::TraceResult{1, lost ? 0u : from, round, lost ? -1 : 2, run, lost ? -1 : 2500,
                                        int64_t(round) * 1000000, round},
                        kProbes);
        const kv::HopRecord& r = *session.Table().begin();
        if (round == 0)
            reserved = r.samples.CapacityBytes();
        ASSERT_EQ(r.samples.CapacityBytes(), reserved) << "the ring was reserved whole at the first round";
    }
    const kv::HopRecord& r = *session.Table().begin();
    EXPECT_EQ(reserved, kv::SampleRing::kCapacity * sizeof(kv::HopSample));
    ASSERT_EQ(r.samples.Size(), kv::SampleRing::kCapacity);
    // The oldest samples went: the trace's probe and the first rounds.
    EXPECT_EQ(r.samples[0].round, rounds - int(kv::SampleRing::kCapacity));
    EXPECT_EQ(r.samples[r.samples.Size() - 1].round, rounds - 1);
    EXPECT_EQ(r.samples[r.samples.Size() - 1].sentUs, int64_t(rounds - 1) * 1000000);
    EXPECT_EQ(r.sent, rounds + 1) << "the figures count every round, not only those kept";
    const int flips = (rounds - 1) / 50;
    EXPECT_EQ(r.changeCount, flips);
    EXPECT_EQ(r.changes.size(), kv::HopRecord::kMaxChanges);
    EXPECT_EQ(r.changes.back().round, flips * 50);
    // A ping's reset starts the samples and changes again.
    session.BeginPing(r.address, kProbes);
    EXPECT_TRUE(session.Table().begin()->samples.Empty());
    EXPECT_TRUE(session.Table().begin()->changes.empty());
}

TEST(Watch, IntervalSettingIsStoredInItsOwnSectionAndKeptInRange)
{
    const std::string app = "HoplarkTestWatch" + std::to_string(::getpid());
    const struct {
        int stored;
        int loaded;
    } cases[] = {{0, 1000}, {999, 1000}, {1000, 1000}, {2500, 2500}, {60000, 60000}, {60001, 60000}, {-5, 1000}};
    for (const auto& c : cases) {
        {
            kv::SettingsStore store(app);
            store.WriteInt(kv::kWatchSection, "Interval", c.stored);
            store.Sync();
        }
        kv::SettingsStore store(app);
        kv::WatchSettings w;
        kv::LoadWatchSettings(store, w);
        EXPECT_EQ(w.Interval, c.loaded) << c.stored;
    }
    QSettings s(QSettings::NativeFormat, QSettings::UserScope, "Kelvory", QString::fromStdString(app));
    EXPECT_EQ(s.childGroups(), QStringList{"Watch"}) << "nothing else is written";
    s.clear();
    s.sync();
}

// Waits on the scripted socket as on a real one, with the engine's wake descriptor
// beside it: the whole wait asked for passes on the simulated clock at once; with hold
// set, a wait that nothing answers blocks on the wake descriptor instead (20 s at
// most), as poll does on a quiet socket, and tells whether the wake ended it.
struct WakeLog {
    std::atomic<bool> hold{false};
    std::atomic<int> waits{0};
    std::atomic<uint32_t> longest{0};
    kv::Event held{true};
    std::atomic<bool> woken{false};
};

class WakeableSocket : public SocketProxy {
public:
    WakeableSocket(ScriptedSocket& s, WakeLog& log) : SocketProxy(s), m_s(s), m_log(log) {}
    bool WaitReadableOrWake(uint32_t ms, int wakeFd) override
    {
        ++m_log.waits;
        m_log.longest = std::max(m_log.longest.load(), ms);
        if (m_log.hold && !m_s.DueWithin(ms)) {
            m_log.held.Set();
            pollfd p{wakeFd, POLLIN, 0};
            m_log.woken = ::poll(&p, 1, 20000) == 1;
            return false;
        }
        return m_s.WaitReadable(ms);
    }

private:
    ScriptedSocket& m_s;
    WakeLog& m_log;
};

// Between rounds the worker sleeps until the next one is due, not in stop-check
// steps: a Stop wakes it through the descriptor its waits poll beside the socket's.
TEST(Watch, AStopWakesTheWaitingWorkerWhichDoesNotPollForIt)
{
    SimClock clock;
    WakeLog log;
    std::vector<std::unique_ptr<ScriptedSocket>> sockets;
    RecordingEngine engine;
    engine.Settings().Probes = 1;
    engine.Settings().Timeout = 1000;
    engine.Settings().MaxTTL = 30;
    engine.Watch().Interval = 10000;
    engine.SetMicroClock([&clock] { return clock.NowUs(); });
    engine.SetSocketFactory([&] {
        sockets.push_back(std::make_unique<ScriptedSocket>(clock, [](ScriptedSocket& s, const Sent& p) {
            if (p.ttl >= 2)
                s.At(1, EchoReply(kScriptDestination, p.identifier, p.sendTime, p.sequence));
            else
                s.At(1, IcmpError(11, Ip("198.18.1.1"), p.identifier, p.sequence));
        }));
        return std::unique_ptr<kv::IcmpTransport>(std::make_unique<WakeableSocket>(*sockets.back(), log));
    });

    // Three rounds 10 s apart: each pause is asked for in one wait, where a poll for
    // the Stop every kStopCheckMs would take a hundred.
    engine.PrepareRun(kv::HostAddress(kScriptDestination), kv::ModeWatch, 1, 3);
    EXPECT_EQ(engine.RunWatch(), 0);
    EXPECT_GE(log.longest.load(), 9000u);
    EXPECT_LE(log.waits.load(), 20);

    // On the worker, held in the pause after its first round: the Stop ends that wait.
    log.hold = true;
    ASSERT_TRUE(engine.StartWorker());
    ASSERT_TRUE(engine.StartWatch(kv::HostAddress(kScriptDestination), 2));
    ASSERT_TRUE(log.held.Wait(20000)) << "the worker never waited with nothing due";
    engine.RequestStop();
    engine.Shutdown();
    EXPECT_TRUE(log.woken.load()) << "the Stop did not wake the wait";
    std::lock_guard<std::mutex> g(engine.lock);
    ASSERT_FALSE(engine.messages.empty());
    EXPECT_EQ(engine.messages.back(), "Stopped");
}

} // namespace
} // namespace kvtest
