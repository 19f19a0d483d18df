// Times over a link with a known delay: a client and a destination joined through a
// wire namespace where a hub and a delaying filter hold every frame 20 ms each way.
// Hoplark's figures must agree with iputils ping's over the same link.
#include "tests/support/testmain.h"
#include "tests/support/waits.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <regex>
#include <sstream>

namespace kvtest {
namespace {

// The program's path when it is on PATH, else empty.
std::string Which(const std::string& program)
{
    const CommandResult r = Run("command -v " + program);
    std::string path = r.output.substr(0, r.output.find('\n'));
    return r.status == 0 && !path.empty() ? path : std::string();
}

//   client 198.18.60.1 c0 = cw [br1 tapA] hub ~ delay ~ [tapB br2] dw = d0 198.18.60.2
// Both ends have static neighbour entries, so no probe waits for an address lookup
// through the delay.
class DelayedLink {
public:
    explicit DelayedLink(int delayMs)
    {
        m_dir = std::filesystem::temp_directory_path() / UniqueName("kvvde");
        std::filesystem::create_directories(m_dir);
        const std::string w = m_wire.Name(), c = m_client.Name(), d = m_destination.Name();
        bool good = true;
        auto run = [&](const std::string& command) {
            const CommandResult r = Run(command);
            EXPECT_EQ(r.status, 0) << command << ": " << r.output;
            good = good && r.status == 0;
        };
        run("ip -n " + c + " link add c0 type veth peer name cw netns " + w);
        run("ip -n " + d + " link add d0 type veth peer name dw netns " + w);
        for (const char* bridge : {"br1", "br2"})
            run("ip -n " + w + " link add " + bridge + " type bridge");
        for (const char* tap : {"tapA", "tapB"})
            run("ip -n " + w + " tuntap add " + tap + " mode tap");
        run("ip -n " + w + " link set cw master br1");
        run("ip -n " + w + " link set tapA master br1");
        run("ip -n " + w + " link set dw master br2");
        run("ip -n " + w + " link set tapB master br2");
        for (const char* link : {"cw", "dw", "br1", "br2", "tapA", "tapB"})
            run("ip -n " + w + " link set " + link + " up");
        run("ip -n " + c + " addr add " + ClientAddress() + "/24 dev c0");
        run("ip -n " + d + " addr add " + DestinationAddress() + "/24 dev d0");
        run("ip -n " + c + " link set c0 up");
        run("ip -n " + d + " link set d0 up");
        run("ip -n " + c + " neigh replace " + DestinationAddress() + " lladdr " + Mac(m_destination, "d0") +
            " dev c0 nud permanent");
        run("ip -n " + d + " neigh replace " + ClientAddress() + " lladdr " + Mac(m_client, "c0") +
            " dev d0 nud permanent");
        // The daemons live in the wire namespace, which ends them when it goes.
        const std::string sock = (m_dir / "hub").string();
        run(m_wire.Exec() + "vde_switch --daemon --hub --tap tapA --sock " + sock + " --pidfile " +
            (m_dir / "hub.pid").string() + " </dev/null >" + (m_dir / "hub.log").string() + " 2>&1");
        good = good && !WaitForFileText((m_dir / "hub.pid").string()).empty();
        run(m_wire.Exec() + "wirefilter --daemon --pidfile " + (m_dir / "filter.pid").string() + " -v " + sock +
            ":tap://tapB -d " + std::to_string(delayMs) + " </dev/null >" + (m_dir / "filter.log").string() +
            " 2>&1");
        good = good && !WaitForFileText((m_dir / "filter.pid").string()).empty();
        // ICMP datagram sockets for every user of the client.
        run(m_client.Exec() + "sysctl -qw net.ipv4.ping_group_range='0 2147483647'");
        m_ok = good;
    }
    ~DelayedLink() { std::filesystem::remove_all(m_dir); }

    bool Ok() const { return m_ok; }
    NetNamespace& Client() { return m_client; }
    // A file of the test's own scratch folder.
    std::string Scratch(const std::string& name) const { return (m_dir / name).string(); }
    static std::string ClientAddress() { return "198.18.60.1"; }
    static std::string DestinationAddress() { return "198.18.60.2"; }

private:
    static std::string Mac(const NetNamespace& ns, const std::string& link)
    {
        const CommandResult r = ns.Run("cat /sys/class/net/" + link + "/address");
        return r.output.substr(0, r.output.find('\n'));
    }

    NetNamespace m_wire{"kvw"};
    NetNamespace m_client{"kvc"};
    NetNamespace m_destination{"kvd"};
    std::filesystem::path m_dir;
    bool m_ok = false;
};

TEST(NetDelay, PreciseAverageAgreesWithPingOverATwentyMillisecondLink)
{
    KV_REQUIRE_ROOT();
    for (const char* program : {"vde_switch", "wirefilter"})
        if (Which(program).empty())
            GTEST_SKIP() << program << " is not installed (Debian packages vde-switch and vde-wirefilter; "
                         << "scripts/deps.sh installs them)";
    if (Which("ping").empty())
        GTEST_SKIP() << "ping is not installed (Debian package iputils-ping; scripts/deps.sh installs it)";

    DelayedLink link(20);
    ASSERT_TRUE(link.Ok());
    const std::string dest = DelayedLink::DestinationAddress();
    // The link carries frames before anything is measured.
    const CommandResult warm = link.Client().Run("ping -n -c 1 -W 5 " + dest);
    ASSERT_EQ(warm.status, 0) << warm.output;

    // ping and Hoplark measure at the same time, each sending its next probe as soon as
    // the last one is answered, so both meet the same load and the same filter timing.
    constexpr int kProbes = 100;
    const std::string pingFile = link.Scratch("ping.txt"), jsonFile = link.Scratch("report.json");
    const std::string report = BuiltProgram("hoplark") + " --report -p -n --probes " + std::to_string(kProbes) +
                               " --timeout 2000 ";
    // Hoplark as a desktop user runs it, on an ICMP datagram socket that sees its own
    // replies only, not ping's.
    const CommandResult both = link.Client().Run(
        "sh -c \"ping -n -q -A -c " + std::to_string(kProbes) + " -W 2 " + dest + " >" + pingFile +
        " 2>&1 & capsh --drop=cap_net_raw -- -c '" + report + "--precise --json " + dest + " >" + jsonFile +
        " 2>/dev/null'; s=\\$?; wait \\$! && exit \\$s\"");
    const std::string pingText = kvtest::Run("cat " + pingFile).output;
    const std::string jsonText = kvtest::Run("cat " + jsonFile).output;
    ASSERT_EQ(both.status, 0) << both.output << pingText << jsonText;
    std::smatch m;
    const std::regex summary(R"(= ([0-9.]+)/([0-9.]+)/([0-9.]+)/([0-9.]+) ms)");
    ASSERT_TRUE(std::regex_search(pingText, m, summary)) << pingText;
    const double pingAvgMs = std::stod(m[2]);

    const QJsonObject top = QJsonDocument::fromJson(QByteArray::fromStdString(jsonText)).object();
    const QJsonArray hops = top["hops"].toArray();
    ASSERT_EQ(hops.size(), 1) << jsonText;
    const QJsonObject hop = hops[0].toObject();
    EXPECT_EQ(hop["received"].toInt(), kProbes) << jsonText;
    const double preciseAvgMs = double(hop["avgUs"].toInteger(-1)) / 1000.0;

    // The whole-millisecond figure as the described report prints it.
    const CommandResult whole =
        link.Client().Run("capsh --drop=cap_net_raw -- -c '" + report + "--format %t " + dest + " 2>/dev/null'");
    ASSERT_EQ(whole.status, 0) << whole.output;
    const int wholeAvgMs = std::atoi(whole.output.c_str());

    std::cout << "20 ms each way, " << kProbes << " probes: ping avg " << pingAvgMs << " ms, Hoplark precise avg "
              << preciseAvgMs << " ms (difference " << preciseAvgMs - pingAvgMs << "), whole-millisecond avg "
              << wholeAvgMs << " ms\n";
    EXPECT_GT(pingAvgMs, 39.0) << "the filter delays both directions";
    EXPECT_NEAR(preciseAvgMs, pingAvgMs, 0.3);
    EXPECT_NEAR(double(wholeAvgMs), pingAvgMs, 1.0);
}

} // namespace
} // namespace kvtest
