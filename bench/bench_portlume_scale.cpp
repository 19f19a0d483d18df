// Portlume at scale, as a user runs it: the programs started in network namespaces
// made here, each figure a ratio to a reference measured in the same run.
//   - idle --watch: CPU seconds / wall seconds over 8 readings 1 s apart, empty table;
//   - --once with names, 10 000 connections from 10 000 addresses, a name server that
//     refuses at once / `ss -tar` on the same table;
//   - --once --numeric at 40 000 sockets / `ss -tan`, and / a bare sock_diag dump of
//     the same sockets (in this process);
//   - the same at 40 000 IPv6 sockets (20 000 connections on ::1) / `ss -tan`, beside
//     the IPv4 figure of the same run;
//   - peak RSS growth per row of --once between 2 000 and 200 000 sockets;
//   - the window at 40 000 rows from distinct addresses with a 1 s timer: its CPU over
//     the first 30 s / (30 x one --once --numeric + 1.5 x one ss -tar).
// Needs root. Traffic stays on the loopback of the namespaces.
//   build/bin/bench_portlume_scale [--quick] [--ipv6-only | --rss-only | --window-only]
// KV_WINDOW_WRAPPER (a command and its arguments, split at blanks) runs the window
// under a profiler (heaptrack, valgrind); its figures then are the profiler's.
#include "bench/childrun.h"
#include "bench/netnsload.h"
#include "viewer/agent/kerneltables.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string g_bin; // directory of the built programs

using kvbench::Median;
using kvbench::Now;
using kvbench::Run;
using kvbench::Usage;

struct Namespace : kvbench::Namespace {
    explicit Namespace(const std::string& tag) : kvbench::Namespace("kvscale" + tag) {}
};
using kvbench::Load;

struct Ratio {
    std::string name, reference;
    double value, target;
};
std::vector<Ratio> g_ratios;

void Report(const std::string& name, double a, const std::string& reference, double b, double target)
{
    const double ratio = b > 0 ? a / b : 0;
    std::printf("  %-48s %10.4f\n  %-48s %10.4f\n", name.c_str(), a, reference.c_str(), b);
    g_ratios.push_back({name, reference, ratio, target});
}

std::string Portlume() { return g_bin + "/portlume"; }

void IdleWatch()
{
    Namespace ns("idle");
    const std::string log =
        "/tmp/kvscale-idle-" + std::to_string(getpid()) + ".log"; // a regular file, as a log must be
    const Usage u =
        Run(ns.Inside({Portlume(), "--watch", "--interval", "1", "--cycles", "8", "--numeric", "--log", log}));
    std::remove(log.c_str());
    std::printf("idle --watch, 8 readings 1 s apart, empty namespace (exit %d)\n", u.status);
    Report("CPU seconds of the watch", u.cpu, "wall seconds of the watch", u.wall, 0.03);
}

void NamesOnce(int runs)
{
    Namespace ns("names");
    ns.Enter();
    Load load(10000, 10000);
    ns.Leave();
    std::vector<double> ours, ss;
    for (int i = 0; i < runs; ++i) {
        ours.push_back(Run(ns.Inside({Portlume(), "--once"})).wall);
        ss.push_back(Run(ns.Inside({"ss", "-tar"})).wall);
    }
    std::printf("--once with names, 10 000 connections from 10 000 addresses, name server refusing (median of %d)\n",
                runs);
    Report("portlume --once (s)", Median(ours), "ss -tar (s)", Median(ss), 1.0);
}

void NumericOnce(int runs)
{
    Namespace ns("numeric");
    ns.Enter();
    Load load(20000, 1);
    std::vector<double> ours, ss, dump;
    kv::NetlinkTableSource netlink;
    std::vector<kv::KernelTcpRow> rows;
    for (int i = 0; i < runs; ++i) {
        ours.push_back(Run({Portlume(), "--once", "--numeric"}).wall);
        ss.push_back(Run({"ss", "-tan"}).wall);
        const double start = Now();
        netlink.Read(&rows);
        dump.push_back(Now() - start);
    }
    ns.Leave();
    std::printf("--once --numeric at %zu sockets (median of %d)\n", rows.size(), runs);
    Report("portlume --once --numeric (s)", Median(ours), "ss -tan (s)", Median(ss), 0.75);
    Report("portlume --once --numeric (s)", Median(ours), "bare sock_diag dump (s)", Median(dump), 1.8);
}

// The same figure over IPv6 sockets, beside the IPv4 one of this run: both tables
// hold 20 000 loopback connections (40 000 sockets), one client address.
void NumericOnceBothFamilies(int runs)
{
    double figures[2][2] = {};
    size_t sockets[2] = {};
    for (int v6 = 0; v6 < 2; ++v6) {
        Namespace ns(v6 ? "numeric6" : "numeric4");
        ns.Enter();
        Load load(20000, 1, v6 != 0);
        std::vector<double> ours, ss;
        for (int i = 0; i < runs; ++i) {
            ours.push_back(Run({Portlume(), "--once", "--numeric"}).wall);
            ss.push_back(Run({"ss", "-tan"}).wall);
        }
        kv::NetlinkTableSource netlink;
        std::vector<kv::KernelTcpRow> rows;
        std::vector<kv::KernelTcp6Row> rows6;
        if (v6)
            netlink.Read(&rows6);
        else
            netlink.Read(&rows);
        sockets[v6] = v6 ? rows6.size() : rows.size();
        ns.Leave();
        figures[v6][0] = Median(ours);
        figures[v6][1] = Median(ss);
    }
    std::printf("--once --numeric at %zu IPv4 and %zu IPv6 sockets (median of %d)\n", sockets[0], sockets[1], runs);
    Report("IPv4: portlume --once --numeric (s)", figures[0][0], "ss -tan (s)", figures[0][1], 0.75);
    Report("IPv6: portlume --once --numeric (s)", figures[1][0], "ss -tan (s)", figures[1][1], 0.75);
    const double r4 = figures[0][1] > 0 ? figures[0][0] / figures[0][1] : 0;
    const double r6 = figures[1][1] > 0 ? figures[1][0] / figures[1][1] : 0;
    std::printf("  IPv6 ratio / IPv4 ratio: %.3f (goal: about 1)\n", r4 > 0 ? r6 / r4 : 0);
}

void OncePeak()
{
    long rss[2][2] = {};
    const int connections[2] = {1000, 100000};
    for (int k = 0; k < 2; ++k) {
        Namespace ns("rss" + std::to_string(k));
        ns.Enter();
        Load load(connections[k], 100);
        ns.Leave();
        rss[k][0] = Run(ns.Inside({Portlume(), "--once"})).maxRssKb;
        rss[k][1] = Run(ns.Inside({Portlume(), "--once", "--numeric"})).maxRssKb;
    }
    const double rows = 2.0 * (connections[1] - connections[0]);
    std::printf("peak RSS of --once: 2 000 sockets %ld / %ld kB, 200 000 sockets %ld / %ld kB (names / numeric)\n",
                rss[0][0], rss[0][1], rss[1][0], rss[1][1]);
    for (int m = 0; m < 2; ++m) {
        const double perRow = double(rss[1][m] - rss[0][m]) * 1024 / rows;
        std::printf("  peak RSS growth per row, --once%s: %.1f bytes  (target <= 150: %s)\n", m ? " --numeric" : "",
                    perRow, perRow <= 150 ? "met" : "NOT met");
    }
}

void Window()
{
    Namespace ns("window");
    ns.Enter();
    Load load(20000, 20000);
    ns.Leave();
    char dir[] = "/tmp/kvscalehomeXXXXXX";
    if (!mkdtemp(dir))
        throw std::runtime_error("mkdtemp");
    const std::string home = dir;
    (void)!std::system(("mkdir -p " + home + "/config/Kelvory " + home + "/data " + home + "/runtime && chmod 700 " +
                        home + "/runtime")
                           .c_str());
    std::ofstream(home + "/config/Kelvory/Portlume.conf") << "[Option]\nSecTimer=1\nLog=0\n";
    const std::vector<std::string> env = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config",
                                          "XDG_DATA_HOME=" + home + "/data", "XDG_RUNTIME_DIR=" + home + "/runtime",
                                          "QT_QPA_PLATFORM=offscreen"};
    const Usage once = Run(ns.Inside({Portlume(), "--once", "--numeric"}));
    const Usage ss = Run(ns.Inside({"ss", "-tar"}));
    std::vector<std::string> command;
    if (const char* wrapper = std::getenv("KV_WINDOW_WRAPPER")) {
        std::istringstream words(wrapper);
        for (std::string w; words >> w;)
            command.push_back(w);
    }
    command.push_back(Portlume());
    const Usage window = Run(ns.Inside(command), env, 60, 30);
    (void)!std::system(("rm -rf " + home).c_str());
    std::printf("the window at 40 000 rows from 20 001 addresses, 1 s timer, first 30 s (exit %d)\n", window.status);
    std::printf("  one --once --numeric: %.3f CPU s; one ss -tar: %.3f CPU s\n", once.cpu, ss.cpu);
    std::printf("  window RSS at 30 s: %.1f MB (target <= 40 MB: %s)\n", double(window.rssAtStopKb) / 1024,
                window.rssAtStopKb <= 40 * 1024 ? "met" : "NOT met");
    Report("window CPU seconds over 30 s", window.cpu, "30 x --once --numeric + 1.5 x ss -tar",
           30 * once.cpu + 1.5 * ss.cpu, 1.0);
}

} // namespace

int main(int argc, char** argv)
{
    if (geteuid() != 0) {
        std::fprintf(stderr, "bench_portlume_scale needs root (it makes network namespaces)\n");
        return 1;
    }
    bool quick = false, ipv6Only = false, rssOnly = false, windowOnly = false;
    for (int i = 1; i < argc; ++i) {
        quick = quick || std::strcmp(argv[i], "--quick") == 0;
        ipv6Only = ipv6Only || std::strcmp(argv[i], "--ipv6-only") == 0;
        rssOnly = rssOnly || std::strcmp(argv[i], "--rss-only") == 0;
        windowOnly = windowOnly || std::strcmp(argv[i], "--window-only") == 0;
    }
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 1;
    self[n] = '\0';
    g_bin = std::string(self).substr(0, std::string(self).rfind('/'));
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);

    try {
        if (ipv6Only) {
            NumericOnceBothFamilies(quick ? 3 : 9);
        } else if (rssOnly) {
            OncePeak();
        } else if (windowOnly) {
            Window();
        } else {
            IdleWatch();
            NumericOnce(quick ? 3 : 9);
            NumericOnceBothFamilies(quick ? 3 : 9);
            NamesOnce(quick ? 1 : 3);
            OncePeak();
            Window();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_portlume_scale: %s\n", e.what());
        return 1;
    }

    std::printf("\nratios (same run):\n");
    for (const Ratio& r : g_ratios)
        std::printf("  %-36s / %-40s = %.3f  (target <= %.2f: %s)\n", r.name.c_str(), r.reference.c_str(), r.value,
                    r.target, r.value <= r.target ? "met" : "NOT met");
    return 0;
}
