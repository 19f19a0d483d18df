// The real window in the client namespace of the trace topology: a trace and a ping
// over real sockets, with reverse names from the namespace's hosts file. The outer
// test builds the network and starts this test program again inside the client
// namespace (ip netns exec, so the namespace's hosts file is in place), where the
// inner test drives the window.
#include "common/hostlookup.h"
#include "common/platform/settingsstore.h"
#include "tests/support/waits.h"
#include "tests/support/tracetopology.h"
#include "tests/tracer/ui/framefixture.h"

#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fstream>
#include <sstream>

namespace kvtest {
namespace {

using namespace kv::tracer;
using Topology = TraceTopology;

TEST(TracerEndToEnd, TraceAndPingThroughTheTopology)
{
    KV_REQUIRE_ROOT();
    Topology topo;
    ASSERT_TRUE(topo.Ok());
    topo.WriteClientNames();
    const CommandResult r = topo.Client().Run("env QT_QPA_PLATFORM=offscreen " + BuiltProgram("test_tracer_ui") +
                                              " --gtest_also_run_disabled_tests"
                                              " --gtest_filter=TracerInNamespace.DISABLED_TraceAndPing");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("[       OK ] TracerInNamespace.DISABLED_TraceAndPing"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

// Ends the program started as $pid with SIGTERM and waits for it, at most 10 s (then
// it is killed, "killed" printed and the status is not 0); prints status=N. Ten
// seconds is far more than the close sequence takes and far less than any name
// server time-out a test sets up.
const char kTerminateAndWait[] =
    " kill -TERM $pid; j=0; while kill -0 $pid 2>/dev/null && [ $j -lt 200 ]; do sleep 0.05; j=$((j+1)); done;"
    " kill -0 $pid 2>/dev/null && { kill -KILL $pid; echo killed; }; wait $pid; echo status=$?";

// The program itself: started with -t in the client namespace, it traces, and a
// SIGTERM during the run closes it through the close sequence, which saves everything.
TEST(TracerEndToEnd, ProgramTracesFromTheCommandLineAndSavesOnClose)
{
    KV_REQUIRE_ROOT();
    Topology topo;
    ASSERT_TRUE(topo.Ok());
    topo.WriteClientNames();
    // The destination keeps silent, so the run goes on (every later hop waits out its
    // time-out) until the program is asked to end.
    topo.Destination().RunOk("nft add table ip kvsilent");
    topo.Destination().RunOk("nft 'add chain ip kvsilent in { type filter hook input priority 0 ; }'");
    topo.Destination().RunOk("nft add rule ip kvsilent in icmp type echo-request drop");
    // A copy of the program (with its window module) in a directory of its own keeps
    // using the history file that is already there.
    const auto dir = std::filesystem::temp_directory_path() / UniqueName("hoplarkrun");
    std::filesystem::create_directories(dir / "config" / "Kelvory");
    std::filesystem::copy_file(BuiltProgram("hoplark"), dir / "hoplark");
    std::filesystem::copy_file(BuiltProgram("libhoplark-window.so"), dir / "libhoplark-window.so");
    std::ofstream(dir / "Hoplark.txt") << "";
    std::ofstream(dir / "config" / "Kelvory" / "Hoplark.conf") << "[Option]\nTimeout=500\nMaxTTL=10\n";

    // Waits until the run's socket shows up (the trace has begun; the program is the
    // only one with an ICMP socket in the client namespace), then asks it to end.
    const std::string script = "env XDG_CONFIG_HOME=" + (dir / "config").string() + " QT_QPA_PLATFORM=offscreen " +
                               (dir / "hoplark").string() + " -t " + Topology::HopName(Topology::kRouters + 1) +
                               " & pid=$!; i=0; while [ $i -lt 600 ] && [ -z \"$(ss -Hwan)\" ];"
                               " do sleep 0.05; i=$((i+1)); done; [ $i -lt 600 ] && echo socket-seen;" +
                               std::string(kTerminateAndWait);
    const CommandResult r = topo.Client().Run("sh -c '" + script + "'");
    EXPECT_NE(r.output.find("socket-seen"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("status=0"), std::string::npos) << r.output;

    EXPECT_EQ(ReadFile(dir / "Hoplark.txt"), Topology::HopName(Topology::kRouters + 1) + "\r\n");
    const std::string conf = ReadFile(dir / "config" / "Kelvory" / "Hoplark.conf");
    for (const char* key : {"Probes=3", "Timeout=500", "MaxTTL=10", "PacketSize=32", "CopyFormat=", "Frame="})
        EXPECT_NE(conf.find(key), std::string::npos) << key << " in\n" << conf;
    std::filesystem::remove_all(dir);
}

// A name server that never answers: the program, started with -t and a name in a
// namespace whose only name server swallows every question, still ends at once on
// SIGTERM while the lookup waits out its 20-second time-out, and the name, never
// resolved, does not enter the history.
TEST(TracerEndToEnd, ProgramEndsWhileItsNameServerIsSilent)
{
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvdns");
    ns.WriteEtcFile("hosts", "127.0.0.1 localhost\n");
    ns.WriteEtcFile("resolv.conf", "nameserver 127.0.0.1\noptions timeout:20 attempts:1\n");
    // Bound but never read: questions queue up unanswered, and no port-unreachable
    // ends the lookup early.
    int silent = -1;
    ASSERT_TRUE(RunInNamespace(ns.Name(), [&] {
        silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (silent >= 0 && ::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(silent);
            silent = -1;
        }
    }));
    ASSERT_GE(silent, 0);

    const auto dir = std::filesystem::temp_directory_path() / UniqueName("hoplarkdns");
    std::filesystem::create_directories(dir / "config");
    std::filesystem::copy_file(BuiltProgram("hoplark"), dir / "hoplark");
    std::filesystem::copy_file(BuiltProgram("libhoplark-window.so"), dir / "libhoplark-window.so");
    std::ofstream(dir / "Hoplark.txt") << ""; // the history beside the program, in use
    // Waits until the program's question to the name server is out (its socket towards
    // port 53 shows up), then asks it to end.
    const std::string script =
        "env XDG_CONFIG_HOME=" + (dir / "config").string() + " QT_QPA_PLATFORM=offscreen " +
        (dir / "hoplark").string() +
        " -t silent.kv.test & pid=$!; i=0;"
        " while [ $i -lt 600 ] && [ -z \"$(ss -Hun dst 127.0.0.1:53)\" ]; do sleep 0.05; i=$((i+1)); done;"
        " [ $i -lt 600 ] && echo lookup-seen;" +
        std::string(kTerminateAndWait);
    const CommandResult r = ns.Run("sh -c '" + script + "'");
    ::close(silent);
    EXPECT_NE(r.output.find("lookup-seen"), std::string::npos) << r.output;
    // Ended within the bound, far below the name server's time-out: the window did
    // not wait for the lookup.
    EXPECT_NE(r.output.find("status=0"), std::string::npos) << r.output;
    EXPECT_EQ(ReadFile(dir / "Hoplark.txt").find("silent.kv.test"), std::string::npos);
    std::filesystem::remove_all(dir);
}

// Started by the first test inside the client namespace; not run on its own.
TEST(TracerInNamespace, DISABLED_TraceAndPing)
{
    const std::string app = UniqueName("HoplarkE");
    const auto dir = std::filesystem::temp_directory_path() / app;
    std::filesystem::create_directories(dir);
    kv::SettingsStore store(app);
    kv::AsyncHostLookup lookups;
    {
        kv::TracerSession tracer(&lookups);
        kv::CFrame frame(store, tracer, (dir / "Hoplark.txt").string());
        ASSERT_TRUE(frame.Create());
        frame.Settings().Timeout = 500;
        frame.Settings().MaxTTL = 10;
        frame.show();
        auto waitFor = [](const std::function<bool()>& pred) { return kvtest::PumpEventsUntil(pred, 30000); };
        kv::CHopList* view = frame.View();
        auto cell = [view](int row, int col) { return view->Model().index(row, col).data().toString().toStdString(); };
        auto allNamed = [view] {
            for (const kv::HopRecord& r : view->Session().Table())
                if (r.address != 0 && !r.resolved)
                    return false;
            return true;
        };

        // The destination by name, from the namespace's hosts file.
        frame.SetDestination(Topology::HopName(Topology::kRouters + 1));
        ASSERT_TRUE(frame.Router().Execute(ID_TRACE));
        ASSERT_TRUE(waitFor([&] { return !frame.ResolvingDestination(); }));
        EXPECT_EQ(frame.MessagePaneText().toStdString(), "Destination: " + Topology::DestinationAddress());
        ASSERT_TRUE(waitFor([&] { return frame.StatePaneText() == "DONE"; })) << frame.StatePaneText().toStdString();
        ASSERT_TRUE(waitFor(allNamed));
        QCoreApplication::processEvents();

        ASSERT_EQ(view->Model().rowCount(), Topology::kRouters + 1);
        for (int hop = 1; hop <= Topology::kRouters + 1; ++hop) {
            SCOPED_TRACE("hop " + std::to_string(hop));
            const int row = hop - 1;
            EXPECT_EQ(cell(row, 0), std::to_string(hop));
            if (hop == Topology::Options{}.silentHop) { // the outer test builds the default topology
                EXPECT_EQ(cell(row, 1), "");
                EXPECT_EQ(cell(row, 2), "0.0.0.0");
                EXPECT_EQ(cell(row, 3), "");
                EXPECT_EQ(cell(row, 5), "100%");
                EXPECT_EQ(cell(row, 6), "0/3");
            } else {
                EXPECT_EQ(cell(row, 1), Topology::HopName(hop));
                EXPECT_EQ(cell(row, 2), Topology::HopAddress(hop));
                EXPECT_NE(cell(row, 3), "");
                if (hop == Topology::kRouters + 1) {
                    EXPECT_EQ(cell(row, 6), "3/3");
                }
            }
        }
        EXPECT_EQ(frame.Bar()->Entries(), std::vector<std::string>{Topology::HopName(Topology::kRouters + 1)});

        // A ping of the destination reuses its row and keeps the route.
        frame.SetDestination(Topology::DestinationAddress());
        ASSERT_TRUE(frame.Router().Execute(ID_PING));
        EXPECT_EQ(frame.StatePaneText(), "PING");
        ASSERT_TRUE(waitFor([&] { return frame.StatePaneText() == "DONE"; })) << frame.StatePaneText().toStdString();
        QCoreApplication::processEvents();
        EXPECT_EQ(frame.MessagePaneText().toStdString(), "Destination: " + Topology::DestinationAddress());
        ASSERT_EQ(view->Model().rowCount(), Topology::kRouters + 1);
        const int last = Topology::kRouters;
        EXPECT_EQ(cell(last, 0), std::to_string(Topology::kRouters + 1));
        EXPECT_EQ(cell(last, 1), Topology::HopName(Topology::kRouters + 1));
        EXPECT_EQ(cell(last, 5), "0%");
        EXPECT_EQ(cell(last, 6), "3/3");
        EXPECT_EQ(cell(0, 1), Topology::HopName(1));

        frame.close();
    }
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace kvtest
