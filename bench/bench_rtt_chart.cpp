// The round-trip chart at 32 hops of 3600 samples each (an hour of one-second rounds):
// one paint of every hop as small multiples, and of one hop alone. The reference,
// measured in the same run, draws the same panels with a polyline through every
// sample, as a chart without per-column folding would; the ratios are chart / reference.
//
//   build-rel/bin/bench_rtt_chart         (QT_QPA_PLATFORM=offscreen is set by default)
#include "bench/ratioreporter.h"
#include "tracer/engine/runsession.h"
#include "tracer/ui/rttchart.h"

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kHops = 32, kSamples = 3600;
const QSize kSize(760, 200);

// A session holding kHops hops of kSamples probes: a slow wave with some noise and a
// loss every 97th probe.
struct Fixture {
    kv::RunSession session{nullptr, nullptr};
    std::vector<const kv::HopRecord*> records;
    Fixture()
    {
        const uint32_t run = session.BeginTrace();
        for (int hop = 1; hop <= kHops; ++hop) {
            const std::string address = "198.18.7." + std::to_string(hop);
            for (int p = 0; p < kSamples; ++p) {
                const bool lost = p % 97 == hop;
                const int64_t us =
                    lost ? -1 : 1000 * hop + int64_t(800 * std::sin(p / 60.0)) + int64_t((p * 7919) % 500);
                session.OnTrace(
                    kv::TraceResult{hop, inet_addr(address.c_str()), p, lost ? -1 : int32_t(us / 1000), run, us},
                    kSamples);
            }
        }
        for (const kv::HopRecord& r : session.Table())
            records.push_back(&r);
    }
};

Fixture& Shared()
{
    static Fixture f;
    return f;
}

void Paint(benchmark::State& state, std::vector<const kv::HopRecord*> shown)
{
    Fixture& f = Shared();
    kv::CRttChart chart(f.session);
    chart.resize(kSize);
    chart.ShowRecords(std::move(shown));
    QImage image(kSize, QImage::Format_RGB32);
    for (auto _ : state) {
        chart.render(&image);
        benchmark::DoNotOptimize(image.constBits());
    }
}

void BM_ChartEveryHop(benchmark::State& state) { Paint(state, {}); }
void BM_ChartOneHop(benchmark::State& state) { Paint(state, {Shared().records.back()}); }

// The same grid of panels, each with a polyline through all of its hop's samples.
void BM_ReferencePolylineEveryHop(benchmark::State& state)
{
    Fixture& f = Shared();
    QImage image(kSize, QImage::Format_RGB32);
    const int columns = 8, rows = kHops / columns;
    const double top = 40000;
    for (auto _ : state) {
        QPainter p(&image);
        p.fillRect(image.rect(), Qt::white);
        p.setPen(kv::CRttChart::LineColour());
        for (int i = 0; i < kHops; ++i) {
            const QRect panel(kSize.width() * (i % columns) / columns, kSize.height() * (i / columns) / rows,
                              kSize.width() / columns - 2, kSize.height() / rows - 2);
            const kv::ChartSeries s = kv::SeriesOf(f.session, *f.records[size_t(i)]);
            QPolygon line;
            line.reserve(int(s.rttUs.size()));
            for (size_t k = 0; k < s.rttUs.size(); ++k)
                if (s.rttUs[k] >= 0)
                    line << QPoint(panel.left() + int(k * size_t(panel.width()) / s.rttUs.size()),
                                   panel.bottom() - int(double(s.rttUs[k]) / top * panel.height()));
            p.drawPolyline(line);
        }
        p.end();
        benchmark::DoNotOptimize(image.constBits());
    }
}

BENCHMARK(BM_ChartEveryHop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChartOneHop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferencePolylineEveryHop)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    kvbench::RatioReporter reporter({
        {"BM_ChartEveryHop", "BM_ReferencePolylineEveryHop", "", 1.0},
        {"BM_ChartOneHop", "BM_ReferencePolylineEveryHop", "", 0},
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
