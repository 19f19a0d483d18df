// What real routers write in their answers, read through every socket an ordinary
// user may get: the routers of the test network append the incoming interface
// information object (their kernel's ICMP extension mask) to each time-exceeded
// message, for IPv4 and IPv6, and the report's JSON carries it with the answers' own
// TTLs and the quoted probes' TTL and TOS. A router without a route answering
// unreachable or prohibited ends the trace at its hop with the mark.
#include "tests/support/netinstall.h"
#include "tests/support/tracetopology.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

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
int IncomingIndex(NetNamespace& router)
{
    const std::string out = kvtest::Run("ip -n " + router.Name() + " -o link show dev eth0").output;
    return std::atoi(out.c_str());
}

std::string Text(const QJsonValue& v) { return v.toString().toStdString(); }

TEST(NetReplies, RoutersInterfacesAndTheAnswersTtlsReachTheJsonThroughEverySocketKind)
{
    KV_REQUIRE_ROOT();
    Topology topo(EveryRouterAnswers());
    ASSERT_TRUE(topo.Ok());
    for (int hop = 1; hop <= Topology::kRouters; ++hop) {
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
                EXPECT_EQ(i["ifIndex"].toInt(), IncomingIndex(topo.Router(hop)));
                EXPECT_EQ(Text(i["name"]), "eth0");
                EXPECT_EQ(i["mtu"].toInt(), 1500);
                EXPECT_EQ(Text(i["address"]), v6 ? Topology::HopAddress6(hop) : Topology::HopAddress(hop));
            }
        }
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
