// The engine's side of the Process column and the figures: after a reading, the
// socket dump gives each row its inode, uid and figures, the owner lookup names
// the process, and a key that another socket took over is looked up again. The
// rates are the figures' growth between two dumps over a simulated clock. The
// dump is a recorded answer replayed through the reader's calls; the owners are
// this test's own sockets in /proc.
#include "tests/viewer/engine/enginefixture.h"
#include "viewer/engine/conncolumns.h"
#include "viewer/engine/programrates.h"
#include "viewer/engine/socketdiag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>

using namespace kvtest;

namespace {

struct Dumped {
    int protocol;
    const char* local;
    uint16_t localPort;
    const char* remote;
    uint16_t remotePort;
    uint32_t inode;
    uint32_t rttUs = 0; // non-zero: the socket has figures
    uint64_t acked = 0, received = 0;
};

// An address with a colon makes it an IPv6 socket.
int FamilyOf(const Dumped& d) { return std::strchr(d.local, ':') ? AF_INET6 : AF_INET; }

void Append(std::vector<char>& out, const Dumped& d)
{
    std::vector<char> body(NLMSG_ALIGN(sizeof(inet_diag_msg)));
    inet_diag_msg m{};
    m.idiag_family = uint8_t(FamilyOf(d));
    m.idiag_state = d.protocol == IPPROTO_TCP ? 1 : 7;
    if (m.idiag_family == AF_INET6) {
        kv::Ipv6Bytes local{}, remote{};
        EXPECT_TRUE(kv::ParseIpv6(d.local, local) && kv::ParseIpv6(d.remote, remote));
        std::memcpy(m.id.idiag_src, local.data(), 16);
        std::memcpy(m.id.idiag_dst, remote.data(), 16);
    } else {
        m.id.idiag_src[0] = Ip(d.local);
        m.id.idiag_dst[0] = Ip(d.remote);
    }
    m.id.idiag_sport = htons(d.localPort);
    m.id.idiag_dport = htons(d.remotePort);
    m.idiag_inode = d.inode;
    m.idiag_uid = uint32_t(::geteuid());
    std::memcpy(body.data(), &m, sizeof m);
    if (d.rttUs) {
        tcp_info info{};
        info.tcpi_rtt = d.rttUs;
        info.tcpi_bytes_acked = d.acked;
        info.tcpi_bytes_received = d.received;
        rtattr a{};
        a.rta_type = INET_DIAG_INFO;
        a.rta_len = uint16_t(RTA_LENGTH(sizeof info));
        const size_t at = body.size();
        body.resize(at + RTA_SPACE(sizeof info));
        std::memcpy(body.data() + at, &a, sizeof a);
        std::memcpy(body.data() + at + RTA_LENGTH(0), &info, sizeof info);
    }
    nlmsghdr h{};
    h.nlmsg_len = uint32_t(NLMSG_LENGTH(body.size()));
    h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    const size_t at = out.size();
    out.resize(at + NLMSG_HDRLEN);
    std::memcpy(out.data() + at, &h, sizeof h);
    out.insert(out.end(), body.begin(), body.end());
}

// The kernel's answers to the engine's dumps, by family and protocol.
struct FakeDump {
    std::vector<Dumped> sockets;
    int lastProtocol = 0;
    int lastFamily = 0;
    std::vector<std::pair<int, int>> asked; // family, protocol of each dump
    bool figuresAsked = false;              // by the last TCP dump
    int dumps = 0;
    kv::SocketDiagReader::Calls Calls()
    {
        kv::SocketDiagReader::Calls c;
        c.open = [] { return 7; };
        c.send = [this](int, const void* request, size_t length) -> ssize_t {
            const auto* r = reinterpret_cast<const inet_diag_req_v2*>(static_cast<const char*>(request) + NLMSG_HDRLEN);
            lastProtocol = r->sdiag_protocol;
            lastFamily = r->sdiag_family;
            asked.emplace_back(lastFamily, lastProtocol);
            if (r->sdiag_protocol == IPPROTO_TCP)
                figuresAsked = r->idiag_ext != 0;
            ++dumps;
            return ssize_t(length);
        };
        c.recv = [this](int, void* buffer, size_t length, int) -> ssize_t {
            std::vector<char> out;
            for (const Dumped& d : sockets)
                if (d.protocol == lastProtocol && FamilyOf(d) == lastFamily)
                    Append(out, d);
            nlmsghdr done{};
            done.nlmsg_len = NLMSG_LENGTH(4);
            done.nlmsg_type = NLMSG_DONE;
            const size_t at = out.size();
            out.resize(at + NLMSG_LENGTH(4));
            std::memcpy(out.data() + at, &done, sizeof done);
            std::memcpy(buffer, out.data(), std::min(length, out.size()));
            return ssize_t(out.size());
        };
        c.close = [](int) {};
        return c;
    }
};

uint32_t InodeOf(int fd)
{
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return uint32_t(st.st_ino);
}

std::string Owner(const kv::CConnItem& item)
{
    std::string out;
    kv::AppendOwnerText(out, item.extra.Get());
    return out;
}

} // namespace

TEST(RowOwners, ADumpAfterTheReadingNamesEachRowsProcess)
{
    EngineFixture f;
    FakeDump dump;
    const int held = ::socket(AF_INET, SOCK_STREAM, 0);
    const int other = ::socket(AF_INET, SOCK_STREAM, 0);
    dump.sockets = {{IPPROTO_TCP, "10.0.0.5", 1042, "10.0.0.1", 80, InodeOf(held), 21000},
                    {IPPROTO_UDP, "0.0.0.0", 5353, "0.0.0.0", 0, 0}};
    f.engine.Extras().SetReader(std::make_unique<kv::SocketDiagReader>(dump.Calls()));
    f.engine.Extras().processes = true;
    f.agent.tcp = {{5, Ip("10.0.0.5"), 1042, Ip("10.0.0.1"), 80}};
    f.agent.udp = {{0, 5353}};
    f.engine.ApplySettings();

    const std::string me = std::to_string(::getpid()) + ")";
    ASSERT_EQ(f.engine.List().Count(), 2u);
    const kv::CConnItem& tcp = f.engine.List().Items().front();
    const kv::CConnItem& udp = f.engine.List().Items().back();
    EXPECT_EQ(Owner(tcp).substr(Owner(tcp).size() - me.size()), me) << Owner(tcp);
    EXPECT_EQ(Owner(udp), "-");
    EXPECT_EQ(kv::OwnerReason(udp.extra.Get()),
              "Only the kernel holds this socket (TIME_WAIT or a half-open connection)");
    EXPECT_FALSE(tcp.extra.Get().Figures().known) << "figures only when asked for";
    EXPECT_FALSE(dump.figuresAsked);
    EXPECT_EQ(dump.dumps, 2);

    // Nothing new: the next reading needs no dump.
    f.engine.UpdateTable(false);
    EXPECT_EQ(dump.dumps, 2);

    // The same key, now another socket (the first closed, the port reused): its
    // owner is looked up again; and with figures wanted, every reading dumps TCP
    // with them.
    dump.sockets[0].inode = InodeOf(other);
    f.engine.Extras().figures = true;
    f.engine.UpdateTable(false);
    EXPECT_TRUE(dump.figuresAsked);
    EXPECT_EQ(tcp.extra.Get().inode, InodeOf(other));
    EXPECT_EQ(Owner(tcp).substr(Owner(tcp).size() - me.size()), me);
    EXPECT_TRUE(tcp.extra.Get().Figures().known);
    EXPECT_EQ(tcp.extra.Get().Figures().rttUs, 21000u);
    // The Process column and figures are never part of the row text or the log.
    EXPECT_EQ(kv::RowText(false, tcp), "TCP 10.0.0.5:1042 10.0.0.1:80 ESTABLISHED");
    ::close(held);
    ::close(other);
}

// IPv6 rows are matched to the IPv6 dump by their own key: a connection with the
// same ports over IPv4 keeps its own socket, owner and figures; a family the table
// does not show, or does not hold, is not dumped.
TEST(RowOwners, Ipv6RowsAreMatchedByTheirOwnKey)
{
    EngineFixture f;
    FakeDump dump;
    const int held4 = ::socket(AF_INET, SOCK_STREAM, 0);
    const int held6 = ::socket(AF_INET6, SOCK_STREAM, 0);
    dump.sockets = {{IPPROTO_TCP, "127.0.0.1", 1042, "127.0.0.1", 80, InodeOf(held4), 4000},
                    {IPPROTO_TCP, "::1", 1042, "::1", 80, InodeOf(held6), 6000},
                    {IPPROTO_UDP, "::", 5353, "::", 0, InodeOf(held6)}};
    f.engine.Extras().SetReader(std::make_unique<kv::SocketDiagReader>(dump.Calls()));
    f.engine.Extras().processes = true;
    f.engine.Extras().figures = true;
    kv::Ipv6Bytes loop{}, any{};
    ASSERT_TRUE(kv::ParseIpv6("::1", loop));
    f.agent.tcp = {{5, Ip("127.0.0.1"), 1042, Ip("127.0.0.1"), 80}};
    f.agent.tcp6 = {{5, loop, 1042, loop, 80}};
    f.agent.udp6 = {{any, 5353}};
    f.engine.ApplySettings();

    std::map<std::string, const kv::CConnItem*> rows;
    for (const kv::CConnItem& item : f.engine.List().Items())
        rows[kv::RowText(false, item)] = &item;
    ASSERT_EQ(rows.size(), 3u);
    const kv::CConnItem& v4 = *rows.at("TCP 127.0.0.1:1042 127.0.0.1:80 ESTABLISHED");
    const kv::CConnItem& v6 = *rows.at("TCP [::1]:1042 [::1]:80 ESTABLISHED");
    const kv::CConnItem& udp6 = *rows.at("UDP [::]:5353");
    const std::string me = std::to_string(::getpid()) + ")";
    for (const kv::CConnItem* item : {&v4, &v6, &udp6}) {
        SCOPED_TRACE(kv::RowText(false, *item));
        EXPECT_TRUE(item->extra.Get().dumped);
        EXPECT_EQ(Owner(*item).substr(Owner(*item).size() - me.size()), me) << Owner(*item);
    }
    EXPECT_EQ(v4.extra.Get().inode, InodeOf(held4));
    EXPECT_EQ(v6.extra.Get().inode, InodeOf(held6));
    EXPECT_EQ(v4.extra.Get().Figures().rttUs, 4000u);
    EXPECT_EQ(v6.extra.Get().Figures().rttUs, 6000u);
    EXPECT_EQ(dump.asked,
              (std::vector<std::pair<int, int>>{
                  {AF_INET, IPPROTO_TCP}, {AF_INET, IPPROTO_UDP}, {AF_INET6, IPPROTO_TCP}, {AF_INET6, IPPROTO_UDP}}));

    struct Case {
        const char* name;
        bool ipv4, ipv6;
        std::vector<std::pair<int, int>> asked;
    } cases[] = {
        {"-4", true, false, {{AF_INET, IPPROTO_TCP}}},
        {"-6", false, true, {{AF_INET6, IPPROTO_TCP}}},
    };
    f.engine.Extras().processes = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f.engine.options.IPv4 = c.ipv4;
        f.engine.options.IPv6 = c.ipv6;
        f.engine.UpdateTable(true);
        dump.asked.clear();
        f.engine.UpdateTable(false);
        EXPECT_EQ(dump.asked, c.asked);
    }
    ::close(held4);
    ::close(held6);
}

// In a window only the owners of the rows on screen and of new rows are looked up
// (a table of 40 000 rows is not looked up whole); rows that come on screen get
// theirs when the list scrolls, and every row gets its own while the list is sorted
// by the Process column. Without a window (--once, --watch) every row is looked up.
TEST(RowOwners, AWindowLooksUpTheRowsOnScreenAndNewRows)
{
    EngineFixture f;
    FakeDump dump;
    int held[5];
    for (int& fd : held)
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
    for (uint16_t i = 0; i < 5; ++i)
        dump.sockets.push_back({IPPROTO_TCP, "10.0.0.5", uint16_t(1000 + i), "10.0.0.1", 80, InodeOf(held[i])});
    kv::ConnExtras& extras = f.engine.Extras();
    extras.SetReader(std::make_unique<kv::SocketDiagReader>(dump.Calls()));
    extras.processes = true;
    std::vector<uint16_t> onScreen = {1000, 1001};
    extras.visibleRecords = [&](std::vector<const kv::CConnItem*>& out) {
        for (const kv::CConnItem& item : f.engine.List().Items())
            if (std::find(onScreen.begin(), onScreen.end(), item.localPort) != onScreen.end())
                out.push_back(&item);
    };
    for (uint16_t i = 0; i < 4; ++i)
        f.agent.tcp.push_back({5, Ip("10.0.0.5"), uint32_t(1000 + i), Ip("10.0.0.1"), 80});
    // The owners known, by local port.
    const auto known = [&] {
        std::vector<int> ports;
        for (const kv::CConnItem& item : f.engine.List().Items())
            if (item.extra.Get().owner == kv::OwnerState::Found)
                ports.push_back(item.localPort);
        return ports;
    };

    f.engine.ApplySettings();
    EXPECT_EQ(known(), (std::vector<int>{1000, 1001}));
    for (const kv::CConnItem& item : f.engine.List().Items())
        EXPECT_TRUE(item.extra.Get().dumped) << "every row has its inode for when it is shown";

    onScreen = {1002};
    extras.LookUpShown();
    EXPECT_EQ(known(), (std::vector<int>{1000, 1001, 1002}));

    // A new row, off screen, is looked up as it comes.
    f.agent.tcp.push_back({5, Ip("10.0.0.5"), 1004, Ip("10.0.0.1"), 80});
    f.engine.UpdateTable(false);
    EXPECT_EQ(known(), (std::vector<int>{1000, 1001, 1002, 1004}));

    extras.everyOwner = true;
    extras.LookUpShown(true);
    EXPECT_EQ(known(), (std::vector<int>{1000, 1001, 1002, 1003, 1004}));

    // Without a window every row is looked up with the first reading.
    EngineFixture headless;
    FakeDump dump2;
    dump2.sockets = dump.sockets;
    headless.engine.Extras().SetReader(std::make_unique<kv::SocketDiagReader>(dump2.Calls()));
    headless.engine.Extras().processes = true;
    headless.agent.tcp = f.agent.tcp;
    headless.engine.ApplySettings();
    size_t found = 0;
    for (const kv::CConnItem& item : headless.engine.List().Items())
        found += item.extra.Get().owner == kv::OwnerState::Found;
    EXPECT_EQ(found, 5u);
    for (int fd : held)
        ::close(fd);
}

// Sockets that share a key (listeners on one port with SO_REUSEPORT) are one row:
// it keeps the socket the dump gives first, reading after reading, so its owner is
// not looked up again each time.
TEST(RowOwners, TwinsUnderOneKeyKeepTheFirstSocket)
{
    EngineFixture f;
    FakeDump dump;
    const int first = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int second = ::socket(AF_INET, SOCK_DGRAM, 0);
    dump.sockets = {{IPPROTO_UDP, "0.0.0.0", 5353, "0.0.0.0", 0, InodeOf(first)},
                    {IPPROTO_UDP, "0.0.0.0", 5353, "0.0.0.0", 0, InodeOf(second)}};
    f.engine.Extras().SetReader(std::make_unique<kv::SocketDiagReader>(dump.Calls()));
    f.engine.Extras().processes = true;
    f.engine.Extras().figures = true; // a dump with every reading
    f.agent.udp = {{0, 5353}};
    for (int reading = 0; reading < 3; ++reading) {
        SCOPED_TRACE(reading);
        f.engine.UpdateTable(reading == 0);
        ASSERT_EQ(f.engine.List().Count(), 1u);
        const kv::SocketExtra& e = f.engine.List().Items().front().extra.Get();
        EXPECT_EQ(e.inode, InodeOf(first));
        EXPECT_EQ(e.owner, kv::OwnerState::Found);
    }
    ::close(first);
    ::close(second);
}

// The rates between two dumps of a socket: its acknowledged and received bytes'
// growth over the time between them, on the test's clock. A first dump, a socket
// that replaced another under the same key, and counts that went backwards give
// no rate; a UDP row and a row without figures have empty cells.
TEST(RowOwners, RatesAreTheCountsGrowthBetweenTwoDumps)
{
    EngineFixture f;
    FakeDump dump;
    uint64_t nowUs = 5000000;
    kv::ConnExtras& extras = f.engine.Extras();
    extras.SetReader(std::make_unique<kv::SocketDiagReader>(dump.Calls()));
    extras.figures = true;
    extras.clockUs = [&nowUs] { return nowUs; };
    f.agent.tcp = {{5, Ip("10.0.0.5"), 1000, Ip("10.0.0.1"), 80}};
    f.agent.udp = {{0, 5353}};
    struct Step {
        const char* what;
        uint64_t advanceUs;
        uint32_t inode;
        uint64_t acked, received;
        const char* send; // the cells ("" none)
        const char* receive;
    } const steps[] = {
        {"first dump", 0, 11, 1000, 500, "", ""},
        {"half a second", 500000, 11, 1001000, 500, "2000000", "0"},
        {"a second, both ways", 1000000, 11, 1001000 + 30000, 500 + 12345, "30000", "12345"},
        {"idle", 250000, 11, 1031000, 12845, "0", "0"},
        {"another socket under the key", 1000000, 12, 10, 10, "", ""},
        {"its counts went backwards", 1000000, 12, 5, 10, "", ""},
        {"a third of a second, rounded", 333333, 12, 5 + 100, 10, "300", "0"},
        // Growth whose millionfold passes 64 bits is still divided exactly.
        {"2^60 bytes in a second", 1000000, 12, 105 + (1ull << 60), 10, "1152921504606846976", "0"},
    };
    bool first = true;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        nowUs += step.advanceUs;
        dump.sockets = {{IPPROTO_TCP, "10.0.0.5", 1000, "10.0.0.1", 80, step.inode, 40, step.acked, step.received}};
        f.engine.UpdateTable(first);
        first = false;
        ASSERT_EQ(f.engine.List().Count(), 2u);
        for (const kv::CConnItem& item : f.engine.List().Items()) {
            if (!item.IsTcp()) {
                EXPECT_EQ(kv::CellText(false, item, kv::COL_SEND_RATE), "");
                continue;
            }
            EXPECT_EQ(kv::CellText(false, item, kv::COL_SEND_RATE), step.send);
            EXPECT_EQ(kv::CellText(false, item, kv::COL_RECEIVE_RATE), step.receive);
            EXPECT_EQ(item.extra.Get().Figures().rateKnown, *step.send != '\0');
        }
    }

    // A second look without a reading (--once --details) gives the rates since
    // the last dump.
    nowUs += 200000;
    dump.sockets.front().acked += 400000;
    extras.ReadFigures();
    for (const kv::CConnItem& item : f.engine.List().Items()) {
        if (item.IsTcp()) {
            EXPECT_EQ(kv::CellText(false, item, kv::COL_SEND_RATE), "2000000");
        }
    }
}

TEST(RowOwners, RatesReadAsTheToolTipSaysThem)
{
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 B/s"},           {999, "999 B/s"},        {1000, "1.00 kB/s"},
        {19500, "19.5 kB/s"},   {999499, "999 kB/s"},    {999500, "1.00 MB/s"},
        {2000000, "2.00 MB/s"}, {125000000, "125 MB/s"}, {~0ull, "18.4 EB/s"},
    };
    for (const auto& [rate, text] : cases)
        EXPECT_EQ(kv::RateText(rate), text) << rate;
    kv::TcpFigures f;
    f.known = true;
    EXPECT_EQ(kv::RatesSummary(f), "") << "no rate before a second reading";
    f.rateKnown = true;
    f.sendRate = 2000000;
    f.receiveRate = 980;
    EXPECT_EQ(kv::RatesSummary(f), "Sending 2.00 MB/s, receiving 980 B/s");
}

// Each program's connections add up, a program being its name and container: the
// busiest first, and the tool tip's line for the program of a row.
TEST(RowOwners, ProgramTotalsAddUpTheRatesOfEachProgramsConnections)
{
    EngineFixture f;
    FakeDump dump;
    uint64_t nowUs = 1000000;
    kv::ConnExtras& extras = f.engine.Extras();
    extras.SetReader(std::make_unique<kv::SocketDiagReader>(dump.Calls()));
    extras.figures = true;
    extras.clockUs = [&nowUs] { return nowUs; };
    struct Conn {
        uint16_t port;
        const char* program;
        const char* container;
        uint64_t sentPerSecond, receivedPerSecond;
    } const conns[] = {
        {1001, "nginx", "web-1", 1000, 10}, {1002, "nginx", "web-1", 3000, 30}, {1003, "nginx", "web-2", 500, 0},
        {1004, "curl", "", 0, 9000},        {1005, "sshd", "", 0, 0},
    };
    for (const Conn& c : conns)
        f.agent.tcp.push_back({5, Ip("10.0.0.5"), c.port, Ip("10.0.0.1"), 80});
    for (int second = 0; second < 2; ++second) {
        dump.sockets.clear();
        for (const Conn& c : conns)
            dump.sockets.push_back({IPPROTO_TCP, "10.0.0.5", c.port, "10.0.0.1", 80, uint32_t(c.port), 40,
                                    c.sentPerSecond * uint64_t(second), c.receivedPerSecond * uint64_t(second)});
        f.engine.UpdateTable(second == 0);
        nowUs += 1000000;
    }
    std::vector<kv::OwnerAnswer> answers;
    for (const Conn& c : conns) {
        const kv::CConnItem* item = nullptr;
        for (const kv::CConnItem& i : f.engine.List().Items())
            if (i.localPort == c.port)
                item = &i;
        ASSERT_NE(item, nullptr);
        kv::OwnerAnswer a;
        a.query.inode = c.port;
        a.query.key = item->Key();
        a.state = kv::OwnerState::Found;
        a.pid = c.port;
        a.program = c.program;
        a.container = c.container;
        answers.push_back(a);
    }
    extras.ApplyOwners(answers);

    std::vector<std::string> totals;
    for (const kv::ProgramTotal& t : kv::ProgramTotals(f.engine.List()))
        totals.push_back(t.program + "[" + t.container + "] " + std::to_string(t.connections) + " " +
                         std::to_string(t.sendRate) + "/" + std::to_string(t.receiveRate));
    EXPECT_EQ(totals, (std::vector<std::string>{"curl[] 1 0/9000", "nginx[web-1] 2 4000/40", "nginx[web-2] 1 500/0",
                                                "sshd[] 1 0/0"}));
    for (const kv::CConnItem& item : f.engine.List().Items()) {
        const std::string summary = kv::ProgramTotalSummary(kv::ProgramTotalOf(f.engine.List(), item));
        if (item.localPort == 1002) {
            EXPECT_EQ(summary, "All 2 connections of nginx [web-1]: sending 4.00 kB/s, receiving 40 B/s");
        } else if (item.localPort == 1004) {
            EXPECT_EQ(summary, "The one connection of curl: sending 0 B/s, receiving 9.00 kB/s");
        }
    }
}
