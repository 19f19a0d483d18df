// The tracer session without any window: runs on its worker (as the window drives
// it) and on the calling thread (as the report does), on scripted sockets and a
// simulated clock; what its listener hears and what its table holds afterwards.
#include "tests/support/icmpfake.h"
#include "tests/support/testmain.h"
#include "tests/support/waits.h"
#include "tracer/engine/tracersession.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kvtest {
namespace {

constexpr int kProbes = 2;
constexpr int kHops = 3;

// What the listener heard: the state texts in order, the message and path loss
// texts last told, and how many rows were added.
class Heard : public kv::RunSessionListener {
public:
    std::vector<std::string> states;
    std::string message, pathLoss;
    int added = 0;

    void RowsCleared() override { added = 0; }
    void RowAdded(kv::HopTable::Position) override { ++added; }
    void StateText(const std::string& text) override { states.push_back(text); }
    void MessageText(const std::string& text) override { message = text; }
    void PathLoss(const std::string& text) override { pathLoss = text; }
};

std::string Router(int hop, int round)
{
    // Hop 2 answers from another router from the Watch's second round on.
    if (hop == 2 && round >= 1)
        return "198.18.2.2";
    return "198.18.1." + std::to_string(hop);
}

struct Case {
    const char* name;
    kv::RunMode mode;
    bool onWorker;                    // else on the calling thread, as the report runs
    int rounds;                       // a Watch on the calling thread: its rounds
    std::vector<std::string> rows;    // "hop address received/sent"
    std::vector<std::string> states;  // the state texts told, in order
    const char* message;              // the last message text begins so ("": anything)
    std::vector<std::string> changes; // per hop with changes: "hop from>to"
};

class Fixture {
public:
    explicit Fixture(const Case& c) : m_case(c)
    {
        session.SetListener(&heard);
        session.Session().SetWallClock([] { return int64_t(0); });
        kv::ProbeEngine& e = session.Engine();
        e.Settings().Probes = kProbes;
        e.Settings().Timeout = 1000;
        e.Settings().MaxTTL = 30;
        e.Watch().Interval = 1000;
        e.SetMicroClock([this] { return clock.NowUs(); });
        session.SetSocketFactory([this] {
            m_sockets.push_back(
                std::make_unique<ScriptedSocket>(clock, [this](ScriptedSocket& s, const Sent& p) { Answer(s, p); }));
            return std::unique_ptr<kv::IcmpTransport>(std::make_unique<SocketProxy>(*m_sockets.back()));
        });
    }
    // The worker ends before the sockets it uses.
    ~Fixture() { session.Engine().Shutdown(); }

    SimClock clock;
    Heard heard;
    kv::TracerSession session{nullptr};

private:
    void Answer(ScriptedSocket& s, const Sent& p)
    {
        if (m_case.mode == kv::ModePing) {
            s.At(3, EchoReply(kScriptDestination, p.identifier, p.sendTime, p.sequence));
            return;
        }
        const int n = m_probesAt[p.ttl]++;
        const int round = n < kProbes ? -1 : n - kProbes;
        if (p.ttl >= kHops)
            s.At(5, EchoReply(kScriptDestination, p.identifier, p.sendTime, p.sequence));
        else
            s.At(uint32_t(p.ttl), IcmpError(11, Ip(Router(p.ttl, round).c_str()), p.identifier, p.sequence));
    }

    const Case& m_case;
    std::map<int, int> m_probesAt; // per TTL: how many went out (the worker's only)
    std::vector<std::unique_ptr<ScriptedSocket>> m_sockets;
};

// Runs the case and checks what the listener heard and what the table holds.
void Check(const Case& c)
{
    SCOPED_TRACE(c.name);
    Fixture f(c);
    kv::TracerSession& s = f.session;
    const kv::HostAddress destination(kScriptDestination);
    if (!c.onWorker) {
        EXPECT_EQ(s.RunHere(destination, c.mode, c.rounds), 0);
        EXPECT_EQ(s.Session().RoundsSeen(), c.rounds);
    } else {
        ASSERT_TRUE(s.Start());
        if (c.mode == kv::ModePing)
            s.Ping(destination);
        else if (c.mode == kv::ModeWatch)
            s.Watch(destination);
        else
            s.Trace(destination);
        // Until the run's last state and message texts are told; a Watch is
        // stopped once its path change was told, and its last word is "Stopped".
        bool stopped = false;
        ASSERT_TRUE(PumpEventsUntil(
            [&] {
                if (c.mode == kv::ModeWatch && !stopped && f.heard.message.rfind("Path change at hop 2", 0) == 0) {
                    s.Stop();
                    stopped = true;
                }
                return !f.heard.states.empty() && f.heard.states.back() == c.states.back() &&
                       f.heard.message.rfind(c.message, 0) == 0 && (c.mode != kv::ModeWatch || stopped);
            },
            20000));
        ASSERT_TRUE(PumpEventsUntil([&] { return !s.IsRunning(); }, 20000));
    }
    EXPECT_EQ(f.heard.states, c.states);
    EXPECT_EQ(f.heard.message.rfind(c.message, 0), 0u) << f.heard.message;
    std::vector<std::string> rows, changes;
    for (const kv::HopRecord& r : s.Session().Table()) {
        rows.push_back(std::to_string(r.hop) + " " + kv::AddressText(r.address) + " " + std::to_string(r.received) +
                       "/" + std::to_string(r.sent));
        for (const kv::PathChange& ch : r.changes)
            changes.push_back(std::to_string(r.hop) + " " + kv::AddressText(ch.from) + ">" + kv::AddressText(ch.to));
    }
    EXPECT_EQ(f.heard.added, int(rows.size()));
    if (!c.rows.empty()) {
        EXPECT_EQ(rows, c.rows);
    } else {
        EXPECT_EQ(rows.size(), size_t(kHops));
    }
    EXPECT_EQ(changes, c.changes);
    // The end of a run on the worker tells the path's loss; a run on the calling
    // thread ends with its return.
    if (c.mode == kv::ModeTrace && c.onWorker) {
        EXPECT_EQ(f.heard.pathLoss.rfind("Path loss to 198.18.9.9", 0), 0u) << f.heard.pathLoss;
    }
}

// As the window drives it. Qt's event queue is not built for ThreadSanitizer: the
// worker's posts to it look like races there, so these cases run in the other builds.
TEST(TracerSession, RunsOnTheWorker)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "Qt's event queue is not instrumented for ThreadSanitizer";
#endif
    const Case cases[] = {
        {"a trace: a row per hop, DONE and the path's loss",
         kv::ModeTrace,
         true,
         0,
         {"1 198.18.1.1 2/2", "2 198.18.1.2 2/2", "3 198.18.9.9 2/2"},
         {"TRACE", "DONE"},
         "",
         {}},
        {"a ping: one row of the destination's replies",
         kv::ModePing,
         true,
         0,
         {"-1 198.18.9.9 2/2"},
         {"PING", "DONE"},
         "",
         {}},
        {"a Watch: the trace, its rounds and the path change at hop 2, until Stop",
         kv::ModeWatch,
         true,
         0,
         {},
         {"TRACE", "WATCH", "STOP"},
         "Stopped",
         {"2 198.18.1.2>198.18.2.2"}},
    };
    for (const Case& c : cases)
        Check(c);
}

// What a worker posts reaches the listener in the order it was posted: the results
// that travel together in one event, and a text between them in its place.
TEST(TracerSession, PostedResultsAndTextsArriveInTheOrderPosted)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "Qt's event queue is not instrumented for ThreadSanitizer";
#endif
    struct Order : kv::RunSessionListener {
        std::vector<std::string> told;
        void RowAdded(kv::HopTable::Position record) override { told.push_back("row " + std::to_string(record->hop)); }
        void MessageText(const std::string& text) override { told.push_back("text " + text); }
    } order;
    kv::TracerSession session(nullptr);
    session.SetListener(&order);
    const uint32_t run = session.Session().BeginTrace(kv::HostAddress(kScriptDestination));
    order.told.clear();
    std::thread worker([&session, run] {
        auto answer = [&session, run](int hop) {
            kv::TraceResult r{hop, kv::HostAddress(Ip(("198.18.1." + std::to_string(hop)).c_str())), 0, 1, run, 1000};
            session.OnTraceResult(&r, run);
        };
        answer(1);
        answer(2);
        session.OnMessage("Halfway there", run);
        answer(3);
    });
    worker.join();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(order.told, (std::vector<std::string>{"row 1", "row 2", "text Halfway there", "row 3"}));
}

// As the report runs it: on the calling thread, its results folded in at once.
TEST(TracerSession, RunsOnTheCallingThread)
{
    const Case cases[] = {
        {"a trace",
         kv::ModeTrace,
         false,
         0,
         {"1 198.18.1.1 2/2", "2 198.18.1.2 2/2", "3 198.18.9.9 2/2"},
         {"TRACE"},
         "",
         {}},
        {"a Watch of three rounds with the path change at hop 2",
         kv::ModeWatch,
         false,
         3,
         {"1 198.18.1.1 5/5", "2 198.18.2.2 5/5", "3 198.18.9.9 5/5"},
         {"TRACE", "WATCH"},
         "Path change at hop 2",
         {"2 198.18.1.2>198.18.2.2"}},
    };
    for (const Case& c : cases)
        Check(c);
}

// The copy text of records follows the session's copy format, with precise times on request.
TEST(TracerSession, CopyTextUsesTheCopyFormat)
{
    const Case trace{"", kv::ModeTrace, false, 0, {}, {}, "", {}};
    Fixture f(trace);
    ASSERT_EQ(f.session.RunHere(kv::HostAddress(kScriptDestination), kv::ModeTrace), 0);
    std::vector<const kv::HopRecord*> records;
    for (const kv::HopRecord& r : f.session.Session().Table())
        records.push_back(&r);
    f.session.CopyFormat() = "%o %i;";
    EXPECT_EQ(f.session.CopyText(records, false), "1 198.18.1.1;2 198.18.1.2;3 198.18.9.9;");
    f.session.CopyFormat() = "%t|";
    EXPECT_EQ(f.session.CopyText({records[0]}, false), "1|");
    EXPECT_EQ(f.session.CopyText({records[0]}, true), "1.00|");
}

// A literal is resolved at once on the calling thread; a name on a thread of its own,
// one at a time, its answer handed back on the session's thread. Each with the family
// in force when it was asked.
TEST(TracerSession, DestinationLiteralsAtOnceNamesOnALookupThread)
{
    kv::TracerSession session(nullptr);
    session.SetOnlyFamily(4);
    const std::thread::id home = std::this_thread::get_id();
    std::atomic<bool> hookAtHome{false};
    std::atomic<kv::AddressChoice> choice{kv::AddressChoice::Auto};
    auto gate = std::make_shared<WaitGate>();
    const kv::TracerSession::Resolve resolve = [&, gate](const std::string& text, kv::AddressChoice c,
                                                         kv::HostAddress& out) {
        hookAtHome = std::this_thread::get_id() == home;
        choice = c;
        if (text == "slow.test")
            gate->Pass();
        out = kv::HostAddress(Ip("198.18.7.7"));
        return true;
    };
    int answers = 0;
    bool answerAtHome = false;
    auto done = [&](bool ok, const kv::HostAddress& d) {
        EXPECT_TRUE(ok);
        EXPECT_EQ(d, kv::HostAddress(Ip("198.18.7.7")));
        answerAtHome = std::this_thread::get_id() == home;
        ++answers;
    };

    ASSERT_TRUE(session.ResolveDestination("198.18.7.7", resolve, done));
    EXPECT_EQ(answers, 1);
    EXPECT_TRUE(hookAtHome);
    EXPECT_EQ(choice, kv::AddressChoice::OnlyV4);
    EXPECT_FALSE(session.ResolvingDestination());

    session.SetOnlyFamily(0);
    session.SetPreferIpv6(true);
    ASSERT_TRUE(session.ResolveDestination("slow.test", resolve, done));
    EXPECT_TRUE(session.ResolvingDestination());
    EXPECT_FALSE(session.ResolveDestination("other.test", resolve, done)); // one at a time
    gate->Open();
    ASSERT_TRUE(PumpEventsUntil([&] { return answers == 2; }, 20000));
    EXPECT_FALSE(hookAtHome);
    EXPECT_TRUE(answerAtHome);
    EXPECT_EQ(choice, kv::AddressChoice::PreferV6);
    EXPECT_FALSE(session.ResolvingDestination());
    ASSERT_TRUE(PumpEventsUntil([] { return kv::DestinationLookup::RunningThreads() == 0; }, 20000));
}

} // namespace
} // namespace kvtest
