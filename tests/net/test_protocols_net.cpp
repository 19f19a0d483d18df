// UDP (and TCP) probes past a router that drops the ICMP echo requests it forwards.
#include "tests/support/netinstall.h"
#include "tests/support/tracetopology.h"
#include "tests/support/waits.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace kvtest {
namespace {

using Topology = TraceTopology;

// Every router answers; r3 drops the echo requests it forwards, of both families.
struct EchoFilterTopology {
    Topology topo{Topology::Options{.silentHop = 0, .lossyHop = 0, .ipv6 = true}};
    EchoFilterTopology()
    {
        NetNamespace& r3 = topo.Router(3);
        RunOk(r3.Exec() + "nft add table inet kvecho");
        RunOk(r3.Exec() + "nft 'add chain inet kvecho pass { type filter hook forward priority 0 ; }'");
        RunOk(r3.Exec() + "nft add rule inet kvecho pass icmp type echo-request drop");
        RunOk(r3.Exec() + "nft add rule inet kvecho pass icmpv6 type echo-request drop");
    }
};

QJsonObject ParseJson(const Outcome& o)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(o.out), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << o.out << o.err;
    return doc.object();
}

std::vector<std::string> HopAddresses(const QJsonObject& report)
{
    std::vector<std::string> out;
    for (const QJsonValue h : report["hops"].toArray())
        out.push_back(h["address"].isNull() ? "*" : h["address"].toString().toStdString());
    return out;
}

struct Family {
    const char* name;
    std::string (*hop)(int);
    std::string destination;
};

const Family kFamilies[] = {
    {"IPv4", &Topology::HopAddress, Topology::DestinationAddress()},
    {"IPv6", &Topology::HopAddress6, Topology::DestinationAddress6()},
};

// As the user nobody, with ICMP datagram sockets refused and no helper beside the
// program, a UDP trace finds every router and the destination behind the filter; an
// ICMP trace as root stops at the filter.
TEST(NetProtocols, UdpTraceWithoutAnyRightPassesAnEchoFilter)
{
    KV_REQUIRE_ROOT();
    EchoFilterTopology net;
    ASSERT_TRUE(net.topo.Ok());
    net.topo.AllowDatagramSockets(false);
    Install install(Install::NoHelper);
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        const std::string common = "-n --json --probes 2 --timeout 500 --max-ttl 5 " + f.destination;
        const Outcome udp = RunIn(net.topo.Client(), install.ReportAsNobody("--verbose --protocol udp " + common));
        ASSERT_EQ(udp.status, 0) << udp.err;
        const QJsonObject report = ParseJson(udp);
        EXPECT_EQ(report["settings"]["protocol"].toString().toStdString(), "udp");
        EXPECT_EQ(report["settings"]["port"].toInt(), 33434);
        EXPECT_EQ(HopAddresses(report), (std::vector<std::string>{f.hop(1), f.hop(2), f.hop(3), f.destination}));
        for (const QJsonValue h : report["hops"].toArray())
            EXPECT_EQ(h["received"].toInt(), 2) << h["hop"].toInt();
        EXPECT_NE(udp.err.find("probes went through the UDP socket"), std::string::npos) << udp.err;

        // A Watch's rounds go through the same socket and take the same answers.
        const Outcome watch =
            RunIn(net.topo.Client(), install.ReportAsNobody("-w --rounds 2 --interval 1000 --protocol udp " + common));
        ASSERT_EQ(watch.status, 0) << watch.err;
        const QJsonObject rounds = ParseJson(watch);
        EXPECT_EQ(HopAddresses(rounds), (std::vector<std::string>{f.hop(1), f.hop(2), f.hop(3), f.destination}));
        for (const QJsonValue h : rounds["hops"].toArray())
            EXPECT_EQ(h["received"].toInt(), 4) << "the trace's two probes and one per round: " << h["hop"].toInt();

        const Outcome icmp = RunIn(net.topo.Client(), BuiltProgram("hoplark") + " --report " + common);
        ASSERT_EQ(icmp.status, 0) << icmp.err;
        const QJsonObject echo = ParseJson(icmp);
        EXPECT_EQ(echo["settings"]["protocol"].toString().toStdString(), "icmp");
        EXPECT_TRUE(echo["settings"]["port"].isNull());
        EXPECT_EQ(HopAddresses(echo), (std::vector<std::string>{f.hop(1), f.hop(2), f.hop(3), "*"}));
    }
}

// A socket listening on TCP 443 of both families in the destination's namespace; the
// kernel answers SYNs to it without anyone accepting.
struct Listener {
    int fd = -1;
    explicit Listener(NetNamespace& ns)
    {
        RunInNamespace(ns.Name(), [this] {
            fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int off = 0;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            sockaddr_in6 any{};
            any.sin6_family = AF_INET6;
            any.sin6_port = htons(443);
            EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
            EXPECT_EQ(::listen(fd, 16), 0);
        });
    }
    ~Listener()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// As root, TCP SYNs find every router and the destination behind the filter: its
// SYN-ACK from the listening port, its RST from a closed one. The SYN-ACK is answered
// with a RST by the client's kernel, so the destination holds no half-open connection.
TEST(NetProtocols, TcpTraceAsRootPassesAnEchoFilter)
{
    KV_REQUIRE_ROOT();
    EchoFilterTopology net;
    ASSERT_TRUE(net.topo.Ok());
    Listener listener(net.topo.Destination());
    ASSERT_GE(listener.fd, 0);
    for (const Family& f : kFamilies)
        for (const int port : {443, 444}) {
            SCOPED_TRACE(std::string(f.name) + " port " + std::to_string(port));
            const Outcome tcp = RunIn(net.topo.Client(), BuiltProgram("hoplark") +
                                                             " --report --verbose -n --json "
                                                             "--probes 2 --timeout 500 --max-ttl 7 --protocol tcp "
                                                             "--port " +
                                                             std::to_string(port) + " " + f.destination);
            ASSERT_EQ(tcp.status, 0) << tcp.err;
            const QJsonObject report = ParseJson(tcp);
            EXPECT_EQ(report["settings"]["protocol"].toString().toStdString(), "tcp");
            EXPECT_EQ(report["settings"]["port"].toInt(), port);
            EXPECT_EQ(HopAddresses(report), (std::vector<std::string>{f.hop(1), f.hop(2), f.hop(3), f.destination}));
            for (const QJsonValue h : report["hops"].toArray())
                EXPECT_EQ(h["received"].toInt(), 2) << h["hop"].toInt();
            EXPECT_NE(tcp.err.find("probes went through the raw TCP socket"), std::string::npos) << tcp.err;
        }
    // A Watch with its trace's probes in flight takes the same answers.
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(std::string(f.name) + " Watch");
        const Outcome watch = RunIn(net.topo.Client(), BuiltProgram("hoplark") +
                                                           " --report -w --rounds 2 --interval 1000 --parallel 4 -n "
                                                           "--json --probes 2 --timeout 500 --max-ttl 7 --protocol "
                                                           "tcp --port 443 " +
                                                           f.destination);
        ASSERT_EQ(watch.status, 0) << watch.err;
        const QJsonObject rounds = ParseJson(watch);
        EXPECT_EQ(HopAddresses(rounds), (std::vector<std::string>{f.hop(1), f.hop(2), f.hop(3), f.destination}));
        for (const QJsonValue h : rounds["hops"].toArray())
            EXPECT_EQ(h["received"].toInt(), 4) << h["hop"].toInt();
    }
    std::string halfOpen;
    EXPECT_TRUE(WaitUntil([&] {
        halfOpen = net.topo.Destination().Run("ss -Htn state syn-recv").output;
        return halfOpen.empty();
    })) << halfOpen;
}

// As the user nobody, through a helper copy that holds the raw-socket right, TCP and
// UDP traces find every router and the destination behind the filter, of both
// families: the helper sends the SYNs and datagrams, and hands back what the routers
// wrote in full (the quoted header's TTL, which the UDP socket's error queue leaves out).
TEST(NetProtocols, TcpAndUdpTracesAsNobodyGoThroughTheHelper)
{
    KV_REQUIRE_ROOT();
    EchoFilterTopology net;
    ASSERT_TRUE(net.topo.Ok());
    net.topo.AllowDatagramSockets(false);
    Listener listener(net.topo.Destination());
    ASSERT_GE(listener.fd, 0);
    Install install(Install::HelperWithRight);
    struct Case {
        const char* protocol;
        int port;
    };
    const Case cases[] = {{"tcp", 443}, {"tcp", 444}, {"udp", 33434}};
    for (const Family& f : kFamilies)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(f.name) + " " + c.protocol + " " + std::to_string(c.port));
            const Outcome o = RunIn(net.topo.Client(),
                                    install.ReportAsNobody("--verbose -n --json --probes 2 --timeout 500 --max-ttl 7 "
                                                           "--protocol " +
                                                           std::string(c.protocol) + " --port " +
                                                           std::to_string(c.port) + " " + f.destination));
            ASSERT_EQ(o.status, 0) << o.err;
            const QJsonObject report = ParseJson(o);
            EXPECT_EQ(report["settings"]["protocol"].toString().toStdString(), c.protocol);
            EXPECT_EQ(HopAddresses(report), (std::vector<std::string>{f.hop(1), f.hop(2), f.hop(3), f.destination}));
            for (const QJsonValue h : report["hops"].toArray()) {
                EXPECT_EQ(h["received"].toInt(), 2) << h["hop"].toInt();
                if (h["address"].toString().toStdString() != f.destination)
                    EXPECT_EQ(h["quotedTtl"].toInt(), 1) << h["hop"].toInt();
            }
            EXPECT_NE(
                o.err.find("probes went through the probe helper " + install.HelperPath() + " (" + c.protocol + ")"),
                std::string::npos)
                << o.err;
        }
    std::string halfOpen;
    EXPECT_TRUE(WaitUntil([&] {
        halfOpen = net.topo.Destination().Run("ss -Htn state syn-recv").output;
        return halfOpen.empty();
    })) << halfOpen;
}

// Without the raw-socket right, a TCP trace says why and what would do: with a helper
// beside the program that lacks the right too, also how to give it.
TEST(NetProtocols, TcpTraceWithoutTheRightSaysWhy)
{
    KV_REQUIRE_ROOT();
    Topology topo(Topology::Options{.silentHop = 0, .lossyHop = 0});
    ASSERT_TRUE(topo.Ok());
    const std::string why = "TCP SYN probes need raw TCP and ICMP sockets, which need the raw-socket right "
                            "(CAP_NET_RAW)";
    {
        Install install(Install::NoHelper);
        const Outcome tcp =
            RunIn(topo.Client(), install.ReportAsNobody("--protocol tcp " + Topology::DestinationAddress()));
        EXPECT_NE(tcp.status, 0);
        EXPECT_NE(tcp.err.find(why + ". Fix: run the trace as root, or probe with UDP (--protocol udp)"),
                  std::string::npos)
            << tcp.err;
    }
    Install install(Install::HelperWithoutRight);
    const Outcome tcp =
        RunIn(topo.Client(), install.ReportAsNobody("--protocol tcp " + Topology::DestinationAddress()));
    EXPECT_NE(tcp.status, 0);
    EXPECT_NE(tcp.err.find(why + "; the probe helper " + install.HelperPath() +
                           " has no raw-socket right. Fix: run the trace as root, sudo setcap cap_net_raw+ep " +
                           install.HelperPath() + ", or probe with UDP (--protocol udp), which needs no right"),
              std::string::npos)
        << tcp.err;
}

} // namespace
} // namespace kvtest
