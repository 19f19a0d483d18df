// What names cost a watch under a churn of short connections: `portlume --watch`
// in a network namespace made here, while a helper in it opens and resets about
// 1 000 loopback connections a second from a few hundred peer addresses to one
// listener. CPU seconds of the watch with names / with --numeric (interleaved runs,
// medians); the goal is <= 1.3. Beside it, from the runs with names: the log's name
// lines (each address once while its rows are shown), and, from one more run under
// strace, how often /etc/hosts was opened.
// Needs root. Traffic stays on the loopback of the namespace; its hosts file lists
// only localhost and its name server refuses at once, so no query leaves it.
//   build/bin/bench_name_churn [--quick] [--rate N] [--peers N]
// KV_KEEP_TRACE=1 keeps the strace output (/tmp/kvchurn-PID.strace) to look into.
#include "bench/childrun.h"
#include "bench/churn.h"
#include "bench/netnsload.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string g_bin; // directory of the built programs

using kvbench::Now;

// Runs argv with its output thrown away and gives its CPU seconds (-1 when it did
// not exit 0); killed after limit seconds.
double CpuOf(const std::vector<std::string>& argv, double limit = 60)
{
    const kvbench::Usage u = kvbench::Run(argv, {}, limit);
    return u.status == 0 ? u.cpu : -1;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Lines of a file that contain text.
int CountLines(const std::string& path, const std::string& text)
{
    std::ifstream in(path);
    int n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

} // namespace

int main(int argc, char** argv)
{
    if (geteuid() != 0) {
        std::fprintf(stderr, "bench_name_churn needs root (it makes a network namespace)\n");
        return 1;
    }
    bool quick = false;
    int rate = 1000, peers = 300;
    for (int i = 1; i < argc; ++i) {
        quick = quick || std::strcmp(argv[i], "--quick") == 0;
        if (std::strcmp(argv[i], "--rate") == 0 && i + 1 < argc)
            rate = std::max(1, std::atoi(argv[++i]));
        if (std::strcmp(argv[i], "--peers") == 0 && i + 1 < argc)
            peers = std::clamp(std::atoi(argv[++i]), 1, 60000);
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
        kvbench::Namespace ns("kvchurn");
        const std::string log = "/tmp/kvchurn-" + std::to_string(getpid()) + ".log";
        const std::string trace = "/tmp/kvchurn-" + std::to_string(getpid()) + ".strace";
        const int cycles = 5;
        auto watch = [&](bool numeric) {
            std::vector<std::string> argv{g_bin + "/portlume",    "--watch", "--interval", "1", "--cycles",
                                          std::to_string(cycles), "--log",   log};
            if (numeric)
                argv.push_back("--numeric");
            return ns.Inside(argv);
        };
        kvbench::Churn churn(ns, rate, peers);
        const int runs = quick ? 1 : 3;
        std::vector<double> names, numeric;
        int localhostLines = 0, nameLines = 0;
        for (int r = 0; r < runs; ++r) {
            std::remove(log.c_str());
            names.push_back(CpuOf(watch(false)));
            localhostLines += CountLines(log, "# 127.0.0.1 = localhost");
            nameLines += CountLines(log, " # ");
            std::remove(log.c_str());
            numeric.push_back(CpuOf(watch(true)));
        }
        // One more run with names, its opens of /etc/hosts counted by strace.
        std::remove(log.c_str());
        std::vector<std::string> traced = watch(false);
        traced.insert(traced.begin() + 4, {"strace", "-f", "-qq", "-e", "trace=open,openat", "-o", trace});
        const bool strace = CpuOf(traced) >= 0;
        const int hostsOpens = strace ? CountLines(trace, "/etc/hosts") : -1;
        const double made = churn.Stop();
        std::remove(log.c_str());
        if (!std::getenv("KV_KEEP_TRACE"))
            std::remove(trace.c_str());

        const double a = Median(names), b = Median(numeric);
        const double ratio = b > 0 ? a / b : 0;
        std::printf("--watch, %d readings 1 s apart, under %.0f connections a second from %d peers (median of %d)\n",
                    cycles, made, peers, runs);
        std::printf("  CPU seconds with names: %.3f; with --numeric: %.3f\n", a, b);
        std::printf("  \"# 127.0.0.1 = localhost\" lines per run: %.1f; name lines (\"# ...\") per run: %.1f\n",
                    double(localhostLines) / runs, double(nameLines) / runs);
        if (hostsOpens >= 0)
            std::printf("  opens of /etc/hosts in one run with names (strace): %d\n", hostsOpens);
        else
            std::printf("  opens of /etc/hosts: not counted (strace missing or the run failed)\n");
        std::printf("\nratio (same run):\n  names / --numeric = %.3f  (target <= 1.30: %s)\n", ratio,
                    a > 0 && b > 0 && ratio <= 1.3 ? "met" : "NOT met");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_name_churn: %s\n", e.what());
        return 1;
    }
    return 0;
}
