// The tracer window under a flood of worker texts (every datagram a trace ignores is
// one "Ignore ..." text): 200 000 texts reported from a worker thread, then the time
// until the window shows the last one, and the heap the texts hold while they wait.
// The reference is one posted event per text to a receiver that shows each in a
// label, measured in the same run; the ratios are window / reference.
//
//   build/bin/bench_text_flood            (QT_QPA_PLATFORM=offscreen is set by default)
#include "bench/ratioreporter.h"
#include "common/platform/privatemessage.h"
#include "common/platform/settingsstore.h"
#include "tests/support/fakehostlookup.h"
#include "tracer/ui/frame.h"

#include <QApplication>
#include <QFile>
#include <QLabel>

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr int kTexts = 200000;

std::string Text(int i) { return "Ignore id " + std::to_string(30000 + i % 30000) + " != 4660"; }

double HeapInUse() { return double(mallinfo2().uordblks); }

struct Window {
    std::string app = "HoplarkBench" + std::to_string(getpid());
    kv::SettingsStore store{app};
    kvtest::FakeHostLookup lookups;
    kv::TracerSession tracer{&lookups};
    std::unique_ptr<kv::CFrame> frame;
    Window()
    {
        frame = std::make_unique<kv::CFrame>(store, tracer, "/tmp/" + app + ".txt");
        if (!frame->Create())
            std::abort();
        frame->show();
        QCoreApplication::processEvents();
    }
    ~Window()
    {
        frame.reset();
        QFile::remove(QString::fromStdString(store.FileName()));
    }
};

void BM_WindowTexts(benchmark::State& state)
{
    Window w;
    const std::string last = Text(kTexts - 1);
    double held = 0;
    for (auto _ : state) {
        const double before = HeapInUse();
        std::thread worker([&] {
            for (int i = 0; i < kTexts; ++i)
                w.frame->View()->Tracer().OnMessage(Text(i).c_str());
        });
        worker.join();
        held = HeapInUse() - before;
        while (w.frame->MessagePaneText().toStdString() != last)
            QCoreApplication::processEvents();
    }
    state.counters["held_bytes"] = held;
}
BENCHMARK(BM_WindowTexts)->Unit(benchmark::kMillisecond)->Iterations(3);

// One event per text, each shown as it comes.
class Receiver : public QLabel {
public:
    bool event(QEvent* e) override
    {
        if (int(e->type()) == kv::msg::WM_PROBE_TEXT) {
            const auto* text = static_cast<const std::string*>(static_cast<kv::PrivateMessage*>(e)->Payload().get());
            setText(QString::fromStdString(*text));
            return true;
        }
        return QLabel::event(e);
    }
};

void BM_ReferenceEventPerText(benchmark::State& state)
{
    Receiver r;
    r.show();
    const QString last = QString::fromStdString(Text(kTexts - 1));
    double held = 0;
    for (auto _ : state) {
        const double before = HeapInUse();
        std::thread worker([&] {
            for (int i = 0; i < kTexts; ++i)
                kv::PostPrivateMessage(&r, kv::msg::WM_PROBE_TEXT, 0, 0, std::make_shared<std::string>(Text(i)));
        });
        worker.join();
        held = HeapInUse() - before;
        while (r.text() != last)
            QCoreApplication::processEvents();
    }
    state.counters["held_bytes"] = held;
}
BENCHMARK(BM_ReferenceEventPerText)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    kvbench::RatioReporter reporter({
        {"BM_WindowTexts/iterations:3", "BM_ReferenceEventPerText/iterations:3", "", 0},
        {"BM_WindowTexts/iterations:3", "BM_ReferenceEventPerText/iterations:3", "held_bytes", 0},
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
