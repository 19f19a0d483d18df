// Hops probed at once over real sockets, on five-hop lines of namespaces: with 16
// hops in flight a trace gives the hop rows of one at a time (addresses, loss), its
// results in the same order, through the engine and through --report.
#include "tests/support/chaintopology.h"
#include "tests/support/icmpfake.h"
#include "tests/support/netinstall.h"
#include "tests/support/tracetopology.h"
#include "tracer/engine/icmpsocket.h"
#include "tracer/engine/runsession.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace kvtest {
namespace {

constexpr int kProbes = 3;
constexpr int kMaxTtl = 8; // TTL 1-7: a silent destination leaves three silent hops

struct Trace {
    int result = -1;
    bool ended = false;
    std::vector<std::string> order; // "hop.probe" as delivered
    std::vector<std::string> rows;  // "hop address received/sent"
};

// One trace from the client namespace to destination with hops probed at once.
Trace TraceFrom(const NetNamespace& client, const std::string& destinationText, int hops)
{
    Trace t;
    RunInNamespace(client.Name(), [&] {
        RecordingEngine engine;
        engine.SetSocketFactory([] { return std::make_unique<kv::IcmpSocket>(); });
        engine.Settings().Probes = kProbes;
        engine.Settings().Timeout = 500;
        engine.Settings().MaxTTL = kMaxTtl;
        engine.Parallel().Hops = hops;
        kv::RunSession session(nullptr, nullptr);
        kv::HostAddress destination;
        ASSERT_TRUE(kv::ParseAddress(destinationText, destination)) << destinationText;
        const uint32_t run = session.BeginTrace(destination);
        engine.PrepareRun(destination, kv::ModeTrace, run);
        t.result = engine.RunTrace();
        engine.CloseSocket();
        t.ended = engine.TraceEnded();
        for (const kv::TraceResult& r : engine.TraceResults()) {
            t.order.push_back(std::to_string(r.hop) + "." + std::to_string(r.probe));
            session.OnTrace(r, kProbes);
        }
        for (const kv::HopRecord& r : session.Table())
            t.rows.push_back(std::to_string(r.hop) + " " + kv::AddressText(r.address) + " " +
                             std::to_string(r.received) + "/" + std::to_string(r.sent));
    });
    return t;
}

// The rows the line gives: each router and the destination answering every probe,
// except the silent ones.
std::vector<std::string> ExpectedRows(const ChainTopology::Options& o, int lastHop)
{
    std::vector<std::string> rows;
    for (int hop = 1; hop <= lastHop; ++hop) {
        const bool silent = hop == o.silentRouter || (o.silentDestination && hop > o.routers);
        rows.push_back(std::to_string(hop) + " " + (silent ? "0.0.0.0" : ChainTopology::HopAddress(hop)) + " " +
                       (silent ? "0/" : "3/") + std::to_string(kProbes));
    }
    return rows;
}

TEST(NetProbesInFlight, SixteenHopsAtOnceGiveTheRowsAndOrderOfOneAtATime)
{
    KV_REQUIRE_ROOT();
    const struct {
        const char* name;
        ChainTopology::Options options;
        int lastHop; // the trace's last row
    } cases[] = {
        {"a silent router in the middle", {4, 3, false}, 5},
        {"a silent destination", {4, 0, true}, kMaxTtl - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChainTopology chain(c.options);
        ASSERT_TRUE(chain.Ok());
        const Trace one = TraceFrom(chain.Client(), chain.DestinationAddress(), 1);
        const Trace many = TraceFrom(chain.Client(), chain.DestinationAddress(), 16);
        EXPECT_EQ(one.result, 0);
        EXPECT_EQ(many.result, 0);
        EXPECT_TRUE(many.ended) << "the end marker after the last hop";
        EXPECT_EQ(one.rows, ExpectedRows(c.options, c.lastHop));
        EXPECT_EQ(many.rows, one.rows);
        std::vector<std::string> order;
        for (int hop = 1; hop <= c.lastHop; ++hop)
            for (int probe = 0; probe < kProbes; ++probe)
                order.push_back(std::to_string(hop) + "." + std::to_string(probe));
        EXPECT_EQ(one.order, order);
        EXPECT_EQ(many.order, order) << "hop by hop, probe by probe";
    }
}

// Over IPv6 the same: ICMPv6 echo requests with a rising hop limit, r2 silent.
TEST(NetProbesInFlight, OverIpv6TheRowsAreThoseOfOneAtATime)
{
    KV_REQUIRE_ROOT();
    TraceTopology::Options options;
    options.silentHop = 2;
    options.lossyHop = 0;
    options.ipv6 = true;
    TraceTopology topo(options);
    ASSERT_TRUE(topo.Ok());
    const Trace one = TraceFrom(topo.Client(), TraceTopology::DestinationAddress6(), 1);
    const Trace many = TraceFrom(topo.Client(), TraceTopology::DestinationAddress6(), 16);
    EXPECT_EQ(many.result, 0);
    std::vector<std::string> rows;
    for (int hop = 1; hop <= TraceTopology::kRouters + 1; ++hop)
        rows.push_back(std::to_string(hop) + " " + (hop == 2 ? "::" : TraceTopology::HopAddress6(hop)) +
                       (hop == 2 ? " 0/3" : " 3/3"));
    EXPECT_EQ(one.rows, rows);
    EXPECT_EQ(many.rows, one.rows);
    EXPECT_EQ(many.order, one.order);
}

// --report with --parallel 16 prints the lines of one at a time: through the raw
// socket, the ICMP datagram socket of an ordinary user (whose sends meet the errors
// of the answers already in) and the probe helper. The JSON document tells the setting.
TEST(NetProbesInFlight, TheReportReadsAsOneAtATime)
{
    KV_REQUIRE_ROOT();
    ChainTopology chain({4, 3, false});
    ASSERT_TRUE(chain.Ok());
    chain.Client().RunOk("sysctl -qw net.ipv4.ping_group_range='0 2147483647'");
    auto report = [&chain](const std::string& args, bool unprivileged) {
        std::string command = BuiltProgram("hoplark") + " --report -n --probes 3 --timeout 500 --max-ttl 8 " + args +
                              " " + chain.DestinationAddress();
        if (unprivileged)
            command = "capsh --drop=cap_net_raw -- -c '" + command + "'";
        return kvtest::Run(chain.Client().Exec() + command + " 2>&1");
    };
    const std::string format = "--format \"%o %i %l%% (%r/%s)\\n\"";
    const CommandResult one = report(format, false);
    ASSERT_EQ(one.status, 0) << one.output;
    EXPECT_EQ(one.output, "1 198.19.1.2 0% (3/3)\n2 198.19.2.2 0% (3/3)\n3 0.0.0.0 100% (0/3)\n"
                          "4 198.19.4.2 0% (3/3)\n5 198.19.5.2 0% (3/3)\n");
    for (bool unprivileged : {false, true}) {
        SCOPED_TRACE(unprivileged ? "datagram socket" : "raw socket");
        const CommandResult many = report(format + " --parallel 16", unprivileged);
        EXPECT_EQ(many.status, 0) << many.output;
        EXPECT_EQ(many.output, one.output);
    }
    {
        SCOPED_TRACE("probe helper");
        chain.Client().RunOk("sysctl -qw net.ipv4.ping_group_range='1 0'");
        const Install install(Install::HelperWithRight);
        const Outcome many =
            RunIn(chain.Client(), install.ReportAsNobody("-n -v --probes 3 --timeout 500 --max-ttl 8 " + format +
                                                         " --parallel 16 " + chain.DestinationAddress()));
        EXPECT_EQ(many.status, 0) << many.err;
        EXPECT_NE(many.err.find("probe helper"), std::string::npos) << many.err;
        EXPECT_EQ(many.out, one.output);
    }
    const CommandResult json = report("--json --parallel 16", false);
    ASSERT_EQ(json.status, 0) << json.output;
    EXPECT_NE(json.output.find("\"parallel\": 16"), std::string::npos) << json.output;
}

} // namespace
} // namespace kvtest
