// One update cycle of the connection engine over rows from memory, without change
// and with 5 % churn, at 1 000 to 100 000 rows; the cost per row should stay flat.
#include "ratioreporter.h"

#include "viewer/engine/connengine.h"
#include "tests/support/viewer/memoryagent.h"

#include <arpa/inet.h>
#include <malloc.h>

#include <memory>

using namespace kv;

namespace {

// Distinct connections: local 10.x.y.z:port to a few servers.
std::vector<KernelTcpRow> Rows(int count, int salt)
{
    std::vector<KernelTcpRow> rows;
    rows.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        const uint32_t local = htonl(0x0A000000u | uint32_t(i / 50000) << 16 | uint32_t(salt));
        const uint32_t remote = htonl(0xC0A80000u | uint32_t(i % 7));
        rows.push_back({5, local, uint32_t(1024 + i % 50000), remote, uint32_t(80 + i % 3)});
    }
    return rows;
}

struct Setup {
    ManualConnClock clock{1700000000};
    MemoryAgent agent;
    ConnEngine engine{clock, nullptr};
    explicit Setup(int count)
    {
        engine.Init(agent);
        engine.options.UDP = false;
        engine.options.SecNew = engine.options.SecSta = engine.options.SecDel = 0;
        agent.tcp = Rows(count, 1);
        engine.ApplySettings();
    }
};

void BM_CycleNoChange(benchmark::State& state)
{
    const int n = int(state.range(0));
    Setup s(n);
    for (auto _ : state) {
        s.clock.Advance(1);
        s.engine.UpdateTable(false);
    }
    state.counters["sec_per_row"] =
        benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}

void BM_CycleChurn5(benchmark::State& state)
{
    const int n = int(state.range(0));
    Setup s(n);
    // Two tables that differ in 5 % of their rows; alternating them makes every
    // cycle see 5 % new rows and 5 % vanished ones (the deleted records of the
    // cycle before expire, since SecDel is 0 and the clock moves a second).
    std::vector<KernelTcpRow> a = s.agent.tcp, b = a;
    const std::vector<KernelTcpRow> fresh = Rows(n / 20, 2);
    for (size_t i = 0; i < fresh.size(); ++i)
        b[i * 20] = fresh[i];
    bool flip = false;
    for (auto _ : state) {
        state.PauseTiming();
        s.agent.tcp = flip ? a : b;
        flip = !flip;
        s.clock.Advance(1);
        state.ResumeTiming();
        s.engine.UpdateTable(false);
    }
    state.counters["sec_per_row"] =
        benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_MemoryPerRecord(benchmark::State& state)
{
    const int n = int(state.range(0));
    double bytes = 0;
    for (auto _ : state) {
        auto clock = std::make_unique<ManualConnClock>();
        auto engine = std::make_unique<ConnEngine>(*clock, nullptr);
        const size_t before = mallinfo2().uordblks;
        const std::vector<KernelTcpRow> rows = Rows(n, 1);
        const size_t rowsBytes = mallinfo2().uordblks - before;
        engine->List().BeginSnapshot(true);
        for (const KernelTcpRow& r : rows)
            engine->List().MergeTcp(KeyOf(r), r.state);
        engine->List().Sweep(true);
        bytes = double(mallinfo2().uordblks - before - rowsBytes) / n;
    }
    state.counters["bytes_per_record"] = bytes;
}

// The memory a reader holds per row once a table is shown, from the in-process agent
// (the local reader: the rows it reads are the kernel's, not counted) and from a
// source read ahead of the cycle as another host's is (the rows it fetches are the
// host's, not counted either).
class MemoryRemote : public RemoteTableSource {
public:
    explicit MemoryRemote(const std::vector<KernelTcpRow>& rows) : m_rows(rows) {}
    std::string Label() const override { return "host memory"; }

protected:
    bool FetchRows(KernelRows rows, std::string&) override
    {
        if (TableOf(rows) == KernelTable::Tcp)
            *std::get<std::vector<KernelTcpRow>*>(rows) = m_rows;
        return true;
    }

private:
    const std::vector<KernelTcpRow>& m_rows;
};

// Heap in use, large blocks (mapped apart from the heap) included: which way a
// block of a large table goes depends on what was freed before.
size_t InUse()
{
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

void BM_ReaderBytesPerRowLocal(benchmark::State& state)
{
    const int n = int(state.range(0));
    double bytes = 0;
    for (auto _ : state) {
        auto agent = std::make_unique<MemoryAgent>();
        agent->tcp = Rows(n, 1);
        auto clock = std::make_unique<ManualConnClock>();
        const size_t before = InUse();
        auto engine = std::make_unique<ConnEngine>(*clock, nullptr);
        engine->options.Resolve = false;
        engine->Init(*agent);
        engine->ApplySettings();
        engine->UpdateTable(false);
        bytes = double(InUse() - before) / n;
    }
    state.counters["bytes_per_row"] = bytes;
}

void BM_ReaderBytesPerRowRemote(benchmark::State& state)
{
    const int n = int(state.range(0));
    double bytes = 0;
    for (auto _ : state) {
        std::vector<KernelTcpRow> host;
        for (const KernelTcpRow& r : Rows(n, 1))
            host.push_back(KernelTcpRow{r.state, r.localAddr, r.localPort, r.remoteAddr, r.remotePort});
        auto clock = std::make_unique<ManualConnClock>();
        const size_t before = InUse();
        auto source = std::make_unique<MemoryRemote>(host);
        auto engine = std::make_unique<ConnEngine>(*clock, nullptr);
        engine->options.Resolve = false;
        engine->Init(*source);
        source->Fetch(true, true);
        engine->ApplySettings();
        source->Fetch(true, true);
        engine->UpdateTable(false);
        bytes = double(InUse() - before) / n;
        state.counters["rows_kept_by_source"] = double(source->HeldRows());
    }
    state.counters["bytes_per_row"] = bytes;
}

} // namespace

BENCHMARK(BM_ReaderBytesPerRowLocal)->Arg(40000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderBytesPerRowRemote)->Arg(40000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CycleNoChange)->Arg(1000)->Arg(10000)->Arg(40000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CycleChurn5)->Arg(1000)->Arg(10000)->Arg(40000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoryPerRecord)->Arg(40000)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    kvbench::RatioReporter reporter({
        {"BM_CycleNoChange/100000", "BM_CycleNoChange/1000", "sec_per_row", 1.5},
        {"BM_CycleNoChange/40000", "BM_CycleNoChange/1000", "sec_per_row", 0},
        {"BM_CycleChurn5/100000", "BM_CycleChurn5/1000", "sec_per_row", 1.5},
        {"BM_CycleChurn5/40000", "BM_CycleChurn5/1000", "sec_per_row", 0},
        {"BM_ReaderBytesPerRowRemote/40000/iterations:1", "BM_ReaderBytesPerRowLocal/40000/iterations:1",
         "bytes_per_row", 1.0},
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
