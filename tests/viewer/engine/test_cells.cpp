// Cell texts and row texts of a connection record, numeric and resolved: the
// clipboard line, the --once line and the change log all come from them.
#include "tests/support/testmain.h"
#include "viewer/engine/conncolumns.h"

#include <arpa/inet.h>
#include <netdb.h>

namespace {

uint32_t Addr(const char* dotted) { return inet_addr(dotted); }

kv::CConnItem Tcp(const char* local, int lport, const char* remote, int rport, int state)
{
    kv::CConnItem item;
    item.protocol = kv::PROTO_TCP;
    item.localAddr = Addr(local);
    item.localPort = lport;
    item.remoteAddr = Addr(remote);
    item.remotePort = rport;
    item.state = state;
    return item;
}

kv::CConnItem Udp(const char* local, int lport)
{
    kv::CConnItem item;
    item.protocol = kv::PROTO_UDP;
    item.localAddr = Addr(local);
    item.localPort = lport;
    item.state = 5; // never read for UDP
    return item;
}

bool HttpInServiceDatabase()
{
    const servent* s = getservbyport(htons(80), nullptr);
    return s && std::string(s->s_name) == "http";
}

TEST(CellText, ColumnsInBothForms)
{
    if (!HttpInServiceDatabase())
        GTEST_SKIP() << "the service database has no http entry for port 80 (netbase missing?)";
    kv::CConnItem listen = Tcp("0.0.0.0", 80, "0.0.0.0", 0, 2);
    kv::CConnItem named = Tcp("10.0.0.5", 47123, "10.0.0.1", 80, 5);
    named.localName = "me.example";
    named.remoteName = "web.example";
    kv::CConnItem odd = Tcp("127.0.0.1", 0, "127.0.0.2", 0, 13);
    kv::CConnItem udp = Udp("0.0.0.0", 47124);

    struct Case {
        const kv::CConnItem* item;
        bool resolve;
        std::vector<std::string> cells; // columns 0..5, then column 6 (none)
    };
    const Case cases[] = {
        {&listen, false, {"TCP", "0.0.0.0", "80", "0.0.0.0", "0", "LISTEN", ""}},
        {&listen, true, {"TCP", "*", "http", "*", "*", "LISTEN", ""}},
        {&named, false, {"TCP", "10.0.0.5", "47123", "10.0.0.1", "80", "ESTABLISHED", ""}},
        {&named, true, {"TCP", "me.example", "47123", "web.example", "http", "ESTABLISHED", ""}},
        // A state outside 1..12 is its number; a zero port on a real address is "*".
        {&odd, true, {"TCP", "127.0.0.1", "*", "127.0.0.2", "*", "13", ""}},
        {&odd, false, {"TCP", "127.0.0.1", "0", "127.0.0.2", "0", "13", ""}},
        {&udp, true, {"UDP", "*", "47124", "", "", "", ""}},
        {&udp, false, {"UDP", "0.0.0.0", "47124", "", "", "", ""}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        for (int col = 0; col <= 6; ++col)
            got.push_back(kv::CellText(c.resolve, *c.item, col));
        EXPECT_EQ(got, c.cells) << c.item->GetLogText() << " resolve=" << c.resolve;
    }
}

TEST(CellText, ClipboardLines)
{
    if (!HttpInServiceDatabase())
        GTEST_SKIP() << "the service database has no http entry for port 80 (netbase missing?)";
    kv::CConnItem named = Tcp("10.0.0.5", 47123, "10.0.0.1", 80, 11);
    named.remoteName = "web.example";
    EXPECT_EQ(kv::CopyLine(true, named), "TCP 10.0.0.5:47123 web.example:http TIME_WAIT\n");
    EXPECT_EQ(kv::CopyLine(false, named), "TCP 10.0.0.5:47123 10.0.0.1:80 TIME_WAIT\n");
    EXPECT_EQ(kv::CopyLine(true, Udp("127.0.0.1", 47124)), "UDP 127.0.0.1:47124\n");
    EXPECT_EQ(kv::CopyLine(false, Udp("0.0.0.0", 47124)), "UDP 0.0.0.0:47124\n");
}

// The change log's row part is the numeric row text, names or not; a port the
// agent gave as negative keeps its sign there, as the log has always shown it.
TEST(CellText, LogTextIsTheNumericRowText)
{
    kv::CConnItem named = Tcp("10.0.0.5", 47123, "10.0.0.1", 80, 11);
    named.localName = "me.example";
    named.remoteName = "web.example";
    kv::CConnItem negative = Tcp("10.0.0.5", -3, "10.0.0.1", 80, 1);
    const kv::CConnItem udp = Udp("0.0.0.0", 47124);
    for (const kv::CConnItem* item : std::vector<const kv::CConnItem*>{&named, &negative, &udp}) {
        EXPECT_EQ(item->GetLogText(), kv::RowText(false, *item));
        EXPECT_EQ(kv::CopyLine(false, *item), item->GetLogText() + "\n");
    }
    EXPECT_EQ(named.GetLogText(), "TCP 10.0.0.5:47123 10.0.0.1:80 TIME_WAIT");
    EXPECT_EQ(negative.GetLogText(), "TCP 10.0.0.5:-3 10.0.0.1:80 CLOSED");
    EXPECT_EQ(kv::CellText(false, negative, kv::COL_LOCAL_PORT), "-3");
    std::string out = "> ";
    kv::AppendRowText(out, false, udp);
    EXPECT_EQ(out, "> UDP 0.0.0.0:47124");
}

} // namespace
