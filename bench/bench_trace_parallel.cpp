// Traces with hops probed at once, as a user runs them, against traceroute on the
// same five-hop line of namespaces made here (client - r1 - r2 - r3 - r4 -
// destination), each figure a ratio of wall times measured in the same run:
//   - a destination that drops echo requests: hoplark --report -n --parallel 16 /
//     traceroute -I -N 16 -n, both with 3 probes of 2 s per hop and TTL 1-31
//     (hoplark's defaults); target <= 1.0;
//   - the line with r3 silent (it sends no time-exceeded): hoplark --report -n
//     --parallel 16 / traceroute -I -n (its defaults); target <= 2.0. One at a time
//     (hoplark without --parallel) is printed beside it, once;
//   - TCP SYN probes over the whole line (the destination answers with RST):
//     hoplark --report -n --protocol tcp / traceroute -T -q 3 -n, both with 3 probes
//     per hop; target <= 1.0. Each program's start alone (--version, no probe) is
//     printed beside it, once: at these round trips the start is most of a run.
// Needs root and traceroute (scripts/deps.sh: KV_BENCH_PACKAGES). Traffic stays in
// the namespaces.
//   build-bench/bin/bench_trace_parallel [--runs N]
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string g_bin;    // directory of the built programs
std::string g_config; // a settings folder of the benchmark's own: the defaults apply

double Now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

bool Sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Wall seconds of argv, its output thrown away; -1 when it failed or ran past limit.
double WallSeconds(const std::vector<std::string>& argv, double limit = 300)
{
    const double start = Now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        setenv("XDG_CONFIG_HOME", g_config.c_str(), 1);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Now() - start : -1;
        if (Now() - start > limit)
            kill(pid, SIGKILL);
        usleep(200); // the benchmark's own wait: a short nap between checks
    }
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The line of namespaces; gone with the object.
class Line {
public:
    static constexpr int kRouters = 4;

    Line(const std::string& tag, int silentRouter, bool silentDestination)
    {
        for (int i = 0; i <= kRouters + 1; ++i)
            m_nodes.push_back("kvtp" + tag + std::to_string(i) + "x" + std::to_string(getpid() % 100000));
        bool ok = true;
        auto run = [&ok](const std::string& c) { ok = Sh(c) && ok; };
        for (const std::string& n : m_nodes) {
            run("ip netns add " + n);
            run(Exec(n) + "ip link set lo up");
        }
        for (int i = 1; i <= kRouters + 1; ++i) {
            const std::string& l = m_nodes[size_t(i - 1)];
            const std::string& r = m_nodes[size_t(i)];
            const std::string net = "198.19." + std::to_string(i) + ".";
            run("ip -n " + l + " link add eth1 type veth peer name eth0 netns " + r);
            run("ip -n " + l + " addr add " + net + "1/24 dev eth1");
            run("ip -n " + r + " addr add " + net + "2/24 dev eth0");
            run("ip -n " + l + " link set eth1 up");
            run("ip -n " + r + " link set eth0 up");
        }
        run("ip -n " + m_nodes[0] + " route add default via 198.19.1.2");
        for (int h = 1; h <= kRouters; ++h) {
            const std::string& r = m_nodes[size_t(h)];
            run("ip -n " + r + " route add default via 198.19." + std::to_string(h + 1) + ".2");
            if (h > 1)
                run("ip -n " + r + " route add 198.19.1.0/24 via 198.19." + std::to_string(h) + ".1");
            run(Exec(r) + "sysctl -qw net.ipv4.ip_forward=1 net.ipv4.icmp_ratelimit=0");
            if (h == silentRouter) {
                run(Exec(r) + "nft add table ip kvbench");
                run(Exec(r) + "nft 'add chain ip kvbench out { type filter hook output priority 0 ; }'");
                run(Exec(r) + "nft add rule ip kvbench out icmp type time-exceeded drop");
            }
        }
        const std::string& d = m_nodes.back();
        run("ip -n " + d + " route add default via 198.19." + std::to_string(kRouters + 1) + ".1");
        run(Exec(d) + "sysctl -qw net.ipv4.icmp_ratelimit=0");
        if (silentDestination) {
            run(Exec(d) + "nft add table ip kvbench");
            run(Exec(d) + "nft 'add chain ip kvbench in { type filter hook input priority 0 ; }'");
            run(Exec(d) + "nft add rule ip kvbench in icmp type echo-request drop");
        }
        for (int h = 1; h <= kRouters; ++h)
            run(Exec(m_nodes[0]) + "ping -q -c 1 -W 2 198.19." + std::to_string(h + 1) + ".1");
        m_ok = ok;
    }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    ~Line()
    {
        for (const std::string& n : m_nodes)
            Sh("ip netns pids " + n + " | xargs -r kill -9; ip netns del " + n);
    }

    bool Ok() const { return m_ok; }
    static std::string Destination() { return "198.19." + std::to_string(kRouters + 1) + ".2"; }
    // argv run from the client.
    std::vector<std::string> FromClient(std::vector<std::string> argv) const
    {
        argv.insert(argv.begin(), {"ip", "netns", "exec", m_nodes[0]});
        return argv;
    }

private:
    static std::string Exec(const std::string& n) { return "ip netns exec " + n + " "; }
    std::vector<std::string> m_nodes;
    bool m_ok = false;
};

struct Figure {
    std::string name, reference;
    double value, referenceValue, target;
};
std::vector<Figure> g_figures;

// The median wall time of each of the two commands, run in turn runs times.
void Compare(const Line& line, const std::string& name, const std::vector<std::string>& ours,
             const std::string& reference, const std::vector<std::string>& theirs, int runs, double target)
{
    std::vector<double> a, b;
    for (int i = 0; i < runs; ++i) {
        a.push_back(WallSeconds(line.FromClient(ours)));
        b.push_back(WallSeconds(line.FromClient(theirs)));
    }
    if (*std::min_element(a.begin(), a.end()) < 0 || *std::min_element(b.begin(), b.end()) < 0) {
        std::printf("  %s / %s: a run failed\n", name.c_str(), reference.c_str());
        return;
    }
    std::printf("  %-52s %8.3f s\n  %-52s %8.3f s\n", name.c_str(), Median(a), reference.c_str(), Median(b));
    g_figures.push_back({name, reference, Median(a), Median(b), target});
}

} // namespace

int main(int argc, char** argv)
{
    if (geteuid() != 0) {
        std::fprintf(stderr, "bench_trace_parallel needs root (it makes network namespaces)\n");
        return 1;
    }
    if (!Sh("command -v traceroute")) {
        std::fprintf(stderr, "bench_trace_parallel needs traceroute (apt-get install traceroute)\n");
        return 1;
    }
    int runs = 5;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::max(1, std::atoi(argv[i + 1]));
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 1;
    self[n] = '\0';
    g_bin = std::string(self).substr(0, std::string(self).rfind('/'));
    g_config = "/tmp/kvbench-trace-" + std::to_string(getpid());
    Sh("mkdir -p " + g_config);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string hoplark = g_bin + "/hoplark";
    const std::string dest = Line::Destination();
    {
        std::printf("a destination that drops echo requests, %d runs each (medians):\n", std::max(1, runs / 2));
        Line line("d", 0, true);
        if (!line.Ok()) {
            std::fprintf(stderr, "the namespaces could not be made\n");
            return 1;
        }
        Compare(line, "hoplark --report -n --parallel 16", {hoplark, "--report", "-n", "--parallel", "16", dest},
                "traceroute -I -N 16 -n -q 3 -w 2 -m 31",
                {"traceroute", "-I", "-N", "16", "-n", "-q", "3", "-w", "2", "-m", "31", dest}, std::max(1, runs / 2),
                1.0);
    }
    {
        std::printf("five hops, r3 silent, %d runs each (medians):\n", runs * 4);
        Line line("r", 3, false);
        if (!line.Ok()) {
            std::fprintf(stderr, "the namespaces could not be made\n");
            return 1;
        }
        Compare(line, "hoplark --report -n --parallel 16", {hoplark, "--report", "-n", "--parallel", "16", dest},
                "traceroute -I -n", {"traceroute", "-I", "-n", dest}, runs * 4, 2.0);
        const double one = WallSeconds(line.FromClient({hoplark, "--report", "-n", dest}));
        std::printf("  %-52s %8.3f s (one at a time, once)\n", "hoplark --report -n", one);
    }
    {
        std::printf("five hops, TCP SYN probes to port 80, %d runs each (medians):\n", runs * 4);
        Line line("t", 0, false);
        if (!line.Ok()) {
            std::fprintf(stderr, "the namespaces could not be made\n");
            return 1;
        }
        Compare(line, "hoplark --report -n --protocol tcp", {hoplark, "--report", "-n", "--protocol", "tcp", dest},
                "traceroute -T -q 3 -n", {"traceroute", "-T", "-q", "3", "-n", dest}, runs * 4, 1.0);
        std::vector<double> ours, theirs;
        for (int i = 0; i < runs * 4; ++i) {
            ours.push_back(WallSeconds(line.FromClient({hoplark, "--version"})));
            theirs.push_back(WallSeconds(line.FromClient({"traceroute", "--version"})));
        }
        std::printf("  %-52s %8.3f s (the start alone)\n  %-52s %8.3f s (the start alone)\n", "hoplark --version",
                    Median(ours), "traceroute --version", Median(theirs));
    }
    Sh("rm -rf " + g_config);
    std::printf("\nratios (same run):\n");
    for (const Figure& f : g_figures) {
        const double ratio = f.referenceValue > 0 ? f.value / f.referenceValue : 0;
        std::printf("  %-36s / %-40s = %.2f  (target <= %.2f: %s)\n", f.name.c_str(), f.reference.c_str(), ratio,
                    f.target, ratio <= f.target ? "met" : "NOT met");
    }
    return 0;
}
