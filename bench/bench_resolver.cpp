// The name resolver under the viewer's worst load: every row of a 40 000-connection
// table asks for a name in one update cycle, and most are still queued. Reported as
// the ratio to a reference measured in the same run: putting the same addresses into
// a hash set, the least any "already queued?" check can cost.
#include "common/nameresolver.h"

#include <benchmark/benchmark.h>

#include <QObject>

#include <cstdio>
#include <map>
#include <string>
#include <unordered_set>

namespace {

constexpr int kRows = 40000;

// Starts every lookup and never finishes one, so the queue only grows.
class SilentLookup : public kv::HostLookupService {
public:
    uintptr_t Start(QObject*, const kv::HostAddress&, kv::HostAnswerHandler) override { return ++m_last; }
    void Cancel(uintptr_t) override {}

private:
    uintptr_t m_last = 0;
};

uint32_t Address(int i)
{
    return 0x0A000000u + uint32_t(i); // 10.0.0.0 + i, order does not matter here
}

// Two update cycles: the first queues every address, the second finds each queued.
void BM_ResolverTwoCycles(benchmark::State& state)
{
    for (auto _ : state) {
        SilentLookup lookups;
        QObject window;
        kv::NameResolver resolver(
            &window, [](const kv::HostAnswer&) {}, true, lookups);
        std::string name;
        for (int cycle = 0; cycle < 2; ++cycle)
            for (int i = 0; i < kRows; ++i)
                benchmark::DoNotOptimize(resolver.Lookup(Address(i), name));
        benchmark::DoNotOptimize(resolver.PendingCount());
    }
}
BENCHMARK(BM_ResolverTwoCycles)->Unit(benchmark::kMillisecond);

void BM_ReferenceHashSetTwoCycles(benchmark::State& state)
{
    for (auto _ : state) {
        std::unordered_set<uint32_t> queued;
        for (int cycle = 0; cycle < 2; ++cycle)
            for (int i = 0; i < kRows; ++i)
                benchmark::DoNotOptimize(queued.insert(Address(i)).second);
        benchmark::DoNotOptimize(queued.size());
    }
}
BENCHMARK(BM_ReferenceHashSetTwoCycles)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            m_time[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const double ref = m_time["BM_ReferenceHashSetTwoCycles"];
        if (ref > 0)
            std::printf("resolver / hash-set reference: %.2f\n", m_time["BM_ResolverTwoCycles"] / ref);
    }

private:
    std::map<std::string, double> m_time;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
