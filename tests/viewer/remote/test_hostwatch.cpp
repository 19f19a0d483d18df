// `portlume --watch --host` on a computer whose own sockets come and go: only the
// host's readings make lines. This computer's destroy notifications, Portlume's own
// SNMP socket among them, are no rows of another host's table.
#include "tests/support/helpers.h"
#include "tests/support/netnsenter.h"
#include "tests/support/testmain.h"
#include "tests/support/viewer/logmessages.h"
#include "tests/support/waits.h"
#include "tests/viewer/loopsockets.h"
#include "tests/viewer/remote/fakeagent.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

using namespace kvtest;
using namespace kvtest::loop;

TEST(HostWatch, PrintsTheHostsRowsOnlyWhileThisComputersSocketsComeAndGo)
{
    KV_REQUIRE_ROOT(); // a namespace of the test's own, where the kernel tells of no other program's sockets
    NetNamespace ns("kvhw");
    EnterNamespace inside(ns.Name()); // the agent, the watch and the sockets below all live there
    ASSERT_TRUE(inside.Ok());
    FakeAgent agent;
    agent.AddTcpRow(5, "10.1.1.1", 22, "10.1.1.9", 40000);
    agent.AddUdpRow("10.1.1.1", 161);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string base = dir.path().toStdString();
    const std::string secret = base + "/community", out = base + "/out", err = base + "/err";
    std::ofstream(secret) << "right-community\n";
    ::chmod(secret.c_str(), 0600);
    Child watch({"/bin/sh", "-c",
                 "exec env XDG_CONFIG_HOME=" + base + " " + BuiltProgram("portlume") +
                     " --watch --numeric --interval 1 --cycles 3 --host 127.0.0.1:" + std::to_string(agent.Port()) +
                     " --community-file " + secret + " >" + out + " 2>" + err});
    ASSERT_TRUE(watch.Started());
    const std::vector<std::string> firstFill = {"  TCP 10.1.1.1:22 10.1.1.9:40000 ESTABLISHED", "  UDP 10.1.1.1:161"};
    ASSERT_TRUE(WaitForFile(out, [&] { return LogMessages(out).size() >= 2; })) << ReadFile(out) << ReadFile(err);

    // Short connections and UDP listeners of this computer during the readings.
    for (uint16_t i = 0; i < 20; ++i) {
        Sockets s;
        Udp(s, "127.0.0.1", uint16_t(7200 + i));
        Connect(s, Listener(s, "127.0.0.1", uint16_t(7300 + i)), uint16_t(7300 + i));
    }
    EXPECT_EQ(watch.Wait(), 0) << ReadFile(err);
    EXPECT_EQ(LogMessages(out), firstFill) << ReadFile(out);
}
