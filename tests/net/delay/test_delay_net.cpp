// Times over a link with a known delay: a client and a destination joined through a
// wire namespace where a hub and a delaying filter hold every frame 20 ms each way.
// Hoplark's figures must agree with iputils ping's over the same link.
#include "tests/support/testmain.h"
#include "tests/support/waits.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
        // The daemons live in the wire namespace, which ends them when it goes. They run
        // at a real-time priority, so the link's delay stays steady on a busy machine and
        // does not scatter the figures the test compares.
        const std::string sock = (m_dir / "hub").string();
        run(m_wire.Exec() + "chrt -f 50 vde_switch --daemon --hub --tap tapA --sock " + sock + " --pidfile " +
            (m_dir / "hub.pid").string() + " </dev/null >" + (m_dir / "hub.log").string() + " 2>&1");
        good = good && !WaitForFileText((m_dir / "hub.pid").string()).empty();
        run(m_wire.Exec() + "chrt -f 50 wirefilter --daemon --pidfile " + (m_dir / "filter.pid").string() + " -v " + sock +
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

    // Each turn, ping and Hoplark measure side by side over the same seconds, each
    // sending its next probe as soon as the last one is answered, so both meet the same
    // load and the same filter timing (the link's mean drifts by a millisecond from one
    // busy minute to the next). ping runs with -U, timed from user space to user space
    // as Hoplark times its probes: a reply is stamped when the program reads it, so both
    // include the wake-up that ping's default, the kernel's receive stamp, leaves out
    // and a busy machine stretches (that figure is printed beside). Hoplark runs as a
    // desktop user does, on an ICMP datagram socket that sees its own replies only; its
    // precise report (JSON) first, then its described report (whole milliseconds, %t),
    // each beside a ping of its own.
    constexpr int kProbes = 100, kTurns = 3;
    const std::string n = std::to_string(kProbes);
    const std::string ping = "ping -n -q -A -W 2 -c " + n + " ";
    const std::string report = BuiltProgram("hoplark") + " --report -p -n --timeout 2000 --probes " + n + " ";
    std::ostringstream script;
    script << "for i in $(seq " << kTurns << "); do\n"
           << "  " << ping << "-U " << dest << " >" << link.Scratch("user") << "$i 2>&1 &\n"
           << "  capsh --drop=cap_net_raw -- -c \"" << report << "--precise --json " << dest << "\" >"
           << link.Scratch("json") << "$i 2>/dev/null || exit 1\n"
           << "  wait\n"
           << "  " << ping << "-U " << dest << " >" << link.Scratch("user-whole") << "$i 2>&1 &\n"
           << "  " << ping << dest << " >" << link.Scratch("kernel") << "$i 2>&1 &\n"
           << "  capsh --drop=cap_net_raw -- -c \"" << report << "--format %t " << dest << "\" >"
           << link.Scratch("whole") << "$i 2>/dev/null || exit 1\n"
           << "  wait\n"
           << "done\n";
    std::ofstream(link.Scratch("measure.sh")) << script.str();
    const CommandResult all = link.Client().Run("sh " + link.Scratch("measure.sh"));
    ASSERT_EQ(all.status, 0) << all.output;

    auto read = [&](const std::string& name, int turn) {
        return kvtest::Run("cat " + link.Scratch(name) + std::to_string(turn)).output;
    };
    // ping's summary: the average and the standard deviation ("mdev") in milliseconds.
    auto pingFigures = [](const std::string& text) {
        std::smatch m;
        const std::regex summary(R"(= ([0-9.]+)/([0-9.]+)/([0-9.]+)/([0-9.]+) ms)");
        EXPECT_TRUE(std::regex_search(text, m, summary)) << text;
        return m.empty() ? std::pair(-1.0, 0.0) : std::pair(std::stod(m[2]), std::stod(m[4]));
    };
    double precise = 0, user = 0, kernel = 0;
    double variance = 0; // of the difference of the two means, from each probe's scatter
    for (int turn = 1; turn <= kTurns; ++turn) {
        SCOPED_TRACE("turn " + std::to_string(turn));
        const std::string json = read("json", turn);
        const QJsonArray hops = QJsonDocument::fromJson(QByteArray::fromStdString(json)).object()["hops"].toArray();
        ASSERT_EQ(hops.size(), 1) << json;
        const QJsonObject hop = hops[0].toObject();
        EXPECT_EQ(hop["received"].toInt(), kProbes) << json;
        const double preciseMs = double(hop["avgUs"].toInteger(-1)) / 1000.0;
        const double preciseSd = double(hop["jitterUs"].toInteger(0)) / 1000.0;
        const auto [userMs, userSd] = pingFigures(read("user", turn));
        const double kernelMs = pingFigures(read("kernel", turn)).first;
        const int wholeMs = std::atoi(read("whole", turn).c_str());
        const double userWholeMs = pingFigures(read("user-whole", turn)).first;
        std::cout << "turn " << turn << ": Hoplark precise avg " << preciseMs << " ms, whole-millisecond avg "
                  << wholeMs << " ms; ping -U avg " << userMs << " ms, beside the whole milliseconds " << userWholeMs
                  << " ms, ping avg " << kernelMs << " ms\n";
        EXPECT_GT(kernelMs, 39.0) << "the filter delays both directions";
        // The described figure is whole milliseconds, truncated: compared as such.
        EXPECT_NEAR(double(wholeMs), std::floor(userWholeMs), 1.0);
        precise += preciseMs / kTurns;
        user += userMs / kTurns;
        kernel += kernelMs / kTurns;
        variance += (preciseSd * preciseSd + userSd * userSd) / kProbes / (kTurns * kTurns);
    }
    // Within 0.3 ms, beyond what the link's own scatter leaves uncertain in two means of
    // a few hundred probes (three standard errors: the link scatters by most of a
    // millisecond, and a busy machine with two cores lets it scatter more).
    const double margin = 0.3 + 3 * std::sqrt(variance);
    std::cout << "20 ms each way, " << kTurns * kProbes << " probes each: Hoplark precise avg " << precise
              << " ms, ping -U avg " << user << " ms (difference " << precise - user << " ms, allowed " << margin
              << " ms); ping avg " << kernel << " ms (difference " << precise - kernel << " ms)\n";
    EXPECT_NEAR(precise, user, margin);
}

} // namespace
} // namespace kvtest
