// Record texts, state names, names arriving from the resolver, and the view
// options in the settings store.
#include "common/platform/settingsstore.h"
#include "tests/support/fakehostlookup.h"
#include "tests/viewer/engine/enginefixture.h"
#include "viewer/engine/viewoptions.h"

#include "common/nameresolver.h"
#include "common/platform/exepath.h"

#include <QObject>
#include <QSettings>

#include <map>

using namespace kv;
using namespace kvtest;

TEST(ConnItem, StateNamesAndLogTexts)
{
    const std::pair<uint32_t, const char*> names[] = {
        {0, "0"},           {1, "CLOSED"},     {2, "LISTEN"},      {3, "SYN_SENT"},   {4, "SYN_RECEIVED"},
        {5, "ESTABLISHED"}, {6, "FIN_WAIT1"},  {7, "FIN_WAIT2"},   {8, "CLOSE_WAIT"}, {9, "LAST_ACK"},
        {10, "CLOSING"},    {11, "TIME_WAIT"}, {12, "DELETE_TCB"}, {13, "13"},        {4294967295u, "4294967295"},
    };
    for (const auto& [state, text] : names)
        EXPECT_STREQ(TcpStateName(state), text);

    CConnItem tcp;
    tcp.localAddr = Ip("192.168.1.5");
    tcp.localPort = 1042;
    tcp.remoteAddr = Ip("10.0.0.1");
    tcp.remotePort = 80;
    tcp.state = 5;
    tcp.localName = "host.example"; // names never reach the log text
    EXPECT_EQ(tcp.GetLogText(), "TCP 192.168.1.5:1042 10.0.0.1:80 ESTABLISHED");
    tcp.state = 99;
    EXPECT_EQ(tcp.GetLogText(), "TCP 192.168.1.5:1042 10.0.0.1:80 99");
    CConnItem udp;
    udp.protocol = PROTO_UDP;
    udp.localPort = 137;
    EXPECT_EQ(udp.GetLogText(), "UDP 0.0.0.0:137");
}

namespace {

// The list view's window: the context of the resolver's answers.
class Window : public QObject {
public:
    // Set in SetUp, and it has to be set before events are processed, because the resolver's
    // callback dereferences it without a check.
    ConnEngine* engine = nullptr;
};

// Member order matters: the resolver is given the window and the lookups, so it is declared after
// them and destroyed before them.
struct Names : ::testing::Test {
    EngineFixture f;
    FakeHostLookup lookups;
    Window window;
    NameResolver resolver{&window, [this](const HostAnswer& a) { window.engine->OnNameAnswer(a); }, true, lookups};
    void SetUp() override
    {
        window.engine = &f.engine;
        f.engine.SetResolver(&resolver);
        ASSERT_TRUE(f.engine.OpenLog());
        // Takes the "= Log start" line out of the way, so that the tests read only what the
        // answers write.
        f.log.NewMessages();
    }
    // Finishes the outstanding lookup for address and delivers it.
    void Answer(const char* address, const char* name, int error = 0)
    {
        // An address may have been looked up before, so a match on the address alone is not
        // enough: the handle must still be outstanding.
        for (const auto& s : lookups.Starts()) {
            if (s.address == Ip(address) && lookups.IsOutstanding(s.handle)) {
                if (name)
                    lookups.Succeed(s.handle, name);
                else
                    lookups.Fail(s.handle, error);
                // The answer reaches the engine through the window's event loop. Without this call
                // the checks after Answer would run before the records and the log had changed.
                QCoreApplication::processEvents();
                return;
            }
        }
        ADD_FAILURE() << "no lookup outstanding for " << address;
    }
    // A "!" follows a resolved side and a "?" one still waiting, so "! ?" means a local side that
    // was resolved without a name and a remote side with no answer yet.
    std::string Sides(const CConnItem& i) const
    {
        return i.localName + (i.localResolved ? "!" : "?") + " " + i.remoteName + (i.remoteResolved ? "!" : "?");
    }
    std::vector<std::string> AllSides() const
    {
        std::vector<std::string> out;
        for (const CConnItem& i : f.engine.List().Items())
            out.push_back(Sides(i));
        return out;
    }
};

} // namespace

TEST_F(Names, AnswersFillEveryRecordWithTheAddressOnceAndAreLogged)
{
    f.agent.tcp = {
        {5, Ip("10.0.0.1"), 1000, Ip("10.0.0.2"), 80},
        {5, Ip("10.0.0.1"), 1001, Ip("10.0.0.3"), 80},
        {5, Ip("10.0.0.4"), 7, Ip("10.0.0.4"), 8}, // both sides the same address
        {2, Ip("0.0.0.0"), 22, 0, 0},              // zero addresses are not looked up
    };
    f.agent.udp = {{Ip("10.0.0.1"), 53}};
    f.engine.UpdateTable(true);
    f.view.Take();
    f.log.NewMessages();

    // One lookup at a time, each address once, in the order rows asked.
    Answer("10.0.0.1", "local.example");
    EXPECT_EQ(f.log.NewMessages(), std::vector<std::string>{"# 10.0.0.1 = local.example"});
    EXPECT_EQ(f.view.Take(),
              (std::vector<std::string>{"named TCP 10.0.0.1:1000 10.0.0.2:80 ESTABLISHED",
                                        "named TCP 10.0.0.1:1001 10.0.0.3:80 ESTABLISHED", "named UDP 10.0.0.1:53"}));
    Answer("10.0.0.2", nullptr, 2); // a failed lookup: resolved, no name, no redraw
    EXPECT_EQ(f.log.NewMessages(), std::vector<std::string>{"# 10.0.0.2 Resolve failed (code=2)"});
    EXPECT_TRUE(f.view.Take().empty());
    Answer("10.0.0.3", "far.example");
    Answer("10.0.0.4", "self.example");
    EXPECT_EQ(f.view.Take().size(), 2u);
    f.log.NewMessages();
    EXPECT_EQ(AllSides(), (std::vector<std::string>{"? ?", "local.example! !", "local.example! far.example!",
                                                    "self.example! self.example!", "local.example! ?"}));

    // A new row whose address is cached takes the name at once, with no lookup.
    const size_t started = lookups.Starts().size();
    f.agent.tcp.push_back({5, Ip("10.0.0.1"), 2000, Ip("10.0.0.3"), 443});
    f.engine.UpdateTable(false);
    EXPECT_EQ(lookups.Starts().size(), started);
    const CConnItem& added = f.engine.List().Items().back();
    EXPECT_EQ(Sides(added), "local.example! far.example!");

    // An answer that no record is waiting for changes nothing.
    f.engine.List().OnNameResolved(Ip("10.9.9.9"), "nobody.example");
    EXPECT_TRUE(f.view.Take().size() == 1u); // only the ItemAdded above
    // A side already resolved keeps its name.
    f.engine.List().OnNameResolved(Ip("10.0.0.1"), "other.example");
    EXPECT_EQ(Sides(added), "local.example! far.example!");
}

TEST_F(Names, ANameThatIsNotAHostNameNeverReachesTheLogOrTheRecords)
{
    f.agent.tcp = {{5, Ip("10.0.0.1"), 1000, Ip("10.0.0.2"), 80}};
    f.engine.UpdateTable(true);
    f.log.NewMessages();
    // Written as it is, the line break would split this answer into two log lines, the second
    // looking like an end line. The whole name is refused and logged as a failure instead.
    Answer("10.0.0.1", "evil\n12/22/26 = Log end");
    EXPECT_EQ(f.log.NewMessages(), std::vector<std::string>{"# 10.0.0.1 Resolve failed (code=1001)"});
    EXPECT_EQ(Sides(f.engine.List().Items().front()), "! ?");
}

namespace {

// Short connections from one local address to many peers, a new set each timer
// cycle, more peers with names than the resolver's cache holds.
struct Churn : Names {
    static constexpr uint32_t kPeers = 120;
    static std::string Peer(uint32_t i)
    {
        return "10.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
    }
    static std::string NameOf(const std::string& address)
    {
        if (address == "10.2.0.1")
            return ""; // this peer has no name
        return address == "10.0.0.1" ? "local.example" : "p" + address + ".example";
    }
    // One timer cycle whose rows are a new connection to each of peers (the last
    // cycle's vanish), then every lookup it started answered, one after another.
    void Cycle(const std::vector<std::string>& peers)
    {
        f.agent.tcp.clear();
        ++m_port;
        for (const std::string& p : peers)
            f.agent.tcp.push_back({5, Ip("10.0.0.1"), m_port, Ip(p.c_str()), 80});
        f.engine.UpdateTable(false);
        while (!lookups.Outstanding().empty()) {
            const uintptr_t handle = lookups.Outstanding().front();
            const std::string name = NameOf(AddressText(lookups.Find(handle)->address));
            if (name.empty())
                lookups.Fail(handle, 2);
            else
                lookups.Succeed(handle, name);
            QCoreApplication::processEvents();
        }
        for (const std::string& m : f.log.NewMessages()) // read at the cycle's time
            if (m.rfind("# ", 0) == 0)
                ++m_lines[m];
        f.clock.Advance(1);
    }
    std::vector<std::string> AllPeers() const
    {
        std::vector<std::string> all{"10.2.0.1"};
        for (uint32_t i = 0; i < kPeers; ++i)
            all.push_back(Peer(i));
        return all;
    }
    // Lookups started since the last call, by address.
    std::map<std::string, int> NewStarts()
    {
        std::map<std::string, int> started;
        for (size_t i = m_starts; i < lookups.Starts().size(); ++i)
            ++started[AddressText(lookups.Starts()[i].address)];
        m_starts = lookups.Starts().size();
        return started;
    }
    // The "#" lines logged since the last call, by text.
    std::map<std::string, int> NewNameLines()
    {
        std::map<std::string, int> lines;
        lines.swap(m_lines);
        return lines;
    }
    // Every record's sides as its addresses' answers say.
    void ExpectEveryRecordNamed()
    {
        for (const CConnItem& i : f.engine.List().Items()) {
            EXPECT_EQ(Sides(i), "local.example! " + NameOf(AddressText(i.RemoteAddress())) + "!") << i.GetLogText();
        }
    }
    uint32_t m_port = 40000;
    size_t m_starts = 0;
    std::map<std::string, int> m_lines;
};

} // namespace

TEST_F(Churn, AnAddressRowsStillShowIsAskedForAndLoggedOnceThenAgainOnceItsRowsAreGone)
{
    // Six cycles of new connections to the same peers: the vanished ones of the last
    // cycles are still shown (deleted marks last 10 s), so each address is asked for
    // once and its line logged once, a failed one included.
    std::map<std::string, int> once{{"10.0.0.1", 1}};
    std::map<std::string, int> lines{{"# 10.0.0.1 = local.example", 1}, {"# 10.2.0.1 Resolve failed (code=2)", 1}};
    for (const std::string& p : AllPeers()) {
        once[p] = 1;
        if (p != "10.2.0.1")
            lines["# " + p + " = " + NameOf(p)] = 1;
    }
    for (int cycle = 0; cycle < 6; ++cycle)
        Cycle(AllPeers());
    EXPECT_EQ(NewStarts(), once);
    EXPECT_EQ(NewNameLines(), lines);
    EXPECT_EQ(f.engine.List().Count(), 6 * AllPeers().size());
    ExpectEveryRecordNamed();

    // Every row gone; then rows to the first and the last peer return. The last
    // peer's name is still in the resolver's cache (the last 100 names found): taken
    // from it without a lookup or a line. The first peer's and the local address's
    // were pushed out of it: asked for and logged again, once.
    for (int cycle = 0; cycle < 12; ++cycle)
        Cycle({});
    ASSERT_EQ(f.engine.List().Count(), 0u);
    NewStarts();
    NewNameLines();
    const std::string first = Peer(0), last = Peer(kPeers - 1);
    for (int cycle = 0; cycle < 3; ++cycle)
        Cycle({first, last});
    EXPECT_EQ(NewStarts(), (std::map<std::string, int>{{"10.0.0.1", 1}, {first, 1}}));
    EXPECT_EQ(NewNameLines(), (std::map<std::string, int>{{"# 10.0.0.1 = local.example", 1},
                                                          {"# " + first + " = " + NameOf(first), 1}}));
    ExpectEveryRecordNamed();
}

TEST(ViewOptions, DefaultsRoundTripAndStoredForms)
{
    const std::string app = UniqueName("PortlumeT");
    {
        // The block ends this store's life before the file is opened again, so the later checks
        // read what was saved and not this object's state.
        SettingsStore store(app);
        const ViewOptions o = LoadViewOptions(store);
        EXPECT_TRUE(o.TCP && o.UDP && o.Resolve && o.Listen);
        EXPECT_FALSE(o.Log);
        EXPECT_FALSE(o.Continue);
        EXPECT_EQ(o.SecNew, 30);
        EXPECT_EQ(o.SecSta, 30);
        EXPECT_EQ(o.SecDel, 30);
        EXPECT_EQ(o.SecTimer, 5);
        EXPECT_EQ(o.LogFile, ProgramFilePath(kViewerApplication, "log.txt"));
        // Trace and ping share one default program and differ only in their parameter, -t or -p.
        EXPECT_EQ(o.ProgTrace, ExeDirPath("hoplark"));
        EXPECT_EQ(o.ProgPing, ExeDirPath("hoplark"));
        EXPECT_EQ(o.ProgTraceParm, "-t");
        EXPECT_EQ(o.ProgPingParm, "-p");

        store.WriteInt("Option", "SecTimer", 0);
        // Any non-zero number should read as true. The 7 also lets the check after saving show
        // that the value was rewritten as 1 and not left alone.
        store.WriteInt("Option", "TCP", 7);
        store.WriteInt("Option", "SecNew", 0);
        store.WriteString("Option", "LogFile", "/tmp/x.log");
        const ViewOptions stored = LoadViewOptions(store);
        EXPECT_EQ(stored.SecTimer, 5); // a stored 0 reads as 5
        EXPECT_TRUE(stored.TCP);
        EXPECT_EQ(stored.SecNew, 0); // nothing else is validated
        EXPECT_EQ(stored.LogFile, "/tmp/x.log");

        ViewOptions changed = stored;
        changed.UDP = false;
        changed.SecDel = 12;
        changed.Continue = true;
        changed.ProgPingParm = "";
        EXPECT_TRUE(SaveViewOptions(store, changed));
    }
    SettingsStore again(app);
    // The fallback of -1 is neither 0 nor 1, so a key that was never written cannot pass for a
    // stored boolean.
    EXPECT_EQ(again.GetInt("Option", "TCP", -1), 1); // booleans written back as exactly 0 or 1
    EXPECT_EQ(again.GetInt("Option", "UDP", -1), 0);
    EXPECT_EQ(again.GetInt("Option", "Continue", -1), 1);
    EXPECT_EQ(again.GetInt("Option", "SecDel", -1), 12);
    // An empty text must be stored as such: if saving left the key out, the fallback "missing"
    // would come back.
    EXPECT_EQ(again.GetString("Option", "ProgPingParm", "missing"), "");
    std::remove(again.FileName().c_str());
}
