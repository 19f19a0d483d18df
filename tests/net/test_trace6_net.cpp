// Traces and pings over IPv6 on real sockets inside namespaces: every link carries
// IPv6 and the second router sends no time-exceeded or unreachable messages. The
// route comes out the same through each socket an ordinary user may get: the raw
// ICMPv6 socket (root), the ICMPv6 datagram socket without the raw right, and the
// probe helper; names come from the client's hosts file.
#include "tests/support/netinstall.h"
#include "tests/support/tracetopology.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <fstream>

namespace kvtest {
namespace {

using Topology = TraceTopology;

// Only the IPv4 and IPv6 route with one silent router is needed here. The value 2 for silentHop is
// repeated as a literal in ExpectedRoute and in the tests' loops below, so moving the silent hop
// means changing those too.
Topology::Options Ipv6Route()
{
    Topology::Options o;
    o.silentHop = 2;
    o.lossyHop = 0; // every answer that may come comes: the rows are exact
    o.ipv6 = true;
    return o;
}

// The trailing space matters, because the destination is appended straight after it. The limit of
// 10 lies well above the route's four hops, so a trace that ran on past the destination would show
// up as extra rows.
const char kTraceArgs[] = "--verbose --probes 3 --timeout 500 --max-ttl 10 --format '%o %h %i %r/%s' ";

// Builds the exact text kTraceArgs should print, one line per hop. The silent hop has no name, so
// %h is empty and leaves two spaces in "2  :: 0/3", while the destination's line is "4", its name,
// its address and "3/3".
std::string ExpectedRoute()
{
    std::string rows;
    // The destination is the hop after the last router, hence the + 1.
    for (int hop = 1; hop <= Topology::kRouters + 1; ++hop)
        rows += hop == 2
                    ? "2  :: 0/3\n"
                    : std::to_string(hop) + " " + Topology::HopName(hop) + " " + Topology::HopAddress6(hop) + " 3/3\n";
    return rows;
}

TEST(NetTrace6, EverySocketKindFindsEveryHopWithItsName)
{
    KV_REQUIRE_ROOT();
    Topology topo(Ipv6Route());
    ASSERT_TRUE(topo.Ok());
    // The trace runs without -n and prints %h, so the names must be in place before the first run.
    topo.WriteClientNames();
    Install install(Install::HelperWithRight);
    struct Case {
        const char* what;
        bool datagramAllowed;
        bool asNobody;
        std::string socket; // the --verbose line
    };
    // Each row leaves the program one socket kind to end up with. The helper row both runs as
    // nobody and forbids datagram sockets; with either condition missing, another kind could be
    // chosen.
    const Case cases[] = {
        {"raw socket as root", false, false, "the raw ICMPv6 socket"},
        {"datagram socket without the raw right", true, true, "the ICMPv6 datagram socket"},
        {"probe helper without any right", false, true, "the probe helper " + install.HelperPath()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The setting belongs to the topology and outlasts a pass, so every case sets it: the
        // helper case has to turn off what the datagram case turned on.
        topo.AllowDatagramSockets(c.datagramAllowed);
        const std::string args = kTraceArgs + Topology::DestinationAddress6();
        const Outcome trace = RunIn(topo.Client(), c.asNobody ? install.ReportAsNobody(args)
                                                              : BuiltProgram("hoplark") + " --report " + args);
        ASSERT_EQ(trace.status, 0) << trace.err;
        // An exact match on the error output, so an additional warning fails the case as well as a
        // wrong socket.
        EXPECT_EQ(trace.err, "hoplark: probes went through " + c.socket + "\n");
        EXPECT_EQ(trace.out, ExpectedRoute());

        // Without --verbose, and with the same socket setting still in force, the ping prints a
        // single summary line for its three probes.
        const std::string pingArgs =
            "-p -n --probes 3 --timeout 500 --format '%i %r/%s' " + Topology::DestinationAddress6();
        const Outcome ping = RunIn(topo.Client(), c.asNobody ? install.ReportAsNobody(pingArgs)
                                                             : BuiltProgram("hoplark") + " --report " + pingArgs);
        ASSERT_EQ(ping.status, 0) << ping.err;
        EXPECT_EQ(ping.out, Topology::DestinationAddress6() + " 3/3\n");
    }
}

// A Watch over IPv6: the trace, then rounds whose probes go out back to back and are
// matched by their sequence, through each socket kind; the silent hop stays "::".
TEST(NetTrace6, AWatchRunsItsRoundsThroughEverySocketKind)
{
    KV_REQUIRE_ROOT();
    Topology topo(Ipv6Route());
    ASSERT_TRUE(topo.Ok());
    Install install(Install::HelperWithRight);
    constexpr int kRounds = 3;
    // A hop gets three probes from the trace and one from each round, so 3 + 3 = 6: an answering
    // hop ends in "6/6" and the silent one in "0/6".
    const std::string all = std::to_string(3 + kRounds);
    std::string expected;
    for (int hop = 1; hop <= Topology::kRouters + 1; ++hop)
        expected += hop == 2 ? "2 :: 0/" + all + "\n"
                             : std::to_string(hop) + " " + Topology::HopAddress6(hop) + " " + all + "/" + all + "\n";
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
        // --rounds makes the watch end by itself, and -n keeps names out, which is why this test
        // writes no hosts file.
        const std::string args = "-w -n --rounds " + std::to_string(kRounds) +
                                 " --probes 3 --timeout 500 --max-ttl 10 --format '%o %i %r/%s' " +
                                 Topology::DestinationAddress6();
        const Outcome watch = RunIn(topo.Client(), c.asNobody ? install.ReportAsNobody(args)
                                                              : BuiltProgram("hoplark") + " --report " + args);
        ASSERT_EQ(watch.status, 0) << watch.err;
        EXPECT_EQ(watch.out, expected);
    }
}

// A one-probe ping prints the address that was chosen, which shows the family. For a name with
// both families, IPv4 wins by default, the setting turns that to IPv6, and -4 or -6 overrides the
// setting. A name with only IPv6 needs no option, and asking for a family the destination lacks
// ends with status 2 and no output.
TEST(NetTrace6, TheFamilyOfANameFollowsItsAddressesTheOptionsAndTheSetting)
{
    KV_REQUIRE_ROOT();
    Topology topo(Ipv6Route());
    ASSERT_TRUE(topo.Ok());
    topo.WriteClientNames();
    // The runs below are made as nobody and with no helper installed, so they depend on datagram
    // sockets being allowed.
    topo.AllowDatagramSockets(true);
    Install install(Install::NoHelper);
    const std::string config = install.Dir() + "/home/Kelvory/Hoplark.conf";
    struct Case {
        const char* options;
        const char* destination;
        bool preferIpv6; // the stored setting
        int status;
        std::string out;
    };
    // The cases keep only the pointer from c_str(), so this string must outlive them and stay
    // unchanged.
    const std::string name = Topology::HopName(Topology::kRouters + 1); // both families
    const Case cases[] = {
        {"", name.c_str(), false, 0, Topology::DestinationAddress() + "\n"},
        {"-6", name.c_str(), false, 0, Topology::DestinationAddress6() + "\n"},
        {"", name.c_str(), true, 0, Topology::DestinationAddress6() + "\n"},
        {"-4", name.c_str(), true, 0, Topology::DestinationAddress() + "\n"},
        {"", "v6only.kv.test", false, 0, Topology::DestinationAddress6() + "\n"},
        {"-4", "v6only.kv.test", false, 2, ""},
        {"-6", "198.18.4.2", false, 2, ""},
        {"", "[2001:db8:4::2]", false, 0, Topology::DestinationAddress6() + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.options) + " " + c.destination + (c.preferIpv6 ? " preferring IPv6" : ""));
        RunOk("mkdir -p " + install.Dir() + "/home/Kelvory");
        {
            // Opening the file truncates it, which drops the previous case's setting, and the
            // inner block closes the stream so the text is written out before the program starts.
            std::ofstream out(config);
            out << "[Network]\nPreferIPv6=" << (c.preferIpv6 ? 1 : 0) << "\n";
        }
        const Outcome o = RunIn(topo.Client(),
                                install.ReportAsNobody(std::string(c.options) +
                                                       " -p -n --probes 1 --timeout 500 --format %i " + c.destination));
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_EQ(o.out, c.out);
        if (c.status == 2) {
            EXPECT_EQ(o.err, "Cannot resolve: " + std::string(c.destination) + "\n");
        }
    }
}

TEST(NetTrace6, JsonCarriesTheIpv6Addresses)
{
    KV_REQUIRE_ROOT();
    Topology topo(Ipv6Route());
    ASSERT_TRUE(topo.Ok());
    topo.WriteClientNames();
    topo.AllowDatagramSockets(true);
    // The name has addresses of both families, so -6 is what makes this an IPv6 trace.
    const Outcome r = RunIn(topo.Client(), BuiltProgram("hoplark") + " --report --json --probes 2 --timeout 500 " +
                                               Topology::HopName(4) + " -6");
    ASSERT_EQ(r.status, 0) << r.err;
    const QJsonObject top = QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).object();
    EXPECT_EQ(top["destination"]["text"].toString().toStdString(), Topology::HopName(4));
    EXPECT_EQ(top["destination"]["address"].toString().toStdString(), Topology::DestinationAddress6());
    const QJsonArray hops = top["hops"].toArray();
    // Fatal on a mismatch, since the loop below indexes the array by hop number minus one.
    ASSERT_EQ(hops.size(), Topology::kRouters + 1) << r.out;
    for (int hop = 1; hop <= Topology::kRouters + 1; ++hop) {
        SCOPED_TRACE("hop " + std::to_string(hop));
        const QJsonObject h = hops[hop - 1].toObject();
        if (hop == 2) {
            // In JSON the silent hop's address is null, unlike the "::" of the text format.
            EXPECT_TRUE(h["address"].isNull());
            EXPECT_TRUE(h["name"].isNull());
        } else {
            EXPECT_EQ(h["address"].toString().toStdString(), Topology::HopAddress6(hop));
            EXPECT_EQ(h["name"].toString().toStdString(), Topology::HopName(hop));
        }
    }
    // The default of -1 keeps a missing or non-numeric field from passing as 0. The loss is 0 even
    // though hop 2 never answers, so a silent router does not count as loss on the path.
    EXPECT_EQ(top["pathLossPercent"].toInt(-1), 0);
}

} // namespace
} // namespace kvtest
