// Sockets that end between two readings, told by the kernel's destroy
// notifications: a socket no reading saw gets its "+" and "-" lines and a deleted
// row; a socket the list holds is left to the readings, whatever the order in
// which the notification and the reading come. The notifications here are
// recorded messages fed through the watch's calls.
#include "tests/viewer/engine/enginefixture.h"
#include "viewer/engine/conncolumns.h"
#include "viewer/engine/destroywatch.h"
#include "viewer/engine/socketdiag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>

using namespace kvtest;

namespace {

struct Ended {
    int protocol = IPPROTO_TCP;
    const char* local;
    uint16_t localPort;
    const char* remote;
    uint16_t remotePort;
    int linuxState = 7; // TCP_CLOSE, as every destroyed socket reports
    uint32_t rttUs = 0; // non-zero: an INET_DIAG_INFO attribute with this round trip
};

void AppendAttribute(std::vector<char>& out, uint16_t type, const void* payload, size_t length)
{
    rtattr a{};
    a.rta_type = type;
    a.rta_len = uint16_t(RTA_LENGTH(length));
    const size_t at = out.size();
    out.resize(at + RTA_SPACE(length));
    std::memcpy(out.data() + at, &a, sizeof a);
    std::memcpy(out.data() + at + RTA_LENGTH(0), payload, length);
}

// One destroy notification as the kernel sends it: the diag message, the
// protocol attribute and, for TCP, the figures. An address with a colon makes it
// an IPv6 socket's.
std::vector<char> Message(const Ended& e)
{
    std::vector<char> body(NLMSG_ALIGN(sizeof(inet_diag_msg)));
    inet_diag_msg m{};
    const bool v6 = std::strchr(e.local, ':') != nullptr;
    m.idiag_family = v6 ? AF_INET6 : AF_INET;
    m.idiag_state = uint8_t(e.linuxState);
    if (v6) {
        kv::Ipv6Bytes local{}, remote{};
        EXPECT_TRUE(kv::ParseIpv6(e.local, local) && kv::ParseIpv6(e.remote, remote)) << e.local << " " << e.remote;
        std::memcpy(m.id.idiag_src, local.data(), 16);
        std::memcpy(m.id.idiag_dst, remote.data(), 16);
    } else {
        m.id.idiag_src[0] = Ip(e.local);
        m.id.idiag_dst[0] = Ip(e.remote);
    }
    m.id.idiag_sport = htons(e.localPort);
    m.id.idiag_dport = htons(e.remotePort);
    std::memcpy(body.data(), &m, sizeof m);
    const uint8_t proto = uint8_t(e.protocol);
    AppendAttribute(body, INET_DIAG_PROTOCOL, &proto, 1);
    if (e.rttUs) {
        tcp_info info{};
        info.tcpi_rtt = e.rttUs;
        info.tcpi_rttvar = e.rttUs / 4;
        info.tcpi_total_retrans = 2;
        AppendAttribute(body, INET_DIAG_INFO, &info, sizeof info);
    }
    nlmsghdr h{};
    h.nlmsg_len = uint32_t(NLMSG_LENGTH(body.size()));
    h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    std::vector<char> out(NLMSG_HDRLEN);
    std::memcpy(out.data(), &h, sizeof h);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The kernel's side of a watch: what each recv returns, in order; an empty
// entry stands for ENOBUFS (notifications lost).
struct FakeKernel {
    std::deque<std::vector<char>> queue;
    bool refuse = false;
    void Tell(const Ended& e) { queue.push_back(Message(e)); }
    void Overrun() { queue.emplace_back(); }
    kv::DestroyWatch::Calls Calls()
    {
        kv::DestroyWatch::Calls c;
        c.open = [this] {
            if (refuse) {
                errno = EPERM;
                return -1;
            }
            return 99;
        };
        c.recv = [this](int, void* buffer, size_t length, int) -> ssize_t {
            if (queue.empty()) {
                errno = EAGAIN;
                return -1;
            }
            std::vector<char> m = std::move(queue.front());
            queue.pop_front();
            if (m.empty()) {
                errno = ENOBUFS;
                return -1;
            }
            const size_t n = std::min(length, m.size());
            std::memcpy(buffer, m.data(), n);
            return ssize_t(n);
        };
        c.close = [](int) {};
        return c;
    }
};

struct EndedFixture : EngineFixture {
    FakeKernel kernel;
    EndedFixture()
    {
        EXPECT_TRUE(engine.Extras().WatchEnded(std::make_unique<kv::DestroyWatch>(kernel.Calls())));
        EXPECT_TRUE(engine.OpenLog());
        engine.ApplySettings(); // the first fill of an empty table
        log.NewMessages();      // "= Log start"
        view.Take();
    }
};

} // namespace

// A socket that lived between two readings: logged as new and as ended at once,
// shown as a deleted row until the deleted mark expires, and never again by the
// readings that follow.
TEST(EndedSockets, AnUnseenSocketIsLoggedAndShownAsDeletedUntilItsMarkExpires)
{
    EndedFixture f;
    f.kernel.Tell({IPPROTO_TCP, "10.0.0.5", 41000, "10.0.0.1", 443, 7, 12000});
    f.engine.Extras().DrainEnded();
    EXPECT_EQ(f.engine.Extras().EndedAdded(), 1u);
    EXPECT_EQ(f.log.NewMessages(), (std::vector<std::string>{"+ TCP 10.0.0.5:41000 10.0.0.1:443 CLOSED",
                                                             "- TCP 10.0.0.5:41000 10.0.0.1:443 CLOSED"}));
    EXPECT_EQ(f.view.Take(), (std::vector<std::string>{"add TCP 10.0.0.5:41000 10.0.0.1:443 CLOSED",
                                                       "change - TCP 10.0.0.5:41000 10.0.0.1:443 CLOSED"}));
    ASSERT_EQ(f.Records(), (std::vector<std::string>{"- TCP 10.0.0.5:41000 10.0.0.1:443 CLOSED"}));
    const kv::CConnItem& item = f.engine.List().Items().front();
    EXPECT_EQ(item.extra.Get().owner, kv::OwnerState::Ended);
    EXPECT_TRUE(item.extra.Get().Figures().known);
    EXPECT_EQ(item.extra.Get().Figures().rttUs, 12000u);
    EXPECT_EQ(item.extra.Get().Figures().retrans, 2u);

    f.clock.Advance(10);
    f.engine.UpdateTable(false);
    EXPECT_EQ(f.Records().size(), 1u) << "kept while its mark lasts";
    f.clock.Advance(1);
    f.engine.UpdateTable(false);
    EXPECT_TRUE(f.Records().empty());
    EXPECT_TRUE(f.log.NewMessages().empty());
}

// An IPv6 socket that lived between two readings gets its lines under its own
// key, beside an IPv4 one with the same ports; one a reading saw and the sweep
// ended is not told twice.
TEST(EndedSockets, Ipv6SocketsAreToldUnderTheirOwnKey)
{
    EndedFixture f;
    f.kernel.Tell({IPPROTO_TCP, "::1", 41000, "::1", 443, 7, 9000});
    f.kernel.Tell({IPPROTO_TCP, "127.0.0.1", 41000, "127.0.0.1", 443});
    f.engine.Extras().DrainEnded();
    EXPECT_EQ(f.log.NewMessages(),
              (std::vector<std::string>{"+ TCP [::1]:41000 [::1]:443 CLOSED", "- TCP [::1]:41000 [::1]:443 CLOSED",
                                        "+ TCP 127.0.0.1:41000 127.0.0.1:443 CLOSED",
                                        "- TCP 127.0.0.1:41000 127.0.0.1:443 CLOSED"}));
    const kv::CConnItem& item = f.engine.List().Items().front();
    EXPECT_TRUE(item.v6);
    EXPECT_EQ(item.extra.Get().owner, kv::OwnerState::Ended);
    EXPECT_EQ(item.extra.Get().Figures().rttUs, 9000u);

    kv::Ipv6Bytes loop{};
    ASSERT_TRUE(kv::ParseIpv6("::1", loop));
    f.agent.tcp6 = {{5, loop, 40002, loop, 80}};
    f.engine.UpdateTable(false);
    f.log.NewMessages();
    f.agent.tcp6.clear();
    f.engine.UpdateTable(false); // the sweep ends it...
    f.kernel.Tell({IPPROTO_TCP, "::1", 40002, "::1", 80});
    f.engine.Extras().DrainEnded(); // ...and its notification adds nothing
    EXPECT_EQ(f.log.NewMessages(), (std::vector<std::string>{"- TCP [::1]:40002 [::1]:80 ESTABLISHED"}));
}

// Readings decide for the sockets they saw: a notification for a live record, or
// for one the last sweep has just marked deleted, adds nothing, in either order.
TEST(EndedSockets, SocketsTheReadingsSawKeepTheirOwnLines)
{
    EndedFixture f;
    f.agent.tcp = {{5, Ip("10.0.0.5"), 40001, Ip("10.0.0.1"), 80}, {5, Ip("10.0.0.5"), 40002, Ip("10.0.0.1"), 80}};
    f.engine.UpdateTable(false);
    EXPECT_EQ(f.log.NewMessages().size(), 2u);

    // 40001: told before the reading that misses it; 40002: the reading first.
    f.kernel.Tell({IPPROTO_TCP, "10.0.0.5", 40001, "10.0.0.1", 80});
    f.agent.tcp.clear();
    f.engine.UpdateTable(false);
    f.kernel.Tell({IPPROTO_TCP, "10.0.0.5", 40002, "10.0.0.1", 80});
    f.engine.Extras().DrainEnded();
    EXPECT_EQ(f.log.NewMessages(), (std::vector<std::string>{"- TCP 10.0.0.5:40001 10.0.0.1:80 ESTABLISHED",
                                                             "- TCP 10.0.0.5:40002 10.0.0.1:80 ESTABLISHED"}));
    EXPECT_EQ(f.Records(), (std::vector<std::string>{"- TCP 10.0.0.5:40001 10.0.0.1:80 ESTABLISHED",
                                                     "- TCP 10.0.0.5:40002 10.0.0.1:80 ESTABLISHED"}));

    // A notification while the record is live and the socket still listed (the
    // kernel reused the key at once) changes nothing either.
    f.agent.tcp = {{5, Ip("10.0.0.5"), 40003, Ip("10.0.0.1"), 80}};
    f.engine.UpdateTable(false);
    f.log.NewMessages();
    f.kernel.Tell({IPPROTO_TCP, "10.0.0.5", 40003, "10.0.0.1", 80});
    f.engine.UpdateTable(false);
    EXPECT_TRUE(f.log.NewMessages().empty());
}

// Which notifications become rows: what the display settings show, sockets that
// were ever bound, and connections reset by their own side.
TEST(EndedSockets, OnlyWhatTheSettingsShowBecomesARow)
{
    struct Case {
        const char* name;
        Ended ended;
        bool tcp, udp, listen;
        bool shown;
        bool ipv4 = true, ipv6 = true;
    } cases[] = {
        {"udp socket", {IPPROTO_UDP, "0.0.0.0", 5353, "0.0.0.0", 0}, true, true, true, true},
        {"udp while UDP is off", {IPPROTO_UDP, "0.0.0.0", 5353, "0.0.0.0", 0}, true, false, true, false},
        {"tcp while TCP is off", {IPPROTO_TCP, "10.0.0.5", 40001, "10.0.0.1", 80}, false, true, true, false},
        {"listener", {IPPROTO_TCP, "127.0.0.1", 8080, "0.0.0.0", 0}, true, true, true, true},
        {"listener while listen is off", {IPPROTO_TCP, "127.0.0.1", 8080, "0.0.0.0", 0}, true, true, false, false},
        {"never bound", {IPPROTO_TCP, "0.0.0.0", 0, "0.0.0.0", 0}, true, true, true, false},
        {"reset: local address cleared", {IPPROTO_TCP, "0.0.0.0", 40001, "10.0.0.1", 0}, true, true, true, true},
        {"reset while TCP is off", {IPPROTO_TCP, "0.0.0.0", 40001, "10.0.0.1", 0}, false, true, true, false},
        {"ipv6 connection", {IPPROTO_TCP, "2001:db8::5", 40001, "2001:db8::1", 80}, true, true, true, true},
        {"ipv6 udp socket", {IPPROTO_UDP, "::", 5353, "::", 0}, true, true, true, true},
        {"ipv6 listener while listen is off", {IPPROTO_TCP, "::1", 8080, "::", 0}, true, true, false, false},
        {"ipv6 reset: local address cleared", {IPPROTO_TCP, "::", 40001, "2001:db8::1", 0}, true, true, true, true},
        {"ipv6 udp socket that had a peer", {IPPROTO_UDP, "::1", 41234, "::1", 53}, true, true, true, false},
        {"ipv6 while IPv6 is off", {IPPROTO_TCP, "::1", 40001, "::1", 80}, true, true, true, false, true, false},
        {"ipv4 while only IPv6 is shown",
         {IPPROTO_TCP, "10.0.0.5", 40001, "10.0.0.1", 80},
         true,
         true,
         true,
         false,
         false,
         true},
        {"v4-mapped through an ipv6 socket",
         {IPPROTO_TCP, "::ffff:10.0.0.5", 40001, "::ffff:10.0.0.1", 80},
         true,
         true,
         true,
         true,
         false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EndedFixture f;
        f.engine.options.TCP = c.tcp;
        f.engine.options.UDP = c.udp;
        f.engine.options.Listen = c.listen;
        f.engine.options.IPv4 = c.ipv4;
        f.engine.options.IPv6 = c.ipv6;
        f.kernel.Tell(c.ended);
        f.engine.Extras().DrainEnded();
        EXPECT_EQ(f.Records().size(), c.shown ? 1u : 0u);
        EXPECT_EQ(f.log.NewMessages().size(), c.shown ? 2u : 0u);
    }
}

// A connection reset by its own side is told without its peer port (and, unless
// bound, without its local address): one no reading saw gets its "+" and "-" lines
// as the kernel tells it, the peer port "*" in every form; one a reading holds, or
// the last sweep ended, keeps the lines of the readings alone.
TEST(EndedSockets, AResetConnectionIsToldWithItsPeerPortAsAStar)
{
    EndedFixture f;
    f.kernel.Tell({IPPROTO_TCP, "0.0.0.0", 41000, "10.0.0.1", 0});
    f.kernel.Tell({IPPROTO_TCP, "10.0.0.5", 5000, "10.0.0.9", 0}); // its listener bound the address
    f.kernel.Tell({IPPROTO_TCP, "::", 41001, "2001:db8::1", 0});
    f.engine.Extras().DrainEnded();
    EXPECT_EQ(f.log.NewMessages(),
              (std::vector<std::string>{
                  "+ TCP 0.0.0.0:41000 10.0.0.1:* CLOSED", "- TCP 0.0.0.0:41000 10.0.0.1:* CLOSED",
                  "+ TCP 10.0.0.5:5000 10.0.0.9:* CLOSED", "- TCP 10.0.0.5:5000 10.0.0.9:* CLOSED",
                  "+ TCP [::]:41001 [2001:db8::1]:* CLOSED", "- TCP [::]:41001 [2001:db8::1]:* CLOSED"}));
    const kv::CConnItem& reset = f.engine.List().Items().front();
    for (const bool resolve : {false, true}) {
        EXPECT_EQ(kv::CellText(resolve, reset, kv::COL_REMOTE_PORT), "*");
        EXPECT_EQ(kv::CopyLine(resolve, reset).find(":* "), kv::CopyLine(resolve, reset).rfind(":* "));
    }
    EXPECT_EQ(kv::CopyLine(false, reset), "TCP 0.0.0.0:41000 10.0.0.1:* CLOSED\n");
    f.clock.Advance(11);
    f.engine.UpdateTable(false);
    EXPECT_TRUE(f.Records().empty());

    // Connections the readings hold: 41002 is still listed, 41003 has just been
    // ended by a sweep; a reset of either is theirs. A reset from another local
    // address, or to another peer, is another connection.
    f.agent.tcp = {{5, Ip("10.0.0.5"), 41002, Ip("10.0.0.1"), 80}, {5, Ip("10.0.0.5"), 41003, Ip("10.0.0.1"), 80}};
    f.engine.UpdateTable(false);
    f.agent.tcp.resize(1);
    f.engine.UpdateTable(false);
    f.log.NewMessages();
    f.view.Take();
    f.kernel.Tell({IPPROTO_TCP, "0.0.0.0", 41002, "10.0.0.1", 0});
    f.kernel.Tell({IPPROTO_TCP, "10.0.0.5", 41002, "10.0.0.1", 0});
    f.kernel.Tell({IPPROTO_TCP, "0.0.0.0", 41003, "10.0.0.1", 0});
    f.kernel.Tell({IPPROTO_TCP, "10.0.0.6", 41002, "10.0.0.1", 0});
    f.kernel.Tell({IPPROTO_TCP, "0.0.0.0", 41002, "10.0.0.2", 0});
    f.engine.Extras().DrainEnded();
    EXPECT_EQ(
        f.log.NewMessages(),
        (std::vector<std::string>{"+ TCP 10.0.0.6:41002 10.0.0.1:* CLOSED", "- TCP 10.0.0.6:41002 10.0.0.1:* CLOSED",
                                  "+ TCP 0.0.0.0:41002 10.0.0.2:* CLOSED", "- TCP 0.0.0.0:41002 10.0.0.2:* CLOSED"}));
    f.agent.tcp.clear();
    f.engine.UpdateTable(false); // the reading ends 41002 with its own line
    EXPECT_EQ(f.log.NewMessages(), (std::vector<std::string>{"- TCP 10.0.0.5:41002 10.0.0.1:80 ESTABLISHED"}));

    // A reading's row with a peer port of 0 shows its number, as every row of a
    // reading does.
    f.agent.tcp = {{3, Ip("10.0.0.5"), 41004, Ip("10.0.0.1"), 0}};
    f.engine.UpdateTable(false);
    EXPECT_EQ(f.log.NewMessages(), (std::vector<std::string>{"+ TCP 10.0.0.5:41004 10.0.0.1:0 SYN_SENT"}));
}

// Notifications the kernel had to drop are said, in the log and to the front end;
// those around them still count.
TEST(EndedSockets, LostNotificationsAreSaid)
{
    EndedFixture f;
    std::vector<std::string> notices;
    f.engine.Extras().onNotice = [&](const std::string& t) { notices.push_back(t); };
    f.kernel.Tell({IPPROTO_UDP, "0.0.0.0", 6000, "0.0.0.0", 0});
    f.kernel.Overrun();
    f.kernel.Tell({IPPROTO_UDP, "0.0.0.0", 6001, "0.0.0.0", 0});
    f.engine.Extras().DrainEnded();
    EXPECT_EQ(f.Records().size(), 2u);
    ASSERT_EQ(notices.size(), 1u);
    const auto lines = f.log.NewMessages();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "# " + notices[0]), 1) << notices[0];
}

TEST(EndedSockets, AWatchThatCannotBeHadSaysWhyAndTheReadingsGoOn)
{
    EngineFixture f;
    FakeKernel kernel;
    kernel.refuse = true;
    EXPECT_FALSE(f.engine.Extras().WatchEnded(std::make_unique<kv::DestroyWatch>(kernel.Calls())));
    EXPECT_FALSE(f.engine.Extras().WatchingEnded());
    EXPECT_EQ(f.engine.Extras().EndedError(),
              "cannot join the kernel's socket-destroy notifications: " + std::string(std::strerror(EPERM)));
    f.agent.tcp = {{5, Ip("10.0.0.5"), 40001, Ip("10.0.0.1"), 80}};
    f.engine.ApplySettings();
    EXPECT_EQ(f.Records().size(), 1u);
}

// Malformed notifications are dropped whole; a short figures attribute (an older
// kernel's tcp_info) still gives the round trip.
TEST(EndedSockets, DiagMessagesParseOrAreRefused)
{
    std::vector<char> good = Message({IPPROTO_TCP, "10.0.0.5", 41000, "10.0.0.1", 443, 1, 5000});
    std::vector<kv::DiagSocket> out;
    EXPECT_EQ(kv::ParseDiagSockets(good.data(), good.size(), IPPROTO_UDP, out), 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].IsTcp()) << "the protocol attribute wins";
    EXPECT_EQ(out[0].state, 5u); // ESTABLISHED as tcpConnState
    EXPECT_EQ(out[0].figures.rttUs, 5000u);

    struct Bad {
        const char* name;
        std::function<void(std::vector<char>&)> spoil;
    } bad[] = {
        {"header longer than the data",
         [](std::vector<char>& m) { reinterpret_cast<nlmsghdr*>(m.data())->nlmsg_len += 64; }},
        {"message shorter than a diag message",
         [](std::vector<char>& m) {
             reinterpret_cast<nlmsghdr*>(m.data())->nlmsg_len = NLMSG_LENGTH(8);
             m.resize(NLMSG_LENGTH(8));
         }},
        {"attribute longer than the message",
         [](std::vector<char>& m) {
             auto* a = reinterpret_cast<rtattr*>(m.data() + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(inet_diag_msg)));
             a->rta_len = 4000;
         }},
        {"trailing bytes", [](std::vector<char>& m) { m.resize(m.size() + 3); }},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        std::vector<char> m = good;
        b.spoil(m);
        out.clear();
        EXPECT_EQ(kv::ParseDiagSockets(m.data(), m.size(), IPPROTO_TCP, out), -1);
    }

    kv::TcpFigures f;
    tcp_info info{};
    info.tcpi_rtt = 777;
    EXPECT_TRUE(kv::ParseTcpInfo(&info, offsetof(tcp_info, tcpi_rttvar) + 4, f));
    EXPECT_EQ(f.rttUs, 777u);
    EXPECT_EQ(f.bytesSent, 0u);
    EXPECT_FALSE(kv::ParseTcpInfo(&info, offsetof(tcp_info, tcpi_rtt), f));
}
