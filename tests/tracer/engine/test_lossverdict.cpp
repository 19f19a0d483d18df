// The loss verdict of the run session: which hops' loss does not carry on to the hops
// after them, and the path's loss that the end of a run tells.
#include "tests/support/helpers.h"
#include "tests/support/testmain.h"
#include "tracer/engine/lossstatistics.h"
#include "tracer/engine/runsession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kvtest {
namespace {

class PathLossLog : public kv::RunSessionListener {
public:
    std::vector<std::string> said;
    void PathLoss(const std::string& text) override { said.push_back(text); }
};

// Each hop's answers as a string, one letter per probe: 'y' answered, '.' lost.
struct Case {
    const char* name;
    std::vector<std::string> hops;   // hop 1 first; the last one is the destination
    std::vector<int> notForwardedBy; // per hop: the later hop that shows it, 0 = no verdict
    const char* pathLoss;
};

// A pattern repeated: Times("y.", 3) is "y.y.y.".
std::string Times(const std::string& pattern, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += pattern;
    return s;
}

// Folds a trace whose hops answer as given into session; the last hop is the
// destination when it answered at all.
void FoldTrace(kv::RunSession& session, const std::vector<std::string>& hops, uint32_t destination)
{
    const uint32_t run = session.Run();
    for (size_t h = 0; h < hops.size(); ++h) {
        const bool last = h + 1 == hops.size();
        const int hop = int(h) + 1;
        const std::string& answers = hops[h];
        const bool any = answers.find('y') != std::string::npos;
        // The last hop of a reached trace is the destination; one that was never
        // reached keeps a router's address.
        const uint32_t address = last && any ? destination : Addr(("198.18." + std::to_string(hop) + ".1").c_str());
        for (size_t p = 0; p < answers.size(); ++p) {
            const bool answered = answers[p] == 'y';
            const kv::TraceResult r{hop, any ? address : 0u, int32_t(p), answered ? 5 : -1, run, answered ? 5000 : -1};
            session.OnTrace(r, int32_t(answers.size()));
        }
    }
}

std::vector<int> Verdicts(const kv::RunSession& session)
{
    std::vector<int> got;
    for (const kv::HopRecord& r : session.Table()) {
        const kv::HopRecord* by = session.LossNotForwarded(r);
        got.push_back(by ? by->hop : 0);
    }
    return got;
}

// The test's figures against exact ones (sums of binomial coefficients), from a few
// probes to an hour of Watch rounds.
TEST(LossVerdict, FewerAnswersPValueIsFishersExactTest)
{
    const struct {
        int received, sent, laterReceived, laterSent;
        double p;
    } cases[] = {
        {8, 10, 9, 10, 0.5},
        {7, 10, 10, 10, 0.10526315789473684},
        {5, 10, 10, 10, 0.016253869969040248},
        {0, 10, 10, 10, 5.412544112234515e-06},
        {10, 20, 20, 20, 0.00021795989537925023},
        {5, 20, 15, 20, 0.0019237636541887641},
        {95, 100, 100, 100, 0.029691605234293292},
        {3400, 3600, 3450, 3600, 0.0035848416482975277},
        {3420, 3600, 3450, 3600, 0.05103317878154673},
        // No smaller share, or nothing sent: nothing to show.
        {9, 10, 8, 10, 1.0},
        {10, 10, 10, 10, 1.0},
        {0, 0, 10, 10, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.received) + "/" + std::to_string(c.sent) + " against " +
                     std::to_string(c.laterReceived) + "/" + std::to_string(c.laterSent));
        EXPECT_NEAR(kv::FewerAnswersPValue(c.received, c.sent, c.laterReceived, c.laterSent), c.p, c.p * 1e-9);
    }
    // 99 % over all comparisons: p below 0.01 divided by their number.
    EXPECT_TRUE(kv::FewerAnswersBeyondNoise(0.0099, 1));
    EXPECT_FALSE(kv::FewerAnswersBeyondNoise(0.0099, 2));
    EXPECT_FALSE(kv::FewerAnswersBeyondNoise(0.0, 0));
}

TEST(LossVerdict, ScenarioTable)
{
    const std::string all10 = Times("y", 10), all20 = Times("y", 20);
    const Case cases[] = {
        {"no loss anywhere", {"yyyy", "yyyy", "yyyy"}, {0, 0, 0}, "Path loss to 198.18.4.2: 0% (4/4)"},
        // Ordinary loss: one probe's or three probes' difference is sampling noise.
        {"8/10 against 9/10", {"yy.yyyy.yy", "yyyyy.yyyy", all10}, {0, 0, 0}, "Path loss to 198.18.4.2: 0% (10/10)"},
        {"7/10 against 10/10", {"y.yy.yy.yy", all10, all10}, {0, 0, 0}, "Path loss to 198.18.4.2: 0% (10/10)"},
        // A router that answers one probe in two: ten probes do not yet carry it
        // (5/10 against 10/10 twice), twenty do.
        {"rate-limited one in two, 10 probes",
         {all10, Times("y.", 5), all10, all10},
         {0, 0, 0, 0},
         "Path loss to 198.18.4.2: 0% (10/10)"},
        {"rate-limited one in two, 20 probes",
         {all20, Times("y.", 10), all20, all20},
         {0, 3, 0, 0},
         "Path loss to 198.18.4.2: 0% (20/20)"},
        // Real loss from hop 2 on: it carries on, nobody gets the verdict.
        {"loss that carries on",
         {all20, Times("y.", 10), Times("y.", 10), Times("yy..", 5)},
         {0, 0, 0, 0},
         "Path loss to 198.18.4.2: 50% (10/20)"},
        // A hop that never answers, the rest does: its loss is not the path's, once
        // there are probes enough to say so.
        {"silent hop, 3 probes", {"yyy", "...", "yyy"}, {0, 0, 0}, "Path loss to 198.18.4.2: 0% (3/3)"},
        {"silent hop, 10 probes", {all10, "..........", all10}, {0, 3, 0}, "Path loss to 198.18.4.2: 0% (10/10)"},
        // Part of the loss carries on: hop 1 (5/20) against the destination (15/20)
        // is beyond noise, hop 2 (10/20) against it is not.
        {"partly carried",
         {Times("y...", 5), Times("y.", 10), Times("yyy.", 5)},
         {3, 0, 0},
         "Path loss to 198.18.4.2: 25% (15/20)"},
        // The destination's own loss never gets the verdict (no hop follows it).
        {"lossy destination", {all10, Times("y.", 5)}, {0, 0}, "Path loss to 198.18.4.2: 50% (5/10)"},
        // Hops that do not answer at all later on prove nothing.
        {"never reached", {Times("y.", 10), Times(".", 20)}, {0, 0}, ""},
    };
    const uint32_t destination = Addr("198.18.4.2");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kv::RunSession session(nullptr, nullptr);
        PathLossLog log;
        session.SetListener(&log);
        const uint32_t run = session.BeginTrace(destination);
        FoldTrace(session, c.hops, destination);
        session.OnEnd(run);
        EXPECT_EQ(Verdicts(session), c.notForwardedBy);
        EXPECT_EQ(log.said, (std::vector<std::string>{"", c.pathLoss}));
    }
}

// 25 % random loss before hop 1 and no rate limit anywhere: every hop loses a
// quarter of its probes. Over many ten-probe traces the verdict stays within the
// confidence it states.
TEST(LossVerdict, RandomLossBeforeTheFirstHopRarelyGetsTheVerdict)
{
    const uint32_t destination = Addr("198.18.4.2");
    uint32_t seed = 12345;
    auto lost = [&seed] {
        seed = seed * 1103515245u + 12345u; // a fixed sequence, the same on every run
        return (seed >> 16) % 4 == 0;
    };
    constexpr int kTraces = 400;
    int withVerdict = 0;
    for (int t = 0; t < kTraces; ++t) {
        kv::RunSession session(nullptr, nullptr);
        const uint32_t run = session.BeginTrace(destination);
        std::vector<std::string> hops(5);
        for (std::string& h : hops) {
            for (int p = 0; p < 10; ++p)
                h += lost() ? '.' : 'y';
            if (h.find('y') == std::string::npos)
                h[0] = 'y';
        }
        FoldTrace(session, hops, destination);
        session.OnEnd(run);
        const std::vector<int> v = Verdicts(session);
        withVerdict += std::count_if(v.begin(), v.end(), [](int by) { return by != 0; }) > 0 ? 1 : 0;
    }
    EXPECT_LE(withVerdict, kTraces / 100) << "traces with a verdict on pure noise";
}

// A Watch past a router that answers every second round: the verdict comes once the
// rounds have gathered counts that carry it, and not before.
TEST(LossVerdict, RateLimitInAWatchIsFoundOnceTheRoundsCarryIt)
{
    const uint32_t destination = Addr("198.18.4.2");
    kv::RunSession session(nullptr, nullptr);
    const uint32_t run = session.BeginWatch(destination);
    FoldTrace(session, {"yyy", "y.y", "yyy", "yyy"}, destination);
    auto verdictAfter = [&](int fromRound, int toRound) {
        for (int round = fromRound; round < toRound; ++round)
            for (int hop = 1; hop <= 4; ++hop) {
                const bool answered = hop != 2 || round % 2 == 0;
                const uint32_t address =
                    hop == 4 ? destination : Addr(("198.18." + std::to_string(hop) + ".1").c_str());
                kv::TraceResult r{hop, answered ? address : 0u, round, answered ? 5 : -1, run, answered ? 5000 : -1};
                r.round = round;
                session.OnTrace(r, 3);
            }
        return Verdicts(session);
    };
    EXPECT_EQ(verdictAfter(0, 4), (std::vector<int>{0, 0, 0, 0})) << "4/7 against 7/7 is no proof";
    EXPECT_EQ(verdictAfter(4, 30), (std::vector<int>{0, 3, 0, 0}));
}

TEST(LossVerdict, PingTellsTheDestinationsLossAndNoHopVerdict)
{
    kv::RunSession session(nullptr, nullptr);
    PathLossLog log;
    session.SetListener(&log);
    const uint32_t destination = Addr("127.0.0.1");
    const uint32_t run = session.BeginPing(destination, 4);
    for (int p = 0; p < 4; ++p) {
        const kv::PingResult r{destination, p, p == 2 ? -1 : 1, run, p == 2 ? -1 : 1200};
        session.OnPing(r, 4);
    }
    session.OnEnd(run);
    ASSERT_EQ(session.Table().Count(), 1u);
    EXPECT_EQ(session.LossNotForwarded(*session.Table().begin()), nullptr);
    EXPECT_EQ(log.said, (std::vector<std::string>{"", "Path loss to 127.0.0.1: 25% (3/4)"}));
    // A ping that never got an answer tells no path loss, as a trace that never
    // reached the destination: the destination's row holds only time-outs.
    const uint32_t silent = session.BeginPing(Addr("127.0.0.2"), 3);
    for (int p = 0; p < 3; ++p)
        session.OnPing(kv::PingResult{Addr("127.0.0.2"), p, -1, silent, -1}, 3);
    session.OnEnd(silent);
    EXPECT_EQ(session.DestinationRecord(), nullptr);
    EXPECT_EQ(log.said.back(), "");
    // A run begun without its destination tells nothing.
    const uint32_t next = session.BeginTrace();
    session.OnEnd(next);
    EXPECT_EQ(log.said.back(), "");
}

} // namespace
} // namespace kvtest
