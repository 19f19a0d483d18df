// Portlume against Debian's SNMP agent in a namespace of the test's, reached from a
// second namespace over a veth link: the listing, the change log of a watch, the
// community and v3 keys, an agent that stops and comes back, a link that drops
// every packet, and the secrets kept out of everything the program writes.
#include "tests/support/helpers.h"
#include "tests/support/netnsenter.h"
#include "tests/support/snmpagentlink.h"
#include "tests/support/testmain.h"
#include "tests/support/viewer/logmessages.h"
#include "tests/support/waits.h"
#include "tests/viewer/loopsockets.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <set>

using namespace kvtest;
using namespace kvtest::loop;

namespace {

// A settings folder whose [Remote] section makes a silent agent fail fast.
std::string FastTimeouts(const SnmpAgentLink& link)
{
    // The folder returned is meant for XDG_CONFIG_HOME; the program's settings lie below it in
    // Kelvory/Portlume.conf.
    const std::string config = link.Dir() + "/config";
    Run("mkdir -p " + config + "/Kelvory");
    // One retry after the first try makes two tries of 1000 ms each. The tests look for "no answer
    // within 1000 ms (2 tries)", so these numbers and that text have to change together.
    std::ofstream(config + "/Kelvory/Portlume.conf") << "[Remote]\nTimeoutMs=1000\nRetries=1\n";
    return config;
}

// Makes listings comparable whatever the order of their rows. Rows that are the same text count
// once.
std::set<std::string> LineSet(const std::string& text)
{
    const std::vector<std::string> lines = Lines(text);
    return {lines.begin(), lines.end()};
}

} // namespace

TEST(SnmpAgent, OnceListsWhatSsListsInTheAgentsNamespaceWithTheRightSecretsOnly)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_SNMPD();
    SnmpAgentLink link;
    ASSERT_TRUE(link.Ok());
    Sockets s;
    {
        EnterNamespace inside(link.Agent().Name());
        ASSERT_TRUE(inside.Ok());
        const int l = Listener(s, "127.0.0.1", 5000);
        Listener(s, "0.0.0.0", 5001);
        Connect(s, l, 5000);
        Connect(s, l, 5000);
        Udp(s, "127.0.0.1", 6000);
        Udp(s, "0.0.0.0", 6001);
        // This agent serves no version-neutral table: its IPv6 sockets are not
        // listed, and that is no error.
        Listener6(s, "::1", 5100, true);
    }
    ASSERT_FALSE(SsRows(link.Agent(), "6").empty());
    const std::string right = link.WriteSecret("community", std::string(SnmpAgentLink::kCommunity) + "\n");
    const std::string wrong = link.WriteSecret("wrong-community", "not-the-community\n");
    const std::string keys = link.WriteSecret("auth", std::string(SnmpAgentLink::kAuthPassphrase) + "\n" +
                                                          SnmpAgentLink::kPrivPassphrase + "\n");
    const std::string wrongKeys = link.WriteSecret("wrong-auth", "not-the-passphrase\nnor-this-one\n");
    const std::string config = FastTimeouts(link);
    const std::string portlume = "env XDG_CONFIG_HOME=" + config + " " + BuiltProgram("portlume") +
                                 " --once --numeric --host " + SnmpAgentLink::AgentAddress() + " ";
    struct Case {
        std::string options;
        bool ok;
        const char* error;
    } cases[] = {
        {"--community-file " + right, true, nullptr},
        {"--snmp-version 2c --community-file " + wrong, false, "no answer within 1000 ms (2 tries)"},
        {"--user " + std::string(SnmpAgentLink::kUser) + " --auth-file " + keys, true, nullptr},
        {"--user " + std::string(SnmpAgentLink::kUser) + " --auth-file " + wrongKeys, false, "Authentication failure"},
        {"--user nobody-here --auth-file " + keys, false, "Unknown user name"},
    };
    const std::set<std::string> expected = SsRows(link.Agent());
    ASSERT_TRUE(expected.count("TCP 127.0.0.1:5000 0.0.0.0:0 LISTEN")) << ::testing::PrintToString(expected);
    // The agent's slow first walk over before the cases with fast timeouts.
    ASSERT_TRUE(link.WaitForFirstWalk());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const CommandResult r = link.Client().Run(portlume + c.options);
        if (c.ok) {
            ASSERT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(LineSet(r.output), expected);
        } else {
            EXPECT_EQ(r.status, 1) << r.output;
            EXPECT_NE(r.output.find("portlume: " + SnmpAgentLink::AgentAddress() + ":161: "), std::string::npos)
                << r.output;
            EXPECT_NE(r.output.find(c.error), std::string::npos) << r.output;
            EXPECT_EQ(r.output.find("TCP "), std::string::npos) << r.output; // no rows for a failure
        }
    }
}

TEST(SnmpAgent, OnceListsBothFamiliesAsSsDoesWhereTheAgentServesTheVersionNeutralTables)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_SNMPD();
    SnmpAgentLink link(true);
    ASSERT_TRUE(link.Ok());
    Sockets s;
    {
        EnterNamespace inside(link.Agent().Name());
        ASSERT_TRUE(inside.Ok());
        const int l4 = Listener(s, "127.0.0.1", 5000);
        Connect(s, l4, 5000);
        const int l6 = Listener6(s, "::1", 5100, true);
        ConnectTo(s, l6, "::1", 5100);
        // A socket of both families: its IPv4 client is an IPv6 row (::ffff:...).
        const int dual = Listener6(s, "::", 5101, false);
        ConnectTo(s, dual, "127.0.0.1", 5101);
        Udp(s, "127.0.0.1", 6000);
        Udp6(s, "::1", 6100);
        Udp6(s, "::", 6101);
    }
    const std::string secret = link.WriteSecret("community", std::string(SnmpAgentLink::kCommunity) + "\n");
    const std::string portlume = "env XDG_CONFIG_HOME=" + FastTimeouts(link) + " " + BuiltProgram("portlume") +
                                 " --once --numeric --host " + SnmpAgentLink::AgentAddress() + " --community-file " +
                                 secret;
    const std::set<std::string> both = SsRows(link.Agent(), "46");
    ASSERT_TRUE(both.count("TCP [::1]:5100 [::]:0 LISTEN")) << ::testing::PrintToString(both);
    ASSERT_TRUE(both.count("UDP [::1]:6100")) << ::testing::PrintToString(both);
    struct Case {
        const char* options;
        const char* families;
    } cases[] = {
        {"", "46"},
        {" -4", "4"},
        {" -6", "6"},
        {" --snmp-version 1", "46"}, // GETNEXT down each table
        {" -6 --no-listen --no-udp", "6"},
    };
    ASSERT_TRUE(link.WaitForFirstWalk());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const CommandResult r = link.Client().Run(portlume + c.options);
        ASSERT_EQ(r.status, 0) << r.output;
        std::set<std::string> expected = SsRows(link.Agent(), c.families);
        if (std::string(c.options).find("--no-listen") != std::string::npos) {
            std::erase_if(expected, [](const std::string& row) {
                return row.rfind("UDP", 0) == 0 || row.find(" LISTEN") != std::string::npos;
            });
            ASSERT_FALSE(expected.empty());
        }
        EXPECT_EQ(LineSet(r.output), expected);
    }
}

TEST(SnmpAgent, WatchLogsChangesKeepsTheTableWhileTheAgentIsGoneAndResumes)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_SNMPD();
    SnmpAgentLink link;
    ASSERT_TRUE(link.Ok());
    const std::string secret = link.WriteSecret("community", std::string(SnmpAgentLink::kCommunity) + "\n");
    const std::string config = FastTimeouts(link);
    const std::string log = link.Dir() + "/watch.log", err = link.Dir() + "/watch.err";
    ASSERT_TRUE(link.WaitForFirstWalk());
    Child watch({"/bin/sh", "-c",
                 "exec env XDG_CONFIG_HOME=" + config + " ip netns exec " + link.Client().Name() + " " +
                     BuiltProgram("portlume") + " --watch --interval 1 --numeric --quiet --host " +
                     SnmpAgentLink::AgentAddress() + " --community-file " + secret + " --log " + log + " 2>" + err});
    ASSERT_TRUE(watch.Started());
    // The first fill lists the agent's own port, after the start line naming the host.
    const std::string agentRow = "  UDP " + SnmpAgentLink::AgentAddress() + ":161";
    ASSERT_TRUE(WaitForFile(log, [&] { return LogHas(log, agentRow); })) << ReadFile(log) << ReadFile(err);
    EXPECT_EQ(LogMessages(log).front(), "= Log start (host " + SnmpAgentLink::AgentAddress() + ":161)");

    // A listener opened and closed in the agent's namespace: "+" then "-".
    Sockets s;
    int listener = -1;
    {
        EnterNamespace inside(link.Agent().Name());
        ASSERT_TRUE(inside.Ok());
        listener = Listener(s, "127.0.0.1", 5050);
    }
    const std::string row = "TCP 127.0.0.1:5050 0.0.0.0:0 LISTEN";
    ASSERT_TRUE(WaitForFile(log, [&] { return LogHas(log, "+ " + row); })) << ReadFile(log) << ReadFile(err);

    // The agent goes: said once, and no row is taken for gone meanwhile.
    link.Stop();
    ASSERT_TRUE(WaitForFile(err, [&] { return ReadFile(err).find("(stale)") != std::string::npos; })) << ReadFile(err);
    EXPECT_NE(ReadFile(err).find("no answer within 1000 ms (2 tries)"), std::string::npos) << ReadFile(err);
    CloseNow(s, listener);
    ASSERT_TRUE(link.Start());
    // A new agent's first walk is slow again on a busy host; the watch's readings
    // meanwhile may run out of time.
    ASSERT_TRUE(link.WaitForFirstWalk());
    ASSERT_TRUE(WaitForFile(err, [&] { return ReadFile(err).find("answers again") != std::string::npos; }))
        << ReadFile(err);
    ASSERT_TRUE(WaitForFile(log, [&] { return LogHas(log, "- " + row); })) << ReadFile(log);
    EXPECT_FALSE(LogHas(log, "- UDP " + SnmpAgentLink::AgentAddress() + ":161")) << ReadFile(log);

    // The secret is in none of what the program shows or keeps.
    const std::string cmdline = ReadFile("/proc/" + std::to_string(watch.Pid()) + "/cmdline");
    EXPECT_NE(cmdline.find("--community-file"), std::string::npos); // it is the program's own line
    for (const std::string& text : {cmdline, ReadFile(log), ReadFile(err), ReadFile(config + "/Kelvory/Portlume.conf")})
        EXPECT_EQ(text.find(SnmpAgentLink::kCommunity), std::string::npos) << text;

    watch.Signal(SIGTERM);
    EXPECT_EQ(watch.Wait(), 1) << ReadFile(err); // a reading failed on the way
    EXPECT_EQ(LogMessages(log).back(), "= Log end");
}

TEST(SnmpAgent, ALinkThatDropsEveryPacketGivesTheTimeoutErrorWithoutHanging)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_SNMPD();
    SnmpAgentLink link;
    ASSERT_TRUE(link.Ok());
    const std::string secret = link.WriteSecret("community", std::string(SnmpAgentLink::kCommunity) + "\n");
    const std::string config = FastTimeouts(link);
    const std::string keys = link.WriteSecret("auth", std::string(SnmpAgentLink::kAuthPassphrase) + "\n" +
                                                          SnmpAgentLink::kPrivPassphrase + "\n");
    link.DropEverything(true);
    const std::string err = link.Dir() + "/once.err";
    for (const std::string& options :
         {"--community-file " + secret, "--user " + std::string(SnmpAgentLink::kUser) + " --auth-file " + keys}) {
        SCOPED_TRACE(options);
        Child once({"/bin/sh", "-c",
                    "exec env XDG_CONFIG_HOME=" + config + " ip netns exec " + link.Client().Name() + " " +
                        BuiltProgram("portlume") + " --once --numeric --host " + SnmpAgentLink::AgentAddress() + " " +
                        options + " >/dev/null 2>" + err});
        EXPECT_EQ(once.Wait(15000), 1) << ReadFile(err);
        EXPECT_NE(ReadFile(err).find("no answer within 1000 ms (2 tries)"), std::string::npos) << ReadFile(err);
    }
    link.DropEverything(false);
}
