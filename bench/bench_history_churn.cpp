// What the history costs a watch under a churn of short connections: `portlume
// --watch --numeric` in a network namespace made here, while a helper in it opens
// and resets about 1 000 loopback connections a second. CPU seconds of the watch
// with --history / without (interleaved runs, medians); the goal is <= 1.3. Beside
// it, from the runs with the history: the database's bytes per logged change (the
// file and its write-ahead log after the watch ended, over the change lines it
// printed).
// Needs root. Traffic stays on the loopback of the namespace.
//   build/bin/bench_history_churn [--quick] [--rate N] [--cycles K]
#include "bench/churn.h"
#include "bench/childrun.h"
#include "bench/netnsload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

long FileBytes(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? long(st.st_size) : 0;
}

// Change lines ("+", "*", "-") of a watch's standard output.
long ChangeLines(const std::string& path)
{
    std::ifstream in(path);
    long n = 0;
    for (std::string line; std::getline(in, line);) {
        // "<%c time> <mark> <row>": the mark follows the time, before "TCP"/"UDP".
        const size_t row = std::min(line.find(" TCP "), line.find(" UDP "));
        if (row != std::string::npos && row >= 2 && line[row - 1] != ' ')
            ++n;
    }
    return n;
}

} // namespace

int main(int argc, char** argv)
{
    if (geteuid() != 0) {
        std::fprintf(stderr, "bench_history_churn needs root (it makes a network namespace)\n");
        return 1;
    }
    bool quick = false;
    int rate = 1000, cycles = 10;
    for (int i = 1; i < argc; ++i) {
        quick = quick || std::strcmp(argv[i], "--quick") == 0;
        if (std::strcmp(argv[i], "--rate") == 0 && i + 1 < argc)
            rate = std::max(1, std::atoi(argv[++i]));
        if (std::strcmp(argv[i], "--cycles") == 0 && i + 1 < argc)
            cycles = std::max(1, std::atoi(argv[++i]));
    }
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 1;
    self[n] = '\0';
    const std::string bin = std::string(self).substr(0, std::string(self).rfind('/'));
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);

    try {
        kvbench::Namespace ns("kvhistb");
        const std::string base = "/tmp/kvhistory-" + std::to_string(getpid());
        const std::string db = base + ".db", out = base + ".out";
        auto remove = [&] {
            for (const std::string& p : {db, db + "-wal", db + "-shm", out})
                std::remove(p.c_str());
        };
        auto watch = [&](bool history) {
            std::vector<std::string> argv{bin + "/portlume",      "--watch",  "--interval", "1", "--cycles",
                                          std::to_string(cycles), "--numeric"};
            if (history)
                argv.insert(argv.end(), {"--history", db});
            return ns.Inside(argv);
        };
        auto cpu = [&](bool history, long& changes, long& bytes) {
            remove();
            kvbench::Child child(watch(history), {}, out);
            const kvbench::Usage u = child.Finish(cycles + 60.0);
            changes = ChangeLines(out);
            bytes = FileBytes(db) + FileBytes(db + "-wal");
            return u.status == 0 ? u.cpu : -1;
        };
        kvbench::Churn churn(ns, rate, 300);
        const int runs = quick ? 1 : 3;
        std::vector<double> with, without;
        long changes = 0, bytes = 0;
        for (int r = 0; r < runs; ++r) {
            long c = 0, b = 0;
            with.push_back(cpu(true, c, b));
            changes += c;
            bytes += b;
            without.push_back(cpu(false, c, b));
        }
        const double made = churn.Stop();
        remove();

        const double a = kvbench::Median(with), b = kvbench::Median(without);
        const double ratio = b > 0 ? a / b : 0;
        std::printf("--watch --numeric, %d readings 1 s apart, under %.0f connections a second (median of %d)\n",
                    cycles, made, runs);
        std::printf("  CPU seconds with --history: %.3f; without: %.3f\n", a, b);
        std::printf("  logged changes per run: %.0f; database bytes per logged change: %.1f\n", double(changes) / runs,
                    changes > 0 ? double(bytes) / double(changes) : 0.0);
        std::printf("\nratio (same run):\n  --history / without = %.3f  (target <= 1.30: %s)\n", ratio,
                    a > 0 && b > 0 && ratio <= 1.3 ? "met" : "NOT met");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_history_churn: %s\n", e.what());
        return 1;
    }
    return 0;
}
