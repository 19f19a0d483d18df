// Portlume's process owners and ended sockets at scale, in network namespaces made
// here, each figure a ratio to a reference measured in the same run:
//   - `portlume --once --numeric --processes` at 40 000 sockets / `ss -tanp` on the
//     same table (goal <= 0.3);
//   - the window's update cycle at 40 000 rows with the Process column on / off,
//     after the first fill and its lookups (goal <= 1.3);
//   - churn: connections opened and closed at a steady rate under
//     `portlume --watch --interval 1`: connections without their "+" and "-" lines
//     (goal 0) and the watch's RSS growth (goal <= 5 MB).
// Needs root. Traffic stays on the loopback of the namespaces.
//   build-rel/bin/bench_portlume_owners [--quick] [--churn-only] [--churn-seconds S] [--churn-rate N]
// The churn runs 600 s (60 s with --quick); --churn-seconds or KV_CHURN_SECONDS sets
// another length, --churn-only runs the churn alone.
#include "bench/netnsload.h"
#include "common/platform/settingsstore.h"
#include "viewer/ui/connview.h"
#include "viewer/ui/viewerframe.h"

#include <QApplication>
#include <QFile>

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
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string g_bin;

double Now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Wall seconds of argv run to its end, output thrown away (killed after 120 s).
double Wall(const std::vector<std::string>& argv)
{
    const double start = Now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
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
            return Now() - start;
        if (Now() - start > 120)
            kill(pid, SIGKILL);
        usleep(500); // the benchmark's own wait between checks
    }
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Namespace : kvbench::Namespace {
    explicit Namespace(const std::string& tag) : kvbench::Namespace("kvown" + tag) {}
};

// Established loopback connections from 200 client addresses.
struct Load : kvbench::Load {
    explicit Load(int connections) : kvbench::Load(connections, 200) {}
};

struct Ratio {
    std::string name, reference;
    double value, target;
};
std::vector<Ratio> g_ratios;

void Report(const std::string& name, double a, const std::string& reference, double b, double target)
{
    std::printf("  %-46s %10.4f\n  %-46s %10.4f\n", name.c_str(), a, reference.c_str(), b);
    g_ratios.push_back({name, reference, b > 0 ? a / b : 0, target});
}

void ProcessesOnce(int runs)
{
    Namespace ns("once");
    ns.Enter();
    Load load(20000);
    std::vector<double> ours, ss;
    for (int i = 0; i < runs; ++i) {
        ours.push_back(Wall({g_bin + "/portlume", "--once", "--numeric", "--processes"}));
        ss.push_back(Wall({"ss", "-tanp"}));
    }
    ns.Leave();
    std::printf("--once --numeric --processes at 40 000 sockets (median of %d)\n", runs);
    Report("portlume --once --numeric --processes (s)", Median(ours), "ss -tanp (s)", Median(ss), 0.3);
}

void WindowCycle(int argc, char** argv, int cycles)
{
    Namespace ns("win");
    ns.Enter(); // the window's agent, dumps and notifications read this namespace
    Load load(20000);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    kv::ManualConnClock clock(1000000);
    const std::string appName = "PortlumeOwnersBench" + std::to_string(getpid());
    {
        kv::SettingsStore store(appName);
        store.WriteString("Option", "LogFile", "/dev/null");
        kv::ViewerEnv env;
        env.clock = &clock;
        kv::ConnSession session(env);
        auto frame = std::make_unique<kv::CViewerFrame>(session, store);
        if (!frame->Create())
            throw std::runtime_error("the window could not be made");
        frame->resize(800, 600);
        frame->show();
        kv::CConnView& view = frame->View();
        // The owners of the rows on screen come from the lookup thread (the rows
        // off screen are looked up when they are shown).
        const double until = Now() + 60;
        std::vector<const kv::CConnItem*> shown;
        auto unknown = [&] {
            shown.clear();
            view.Engine().Extras().visibleRecords(shown);
            size_t n = 0;
            for (const kv::CConnItem* item : shown)
                n += item->extra.Get().owner == kv::OwnerState::Unknown;
            return shown.empty() ? size_t(1) : n;
        };
        while (unknown() > 0 && Now() < until) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            view.UpdateTable(false); // a miss waits for the next allowed scan
        }
        const size_t missing = unknown();
        std::printf("window: %zu rows, %zu of the %zu on screen without an owner after the first fill\n",
                    view.List().Count(), missing, shown.size());
        std::vector<double> on, off;
        for (int i = 0; i < 2 * cycles; ++i) {
            kv::ExtraViewOptions o = view.ExtraOptions();
            o.Processes = i % 2 == 0;
            view.SetExtraOptions(o);
            clock.Advance(1);
            const double start = Now();
            view.UpdateTable(false);
            QCoreApplication::processEvents();
            (o.Processes ? on : off).push_back(Now() - start);
        }
        std::printf("the window's update cycle at %zu rows (median of %d each)\n", view.List().Count(), cycles);
        Report("cycle with the Process column on (s)", Median(on), "cycle with it off (s)", Median(off), 1.3);
        frame.reset();
        QFile::remove(QString::fromStdString(store.FileName()));
    }
    ns.Leave();
}

long RssKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

void Churn(double seconds, int rate)
{
    Namespace ns("churn");
    // No TIME_WAIT remnants, so every connection's "-" line comes within the run.
    (void)!std::system(("ip netns exec " + ns.name + " sysctl -qw net.ipv4.tcp_max_tw_buckets=0").c_str());
    ns.Enter();
    const std::string log = "/tmp/kvown-churn-" + std::to_string(getpid()) + ".log";
    std::remove(log.c_str());
    // Settings of its own: the default mark times (deleted rows stay 30 s).
    char home[] = "/tmp/kvownhomeXXXXXX";
    if (!mkdtemp(home))
        throw std::runtime_error("mkdtemp");
    const pid_t watch = fork();
    if (watch == 0) {
        setenv("HOME", home, 1);
        setenv("XDG_CONFIG_HOME", (std::string(home) + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (std::string(home) + "/data").c_str(), 1);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execl((g_bin + "/portlume").c_str(), "portlume", "--watch", "--interval", "1", "--numeric", "--quiet", "--log",
              log.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(6000);
    addr.sin_addr.s_addr = htonl(0x7F000001);
    bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener, 4096);
    usleep(1500000); // the watch's first fill
    const long rssStart = RssKb(watch);
    long rssSteady = 0; // once the deleted rows of the first 30 s have gone again
    const double steadyAfter = 45;
    std::vector<uint16_t> ports;
    const double start = Now();
    const double step = 1.0 / rate;
    for (long i = 0; Now() - start < seconds; ++i) {
        if (rssSteady == 0 && Now() - start >= steadyAfter)
            rssSteady = RssKb(watch);
        const double due = start + double(i) * step;
        while (Now() < due)
            usleep(200); // pacing the load
        const int c = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(c);
            continue;
        }
        const int a = accept(listener, nullptr, nullptr);
        sockaddr_in local{};
        socklen_t len = sizeof local;
        getsockname(c, reinterpret_cast<sockaddr*>(&local), &len);
        ports.push_back(ntohs(local.sin_port));
        close(c);
        close(a);
    }
    const double ran = Now() - start;
    usleep(3000000); // two more readings and the last notifications
    const long rssEnd = RssKb(watch);
    kill(watch, SIGTERM);
    waitpid(watch, nullptr, 0);
    close(listener);
    ns.Leave();
    // Each connection's two sockets: a "+" and a "-" line each. Ports repeat over a
    // long run, so lines are counted per key.
    std::multiset<std::string> plus, minus;
    long overruns = 0; // the watch's notes that the kernel's notification queue ran over
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        overruns += line.find("were not told") != std::string::npos;
        const size_t at = line.find(" TCP 127.0.0.1:");
        if (at == std::string::npos || at < 2)
            continue;
        const char mark = line[at - 1];
        const std::string key = line.substr(at + 1, line.rfind(' ') - at - 1);
        if (mark == '+')
            plus.insert(key);
        else if (mark == '-')
            minus.insert(key);
    }
    std::map<std::string, int> wanted;
    for (uint16_t p : ports) {
        ++wanted["TCP 127.0.0.1:" + std::to_string(p) + " 127.0.0.1:6000"];
        ++wanted["TCP 127.0.0.1:6000 127.0.0.1:" + std::to_string(p)];
    }
    long missing = 0;
    std::string missed; // the first keys short of their lines
    for (const auto& [key, n] : wanted) {
        const long short_ = std::max<long>(0, n - long(std::min(plus.count(key), minus.count(key))));
        missing += short_;
        if (short_ > 0 && missed.size() < 400)
            missed += "    " + key + ": " + std::to_string(n) + " sockets, " + std::to_string(plus.count(key)) +
                      " +, " + std::to_string(minus.count(key)) + " -\n";
    }
    std::remove(log.c_str());
    (void)!std::system(("rm -rf " + std::string(home)).c_str());
    std::printf("churn: %zu connections in %.0f s (%.0f per second) under --watch --interval 1\n", ports.size(), ran,
                double(ports.size()) / ran);
    std::printf("  sockets without their \"+\" and \"-\" lines: %ld of %zu  (target 0: %s)\n", missing,
                2 * ports.size(), missing == 0 ? "met" : "NOT met");
    std::printf("  notification queue overruns logged by the watch: %ld\n%s", overruns, missed.c_str());
    // The table itself grows at first: each ended socket stays shown for the
    // deleted-mark time (30 s, some 60 000 rows at this rate); growth is counted
    // from then on.
    std::printf("  watch RSS %ld kB at the start, %ld kB after %.0f s, %ld kB at the end\n", rssStart, rssSteady,
                steadyAfter, rssEnd);
    if (rssSteady > 0)
        std::printf("  RSS growth after the table's first %.0f s: %.2f MB  (target <= 5 MB: %s)\n", steadyAfter,
                    double(rssEnd - rssSteady) / 1024, rssEnd - rssSteady <= 5 * 1024 ? "met" : "NOT met");
}

} // namespace

int main(int argc, char** argv)
{
    if (geteuid() != 0) {
        std::fprintf(stderr, "bench_portlume_owners needs root (it makes network namespaces)\n");
        return 1;
    }
    bool quick = false, churnOnly = false;
    double churnSeconds = 0;
    int churnRate = 1000;
    if (const char* env = std::getenv("KV_CHURN_SECONDS"))
        churnSeconds = std::atof(env);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else if (std::strcmp(argv[i], "--churn-only") == 0)
            churnOnly = true;
        else if (std::strcmp(argv[i], "--churn-seconds") == 0 && i + 1 < argc)
            churnSeconds = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--churn-rate") == 0 && i + 1 < argc)
            churnRate = std::atoi(argv[++i]);
    }
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 1;
    self[n] = '\0';
    g_bin = std::string(self).substr(0, std::string(self).rfind('/'));
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (churnSeconds <= 0)
        churnSeconds = quick ? 60 : 600;
    try {
        if (!churnOnly) {
            ProcessesOnce(quick ? 3 : 7);
            WindowCycle(argc, argv, quick ? 5 : 15);
        }
        Churn(churnSeconds, churnRate);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_portlume_owners: %s\n", e.what());
        return 1;
    }
    std::printf("\nratios (same run):\n");
    for (const Ratio& r : g_ratios)
        std::printf("  %-42s / %-24s = %.3f  (target <= %.2f: %s)\n", r.name.c_str(), r.reference.c_str(), r.value,
                    r.target, r.value <= r.target ? "met" : "NOT met");
    return 0;
}
