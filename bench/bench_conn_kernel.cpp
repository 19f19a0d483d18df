// One update cycle through the agent module over a real table: a namespace made
// here holding 20 000 established loopback connections (40 000 sockets), measured
// against a bare netlink dump of the same table and against `ss -tan`. Needs root.
#include "ratioreporter.h"

#include "viewer/agent/kerneltables.h"
#include "viewer/engine/connengine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace kv;

namespace {

// Each connection keeps both its ends open in this process, so the count costs two descriptors
// apiece. All clients dial the same address and port, so each needs its own ephemeral source port;
// a count above the kernel's local port range makes connect fail.
constexpr int kConnections = 20000;

// Borrowed pointer to the engine on main's stack, since a benchmark function receives only its
// State. It is set once the table has been filled and is valid only while the benchmarks run.
ConnEngine* g_engine = nullptr;

void BM_UpdateTableThroughAgent(benchmark::State& state)
{
    for (auto _ : state)
        g_engine->UpdateTable(false);
    state.counters["rows"] = double(g_engine->List().Count());
}

void BM_BareNetlinkDump(benchmark::State& state)
{
    NetlinkTableSource netlink;
    std::vector<KernelTcpRow> rows;
    for (auto _ : state) {
        netlink.ReadTcp(rows);
        benchmark::DoNotOptimize(rows.data());
    }
    state.counters["rows"] = double(rows.size());
}

// The time includes starting a shell and ss itself. The child inherits this thread's network
// namespace, so it lists the same sockets.
void BM_SsTan(benchmark::State& state)
{
    for (auto _ : state) {
        if (std::system("ss -tan >/dev/null") != 0)
            state.SkipWithError("ss failed");
    }
}

int Fail(const char* what)
{
    std::perror(what);
    return 1;
}

} // namespace

BENCHMARK(BM_UpdateTableThroughAgent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareNetlinkDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SsTan)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (geteuid() != 0) {
        std::fprintf(stderr, "bench_conn_kernel needs root (it makes a network namespace)\n");
        return 1;
    }
    // The remainder keeps the name short and still varies by process: pid 1234567 gives
    // kvbench34567.
    const std::string ns = "kvbench" + std::to_string(getpid() % 100000);
    if (std::system(("ip netns add " + ns + " && ip netns exec " + ns + " ip link set lo up").c_str()) != 0)
        return Fail("ip netns add");
    // Must be opened before setns, because afterwards this path refers to the new namespace.
    const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int inside = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (home < 0 || inside < 0 || setns(inside, CLONE_NEWNET) != 0)
        return Fail("setns");

    // 2 * 20000 + 1000 = 41000: both ends of each connection, with room for the listener,
    // libraries and netlink sockets.
    rlimit files{kConnections * 2 + 1000, kConnections * 2 + 1000};
    if (setrlimit(RLIMIT_NOFILE, &files) != 0)
        return Fail("setrlimit");
    std::vector<int> fds;
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(5000);
    addr.sin_addr.s_addr = inet_addr("127.0.0.1");
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 4096) != 0)
        return Fail("listen");
    // One thread can play both sides: the kernel completes the handshake into the listen queue, so
    // connect returns before accept is called.
    for (int i = 0; i < kConnections; ++i) {
        const int c = socket(AF_INET, SOCK_STREAM, 0);
        if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return Fail("connect");
        const int a = accept(listener, nullptr, nullptr);
        if (a < 0)
            return Fail("accept");
        fds.push_back(c);
        fds.push_back(a);
    }

    SystemConnClock clock;
    ConnEngine engine(clock, nullptr);
    // Leaves the engine with TCP alone, to match ReadTcp and ss -t.
    engine.options.UDP = false;
    if (!engine.Init()) {
        std::fprintf(stderr, "cannot load %s next to this program\n", kMibAgentModuleName);
        return 1;
    }
    engine.ApplySettings();
    std::printf("rows in the table: %zu\n", engine.List().Count());
    g_engine = &engine;

    kvbench::RatioReporter reporter({
        {"BM_UpdateTableThroughAgent", "BM_BareNetlinkDump", "", 2.0},
        {"BM_UpdateTableThroughAgent", "BM_SsTan", "", 1.0},
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    g_engine = nullptr;
    for (int fd : fds)
        close(fd);
    close(listener);
    // Closing the descriptors and stepping back out comes before the delete, which removes only
    // the name; the namespace lives until its last reference, here the open descriptor, goes at
    // exit.
    setns(home, CLONE_NEWNET);
    std::system(("ip netns del " + ns).c_str());
    return 0;
}
