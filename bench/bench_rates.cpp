// The cost of the rates at scale: one reading of a namespace made here holding
// 20 000 established loopback connections (40 000 sockets), with the rate columns
// (Send/s, Recv/s) on against the same reading with no figure column. With the
// rates on, the reading's own TCP dumps ask for each socket's tcp_info (no dump is
// added), every row gets its rates since the last reading, and the two columns'
// cells are written. The kernel's share (filling tcp_info, the larger messages)
// stays: the rest is ours. Needs root.
#include "bench/netnsload.h"
#include "ratioreporter.h"

#include "viewer/engine/conncolumns.h"
#include "viewer/engine/connengine.h"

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

} // namespace

BENCHMARK(BM_ReadingRatesOff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadingRatesOn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadingTcpInfoUntaken)->Unit(benchmark::kMillisecond);

// The readings, inside the namespace and beside its load.
static int Run()
{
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
    return 0;
}

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (geteuid() != 0) {
        std::fprintf(stderr, "bench_rates needs root (it makes a network namespace)\n");
        return 1;
    }
    try {
        kvbench::Namespace ns("kvbench");
        ns.Enter(); // the load and the readings live there
        kvbench::Load load(kConnections, 1);
        return Run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_rates: %s\n", e.what());
        return 1;
    }
}
