// How lean the programs are beside the tools they stand in for: every figure of the
// lean table measured against its reference in the same run, in network namespaces
// made here (interleaved runs, medians). Each table is N loopback connections (2N
// sockets from 100 client addresses) plus 300 UDP sockets:
//   - `portlume --once --numeric` / `ss -tan` at 40 300 and at 200 300 rows, and / a
//     bare sock_diag dump of the same tables in this process (TCP and UDP, both
//     families, every state `ss -a` asks for);
//   - the same at 2 300 rows, where start-up is most of it;
//   - `--once --numeric` in an empty namespace while another holds 200 000 sockets /
//     `ss -tan` there, with the sock_diag dump requests each sends (strace);
//   - an idle `--watch --interval 1 --numeric` there, CPU seconds per second / an
//     `ss -tan` every second;
//   - `--once --numeric --processes` / `ss -tanp` at 40 300 rows;
//   - `--once --json` / `--once` at 200 300 rows: peak RSS and time;
//   - peak RSS per row of `--once` from 2 300 to 200 300 rows, beside `ss -tan`'s;
//   - the window at 40 000 rows from 20 001 addresses with a 1 s timer: RSS at 30 s;
//   - `--watch --interval 1` under 1 000 short connections a second from 300 named
//     peers (a hosts file), with names / with `--numeric`: CPU and opens of the hosts
//     file (strace); the `# address = name` lines of the log beside one per name;
//   - `hoplark --version`, `--help` and `--report` (a trace of 127.0.0.1 in a
//     namespace): time, peak RSS and the shared objects loaded (ld.so's own count).
// Needs root; strace for the two counts (scripts/deps.sh, KV_BENCH_PACKAGES).
// bench/lean-figures.sh installs those, builds build-bench/ and runs this.
// Traffic stays on the loopback of the namespaces.
//   build-bench/bin/bench_lean [--quick] [--only GROUP[,GROUP...]]
// GROUP: dump, startup, busy, window, churn, hoplark (busy's per-row RSS needs
// startup's small table). --quick: 3 runs of each figure instead of 9, shorter watches.
// KV_LEAN_KEEP=1 keeps the churn's logs and strace output (the path is printed).
#include "bench/childrun.h"
#include "bench/netnsload.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kvbench::Child;
using kvbench::Load;
using kvbench::Median;
using kvbench::Now;
using kvbench::Run;
using kvbench::Usage;

std::string g_bin;              // directory of the built programs
std::string g_home;             // the children's scratch HOME
std::vector<std::string> g_env; // HOME and XDG directories pointing into it
int g_runs = 9;
bool g_quick = false;
bool g_strace = false;
bool g_keep = false; // KV_LEAN_KEEP: the watches' logs and traces stay in the scratch home

struct Namespace : kvbench::Namespace {
    explicit Namespace(const std::string& tag) : kvbench::Namespace("kvlean" + tag) {}
};

std::string Portlume() { return g_bin + "/portlume"; }
std::string Hoplark() { return g_bin + "/hoplark"; }

std::string Format(const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}
std::string Seconds(double s) { return s < 0.1 ? Format("%.1f ms", s * 1000) : Format("%.3f s", s); }
std::string Megabytes(double kb) { return Format("%.1f MB", kb / 1024); }

// One line of the closing table: a ratio against its goal, or a measured value
// beside a goal in words.
struct Row {
    std::string figure, measured, reference;
    double ratio; // < 0: no ratio
    std::string goal;
    bool met;
};
std::vector<Row> g_rows;

void AddRatio(const std::string& figure, const std::string& measured, const std::string& reference, double a, double b,
              double goal)
{
    const double ratio = b > 0 ? a / b : 0;
    g_rows.push_back({figure, measured, reference, ratio, Format("<= %.2f", goal), b > 0 && ratio <= goal});
    std::printf("  %-58s %s\n  %-58s %s\n  = %.3f  (goal <= %.2f: %s)\n", figure.c_str(), measured.c_str(), "reference",
                reference.c_str(), ratio, goal, g_rows.back().met ? "met" : "NOT met");
}

void AddValue(const std::string& figure, const std::string& measured, const std::string& goal, bool met)
{
    g_rows.push_back({figure, measured, "", -1, goal, met});
    std::printf("  %-58s %s  (goal %s: %s)\n", figure.c_str(), measured.c_str(), goal.c_str(), met ? "met" : "NOT met");
}

// The medians of a series of runs of one command.
struct Series {
    std::vector<double> wall, cpu, rss;
    int status = 0;
    void Add(const Usage& u)
    {
        wall.push_back(u.wall);
        cpu.push_back(u.cpu);
        rss.push_back(double(u.maxRssKb));
        status = status != 0 ? status : u.status;
    }
    double Wall() const { return Median(wall); }
    double RssKb() const { return Median(rss); }
};

// Runs each command in turn, runs times over: an nth run of one beside the nth of
// the others, so a drift of the host touches all alike.
std::vector<Series> Interleaved(const std::vector<std::vector<std::string>>& commands, int runs)
{
    std::vector<Series> out(commands.size());
    for (int i = 0; i < runs; ++i)
        for (size_t c = 0; c < commands.size(); ++c)
            out[c].Add(Run(commands[c], g_env));
    for (size_t c = 0; c < commands.size(); ++c)
        if (out[c].status != 0)
            std::printf("  (note: %s ... exited %d)\n", commands[c][0].c_str(), out[c].status);
    return out;
}

// The floor under any reader: the dumps of TCP and UDP over both families that the
// programs show, with every state `ss -a` asks for, read and counted, nothing parsed.
struct Dump {
    double seconds = 0;
    long sockets = 0;
};
Dump BareDump()
{
    Dump d;
    const double start = Now();
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        throw std::runtime_error("no sock_diag socket");
    static char buffer[1 << 16];
    uint32_t seq = 0;
    for (const int protocol : {IPPROTO_TCP, IPPROTO_UDP})
        for (const int family : {AF_INET, AF_INET6}) {
            struct {
                nlmsghdr header;
                inet_diag_req_v2 request;
            } ask{};
            ask.header.nlmsg_len = sizeof ask;
            ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
            ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
            ask.header.nlmsg_seq = ++seq;
            ask.request.sdiag_family = uint8_t(family);
            ask.request.sdiag_protocol = uint8_t(protocol);
            ask.request.idiag_states = 0xFFF; // TCP_ESTABLISHED ... TCP_CLOSING and bit 0, as ss -a
            sockaddr_nl kernel{};
            kernel.nl_family = AF_NETLINK;
            if (sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
                throw std::runtime_error("sock_diag request refused");
            for (bool done = false; !done;) {
                const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                int left = int(got);
                for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
                    if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                        done = true;
                        break;
                    }
                    ++d.sockets;
                }
            }
        }
    close(fd);
    d.seconds = Now() - start;
    return d;
}

// The figures of each command run interleaved with bare dumps in this thread's
// namespace.
std::vector<Series> InterleavedWithDump(const std::vector<std::vector<std::string>>& commands, int runs, Dump& dump)
{
    std::vector<Series> out(commands.size());
    std::vector<double> dumps;
    for (int i = 0; i < runs; ++i) {
        for (size_t c = 0; c < commands.size(); ++c)
            out[c].Add(Run(commands[c], g_env));
        dump = BareDump();
        dumps.push_back(dump.seconds);
    }
    dump.seconds = Median(dumps);
    return out;
}

std::string Rows(long n)
{
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ' ';
        out += digits[i];
    }
    return out + " rows";
}

std::string ScratchFile(const std::string& what) { return g_home + "/" + what; }

// sock_diag dump requests sent by argv (run under strace in this thread's namespace).
int DumpRequests(const std::vector<std::string>& argv)
{
    if (!g_strace)
        return -1;
    const std::string trace = ScratchFile("requests.strace");
    std::vector<std::string> traced = {"strace", "-f", "-qq", "-e", "trace=sendto,sendmsg", "-o", trace};
    traced.insert(traced.end(), argv.begin(), argv.end());
    Run(traced, g_env);
    int n = 0;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
        const bool dump = line.find("NLM_F_DUMP") != std::string::npos || line.find("|0x300") != std::string::npos;
        const bool sockDiag = line.find("SOCK_DIAG_BY_FAMILY") != std::string::npos ||
                              line.find("nlmsg_type=0x14 ") != std::string::npos ||
                              line.find("TCPDIAG_GETSOCK") != std::string::npos;
        n += dump && sockDiag;
    }
    std::remove(trace.c_str());
    return n;
}

// --- the groups ---------------------------------------------------------------

void DumpAndProcesses()
{
    Namespace ns("dump");
    ns.Enter();
    Load load(20000, 100, false, 300);
    Dump dump;
    auto s = InterleavedWithDump({{Portlume(), "--once", "--numeric"}, {"ss", "-tan"}}, g_runs, dump);
    const std::string rows = Rows(dump.sockets);
    std::printf("--once --numeric at %s (median of %d)\n", rows.c_str(), g_runs);
    AddRatio("--once --numeric / ss -tan, " + rows, Seconds(s[0].Wall()), "ss -tan " + Seconds(s[1].Wall()),
             s[0].Wall(), s[1].Wall(), 0.75);
    AddRatio("--once --numeric / bare sock_diag dump, " + rows, Seconds(s[0].Wall()),
             "bare dump " + Seconds(dump.seconds), s[0].Wall(), dump.seconds, 1.8);
    auto p = Interleaved({{Portlume(), "--once", "--numeric", "--processes"}, {"ss", "-tanp"}}, g_runs);
    std::printf("--once --numeric --processes at %s (median of %d)\n", rows.c_str(), g_runs);
    AddRatio("--once --numeric --processes / ss -tanp, " + rows, Seconds(p[0].Wall()),
             "ss -tanp " + Seconds(p[1].Wall()), p[0].Wall(), p[1].Wall(), 0.30);
    ns.Leave();
}

// The small table's figures, for the per-row growth.
struct Small {
    long rows = 0;
    double onceRssKb = 0, ssRssKb = 0;
} g_small;

void StartUp()
{
    Namespace ns("small");
    ns.Enter();
    Load load(1000, 100, false, 300);
    Dump dump;
    auto s = InterleavedWithDump({{Portlume(), "--once", "--numeric"}, {"ss", "-tan"}}, g_runs, dump);
    const std::string rows = Rows(dump.sockets);
    std::printf("--once --numeric at %s, start-up (median of %d)\n", rows.c_str(), g_runs);
    AddRatio("--once --numeric / ss -tan, " + rows + " (start-up)", Seconds(s[0].Wall()),
             "ss -tan " + Seconds(s[1].Wall()), s[0].Wall(), s[1].Wall(), 1.0);
    auto once = Interleaved({ns.Inside({Portlume(), "--once"})}, g_runs);
    g_small = {dump.sockets, once[0].RssKb(), s[1].RssKb()};
    std::printf("  peak RSS at %s: --once %s, ss -tan %s\n", rows.c_str(), Megabytes(g_small.onceRssKb).c_str(),
                Megabytes(g_small.ssRssKb).c_str());
    ns.Leave();
}

// Turns of an idle watch and of the ss loop doing its readings, interleaved.
void IdleWatchBeside(const Namespace& empty)
{
    const int cycles = g_quick ? 4 : 10, turns = 3;
    std::vector<double> ours, theirs;
    int status = 0;
    for (int t = 0; t < turns; ++t) {
        const Usage watch =
            Run({Portlume(), "--watch", "--interval", "1", "--cycles", std::to_string(cycles), "--numeric"}, g_env);
        status = status != 0 ? status : watch.status;
        ours.push_back(watch.wall > 0 ? watch.cpu / watch.wall : 0);
        // The same readings by ss: one at once, then one a second.
        double ssCpu = 0;
        const double start = Now();
        for (int i = 0; i <= cycles; ++i) {
            while (Now() < start + i)
                usleep(2000); // the loop's own pacing
            ssCpu += Run({"ss", "-tan"}, g_env).cpu;
        }
        theirs.push_back(ssCpu / (Now() - start));
    }
    std::printf(
        "idle --watch --interval 1 --numeric, %d readings after the first fill, in %s (median of %d, exit %d)\n",
        cycles, empty.name.c_str(), turns, status);
    AddRatio("idle --watch beside 200 000 sockets, CPU s per s / ss -tan loop", Format("%.5f", Median(ours)),
             "ss -tan every 1 s " + Format("%.5f", Median(theirs)), Median(ours), Median(theirs), 1.0);
}

void Busy()
{
    Namespace ns("busy");
    ns.Enter();
    Load load(100000, 100, false, 300);
    Dump dump;
    auto s = InterleavedWithDump({{Portlume(), "--once", "--numeric"}, {"ss", "-tan"}}, g_runs, dump);
    const std::string rows = Rows(dump.sockets);
    std::printf("--once --numeric at %s (median of %d)\n", rows.c_str(), g_runs);
    AddRatio("--once --numeric / ss -tan, " + rows, Seconds(s[0].Wall()), "ss -tan " + Seconds(s[1].Wall()),
             s[0].Wall(), s[1].Wall(), 0.75);
    AddRatio("--once --numeric / bare sock_diag dump, " + rows, Seconds(s[0].Wall()),
             "bare dump " + Seconds(dump.seconds), s[0].Wall(), dump.seconds, 1.8);

    auto j = Interleaved({ns.Inside({Portlume(), "--once", "--json"}), ns.Inside({Portlume(), "--once"})}, g_runs);
    std::printf("--once --json and --once at %s (median of %d)\n", rows.c_str(), g_runs);
    AddRatio("--once --json / --once, peak RSS, " + rows, Megabytes(j[0].RssKb()), "--once " + Megabytes(j[1].RssKb()),
             j[0].RssKb(), j[1].RssKb(), 1.5);
    AddRatio("--once --json / --once, time, " + rows, Seconds(j[0].Wall()), "--once " + Seconds(j[1].Wall()),
             j[0].Wall(), j[1].Wall(), 1.5);
    if (g_small.rows > 0 && dump.sockets > g_small.rows) {
        const double rowsMore = double(dump.sockets - g_small.rows);
        const double ours = (j[1].RssKb() - g_small.onceRssKb) * 1024 / rowsMore;
        const double theirs = (s[1].RssKb() - g_small.ssRssKb) * 1024 / rowsMore;
        std::printf("peak RSS growth per row from %s to %s\n", Rows(g_small.rows).c_str(), rows.c_str());
        AddValue("peak RSS per row, --once", Format("%.1f B", ours) + " (ss -tan: " + Format("%.1f B)", theirs),
                 "<= 100 B", ours <= 100);
    } else {
        std::printf("peak RSS per row: not measured (the startup group gives the small table)\n");
    }
    ns.Leave();

    Namespace empty("empty");
    empty.Enter();
    auto e = Interleaved({{Portlume(), "--once", "--numeric"}, {"ss", "-tan"}}, g_runs);
    const int ours = DumpRequests({Portlume(), "--once", "--numeric"});
    const int theirs = DumpRequests({"ss", "-tan"});
    const std::string counts =
        g_strace ? ", " + std::to_string(ours) + " dump requests" : " (requests not counted: no strace)";
    std::printf("--once --numeric in an empty namespace beside %s (median of %d)\n", rows.c_str(), g_runs);
    AddRatio("empty namespace beside 200 000 sockets: --once --numeric / ss -tan", Seconds(e[0].Wall()) + counts,
             "ss -tan " + Seconds(e[1].Wall()) + (g_strace ? ", " + std::to_string(theirs) + " dump requests" : ""),
             e[0].Wall(), e[1].Wall(), 1.0);
    IdleWatchBeside(empty);
    empty.Leave();
}

void Window()
{
    Namespace ns("window");
    ns.Enter();
    Load load(20000, 20000);
    ns.Leave();
    std::vector<std::string> env = g_env;
    env.push_back("QT_QPA_PLATFORM=offscreen");
    Child window(ns.Inside({Portlume()}), env);
    const Usage u = window.Finish(60, SIGTERM, 30);
    std::printf("the window at 40 000 rows from 20 001 addresses, 1 s timer (exit %d)\n", u.status);
    AddValue("the window at 40 000 rows, RSS at 30 s", Megabytes(double(u.rssAtStopKb)), "<= 40 MB",
             u.rssAtStopKb > 0 && u.rssAtStopKb <= 40 * 1024);
}

// Short connections from 300 peers named in the namespace's hosts file, paced at
// rate a second, under three watches at once: with names, with --numeric, and with
// names under strace counting the opens of the hosts file.
void Churn()
{
    const double seconds = g_quick ? 5 : 20;
    const int rate = 1000, peers = 300;
    Namespace ns("churn");
    {
        std::ofstream hosts("/etc/netns/" + ns.name + "/hosts", std::ios::app);
        for (int p = 0; p < peers; ++p)
            hosts << "127.1." << p / 256 << '.' << p % 256 << " peer" << p << "\n";
    }
    // No TIME_WAIT remnants: each connection's sockets go within the run.
    (void)!std::system(("ip netns exec " + ns.name + " sysctl -qw net.ipv4.tcp_max_tw_buckets=0").c_str());
    const std::string namedLog = ScratchFile("churn-names.log"), numericLog = ScratchFile("churn-numeric.log");
    const std::string trace = ScratchFile("churn.strace");
    const std::vector<std::string> watch = {Portlume(), "--watch", "--interval", "1", "--log", "-"};
    std::vector<std::string> numeric = watch;
    numeric.push_back("--numeric");
    // Under strace the watch ends by itself (a signal would only detach strace).
    std::vector<std::string> traced = {"strace", "-f", "-qq", "-e", "trace=open,openat", "-o", trace};
    traced.insert(traced.end(), watch.begin(), watch.end());
    traced.insert(traced.end(), {"--cycles", std::to_string(int(seconds) + 4)});
    Child named(ns.Inside(watch), g_env, namedLog);
    Child plain(ns.Inside(numeric), g_env, numericLog);
    std::unique_ptr<Child> counted;
    if (g_strace)
        counted = std::make_unique<Child>(ns.Inside(traced), g_env);
    usleep(1500000); // the watches' first fill
    ns.Enter();
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(6000);
    to.sin_addr.s_addr = htonl(0x7F000001);
    if (bind(listener, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 || listen(listener, 4096) != 0)
        throw std::runtime_error("churn listener");
    long made = 0;
    const double start = Now();
    for (long i = 0; Now() - start < seconds; ++i) {
        while (Now() < start + double(i) / rate)
            usleep(200); // pacing the load
        const int c = socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        setsockopt(c, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7F010000u + uint32_t(i % peers));
        if (bind(c, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
            connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
            const int a = accept(listener, nullptr, nullptr);
            close(a);
            ++made;
        }
        close(c);
    }
    const double ran = Now() - start;
    close(listener);
    ns.Leave();
    usleep(2500000); // the readings after the last connection
    const Usage withNames = named.Stop(), withNumbers = plain.Stop();
    if (counted)
        counted->Finish(seconds + 60);
    long hostsOpens = 0, localhostLines = 0, nameLines = 0;
    {
        std::ifstream in(trace);
        for (std::string line; std::getline(in, line);)
            hostsOpens += line.find("\"/etc/hosts\"") != std::string::npos;
        std::ifstream log(namedLog);
        for (std::string line; std::getline(log, line);) {
            // "<time> # 127.0.0.1 = localhost"
            const bool answer = line.find(" # ") != std::string::npos && line.find(" = ") != std::string::npos;
            nameLines += answer;
            localhostLines += answer && line.find(" = localhost") != std::string::npos;
        }
    }
    if (!g_keep) {
        std::remove(trace.c_str());
        std::remove(namedLog.c_str());
        std::remove(numericLog.c_str());
    }
    std::printf("--watch --interval 1 under %ld connections in %.1f s from %d named peers (exits %d, %d)\n", made, ran,
                peers, withNames.status, withNumbers.status);
    const std::string opens = g_strace ? ", /etc/hosts opened " + std::to_string(hostsOpens) + " times" : "";
    AddRatio("--watch under 1 000 connections/s, CPU with names / --numeric",
             Format("%.3f CPU s", withNames.cpu) + opens, "--numeric " + Format("%.3f CPU s", withNumbers.cpu),
             withNames.cpu, withNumbers.cpu, 1.3);
    // Every row stays shown within the run (a vanished one for the deleted-mark
    // time, 30 s), so each name is due once: the peers' and localhost's.
    AddValue("--watch under 1 000 connections/s, \"# address = name\" lines",
             std::to_string(nameLines) + " (localhost " + std::to_string(localhostLines) + " times)",
             "<= " + std::to_string(peers + 1) + ", once per name", nameLines <= peers + 1);
}

// Start-up of the tracer's window-less forms: medians of interleaved runs, and the
// shared objects the dynamic loader mapped in one more run of each.
void HoplarkStartUp()
{
    Namespace ns("hop"); // --report traces 127.0.0.1 from inside it
    ns.Enter();
    const std::vector<std::vector<std::string>> forms = {
        {Hoplark(), "--version"},
        {Hoplark(), "--help"},
        {Hoplark(), "--report", "-n", "--probes", "1", "--max-ttl", "2", "--timeout", "500", "127.0.0.1"}};
    auto s = Interleaved(forms, g_runs * 2);
    const char* names[] = {"--version", "--help", "--report"};
    for (size_t f = 0; f < forms.size(); ++f) {
        std::vector<std::string> env = g_env;
        const std::string trace = ScratchFile("ld");
        env.push_back("LD_DEBUG=files");
        env.push_back("LD_DEBUG_OUTPUT=" + trace);
        Child child(forms[f], env);
        const pid_t pid = child.Pid();
        child.Finish();
        std::set<std::string> objects;
        std::ifstream in(trace + "." + std::to_string(pid));
        for (std::string line; std::getline(in, line);) {
            const size_t at = line.find("file=");
            if (at == std::string::npos || line.find("generating link map") == std::string::npos)
                continue;
            objects.insert(line.substr(at + 5, line.find_first_of(" [", at + 5) - at - 5));
        }
        std::remove((trace + "." + std::to_string(pid)).c_str());
        std::string gui;
        bool otherQt = false;
        for (const std::string& o : objects) {
            for (const char* lib : {"libQt6Widgets", "libQt6Gui", "libX11", "libxcb.", "libGL", "libEGL", "libOpenGL"})
                if (o.rfind(lib, 0) == 0)
                    gui += std::string(gui.empty() ? "" : ", ") + o.substr(0, o.find(".so"));
            otherQt = otherQt || (o.rfind("libQt6", 0) == 0 && o.rfind("libQt6Core", 0) != 0);
        }
        std::printf("hoplark %s: median of %d (exit %d)\n", names[f], g_runs * 2, s[f].status);
        AddValue(std::string("hoplark ") + names[f] + " start-up",
                 Seconds(s[f].Wall()) + ", " + Megabytes(s[f].RssKb()) + ", " + std::to_string(objects.size()) +
                     " libraries" + (gui.empty() ? "" : " (" + gui + ")"),
                 "Qt Core only", !objects.empty() && gui.empty() && !otherQt);
    }
    ns.Leave();
}

void PrintTable()
{
    std::printf("\nthe lean table (same run%s):\n", g_quick ? ", --quick" : "");
    std::printf("| figure | measured | reference | ratio | goal | |\n|---|---|---|---|---|---|\n");
    for (const Row& r : g_rows)
        std::printf("| %s | %s | %s | %s | %s | %s |\n", r.figure.c_str(), r.measured.c_str(), r.reference.c_str(),
                    r.ratio < 0 ? "" : Format("%.3f", r.ratio).c_str(), r.goal.c_str(), r.met ? "met" : "NOT met");
}

} // namespace

int main(int argc, char** argv)
{
    if (geteuid() != 0) {
        std::fprintf(stderr, "bench_lean needs root (it makes network namespaces)\n");
        return 1;
    }
    std::set<std::string> only;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            g_quick = true;
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            std::stringstream groups(argv[++i]);
            for (std::string g; std::getline(groups, g, ',');)
                only.insert(g);
        } else {
            std::fprintf(stderr, "usage: bench_lean [--quick] [--only dump,startup,busy,window,churn,hoplark]\n");
            return 2;
        }
    }
    g_runs = g_quick ? 3 : 9;
    g_keep = std::getenv("KV_LEAN_KEEP") != nullptr;
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 1;
    self[n] = '\0';
    g_bin = std::string(self).substr(0, std::string(self).rfind('/'));
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    g_strace = std::system("command -v strace >/dev/null 2>&1") == 0;
    if (!g_strace)
        std::printf("strace not found: the request and open counts are left out (scripts/deps.sh lists it in "
                    "KV_BENCH_PACKAGES)\n");

    // The children's settings and files: a scratch home of their own, the window's
    // timer at 1 s and its log off, vanished rows shown 30 s (the default).
    char home[] = "/tmp/kvleanhomeXXXXXX";
    if (!mkdtemp(home))
        return 1;
    g_home = home;
    (void)!std::system(("mkdir -p " + g_home + "/config/Kelvory " + g_home + "/data " + g_home + "/cache " + g_home +
                        "/runtime && chmod 700 " + g_home + "/runtime")
                           .c_str());
    std::ofstream(g_home + "/config/Kelvory/Portlume.conf") << "[Option]\nSecTimer=1\nLog=0\nSecDel=30\n";
    g_env = {"HOME=" + g_home, "XDG_CONFIG_HOME=" + g_home + "/config", "XDG_DATA_HOME=" + g_home + "/data",
             "XDG_CACHE_HOME=" + g_home + "/cache", "XDG_RUNTIME_DIR=" + g_home + "/runtime"};

    const double start = Now();
    int status = 0;
    const std::vector<std::pair<std::string, std::function<void()>>> groups = {
        {"dump", DumpAndProcesses}, {"startup", StartUp}, {"busy", Busy},
        {"window", Window},         {"churn", Churn},     {"hoplark", HoplarkStartUp}};
    try {
        for (const auto& [name, group] : groups)
            if (only.empty() || only.count(name))
                group();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_lean: %s\n", e.what());
        status = 1;
    }
    PrintTable();
    std::printf("(%.0f s in all)\n", Now() - start);
    if (g_keep)
        std::printf("logs and traces kept in %s\n", g_home.c_str());
    else
        (void)!std::system(("rm -rf " + g_home).c_str());
    return status;
}
