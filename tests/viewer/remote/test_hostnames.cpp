// --host by name: a name is looked up in either family (one with only an IPv6
// address reaches its agent as its literal does), an unknown name says so, and an
// empty host is a usage error of its own. Names come from the hosts file of a
// namespace made here; the agent listens on that namespace's loopback.
#include "tests/support/helpers.h"
#include "tests/support/netnsenter.h"
#include "tests/support/testmain.h"
#include "tests/viewer/remote/fakeagent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

using namespace kvtest;

namespace {

std::set<std::string> LineSet(const std::string& text)
{
    const std::vector<std::string> lines = Lines(text);
    return {lines.begin(), lines.end()};
}

} // namespace

TEST(RemoteHostNames, NamesOfEitherFamilyReachTheirAgentAndBadHostsSayWhy)
{
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvhn");
    ns.WriteEtcFile("hosts", "::1 agent6.test\n127.0.0.1 agent4.test\n");
    ns.WriteEtcFile("resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    std::unique_ptr<FakeAgent> agent6, agent4;
    {
        EnterNamespace inside(ns.Name());
        ASSERT_TRUE(inside.Ok());
        agent6 = std::make_unique<FakeAgent>("right-community", "::1");
        agent4 = std::make_unique<FakeAgent>("right-community", "127.0.0.1");
    }
    for (FakeAgent* agent : {agent6.get(), agent4.get()}) {
        agent->AddTcpRow(2, "0.0.0.0", 22, "0.0.0.0", 0);
        agent->AddUdpRow("0.0.0.0", 53);
    }
    char dir[] = "/tmp/kvhostnames.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string community = std::string(dir) + "/community";
    std::ofstream(community) << "right-community\n";
    ::chmod(community.c_str(), 0600);
    const std::string portlume =
        ns.Exec() + BuiltProgram("portlume") + " --once --numeric --community-file " + community + " --host ";
    const std::set<std::string> table = {"TCP 0.0.0.0:22 0.0.0.0:0 LISTEN", "UDP 0.0.0.0:53"};
    const std::string port6 = std::to_string(agent6->Port()), port4 = std::to_string(agent4->Port());

    struct Case {
        std::string host;
        int status;
        std::string error; // empty: the table
    } cases[] = {
        {"agent6.test:" + port6, 0, ""},
        {"[::1]:" + port6, 0, ""},
        {"agent4.test:" + port4, 0, ""},
        {"nosuch.test:" + port4, 1, "portlume: nosuch.test:" + port4 + ": unknown host nosuch.test ("},
        {"''", 2, "portlume: --host needs a host name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        const CommandResult r = kvtest::Run(portlume + c.host + " 2>&1");
        EXPECT_EQ(r.status, c.status) << r.output;
        if (c.error.empty()) {
            EXPECT_EQ(LineSet(r.output), table);
        } else {
            EXPECT_EQ(r.output.rfind(c.error, 0), 0u) << r.output;
            EXPECT_EQ(r.output.find("Resource temporarily unavailable"), std::string::npos) << r.output;
            EXPECT_EQ(r.output.find("goes with --host"), std::string::npos) << r.output;
        }
    }
    std::filesystem::remove_all(dir);
}
