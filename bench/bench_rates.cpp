// The cost of the rates at scale: one reading of a namespace made here holding
// 20 000 established loopback connections (40 000 sockets), with the rate columns
// (Send/s, Recv/s) on against the same reading with no figure column. With the
// rates on, the reading's own TCP dumps ask for each socket's tcp_info (no dump is
// added), every row gets its rates since the last reading, and the two columns'
// cells are written. The kernel's share (filling tcp_info, the larger messages)
// stays: the rest is ours. Needs root.
#include "ratioreporter.h"

#include "viewer/engine/conncolumns.h"
#include "viewer/engine/connengine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace kv;

namespace {

constexpr int kConnections = 20000;

ConnEngine* g_engine = nullptr;

// One reading; with rates, the rate cells of every row too (what the two
// columns draw and sort by).
void Reading(benchmark::State& state, bool rates)
{
    g_engine->Extras().figures = rates;
    g_engine->UpdateTable(false); // the rates need a reading before
    size_t cells = 0;
    std::string text;
    for (auto _ : state) {
        g_engine->UpdateTable(false);
        if (rates) {
            for (const CConnItem& item : g_engine->List().Items()) {
                text.clear();
                AppendCellText(text, false, item, COL_SEND_RATE);
                AppendCellText(text, false, item, COL_RECEIVE_RATE);
                cells += !text.empty();
            }
        }
        benchmark::DoNotOptimize(cells);
    }
    state.counters["rows"] = double(g_engine->List().Count());
}

void BM_ReadingRatesOff(benchmark::State& state) { Reading(state, false); }
void BM_ReadingRatesOn(benchmark::State& state) { Reading(state, true); }

// The kernel's share alone: the reading's TCP dumps ask for tcp_info, through a
// tap of the bench's own that takes nothing from them, and no figure is wanted.
void BM_ReadingTcpInfoUntaken(benchmark::State& state)
{
    DiagDumpTap tap;
    tap.buffer = [](void*, int, int, const char*, size_t) {};
    tap.figures = true;
    ConnExtras& extras = g_engine->Extras();
    extras.figures = false;
    if (!extras.tapDumps || !extras.tapDumps(&tap)) {
        state.SkipWithError("the agent's dumps cannot be tapped");
        return;
    }
    for (auto _ : state)
        g_engine->UpdateTable(false);
    extras.tapDumps(nullptr);
}

int Fail(const char* what)
{
    std::perror(what);
    return 1;
}

} // namespace

BENCHMARK(BM_ReadingRatesOff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadingRatesOn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadingTcpInfoUntaken)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (geteuid() != 0) {
        std::fprintf(stderr, "bench_rates needs root (it makes a network namespace)\n");
        return 1;
    }
    const std::string ns = "kvbench" + std::to_string(getpid() % 100000);
    if (std::system(("ip netns add " + ns + " && ip netns exec " + ns + " ip link set lo up").c_str()) != 0)
        return Fail("ip netns add");
    // The namespace goes however main ends (its helpers are killed with it).
    struct Cleanup {
        std::string ns;
        ~Cleanup() { (void)!std::system(("ip netns pids " + ns + " | xargs -r kill -9; ip netns del " + ns).c_str()); }
    } cleanup{ns};
    const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int inside = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (home < 0 || inside < 0 || setns(inside, CLONE_NEWNET) != 0)
        return Fail("setns");

    // A process may hold fewer descriptors than the table has sockets, so helper
    // processes hold them: each its own listener and its share of the connections.
    constexpr int kHelpers = 4;
    std::vector<pid_t> helpers;
    int release[2];
    if (pipe(release) != 0)
        return Fail("pipe");
    for (int h = 0; h < kHelpers; ++h) {
        int ready[2];
        if (pipe(ready) != 0)
            return Fail("pipe");
        const pid_t pid = fork();
        if (pid == 0) {
            close(release[1]);
            rlimit files{};
            getrlimit(RLIMIT_NOFILE, &files);
            files.rlim_cur = files.rlim_max;
            setrlimit(RLIMIT_NOFILE, &files);
            const int listener = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(uint16_t(5000 + h));
            addr.sin_addr.s_addr = inet_addr("127.0.0.1");
            if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 4096) != 0)
                _exit(Fail("listen"));
            for (int i = 0; i < kConnections / kHelpers; ++i) {
                const int c = socket(AF_INET, SOCK_STREAM, 0);
                if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
                    _exit(Fail("connect"));
                if (accept(listener, nullptr, nullptr) < 0)
                    _exit(Fail("accept"));
            }
            close(listener); // only the established connections stay
            (void)!write(ready[1], "x", 1);
            char c;
            (void)!read(release[0], &c, 1); // until the benchmark is done
            _exit(0);
        }
        close(ready[1]);
        char c;
        if (pid < 0 || read(ready[0], &c, 1) != 1)
            return Fail("helper");
        close(ready[0]);
        helpers.push_back(pid);
    }

    SystemConnClock clock;
    ConnEngine engine(clock, nullptr);
    engine.options.UDP = false;
    if (!engine.Init()) {
        std::fprintf(stderr, "cannot load %s next to this program\n", kMibAgentModuleName);
        return 1;
    }
    engine.ApplySettings();
    std::printf("rows in the table: %zu\n", engine.List().Count());
    g_engine = &engine;

    kvbench::RatioReporter reporter({{"BM_ReadingRatesOn", "BM_ReadingRatesOff", "", 1.1},
                                     {"BM_ReadingTcpInfoUntaken", "BM_ReadingRatesOff", "", 0}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    g_engine = nullptr;
    close(release[1]);
    for (pid_t pid : helpers)
        waitpid(pid, nullptr, 0);
    setns(home, CLONE_NEWNET);
    return 0;
}
