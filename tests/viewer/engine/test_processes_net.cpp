// `portlume --once --processes` inside a namespace of the test's own, with
// sockets of two users' processes: run as root it names both; run as an
// unprivileged user it names that user's process and marks root's socket with the
// reason. `--details` gives a TCP connection's figures, and packets dropped on
// the way (nftables) show as retransmissions.
#include "tests/support/helpers.h"
#include "tests/support/netnsenter.h"
#include "tests/support/testmain.h"
#include "tests/viewer/loopsockets.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <grp.h>

using namespace kvtest;
using namespace kvtest::loop;

namespace {

constexpr uid_t kNobody = 65534;

// A child of another user that holds a listener of its own, until the object goes.
class OtherUsersListener {
public:
    explicit OtherUsersListener(uint16_t port, const char* name = "kvother")
    {
        int ready[2], quit[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(quit), 0);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_NAME, name);
            ::close(ready[0]);
            ::close(quit[1]);
            // Nothing of the test's but the two pipe ends: a socket of the test's
            // held here too could be named as this process's.
            const unsigned lo = unsigned(std::min(ready[1], quit[0])), hi = unsigned(std::max(ready[1], quit[0]));
            ::close_range(3, lo - 1, 0);
            ::close_range(lo + 1, hi - 1, 0);
            ::close_range(hi + 1, ~0u, 0);
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
                ::_exit(3);
            ::prctl(PR_SET_DUMPABLE, 1);                      // as a process the user started would be
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0); // made as that user
            sockaddr_in a = Addr("127.0.0.1", port);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0)
                ::_exit(4);
            if (::write(ready[1], "x", 1) != 1)
                ::_exit(5);
            char c;
            if (::read(quit[0], &c, 1) < 0)
                ::_exit(6);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(quit[0]);
        m_quit = quit[1];
        char c;
        m_ready = ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    ~OtherUsersListener()
    {
        ::close(m_quit);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    bool Ready() const { return m_ready; }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_quit = -1;
    bool m_ready = false;
};

std::string OwnComm()
{
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// The rows of a --once --json document by local port.
std::map<int, QJsonObject> RowsByPort(const std::string& json)
{
    std::map<int, QJsonObject> rows;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(json));
    for (const QJsonValue& v : doc.object().value("rows").toArray()) {
        const QJsonObject row = v.toObject();
        rows[row.value("local").toObject().value("port").toInt()] = row;
    }
    return rows;
}

std::string ProcessText(const QJsonObject& row)
{
    const QJsonValue p = row.value("process");
    if (p.isNull())
        return "- " + row.value("processUnknown").toString().toStdString();
    return p.toObject().value("name").toString().toStdString() + " " +
           std::to_string(p.toObject().value("pid").toInt());
}

} // namespace

TEST(ProcessesInNamespace, EachUserSeesItsOwnProcessesAndWhyNotTheOthers)
{
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvproc");
    EnterNamespace inside(ns.Name());
    ASSERT_TRUE(inside.Ok());
    Sockets s;
    Listener(s, "127.0.0.1", 5200); // the test's own, as root
    OtherUsersListener other(5201);
    ASSERT_TRUE(other.Ready());

    const std::string once = BuiltProgram("portlume") + " --once --numeric --processes --json --no-udp";
    const std::string mine = OwnComm() + " " + std::to_string(::getpid());
    const std::string theirs = "kvother " + std::to_string(other.Pid());
    struct Case {
        const char* as;
        std::string prefix;
        std::string root, nobody;
    } cases[] = {
        {"root", "", mine, theirs},
        {"nobody", "setpriv --reuid=65534 --regid=65534 --clear-groups ",
         "- Another user's process (uid 0) holds this socket", theirs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.as);
        const CommandResult r = ns.Run(c.prefix + once);
        ASSERT_EQ(r.status, 0) << r.output;
        auto rows = RowsByPort(r.output);
        ASSERT_EQ(rows.size(), 2u) << r.output;
        EXPECT_EQ(ProcessText(rows[5200]), c.root);
        EXPECT_EQ(ProcessText(rows[5201]), c.nobody);
    }

    // The text listing: the owner after the row.
    const std::vector<std::string> lines =
        Lines(ns.RunOk(BuiltProgram("portlume") + " --once --numeric --processes --no-udp"));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "TCP 127.0.0.1:5200 0.0.0.0:0 LISTEN " + OwnComm() + " (" + std::to_string(::getpid()) + ")",
                         "TCP 127.0.0.1:5201 0.0.0.0:0 LISTEN kvother (" + std::to_string(other.Pid()) + ")"}));
}

// A process may name itself with bytes a terminal acts on (a title change, a
// screen clear, a carriage return and backspaces that write over the row): every
// output shows them escaped, the listing keeps one line per row, and JSON carries
// the same escaped text. Run as root, so another user's name reaches the output.
TEST(ProcessesInNamespace, NamesThatWouldActOnATerminalAreShownEscaped)
{
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvesc");
    EnterNamespace inside(ns.Name());
    ASSERT_TRUE(inside.Ok());
    OtherUsersListener other(5210, "k\x1b]0;t\x07\x1b[2J\r\b\x9bv");
    ASSERT_TRUE(other.Ready());
    const std::string name = "k\\x1b]0;t\\x07\\x1b[2J\\x0d\\x08\\x9bv";
    const std::string pid = std::to_string(other.Pid());
    const std::string once = BuiltProgram("portlume") + " --once --numeric --processes --no-udp";

    const std::string text = ns.RunOk(once);
    EXPECT_EQ(text, "TCP 127.0.0.1:5210 0.0.0.0:0 LISTEN " + name + " (" + pid + ")\n");
    const std::string json = ns.RunOk(once + " --json");
    auto rows = RowsByPort(json);
    ASSERT_EQ(rows.size(), 1u) << json;
    EXPECT_EQ(ProcessText(rows[5210]), name + " " + pid);
    const std::string watch =
        ns.RunOk(BuiltProgram("portlume") + " --watch --cycles 0 --numeric --processes --no-udp --json 2>/dev/null");
    EXPECT_NE(watch.find(R"("name":"k\\x1b]0;t\\x07)"), std::string::npos) << watch;
    for (const std::string* out : {&text, &json, &watch})
        EXPECT_EQ(std::count_if(out->begin(), out->end(), [](char c) { return c != '\n' && (unsigned char)c < 0x20; }),
                  0)
            << *out;
}

// An IPv6 connection over ::1 and an IPv6 listener: each row names this test's
// process, the text listing gives the owner after the row, --details gives the
// connection's figures, and -4 leaves the IPv6 sockets out.
TEST(ProcessesInNamespace, Ipv6SocketsHaveTheirProcessAndFigures)
{
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvproc6");
    EnterNamespace inside(ns.Name());
    ASSERT_TRUE(inside.Ok());
    Sockets s;
    const int l = Listener6(s, "::1", 5220, true);
    auto [c, a, port] = ConnectTo(s, l, "::1", 5220);
    const std::string data(3000, 'x');
    ASSERT_EQ(::send(c, data.data(), data.size(), 0), ssize_t(data.size()));
    char buffer[4000];
    size_t got = 0;
    const timeval limit{20, 0};
    ::setsockopt(a, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    while (got < data.size()) {
        const ssize_t n = ::recv(a, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        got += size_t(n);
    }

    const std::string me = OwnComm() + " (" + std::to_string(::getpid()) + ")";
    const std::string p = std::to_string(port);
    std::vector<std::string> lines =
        Lines(ns.RunOk(BuiltProgram("portlume") + " --once --numeric --processes --no-udp -6"));
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> expected = {"TCP [::1]:5220 [::]:0 LISTEN " + me,
                                         "TCP [::1]:" + p + " [::1]:5220 ESTABLISHED " + me,
                                         "TCP [::1]:5220 [::1]:" + p + " ESTABLISHED " + me};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);

    auto rows =
        RowsByPort(ns.RunOk(BuiltProgram("portlume") + " --once --numeric --processes --details --json --no-udp"));
    ASSERT_EQ(rows.count(port), 1u);
    EXPECT_EQ(ProcessText(rows[port]), OwnComm() + " " + std::to_string(::getpid()));
    const QJsonObject info = rows[port].value("tcpInfo").toObject();
    EXPECT_GE(info.value("bytesSent").toInt(), 3000);
    EXPECT_GT(info.value("rttUs").toInt(), 0);

    EXPECT_EQ(
        RowsByPort(ns.RunOk(BuiltProgram("portlume") + " --once --numeric --processes --json --no-udp -4")).size(), 0u);
}

// A connection whose first data segments are dropped: the kernel retransmits, and
// --details reports it beside the bytes that arrived in the end.
TEST(ProcessesInNamespace, DetailsShowRetransmissionsOfADroppedSegment)
{
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvdrop");
    EnterNamespace inside(ns.Name());
    ASSERT_TRUE(inside.Ok());
    // The first two data packets towards port 5300 are lost on arrival (so the
    // sender's retransmissions count), then all pass.
    ns.RunOk(
        "nft add table inet kvt && nft add chain inet kvt in '{ type filter hook input priority 0; }' && "
        "nft add rule inet kvt in tcp dport 5300 meta length gt 100 limit rate over 1/hour burst 2 packets accept && "
        "nft add rule inet kvt in tcp dport 5300 meta length gt 100 drop");
    Sockets s;
    const int l = Listener(s, "127.0.0.1", 5300);
    auto [c, a, port] = Connect(s, l, 5300);
    const std::string data(1000, 'x');
    ASSERT_EQ(::send(c, data.data(), data.size(), 0), ssize_t(data.size()));
    const timeval limit{20, 0}; // TCP's own timers bring the data far sooner
    ::setsockopt(a, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[2000];
    size_t got = 0;
    while (got < data.size()) { // the retransmission brings it
        const ssize_t n = ::recv(a, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        got += size_t(n);
    }
    const auto rows = RowsByPort(ns.RunOk(BuiltProgram("portlume") + " --once --numeric --details --json --no-udp"));
    ASSERT_EQ(rows.count(port), 1u);
    const QJsonObject info = rows.at(port).value("tcpInfo").toObject();
    EXPECT_GE(info.value("retransmissions").toInt(), 1);
    EXPECT_GT(info.value("bytesSent").toInt(), 1000) << "retransmitted bytes count as sent";
    EXPECT_GT(info.value("rttUs").toInt(), 0);
}

// Two namespaces joined through a link that delays each direction by 25 ms (a vde
// hub and wirefilter between two taps in a middle namespace): the round-trip time
// --details reports for a connection over it is near the link's 50 ms.
TEST(ProcessesInNamespace, DetailsGiveARoundTripNearTheDelayedLinks)
{
    KV_REQUIRE_ROOT();
    if (::access("/usr/bin/wirefilter", X_OK) != 0 || ::access("/usr/bin/vde_switch", X_OK) != 0) {
        if (InCi())
            GTEST_FAIL() << "vde-switch and vde-wirefilter are needed (scripts/deps.sh installs them)";
        GTEST_SKIP() << "needs vde_switch and wirefilter";
    }
    NetNamespace a("kvrtta"), b("kvrttb"), mid("kvrttm");
    const std::string dir = ::testing::TempDir() + "/" + UniqueName("vde");
    struct Cleanup {
        const NetNamespace& mid;
        std::string dir;
        ~Cleanup() { kvtest::Run("ip netns pids " + mid.Name() + " | xargs -r kill -9; rm -rf " + dir); }
    } cleanup{mid, dir};
    const std::string m = "ip -n " + mid.Name() + " ";

    kvtest::RunOk(m + "link add br1 type bridge && " + m + "link add br2 type bridge && " + m +
                  "tuntap add dev ta mode tap && " + m + "tuntap add dev tb mode tap && " + m +
                  "link set ta master br1 && " + m + "link set tb master br2 && ip -n " + a.Name() +
                  " link add va type veth peer name vam netns " + mid.Name() + " && ip -n " + b.Name() +
                  " link add vb type veth peer name vbm netns " + mid.Name() + " && " + m +
                  "link set vam master br1 && " + m + "link set vbm master br2 && " +
                  "for i in br1 br2 ta tb vam vbm; do " + m + "link set $i up; done && ip -n " + a.Name() +
                  " addr add 10.77.0.1/24 dev va && ip -n " + a.Name() + " link set va up && ip -n " + b.Name() +
                  " addr add 10.77.0.2/24 dev vb && ip -n " + b.Name() + " link set vb up");
    kvtest::RunOk(mid.Exec() + "vde_switch --daemon --hub --tap ta --sock " + dir + " </dev/null >" + dir +
                  ".switch.log 2>&1");
    kvtest::RunOk(mid.Exec() + "setsid -f sh -c 'sleep infinity | wirefilter -v " + dir +
                  ":tap://tb -d 25' </dev/null >" + dir + ".filter.log 2>&1");
    // The link is up once a ping crosses it (bounded by ping's own deadline).
    ASSERT_EQ(a.Run("ping -c 1 -w 20 10.77.0.2").status, 0) << ReadFile(dir + ".filter.log");

    Sockets s;
    int listener = -1;
    {
        EnterNamespace inB(b.Name());
        ASSERT_TRUE(inB.Ok());
        listener = s.Add(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in at = Addr("10.77.0.2", 5400);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
    }
    EnterNamespace inA(a.Name());
    ASSERT_TRUE(inA.Ok());
    const int c = s.Add(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in to = Addr("10.77.0.2", 5400);
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const int served = s.Add(::accept(listener, nullptr, nullptr));
    const timeval limit{20, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // A few exchanges, each one round trip, for the smoothed time to settle.
    for (int i = 0; i < 4; ++i) {
        char byte = 'x';
        ASSERT_EQ(::send(c, &byte, 1, 0), 1);
        ASSERT_EQ(::recv(served, &byte, 1, 0), 1);
        ASSERT_EQ(::send(served, &byte, 1, 0), 1);
        ASSERT_EQ(::recv(c, &byte, 1, 0), 1);
    }
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(c, reinterpret_cast<sockaddr*>(&local), &len);
    const auto rows = RowsByPort(a.RunOk(BuiltProgram("portlume") + " --once --numeric --details --json --no-udp"));
    ASSERT_EQ(rows.count(ntohs(local.sin_port)), 1u);
    const int rtt = rows.at(ntohs(local.sin_port)).value("tcpInfo").toObject().value("rttUs").toInt();
    // Never below the link's delay; above it by what a busy machine adds.
    EXPECT_GE(rtt, 45000);
    EXPECT_LE(rtt, 250000);
}
