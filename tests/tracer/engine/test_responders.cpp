// Every router of a hop: the responders a hop's flows reach, each with its own
// figures; a hop whose one flow is answered by routers in turn is balanced, and a
// Watch reports no path change for it, while a route that moves still is one.
#include "tests/support/helpers.h"
#include "tracer/engine/runsession.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvtest {
namespace {

// One probe of hop 1: its flow, who answered ("" nobody) and the round (-1: the trace).
struct Probe {
    int32_t flow;
    const char* from;
    int32_t round;
    int32_t ms = 2;
};

// "address flows=F sent/received min/avg/max" in whole milliseconds.
std::string Responder(const kv::HopResponder& r)
{
    return kv::AddressText(r.address) + " flows=" + std::to_string(r.flows) + " " + std::to_string(r.sent) + "/" +
           std::to_string(r.received) + " " + std::to_string(r.minUs / 1000) + "/" + std::to_string(r.AvgUs() / 1000) +
           "/" + std::to_string(r.maxUs / 1000);
}

struct Scenario {
    const char* name;
    std::vector<Probe> probes;
    std::vector<std::string> responders;
    bool balanced;
    std::vector<std::string> changes; // "round:from>to"
    const char* address;              // what the row shows
    const char* morePaths;            // the Host cell's "+N paths" ("" with one path)
};

// Rounds from..to of one flow answered in turn by a and b (a on even rounds).
std::vector<Probe> Alternating(int32_t from, int32_t to, const char* a, const char* b, int32_t flow = 0)
{
    std::vector<Probe> out;
    for (int32_t round = from; round <= to; ++round)
        out.push_back({flow, round % 2 ? b : a, round});
    return out;
}

std::vector<Probe> Cat(std::vector<Probe> a, const std::vector<Probe>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Responders, FlowsBalancingAndPathChanges)
{
    const char* A = "10.0.2.1";
    const char* B = "10.0.3.1";
    const char* C = "10.0.4.1";
    const Scenario cases[] = {
        {"one flow answered by two routers in turn within the trace: balanced, no change in ten rounds",
         Cat({{0, A, -1}, {0, B, -1}, {0, A, -1, 4}}, Alternating(0, 9, B, A)),
         {"10.0.2.1 flows=1 7/7 2/2/4", "10.0.3.1 flows=1 6/6 2/2/2"},
         true,
         {},
         A,
         "+1 paths"},
        {"alternation seen only in the rounds: the move and the way back are changes, then it is balanced",
         Cat({{0, A, -1}, {0, A, -1}, {0, A, -1}}, Alternating(0, 9, B, A)),
         {"10.0.2.1 flows=1 8/8 2/2/2", "10.0.3.1 flows=1 5/5 2/2/2"},
         true,
         {"0:10.0.2.1>10.0.3.1", "1:10.0.3.1>10.0.2.1"},
         A,
         "+1 paths"},
        {"a route that moves and moves back much later is two changes, not a balancer",
         Cat(Cat({{0, A, -1}}, Alternating(0, 11, B, B)), Alternating(12, 12, A, A)),
         {"10.0.2.1 flows=1 2/2 2/2/2", "10.0.3.1 flows=1 12/12 2/2/2"},
         false,
         {"0:10.0.2.1>10.0.3.1", "12:10.0.3.1>10.0.2.1"},
         A,
         ""},
        {"two flows on two paths: each router its own flow and figures, a lost probe counts for its flow's router",
         {{0, A, -1, 1}, {1, B, -1, 5}, {0, A, -1, 3}, {0, A, 0}, {1, "", 0}, {0, A, 1}, {1, B, 1, 6}},
         {"10.0.2.1 flows=1 4/4 1/2/3", "10.0.3.1 flows=2 3/2 5/5/6"},
         false,
         {},
         A,
         "+1 paths"},
        {"a flow that moves to a router new to the hop is a change whatever the other flows do",
         {{0, A, -1}, {1, B, -1}, {0, A, 0}, {1, B, 0}, {0, C, 1}, {1, B, 1}},
         {"10.0.2.1 flows=1 2/2 2/2/2", "10.0.3.1 flows=2 3/3 2/2/2", "10.0.4.1 flows=1 1/1 2/2/2"},
         false,
         {"1:10.0.2.1>10.0.4.1"},
         C,
         "+1 paths"},
        {"a flow whose first answer comes in the rounds is no change",
         {{0, A, -1}, {1, "", -1}, {0, A, 0}, {1, B, 0}},
         {"10.0.2.1 flows=1 2/2 2/2/2", "10.0.3.1 flows=2 1/1 2/2/2"},
         false,
         {},
         A,
         "+1 paths"},
    };
    for (const Scenario& c : cases) {
        SCOPED_TRACE(c.name);
        kv::RunSession session(nullptr, nullptr);
        session.SetWallClock([] { return int64_t(0); });
        const uint32_t run = session.BeginWatch(Destination("198.18.9.9"));
        int32_t probe = 0;
        for (const Probe& p : c.probes) {
            const bool lost = !*p.from;
            kv::TraceResult r{1,
                              lost ? kv::HostAddress() : Destination(p.from),
                              p.round < 0 ? probe++ : p.round,
                              lost ? -1 : p.ms,
                              run,
                              lost ? -1 : int64_t(p.ms) * 1000,
                              int64_t(p.round + 2) * 1000000,
                              p.round};
            r.flow = p.flow;
            session.OnTrace(r, 3);
        }
        ASSERT_EQ(session.Table().Count(), 1u);
        const kv::HopRecord& record = *session.Table().begin();
        std::vector<std::string> responders, changes;
        for (const kv::HopResponder& r : record.responders)
            responders.push_back(Responder(r));
        for (const kv::PathChange& x : record.changes)
            changes.push_back(std::to_string(x.round) + ":" + kv::AddressText(x.from) + ">" + kv::AddressText(x.to));
        EXPECT_EQ(responders, c.responders);
        EXPECT_EQ(record.balanced, c.balanced);
        EXPECT_EQ(changes, c.changes);
        EXPECT_EQ(record.changeCount, int32_t(c.changes.size()));
        EXPECT_EQ(kv::AddressText(record.address), c.address);
        EXPECT_EQ(kv::RunSession::MorePathsText(record), c.morePaths);
        EXPECT_EQ(kv::RunSession::RespondersText(record).empty(), !*c.morePaths);
    }
}

// A path that keeps changing: the hop keeps its first kMaxResponders routers, and
// every move to a new one is a change.
TEST(Responders, AHopKeepsABoundedNumberOfRouters)
{
    kv::RunSession session(nullptr, nullptr);
    session.SetWallClock([] { return int64_t(0); });
    const uint32_t run = session.BeginWatch(Destination("198.18.9.9"));
    const int routers = int(kv::HopRecord::kMaxResponders) + 8;
    for (int i = 0; i < routers; ++i) {
        const std::string from = "10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
        kv::TraceResult r{1, Destination(from.c_str()), i < 1 ? 0 : i - 1, 2, run, 2000, 0, i - 1};
        session.OnTrace(r, 3);
    }
    const kv::HopRecord& record = *session.Table().begin();
    EXPECT_EQ(record.responders.size(), kv::HopRecord::kMaxResponders);
    EXPECT_EQ(record.changeCount, routers - 1);
    EXPECT_EQ(kv::AddressText(record.address), "10.1.0.40");
    EXPECT_EQ(record.sent, routers);
    EXPECT_FALSE(record.balanced);
    EXPECT_EQ(record.PathCount(), 1u) << "one flow, one path at a time";
}

} // namespace
} // namespace kvtest
