// A connection session without a widget: its update cycles, names and owners reach
// the view that registered as the receiver of the row changes, in the order a list
// view draws them, and a view that left hears nothing more. Each scenario step
// gives the table of one reading (or an answer that arrives between readings) and
// what the view is told.
#include "tests/support/fakehostlookup.h"
#include "tests/support/viewer/memoryagent.h"
#include "viewer/engine/conncolumns.h"
#include "viewer/engine/connsession.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <arpa/inet.h>

#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

using namespace kv;

namespace {

uint32_t Addr(const char* text) { return inet_addr(text); }

// Records what the session tells it, one line per notice.
class RecordingView : public ConnListOwner {
public:
    std::vector<std::string> events;
    void ItemAdded(CConnItem& item) override { events.push_back("added " + item.GetLogText()); }
    void ItemRemoved(CConnItem& item) override { events.push_back("removed " + item.GetLogText()); }
    void ItemChanged(CConnItem& item) override
    {
        events.push_back("changed " + std::to_string(item.mark) + " " + item.GetLogText());
    }
    void ItemNamed(CConnItem& item) override { events.push_back("named " + item.GetLogText()); }
};

// The records as "mark remote-cell process-cell".
std::vector<std::string> Records(ConnSession& session)
{
    std::vector<std::string> out;
    for (const CConnItem& item : session.List().Items())
        out.push_back(std::to_string(item.mark) + " " + CellText(true, item, COL_REMOTE) + " " +
                      CellText(true, item, COL_PROCESS));
    return out;
}

const char* kWeb = "TCP 10.0.0.5:1042 10.0.0.1:80 ESTABLISHED";
const char* kWebClosing = "TCP 10.0.0.5:1042 10.0.0.1:80 CLOSE_WAIT";
const char* kListen = "TCP 10.0.0.5:22 0.0.0.0:0 LISTEN";

struct Step {
    const char* what;
    // Changes the world before the step: the table, a name answered, an owner found.
    std::function<void(MemoryAgent&, kvtest::FakeHostLookup&, ConnSession&)> act;
    bool cycle;  // an update cycle runs (else only the event loop)
    int advance; // seconds the clock moves first
    std::vector<std::string> events;
    std::vector<std::string> records;
};

TEST(ConnSession, AnUpdateCycleTellsTheViewOfAddsStatesRemovalsNamesAndOwners)
{
    ManualConnClock clock(1000000);
    MemoryAgent agent;
    kvtest::FakeHostLookup lookups;
    ViewerEnv env;
    env.clock = &clock;
    env.agent = &agent;
    env.lookup = &lookups;
    ConnSession session(env);
    RecordingView view;
    session.SetView(&view);
    session.Options().Resolve = true;
    session.Options().IPv4 = true;
    ASSERT_TRUE(session.Start());
    // Every lookup answered as it starts (one runs at a time): this host's address,
    // then the peer's.
    auto answerNames = [](MemoryAgent&, kvtest::FakeHostLookup& l, ConnSession&) {
        for (int i = 0; i < 4 && !l.Outstanding().empty(); ++i) {
            const auto* s = l.Find(l.Outstanding().front());
            ASSERT_TRUE(l.Succeed(s->handle, s->address == Addr("10.0.0.1") ? "web.example" : "me.example"));
            QCoreApplication::processEvents();
        }
        EXPECT_TRUE(l.Outstanding().empty());
    };
    auto ownerFound = [](MemoryAgent&, kvtest::FakeHostLookup&, ConnSession& s) {
        CConnItem* item =
            s.List().FindLiveRecord(SocketKey{IPPROTO_TCP, {Addr("10.0.0.5"), 1042}, {Addr("10.0.0.1"), 80}});
        ASSERT_NE(item, nullptr);
        item->extra.Make().inode = 4711;
        OwnerAnswer a;
        a.query = {4711, 0, SocketKey{IPPROTO_TCP, {Addr("10.0.0.5"), 1042}, {Addr("10.0.0.1"), 80}}};
        a.state = OwnerState::Found;
        a.pid = 321;
        a.program = "curl";
        s.Engine().Extras().ApplyOwners({a});
    };

    const std::vector<Step> steps = {
        {"the first reading adds every row",
         [](MemoryAgent& a, kvtest::FakeHostLookup&, ConnSession&) {
             a.tcp = {{5, Addr("10.0.0.5"), 1042, Addr("10.0.0.1"), 80}, {2, Addr("10.0.0.5"), 22, 0, 0}};
         },
         true,
         0,
         {std::string("added ") + kListen, std::string("added ") + kWeb},
         {"1 * ", "1 10.0.0.1 "}},
        {"names that arrive between readings",
         answerNames,
         false,
         0,
         {std::string("named ") + kListen, std::string("named ") + kWeb, std::string("named ") + kWeb},
         {"1 * ", "1 web.example "}},
        {"an owner found", ownerFound, false, 0, {std::string("named ") + kWeb}, {"1 * ", "1 web.example curl (321)"}},
        {"a state changes",
         [](MemoryAgent& a, kvtest::FakeHostLookup&, ConnSession&) { a.tcp[0].state = 8; },
         true,
         1,
         {std::string("changed 2 ") + kWebClosing},
         {"1 * ", "2 web.example curl (321)"}},
        {"a row vanishes: marked deleted",
         [](MemoryAgent& a, kvtest::FakeHostLookup&, ConnSession&) { a.tcp.pop_back(); },
         true,
         1,
         {std::string("changed 3 ") + kListen},
         {"3 * ", "2 web.example curl (321)"}},
        {"the marks expire, the vanished row goes",
         nullptr,
         true,
         11,
         {std::string("removed ") + kListen, std::string("changed 0 ") + kWebClosing},
         {"0 web.example curl (321)"}},
        {"a reading without changes tells nothing", nullptr, true, 1, {}, {"0 web.example curl (321)"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        view.events.clear();
        clock.Advance(step.advance);
        if (step.act)
            step.act(agent, lookups, session);
        if (step.cycle)
            session.UpdateTable(false);
        QCoreApplication::processEvents();
        EXPECT_EQ(view.events, step.events);
        EXPECT_EQ(Records(session), step.records);
    }

    // A view that left is told nothing, though the session reads on.
    session.SetView(nullptr);
    view.events.clear();
    agent.tcp.clear();
    session.UpdateTable(false);
    QCoreApplication::processEvents();
    EXPECT_TRUE(view.events.empty());
    EXPECT_EQ(Records(session), (std::vector<std::string>{"3 web.example curl (321)"}));
}

// Another host's table read on the session's own thread, only when asked.
class CountingSource : public RemoteTableSource {
public:
    std::vector<KernelTcpRow> rows;
    int readings = 0;
    std::thread::id readOn;
    std::string Label() const override { return "host 192.0.2.7:161"; }

protected:
    bool FetchRows(KernelRows out, std::string&) override
    {
        if (TableOf(out) != KernelTable::Tcp)
            return true;
        ++readings;
        readOn = std::this_thread::get_id();
        *std::get<std::vector<KernelTcpRow>*>(out) = rows;
        return true;
    }
};

// The set-up of a front end without a window: several names asked at once, none at
// all for a numeric listing, and a source read in place instead of by a reader thread.
TEST(ConnSession, ASetupWithoutAWindowAsksNamesAsToldAndReadsItsSourceInPlace)
{
    struct Case {
        const char* what;
        bool names;
        size_t parallel;
        size_t lookupsAtOnce; // started before any answer
        const char* remoteCell;
    };
    const Case cases[] = {
        {"names, two at once", true, 2, 2, "10.0.0.1"},
        {"names, one at a time", true, 1, 1, "10.0.0.1"},
        {"a numeric listing asks none", false, 2, 0, "10.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ManualConnClock clock(1000000);
        kvtest::FakeHostLookup lookups;
        ViewerEnv env;
        env.clock = &clock;
        env.lookup = &lookups;
        SessionSetup setup;
        setup.names = c.names;
        setup.parallelNames = c.parallel;
        setup.ownersOffThread = false;
        setup.watchEndedAtStart = false;
        ConnSession session(env, setup);
        auto source = std::make_unique<CountingSource>();
        CountingSource& counting = *source;
        counting.rows = {{5, Addr("10.0.0.5"), 1042, Addr("10.0.0.1"), 80}};
        ASSERT_TRUE(session.Start(std::move(source)));
        EXPECT_EQ(session.SourceHere(), &counting);
        EXPECT_EQ(session.Remote(), nullptr); // no reader thread
        EXPECT_FALSE(session.Engine().Extras().WatchingEnded());
        EXPECT_EQ(counting.readings, 0); // nothing read before it is asked
        ASSERT_TRUE(session.ReadHere());
        EXPECT_EQ(counting.readings, 1);
        EXPECT_EQ(counting.readOn, std::this_thread::get_id());
        session.ApplySettings();
        ASSERT_EQ(session.List().Items().size(), 1u);
        EXPECT_EQ(CellText(true, session.List().Items().front(), COL_REMOTE), c.remoteCell);
        EXPECT_EQ(lookups.Outstanding().size(), c.lookupsAtOnce);
        EXPECT_EQ(session.PendingNames(), c.names ? 2u : 0u);
        // The last answer is told: a front end waiting for names stops waiting.
        int answered = 0;
        QObject::connect(&session, &ConnSession::NameAnswered, [&] { ++answered; });
        for (int i = 0; i < 4 && !lookups.Outstanding().empty(); ++i) {
            ASSERT_TRUE(lookups.Succeed(lookups.Outstanding().front(), "web.example"));
            QCoreApplication::processEvents();
        }
        EXPECT_EQ(answered, c.names ? 2 : 0);
        EXPECT_EQ(session.PendingNames(), 0u);
    }
}

} // namespace
