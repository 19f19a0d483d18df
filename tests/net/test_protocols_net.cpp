// UDP (and TCP) probes past a router that drops the ICMP echo requests it forwards.
#include "tests/support/netinstall.h"
#include "tests/support/tracetopology.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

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
        const std::string common = "-n --json --probes 2 --timeout 500 --max-ttl 7 " + f.destination;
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
        EXPECT_EQ(HopAddresses(echo), (std::vector<std::string>{f.hop(1), f.hop(2), f.hop(3), "*", "*", "*"}));
    }
}

} // namespace
} // namespace kvtest
