// Cell texts and row texts of a connection record, numeric and resolved: the
// clipboard line, the --once line and the change log all come from them.
#include "tests/support/helpers.h"
#include "tests/viewer/engine/enginefixture.h"
#include "viewer/engine/conncolumns.h"
#include "viewer/engine/connlog.h"

#include <netdb.h>

namespace {

using kvtest::Addr;

// Only the fields a test needs are set. The names stay empty, and a resolved text then falls back
// to the numeric address.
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

// The remote side stays at its defaults because a UDP row shows only its protocol, local address
// and local port.
kv::CConnItem Udp(const char* local, int lport)
{
    kv::CConnItem item;
    item.protocol = kv::PROTO_UDP;
    item.localAddr = Addr(local);
    item.localPort = lport;
    // A nonzero state would expose a wrong read: column 5 would show ESTABLISHED instead of
    // staying empty.
    item.state = 5; // never read for UDP
    return item;
}

bool HttpInServiceDatabase()
{
    // getservbyport takes the port in network byte order, hence htons. The null protocol matches
    // an entry for any protocol.
    const servent* s = getservbyport(htons(80), nullptr);
    return s && std::string(s->s_name) == "http";
}

TEST(CellText, ColumnsInBothForms)
{
    // The resolved texts below expect "http" for port 80, which comes from the machine's own
    // service database. The skip leaves the test at once, so its numeric cases don't run either.
    if (!HttpInServiceDatabase())
        GTEST_SKIP() << "the service database has no http entry for port 80 (netbase missing?)";
    // Each cell is resolved on its own: the zero local address becomes "*" while its port 80 still
    // becomes "http".
    kv::CConnItem listen = Tcp("0.0.0.0", 80, "0.0.0.0", 0, 2);
    kv::CConnItem named = Tcp("10.0.0.5", 47123, "10.0.0.1", 80, 5);
    named.localName = "me.example";
    named.remoteName = "web.example";
    kv::CConnItem odd = Tcp("127.0.0.1", 0, "127.0.0.2", 0, 13);
    kv::CConnItem udp = Udp("0.0.0.0", 47124);

    // The cases point at the records above, so those must stay alive and unchanged until the loop
    // ends.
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
        // Column 6 is one past the last real column and must give an empty text.
        for (int col = 0; col <= 6; ++col)
            got.push_back(kv::CellText(c.resolve, *c.item, col));
        EXPECT_EQ(got, c.cells) << c.item->GetLogText() << " resolve=" << c.resolve;
    }
}

TEST(CellText, ClipboardLines)
{
    if (!HttpInServiceDatabase())
        GTEST_SKIP() << "the service database has no http entry for port 80 (netbase missing?)";
    // Only the remote side has a name, so the resolved line mixes a numeric local address with a
    // named remote one.
    kv::CConnItem named = Tcp("10.0.0.5", 47123, "10.0.0.1", 80, 11);
    named.remoteName = "web.example";
    EXPECT_EQ(kv::CopyLine(true, named), "TCP 10.0.0.5:47123 web.example:http TIME_WAIT\n");
    EXPECT_EQ(kv::CopyLine(false, named), "TCP 10.0.0.5:47123 10.0.0.1:80 TIME_WAIT\n");
    // Empty UDP cells add no separators: the line ends right after the local port.
    EXPECT_EQ(kv::CopyLine(true, Udp("127.0.0.1", 47124)), "UDP 127.0.0.1:47124\n");
    EXPECT_EQ(kv::CopyLine(false, Udp("0.0.0.0", 47124)), "UDP 0.0.0.0:47124\n");
}

// The change log's row part is the numeric row text, names or not, with a port's
// whole range (a port outside it never reaches a record: the walk skips its row).
TEST(CellText, LogTextIsTheNumericRowText)
{
    // The names are set so that a log text built from the resolved form would differ and fail. All
    // texts here are numeric, so no service database is needed.
    kv::CConnItem named = Tcp("10.0.0.5", 47123, "10.0.0.1", 80, 11);
    named.localName = "me.example";
    named.remoteName = "web.example";
    kv::CConnItem top = Tcp("10.0.0.5", 65535, "10.0.0.1", 80, 1);
    const kv::CConnItem udp = Udp("0.0.0.0", 47124);
    for (const kv::CConnItem* item : std::vector<const kv::CConnItem*>{&named, &top, &udp}) {
        EXPECT_EQ(item->GetLogText(), kv::RowText(false, *item));
        // The row text carries no line end; the copy line adds exactly one.
        EXPECT_EQ(kv::CopyLine(false, *item), item->GetLogText() + "\n");
    }
    EXPECT_EQ(named.GetLogText(), "TCP 10.0.0.5:47123 10.0.0.1:80 TIME_WAIT");
    EXPECT_EQ(top.GetLogText(), "TCP 10.0.0.5:65535 10.0.0.1:80 CLOSED");
    EXPECT_EQ(kv::CellText(false, top, kv::COL_LOCAL_PORT), "65535");
    // Text already in the string must survive, which shows that the call appends and doesn't
    // overwrite.
    std::string out = "> ";
    kv::AppendRowText(out, false, udp);
    EXPECT_EQ(out, "> UDP 0.0.0.0:47124");
}

// Each output of a row, byte for byte: the clipboard line (also the --once line,
// with names or numeric) and the change-log line of each mark, in the log file and
// as the text a watch prints after its time stamp.
TEST(CellText, EveryOutputOfARowByMark)
{
    if (!HttpInServiceDatabase())
        GTEST_SKIP() << "the service database has no http entry for port 80 (netbase missing?)";
    kv::CConnItem named = Tcp("10.0.0.5", 47123, "10.0.0.1", 80, 5);
    named.localName = "me.example";
    named.remoteName = "web.example";
    const kv::CConnItem listen = Tcp("0.0.0.0", 80, "0.0.0.0", 0, 2);
    const kv::CConnItem udp = Udp("127.0.0.1", 47124);
    struct Row {
        const kv::CConnItem* item;
        std::string resolved, numeric; // the copy and --once lines
    };
    const Row rows[] = {
        {&named, "TCP me.example:47123 web.example:http ESTABLISHED\n", "TCP 10.0.0.5:47123 10.0.0.1:80 ESTABLISHED\n"},
        {&listen, "TCP *:http *:* LISTEN\n", "TCP 0.0.0.0:80 0.0.0.0:0 LISTEN\n"},
        {&udp, "UDP 127.0.0.1:47124\n", "UDP 127.0.0.1:47124\n"},
    };
    struct Mark {
        int mark;
        bool refresh;
        char change; // '\0': no line
    };
    // Without a mark, the refresh flag decides between no line and a blank mark. A deleted record
    // keeps its '-' even when refresh is set.
    const Mark marks[] = {{kv::MARK_NONE, false, '\0'},
                          {kv::MARK_NONE, true, ' '},
                          {kv::MARK_NEW, false, '+'},
                          {kv::MARK_STATE, false, '*'},
                          {kv::MARK_DELETED, true, '-'}};

    // Log and reader share this clock, which is never advanced here, so the stamp the reader
    // expects matches each line written.
    kv::ManualConnClock clock(1700000000);
    const std::string path = kvtest::TempPath("row_outputs");
    kvtest::LogReader reader(path, clock);
    kv::ConnLog log(clock);
    ASSERT_TRUE(log.OpenLog(path));
    // Reading the start line here moves the reader past it, so each later read returns only what a
    // single LogItem call wrote. Lines must reach the file while the log is still open.
    ASSERT_EQ(reader.NewMessages(), std::vector<std::string>{"= Log start"});
    for (const Row& r : rows) {
        SCOPED_TRACE(r.numeric);
        for (const Mark& m : marks) {
            // The mark is set on a copy because the rows share their records across all marks.
            kv::CConnItem item = *r.item;
            item.mark = uint8_t(m.mark);
            EXPECT_EQ(kv::CopyLine(true, item), r.resolved);
            EXPECT_EQ(kv::CopyLine(false, item), r.numeric);
            std::string once = "> ";
            kv::AppendCopyLine(once, true, item);
            EXPECT_EQ(once, "> " + r.resolved);

            // Fatal on a mismatch, since the expected texts below are built from this character.
            ASSERT_EQ(kv::ChangeMark(item, m.refresh), m.change) << m.mark << " refresh=" << m.refresh;
            const std::string change = std::string(1, m.change) + " " + r.numeric.substr(0, r.numeric.size() - 1);
            std::string printed;
            if (m.change != '\0')
                kv::AppendChangeText(printed, m.change, item);
            EXPECT_EQ(printed, m.change ? change : "");
            log.LogItem(item, m.refresh);
            EXPECT_EQ(reader.NewMessages(), m.change ? std::vector<std::string>{change} : std::vector<std::string>{});
        }
    }
    std::string stamp;
    // The reader formats the time itself with strftime, so this checks the stamp against a
    // separate computation. The stamp alone has no trailing space.
    kv::AppendLogStamp(stamp, clock.Now());
    EXPECT_EQ(stamp, reader.Stamp());
    log.CloseLog();
    std::remove(path.c_str());
}

} // namespace
