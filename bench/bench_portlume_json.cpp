// Portlume's JSON forms beside its text forms in the same run, over a recorded
// /proc/net/tcp of 200 000 connections (PORTLUME_PROC_NET_TCP: no root, no socket,
// nothing sent):
//   - `--once --numeric --json` / `--once --numeric`: peak RSS and wall time;
//   - the first fill of `--watch --cycles 0 --numeric --json` / the same without
//     --json: peak RSS and wall time.
// The runs alternate between the two forms; each figure is the median.
//   build/bin/bench_portlume_json [--quick] [--rows N]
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
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string g_bin;     // directory of the built programs
std::string g_scratch; // the recorded table and the program's home

double Now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct Usage {
    double wall = 0;
    long maxRssKb = 0;
};

// Runs the program with the recording and a home of its own, its output thrown
// away; a run that fails ends the benchmark.
Usage Run(const std::vector<std::string>& arguments)
{
    const std::string home = g_scratch + "/home";
    const std::vector<std::string> env = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config",
                                          "XDG_DATA_HOME=" + home + "/data", "XDG_CACHE_HOME=" + home + "/cache",
                                          "PORTLUME_PROC_NET_TCP=" + g_scratch + "/tcp"};
    const double start = Now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        const rlimit cpu{120, 120}; // a run that never ends is ended
        setrlimit(RLIMIT_CPU, &cpu);
        for (const std::string& e : env)
            putenv(const_cast<char*>(e.c_str()));
        std::vector<std::string> argv = {g_bin + "/portlume"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage r{};
    if (pid < 0 || wait4(pid, &status, 0, &r) != pid)
        throw std::runtime_error("cannot run portlume");
    Usage u;
    u.wall = Now() - start;
    u.maxRssKb = r.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("portlume failed (status " + std::to_string(status) + ")");
    return u;
}

// rows established connections from 127.0.0.1 to as many distinct peers, as the
// kernel prints /proc/net/tcp.
void WriteTable(int rows)
{
    std::ofstream out(g_scratch + "/tcp");
    out << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    char line[160];
    for (int i = 0; i < rows; ++i) {
        const unsigned peer = 10u | unsigned((i >> 16) & 0xff) << 8 | unsigned((i >> 8) & 0xff) << 16 |
                              unsigned(i & 0xff) << 24; // 10.x.y.z as the host integer of a little-endian kernel
        std::snprintf(line, sizeof line,
                      "%6d: 0100007F:%04X %08X:%04X 01 00000000:00000000 00:00000000 00000000  1000        0 %d 1\n", i,
                      1024 + i % 60000, peer, 80 + i / 60000, 100000 + i);
        out << line;
    }
    if (!out)
        throw std::runtime_error("cannot write the recorded table");
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Ratio {
    std::string name;
    double value, target;
};
std::vector<Ratio> g_ratios;

// One JSON form against its text form, runs alternating.
void Compare(const char* what, const std::vector<std::string>& text, int runs)
{
    std::vector<std::string> json = text;
    json.push_back("--json");
    std::vector<double> textWall, jsonWall, textRss, jsonRss;
    for (int i = 0; i < runs; ++i) {
        const Usage t = Run(text), j = Run(json);
        textWall.push_back(t.wall);
        textRss.push_back(double(t.maxRssKb));
        jsonWall.push_back(j.wall);
        jsonRss.push_back(double(j.maxRssKb));
    }
    const double tw = Median(textWall), jw = Median(jsonWall), tr = Median(textRss) / 1024, jr = Median(jsonRss) / 1024;
    std::printf("%s (median of %d)\n", what, runs);
    std::printf("  %-44s %8.3f s %8.1f MB peak RSS\n", "with --json", jw, jr);
    std::printf("  %-44s %8.3f s %8.1f MB peak RSS\n", "without", tw, tr);
    g_ratios.push_back({std::string(what) + ": time", tw > 0 ? jw / tw : 0, 1.5});
    g_ratios.push_back({std::string(what) + ": peak RSS", tr > 0 ? jr / tr : 0, 1.5});
}

} // namespace

int main(int argc, char** argv)
{
    bool quick = false;
    int rows = 200000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else if (std::strcmp(argv[i], "--rows") == 0 && i + 1 < argc)
            rows = std::max(1, std::atoi(argv[++i]));
    }
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 1;
    self[n] = '\0';
    g_bin = std::string(self).substr(0, std::string(self).rfind('/'));
    char scratch[] = "/tmp/kvbenchjsonXXXXXX";
    if (!mkdtemp(scratch))
        return 1;
    g_scratch = scratch;
    setvbuf(stdout, nullptr, _IOLBF, 0);

    int status = 0;
    try {
        std::filesystem::create_directories(g_scratch + "/home/config");
        WriteTable(rows);
        std::printf("a recorded /proc/net/tcp of %d connections\n", rows);
        const int runs = quick ? 3 : 5;
        Compare("--once --numeric", {"--once", "--numeric"}, runs);
        Compare("--watch --cycles 0 --numeric", {"--watch", "--cycles", "0", "--numeric"}, runs);
        std::printf("\nratios (same run):\n");
        for (const Ratio& r : g_ratios)
            std::printf("  %-48s = %.3f  (target <= %.2f: %s)\n", (r.name + " with --json / without").c_str(), r.value,
                        r.target, r.value <= r.target ? "met" : "NOT met");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_portlume_json: %s\n", e.what());
        status = 1;
    }
    std::filesystem::remove_all(g_scratch);
    return status;
}
