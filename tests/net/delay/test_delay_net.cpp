// Times over a link with a known delay: a client and a destination joined through a
// wire namespace where a hub and a delaying filter hold every frame 20 ms each way.
// Hoplark's figures must agree with iputils ping's over the same link.
#include "tests/support/netnsenter.h"
#include "tests/support/testmain.h"
#include "tests/support/waits.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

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
        run(m_wire.Exec() + "chrt -f 50 wirefilter --daemon --pidfile " + (m_dir / "filter.pid").string() + " -v " +
            sock + ":tap://tapB -d " + std::to_string(delayMs) + " </dev/null >" + (m_dir / "filter.log").string() +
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

// What the link itself did to each program's probes: the round trip of every echo
// request on the client's interface, from the kernel's stamp of the request leaving
// to its stamp of the reply arriving, averaged per ICMP message size (each program
// sends its own size). A thread of its own inside the client's namespace.
class WireRecorder {
public:
    WireRecorder(const std::string& ns, const std::string& link) : m_thread([this, ns, link] { Record(ns, link); })
    {
        // Recording (or failed) before the caller sends anything.
        std::future<bool> started = m_started.get_future();
        m_ready = started.wait_for(std::chrono::seconds(10)) == std::future_status::ready && started.get();
    }
    ~WireRecorder() { Stop(); }
    bool Ready() const { return m_ready; }
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    // Mean round trip (ms) and count of the probes of one ICMP size; after Stop.
    std::pair<double, int> Mean(size_t icmpSize) const
    {
        const auto it = m_sums.find(icmpSize);
        return it == m_sums.end() ? std::pair(-1.0, 0)
                                  : std::pair(it->second.first / it->second.second / 1e6, it->second.second);
    }

private:
    void Record(const std::string& ns, const std::string& link)
    {
        const EnterNamespace inside(ns);
        const int fd = inside.Ok() ? ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL)) : -1;
        const int on = 1;
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_ALL);
        at.sll_ifindex = int(if_nametoindex(link.c_str()));
        if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
            if (fd >= 0)
                ::close(fd);
            m_started.set_value(false);
            return;
        }
        m_started.set_value(true);
        std::map<uint32_t, int64_t> out; // (identifier, sequence) -> when the request left
        while (!m_stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            uint8_t frame[2048];
            alignas(cmsghdr) char control[256];
            sockaddr_ll from{};
            iovec iov{frame, sizeof frame};
            msghdr m{};
            m.msg_name = &from;
            m.msg_namelen = sizeof from;
            m.msg_iov = &iov;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(fd, &m, MSG_DONTWAIT);
            if (n < 28 || from.sll_protocol != htons(ETH_P_IP) || frame[9] != IPPROTO_ICMP)
                continue;
            int64_t ns = -1;
            for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
                    timespec t{};
                    std::memcpy(&t, CMSG_DATA(c), sizeof t);
                    ns = int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
                }
            const size_t header = size_t(frame[0] & 0x0F) * 4;
            if (ns < 0 || size_t(n) < header + 8)
                continue;
            const uint8_t* icmp = frame + header;
            const uint32_t key = uint32_t(icmp[4]) << 24 | uint32_t(icmp[5]) << 16 | uint32_t(icmp[6]) << 8 | icmp[7];
            if (icmp[0] == 8 && from.sll_pkttype == PACKET_OUTGOING) {
                out[key] = ns;
            } else if (icmp[0] == 0) {
                const auto sent = out.find(key);
                if (sent == out.end())
                    continue;
                auto& sum = m_sums[size_t(n) - header];
                sum.first += double(ns - sent->second);
                ++sum.second;
                out.erase(sent);
            }
        }
        ::close(fd);
    }

    std::atomic<bool> m_stop{false};
    bool m_ready = false;
    std::promise<bool> m_started;
    std::map<size_t, std::pair<double, int>> m_sums; // ICMP size -> sum of ns, count
    std::thread m_thread;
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

    // Each turn, ping and Hoplark measure side by side over the same seconds, so both
    // meet the same load and the same filter (the link's mean drifts by a millisecond
    // from one busy minute to the next). Both time a reply from the kernel's receive
    // stamp. Hoplark runs as a desktop user does, on an ICMP datagram socket that sees
    // its own replies only; its precise report (JSON) first, then its described report
    // (whole milliseconds, %t), each beside a ping of its own.
    // The filter does not hold every frame equally: Hoplark sends each probe as soon as
    // the last reply is in, ping -A on a timer of its own, and the filter's release
    // timing treats the two paces differently by a tenth of a millisecond or more (a
    // bare program that sends on each reply sees the same). So the wire's own round
    // trip of each program's probes is recorded on the client's interface as well, and
    // the programs are compared beyond what the link gave them differently.
    constexpr int kProbes = 100, kTurns = 3;
    constexpr size_t kPingSize = 64, kHoplarkSize = 32; // each program's ICMP message
    const std::string n = std::to_string(kProbes);
    const std::string ping = "ping -n -q -A -W 2 -c " + n + " ";
    const std::string report = BuiltProgram("hoplark") + " --report -p -n --timeout 2000 --probes " + n + " --size " +
                               std::to_string(kHoplarkSize) + " ";
    auto sideBySide = [&](const std::string& pingOut, const std::string& reportArgs, const std::string& reportOut) {
        const std::string script = ping + dest + " >" + link.Scratch(pingOut) + " 2>&1 &\n" +
                                   "capsh --drop=cap_net_raw -- -c \"" + report + reportArgs + " " + dest + "\" >" +
                                   link.Scratch(reportOut) + " 2>/dev/null || exit 1\nwait\n";
        std::ofstream(link.Scratch("measure.sh")) << script;
        const CommandResult r = link.Client().Run("sh " + link.Scratch("measure.sh"));
        EXPECT_EQ(r.status, 0) << r.output;
    };
    auto read = [&](const std::string& name) { return kvtest::Run("cat " + link.Scratch(name)).output; };
    // ping's summary: the average and the standard deviation ("mdev") in milliseconds.
    auto pingFigures = [](const std::string& text) {
        std::smatch m;
        const std::regex summary(R"(= ([0-9.]+)/([0-9.]+)/([0-9.]+)/([0-9.]+) ms)");
        EXPECT_TRUE(std::regex_search(text, m, summary)) << text;
        return m.empty() ? std::pair(-1.0, 0.0) : std::pair(std::stod(m[2]), std::stod(m[4]));
    };
    double precise = 0, pinged = 0, wireHoplark = 0, wirePing = 0;
    for (int turn = 1; turn <= kTurns; ++turn) {
        SCOPED_TRACE("turn " + std::to_string(turn));
        WireRecorder wire(link.Client().Name(), "c0");
        ASSERT_TRUE(wire.Ready()) << "no packet socket on the client's interface";
        sideBySide("ping", "--precise --json", "json");
        wire.Stop();
        const std::string json = read("json");
        const QJsonArray hops = QJsonDocument::fromJson(QByteArray::fromStdString(json)).object()["hops"].toArray();
        ASSERT_EQ(hops.size(), 1) << json;
        const QJsonObject hop = hops[0].toObject();
        EXPECT_EQ(hop["received"].toInt(), kProbes) << json;
        const double preciseMs = double(hop["avgUs"].toInteger(-1)) / 1000.0;
        const double pingMs = pingFigures(read("ping")).first;
        const auto [wireH, countH] = wire.Mean(kHoplarkSize);
        const auto [wireP, countP] = wire.Mean(kPingSize);
        EXPECT_EQ(countH, kProbes) << "Hoplark's probes on the wire";
        EXPECT_EQ(countP, kProbes) << "ping's probes on the wire";

        sideBySide("ping-whole", "--format %t", "whole");
        const int wholeMs = std::atoi(read("whole").c_str());
        const double pingWholeMs = pingFigures(read("ping-whole")).first;
        std::cout << "turn " << turn << ": Hoplark precise avg " << preciseMs << " ms (its probes on the wire " << wireH
                  << " ms), ping avg " << pingMs << " ms (on the wire " << wireP
                  << " ms); Hoplark whole-millisecond avg " << wholeMs << " ms, ping beside it " << pingWholeMs
                  << " ms\n";
        EXPECT_GT(pingMs, 39.0) << "the filter delays both directions";
        // Each program's own figure is its probes' time on the wire and the stacks'.
        EXPECT_NEAR(preciseMs, wireH, 0.3);
        EXPECT_NEAR(pingMs, wireP, 0.3);
        // The described figure is whole milliseconds, truncated: compared as such.
        EXPECT_NEAR(double(wholeMs), std::floor(pingWholeMs), 1.0);
        precise += preciseMs / kTurns;
        pinged += pingMs / kTurns;
        wireHoplark += wireH / kTurns;
        wirePing += wireP / kTurns;
    }
    const double linkDifference = wireHoplark - wirePing;
    std::cout << "20 ms each way, " << kTurns * kProbes << " probes each: Hoplark precise avg " << precise
              << " ms, ping avg " << pinged << " ms, difference " << precise - pinged
              << " ms, of which the link gave Hoplark's probes " << linkDifference << " ms; beyond the link "
              << precise - pinged - linkDifference << " ms\n";
    EXPECT_NEAR(precise - linkDifference, pinged, 0.3);
}

} // namespace
} // namespace kvtest
