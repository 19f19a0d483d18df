// portlume --history FILE [FILTER] [--since] [--until] [--json]: a history the test
// writes with known times, listed by the program with the window's filter forms,
// a time range, its text lines and its JSON; and the command lines it refuses.
#include "viewer/history/historystore.h"

#include "tests/support/testmain.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <arpa/inet.h>

#include <deque>
#include <filesystem>

using namespace kv;
using namespace kvtest;

namespace {

namespace fs = std::filesystem;

// In milliseconds, while the @ times on the command line are in seconds: @1700000100 is kT0 plus
// 100 seconds.
constexpr int64_t kT0 = 1'700'000'000'000; // 2023-11-14 22:13:20 UTC

// Three connections: sshd's 10.1.2.3:22 <- 192.0.2.7:50000 (ended), a curl to
// 198.51.100.9:443 still open, and an IPv6 UDP socket on port 53.
class ListingTest : public ::testing::Test {
protected:
    // Commits four readings a minute apart. The writer is local, so it is gone before a test runs
    // the program on the file.
    void SetUp() override
    {
        m_path = ::testing::TempDir() + "/" + UniqueName("listing") + ".db";
        int64_t now = kT0;
        // The clock reads now by reference, so setting now before a Commit dates that reading.
        HistoryWriter w([&] { return now; });
        std::string why;
        ASSERT_TRUE(w.Open(m_path, why)) << why;
        CConnItem& ssh = Tcp("10.1.2.3", 22, "192.0.2.7", 50000, 5);
        // No record lookup is set on this writer, so the owner is filled in before the item is
        // handed to Change.
        Owner(ssh, "sshd", 812);
        w.Change(ssh, '+');
        ASSERT_TRUE(w.Commit());
        now = kT0 + 60'000;
        CConnItem& curl = Tcp("10.1.2.3", 41000, "198.51.100.9", 443, 5);
        Owner(curl, "curl", 4242);
        w.Change(curl, '+');
        ssh.state = 8; // CLOSE_WAIT
        // The second state is added to the first, which gives ESTABLISHED,CLOSE_WAIT in the
        // listing.
        w.Change(ssh, '*');
        ASSERT_TRUE(w.Commit());
        now = kT0 + 120'000;
        w.Change(ssh, '-');
        // This item gets no remote end and no owner, so its text line has one address and a dash
        // for the program.
        CConnItem& dns = m_items.emplace_back();
        dns.protocol = PROTO_UDP;
        Ipv6Bytes a{};
        inet_pton(AF_INET6, "2001:db8::1", a.data());
        dns.SetIpv6(a, {});
        dns.localPort = 53;
        w.Change(dns, '+');
        ASSERT_TRUE(w.Commit());
        now = kT0 + 180'000;
        // A reading without changes: it moves the last sighting of the two open connections to
        // 22:16:20, while the ended one stays at 22:15:20.
        ASSERT_TRUE(w.Commit());
    }
    void TearDown() override { fs::remove(m_path); }

    // The protocol is left at its default, which the listing shows as TCP. Addresses are stored in
    // network byte order, ports in host order.
    CConnItem& Tcp(const char* local, uint16_t lp, const char* remote, uint16_t rp, int state)
    {
        CConnItem& i = m_items.emplace_back();
        i.localAddr = inet_addr(local);
        i.remoteAddr = inet_addr(remote);
        i.localPort = lp;
        i.remotePort = rp;
        i.state = state;
        return i;
    }
    static void Owner(CConnItem& i, const char* program, int pid)
    {
        SocketExtra& e = i.extra.Make();
        e.owner = OwnerState::Found;
        e.program = program;
        e.pid = pid;
    }
    // The arguments go into a shell command line as they are, so quotes and redirections in them
    // work. TZ=UTC makes the printed times the same on every machine.
    CommandResult List(const std::string& args) const
    {
        return kvtest::Run("env TZ=UTC " + BuiltProgram("portlume") + " --history " + m_path + " " + args);
    }

    std::string m_path;
    // A deque keeps references valid when items are added at the end; SetUp still uses ssh after
    // adding the other two.
    std::deque<CConnItem> m_items;
};

TEST_F(ListingTest, TextLinesGiveTimesStatesOpenAndOwner)
{
    // Standard error is joined in, so a stray warning would break the exact match below.
    const CommandResult r = List("2>&1");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "2023-11-14 22:13:20 2023-11-14 22:15:20 TCP 10.1.2.3:22 192.0.2.7:50000 "
                        "ESTABLISHED,CLOSE_WAIT sshd (812)\n"
                        "2023-11-14 22:14:20 2023-11-14 22:16:20 TCP 10.1.2.3:41000 198.51.100.9:443 "
                        "ESTABLISHED open curl (4242)\n"
                        "2023-11-14 22:15:20 2023-11-14 22:16:20 UDP [2001:db8::1]:53 open -\n");
}

TEST_F(ListingTest, TheWindowsFilterFormsAndTheTimeRangeChooseTheConnections)
{
    struct Case {
        const char* args;
        std::vector<int> ports; // the local ports listed, in order
    } cases[] = {
        {"", {22, 41000, 53}},
        {"port 22", {22}},
        {"port https", {41000}},
        {"host 192.0.2.0/24", {22}},
        {"host 2001:db8::/32", {53}},
        {"udp", {53}},
        {"state close_wait", {22}},
        {"curl", {41000}},
        {"4242", {41000}},
        {"tcp 10.1.2.3", {22, 41000}},
        {"tcp nosuchword", {}},
        {"--since @1700000100", {22, 41000, 53}}, // the ended one lasted until :15:20
        {"--since @1700000121", {41000, 53}},     // after it ended
        {"--until @1700000059", {22}},            // before curl
        {"--since '2023-11-14 22:15:30Z' --until @1700000200 udp", {53}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const CommandResult r = List(std::string(c.args) + " --json");
        // A filter that matches nothing is still a success with status 0 and an empty list.
        ASSERT_EQ(r.status, 0) << r.output;
        const QJsonObject doc = QJsonDocument::fromJson(QByteArray::fromStdString(r.output)).object();
        std::vector<int> ports;
        for (const QJsonValue& v : doc["connections"].toArray())
            ports.push_back(v["connection"]["local"]["port"].toInt());
        // The vectors are compared in order, so the listing must also run from the first seen to
        // the last.
        EXPECT_EQ(ports, c.ports) << r.output;
    }
}

TEST_F(ListingTest, JsonGivesTheRowsObjectWithItsSightings)
{
    const CommandResult r = List("port 22 --json");
    ASSERT_EQ(r.status, 0) << r.output;
    const QJsonObject doc = QJsonDocument::fromJson(QByteArray::fromStdString(r.output)).object();
    EXPECT_EQ(doc["program"].toString(), "portlume");
    EXPECT_EQ(doc["schema"].toInt(), 1);
    // If the list were empty, at(0) would give an undefined value and the checks below would fail
    // without a crash.
    const QJsonObject c = doc["connections"].toArray().at(0).toObject();
    EXPECT_EQ(c["firstSeen"].toString(), "2023-11-14T22:13:20.000Z");
    EXPECT_EQ(c["lastSeen"].toString(), "2023-11-14T22:15:20.000Z");
    EXPECT_TRUE(c["ended"].toBool());
    EXPECT_EQ(c["states"].toArray(), (QJsonArray{"ESTABLISHED", "CLOSE_WAIT"}));
    EXPECT_EQ(c["connection"]["process"]["name"].toString(), "sshd");
    EXPECT_EQ(c["connection"]["process"]["pid"].toInt(), 812);
    EXPECT_EQ(c["connection"]["remote"]["address"].toString(), "192.0.2.7");
    EXPECT_EQ(c["connection"]["protocol"].toString(), "tcp");
    // Owner sets no uid. The key must still be there with a null value, as a missing key would be
    // undefined and isNull would be false.
    EXPECT_TRUE(c["uid"].isNull());
}

TEST(HistoryListing, CommandLinesItRefuses)
{
    const std::string portlume = BuiltProgram("portlume");
    // Status 2 stands for a command line that is refused, 1 for a history file that cannot be
    // used.
    struct Case {
        const char* args;
        int status;
        const char* said; // the first line of standard error
    } cases[] = {
        {"--history", 2, "portlume: --history needs a value"},
        {"--history f --since", 2, "portlume: --since needs a value"},
        {"--history f --since yesterday", 2,
         "portlume: --since needs a time: 2026-12-30 22:05, @SECONDS, or N with s, m, h or d (that long ago)"},
        {"--history f --interval 3", 2,
         "portlume: --interval goes with --once or --watch, not with a listing of "
         "--history"},
        {"--history f --processes", 2,
         "portlume: --processes goes with --once or --watch, not with a listing of "
         "--history"},
        {"--once --history f", 2, "portlume: --history goes with --watch"},
        {"--watch --since 1h", 2, "portlume: --since and --until go with a listing: portlume --history FILE [FILTER]"},
        {"--watch --exporter 0 --hosts h --history f", 2,
         "portlume: --hosts serves the counts only; --history goes with one source"},
        {"--history /nonexistent/h.db", 1,
         "portlume: the history file /nonexistent/h.db cannot be opened: No such file or directory"},
        {"--watch --cycles 0 --history /proc/version", 1,
         "portlume: the history file /proc/version is not a "
         "connection history (not an SQLite database); it is left "
         "as it is"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // Standard output is thrown away inside the parentheses, so only the error text is left to
        // compare.
        const CommandResult r = kvtest::Run("(" + portlume + " " + c.args + " >/dev/null)");
        EXPECT_EQ(r.status, c.status) << r.output;
        // Only the first line is compared, so more text may follow it. Without a newline, find
        // gives npos and substr takes the whole output.
        EXPECT_EQ(r.output.substr(0, r.output.find('\n')), c.said);
    }
}

} // namespace
