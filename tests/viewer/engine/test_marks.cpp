// The mark state machine, one table of update cycles with a settable clock: what
// each cycle does to the records, what the view is told and what the log gains.
#include "tests/viewer/engine/enginefixture.h"

using namespace kv;
using namespace kvtest;

namespace {

// The first number is the state, in a numbering that is not the Linux one: by the expected texts 5
// is ESTABLISHED, 11 TIME_WAIT, 8 CLOSE_WAIT, 6 FIN_WAIT1 and 2 LISTEN. The three A rows share
// both endpoints, so giving one in place of another is a state change of one connection, not a
// close and an open.
const KernelTcpRow A_EST{5, Ip("10.0.0.1"), 1000, Ip("10.0.0.2"), 80};
const KernelTcpRow A_TW{11, Ip("10.0.0.1"), 1000, Ip("10.0.0.2"), 80};
const KernelTcpRow A_CW{8, Ip("10.0.0.1"), 1000, Ip("10.0.0.2"), 80};
// A second connection with its own endpoints, so that its marks can age while the first one
// changes state, closes and comes back.
const KernelTcpRow B_EST{5, Ip("10.0.0.1"), 1001, Ip("10.0.0.3"), 443};
const KernelTcpRow B_FW{6, Ip("10.0.0.1"), 1001, Ip("10.0.0.3"), 443};
const KernelTcpRow L{2, Ip("10.0.0.5"), 22, 0, 0};
const KernelTcpRow L2{2, Ip("10.0.0.5"), 8080, 0, 0};
const KernelUdpRow U{Ip("0.0.0.0"), 53};

// Ends in a space so that a state name can follow, and one text serves the connection in each of
// its states. The listeners' texts below already hold their state; a UDP row has neither a remote
// end nor a state.
const char* const A = "TCP 10.0.0.1:1000 10.0.0.2:80 ";
const char* const B = "TCP 10.0.0.1:1001 10.0.0.3:443 ";
const char* const LT = "TCP 10.0.0.5:22 0.0.0.0:0 LISTEN";
const char* const L2T = "TCP 10.0.0.5:8080 0.0.0.0:0 LISTEN";
const char* const UT = "UDP 0.0.0.0:53";

// Two char pointers cannot be joined with +, so the first pair goes through here and the rest is
// appended to the string it returns. A mark is two characters wide: blanks for none, "+ " for new,
// "* " for a changed state, "- " for deleted.
std::string S(const char* a, const char* b) { return std::string(a) + b; }

// A step in one running story, not a case of its own: records, marks and their times carry over
// from the step before, so moving or dropping a step changes what the later ones must expect.
struct Cycle {
    const char* what;
    int at;       // seconds after the start
    bool refresh; // false: a timer cycle
    std::vector<KernelTcpRow> tcp;
    std::vector<KernelUdpRow> udp;
    // In list order: a row that stays keeps its place through changes of mark and state, and an
    // added one goes to the end.
    std::vector<std::string> records;                // after the cycle
    // A "change" also carries the mark the row has now, so an expired mark reads as "change" and
    // three blanks. Additions and changes are told before removals: at 31 seconds B's change comes
    // first, though the UDP row removed then stood earlier in the list.
    std::vector<std::string> events;                 // told to the view
    // Each line is the mark and the row's text. A removed row gives no line, and an expired mark
    // gives a blank one in a refresh (36 seconds) but none in a timer cycle (17 seconds).
    std::vector<std::string> log;                    // lines the log gained, without time stamps
    std::function<void(ViewOptions&)> settings = {}; // changed before the cycle; then ApplySettings
};

} // namespace

// A mark goes once its age exceeds its seconds, not when it reaches them. With the fixture's
// settings the limit for new and deleted marks is 10: B, new at 6, is still marked at 16 and blank
// at 17; A, deleted at 19, is still there at 29 and removed at 30.
TEST(Marks, CyclesOfTimerAndRefresh)
{
    EngineFixture f;
    ASSERT_TRUE(f.engine.OpenLog());
    // Reading the messages here also uses them up, so the start line does not turn up among those
    // of the first cycle.
    EXPECT_EQ(f.log.NewMessages(), std::vector<std::string>{"= Log start"});
    const std::time_t start = f.clock.Now();

    // The step at 25 seconds restarts A's time: counted from its arrival at 20, the mark would be
    // 11 seconds old at 31 and gone, yet it lasts there and expires by 36. That step also shows
    // that a state change goes to the live record and leaves the deleted one with the same key
    // alone.
    const std::vector<Cycle> cycles = {
        {"first fill: no marks, blank log lines",
         0,
         true,
         {A_EST, L},
         {U},
         {S("  ", A) + "ESTABLISHED", std::string("  ") + LT, std::string("  ") + UT},
         {S("add ", A) + "ESTABLISHED", std::string("add ") + LT, std::string("add ") + UT},
         {S("  ", A) + "ESTABLISHED", std::string("  ") + LT, std::string("  ") + UT}},
        {"timer, nothing changed: nothing happens",
         5,
         false,
         {A_EST, L},
         {U},
         {S("  ", A) + "ESTABLISHED", std::string("  ") + LT, std::string("  ") + UT},
         {},
         {}},
        {"timer, a new connection",
         6,
         false,
         {A_EST, B_EST, L},
         {U},
         {S("  ", A) + "ESTABLISHED", std::string("  ") + LT, std::string("  ") + UT, S("+ ", B) + "ESTABLISHED"},
         {S("add ", B) + "ESTABLISHED"},
         {S("+ ", B) + "ESTABLISHED"}},
        {"new mark at exactly its seconds stays",
         16,
         false,
         {A_EST, B_EST, L},
         {U},
         {S("  ", A) + "ESTABLISHED", std::string("  ") + LT, std::string("  ") + UT, S("+ ", B) + "ESTABLISHED"},
         {},
         {}},
        {"new mark one second later expires, no log line in a timer cycle",
         17,
         false,
         {A_EST, B_EST, L},
         {U},
         {S("  ", A) + "ESTABLISHED", std::string("  ") + LT, std::string("  ") + UT, S("  ", B) + "ESTABLISHED"},
         {S("change   ", B) + "ESTABLISHED"},
         {}},
        {"timer, a state change",
         18,
         false,
         {A_TW, B_EST, L},
         {U},
         {S("* ", A) + "TIME_WAIT", std::string("  ") + LT, std::string("  ") + UT, S("  ", B) + "ESTABLISHED"},
         {S("change * ", A) + "TIME_WAIT"},
         {S("* ", A) + "TIME_WAIT"}},
        {"timer, the connection is gone: deleted mark",
         19,
         false,
         {B_EST, L},
         {U},
         {S("- ", A) + "TIME_WAIT", std::string("  ") + LT, std::string("  ") + UT, S("  ", B) + "ESTABLISHED"},
         {S("change - ", A) + "TIME_WAIT"},
         {S("- ", A) + "TIME_WAIT"}},
        {"the same key comes back: a new record beside its deleted twin",
         20,
         false,
         {A_EST, B_EST, L},
         {U},
         {S("- ", A) + "TIME_WAIT", std::string("  ") + LT, std::string("  ") + UT, S("  ", B) + "ESTABLISHED",
          S("+ ", A) + "ESTABLISHED"},
         {S("add ", A) + "ESTABLISHED"},
         {S("+ ", A) + "ESTABLISHED"}},
        {"a new record changing state gets the state mark with a fresh time",
         25,
         false,
         {A_CW, B_EST, L},
         {U},
         {S("- ", A) + "TIME_WAIT", std::string("  ") + LT, std::string("  ") + UT, S("  ", B) + "ESTABLISHED",
          S("* ", A) + "CLOSE_WAIT"},
         {S("change * ", A) + "CLOSE_WAIT"},
         {S("* ", A) + "CLOSE_WAIT"}},
        {"deleted mark at exactly its seconds stays",
         29,
         false,
         {A_CW, B_EST, L},
         {U},
         {S("- ", A) + "TIME_WAIT", std::string("  ") + LT, std::string("  ") + UT, S("  ", B) + "ESTABLISHED",
          S("* ", A) + "CLOSE_WAIT"},
         {},
         {}},
        {"deleted record expires: removed without a log line",
         30,
         false,
         {A_CW, B_EST, L},
         {U},
         {std::string("  ") + LT, std::string("  ") + UT, S("  ", B) + "ESTABLISHED", S("* ", A) + "CLOSE_WAIT"},
         {S("remove ", A) + "TIME_WAIT"},
         {}},
        {"refresh: a state change is still marked and logged, a vanished row goes at once",
         31,
         true,
         {A_CW, B_FW, L},
         {},
         {std::string("  ") + LT, S("* ", B) + "FIN_WAIT1", S("* ", A) + "CLOSE_WAIT"},
         {S("change * ", B) + "FIN_WAIT1", std::string("remove ") + UT},
         {S("* ", B) + "FIN_WAIT1"}},
        {"refresh: a mark that expires gives a blank line",
         36,
         true,
         {A_CW, B_FW, L},
         {},
         {std::string("  ") + LT, S("* ", B) + "FIN_WAIT1", S("  ", A) + "CLOSE_WAIT"},
         {S("change   ", A) + "CLOSE_WAIT"},
         {S("  ", A) + "CLOSE_WAIT"}},
        {"timer: a deleted row that vanishes again stays one deleted row",
         37,
         false,
         {L},
         {},
         {std::string("  ") + LT, S("- ", B) + "FIN_WAIT1", S("- ", A) + "CLOSE_WAIT"},
         {S("change - ", B) + "FIN_WAIT1", S("change - ", A) + "CLOSE_WAIT"},
         {S("- ", B) + "FIN_WAIT1", S("- ", A) + "CLOSE_WAIT"}},
        {"refresh removes deleted rows at once",
         38,
         true,
         {L},
         {U},
         {std::string("  ") + LT, std::string("  ") + UT},
         {std::string("add ") + UT, S("remove ", B) + "FIN_WAIT1", S("remove ", A) + "CLOSE_WAIT"},
         {std::string("  ") + UT}},
        {"TCP off removes every TCP row without log lines",
         39,
         true,
         {L, A_EST},
         {U},
         {std::string("  ") + UT},
         {std::string("remove ") + LT},
         {},
         [](ViewOptions& o) { o.TCP = false; }},
        {"TCP on adds them all without marks, blank lines",
         40,
         true,
         {L, A_EST},
         {U},
         {std::string("  ") + UT, S("  ", A) + "ESTABLISHED", std::string("  ") + LT},
         {S("add ", A) + "ESTABLISHED", std::string("add ") + LT},
         {S("  ", A) + "ESTABLISHED", std::string("  ") + LT},
         [](ViewOptions& o) { o.TCP = true; }},
        {"Listen off removes the listener",
         41,
         true,
         {L, A_EST},
         {U},
         {std::string("  ") + UT, S("  ", A) + "ESTABLISHED"},
         {std::string("remove ") + LT},
         {},
         [](ViewOptions& o) { o.Listen = false; }},
        {"a listener opening while Listen is off gives nothing",
         42,
         false,
         {L, L2, A_EST},
         {U},
         {std::string("  ") + UT, S("  ", A) + "ESTABLISHED"},
         {},
         {}},
        {"Listen on adds both listeners with blank lines",
         43,
         true,
         {L, L2, A_EST},
         {U},
         {std::string("  ") + UT, S("  ", A) + "ESTABLISHED", std::string("  ") + LT, std::string("  ") + L2T},
         {std::string("add ") + LT, std::string("add ") + L2T},
         {std::string("  ") + LT, std::string("  ") + L2T},
         [](ViewOptions& o) { o.Listen = true; }},
        {"UDP off in a timer cycle marks the UDP row deleted",
         44,
         false,
         {L, L2, A_EST},
         {U},
         {std::string("- ") + UT, S("  ", A) + "ESTABLISHED", std::string("  ") + LT, std::string("  ") + L2T},
         {std::string("change - ") + UT},
         {std::string("- ") + UT},
         [](ViewOptions& o) { o.UDP = false; }},
    };

    for (const Cycle& c : cycles) {
        SCOPED_TRACE(c.what);
        // Times count from the start, not from the step before, and the clock is set before the
        // update because the marks are aged against it.
        f.clock.Set(start + c.at);
        f.agent.tcp = c.tcp;
        f.agent.udp = c.udp;
        if (c.settings) {
            c.settings(f.engine.options);
            // ApplySettings runs a refresh cycle itself, so no UpdateTable follows it. In a timer
            // cycle the changed options are simply met by the next update, which is why UDP off at
            // 44 seconds leaves a row marked deleted, while TCP off at 39 removes its row at once.
            if (c.refresh)
                f.engine.ApplySettings();
            else
                f.engine.UpdateTable(false);
        } else {
            f.engine.UpdateTable(c.refresh);
        }
        // All three are compared whole and in order. Events and log lines are taken in each cycle,
        // even where none are expected, or leftovers would be counted against the next one.
        EXPECT_EQ(f.Records(), c.records);
        EXPECT_EQ(f.view.Take(), c.events);
        EXPECT_EQ(f.log.NewMessages(), c.log);
    }

    // Closing adds its end line alone, even though a row marked deleted is still in the table.
    f.engine.CloseLog();
    EXPECT_EQ(f.log.NewMessages(), std::vector<std::string>{"= Log end"});
}

// The same rule at its limit: an age of 0 does not exceed 0 seconds, an age of 1 does.
TEST(Marks, ZeroSecondsExpireInTheNextSecondOnly)
{
    EngineFixture f;
    f.engine.options.SecNew = 0;
    // Brings the zero into the list before there is a row to mark. The connection must then arrive
    // in a timer cycle, since a refresh adds rows without a mark.
    f.engine.ApplySettings(); // empty table
    f.agent.tcp = {A_EST};
    f.engine.UpdateTable(false);
    f.engine.UpdateTable(false); // same second: stays new
    EXPECT_EQ(f.Records(), std::vector<std::string>{S("+ ", A) + "ESTABLISHED"});
    f.clock.Advance(1);
    f.engine.UpdateTable(false);
    EXPECT_EQ(f.Records(), std::vector<std::string>{S("  ", A) + "ESTABLISHED"});
}

TEST(Marks, ApplySettingsCopiesTheMarkTimes)
{
    EngineFixture f;
    // Three different values, so that a time copied into the wrong field would show.
    f.engine.options.SecNew = 3;
    f.engine.options.SecSta = 4;
    f.engine.options.SecDel = 5;
    f.engine.ApplySettings();
    EXPECT_EQ(f.engine.List().secNew, 3);
    EXPECT_EQ(f.engine.List().secSta, 4);
    EXPECT_EQ(f.engine.List().secDel, 5);
}
