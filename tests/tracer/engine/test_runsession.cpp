// The run session's folding without any window: results, ends, texts and name
// answers in; rows, row notices, state and message texts and the lookups asked for
// out. Each scenario is a list of steps and what the session holds afterwards.
#include "tests/support/fakehostlookup.h"
#include "tests/support/helpers.h"
#include "tests/support/testmain.h"
#include "tracer/engine/runsession.h"

#include <arpa/inet.h>

#include <QCoreApplication>
#include <QObject>

#include <map>
#include <string>
#include <vector>

namespace kvtest {
namespace {

uint32_t A(const char* dotted) { return Addr(dotted); }

// Writes down what the session tells its listener, one word each.
class Notices : public kv::RunSessionListener {
public:
    // Kept in the order the session tells them, so the expected lists check the sequence too: the
    // row a result adds must come before a later change to it. Play empties it at each Begin step.
    std::vector<std::string> log;

    void RowsCleared() override { log.push_back("clear"); }
    void RowAdded(kv::HopTable::Position r) override { log.push_back("+" + Key(*r)); }
    void RowChanged(kv::HopTable::Position r) override { log.push_back("*" + Key(*r)); }
    void StateText(const std::string& text) override { log.push_back("state " + text); }
    void MessageText(const std::string& text) override { log.push_back("text " + text); }

    static std::string Key(const kv::HopRecord& r)
    {
        return r.hop > 0 ? std::to_string(r.hop) : kv::AddressText(r.address);
    }
};

// Each value stands for one call on the session in Play. End reports the end of a given run and
// can therefore be stale; Stop names no run and acts on the session as it is.
enum Kind { BeginTrace, BeginPing, Trace, Ping, End, Text, Name, Stop };

// The builders below fill this by position, so a field added or moved in the middle shifts their
// arguments without necessarily failing to compile. Fields a step doesn't use keep their defaults.
struct Step {
    Kind kind;
    const char* address = nullptr; // BeginPing, Trace, Ping, Name
    int hop = 0;
    int probe = 0;
    // Milliseconds; -1 means the probe got no answer.
    int time = -1;
    int age = 0;           // 1: the step belongs to the run before the current one
    const char* text = ""; // Text; Name: the name found
    int error = 0;         // Name
};

// A null address with time -1 is a probe nobody answered: it raises the sent count of the hop but
// not the received one.
Step T(int hop, const char* address, int probe, int time, int age = 0)
{
    return {Trace, address, hop, probe, time, age};
}
Step P(const char* address, int probe, int time, int age = 0) { return {Ping, address, 0, probe, time, age}; }
Step E(int age = 0) { return {End, nullptr, 0, 0, -1, age}; }
Step Say(const char* text, int age = 0) { return {Text, nullptr, 0, 0, -1, age, text}; }
// A name answer carries no run, hence the fixed age of 0. The session matches it by address alone,
// and a nonzero error with an empty name is a failed lookup.
Step N(const char* address, const char* name, int error = 0) { return {Name, address, 0, 0, -1, 0, name, error}; }
Step PingOf(const char* address) { return {BeginPing, address}; }
constexpr Step kTrace{BeginTrace};
constexpr Step kStop{Stop};

// A row: "hop address received/sent [name] {probe:time ...}", resolved names only;
// the probes' times (kept in microseconds) in the whole milliseconds the steps give.
std::string Row(const kv::RunSession& s, const kv::HopRecord& r)
{
    // Received comes before sent, so 2/3 means three probes went out and two were answered.
    std::string text = std::to_string(r.hop) + " " + kv::AddressText(r.address) + " " + std::to_string(r.received) +
                       "/" + std::to_string(r.sent);
    // A failed lookup also resolves the record, which gives an empty "[]"; a row still without an
    // answer shows no brackets at all. The expected rows rely on that difference.
    if (r.resolved)
        text += " [" + r.hostName + "]";
    text += " {";
    // A lost probe's negative time must be caught before dividing: -1 / 1000 truncates to 0 and
    // would read as an answer within 0 ms. The check for '{' leaves out the space before the first
    // pair.
    for (const auto& [probe, time] : s.Probes(r))
        text +=
            (text.back() == '{' ? "" : " ") + std::to_string(probe) + ":" + std::to_string(time < 0 ? -1 : time / 1000);
    return text + "}";
}

struct Scenario {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> rows;
    std::vector<std::string> notices; // after the last Begin step
    std::vector<const char*> asked;   // addresses whose lookup has started, in order
    // The resolver's queue, the started lookup included; the answers the steps hand
    // straight to the session do not leave it (the resolver's own completion does).
    size_t queued;
};

// Valid probe indexes are 0 to 2. The case with kProbes itself as index tests the first one past
// the slots, and -1 the one before them.
constexpr int kProbes = 3;

// Runs one scenario against a fresh session and compares all it left behind: rows, notices,
// lookups started and the length of the queue. No lookup is answered through the fake service
// here, so at most the first one starts and the rest stay queued.
void Play(const Scenario& c)
{
    SCOPED_TRACE(c.name);
    // Declared before the session, as is the lookup service, so that both outlive the session that
    // is given pointers to them.
    QObject answers;
    FakeHostLookup lookups;
    kv::RunSession session(&answers, &lookups);
    Notices notices;
    session.SetListener(&notices);
    for (const Step& s : c.steps) {
        // Read anew for every step because a Begin step changes the current run. After a second
        // kTrace, age 1 gives the id of the first, which the session must drop; this counts on ids
        // rising by one.
        const uint32_t run = session.Run() - uint32_t(s.age);
        switch (s.kind) {
        case BeginTrace:
            // Cleared before the call, not after, so that the notices of the Begin itself
            // ("clear", "state TRACE") stay in the log.
            notices.log.clear();
            session.BeginTrace();
            break;
        case BeginPing:
            notices.log.clear();
            session.BeginPing(A(s.address), kProbes);
            break;
        // Only milliseconds are given, without the microsecond figure, yet Row still reads
        // microseconds back: a step's 5 ends up as 5000 in the record and as {0:5} in the row.
        case Trace: session.OnTrace({s.hop, A(s.address), s.probe, s.time, run}, kProbes); break;
        case Ping: session.OnPing({A(s.address), s.probe, s.time, run}, kProbes); break;
        case End: session.OnEnd(run); break;
        case Text: session.OnText(run, s.text); break;
        case Name: session.OnName(A(s.address), s.text, s.error); break;
        case Stop: session.Stop(); break;
        }
    }
    std::vector<std::string> rows;
    for (const kv::HopRecord& r : session.Table())
        rows.push_back(Row(session, r));
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(notices.log, c.notices);
    // Compared as text, so that a failure prints addresses rather than numbers or pointers.
    std::vector<std::string> asked, expected;
    for (const auto& start : lookups.Starts())
        asked.push_back(kv::AddressText(start.address));
    for (const char* a : c.asked)
        expected.push_back(a);
    EXPECT_EQ(asked, expected);
    // Counts the started lookup as well: with two distinct addresses after an end, one is asked
    // and the count is 2.
    EXPECT_EQ(session.Resolver()->PendingCount(), c.queued);
}

TEST(RunSession, TraceFolding)
{
    const Scenario cases[] = {
        {"one row per hop, the first answering address wins, lookups wait for the end",
         {kTrace, T(1, "10.0.0.1", 0, 5), T(1, "10.0.0.9", 1, 7), T(2, nullptr, 0, -1), T(2, "10.0.0.2", 1, 4),
          T(2, "10.0.0.22", 2, 6)},
         {"1 10.0.0.1 2/2 {0:5 1:7}", "2 10.0.0.2 2/3 {0:-1 1:4 2:6}"},
         {"clear", "state TRACE", "+1", "*1", "+2", "*2", "*2"},
         {},
         2},
        {"the end starts the first lookup; two hops with one address ask once",
         {kTrace, T(1, "10.0.0.1", 0, 5), T(2, "10.0.0.1", 0, 6), T(3, "10.0.0.3", 0, 1), E()},
         {"1 10.0.0.1 1/1 {0:5}", "2 10.0.0.1 1/1 {0:6}", "3 10.0.0.3 1/1 {0:1}"},
         {"clear", "state TRACE", "+1", "+2", "+3", "state DONE"},
         {"10.0.0.1"},
         2},
        {"a stop starts the lookups too",
         {kTrace, T(1, "10.0.0.1", 0, 5), kStop},
         {"1 10.0.0.1 1/1 {0:5}"},
         {"clear", "state TRACE", "+1", "state STOP"},
         {"10.0.0.1"},
         1},
        {"a hop that never answered has no address and no lookup",
         {kTrace, T(1, nullptr, 0, -1), T(1, nullptr, 1, -1), E()},
         {"1 0.0.0.0 0/2 {0:-1 1:-1}"},
         {"clear", "state TRACE", "+1", "*1", "state DONE"},
         {},
         0},
        {"a probe index outside the slots is not counted",
         {kTrace, T(1, "10.0.0.1", 0, 5), T(1, "10.0.0.1", kProbes, 9), T(1, "10.0.0.1", -1, 9)},
         {"1 10.0.0.1 1/1 {0:5}"},
         {"clear", "state TRACE", "+1", "*1", "*1"},
         {},
         1},
        {"what is still on its way from the last run is dropped",
         {kTrace, T(1, "10.0.0.1", 0, 5), kTrace, T(2, "10.0.0.2", 0, 5, 1), Say("old", 1), E(1),
          T(1, "10.0.0.7", 0, 3), Say("Ignore id 1 != 2")},
         {"1 10.0.0.7 1/1 {0:3}"},
         {"clear", "state TRACE", "+1", "text Ignore id 1 != 2"},
         {},
         2}, // the queue keeps the address of the last run
        {"notes about datagrams passed over never replace how the run ended",
         {kTrace, Say("Ignore id 1 != 2"), Say("Ignore seq 3 != 4"), Say("Stopped"), Say("Ignore id 5 != 2"),
          Say("non-echo type 5 recvd"), Say("Wrote 20 bytes only \n"), Say("Ignore src 10.0.0.1 != 10.0.0.9")},
         {},
         {"clear", "state TRACE", "text Ignore id 1 != 2", "text Ignore seq 3 != 4", "text Stopped"},
         {},
         0},
        {"a socket failure ends the run's state",
         {kTrace, Say("WSASocket() failed: 1 - why. Fix: how\n"), Say("Ignore id 1 != 2")},
         {},
         {"clear", "state TRACE", "text WSASocket() failed: 1 - why. Fix: how\n", "state STOP"},
         {},
         0},
        {"name answers: a name for the first record with the address, a failure resolves it nameless",
         {kTrace, T(1, "10.0.0.1", 0, 5), T(2, "10.0.0.1", 0, 5), T(3, "10.0.0.3", 0, 5), E(), N("10.0.0.1", "gw.test"),
          N("10.0.0.3", "", 2), N("10.0.0.99", "nobody.test")},
         {"1 10.0.0.1 1/1 [gw.test] {0:5}", "2 10.0.0.1 1/1 {0:5}", "3 10.0.0.3 1/1 [] {0:5}"},
         {"clear", "state TRACE", "+1", "+2", "+3", "state DONE", "*1", "*3"},
         {"10.0.0.1"},
         2},
    };
    for (const Scenario& c : cases)
        Play(c);
}

TEST(RunSession, PingFolding)
{
    const Scenario cases[] = {
        {"one row per answering address; no reply counts on the destination",
         {PingOf("10.0.0.5"), P("10.0.0.5", 0, 3), P("10.0.0.5", 1, -1), P("10.0.0.6", 2, 8), E()},
         {"-1 10.0.0.5 1/2 {0:3 1:-1}", "-1 10.0.0.6 1/1 {2:8}"},
         {"clear", "state PING", "+10.0.0.5", "*10.0.0.5", "+10.0.0.6", "state DONE"},
         {"10.0.0.5"},
         2},
        {"a ping of a traced address reuses its row, starting its statistics again",
         {kTrace, T(1, "10.0.0.1", 0, 5), T(2, "10.0.0.2", 0, 7), E(), N("10.0.0.1", "gw.test"),
          N("10.0.0.2", "far.test"), PingOf("10.0.0.2"), P("10.0.0.2", 0, 4)},
         {"1 10.0.0.1 1/1 [gw.test] {0:5}", "2 10.0.0.2 1/1 [far.test] {0:4}"},
         {"*2", "state PING", "*2"},
         {"10.0.0.1"},
         2},
        {"in a ping another type ends the run, and its text stands",
         {PingOf("10.0.0.5"), Say("non-echo type 5 recvd"), Say("Ignore id 1 != 2"), Say("sendto failed: 1 - x")},
         {},
         {"clear", "state PING", "text non-echo type 5 recvd", "text sendto failed: 1 - x"},
         {},
         0},
        {"a ping of a new address empties the table",
         {kTrace, T(1, "10.0.0.1", 0, 5), E(), PingOf("10.0.0.9"), P("10.0.0.1", 0, 5, 1), P("10.0.0.9", 0, 2)},
         {"-1 10.0.0.9 1/1 {0:2}"},
         {"clear", "state PING", "+10.0.0.9"},
         {"10.0.0.1"},
         2},
    };
    for (const Scenario& c : cases)
        Play(c);
}

// A path change's text stays through the notes of datagrams passed over that follow it;
// the run's own last word replaces it.
TEST(RunSession, APathChangeTextStandsOverNotesOfIgnoredDatagrams)
{
    kv::RunSession session(nullptr, nullptr);
    // A fixed clock keeps whatever the session takes from wall time the same on every machine.
    session.SetWallClock([] { return int64_t(0); });
    Notices notices;
    session.SetListener(&notices);
    const uint32_t run = session.BeginWatch(kv::HostAddress(A("10.0.0.9")));
    session.OnText(run, "Ignore id 7 != 2");
    session.OnTrace(kv::TraceResult{1, A("10.0.0.1"), 0, 1, run}, kProbes);
    session.OnTrace(kv::TraceResult{1, A("10.0.0.1"), 0, 1, run, 1000, 0, 0}, kProbes);
    session.OnTrace(kv::TraceResult{1, A("10.0.0.2"), 1, 1, run, 1000, 0, 1}, kProbes);
    const std::string change = session.MessageText();
    // rfind from position 0 is a test for the beginning of the text; the rest is not pinned down,
    // and the full text is kept only to see that it stays.
    ASSERT_EQ(change.rfind("Path change at hop 1, ", 0), 0u) << change;
    session.OnText(run, "Ignore id 8 != 2");
    session.OnText(run, "Ignore dst 10.0.0.3 != 10.0.0.9");
    EXPECT_EQ(session.MessageText(), change);
    session.OnText(run, "Stopped");
    EXPECT_EQ(session.MessageText(), "Stopped");
    // A new run starts with no text standing.
    const uint32_t next = session.BeginTrace();
    session.OnText(next, "Ignore id 9 != 2");
    EXPECT_EQ(session.MessageText(), "Ignore id 9 != 2");
}

// A hop keeps what its latest answer carried (a lost probe changes none of it), and
// an unreachable answer marks the hop and tells it in a text that stands.
TEST(RunSession, AHopKeepsWhatItsLatestAnswerCarried)
{
    kv::RunSession session(nullptr, nullptr);
    const uint32_t run = session.BeginTrace(kv::HostAddress(A("10.0.0.9")));
    kv::TraceResult first{1, A("10.0.0.1"), 0, 1, run};
    // The hops back are counted from the nearest usual starting TTL at or above the reply's, the
    // first router counting as one: 64 - 64 + 1 = 1 here, and 255 - 254 + 1 = 2 for the second hop
    // below.
    first.replyTtl = 64;
    first.quotedTtl = 1;
    first.quotedTos = 0x20;
    first.extensions.labelCount = 1;
    first.extensions.labels[0] = {16001, 0, true, 1};
    session.OnTrace(first, kProbes);
    // Its TTL, TOS and label fields are left at their defaults, so copying them from a lost probe
    // would wipe what the checks below expect.
    kv::TraceResult lost{1, A("10.0.0.1"), 1, -1, run};
    session.OnTrace(lost, kProbes);
    const kv::HopRecord* hop1 = session.Table().FindByHop(1);
    ASSERT_NE(hop1, nullptr);
    EXPECT_EQ(hop1->replyTtl, 64);
    EXPECT_EQ(hop1->BackHops(), 1);
    EXPECT_EQ(hop1->quotedTtl, 1);
    EXPECT_EQ(hop1->quotedTos, 0x20);
    EXPECT_EQ(kv::MplsText(hop1->extensions), "L=16001 TC=0 S=1 TTL=1");
    EXPECT_EQ(hop1->unreachable, kv::Unreachable::None);

    kv::TraceResult ended{2, A("10.0.0.2"), 0, 2, run};
    ended.replyTtl = 254;
    ended.unreachable = kv::Unreachable::Prohibited;
    session.OnTrace(ended, kProbes);
    const kv::HopRecord* hop2 = session.Table().FindByHop(2);
    ASSERT_NE(hop2, nullptr);
    EXPECT_EQ(hop2->BackHops(), 2) << "sent with 255";
    // The second answer brought no labels; those of hop 1 must not show up on another hop.
    EXPECT_EQ(hop2->extensions.labelCount, 0);
    EXPECT_EQ(hop2->unreachable, kv::Unreachable::Prohibited);
    const std::string text = "Unreachable at hop 2: !X (administratively prohibited) from 10.0.0.2";
    EXPECT_EQ(session.MessageText(), text);
    session.OnText(run, "Ignore id 7 != 2");
    EXPECT_EQ(session.MessageText(), text);
}

// A Watch's path change forgets the old address's name and looks up the new one's,
// also when the rounds' own lookups are done and the resolver's queue is empty; a
// change while lookups are queued waits its turn.
TEST(RunSession, APathChangeLooksUpTheNewAddress)
{
    QObject answers;
    FakeHostLookup lookups;
    kv::RunSession session(&answers, &lookups);
    const uint32_t run = session.BeginWatch(A("10.0.0.9"));
    // Round -1 is the trace itself and uses probe 0; later rounds use their own number as the
    // probe. The round is set afterwards because the initializer stops at the run.
    auto result = [&](int hop, const char* from, int round) {
        kv::TraceResult r{hop, A(from), round < 0 ? 0 : round, 5, run};
        r.round = round;
        session.OnTrace(r, 1);
    };
    // Answers every lookup started and not answered yet, and what they start in turn.
    size_t answered = 0;
    const std::map<std::string, std::string> names = {{"10.0.0.1", "gw.test"},
                                                      {"10.0.0.9", "dest.test"},
                                                      {"10.0.0.7", "other.test"},
                                                      {"10.0.0.8", "third.test"},
                                                      {"10.0.0.5", "fifth.test"}};
    // The counter lives outside the lambda, so each call goes on after the last answered lookup.
    // An address absent from the map makes at() throw, which fails the test on an unexpected
    // lookup.
    auto answerAll = [&] {
        for (; answered < lookups.Starts().size(); ++answered) {
            const auto start = lookups.Starts()[answered];
            ASSERT_TRUE(lookups.Succeed(start.handle, names.at(kv::AddressText(start.address))));
            // Events posted by the answer run here, before the loop reads the size again, so a
            // lookup they start is answered in the same call.
            QCoreApplication::processEvents();
        }
    };
    auto rows = [&] {
        std::vector<std::string> out;
        for (const kv::HopRecord& r : session.Table())
            out.push_back(kv::AddressText(r.address) + (r.resolved ? " [" + r.hostName + "]" : ""));
        return out;
    };
    auto asked = [&] {
        std::vector<std::string> out;
        for (const auto& start : lookups.Starts())
            out.push_back(kv::AddressText(start.address));
        return out;
    };
    // Neither an end nor a stop is sent in this test: a Watch asks for names while it is still
    // running.
    result(1, "10.0.0.1", -1);
    result(2, "10.0.0.9", -1);
    result(1, "10.0.0.1", 0);
    result(2, "10.0.0.9", 0);
    answerAll();
    EXPECT_EQ(rows(), (std::vector<std::string>{"10.0.0.1 [gw.test]", "10.0.0.9 [dest.test]"}));
    // The next step depends on this: with nothing queued, no finishing lookup can pull the new
    // address along, so the path change has to start it by itself.
    ASSERT_EQ(session.Resolver()->PendingCount(), 0u);

    result(1, "10.0.0.7", 1); // the queue was empty
    EXPECT_EQ(rows(), (std::vector<std::string>{"10.0.0.7", "10.0.0.9 [dest.test]"}));
    EXPECT_EQ(asked(), (std::vector<std::string>{"10.0.0.1", "10.0.0.9", "10.0.0.7"}));
    answerAll();
    EXPECT_EQ(rows(), (std::vector<std::string>{"10.0.0.7 [other.test]", "10.0.0.9 [dest.test]"}));

    // Two changes in one round: the second waits for the first's answer.
    result(1, "10.0.0.5", 2);
    result(2, "10.0.0.8", 2);
    EXPECT_EQ(asked(), (std::vector<std::string>{"10.0.0.1", "10.0.0.9", "10.0.0.7", "10.0.0.5"}));
    answerAll();
    EXPECT_EQ(asked(), (std::vector<std::string>{"10.0.0.1", "10.0.0.9", "10.0.0.7", "10.0.0.5", "10.0.0.8"}));
    EXPECT_EQ(rows(), (std::vector<std::string>{"10.0.0.5 [fifth.test]", "10.0.0.8 [third.test]"}));

    // Back to an address named before: its name, without a lookup.
    result(1, "10.0.0.1", 3);
    QCoreApplication::processEvents();
    // Still the five started before; the events are run first so that a sixth would have had its
    // chance to start.
    EXPECT_EQ(asked().size(), 5u);
    EXPECT_EQ(rows(), (std::vector<std::string>{"10.0.0.1 [gw.test]", "10.0.0.8 [third.test]"}));
}

TEST(RunSession, WithoutALookupServiceNoNameIsAsked)
{
    kv::RunSession session(nullptr, nullptr);
    // BeginTrace is evaluated as an argument, so the run has begun before OnTrace is entered and
    // the result bears its id.
    session.OnTrace({1, A("10.0.0.1"), 0, 5, session.BeginTrace()}, kProbes);
    session.OnEnd(session.Run());
    EXPECT_EQ(session.Resolver(), nullptr);
    ASSERT_EQ(session.Table().Count(), 1u);
    EXPECT_FALSE(session.Table().begin()->resolved);
    // The run still ends normally: the step that would start the lookups has to cope with having
    // no resolver.
    EXPECT_EQ(session.StateText(), "DONE");
}

} // namespace
} // namespace kvtest
