// The probe helper on real sockets inside namespaces: a user without any ICMP right
// traces through a helper copy that holds the raw-socket right; without that right
// both say why; the helper holds no capability and no stray descriptor once started,
// refuses what a tracer does not need, reports only answers to its own probes, and
// shares one probe budget with the other helpers of its user.
#include "tests/support/helpers.h"
#include "tests/support/netinstall.h"
#include "tests/support/tracetopology.h"
#include "tracer/engine/helpersocket.h"
#include "tracer/engine/probesettings.h"
#include "tracer/helper/probebudget.h"
#include "tracer/helper/probeprotocol.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <fstream>
#include <map>
#include <sstream>

extern char** environ;

namespace kvtest {
namespace {

using Topology = TraceTopology;
using Clock = std::chrono::steady_clock;

TEST(NetHelper, ATraceThroughTheHelperGivesTheRowsOfARawSocketTrace)
{
    KV_REQUIRE_ROOT();
    Topology topo(Topology::Options{2, 0}); // no lossy hop: both runs see the same answers
    ASSERT_TRUE(topo.Ok());
    topo.AllowDatagramSockets(false);
    Install install(Install::HelperWithRight);
    const std::string trace =
        "-n --probes 3 --timeout 500 --max-ttl 10 --format '%o %i %r/%s' " + Topology::DestinationAddress();
    const Outcome raw = RunIn(topo.Client(), BuiltProgram("hoplark") + " --report --verbose " + trace);
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(raw.err, "hoplark: probes went through the raw ICMP socket\n");
    EXPECT_EQ(raw.out, "1 198.18.1.1 3/3\n2 0.0.0.0 0/3\n3 198.18.3.2 3/3\n4 198.18.4.2 3/3\n");

    const Outcome helped = RunIn(topo.Client(), install.ReportAsNobody("--verbose " + trace));
    ASSERT_EQ(helped.status, 0) << helped.err;
    EXPECT_EQ(helped.err, "hoplark: probes went through the probe helper " + install.HelperPath() + "\n");
    EXPECT_EQ(helped.out, raw.out);

    const Outcome ping =
        RunIn(topo.Client(), install.ReportAsNobody("-p -n --probes 3 --timeout 500 --format '%i %r/%s' " +
                                                    Topology::DestinationAddress()));
    ASSERT_EQ(ping.status, 0) << ping.err;
    EXPECT_EQ(ping.out, Topology::DestinationAddress() + " 3/3\n");
}

// A 576-byte link after r3 and 1024-byte probes: r3's "fragmentation needed" is not
// hop 4's answer. Through every kind of socket the trace says where the MTU is and
// goes on to the destination with probes that fit.
TEST(NetHelper, ASmallMtuIsToldAndTheTraceGoesOnThroughEverySocketKind)
{
    KV_REQUIRE_ROOT();
    Topology::Options options{0, 0};
    options.narrowMtu = 576;
    Topology topo(options);
    ASSERT_TRUE(topo.Ok());
    Install install(Install::HelperWithRight);
    const std::string trace = "-n --probes 2 --timeout 500 --max-ttl 10 --size 1024 --format %o:%i:%r/%s ";
    const std::string want =
        "1:198.18.1.1:2/2\n2:198.18.2.2:2/2\n3:198.18.3.2:2/2\n4:198.18.4.2:2/2\nMTU 576 at hop 3\n";
    struct Case {
        const char* name;
        bool datagramSockets;
        std::string command;
        const char* socket;
    };
    const Case cases[] = {
        {"raw", false, BuiltProgram("hoplark") + " --report --verbose ", "raw ICMP socket"},
        {"datagram", true, "capsh --drop=cap_net_raw -- -c '" + BuiltProgram("hoplark") + " --report --verbose ",
         "ICMP datagram socket"},
        {"helper", false, "", "probe helper"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        topo.AllowDatagramSockets(c.datagramSockets);
        // Each run learns the MTU afresh: the client forgets what the last one taught it.
        RunOk(topo.Client().Exec() + "ip route flush cache");
        const std::string args = trace + Topology::DestinationAddress();
        const Outcome o = RunIn(topo.Client(), c.command.empty()   ? install.ReportAsNobody("--verbose " + args)
                                               : c.datagramSockets ? c.command + args + "'"
                                                                   : c.command + args);
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_NE(o.err.find(c.socket), std::string::npos) << o.err;
        EXPECT_EQ(o.out, want);
    }
    // The JSON names it in a field of its own.
    RunOk(topo.Client().Exec() + "ip route flush cache");
    const Outcome json =
        RunIn(topo.Client(), BuiltProgram("hoplark") + " --report --json " + trace + Topology::DestinationAddress());
    ASSERT_EQ(json.status, 0) << json.err;
    const QJsonObject doc = QJsonDocument::fromJson(QByteArray::fromStdString(json.out)).object();
    EXPECT_EQ(doc["mtu"].toObject(), (QJsonObject{{"bytes", 576}, {"hop", 3}, {"address", "198.18.3.2"}})) << json.out;
    EXPECT_EQ(doc["hops"].toArray().size(), 4) << json.out;
}

TEST(NetHelper, WithoutAnyRightTheReportSaysWhyAndHowToFixIt)
{
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvpr");
    RunOk(ns.Exec() + "sysctl -qw net.ipv4.ping_group_range='1 0'");
    const std::string prefix = "WSASocket() failed: 1 - Operation not permitted: raw ICMP sockets need the "
                               "raw-socket right (CAP_NET_RAW); ICMP datagram sockets are not allowed for group "
                               "65534 (net.ipv4.ping_group_range is \"1 0\"); ";
    const std::string sysctlFix = "Fix: sudo sysctl -w net.ipv4.ping_group_range=\"0 2147483647\"";
    {
        // No datagram sockets allowed and no helper installed: the group setting is the fix.
        Install install(Install::NoHelper);
        const std::string missing =
            install.Dir().substr(0, install.Dir().rfind('/')) + "/libexec/kelvory/hoplark-probe";
        const Outcome o = RunIn(ns, install.ReportAsNobody("-n --probes 1 --timeout 500 127.0.0.1"));
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, prefix + "no probe helper at " + missing + ". " + sysctlFix + "\n");
    }
    {
        // No raw right anywhere: the helper is there but lacks it; either fix is named.
        Install install(Install::HelperWithoutRight);
        const Outcome o = RunIn(ns, install.ReportAsNobody("-n --probes 1 --timeout 500 127.0.0.1"));
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, prefix + "the probe helper " + install.HelperPath() + " has no raw-socket right. " +
                             sysctlFix + ", or sudo setcap cap_net_raw+ep " + install.HelperPath() + "\n");

        // Started by hand, the helper says the same to the person at the terminal.
        const Outcome helper = RunIn(ns, std::string(kNobody) + install.HelperPath() + " </dev/null");
        EXPECT_EQ(helper.status, 1);
        EXPECT_EQ(helper.out, "FAILED 1 cannot open a raw ICMP socket: Operation not permitted\n");
        EXPECT_EQ(helper.err, "hoplark-probe: cannot open a raw ICMP socket: Operation not permitted\n"
                              "It needs the raw-socket right: sudo setcap cap_net_raw+ep " +
                                  install.HelperPath() + "\n");
    }
}

// A helper started as Hoplark starts it (one stream socket as its input and output),
// from inside a namespace; every wait on it is bounded.
class HelperProcess {
public:
    HelperProcess(const std::string& ns, const std::vector<std::string>& command)
    {
        RunInNamespace(ns, [&] {
            int pair[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
            posix_spawn_file_actions_adddup2(&actions, pair[1], 1);
            std::vector<char*> argv;
            for (const std::string& a : command)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ASSERT_EQ(posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
            posix_spawn_file_actions_destroy(&actions);
            ::close(pair[1]);
            m_fd = pair[0];
        });
    }
    ~HelperProcess()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        Wait();
    }
    pid_t Pid() const { return m_pid; }

    // The next line (without its break), or "" after the helper ended or 10 s passed.
    std::string ReadLine()
    {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        for (;;) {
            const size_t end = m_input.find('\n');
            if (end != std::string::npos) {
                std::string line = m_input.substr(0, end);
                m_input.erase(0, end + 1);
                return line;
            }
            if (!Fill(deadline))
                return {};
        }
    }

    // Writes all of input (reading meanwhile, so that neither side blocks); returns
    // every line the helper wrote until it ended (its input ended), or with until,
    // up to and including the first line that begins with it.
    // With times, the time each line was read (at or after the helper wrote it).
    std::vector<std::string> Converse(const std::string& input, const std::string& until = "",
                                      std::vector<Clock::time_point>* times = nullptr)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        size_t written = 0;
        while (written < input.size() && Clock::now() < deadline) {
            pollfd p{m_fd, POLLIN | POLLOUT, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            if (p.revents & POLLIN)
                Fill(deadline);
            if (p.revents & POLLOUT) {
                const ssize_t n =
                    ::send(m_fd, input.data() + written, input.size() - written, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN)
                    break; // the helper stopped reading (it refused)
                if (n > 0)
                    written += size_t(n);
            }
            if (p.revents & (POLLHUP | POLLERR))
                break;
        }
        if (until.empty())
            ::shutdown(m_fd, SHUT_WR);
        std::vector<std::string> lines;
        for (std::string line = ReadLine(); !line.empty(); line = ReadLine()) {
            lines.push_back(line);
            if (times)
                times->push_back(Clock::now());
            if (!until.empty() && line.rfind(until, 0) == 0)
                break;
        }
        return lines;
    }

    // The exit status, waiting at most 10 s (then the helper is killed: -1).
    int Wait()
    {
        if (m_pid <= 0)
            return m_status;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        int st = 0;
        pid_t r = 0;
        while ((r = ::waitpid(m_pid, &st, WNOHANG)) == 0 && Clock::now() < deadline)
            ::poll(nullptr, 0, 10);
        if (r == 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &st, 0);
            ADD_FAILURE() << "the helper did not end";
        }
        m_pid = -1;
        m_status = r > 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return m_status;
    }

private:
    bool Fill(Clock::time_point deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{m_fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, int(left)) <= 0)
            return false;
        char buffer[65536];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0)
            return n < 0 && errno == EAGAIN;
        m_input.append(buffer, size_t(n));
        return true;
    }

    int m_fd = -1;
    pid_t m_pid = -1;
    int m_status = -1;
    std::string m_input;
};

// A SENT line without the time it names (which differs every run).
std::string Untimed(const std::string& line)
{
    const size_t last = line.rfind(' ');
    return line.rfind("SENT ", 0) == 0 && std::count(line.begin(), line.end(), ' ') == 3 ? line.substr(0, last) : line;
}

std::string Probe(const std::string& address, int ttl, int size, int sequence, uint32_t stamp)
{
    return "PROBE " + address + " " + std::to_string(ttl) + " " + std::to_string(size) + " " +
           std::to_string(sequence) + " " + std::to_string(stamp) + "\n";
}

TEST(NetHelper, HoldsNoCapabilityOnceStarted)
{
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvpc");
    Install install(Install::HelperWithRight);
    HelperProcess helper(ns.Name(),
                         {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", install.HelperPath()});
    const std::string ready = helper.ReadLine();
    ASSERT_EQ(ready.rfind("READY ", 0), 0u) << ready;
    std::map<std::string, std::string> status;
    std::istringstream in(ReadFile("/proc/" + std::to_string(helper.Pid()) + "/status"));
    for (std::string line; std::getline(in, line);) {
        const size_t colon = line.find(':');
        const size_t value = line.find_first_not_of(" \t", colon + 1);
        if (colon != std::string::npos && value != std::string::npos)
            status[line.substr(0, colon)] = line.substr(value);
    }
    EXPECT_EQ(status["Uid"].substr(0, 5), "65534");
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"})
        EXPECT_EQ(status[set], "0000000000000000") << set;
    EXPECT_EQ(status["NoNewPrivs"], "1");
    // The socket opened before the rights went still serves.
    const std::vector<std::string> lines = helper.Converse(Probe("127.0.0.1", 64, 32, 5, 77));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Untimed(lines[0]), "SENT 5 32");
    EXPECT_EQ(lines[1].rfind("REPLY 0 0 5 127.0.0.1 ", 0), 0u) << lines[1];
    EXPECT_EQ(helper.Wait(), 0);
}

TEST(NetHelper, RefusesEachBadRequestSaysWhyAndEnds)
{
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvpq");
    const std::string good = Probe("127.0.0.1", 64, 32, 1, 0);
    std::string burst, synBurst, mixedBurst;
    for (int i = 0; i < 5 * kv::probehelper::kMaxProbesPerSecond + 1; ++i) {
        burst += Probe("127.0.0.1", 64, 32, i % 65536, 0);
        synBurst += "SYN 127.0.0.1 64 " + std::to_string(i % 65536) + " 9\n";
        mixedBurst += i % 2 ? "UDP 127.0.0.1 64 40 " + std::to_string(i) + " 0 9 flow=" + std::to_string(i % 16) + "\n"
                            : Probe("127.0.0.1", 64, 32, i, 0);
    }
    struct Case {
        const char* what;
        std::string input;
        std::string refusal;
    };
    const Case cases[] = {
        {"size below the Option dialog's", Probe("127.0.0.1", 64, 31, 2, 0), "size out of range"},
        {"size above it", Probe("127.0.0.1", 64, 1025, 2, 0), "size out of range"},
        {"TTL 0", Probe("127.0.0.1", 0, 32, 2, 0), "ttl out of range"},
        {"TTL 256", Probe("127.0.0.1", 256, 32, 2, 0), "ttl out of range"},
        {"a broadcast", Probe("255.255.255.255", 64, 32, 2, 0), "address not allowed"},
        {"garbage",
         "\x7f"
         "ELF\x02\x01\x01\n",
         "unknown request"},
        {"a field missing", "PROBE 127.0.0.1 64 32 2\n", "malformed request"},
        {"a truncated frame", "PROBE 127.0.0.1 64 32 2 0", "truncated request"},
        {"a frame without end", std::string(200, 'A'), "request too long"},
        // Any one second has at most the limit: a burst five times as long as that
        // cannot be served in full unless it took five seconds.
        {"too many probes per second", burst, "more than 500 probes per second"},
        // UDP and SYN probes: the same limits and the same rate bound, all kinds together.
        {"a UDP datagram below the sizes", "UDP 127.0.0.1 64 31 2 0 33434\n", "size out of range"},
        {"a UDP datagram to port 0", "UDP 127.0.0.1 64 40 2 0 0\n", "port out of range"},
        {"a UDP datagram to a multicast group", "UDP 224.0.0.251 64 40 2 0 5353\n", "address not allowed"},
        {"a seventeenth flow", "UDP 127.0.0.1 64 40 2 0 33434 flow=16\n", "flow out of range"},
        {"a UDP datagram with a payload of its own", "UDP 127.0.0.1 64 40 2 0 33434 data=41\n", "malformed request"},
        {"a SYN with a size", "SYN 127.0.0.1 64 40 2 80\n", "malformed request"},
        {"a SYN to the broadcast", "SYN 255.255.255.255 64 2 80\n", "address not allowed"},
        {"a SYN with TTL 0", "SYN 127.0.0.1 0 2 80\n", "ttl out of range"},
        {"other TCP flags", "RST 127.0.0.1 64 2 80\n", "unknown request"},
        {"too many SYNs per second", synBurst, "more than 500 probes per second"},
        {"too many probes of both kinds per second", mixedBurst, "more than 500 probes per second"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HelperProcess helper(ns.Name(), {BuiltProgram("hoplark-probe")});
        ASSERT_EQ(helper.ReadLine().rfind("READY ", 0), 0u);
        // A good request first: it is served, and the bad one after it ends the helper.
        std::vector<std::string> lines = helper.Converse(good + c.input);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(Untimed(lines.front()), "SENT 1 32");
        EXPECT_EQ(lines.back(), "REFUSED " + c.refusal);
        EXPECT_EQ(helper.Wait(), 2);
    }
}

// Reads the REPLY lines of a helper's conversation: sequence -> count.
std::map<int, int> Replies(const std::vector<std::string>& lines)
{
    std::map<int, int> seen;
    for (const std::string& l : lines) {
        unsigned type = 0, code = 0, sequence = 0;
        if (std::sscanf(l.c_str(), "REPLY %u %u %u", &type, &code, &sequence) == 3)
            ++seen[int(sequence)];
    }
    return seen;
}

TEST(NetHelper, ReportsOnlyAnswersToItsOwnProbes)
{
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvpo");
    // Two helpers ping the same host at the same time with the same sequences and
    // stamps, and a third program pings it with the first helper's identifier: every
    // echo reply reaches every raw socket, and each helper must pick out its own.
    HelperProcess a(ns.Name(), {BuiltProgram("hoplark-probe")});
    HelperProcess b(ns.Name(), {BuiltProgram("hoplark-probe")});
    unsigned idA = 0, idB = 0;
    ASSERT_EQ(std::sscanf(a.ReadLine().c_str(), "READY %u", &idA), 1);
    ASSERT_EQ(std::sscanf(b.ReadLine().c_str(), "READY %u", &idB), 1);
    // The identifiers are random and may even be equal: the stamps tell the two
    // helpers' probes apart then.
    constexpr int kProbes = 50;
    std::string requests, requestsB;
    for (int seq = 1; seq <= kProbes; ++seq) {
        requests += Probe("127.0.0.1", 64, 48, seq, 4242);
        requestsB += Probe("127.0.0.1", 64, 48, seq, 4243);
    }
    std::atomic<bool> done{false};
    std::thread pinger([&] {
        RunInNamespace(ns.Name(), [&] {
            const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
            ASSERT_GE(fd, 0);
            uint8_t packet[kv::icmp::kPacketBufferSize];
            kv::Fill(packet, 48, uint16_t(idA));
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // A bounded number, never faster than the helpers read.
            for (uint32_t n = 0, seq = 0; n < 200 && !done; ++n) {
                seq %= kProbes;
                kv::Stamp(packet, 48, seq, 9999); // the same sequences, another payload
                ::sendto(fd, packet, 48, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                std::this_thread::yield();
            }
            ::close(fd);
        });
    });
    // Both conversations run at once; each ends with a last probe, whose answer comes
    // after every reply that was on its way before it.
    const std::string last = Probe("127.0.0.1", 64, 48, 999, 1);
    std::vector<std::string> linesB;
    std::thread other([&] { linesB = b.Converse(requestsB + last, "REPLY 0 0 999 "); });
    const std::vector<std::string> linesA = a.Converse(requests + last, "REPLY 0 0 999 ");
    other.join();
    done = true;
    pinger.join();
    std::map<int, int> expected;
    for (int seq = 1; seq <= kProbes; ++seq)
        expected[seq] = 1;
    expected[999] = 1;
    EXPECT_EQ(Replies(linesA), expected);
    EXPECT_EQ(Replies(linesB), expected);
}

TEST(NetHelper, KeepsEveryAnswerOfOneLongBurst)
{
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvpb");
    HelperProcess helper(ns.Name(), {BuiltProgram("hoplark-probe")});
    ASSERT_EQ(helper.ReadLine().rfind("READY ", 0), 0u);
    // More probes of the largest size than the raw socket's queue holds answers to,
    // written at once: the helper takes them in as one burst, and the answers that
    // come in while it sends the rest must be read as they come, not left to fill
    // the queue (which another program's pings fill too) until the burst is over.
    constexpr int kProbes = 120;
    std::string requests;
    for (int seq = 1; seq <= kProbes; ++seq)
        requests += Probe("127.0.0.1", 64, kv::probehelper::kMaxSize, seq, 4242);
    const std::vector<std::string> lines = helper.Converse(requests, "REPLY 0 0 " + std::to_string(kProbes) + " ");
    std::map<int, int> expected;
    for (int seq = 1; seq <= kProbes; ++seq)
        expected[seq] = 1;
    EXPECT_EQ(Replies(lines), expected);
}

TEST(NetHelper, KeepsOnlyItsStandardDescriptorsAndItsSockets)
{
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvpd");
    // A descriptor its starter left open (no close-on-exec), as a shell's "7<file"
    // leaves one to Hoplark.
    const std::string stray = "/tmp/" + UniqueName("kvstray");
    const int fd = ::open(stray.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    HelperProcess helper(ns.Name(), {BuiltProgram("hoplark-probe")});
    ::close(fd);
    std::remove(stray.c_str());
    ASSERT_EQ(helper.ReadLine().rfind("READY ", 0), 0u);
    const std::string folder = "/proc/" + std::to_string(helper.Pid()) + "/fd";
    const std::string budget = kv::probehelper::ProbeBudget::FolderFor(0) + "/rate-";
    std::vector<std::string> unexpected;
    int sockets = 0;
    DIR* dir = ::opendir(folder.c_str());
    ASSERT_NE(dir, nullptr);
    for (dirent* e = ::readdir(dir); e; e = ::readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        char target[4096] = {};
        ::readlink((folder + "/" + e->d_name).c_str(), target, sizeof target - 1);
        const int n = std::atoi(e->d_name);
        if (n <= 2)
            continue;
        const std::string t = target;
        if (t.rfind("socket:[", 0) == 0)
            ++sockets;
        else if (t.rfind(budget, 0) != 0)
            unexpected.push_back(std::string(e->d_name) + " -> " + t);
    }
    ::closedir(dir);
    EXPECT_EQ(unexpected, std::vector<std::string>{}) << "only 0-2, its raw sockets and its probe budget";
    EXPECT_GE(sockets, 1);
    EXPECT_LE(sockets, 4) << "the raw ICMP, ICMPv6 and TCP sockets of both families";
    EXPECT_EQ(Untimed(helper.Converse(Probe("127.0.0.1", 64, 32, 1, 0), "SENT ").back()), "SENT 1 32");
}

TEST(NetHelper, IgnoresErrorsAboutAnotherProgramsRequestWithItsNumbers)
{
    KV_REQUIRE_ROOT();
    Topology topo(Topology::Options{2, 0}); // hop 2 never answers: a probe to it stays open
    ASSERT_TRUE(topo.Ok());
    // Each helper picks its identifier at random rather than taking its process id.
    std::vector<std::unique_ptr<HelperProcess>> helpers;
    std::vector<unsigned> ids;
    int pidsTaken = 0;
    for (int i = 0; i < 4; ++i) {
        helpers.push_back(std::make_unique<HelperProcess>(topo.Client().Name(),
                                                          std::vector<std::string>{BuiltProgram("hoplark-probe")}));
        unsigned id = 0;
        ASSERT_EQ(std::sscanf(helpers.back()->ReadLine().c_str(), "READY %u", &id), 1);
        ids.push_back(id);
        pidsTaken += id == (unsigned(helpers.back()->Pid()) & 0xFFFF);
    }
    EXPECT_LT(pidsTaken, 4) << "the identifiers follow the process ids";
    HelperProcess& helper = *helpers.front();
    const uint16_t id = uint16_t(ids.front());
    const std::string destination = Topology::DestinationAddress();

    // Sequence 5 waits for an answer that never comes (hop 2 is silent) ...
    const std::vector<std::string> first = helper.Converse(Probe(destination, 2, 40, 5, 111), "SENT ");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(Untimed(first[0]), "SENT 5 40");
    // ... when another program sends a request with the helper's identifier and
    // sequence and its own stamp, whose time exceeded comes back from hop 1.
    RunInNamespace(topo.Client().Name(), [&] {
        const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        ASSERT_GE(fd, 0);
        const int ttl = 1;
        ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl), 0);
        uint8_t packet[kv::icmp::kPacketBufferSize];
        kv::Fill(packet, 40, id);
        uint32_t sequence = 4; // the stamp writes the next one
        kv::Stamp(packet, 40, sequence, 222);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = inet_addr(destination.c_str());
        ASSERT_EQ(::sendto(fd, packet, 40, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 40);
        // Once it is here it is in the helper's socket too.
        bool arrived = false;
        uint8_t in[1500];
        for (int i = 0; i < 50 && !arrived; ++i) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = ::recv(fd, in, sizeof in, 0);
            arrived = n >= 28 && in[20] == 11;
        }
        ::close(fd);
        ASSERT_TRUE(arrived) << "no time exceeded from hop 1";
    });
    // The helper's own probe at TTL 1 answers after that error: only it is reported.
    const std::vector<std::string> lines = helper.Converse(Probe(destination, 1, 40, 6, 333), "REPLY 11 0 6 ");
    EXPECT_EQ(Replies(lines), (std::map<int, int>{{6, 1}}));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("REPLY 11 0 6 " + Topology::HopAddress(1) + " ", 0), 0u) << lines.back();
}

// The kernel's count of echo requests sent in a namespace.
long OutEchos(const NetNamespace& ns)
{
    std::istringstream in(RunIn(ns, "cat /proc/net/snmp").out);
    std::vector<std::string> names, values;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Icmp: ", 0) != 0)
            continue;
        std::istringstream fields(line.substr(6));
        std::vector<std::string>& into = names.empty() ? names : values;
        for (std::string f; fields >> f;)
            into.push_back(f);
    }
    for (size_t i = 0; i < names.size() && i < values.size(); ++i)
        if (names[i] == "OutEchos")
            return std::stol(values[i]);
    return -1;
}

TEST(NetHelper, HelpersOfOneUserShareOneProbeBudget)
{
    KV_REQUIRE_ROOT();
    using kv::probehelper::kUserBurst;
    using kv::probehelper::kUserInterval;
    NetNamespace ns("kvpb");
    Install install(Install::HelperWithRight);
    // The budget file of the user nobody in this namespace, left from no earlier run.
    struct stat nsInfo {};
    ASSERT_EQ(::stat(("/run/netns/" + ns.Name()).c_str(), &nsInfo), 0);
    const std::string budgetFile =
        kv::probehelper::ProbeBudget::FolderFor(65534) + "/rate-" + std::to_string(nsInfo.st_ino);
    std::remove(budgetFile.c_str());

    // Four helpers of one user, each asked for fewer probes than its own limit
    // allows at once: together twice the user's burst.
    constexpr int kHelpers = 4;
    constexpr int kEach = kUserBurst / 2;
    static_assert(kEach <= kv::probehelper::kMaxProbesPerSecond);
    std::vector<std::unique_ptr<HelperProcess>> helpers;
    for (int i = 0; i < kHelpers; ++i) {
        helpers.push_back(std::make_unique<HelperProcess>(
            ns.Name(), std::vector<std::string>{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                                install.HelperPath()}));
        ASSERT_EQ(helpers.back()->ReadLine().rfind("READY ", 0), 0u);
    }
    const long echosBefore = OutEchos(ns);
    std::string requests;
    for (int seq = 1; seq <= kEach; ++seq)
        requests += Probe("127.0.0.1", 64, 32, seq, 0);
    const Clock::time_point start = Clock::now();
    std::vector<std::vector<std::string>> lines(kHelpers);
    std::vector<std::vector<Clock::time_point>> times(kHelpers);
    std::vector<std::thread> conversations;
    for (int i = 0; i < kHelpers; ++i)
        conversations.emplace_back(
            [&, i] { lines[size_t(i)] = helpers[size_t(i)]->Converse(requests, "", &times[size_t(i)]); });
    for (std::thread& t : conversations)
        t.join();

    // Every probe is served in the end (the budget slows, it does not refuse) ...
    std::vector<Clock::time_point> sent;
    for (int i = 0; i < kHelpers; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(helpers[size_t(i)]->Wait(), 0);
        int count = 0;
        for (size_t l = 0; l < lines[size_t(i)].size(); ++l)
            if (lines[size_t(i)][l].rfind("SENT ", 0) == 0) {
                ++count;
                sent.push_back(times[size_t(i)][l]);
            }
        EXPECT_EQ(count, kEach);
    }
    EXPECT_EQ(OutEchos(ns) - echosBefore, long(kHelpers * kEach)) << "the kernel counts the same echo requests";
    // ... and by any moment no more have gone than the burst and one per interval
    // since the start. A line is read after its probe went out, so a slow host only
    // loosens this; it is the count the budget allows, not a speed.
    std::sort(sent.begin(), sent.end());
    int worst = 0;
    for (size_t k = 0; k < sent.size(); ++k) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(sent[k] - start).count();
        const long allowed = kUserBurst + long(elapsed / long(kUserInterval)) + 1;
        if (long(k + 1) > allowed && worst == 0)
            worst = int(k + 1);
    }
    EXPECT_EQ(worst, 0) << "probe " << worst << " went out before the user's budget allowed it";
    std::remove(budgetFile.c_str());
}

uint64_t MonotonicUs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1'000'000 + uint64_t(t.tv_nsec) / 1000;
}

TEST(NetHelper, AProbeThatWaitsForItsTurnIsTimedFromWhenItWentOut)
{
    KV_REQUIRE_ROOT();
    using kv::probehelper::kUserBurst;
    using kv::probehelper::kUserInterval;
    NetNamespace ns("kvpw");
    struct stat nsInfo {};
    ASSERT_EQ(::stat(("/run/netns/" + ns.Name()).c_str(), &nsInfo), 0);
    const std::string budgetFile =
        kv::probehelper::ProbeBudget::FolderFor(0) + "/rate-" + std::to_string(nsInfo.st_ino);
    RunInNamespace(ns.Name(), [&] {
        kv::HelperSocket s(BuiltProgram("hoplark-probe"));
        ASSERT_EQ(s.Open(), 0) << s.HelperText();
        // Other helpers of the user have spent the budget for the next 800 ms.
        const uint64_t turn = MonotonicUs() + 800'000;
        char record[32];
        std::snprintf(record, sizeof record, "%020llu\n",
                      static_cast<unsigned long long>(turn + uint64_t(kUserBurst - 1) * kUserInterval));
        {
            std::ofstream(budgetFile) << record;
        }
        uint8_t packet[kv::icmp::kPacketBufferSize];
        kv::Fill(packet, 32, s.Identifier());
        uint32_t sequence = 0;
        kv::Stamp(packet, 32, sequence, 1);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int error = 0;
        const uint64_t asked = MonotonicUs();
        ASSERT_EQ(s.SendTo(packet, 32, kv::HostAddress(to.sin_addr.s_addr), error), 32) << error;
        ASSERT_GE(MonotonicUs(), turn) << "the probe went out at its turn";
        ASSERT_TRUE(s.WaitReadable(5000));
        uint8_t buffer[kv::icmp::kReceiveBufferSize];
        ASSERT_GT(s.Receive(buffer, sizeof buffer, error), 0) << error;
        // The kernel took the loopback answer in right after the probe went out: timed
        // from the request, the answer's time would hold the whole wait.
        const uint64_t answeredAt = MonotonicUs() - uint64_t(s.ReceiveAgeUs());
        EXPECT_LT(answeredAt - asked, (turn - asked) / 2) << "timed from the request, not from when the probe went out";
        s.Close();
    });
    std::remove(budgetFile.c_str());
}

} // namespace
} // namespace kvtest
