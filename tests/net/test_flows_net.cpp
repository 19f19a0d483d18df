// Flows over a balancing router in namespaces: one flow keeps one path through a
// Watch, eight flows find both routers of hop 2 with their own figures, and a router
// that balances packet by packet makes hop 2 balanced without path changes.
#include "tests/support/balancedtopology.h"
#include "tests/support/netinstall.h"
#include "tests/support/waits.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

namespace kvtest {
namespace {

using Topology = BalancedTopology;

// A report (JSON) from the client; its document. program: the command up to and
// including "--report" (root's hoplark by default).
QJsonObject Report(Topology& topo, const std::string& args, const std::string& program = {})
{
    const std::string out = "/tmp/" + UniqueName("kvflows") + ".json";
    Child report({"/bin/sh", "-c",
                  topo.Client().Exec() + (program.empty() ? BuiltProgram("hoplark") + " --report" : program) +
                      " --json -n --timeout 500 --max-ttl 8 " + args + " " + Topology::DestinationAddress() + " >" +
                      out});
    EXPECT_TRUE(report.Started());
    EXPECT_EQ(report.Wait(60000), 0);
    std::ifstream in(out, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    std::remove(out.c_str());
    return QJsonDocument::fromJson(QByteArray::fromStdString(s.str())).object();
}

struct Hop2 {
    QJsonObject hop;
    std::set<std::string> routers;
    int sent = 0, received = 0; // over its responders
};

Hop2 SecondHop(const QJsonObject& doc)
{
    Hop2 h;
    const QJsonArray hops = doc["hops"].toArray();
    EXPECT_EQ(hops.size(), 4) << QJsonDocument(doc).toJson().toStdString();
    if (hops.size() < 2)
        return h;
    h.hop = hops[1].toObject();
    for (const QJsonValue& v : h.hop["responders"].toArray()) {
        const QJsonObject r = v.toObject();
        h.routers.insert(r["address"].toString().toStdString());
        h.sent += r["sent"].toInt();
        h.received += r["received"].toInt();
    }
    return h;
}

TEST(NetFlows, OneFlowKeepsOnePathAndEightFlowsReachBothRoutersOfABalancedHop)
{
    KV_REQUIRE_ROOT();
    Topology topo(Topology::Balancer::ByChecksum);
    ASSERT_TRUE(topo.Ok());

    // One flow, ten rounds: every probe of the run carries one checksum, so the
    // balancer sends them all one way.
    {
        const QJsonObject doc = Report(topo, "-w --rounds 10 --interval 1000 --probes 3");
        EXPECT_EQ(doc["settings"].toObject()["flows"].toInt(), 1);
        const Hop2 h = SecondHop(doc);
        ASSERT_EQ(h.routers.size(), 1u) << QJsonDocument(h.hop).toJson().toStdString();
        EXPECT_TRUE(*h.routers.begin() == Topology::PathA() || *h.routers.begin() == Topology::PathB());
        EXPECT_EQ(h.hop["address"].toString().toStdString(), *h.routers.begin());
        EXPECT_TRUE(h.hop["changes"].toArray().isEmpty());
        EXPECT_FALSE(h.hop["balanced"].toBool());
        EXPECT_EQ(h.hop["sent"].toInt(), 3 + 10);
        EXPECT_EQ(h.received, h.hop["received"].toInt());
        for (const QJsonValue& v : doc["hops"].toArray())
            EXPECT_EQ(v.toObject()["responders"].toArray().size(), 1);
    }
    // Eight flows: half of them take each router; both are listed with their own
    // flows and figures, and the hop is not balanced (each flow keeps its router).
    for (const char* mode : {"-t", "-w --rounds 2 --interval 1000"}) {
        SCOPED_TRACE(mode);
        const QJsonObject doc = Report(topo, std::string(mode) + " --flows 8 --probes 3");
        EXPECT_EQ(doc["settings"].toObject()["flows"].toInt(), 8);
        const Hop2 h = SecondHop(doc);
        EXPECT_EQ(h.routers, (std::set<std::string>{Topology::PathA(), Topology::PathB()}))
            << QJsonDocument(h.hop).toJson().toStdString();
        EXPECT_FALSE(h.hop["balanced"].toBool());
        EXPECT_TRUE(h.hop["changes"].toArray().isEmpty());
        std::set<int> flows;
        for (const QJsonValue& v : h.hop["responders"].toArray()) {
            const QJsonObject r = v.toObject();
            EXPECT_EQ(r["flows"].toArray().size(), 4) << "the checksum bit parts the flows in halves";
            for (const QJsonValue& f : r["flows"].toArray())
                flows.insert(f.toInt());
            EXPECT_EQ(r["received"].toInt(), r["sent"].toInt());
            EXPECT_GT(r["received"].toInt(), 0);
            EXPECT_GT(r["avgUs"].toInt(), 0);
            EXPECT_LE(r["minUs"].toInt(), r["avgUs"].toInt());
            EXPECT_LE(r["avgUs"].toInt(), r["maxUs"].toInt());
        }
        EXPECT_EQ(flows, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7}));
        EXPECT_EQ(h.sent, h.hop["sent"].toInt());
        EXPECT_EQ(h.received, h.hop["received"].toInt());
    }
}

// UDP and TCP probes over a router balancing by the source port: one flow keeps its
// one port and path through a Watch; with sixteen flows each flow goes from a port of
// its own, the same for the whole run (each flow is answered by one router only), and
// both routers are found (all sixteen hashing alike would take 1 run in 2^15) — as
// root, and as nobody through a helper copy holding the raw-socket right.
TEST(NetFlows, UdpAndTcpFlowsEachKeepASourcePortOfTheirOwn)
{
    KV_REQUIRE_ROOT();
    Topology topo(Topology::Balancer::ByPorts);
    ASSERT_TRUE(topo.Ok());
    Install install(Install::HelperWithRight);
    const std::string nobody = install.ReportAsNobody("");
    const std::string helper = nobody.substr(0, nobody.size() - 1); // without the trailing space
    struct Case {
        const char* name;
        std::string protocol, program;
    };
    const Case cases[] = {
        {"UDP as root", "udp", ""},
        {"TCP as root", "tcp", ""},
        {"UDP through the helper", "udp", helper},
        {"TCP through the helper", "tcp", helper},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string protocol = "--protocol " + c.protocol;
        {
            const QJsonObject doc = Report(topo, protocol + " -w --rounds 10 --interval 1000 --probes 3", c.program);
            const Hop2 h = SecondHop(doc);
            ASSERT_EQ(h.routers.size(), 1u) << QJsonDocument(h.hop).toJson().toStdString();
            EXPECT_TRUE(h.hop["changes"].toArray().isEmpty());
            EXPECT_EQ(h.received, 3 + 10);
        }
        const QJsonObject doc =
            Report(topo, protocol + " -w --rounds 2 --interval 1000 --flows 16 --probes 3", c.program);
        const Hop2 h = SecondHop(doc);
        EXPECT_EQ(h.routers, (std::set<std::string>{Topology::PathA(), Topology::PathB()}))
            << QJsonDocument(h.hop).toJson().toStdString();
        EXPECT_FALSE(h.hop["balanced"].toBool());
        EXPECT_TRUE(h.hop["changes"].toArray().isEmpty());
        std::multiset<int> flows;
        for (const QJsonValue& v : h.hop["responders"].toArray())
            for (const QJsonValue& f : v.toObject()["flows"].toArray())
                flows.insert(f.toInt());
        EXPECT_EQ(flows.size(), 16u) << "each flow reached one router only";
        EXPECT_EQ(std::set<int>(flows.begin(), flows.end()).size(), 16u);
        EXPECT_EQ(h.received, h.hop["received"].toInt());
        EXPECT_EQ(h.received, 16 + 2 * 16);
    }
}

TEST(NetFlows, ARouterBalancingPacketByPacketMakesItsHopBalancedWithoutPathChanges)
{
    KV_REQUIRE_ROOT();
    Topology topo(Topology::Balancer::PerPacket);
    ASSERT_TRUE(topo.Ok());
    const QJsonObject doc = Report(topo, "-w --rounds 10 --interval 1000 --probes 3");
    const Hop2 h = SecondHop(doc);
    EXPECT_EQ(h.routers, (std::set<std::string>{Topology::PathA(), Topology::PathB()}))
        << QJsonDocument(h.hop).toJson().toStdString();
    EXPECT_TRUE(h.hop["balanced"].toBool());
    EXPECT_TRUE(h.hop["changes"].toArray().isEmpty()) << QJsonDocument(h.hop).toJson().toStdString();
    EXPECT_EQ(h.hop["sent"].toInt(), 3 + 10);
    EXPECT_EQ(h.sent, 13);
    EXPECT_EQ(h.received, h.hop["received"].toInt());
    for (const QJsonValue& v : h.hop["responders"].toArray())
        EXPECT_EQ(v.toObject()["flows"].toArray(), QJsonArray{0});
    // The other hops keep one router each.
    const QJsonArray hops = doc["hops"].toArray();
    for (int i : {0, 2, 3}) {
        EXPECT_EQ(hops[i].toObject()["responders"].toArray().size(), 1) << "hop " << i + 1;
        EXPECT_FALSE(hops[i].toObject()["balanced"].toBool());
    }
}

} // namespace
} // namespace kvtest
