// The SNMP reader against a small agent on loopback that answers as told: whole
// tables through GETBULK and GETNEXT, and answers no real agent should give, each of
// which must end the reading with its own error after a few requests.
#include "tests/viewer/remote/fakeagent.h"
#include "viewer/engine/connengine.h"
#include "viewer/remote/snmpsource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace kvtest;

namespace {

kv::SnmpTarget Target(uint16_t port, bool bulk = true, int repetitions = 40)
{
    kv::SnmpTarget t;
    t.host = "127.0.0.1";
    t.port = port;
    t.community = "right-community";
    // One short try keeps the tests of silent agents quick. The expected texts "within 300 ms" and
    // "(1 try)" depend on these two values.
    t.timeoutMs = 300;
    t.retries = 0;
    t.bulk = bulk;
    t.maxRepetitions = repetitions;
    return t;
}

void FillTable(FakeAgent& agent)
{
    // State 2 is a listener, 5 an established connection. These rows and kFullTable must change
    // together, and the request counts in the tests follow from three TCP and two UDP rows.
    agent.AddTcpRow(2, "0.0.0.0", 22, "0.0.0.0", 0);
    agent.AddTcpRow(5, "10.1.1.1", 22, "10.1.1.9", 40000);
    agent.AddTcpRow(8, "10.1.1.1", 5000, "10.1.1.8", 41000);
    agent.AddUdpRow("0.0.0.0", 53);
    agent.AddUdpRow("10.1.1.1", 161);
}

std::set<std::string> Rows(kv::RemoteTableSource& source)
{
    // The type of the vector picks the table that is read. The result is a sorted set, so the
    // order of the rows does not matter to a comparison, and a row delivered twice would show
    // once.
    std::vector<kv::KernelTcpRow> tcp;
    std::vector<kv::KernelUdpRow> udp;
    source.Read(&tcp);
    source.Read(&udp);
    auto dotted = [](uint32_t a) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a, text, sizeof text);
        return std::string(text);
    };
    std::set<std::string> rows;
    for (const kv::KernelTcpRow& r : tcp)
        rows.insert("TCP " + dotted(r.localAddr) + ":" + std::to_string(r.localPort) + " " + dotted(r.remoteAddr) +
                    ":" + std::to_string(r.remotePort) + " " + std::to_string(r.state));
    for (const kv::KernelUdpRow& r : udp)
        rows.insert("UDP " + dotted(r.localAddr) + ":" + std::to_string(r.localPort));
    return rows;
}

// The state cell of tcpConnTable's second row (10.1.1.1:22 10.1.1.9:40000) given
// the value tag instead of its state, in whatever answer holds it.
void MarkSecondRow(Exchange& e, uint8_t tag)
{
    // The entry's nine parts, column 1, then the index. Comparing the whole name finds the cell in
    // any answer, wherever the request size puts it.
    const Oid cell = {1, 3, 6, 1, 2, 1, 6, 13, 1, 1, 10, 1, 1, 1, 22, 10, 1, 1, 9, 40000};
    for (VarBind& vb : e.answer) {
        if (vb.name == cell)
            vb.value = BerValue{tag, {}};
    }
}

// The rows of FillTable as Rows writes them; the last number of a TCP row is its state.
const std::set<std::string> kFullTable = {
    "TCP 0.0.0.0:22 0.0.0.0:0 2",
    "TCP 10.1.1.1:22 10.1.1.9:40000 5",
    "TCP 10.1.1.1:5000 10.1.1.8:41000 8",
    "UDP 0.0.0.0:53",
    "UDP 10.1.1.1:161",
};

} // namespace

TEST(SnmpReading, ReadsBothTablesWholeWithGetBulkOrGetNext)
{
    // With three TCP rows, 40 takes the table in one answer, 2 splits it in the middle, and 1
    // makes GETBULK go cell by cell. For GETNEXT the agent gives one row whatever the number.
    struct Case {
        bool bulk;
        int repetitions;
    } cases[] = {{true, 40}, {true, 2}, {true, 1}, {false, 40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bulk ? "GETBULK x" : "GETNEXT x") + std::to_string(c.repetitions));
        FakeAgent agent;
        FillTable(agent);
        kv::SnmpTableSource source(Target(agent.Port(), c.bulk, c.repetitions));
        ASSERT_TRUE(source.Fetch(true, true)) << source.Error();
        EXPECT_EQ(Rows(source), kFullTable);
        // GETNEXT asks once per row and once past the end of each table; a GETBULK
        // of 40 rows asks once per table. Either asks one cell per row, and once for
        // each of the three version-neutral tables this agent does not have.
        if (c.bulk && c.repetitions == 40) {
            EXPECT_EQ(agent.Requests(), 2 + 3);
        }
        if (!c.bulk) {
            // Three TCP rows and one step past them, two UDP rows and one step past them, then the
            // three absent tables: 10 requests.
            EXPECT_EQ(agent.Requests(), 3 + 1 + 2 + 1 + 3);
        }
    }
}

TEST(SnmpReading, TakesTheIpv6RowsOfTheVersionNeutralTablesAndPassesOverTheirIpv4Ones)
{
    for (const bool bulk : {true, false}) {
        SCOPED_TRACE(bulk ? "GETBULK" : "GETNEXT");
        FakeAgent agent;
        FillTable(agent);
        // The IPv4 rows repeat tcpConnTable and udpTable; a connection table row in
        // state listen is not a connection.
        agent.AddTcpConnectionRow(5, "10.1.1.1", 22, "10.1.1.9", 40000);
        // This row and the next must be kept. The next has an IPv4-mapped address, which is still
        // an IPv6 row because its index has 16 octets.
        agent.AddTcpConnectionRow(5, "2001:db8::1", 22, "2001:db8::9", 40001);
        agent.AddTcpConnectionRow(11, "::ffff:10.1.1.1", 80, "::ffff:10.1.1.7", 40002);
        // The same socket is also in the listener table below, so taking it from both would list
        // it twice.
        agent.AddTcpConnectionRow(2, "2001:db8::1", 8080, "::", 0);
        agent.AddTcpListenerRow("0.0.0.0", 22);
        agent.AddTcpListenerRow("::", 22);
        agent.AddTcpListenerRow("2001:db8::1", 8080);
        agent.AddUdpEndpointRow("0.0.0.0", 53, 1);
        // The instance takes four bytes in the encoded name, so the reader must get past a long
        // part at the end of the index.
        agent.AddUdpEndpointRow("::1", 5353, 6903942);
        kv::SnmpTableSource source(Target(agent.Port(), bulk, 3));
        ASSERT_TRUE(source.Fetch(true, true)) << source.Error();
        auto text = [](const kv::Ipv6Bytes& a, uint32_t port) {
            char buffer[INET6_ADDRSTRLEN];
            inet_ntop(AF_INET6, a.data(), buffer, sizeof buffer);
            return std::string("[") + buffer + "]:" + std::to_string(port);
        };
        // Vectors and not sets, so that a row delivered twice or out of order fails the
        // comparison.
        std::vector<kv::KernelTcp6Row> sockets, connections, listeners;
        std::vector<kv::KernelUdp6Row> endpoints;
        source.Read(&sockets);
        for (const auto& r : sockets)
            (r.state == 2 ? listeners : connections).push_back(r);
        source.Read(&endpoints);
        std::vector<std::string> rows;
        for (const auto& r : connections)
            rows.push_back(text(r.localAddr, r.localPort) + " " + text(r.remoteAddr, r.remotePort) + " " +
                           std::to_string(r.state));
        for (const auto& r : listeners)
            rows.push_back(text(r.localAddr, r.localPort) + " listener " + std::to_string(r.state));
        for (const auto& r : endpoints)
            rows.push_back("udp " + text(r.localAddr, r.localPort));
        // Within each group the rows come in index order: an address that starts with zero octets
        // stands before one that starts with 2001.
        EXPECT_EQ(rows, (std::vector<std::string>{
                            "[::ffff:10.1.1.1]:80 [::ffff:10.1.1.7]:40002 11",
                            "[2001:db8::1]:22 [2001:db8::9]:40001 5",
                            "[::]:22 listener 2",
                            "[2001:db8::1]:8080 listener 2",
                            "udp [::1]:5353",
                        }));
        // The IPv4 tables in full; nothing of the version-neutral ones in them.
        EXPECT_EQ(Rows(source), kFullTable);

        // Asked for IPv4 alone, the version-neutral tables are not walked: three
        // rows a GETBULK, so two for the TCP table and one for UDP.
        const int before = agent.Requests();
        ASSERT_TRUE(source.Fetch(true, true, true, false)) << source.Error();
        // The first GETBULK is filled by the three TCP rows and does not show the end, so a second
        // is needed; the two UDP rows leave room for the cell past them. GETNEXT takes 4 and 3.
        EXPECT_EQ(agent.Requests() - before, bulk ? 2 + 1 : 3 + 1 + 2 + 1);
    }
}

TEST(SnmpReading, AGetBulkRefusedPastTheEndOfTheViewStillReadsTheWholeTable)
{
    // An agent that answers genErr when a GETBULK's rows run past the end of its
    // view, as some do: fewer rows per request until it answers.
    FakeAgent agent;
    FillTable(agent);
    // The agent holds 19 cells, 15 for TCP and 4 for UDP, so a request for 40 always runs past
    // them and is refused. A request for one row is left alone, even at the end of the view, so a
    // reader that keeps asking for less does get an answer.
    agent.SetRewrite([](Exchange& e) {
        for (const VarBind& vb : e.answer) {
            if (vb.value.tag == 0x82 && e.maxRepetitions > 1) {
                e.errorStatus = 5;
                e.errorIndex = 0;
            }
        }
    });
    kv::SnmpTableSource source(Target(agent.Port(), true, 40));
    ASSERT_TRUE(source.Fetch(true, true)) << source.Error();
    EXPECT_EQ(Rows(source), kFullTable);
}

TEST(SnmpReading, EachBadAnswerEndsTheReadingWithItsErrorAfterFewRequests)
{
    // A null hook is not called, so each case changes either the decoded answer or the packet's
    // bytes. The error is a piece of the message to be found, not the whole of it.
    struct Case {
        const char* what;
        FakeAgent::Rewrite rewrite;
        FakeAgent::Cut cut;
        const char* error;
    } cases[] = {
        {"a state that is not an INTEGER",
         [](Exchange& e) { e.answer[e.answer.size() > 5 ? 5 : 0].value = OctetString("established"); }, nullptr,
         "tcpConnTable: column 1 has the wrong type"},
        {"an answer that repeats the first row",
         [first = std::vector<VarBind>()](Exchange& e) mutable {
             // The first answer is kept in the lambda itself. SetRewrite is given a copy, so each
             // agent starts with none kept.
             if (first.empty())
                 first = e.answer;
             e.answer = first;
         },
         nullptr, "does not advance"},
        {"an error status on every request",
         [](Exchange& e) {
             // Set whatever the number of rows asked for, so unlike the refusal past the end of
             // the view, asking for fewer does not get round it.
             e.errorStatus = 5;
             e.errorIndex = 1;
         },
         nullptr, "error status 5"},
        {"an index whose address has a part past 255", [](Exchange& e) { e.answer[0].name[12] = 300; }, nullptr,
         "an index that is not addresses and ports"},
        {"a cell name with a part too many", [](Exchange& e) { e.answer[0].name.push_back(7); }, nullptr,
         "wrong length"},
        {"an IPv6 index one part short",
         [](Exchange& e) {
             // Counting from zero, parts 0 to 8 are the entry, 9 is the column and the index
             // starts at 10. A 19 in part 7 means tcpConnectionTable, so the walk of tcpConnTable,
             // with 13 there, passes unchanged. The part removed is the remote port.
             if (e.answer[0].name.size() > 8 && e.answer[0].name[7] == 19)
                 e.answer[0].name.pop_back();
         },
         nullptr, "tcpConnectionTable: an index that is not addresses and ports"},
        {"an IPv6 index whose length runs past its end",
         [](Exchange& e) {
             // Part 10 is the address type and part 11 its length. The length now says 40 where 16
             // octets and a port follow.
             if (e.answer[0].name.size() > 11 && e.answer[0].name[7] == 20)
                 e.answer[0].name[11] = 40;
         },
         nullptr, "tcpListenerTable: an index that is not addresses and ports"},
        {"a listener's process that is an INTEGER",
         [](Exchange& e) {
             // The agent's own cell is a Gauge, so the tag alone makes this answer wrong.
             if (e.answer[0].name.size() > 8 && e.answer[0].name[7] == 20)
                 e.answer[0].value = Integer(4);
         },
         nullptr, "tcpListenerTable: column 4 has the wrong type"},
        {"a packet cut in half", nullptr, [](const std::string& p) { return p.substr(0, p.size() / 2); },
         "answers arrived that could not be decoded (damaged, or not SNMP); no readable answer within 300 ms (1 try)"},
        {"bytes that are not SNMP", nullptr, [](const std::string&) { return std::string("\x30\x03\x02\x01", 4); },
         "answers arrived that could not be decoded"},
        // Only endOfMibView (or a name past the table) ends a walk.
        {"noSuchInstance for a row inside the table", [](Exchange& e) { MarkSecondRow(e, 0x81); }, nullptr,
         "tcpConnTable: the agent answered noSuchInstance at 1.3.6.1.2.1.6.13.1.1.10.1.1.1.22.10.1.1.9.40000"},
        {"noSuchObject for a row inside the table", [](Exchange& e) { MarkSecondRow(e, 0x80); }, nullptr,
         "tcpConnTable: the agent answered noSuchObject at"},
        {"no answer at all", nullptr, [](const std::string&) { return std::string(); }, "no answer within 300 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeAgent agent;
        FillTable(agent);
        // Without this row and the next, the answers for the version-neutral tables would have no
        // names of their own, and the cases that look for 19 or 20 in part 7 would change nothing.
        agent.AddTcpConnectionRow(5, "2001:db8::1", 22, "2001:db8::9", 40001);
        agent.AddTcpListenerRow("::", 22);
        agent.SetRewrite(c.rewrite);
        agent.SetCut(c.cut);
        // Two rows a request, so that the three TCP rows need a second one and a repeated answer
        // can be noticed.
        kv::SnmpTableSource source(Target(agent.Port(), true, 2));
        EXPECT_FALSE(source.Fetch(true, true));
        EXPECT_NE(source.Error().find(c.error), std::string::npos) << source.Error();
        // rfind from position 0 finds only a match at the very start: the message must begin with
        // the agent's host.
        EXPECT_EQ(source.Error().rfind("127.0.0.1:", 0), 0u) << source.Error();
        EXPECT_LT(agent.Requests(), 8);    // ended, not looping
        EXPECT_TRUE(Rows(source).empty()); // nothing of a failed reading is kept
    }
}

TEST(SnmpReading, ATableLongerThanTheRowLimitSaysSoWhateverTheRequestSize)
{
    // With a limit of 12, a request for 40 passes it within one answer, 4 reaches it exactly at
    // the end of the third answer, and 1 gets there row by row.
    for (const int repetitions : {40, 4, 1}) {
        SCOPED_TRACE(repetitions);
        FakeAgent agent;
        for (long port = 1; port <= 30; ++port)
            agent.AddTcpRow(5, "10.1.1.1", port, "10.1.1.9", 40000);
        kv::SnmpTarget target = Target(agent.Port(), true, repetitions);
        target.maxRows = 12;
        kv::SnmpTableSource source(target);
        EXPECT_FALSE(source.Fetch(true, true));
        EXPECT_NE(source.Error().find("tcpConnTable: more than 12 rows, the most a table may have"), std::string::npos)
            << source.Error();
        // Stopping at the limit must not be reported as an agent that repeats itself.
        EXPECT_EQ(source.Error().find("does not advance"), std::string::npos) << source.Error();
    }
}

TEST(SnmpReading, AWrongCommunityIsATimeoutThatSaysSo)
{
    // Target asks with another community, and the agent drops such a request silently. The reader
    // sees only that no answer comes, so its message has to name the community as a possible
    // cause.
    FakeAgent agent("another-community");
    FillTable(agent);
    kv::SnmpTableSource source(Target(agent.Port()));
    EXPECT_FALSE(source.Fetch(true, true));
    EXPECT_NE(source.Error().find("or the community is wrong"), std::string::npos) << source.Error();
}

namespace {

class SettableClock : public kv::ConnClock {
public:
    // Time stands still until a test changes this.
    std::time_t now = 1'700'000'000;
    std::time_t Now() const override { return now; }
};

} // namespace

TEST(SnmpReading, AFailedReadingKeepsTheLastTableAndTheNextGoodOneMerges)
{
    FakeAgent agent;
    FillTable(agent);
    kv::SnmpTableSource source(Target(agent.Port()));
    SettableClock clock;
    kv::ConnEngine engine(clock, nullptr);
    ASSERT_TRUE(engine.Init(source));
    // A row with mark 3 gets a suffix, so a row that is still listed but marked as gone no longer
    // equals the one first shown.
    auto shown = [&] {
        std::set<std::string> rows;
        for (const kv::CConnItem& item : engine.List().Items())
            rows.insert(item.GetLogText() + (item.mark == 3 ? " (gone)" : ""));
        return rows;
    };
    ASSERT_TRUE(source.Fetch(true, true)) << source.Error();
    // Five rows wait in the source after the fetch; ApplySettings below takes them into the
    // engine, after which the source holds none.
    EXPECT_EQ(source.HeldRows(), kFullTable.size());
    engine.ApplySettings();
    const std::set<std::string> first = shown();
    ASSERT_EQ(first.size(), kFullTable.size());
    // The reading went to the agent's snapshot: the source keeps no copy of it.
    EXPECT_EQ(source.HeldRows(), 0u);

    // An empty packet is not sent, so from here on the agent is silent and the fetch times out.
    agent.SetCut([](const std::string&) { return std::string(); });
    EXPECT_FALSE(source.Fetch(true, true));
    // Its owner runs no cycle; a refresh of the settings (twice, and with the
    // listeners hidden and shown again) still shows the last rows.
    engine.ApplySettings();
    // The source holds nothing now, so a refresh that read it again would empty the list.
    engine.ApplySettings();
    EXPECT_EQ(shown(), first);
    engine.options.Listen = false;
    engine.ApplySettings();
    EXPECT_EQ(shown().size(), first.size() - 1);
    engine.options.Listen = true;
    engine.ApplySettings();
    EXPECT_EQ(shown(), first);

    // Clears the hook, so the agent answers again.
    agent.SetCut(nullptr);
    agent.AddUdpRow("10.1.1.1", 514);
    ASSERT_TRUE(source.Fetch(true, true)) << source.Error();
    // The new reading is merged one second after the first.
    ++clock.now;
    engine.UpdateTable(false);
    const std::set<std::string> now = shown();
    EXPECT_EQ(now.size(), first.size() + 1);
    EXPECT_EQ(now.count("UDP 10.1.1.1:514"), 1u) << ::testing::PrintToString(now);
    // Both sets are sorted, as std::includes needs. The old rows must be there with the same text,
    // so none of them may be marked as gone, and the sixth row is the new one alone.
    EXPECT_TRUE(std::includes(now.begin(), now.end(), first.begin(), first.end()));
}
