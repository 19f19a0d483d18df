// The Watch over real sockets in the test topology: a route swapped while the rounds
// run shows on the hop that changed, in the report (text and JSON) and on the
// window's row.
#include "common/platform/settingsstore.h"
#include "tests/support/fakehostlookup.h"
#include "tests/support/netnsenter.h"
#include "tests/support/tracetopology.h"
#include "tests/support/waits.h"
#include "tracer/ui/frame.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <arpa/inet.h>

#include <csignal>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace kvtest {
namespace {

using Topology = TraceTopology;

constexpr int kProbes = 2;

Topology::Options Straight()
{
    Topology::Options o;
    o.silentHop = o.lossyHop = 0;
    o.detour = true;
    return o;
}

// Counts the echo requests that reach the destination: the trace's kProbes at the
// last hop, then one a round.
void CountArrivals(Topology& topo)
{
    NetNamespace& d = topo.Destination();
    RunOk(d.Exec() + "nft add table ip kvwatch");
    RunOk(d.Exec() + "nft 'add chain ip kvwatch in { type filter hook input priority 0 ; }'");
    RunOk(d.Exec() + "nft add rule ip kvwatch in icmp type echo-request counter");
}

int Arrivals(Topology& topo)
{
    const std::string listed = Run(topo.Destination().Exec() + "nft list chain ip kvwatch in").output;
    std::smatch m;
    return std::regex_search(listed, m, std::regex("packets ([0-9]+)")) ? std::stoi(m[1]) : -1;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a report of rounds rounds in the client namespace and swaps the route once
// two rounds have reached the destination; its standard output. unprivileged takes
// the raw-socket right away, so the probes go through the ICMP datagram socket.
std::string ReportAcrossASwap(Topology& topo, const std::string& args, int rounds, bool unprivileged)
{
    const std::string out = "/tmp/" + UniqueName("kvwatch") + ".out";
    std::string command = BuiltProgram("hoplark") + " --report -n --rounds " + std::to_string(rounds) + " --probes " +
                          std::to_string(kProbes) + " --timeout 500 --max-ttl 10 " + args + " " +
                          Topology::DestinationAddress() + " >" + out;
    if (unprivileged)
        command = "capsh --drop=cap_net_raw -- -c '" + command + "'";
    const int before = Arrivals(topo);
    Child report({"/bin/sh", "-c", topo.Client().Exec() + command});
    EXPECT_TRUE(report.Started());
    EXPECT_TRUE(WaitUntil([&] { return Arrivals(topo) >= before + kProbes + 2; }, 20000)) << "two rounds went through";
    EXPECT_TRUE(topo.TakeDetour());
    EXPECT_EQ(report.Wait(30000), 0);
    const std::string text = ReadFile(out);
    std::remove(out.c_str());
    return text;
}

TEST(NetWatch, TheReportShowsARouteSwapOnTheHopThatChanged)
{
    KV_REQUIRE_ROOT();
    Topology topo(Straight());
    ASSERT_TRUE(topo.Ok());
    CountArrivals(topo);
    constexpr int kRounds = 5;

    const QJsonObject doc =
        QJsonDocument::fromJson(QByteArray::fromStdString(ReportAcrossASwap(topo, "--json", kRounds, false))).object();
    EXPECT_EQ(doc["mode"].toString(), "watch");
    EXPECT_EQ(doc["rounds"].toInt(), kRounds);
    EXPECT_TRUE(doc["completed"].toBool());
    EXPECT_EQ(doc["settings"].toObject()["rounds"].toInt(), kRounds);
    const QJsonArray hops = doc["hops"].toArray();
    ASSERT_EQ(hops.size(), Topology::kRouters + 1);
    for (int hop = 1; hop <= Topology::kRouters + 1; ++hop) {
        SCOPED_TRACE("hop " + std::to_string(hop));
        const QJsonObject h = hops[hop - 1].toObject();
        EXPECT_EQ(h["sent"].toInt(), kProbes + kRounds);
        EXPECT_EQ(h["received"].toInt(), kProbes + kRounds) << "no probe was lost across the swap";
        EXPECT_EQ(h["rounds"].toArray().size(), kRounds);
        const QJsonArray changes = h["changes"].toArray();
        if (hop != 2) {
            EXPECT_EQ(h["address"].toString().toStdString(), Topology::HopAddress(hop));
            EXPECT_TRUE(changes.isEmpty());
            continue;
        }
        EXPECT_EQ(h["address"].toString().toStdString(), Topology::DetourAddress());
        ASSERT_EQ(changes.size(), 1);
        const QJsonObject c = changes[0].toObject();
        EXPECT_EQ(c["from"].toString().toStdString(), Topology::HopAddress(2));
        EXPECT_EQ(c["to"].toString().toStdString(), Topology::DetourAddress());
        EXPECT_GE(c["round"].toInt(), 2);
        EXPECT_LT(c["round"].toInt(), kRounds);
        EXPECT_FALSE(c["time"].toString().isEmpty());
    }

    // The text: the hop lines through the copy format, then the change; this time
    // through the datagram socket a desktop user has.
    ASSERT_TRUE(topo.TakeDetour(false));
    topo.AllowDatagramSockets(true);
    const std::string text = ReportAcrossASwap(topo, "--format %o:%i", kRounds, true);
    const std::regex change(
        "Path change at hop 2, [0-9]{2}:[0-9]{2}:[0-9]{2}: 198\\.18\\.2\\.2 \u2192 198\\.18\\.5\\.2");
    std::istringstream lines(text);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);)
        got.push_back(line);
    ASSERT_EQ(got.size(), 5u) << text;
    EXPECT_EQ(got[0], "1:198.18.1.1");
    EXPECT_EQ(got[1], "2:198.18.5.2");
    EXPECT_EQ(got[2], "3:198.18.3.2");
    EXPECT_EQ(got[3], "4:198.18.4.2");
    EXPECT_TRUE(std::regex_match(got[4], change)) << got[4];
}

// The echo requests a namespace's stack has taken in (its loopback answers them).
int EchoesIn(const NetNamespace& ns)
{
    std::istringstream snmp(Run(ns.Exec() + "grep ^Icmp: /proc/net/snmp").output);
    std::string names, values;
    std::getline(snmp, names);
    std::getline(snmp, values);
    std::istringstream n(names), v(values);
    for (std::string name, value; n >> name && v >> value;)
        if (name == "InEchos")
            return std::stoi(value);
    return -1;
}

// -w without --rounds watches until a stop signal, then prints what it measured and
// ends as a finished run.
TEST(NetWatch, AReportWatchWithoutRoundsEndsOnAStopSignal)
{
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvws");
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        const std::string out = "/tmp/" + UniqueName("kvws") + ".out";
        const int before = EchoesIn(ns);
        Child report({"/bin/sh", "-c",
                      "exec " + ns.Exec() + BuiltProgram("hoplark") +
                          " --report -w -n --probes 2 --format %o:%i:%r/%s 127.0.0.1 >" + out});
        ASSERT_TRUE(report.Started());
        // The trace's 2 probes and 2 rounds have gone out.
        ASSERT_TRUE(WaitUntil([&] { return EchoesIn(ns) >= before + kProbes + 2; }, 20000));
        report.Signal(signal);
        EXPECT_EQ(report.Wait(10000), 0);
        const std::string text = ReadFile(out);
        std::remove(out.c_str());
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, std::regex("1:127\\.0\\.0\\.1:([0-9]+)/([0-9]+)\n"))) << text;
        EXPECT_EQ(m[1], m[2]) << "every probe answered";
        EXPECT_GE(std::stoi(m[2]), kProbes + 2);
    }
}

// A destination that drops echo requests (an nftables rule) until the Watch's rounds
// have begun: the trace probes every TTL, and once a round reaches the destination
// the rows after its hop go.
TEST(NetWatch, ADestinationThatStartsAnsweringEndsThePathAtItsHop)
{
    KV_REQUIRE_ROOT();
    Topology::Options options;
    options.silentHop = options.lossyHop = 0;
    Topology topo(options);
    ASSERT_TRUE(topo.Ok());
    CountArrivals(topo);
    NetNamespace& d = topo.Destination();
    RunOk(d.Exec() + "nft add table ip kvdrop");
    RunOk(d.Exec() + "nft 'add chain ip kvdrop in { type filter hook input priority 10 ; }'");
    RunOk(d.Exec() + "nft add rule ip kvdrop in icmp type echo-request drop");
    constexpr int kMaxTtl = 8, kRounds = 4;
    const std::string out = "/tmp/" + UniqueName("kvreach") + ".out";
    Child report({"/bin/sh", "-c",
                  "exec " + topo.Client().Exec() + BuiltProgram("hoplark") +
                      " --report -n --json --probes 1 --timeout 500 " + "--max-ttl " + std::to_string(kMaxTtl) +
                      " --rounds " + std::to_string(kRounds) + " " + Topology::DestinationAddress() + " >" + out});
    ASSERT_TRUE(report.Started());
    // TTL 4 .. 7 reach the destination: the trace's four probes, then round 0's.
    const int far = kMaxTtl - Topology::kRouters - 1;
    EXPECT_TRUE(WaitUntil([&] { return Arrivals(topo) >= 2 * far; }, 20000)) << "round 0 went out";
    RunOk(d.Exec() + "nft delete table ip kvdrop");
    EXPECT_EQ(report.Wait(30000), 0);
    const std::string text = ReadFile(out);
    std::remove(out.c_str());
    const QJsonObject doc = QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
    const QJsonArray hops = doc["hops"].toArray();
    ASSERT_EQ(hops.size(), Topology::kRouters + 1) << text;
    const QJsonObject last = hops[Topology::kRouters].toObject();
    EXPECT_EQ(last["address"].toString().toStdString(), Topology::DestinationAddress());
    EXPECT_EQ(last["sent"].toInt(), 1 + kRounds);
    EXPECT_GE(last["received"].toInt(), 1);
    const QJsonObject reached = doc["destinationReached"].toObject();
    EXPECT_EQ(reached["hop"].toInt(), Topology::kRouters + 1) << text;
    EXPECT_GE(reached["round"].toInt(), 1);
    EXPECT_EQ(doc["rounds"].toInt(), kRounds);
    EXPECT_TRUE(doc["completed"].toBool());
}

TEST(NetWatch, TheWindowShowsARouteSwapOnTheHopsRow)
{
    KV_REQUIRE_ROOT();
    Topology topo(Straight());
    ASSERT_TRUE(topo.Ok());
    const std::string app = UniqueName("HoplarkNet");
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / app;
    std::filesystem::create_directories(dir);
    {
        // The window's worker starts on this thread's namespace, and with it every
        // socket of its runs.
        EnterNamespace inside(topo.Client().Name());
        ASSERT_TRUE(inside.Ok());
        kv::SettingsStore store(app);
        FakeHostLookup lookups;
        kv::TracerSession tracer(&lookups);
        kv::CFrame frame(store, tracer, (dir / "Hoplark.txt").string());
        ASSERT_TRUE(frame.Create());
        frame.View()->Tracer().Engine().Settings().Probes = kProbes;
        frame.View()->Tracer().Engine().Settings().Timeout = 500;
        frame.show();
        frame.View()->Watch(kv::HostAddress(inet_addr(Topology::DestinationAddress().c_str())));
        auto pump = [](const std::function<bool()>& until) { return PumpEventsUntil(until, 20000); };
        const kv::HopListModel& model = frame.View()->Model();
        auto cell = [&](int row, int column) { return model.index(row, column).data().toString().toStdString(); };
        ASSERT_TRUE(pump([&] { return frame.View()->Session().RoundsSeen() >= 2; }));
        EXPECT_EQ(frame.StatePaneText(), "WATCH");
        ASSERT_EQ(model.rowCount(), Topology::kRouters + 1);
        EXPECT_EQ(cell(1, 2), Topology::HopAddress(2));
        ASSERT_TRUE(topo.TakeDetour());
        const std::string changed = Topology::DetourAddress() + " (was " + Topology::HopAddress(2) + ")";
        EXPECT_TRUE(pump([&] { return cell(1, 2) == changed; })) << cell(1, 2);
        for (int row : {0, 2, 3})
            EXPECT_EQ(cell(row, 2), Topology::HopAddress(row + 1)) << "only hop 2 changed";
        const std::string said = frame.MessagePaneText().toStdString();
        EXPECT_EQ(said.rfind("Path change at hop 2, ", 0), 0u) << said;
        EXPECT_NE(said.find(": 198.18.2.2 \u2192 198.18.5.2"), std::string::npos) << said;
        frame.View()->Stop();
        EXPECT_TRUE(pump([&] { return !frame.View()->IsRunning(); }));
        EXPECT_EQ(frame.StatePaneText(), "STOP");
        frame.close();
        QFile::remove(QString::fromStdString(store.FileName()));
    }
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace kvtest
