// portlume --watch --exporter --hosts: Debian's agent listed under two names is
// read in turn, and each name's counts, labelled with it, are what ss counts in the
// agent's namespace; the exposition passes promtool.
#include "tests/support/helpers.h"
#include "tests/support/netnsenter.h"
#include "tests/support/snmpagentlink.h"
#include "tests/support/testmain.h"
#include "tests/support/waits.h"
#include "tests/viewer/loopsockets.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>

using namespace kvtest;
using namespace kvtest::loop;

namespace {

using Counts = std::map<std::string, double>;

// The host's portlume_sockets by state (UDP as "udp"), zeros left out.
Counts Scraped(const std::string& metrics, const std::string& host)
{
    Counts counts;
    // Takes only whole-number IPv4 samples with the labels in this exact order; a sample written
    // another way is passed over, not reported.
    const std::regex sample("portlume_sockets\\{host=\"([^\"]*)\",transport=\"(tcp|udp)\",family=\"ipv4\",state=\"(["
                            "A-Z_0-9]+)\"\\} ([0-9]+)");
    // Zeros must go because the result is compared as a whole map with SsCounts, which has no
    // entry for a state without sockets. UDP samples are summed under one key whatever their
    // state.
    for (std::sregex_iterator m(metrics.begin(), metrics.end(), sample), end; m != end; ++m)
        if ((*m)[1] == host && std::stod((*m)[4]) != 0)
            counts[(*m)[2] == "udp" ? "udp" : (*m)[3].str()] += std::stod((*m)[4]);
    return counts;
}

Counts SsCounts(NetNamespace& ns)
{
    Counts counts;
    for (const std::string& row : SsRows(ns, "4"))
        counts[row.rfind("UDP ", 0) == 0 ? "udp" : row.substr(row.rfind(' ') + 1)] += 1;
    return counts;
}

} // namespace

TEST(SnmpAgent, ExporterReadsEachListedHostAndLabelsItsCounts)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_SNMPD();
    if (kvtest::Run("command -v promtool && command -v curl").status != 0) {
        if (InCi())
            FAIL() << "promtool and curl are needed (the test packages of scripts/deps.sh)";
        GTEST_SKIP() << "promtool or curl is not installed; scripts/deps.sh lists the packages";
    }
    SnmpAgentLink link;
    ASSERT_TRUE(link.Ok());
    // Declared outside the block because the sockets must outlast it: each stays in the namespace
    // it was created in after the test has left.
    Sockets s;
    {
        EnterNamespace inside(link.Agent().Name());
        ASSERT_TRUE(inside.Ok());
        const int l = Listener(s, "127.0.0.1", 5000);
        Connect(s, l, 5000);
        Connect(s, l, 5000);
        Udp(s, "127.0.0.1", 6000);
    }
    ASSERT_TRUE(link.WaitForFirstWalk());
    const std::string community = link.WriteSecret("community", std::string(SnmpAgentLink::kCommunity) + "\n");
    const std::string agent = SnmpAgentLink::AgentAddress();
    const std::string hosts = link.Dir() + "/hosts";
    // Two entries remain once the comments, the blank line and the indent are dropped. They differ
    // as text, so they are not a repeated host, and each is the label its samples carry.
    std::ofstream(hosts) << "# the agent, twice\n" << agent << "\n\n  " << agent << ":161  # its port named\n";
    const std::string config = link.Dir() + "/config";
    // With exec the shell is replaced, so the SIGTERM sent below does not stop at a waiting shell.
    Child watch({"/bin/sh", "-c",
                 "exec " + link.Client().Exec() + "env XDG_CONFIG_HOME=" + config + " " + BuiltProgram("portlume") +
                     " --watch --interval 1 --exporter 127.0.0.1:9471 --hosts " + hosts + " --community-file " +
                     community});
    ASSERT_TRUE(watch.Started());
    const Counts expected = SsCounts(link.Agent());
    // Both ends of a loopback connection are in this namespace, so two connections make 4
    // ESTABLISHED. Without this check an empty count would equal an empty scrape and the wait
    // below would pass at once.
    ASSERT_TRUE(expected.count("LISTEN") && expected.at("ESTABLISHED") == 4) << ::testing::PrintToString(expected);
    std::string metrics;
    // A failed curl gives no samples and is simply tried again. Both names must agree in the same
    // scrape, and the last one is kept for the checks that follow.
    const bool agreed = WaitUntil(
        [&] {
            metrics = link.Client().Run("curl -sf --max-time 5 http://127.0.0.1:9471/metrics").output;
            return Scraped(metrics, agent) == expected && Scraped(metrics, agent + ":161") == expected;
        },
        60000);
    EXPECT_TRUE(agreed) << "ss: " << ::testing::PrintToString(expected) << "\n" << metrics;
    // The leading newline ties the match to the start of a sample line, and [1-9] asks for at
    // least one reading.
    for (const std::string& h : {agent, agent + ":161"})
        EXPECT_TRUE(std::regex_search(metrics, std::regex("\nportlume_readings_total\\{host=\"" + h + "\"\\} [1-9]")))
            << metrics;
    EXPECT_EQ(metrics.find("portlume_process_sockets"), std::string::npos) << "no owners over SNMP";
    // The pipeline's status is promtool's, and its messages are captured too, so the output must
    // also be empty.
    const CommandResult lint =
        link.Client().Run("sh -c 'curl -sf http://127.0.0.1:9471/metrics | promtool check metrics' 2>&1");
    EXPECT_EQ(lint.status, 0) << lint.output;
    EXPECT_EQ(lint.output, "");
    watch.Signal(SIGTERM);
    EXPECT_EQ(watch.Wait(), 0);

    // A hosts file that names a host twice, or none, is refused before any reading.
    for (const auto& [text, said] :
         {std::pair<std::string, std::string>{agent + "\n" + agent + "\n", "is listed twice"},
          {"# nobody\n", "names no host"}}) {
        // Opening the file again empties it, so each case stands alone; the watch that used it has
        // already ended.
        std::ofstream(hosts) << text;
        const CommandResult bad = kvtest::Run(BuiltProgram("portlume") + " --watch --exporter 0 --hosts " + hosts);
        EXPECT_EQ(bad.status, 1) << bad.output;
        EXPECT_NE(bad.output.find(said), std::string::npos) << bad.output;
    }
}
