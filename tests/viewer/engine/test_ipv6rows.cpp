// IPv6 sockets in the connection table: their texts in every output, their records
// beside the IPv4 ones through cycles and marks, the family choice, and names.
#include "common/nameresolver.h"
#include "tests/support/fakehostlookup.h"
#include "tests/viewer/engine/enginefixture.h"
#include "viewer/engine/conncolumns.h"

#include <QObject>

#include <functional>
#include <vector>

using namespace kv;
using namespace kvtest;

namespace {

Ipv6Bytes V6(const char* text)
{
    Ipv6Bytes a{};
    EXPECT_TRUE(ParseIpv6(text, a)) << text;
    return a;
}

CConnItem Tcp6(const char* local, int lport, const char* remote, int rport, int state)
{
    CConnItem item;
    item.SetIpv6(V6(local), V6(remote));
    item.localPort = lport;
    item.remotePort = rport;
    item.state = state;
    return item;
}

CConnItem Udp6(const char* local, int lport)
{
    CConnItem item = Tcp6(local, lport, "::", 0, 0);
    item.protocol = PROTO_UDP;
    return item;
}

} // namespace

// Ports without a service name, so the resolved forms do not depend on the
// machine's service database.
TEST(Ipv6Cells, CellsRowTextsAndLogLines)
{
    const CConnItem listener = Tcp6("::", 47010, "::", 0, 2);
    const CConnItem loop = Tcp6("::1", 47010, "::1", 47011, 5);
    const CConnItem mapped = Tcp6("::ffff:127.0.0.1", 47010, "::ffff:127.0.0.1", 45570, 11);
    CConnItem named = Tcp6("2001:db8::5", 47010, "2001:db8::9", 47011, 5);
    named.localName = "six.example";
    const CConnItem udp = Udp6("fe80::1", 47012);
    const CConnItem anyUdp = Udp6("::", 47013);
    const struct {
        const CConnItem* item;
        bool resolve;
        std::vector<std::string> cells; // the window's cells: addresses without brackets
        std::string row;                // copy and --once line; numeric, the log's row
    } cases[] = {
        {&listener, false, {"TCP", "::", "47010", "::", "0", "LISTEN"}, "TCP [::]:47010 [::]:0 LISTEN"},
        // "*" stands alone for the unspecified address, as for IPv4
        {&listener, true, {"TCP", "*", "47010", "*", "*", "LISTEN"}, "TCP *:47010 *:* LISTEN"},
        {&loop,
         false,
         {"TCP", "::1", "47010", "::1", "47011", "ESTABLISHED"},
         "TCP [::1]:47010 [::1]:47011 ESTABLISHED"},
        {&loop,
         true,
         {"TCP", "::1", "47010", "::1", "47011", "ESTABLISHED"},
         "TCP [::1]:47010 [::1]:47011 ESTABLISHED"},
        {&mapped,
         false,
         {"TCP", "::ffff:127.0.0.1", "47010", "::ffff:127.0.0.1", "45570", "TIME_WAIT"},
         "TCP [::ffff:127.0.0.1]:47010 [::ffff:127.0.0.1]:45570 TIME_WAIT"},
        {&named,
         true,
         {"TCP", "six.example", "47010", "2001:db8::9", "47011", "ESTABLISHED"},
         "TCP six.example:47010 [2001:db8::9]:47011 ESTABLISHED"},
        {&named,
         false,
         {"TCP", "2001:db8::5", "47010", "2001:db8::9", "47011", "ESTABLISHED"},
         "TCP [2001:db8::5]:47010 [2001:db8::9]:47011 ESTABLISHED"},
        {&udp, false, {"UDP", "fe80::1", "47012", "", "", ""}, "UDP [fe80::1]:47012"},
        {&udp, true, {"UDP", "fe80::1", "47012", "", "", ""}, "UDP [fe80::1]:47012"},
        {&anyUdp, true, {"UDP", "*", "47013", "", "", ""}, "UDP *:47013"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        std::vector<std::string> cells;
        for (int col = 0; col < kRowTextColumns; ++col)
            cells.push_back(CellText(c.resolve, *c.item, col));
        EXPECT_EQ(cells, c.cells);
        EXPECT_EQ(RowText(c.resolve, *c.item), c.row);
        EXPECT_EQ(CopyLine(c.resolve, *c.item), c.row + "\n");
        if (!c.resolve) {
            EXPECT_EQ(c.item->GetLogText(), c.row);
        }
    }
    std::string line;
    AppendChangeText(line, '+', loop);
    EXPECT_EQ(line, "+ TCP [::1]:47010 [::1]:47011 ESTABLISHED");
}

namespace {

const KernelTcp6Row L6{2, V6("::"), 7010, {}, 0};
const KernelTcp6Row C6{5, V6("::1"), 7010, V6("::1"), 41866};
const KernelTcp6Row C6_TW{11, V6("::1"), 7010, V6("::1"), 41866};
const KernelTcp6Row M6{5, V6("::ffff:127.0.0.1"), 7010, V6("::ffff:127.0.0.1"), 45570};
const KernelUdp6Row U6{V6("::"), 7010};
const KernelTcpRow L4{2, Ip("0.0.0.0"), 7010, 0, 0};
const KernelTcpRow C4{5, Ip("127.0.0.1"), 45570, Ip("127.0.0.1"), 7010};
const KernelUdpRow U4{Ip("0.0.0.0"), 7010};

} // namespace

// The same port in both families, an IPv4 client of a dual-stack listener seen from
// both ends: every socket is its own record, none mistaken for another.
TEST(Ipv6Rows, RecordsBesideIpv4OnesThroughCyclesAndMarks)
{
    EngineFixture f;
    ASSERT_TRUE(f.engine.OpenLog());
    f.log.NewMessages();
    f.agent.tcp = {L4, C4};
    f.agent.tcp6 = {C6, M6, L6};
    f.agent.udp = {U4};
    f.agent.udp6 = {U6, U6}; // two sockets on one port: one row
    f.engine.UpdateTable(true);
    const std::vector<std::string> fill = {
        "  TCP 0.0.0.0:7010 0.0.0.0:0 LISTEN",
        "  TCP 127.0.0.1:45570 127.0.0.1:7010 ESTABLISHED",
        "  TCP [::1]:7010 [::1]:41866 ESTABLISHED",
        "  TCP [::ffff:127.0.0.1]:7010 [::ffff:127.0.0.1]:45570 ESTABLISHED",
        "  TCP [::]:7010 [::]:0 LISTEN",
        "  UDP 0.0.0.0:7010",
        "  UDP [::]:7010",
    };
    EXPECT_EQ(f.Records(), fill);
    EXPECT_EQ(f.log.NewMessages(), fill);

    f.clock.Advance(5);
    f.engine.UpdateTable(false);
    EXPECT_TRUE(f.log.NewMessages().empty()) << "every record found again";

    // The IPv6 pair changes state and the mapped one vanishes; its IPv4 peer stays.
    f.agent.tcp6 = {L6, C6_TW};
    f.clock.Advance(5);
    f.engine.UpdateTable(false);
    EXPECT_EQ(f.log.NewMessages(),
              (std::vector<std::string>{"* TCP [::1]:7010 [::1]:41866 TIME_WAIT",
                                        "- TCP [::ffff:127.0.0.1]:7010 [::ffff:127.0.0.1]:45570 ESTABLISHED"}));
    // Back with the same endpoints before the deleted row expired: a second record.
    f.agent.tcp6.push_back(M6);
    f.clock.Advance(5);
    f.engine.UpdateTable(false);
    EXPECT_EQ(f.log.NewMessages(),
              std::vector<std::string>{"+ TCP [::ffff:127.0.0.1]:7010 [::ffff:127.0.0.1]:45570 ESTABLISHED"});
    EXPECT_EQ(f.engine.List().Count(), 8u);

    // One family at a time, and the listeners of both go with Listen.
    const struct {
        bool ipv4, ipv6, listen;
        std::vector<std::string> records;
    } choices[] = {
        {false,
         true,
         true,
         {"  TCP [::1]:7010 [::1]:41866 TIME_WAIT",
          "  TCP [::ffff:127.0.0.1]:7010 [::ffff:127.0.0.1]:45570 ESTABLISHED", "  TCP [::]:7010 [::]:0 LISTEN",
          "  UDP [::]:7010"}},
        {true,
         false,
         true,
         {"  TCP 0.0.0.0:7010 0.0.0.0:0 LISTEN", "  TCP 127.0.0.1:45570 127.0.0.1:7010 ESTABLISHED",
          "  UDP 0.0.0.0:7010"}},
        {true,
         true,
         false,
         {"  TCP 127.0.0.1:45570 127.0.0.1:7010 ESTABLISHED", "  TCP [::1]:7010 [::1]:41866 TIME_WAIT",
          "  TCP [::ffff:127.0.0.1]:7010 [::ffff:127.0.0.1]:45570 ESTABLISHED", "  UDP 0.0.0.0:7010",
          "  UDP [::]:7010"}},
    };
    for (const auto& c : choices) {
        f.engine.options.IPv4 = c.ipv4;
        f.engine.options.IPv6 = c.ipv6;
        f.engine.options.Listen = c.listen;
        f.engine.List().Clear();
        f.engine.ApplySettings();
        EXPECT_EQ(f.Records(), c.records) << c.ipv4 << c.ipv6 << c.listen;
    }
}

namespace {

class Window : public QObject {
public:
    ConnEngine* engine = nullptr;
};

} // namespace

TEST(Ipv6Rows, NamesComeThroughTheResolverAndTheLog)
{
    EngineFixture f;
    FakeHostLookup lookups;
    Window window;
    window.engine = &f.engine;
    NameResolver resolver{&window, [&](const HostAnswer& a) { f.engine.OnNameAnswer(a); }, true, lookups};
    f.engine.SetResolver(&resolver);
    ASSERT_TRUE(f.engine.OpenLog());
    f.log.NewMessages();
    // Ports without a service name, so the named rows read the same everywhere.
    f.agent.tcp6 = {{2, V6("::"), 47010, {}, 0},
                    {5, V6("::1"), 47010, V6("::1"), 47011},
                    {5, V6("::1"), 47011, V6("::1"), 47010},
                    {5, V6("fe80::1"), 47022, V6("::1"), 47050}};
    f.agent.tcp = {{5, Ip("0.0.0.1"), 47001, Ip("0.0.0.1"), 47002}}; // the last octets of ::1, in IPv4
    f.engine.UpdateTable(true);
    f.view.Take();
    f.log.NewMessages();

    // :: is never looked up; ::1 once however many rows hold it, and apart from 0.0.0.1.
    std::vector<std::string> asked;
    for (const auto& s : lookups.Starts())
        asked.push_back(AddressText(s.address));
    EXPECT_EQ(asked, std::vector<std::string>{"0.0.0.1"}) << "one lookup at a time";
    auto answer = [&](const char* name, int error) {
        const uintptr_t h = lookups.Outstanding().front();
        ASSERT_TRUE(name ? lookups.Succeed(h, name) : lookups.Fail(h, error));
        QCoreApplication::processEvents();
    };
    answer("four.example", 0);
    answer("six.example", 0);
    EXPECT_EQ(AddressText(lookups.Starts()[1].address), "::1");
    EXPECT_EQ(f.log.NewMessages(), (std::vector<std::string>{"# 0.0.0.1 = four.example", "# ::1 = six.example"}));
    EXPECT_EQ(f.view.Take(), (std::vector<std::string>{"named TCP 0.0.0.1:47001 0.0.0.1:47002 ESTABLISHED",
                                                       "named TCP [::1]:47010 [::1]:47011 ESTABLISHED",
                                                       "named TCP [::1]:47011 [::1]:47010 ESTABLISHED",
                                                       "named TCP [fe80::1]:47022 [::1]:47050 ESTABLISHED"}));
    answer(nullptr, 2);
    EXPECT_EQ(f.log.NewMessages(), std::vector<std::string>{"# fe80::1 Resolve failed (code=2)"});
    EXPECT_TRUE(lookups.Outstanding().empty());

    std::vector<std::string> rows;
    for (const CConnItem& i : f.engine.List().Items())
        rows.push_back(RowText(true, i));
    EXPECT_EQ(rows, (std::vector<std::string>{"TCP four.example:47001 four.example:47002 ESTABLISHED",
                                              "TCP six.example:47010 six.example:47011 ESTABLISHED",
                                              "TCP six.example:47011 six.example:47010 ESTABLISHED",
                                              "TCP [fe80::1]:47022 six.example:47050 ESTABLISHED",
                                              "TCP *:47010 *:* LISTEN"}));

    // A new row whose address is cached takes the name at once.
    f.agent.tcp6.push_back({5, V6("::1"), 47090, V6("::1"), 47091});
    f.engine.UpdateTable(false);
    EXPECT_EQ(f.engine.List().Items().back().localName, "six.example");
    EXPECT_TRUE(lookups.Outstanding().empty());
}

// A record's one pointer holds its extra and, for an IPv6 record, its ends: each
// order of making them, growing the figures and copying keeps both.
TEST(Ipv6Rows, EndsAndExtraShareTheRecordsPointerInEveryOrder)
{
    const Ipv6Bytes local = V6("2001:db8::1"), remote = V6("2001:db8::2");
    struct Case {
        const char* what;
        std::function<void(CConnItem&)> make;
    };
    const auto ends = [&](CConnItem& i) { i.SetIpv6(local, remote); };
    const auto extra = [](CConnItem& i) {
        SocketExtra& e = i.extra.Make();
        e.inode = 77;
        e.program = "web";
    };
    const auto figures = [](CConnItem& i) {
        TcpFigures& f = i.extra.MakeFigures();
        f.known = true;
        f.rttUs = 1234;
    };
    const std::vector<Case> cases = {
        {"ends, extra, figures",
         [&](CConnItem& i) {
             ends(i);
             extra(i);
             figures(i);
         }},
        {"extra, ends, figures",
         [&](CConnItem& i) {
             extra(i);
             ends(i);
             figures(i);
         }},
        {"extra, figures, ends",
         [&](CConnItem& i) {
             extra(i);
             figures(i);
             ends(i);
         }},
        {"ends set twice around the extra",
         [&](CConnItem& i) {
             i.SetIpv6(remote, local);
             extra(i);
             figures(i);
             ends(i);
         }},
    };
    const auto check = [&](const CConnItem& i) {
        EXPECT_EQ(i.LocalAddr6(), local);
        EXPECT_EQ(i.RemoteAddr6(), remote);
        EXPECT_EQ(i.extra.Get().inode, 77u);
        EXPECT_EQ(i.extra.Get().program, "web");
        EXPECT_TRUE(i.extra.Get().Figures().known);
        EXPECT_EQ(i.extra.Get().Figures().rttUs, 1234u);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CConnItem item;
        c.make(item);
        check(item);
        CConnItem copy(item);
        check(copy);
        CConnItem assigned;
        extra(assigned); // an IPv4 record with an extra of its own, replaced
        assigned = copy;
        check(assigned);
        CConnItem moved(std::move(copy));
        check(moved);
        item = CConnItem(); // released: an IPv4 record without extra again
        EXPECT_EQ(item.LocalAddr6(), Ipv6Bytes{});
        EXPECT_EQ(item.extra.Get().inode, 0u);
        check(assigned); // the copies own theirs
    }

    // An IPv4 record's extra stays its own, with no ends.
    CConnItem v4;
    extra(v4);
    figures(v4);
    CConnItem v4copy = v4;
    EXPECT_EQ(v4copy.LocalAddr6(), Ipv6Bytes{});
    EXPECT_EQ(v4copy.extra.Get().inode, 77u);
    EXPECT_EQ(v4copy.extra.Get().Figures().rttUs, 1234u);
}
