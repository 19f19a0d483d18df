// Path MTU probing on real sockets inside namespaces: the link from r3 to the
// destination carries 1300 bytes, the others 1500. hoplark --report --mtu gives hops
// 1-3 the full 1500 and the destination 1300, over IPv4 and IPv6, ICMP and UDP, as
// root and without the raw-socket right; a second run after the client's kernel has
// learned the narrow link's MTU finds the same.
#include "tests/support/netinstall.h"
#include "tests/support/tracetopology.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace kvtest {
namespace {

using Topology = TraceTopology;

constexpr int kNarrow = 1300;

TEST(NetPathMtu, ItsMtuIsGivenFromTheHopAfterTheNarrowLinkInBothFamilies)
{
    KV_REQUIRE_ROOT();
    Topology::Options options;
    options.silentHop = 0;
    options.lossyHop = 0;
    options.ipv6 = true;
    options.narrowMtu = kNarrow;
    Topology topo(options);
    ASSERT_TRUE(topo.Ok());
    topo.AllowDatagramSockets(true);
    const struct {
        const char* name;
        bool v6;
        bool unprivileged;
        const char* protocol;
        const char* socket;
    } cases[] = {
        {"IPv4 raw", false, false, "icmp", "raw ICMP socket"},
        {"IPv4 datagram", false, true, "icmp", "ICMP datagram socket"},
        {"IPv4 UDP", false, true, "udp", "UDP socket"},
        {"IPv6 raw", true, false, "icmp", "raw ICMPv6 socket"},
        {"IPv6 datagram", true, true, "icmp", "ICMPv6 datagram socket"},
        {"IPv6 UDP", true, true, "udp", "UDP socket"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Forgotten before each case; the case's second run meets what its first taught.
        RunOk(topo.Client().Exec() + "ip route flush cache");
        RunOk(topo.Client().Exec() + "ip -6 route flush cache");
        const std::string dest = c.v6 ? Topology::DestinationAddress6() : Topology::DestinationAddress();
        auto report = [&](const std::string& more) {
            const std::string command = BuiltProgram("hoplark") + " --report --verbose --mtu -n --probes 2 --timeout " +
                                        "1000 --max-ttl 10 --protocol " + c.protocol + " " + more + " " + dest;
            return RunIn(topo.Client(), c.unprivileged ? "capsh --drop=cap_net_raw -- -c '" + command + "'" : command);
        };
        std::string want;
        for (int hop = 1; hop <= Topology::kRouters + 1; ++hop)
            want +=
                std::to_string(hop) + ":" + (c.v6 ? Topology::HopAddress6(hop) : Topology::HopAddress(hop)) + ":2/2\n";
        want +=
            "MTU " + std::to_string(kNarrow) + " at hop 3\nPath MTU to " + dest + ": " + std::to_string(kNarrow) + "\n";
        const Outcome text = report("--format %o:%i:%r/%s");
        ASSERT_EQ(text.status, 0) << text.err;
        EXPECT_NE(text.err.find(c.socket), std::string::npos) << text.err;
        EXPECT_EQ(text.out, want);

        const Outcome json = report("--json");
        ASSERT_EQ(json.status, 0) << json.err;
        const QJsonObject doc = QJsonDocument::fromJson(QByteArray::fromStdString(json.out)).object();
        std::vector<int> mtus;
        for (const QJsonValue& hop : doc["hops"].toArray())
            mtus.push_back(hop.toObject()["pathMtu"].toInt(-1));
        EXPECT_EQ(mtus, (std::vector<int>{1500, 1500, 1500, kNarrow})) << json.out;
        EXPECT_EQ(doc["pathMtu"].toInt(-1), kNarrow);
        EXPECT_TRUE(doc["settings"].toObject()["mtu"].toBool());
    }
}

// A user without the right whose probe helper holds it sends UDP probes through the
// helper, whose datagrams cannot be kept unfragmented: a path MTU probe goes out of
// the UDP socket instead, and finds the narrow link.
TEST(NetPathMtu, AUdpTraceAsNobodyBesideAHelperWithTheRightProbesThroughTheUdpSocket)
{
    KV_REQUIRE_ROOT();
    Topology::Options options;
    options.silentHop = 0;
    options.lossyHop = 0;
    options.narrowMtu = kNarrow;
    Topology topo(options);
    ASSERT_TRUE(topo.Ok());
    Install install(Install::HelperWithRight);
    const Outcome o = RunIn(topo.Client(), install.ReportAsNobody("--verbose --mtu -n --probes 1 --timeout 1000 "
                                                                  "--max-ttl 10 --protocol udp " +
                                                                  Topology::DestinationAddress()));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("UDP socket"), std::string::npos) << o.err;
    EXPECT_NE(o.out.find("Path MTU to " + Topology::DestinationAddress() + ": " + std::to_string(kNarrow)),
              std::string::npos)
        << o.out;
}

// Without --mtu the trace is the described one: its probes of the configured size
// pass the narrow link, and neither a path MTU nor its line appear.
TEST(NetPathMtu, WithoutTheOptionNothingIsProbed)
{
    KV_REQUIRE_ROOT();
    Topology::Options options;
    options.silentHop = 0;
    options.lossyHop = 0;
    options.narrowMtu = kNarrow;
    Topology topo(options);
    ASSERT_TRUE(topo.Ok());
    const Outcome o = RunIn(topo.Client(), BuiltProgram("hoplark") + " --report --json -n --probes 1 --timeout 1000 " +
                                               Topology::DestinationAddress());
    ASSERT_EQ(o.status, 0) << o.err;
    const QJsonObject doc = QJsonDocument::fromJson(QByteArray::fromStdString(o.out)).object();
    ASSERT_EQ(doc["hops"].toArray().size(), Topology::kRouters + 1) << o.out;
    for (const QJsonValue& hop : doc["hops"].toArray())
        EXPECT_TRUE(hop.toObject()["pathMtu"].isNull()) << o.out;
    EXPECT_TRUE(doc["pathMtu"].isNull());
    EXPECT_FALSE(doc["settings"].toObject()["mtu"].toBool());
}

} // namespace
} // namespace kvtest
