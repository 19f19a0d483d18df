// What real routers write in their answers, read through every socket an ordinary
// user may get: the routers of the test network append the incoming interface
// information object (their kernel's ICMP extension mask) to each time-exceeded
// message, for IPv4 and IPv6, and the report's JSON carries it with the answers' own
// TTLs and the quoted probes' TTL and TOS; a router whose answers a small sender
// writes instead of its kernel reports the MPLS label stack it got the probe with. A
// router without a route answering unreachable or prohibited ends the trace at its
// hop with the mark.
#include "tests/support/netinstall.h"
#include "tests/support/tracetopology.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

namespace kvtest {
namespace {

using Topology = TraceTopology;

Topology::Options EveryRouterAnswers()
{
    Topology::Options o;
    o.silentHop = 0;
    o.lossyHop = 0;
    o.ipv6 = true;
    return o;
}

QJsonArray Hops(const std::string& json)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(json)).object()["hops"].toArray();
}

// The interface index of a router's eth0, where the probes come in.
// The command's error output shares the text (a warning of ip's on a busy host came
// first once), so the index is read from the line that names eth0.
int IncomingIndex(NetNamespace& router)
{
    const std::string out = kvtest::RunOk("ip -n " + router.Name() + " -o link show dev eth0");
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.find(": eth0") != std::string::npos)
            return std::atoi(line.c_str());
    ADD_FAILURE() << "no eth0 line in: " << out;
    return 0;
}

std::string Text(const QJsonValue& v) { return v.toString().toStdString(); }

TEST(NetReplies, RoutersInterfacesAndTheAnswersTtlsReachTheJsonThroughEverySocketKind)
{
    KV_REQUIRE_ROOT();
    Topology topo(EveryRouterAnswers());
    ASSERT_TRUE(topo.Ok());
    int incoming[Topology::kRouters + 1] = {};
    for (int hop = 1; hop <= Topology::kRouters; ++hop) {
        incoming[hop] = IncomingIndex(topo.Router(hop));
        ASSERT_GT(incoming[hop], 0) << "router " << hop;
        RunOk(topo.Router(hop).Exec() + "sysctl -qw net.ipv4.icmp_errors_extension_mask=1");
        RunOk(topo.Router(hop).Exec() + "sysctl -qw net.ipv6.icmp.errors_extension_mask=1");
    }
    Install install(Install::HelperWithRight);
    struct Case {
        const char* what;
        bool datagramAllowed;
        bool asNobody;
        bool quoteKnown; // the datagram sockets' error queue hands over no quoted IP header
    };
    const Case cases[] = {
        {"raw socket as root", false, false, true},
        {"datagram socket without the raw right", true, true, false},
        {"probe helper without any right", false, true, true},
    };
    for (bool v6 : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (v6 ? ", IPv6" : ", IPv4"));
            topo.AllowDatagramSockets(c.datagramAllowed);
            const std::string args = "--json -n --probes 1 --timeout 1000 --max-ttl 10 --tos 32 --size 200 " +
                                     (v6 ? Topology::DestinationAddress6() : Topology::DestinationAddress());
            const Outcome r = RunIn(topo.Client(), c.asNobody ? install.ReportAsNobody(args)
                                                              : BuiltProgram("hoplark") + " --report " + args);
            ASSERT_EQ(r.status, 0) << r.err;
            const QJsonArray hops = Hops(r.out);
            ASSERT_EQ(hops.size(), Topology::kRouters + 1) << r.out;
            for (int hop = 1; hop <= Topology::kRouters + 1; ++hop) {
                SCOPED_TRACE(hop);
                const QJsonObject h = hops[hop - 1].toObject();
                // Every sender starts at 64; each router on the way back takes one.
                EXPECT_EQ(h["replyTtl"].toInt(), 65 - hop);
                EXPECT_EQ(h["mpls"].toArray().size(), 0);
                EXPECT_TRUE(h["unreachable"].isNull());
                if (hop > Topology::kRouters) {
                    EXPECT_FALSE(h.contains("interfaces")) << "an echo reply quotes nothing";
                    EXPECT_TRUE(h["quotedTtl"].isNull());
                    continue;
                }
                // The router got the probe with TTL 1 and the TOS it was sent with.
                EXPECT_EQ(h["quotedTtl"], c.quoteKnown ? QJsonValue(1) : QJsonValue());
                EXPECT_EQ(h["quotedTos"], c.quoteKnown ? QJsonValue(32) : QJsonValue());
                const QJsonArray interfaces = h["interfaces"].toArray();
                ASSERT_EQ(interfaces.size(), 1) << r.out;
                const QJsonObject i = interfaces[0].toObject();
                EXPECT_EQ(Text(i["role"]), "incoming");
                EXPECT_EQ(i["ifIndex"].toInt(), incoming[hop]);
                EXPECT_EQ(Text(i["name"]), "eth0");
                EXPECT_EQ(i["mtu"].toInt(), 1500);
                EXPECT_EQ(Text(i["address"]), v6 ? Topology::HopAddress6(hop) : Topology::HopAddress(hop));
            }
        }
}

uint16_t InternetSum(const uint8_t* p, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += uint32_t(p[i] << 8 | p[i + 1]);
    if (n % 2)
        sum += uint32_t(p[n - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

// Answers, in place of r1's kernel, each probe that reaches r1 with TTL 1: a time
// exceeded message with TTL 63 quoting the probe in 128 bytes, with an extension
// structure behind it holding a two-entry label stack (16001 and 24, the latter the
// bottom). It reads the probes from r1's link to the client and runs until stopped.
class MplsRouter {
public:
    explicit MplsRouter(NetNamespace& r1) : m_name(r1.Name())
    {
        std::future<bool> ready = m_ready.get_future();
        m_thread = std::thread([this] {
            if (!RunInNamespace(m_name, [this] { Serve(); }) && !m_said)
                m_ready.set_value(false);
        });
        // It is listening before the first probe can come (or has failed).
        m_listening = ready.wait_for(std::chrono::seconds(10)) == std::future_status::ready && ready.get();
    }
    ~MplsRouter()
    {
        m_stop = true;
        m_thread.join();
    }
    bool Listening() const { return m_listening; }
    int Answered() const { return m_answered; }

private:
    void Serve()
    {
        const int in = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
        const int out = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
        sockaddr_ll link{};
        link.sll_family = AF_PACKET;
        link.sll_protocol = htons(ETH_P_IP);
        link.sll_ifindex = int(if_nametoindex("eth0"));
        m_said = true;
        const bool bound = in >= 0 && out >= 0 && ::bind(in, reinterpret_cast<sockaddr*>(&link), sizeof link) == 0;
        m_ready.set_value(bound);
        if (!bound)
            return;
        uint8_t probe[2048];
        while (!m_stop) {
            pollfd p{in, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = ::recv(in, probe, sizeof probe, MSG_DONTWAIT);
            // An ICMP echo request with TTL 1 from the client.
            if (n < 28 || probe[0] != 0x45 || probe[9] != 1 || probe[8] != 1 || probe[20] != 8)
                continue;
            Answer(out, probe, size_t(n));
        }
        ::close(in);
        ::close(out);
    }

    void Answer(int out, const uint8_t* probe, size_t n)
    {
        std::vector<uint8_t> m = {11, 0, 0, 0, 0, 32, 0, 0};
        m.insert(m.end(), probe, probe + std::min<size_t>(n, 128));
        m.resize(8 + 128, 0);
        std::vector<uint8_t> e = {0x20, 0, 0, 0, 0, 12, 1, 1};
        for (uint32_t entry : {16001u << 12 | 5u << 9 | 1u, 24u << 12 | 1u << 8 | 1u})
            for (int shift : {24, 16, 8, 0})
                e.push_back(uint8_t(entry >> shift));
        const uint16_t es = InternetSum(e.data(), e.size());
        e[2] = uint8_t(es >> 8), e[3] = uint8_t(es);
        m.insert(m.end(), e.begin(), e.end());
        const uint16_t ms = InternetSum(m.data(), m.size());
        m[2] = uint8_t(ms >> 8), m[3] = uint8_t(ms);
        std::vector<uint8_t> d(20, 0);
        d[0] = 0x45;
        d[8] = 63;
        d[9] = 1;
        const uint32_t self = inet_addr("198.18.1.1");
        std::memcpy(d.data() + 12, &self, 4);
        std::memcpy(d.data() + 16, probe + 12, 4); // back to the probe's sender
        d.insert(d.end(), m.begin(), m.end());
        sockaddr_in to{};
        to.sin_family = AF_INET;
        std::memcpy(&to.sin_addr, probe + 12, 4);
        if (::sendto(out, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0)
            ++m_answered;
    }

    std::string m_name;
    std::promise<bool> m_ready;
    bool m_said = false; // the serving thread has set m_ready
    bool m_listening = false;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_answered{0};
    std::thread m_thread;
};

TEST(NetReplies, TheMplsLabelStackOfACraftedReplyReachesTheJsonThroughEverySocketKind)
{
    KV_REQUIRE_ROOT();
    Topology topo(EveryRouterAnswers());
    ASSERT_TRUE(topo.Ok());
    // r1's kernel stays silent (its own time-exceeded messages carry TTL 64); the
    // small sender answers for it.
    RunOk(topo.Router(1).Exec() + "nft add table ip kvmpls");
    RunOk(topo.Router(1).Exec() + "nft 'add chain ip kvmpls out { type filter hook output priority 0 ; }'");
    RunOk(topo.Router(1).Exec() + "nft add rule ip kvmpls out icmp type time-exceeded ip ttl 64 drop");
    MplsRouter r1(topo.Router(1));
    ASSERT_TRUE(r1.Listening());
    Install install(Install::HelperWithRight);
    const struct {
        const char* what;
        bool datagramAllowed;
        bool asNobody;
    } cases[] = {
        {"raw socket as root", false, false},
        {"datagram socket without the raw right", true, true},
        {"probe helper without any right", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        topo.AllowDatagramSockets(c.datagramAllowed);
        const std::string args = "--json -n --probes 2 --timeout 1000 --max-ttl 10 " + Topology::DestinationAddress();
        const Outcome r = RunIn(topo.Client(), c.asNobody ? install.ReportAsNobody(args)
                                                          : BuiltProgram("hoplark") + " --report " + args);
        ASSERT_EQ(r.status, 0) << r.err;
        const QJsonArray hops = Hops(r.out);
        ASSERT_EQ(hops.size(), Topology::kRouters + 1) << r.out;
        const QJsonObject h1 = hops[0].toObject();
        EXPECT_EQ(Text(h1["address"]), Topology::HopAddress(1));
        EXPECT_EQ(h1["received"].toInt(), 2);
        EXPECT_EQ(h1["replyTtl"].toInt(), 63);
        const QJsonArray want{QJsonObject{{"label", 16001}, {"tc", 5}, {"s", false}, {"ttl", 1}},
                              QJsonObject{{"label", 24}, {"tc", 0}, {"s", true}, {"ttl", 1}}};
        EXPECT_EQ(h1["mpls"].toArray(), want) << r.out;
        for (int hop = 2; hop <= Topology::kRouters + 1; ++hop)
            EXPECT_EQ(hops[hop - 1].toObject()["mpls"].toArray().size(), 0) << hop;
    }
    EXPECT_GE(r1.Answered(), 6);
}

TEST(NetReplies, ARouterThatCannotDeliverEndsTheTraceAtItsHopWithItsMark)
{
    KV_REQUIRE_ROOT();
    struct Case {
        const char* what;
        bool v6;
        const char* route; // on r2, towards the destination
        const char* mark;
        const char* name;
        bool datagram; // through the datagram socket without the raw right
    };
    const Case cases[] = {
        {"IPv4 unreachable route", false, "unreachable", "!H", "host unreachable", false},
        {"the same through the datagram socket", false, "unreachable", "!H", "host unreachable", true},
        {"IPv4 prohibit route", false, "prohibit", "!X", "administratively prohibited", false},
        {"IPv6 unreachable route", true, "unreachable", "!N", "network unreachable", false},
        {"IPv6 prohibit route", true, "prohibit", "!X", "administratively prohibited", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A network of its own for each case: a router's IPv4 unreachable messages to
        // one host are held to about one a second after a burst of five, the
        // machine's setting, which a namespace cannot change.
        Topology topo(EveryRouterAnswers());
        ASSERT_TRUE(topo.Ok());
        const std::string destination = c.v6 ? Topology::DestinationAddress6() : Topology::DestinationAddress();
        const std::string route = std::string(c.route) + " " + destination + (c.v6 ? "/128" : "/32");
        RunOk("ip " + std::string(c.v6 ? "-6 " : "") + "-n " + topo.Router(2).Name() + " route replace " + route);
        topo.AllowDatagramSockets(c.datagram);
        const std::string command = (c.datagram ? "capsh --drop=cap_net_raw -- -c '" : std::string()) +
                                    BuiltProgram("hoplark") + " --report -n --probes 2 --timeout 1000 --max-ttl 10 " +
                                    "--format \"%o %i %r/%s\" " + destination + (c.datagram ? "'" : "");
        const Outcome text = RunIn(topo.Client(), command);
        ASSERT_EQ(text.status, 0) << text.err;
        const std::string r2 = c.v6 ? Topology::HopAddress6(2) : Topology::HopAddress(2);
        // Both probes of the hop are answered, and the trace goes no further.
        EXPECT_EQ(text.out, "1 " + (c.v6 ? Topology::HopAddress6(1) : Topology::HopAddress(1)) + " 2/2\n2 " + r2 +
                                " 2/2\nUnreachable at hop 2: " + c.mark + " (" + c.name + ") from " + r2 + "\n");
        const Outcome json = RunIn(topo.Client(), BuiltProgram("hoplark") + " --report --json -n --probes 1 " +
                                                      "--timeout 1000 --max-ttl 10 " + destination);
        ASSERT_EQ(json.status, 0) << json.err;
        const QJsonArray hops = Hops(json.out);
        ASSERT_EQ(hops.size(), 2) << json.out;
        EXPECT_TRUE(hops[0].toObject()["unreachable"].isNull());
        EXPECT_EQ(Text(hops[1].toObject()["unreachable"]), c.mark);
    }
}

} // namespace
} // namespace kvtest
