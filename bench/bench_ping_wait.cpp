// How much CPU a ping costs while it waits: 5 echo requests with a 1000 ms timeout
// towards an address that never answers, inside a network namespace made here.
// Reported as the CPU time's share of the wall time, for the engine's ping and for a
// reference wait that reads the non-blocking socket over and over until the
// deadline, measured in the same run; "ratio" is engine share / reference share.
//
// Run as root: build/bin/bench_ping_wait
#include "common/platform/tick.h"
#include "tracer/engine/icmpsocket.h"
#include "tracer/engine/probeengine.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

constexpr int kProbes = 5;
constexpr int kTimeoutMs = 1000;
const char* const kSilent = "198.18.77.2"; // sent, never answered

std::string g_namespace;
double g_referenceShare = 0;

bool Sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A namespace with loopback and a link whose far end takes nothing sent to it.
bool MakeNamespace()
{
    g_namespace = "kvbench" + std::to_string(getpid() % 100000);
    const std::string e = "ip netns exec " + g_namespace + " ";
    return Sh("ip netns add " + g_namespace) && Sh(e + "ip link set lo up") &&
           Sh(e + "ip link add silent0 type veth peer name silent1") &&
           Sh(e + "ip addr add 198.18.77.1/24 dev silent0") && Sh(e + "ip link set silent0 up") &&
           Sh(e + "ip link set silent1 up") &&
           // A fixed neighbour entry: requests leave at once and land nowhere.
           Sh(e + "ip neigh add 198.18.77.2 lladdr 02:00:00:00:77:02 dev silent0");
}

void DropNamespace()
{
    if (!g_namespace.empty())
        Sh("ip netns del " + g_namespace);
}

bool EnterNamespace()
{
    const int fd = open(("/var/run/netns/" + g_namespace).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

double ThreadCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class QuietEngine : public kv::ProbeEngine {
public:
    int results = 0, ends = 0;
    std::string message;

protected:
    void OnTraceResult(const kv::TraceResult*) override {}
    void OnPingResult(const kv::PingResult* r) override { (r ? results : ends) += 1; }
    void OnMessage(const char* text) override { message = text; }
};

kv::HostAddress Silent() { return kv::HostAddress(inet_addr(kSilent)); }

// Runs body on a thread inside the namespace; returns its CPU share of wall time.
template <class Body>
double MeasureShare(benchmark::State& state, Body body)
{
    double share = 0;
    std::string error;
    std::thread t([&] {
        if (!EnterNamespace()) {
            error = "cannot enter the namespace";
            return;
        }
        const double cpu0 = ThreadCpuSeconds();
        const auto wall0 = std::chrono::steady_clock::now();
        error = body();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        share = (ThreadCpuSeconds() - cpu0) / wall;
    });
    t.join();
    if (!error.empty())
        state.SkipWithError(error.c_str());
    return share;
}

// The reference: the reply wait that reads the non-blocking socket again at once
// until its deadline.
void BM_SpinningWaitReference(benchmark::State& state)
{
    for (auto _ : state) {
        g_referenceShare = MeasureShare(state, [] {
            kv::IcmpSocket s;
            if (s.Open() != 0 || s.SetNonBlocking() != 0)
                return std::string("no ICMP socket");
            uint8_t packet[kv::icmp::kPacketBufferSize];
            uint8_t buffer[kv::icmp::kReceiveBufferSize];
            kv::Fill(packet, 32, s.Identifier());
            uint32_t sequence = 0;
            for (int probe = 0; probe < kProbes; ++probe) {
                kv::Stamp(packet, 32, sequence, kv::TickCount());
                int error = 0;
                s.SendTo(packet, 32, Silent(), error);
                const uint32_t sent = kv::TickCount();
                while (kv::TickCount() - sent < uint32_t(kTimeoutMs))
                    benchmark::DoNotOptimize(s.Receive(buffer, sizeof buffer, error));
            }
            return std::string();
        });
        state.counters["cpu_share_%"] = g_referenceShare * 100;
    }
}

void BM_EnginePing(benchmark::State& state)
{
    for (auto _ : state) {
        QuietEngine engine;
        const double share = MeasureShare(state, [&engine] {
            engine.Settings().Probes = kProbes;
            engine.Settings().Timeout = kTimeoutMs;
            engine.PrepareRun(Silent(), kv::ModePing);
            const int result = engine.RunPing();
            engine.CloseSocket();
            if (result != 0 || engine.results != kProbes || engine.ends != 1)
                return "ping failed: " + engine.message;
            return std::string();
        });
        state.counters["cpu_share_%"] = share * 100;
        if (g_referenceShare > 0)
            state.counters["ratio"] = share / g_referenceShare;
    }
}

BENCHMARK(BM_SpinningWaitReference)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EnginePing)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (geteuid() != 0 || !MakeNamespace()) {
        std::fprintf(stderr, "bench_ping_wait needs root to make its network namespace\n");
        DropNamespace();
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    DropNamespace();
    return 0;
}
