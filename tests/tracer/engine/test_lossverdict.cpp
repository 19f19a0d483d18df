// The loss verdict of the run session: which hops' loss does not carry on to the hops
// after them, and the path's loss that the end of a run tells.
#include "tests/support/helpers.h"
#include "tests/support/testmain.h"
#include "tracer/engine/runsession.h"

#include <gtest/gtest.h>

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
    std::vector<const char*> hops;       // hop 1 first; the last one is the destination
    std::vector<int> notForwardedBy;     // per hop: the later hop that shows it, 0 = no verdict
    const char* pathLoss;
};

TEST(LossVerdict, ScenarioTable)
{
    const Case cases[] = {
        {"no loss anywhere", {"yyyy", "yyyy", "yyyy"}, {0, 0, 0}, "Path loss to 198.18.4.2: 0% (4/4)"},
        // Rate-limited time-exceeded replies: every later hop answers all.
        {"rate-limited middle hop", {"yyyy", "y.y.", "yyyy", "yyyy"}, {0, 3, 0, 0},
         "Path loss to 198.18.4.2: 0% (4/4)"},
        // Real loss from hop 2 on: it carries on, nobody gets the verdict.
        {"loss that carries on", {"yyyy", "y.y.", "y.y.", "yy.."}, {0, 0, 0, 0}, "Path loss to 198.18.4.2: 50% (2/4)"},
        // A hop that never answers, the rest does: its loss is not the path's.
        {"silent hop", {"yyyy", "....", "yyyy"}, {0, 3, 0}, "Path loss to 198.18.4.2: 0% (4/4)"},
        // Part of the loss carries on: the verdict names the hop with the least loss.
        {"partly carried", {"y...", "yy..", "yyy."}, {3, 3, 0}, "Path loss to 198.18.4.2: 25% (3/4)"},
        // The destination's own loss never gets the verdict (no hop follows it).
        {"lossy destination", {"yyyy", "yy.."}, {0, 0}, "Path loss to 198.18.4.2: 50% (2/4)"},
        // Hops that do not answer at all later on prove nothing.
        {"never reached", {"y.y.", "...."}, {0, 0}, ""},
    };
    const uint32_t destination = Addr("198.18.4.2");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kv::RunSession session(nullptr, nullptr);
        PathLossLog log;
        session.SetListener(&log);
        const uint32_t run = session.BeginTrace(destination);
        for (size_t h = 0; h < c.hops.size(); ++h) {
            const bool last = h + 1 == c.hops.size();
            const int hop = int(h) + 1;
            // The last hop of a reached trace is the destination; one that was never
            // reached keeps a router's address.
            const uint32_t address = last && *c.pathLoss ? destination : Addr(("198.18." + std::to_string(hop) + ".1").c_str());
            const std::string answers = c.hops[h];
            for (size_t p = 0; p < answers.size(); ++p) {
                const bool answered = answers[p] == 'y';
                const kv::TraceResult r{hop, answers.find('y') == std::string::npos ? 0u : address, int32_t(p),
                                        answered ? 5 : -1, run, answered ? 5000 : -1};
                session.OnTrace(r, int32_t(answers.size()));
            }
        }
        session.OnEnd(run);
        std::vector<int> got;
        for (const kv::HopRecord& r : session.Table()) {
            const kv::HopRecord* by = session.LossNotForwarded(r);
            got.push_back(by ? by->hop : 0);
        }
        EXPECT_EQ(got, c.notForwardedBy);
        EXPECT_EQ(log.said, (std::vector<std::string>{"", c.pathLoss}));
    }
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
    // A run begun without its destination tells nothing.
    const uint32_t next = session.BeginTrace();
    session.OnEnd(next);
    EXPECT_EQ(log.said.back(), "");
}

} // namespace
} // namespace kvtest
