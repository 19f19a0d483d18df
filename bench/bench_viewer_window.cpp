// The Portlume window at 40 000 rows from the in-memory row source: a timer cycle
// without changes against the engine-only cycle, toggling TCP off and on, and
// painting one screenful against a stock tree view of the same size; one keystroke
// in the filter box and timer cycles with a sort on, against the plain timer cycle;
// the heap a window of 40 000 rows holds, without and with a filter and a sort.
//
//   build/bin/bench_viewer_window            (QT_QPA_PLATFORM=offscreen is set by default)
#include "common/platform/settingsstore.h"
#include "tests/support/fakehostlookup.h"
#include "viewer/engine/connengine.h"
#include "tests/support/viewer/memoryagent.h"
#include "viewer/resources/viewerids.h"
#include "viewer/ui/viewerframe.h"

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QStandardItemModel>
#include <QTreeView>

#include <arpa/inet.h>
#include <malloc.h>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <unistd.h>

namespace {

constexpr int kRows = 40000;
constexpr int kUdpRows = 4000;

// 36 000 TCP connections from 200 clients to a few server ports, 4 000 UDP sockets.
void FillTable(kv::MemoryAgent& agent)
{
    agent.tcp.clear();
    agent.udp.clear();
    for (int i = 0; i < kRows - kUdpRows; ++i) {
        const uint32_t local = htonl(0x0A000001u);
        const uint32_t remote = htonl(0x0A010000u + uint32_t(i % 200));
        agent.tcp.push_back({5, local, uint32_t(8000 + i % 4), remote, uint32_t(10000 + i / 4)});
    }
    for (int i = 0; i < kUdpRows; ++i)
        agent.udp.push_back({htonl(0x0A000001u), uint32_t(20000 + i)});
}

struct Window {
    kv::ManualConnClock clock{1000000};
    kv::MemoryAgent agent;
    kvtest::FakeHostLookup lookups;
    std::string app = "PortlumeBench" + std::to_string(getpid());
    kv::SettingsStore store{app};
    std::unique_ptr<kv::ConnSession> session; // outlives the window
    std::unique_ptr<kv::CViewerFrame> frame;

    Window()
    {
        FillTable(agent);
        store.WriteString("Option", "LogFile", "/dev/null");
        kv::ViewerEnv env;
        env.clock = &clock;
        env.agent = &agent;
        env.lookup = &lookups;
        session = std::make_unique<kv::ConnSession>(env);
        frame = std::make_unique<kv::CViewerFrame>(*session, store);
        if (!frame->Create())
            std::abort();
        frame->resize(800, 600);
        frame->show();
        QCoreApplication::processEvents();
    }
    ~Window()
    {
        frame.reset();
        QFile::remove(QString::fromStdString(store.FileName()));
    }
};

// The one window of the benchmarks; it goes before the application does.
std::unique_ptr<Window>& WindowSlot()
{
    static std::unique_ptr<Window> w;
    return w;
}

Window& TheWindow()
{
    if (!WindowSlot())
        WindowSlot() = std::make_unique<Window>();
    return *WindowSlot();
}

void BM_EngineCycle(benchmark::State& state)
{
    kv::ManualConnClock clock{1000000};
    kv::MemoryAgent agent;
    FillTable(agent);
    kv::ConnEngine engine(clock, nullptr);
    engine.Init(agent);
    engine.ApplySettings();
    for (auto _ : state)
        engine.UpdateTable(false);
    state.counters["rows"] = double(engine.List().Count());
}
BENCHMARK(BM_EngineCycle)->Unit(benchmark::kMillisecond);

void BM_WindowCycle(benchmark::State& state)
{
    Window& w = TheWindow();
    for (auto _ : state) {
        w.frame->View().UpdateTable(false);
        QCoreApplication::processEvents(); // the repaint the cycle asked for
    }
    state.counters["rows"] = double(w.frame->View().Model().rowCount());
}
BENCHMARK(BM_WindowCycle)->Unit(benchmark::kMillisecond);

// The heap a new window of kRows rows holds (malloc's bytes in use, mapped chunks
// included): as it opens, with a free-text filter that every row passes, with a sort
// on as well, and with both off again.
double HeapBytes()
{
    const struct mallinfo2 m = mallinfo2();
    return double(m.uordblks + m.hblkhd);
}
std::map<std::string, double>& HeapFigures()
{
    static std::map<std::string, double> figures;
    return figures;
}
void BM_WindowHeap(benchmark::State& state)
{
    for (auto _ : state) {
        const double before = HeapBytes();
        auto w = std::make_unique<Window>();
        QLineEdit* box = w->frame->FilterBox();
        std::map<std::string, double>& f = HeapFigures();
        f["plain"] = HeapBytes() - before;
        box->setText(QStringLiteral("10."));
        QCoreApplication::processEvents();
        f["filter"] = HeapBytes() - before;
        w->frame->View().SetSort({kv::COL_REMOTE, kv::ConnSortOrder::Ascending});
        QCoreApplication::processEvents();
        f["sorted"] = HeapBytes() - before;
        box->clear();
        w->frame->View().SetSort({});
        QCoreApplication::processEvents();
        f["off"] = HeapBytes() - before;
        state.counters["rows"] = double(w->frame->View().Model().rowCount());
    }
}
BENCHMARK(BM_WindowHeap)->Unit(benchmark::kMillisecond)->Iterations(1);

// One keystroke in the filter box, from the text change to the repainted view: a
// digit typed, then taken back, on a free-text filter that every row is tested
// against ("10.1.0.1" holds 10.1.0.1, 10.1.0.10 .. 10.1.0.199; "10.1.0.17" fewer).
void BM_WindowFilterKeystroke(benchmark::State& state)
{
    Window& w = TheWindow();
    QLineEdit* box = w.frame->FilterBox();
    box->setText(QStringLiteral("10.1.0.1"));
    QCoreApplication::processEvents();
    bool typed = false;
    for (auto _ : state) {
        if (typed)
            box->backspace();
        else
            box->insert(QStringLiteral("7"));
        typed = !typed;
        QCoreApplication::processEvents();
    }
    state.counters["rows_shown"] = double(w.frame->View().Model().rowCount());
    box->clear();
    QCoreApplication::processEvents();
}
BENCHMARK(BM_WindowFilterKeystroke)->Unit(benchmark::kMillisecond);

// Timer cycles, sorted by the remote address or not: without changes, and with 400
// TCP connections changing state in every cycle (their rows move in a sorted list).
void WindowCycles(benchmark::State& state, bool sorted, bool churn)
{
    Window& w = TheWindow();
    kv::CConnView& view = w.frame->View();
    view.SetSort(sorted ? kv::ConnSort{kv::COL_REMOTE, kv::ConnSortOrder::Ascending} : kv::ConnSort{});
    QCoreApplication::processEvents();
    uint32_t flip = 0;
    for (auto _ : state) {
        if (churn) {
            state.PauseTiming();
            flip ^= 1;
            for (size_t i = 0; i < w.agent.tcp.size(); i += w.agent.tcp.size() / 400)
                w.agent.tcp[i].state = flip ? 8 : 5;
            state.ResumeTiming();
        }
        view.UpdateTable(false);
        QCoreApplication::processEvents();
    }
    for (kv::KernelTcpRow& row : w.agent.tcp)
        row.state = 5;
    view.UpdateTable(true);
    view.SetSort({});
    QCoreApplication::processEvents();
}
void BM_WindowCycleUnsorted(benchmark::State& state) { WindowCycles(state, false, false); }
void BM_WindowCycleSorted(benchmark::State& state) { WindowCycles(state, true, false); }
void BM_WindowChurnCycleUnsorted(benchmark::State& state) { WindowCycles(state, false, true); }
void BM_WindowChurnCycleSorted(benchmark::State& state) { WindowCycles(state, true, true); }
BENCHMARK(BM_WindowCycleUnsorted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowCycleSorted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowChurnCycleUnsorted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowChurnCycleSorted)->Unit(benchmark::kMillisecond);

void BM_WindowToggleTcpOffOn(benchmark::State& state)
{
    Window& w = TheWindow();
    for (auto _ : state) {
        w.frame->Router().Execute(kv::viewer::ID_TCP);
        QCoreApplication::processEvents();
        w.frame->Router().Execute(kv::viewer::ID_TCP);
        QCoreApplication::processEvents();
    }
    state.counters["rows"] = double(w.frame->View().Model().rowCount());
}
BENCHMARK(BM_WindowToggleTcpOffOn)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same with every row selected first: the selection moves with its rows.
void BM_WindowToggleTcpOffOnAllSelected(benchmark::State& state)
{
    Window& w = TheWindow();
    for (auto _ : state) {
        state.PauseTiming();
        w.frame->View().selectAll();
        QCoreApplication::processEvents();
        state.ResumeTiming();
        w.frame->Router().Execute(kv::viewer::ID_TCP);
        QCoreApplication::processEvents();
        w.frame->Router().Execute(kv::viewer::ID_TCP);
        QCoreApplication::processEvents();
    }
    w.frame->View().clearSelection();
    state.counters["rows"] = double(w.frame->View().Model().rowCount());
}
BENCHMARK(BM_WindowToggleTcpOffOnAllSelected)->Unit(benchmark::kMillisecond)->Iterations(5);

void PaintInto(QWidget* viewport, QImage& image)
{
    image.fill(Qt::white);
    QPainter p(&image);
    viewport->render(&p);
}

void BM_WindowPaintScreenful(benchmark::State& state)
{
    Window& w = TheWindow();
    kv::CConnView& view = w.frame->View();
    view.scrollTo(view.Model().index(kRows / 2, 0), QAbstractItemView::PositionAtTop);
    QCoreApplication::processEvents();
    QImage image(view.viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state)
        PaintInto(view.viewport(), image);
    state.counters["rows_visible"] =
        double(view.viewport()->height() / std::max(1, view.visualRect(view.Model().index(0, 0)).height()));
}
BENCHMARK(BM_WindowPaintScreenful)->Unit(benchmark::kMillisecond);

// Reference: a stock tree view with the same rows as plain strings, same size.
struct StockTree {
    QStandardItemModel model{0, 6};
    QTreeView tree;
};
std::unique_ptr<StockTree>& StockTreeSlot()
{
    static std::unique_ptr<StockTree> t;
    return t;
}

void BM_StockTreePaintScreenful(benchmark::State& state)
{
    if (!StockTreeSlot()) {
        StockTreeSlot() = std::make_unique<StockTree>();
        QStandardItemModel& model = StockTreeSlot()->model;
        QTreeView& tree = StockTreeSlot()->tree;
        for (int i = 0; i < kRows; ++i) {
            QList<QStandardItem*> row;
            for (const char* t : {"TCP", "10.0.0.1", "8000", "10.1.0.7", "10123", "ESTABLISHED"})
                row.append(new QStandardItem(QString::fromLatin1(t)));
            model.appendRow(row);
        }
        tree.setModel(&model);
        tree.setRootIsDecorated(false);
        tree.setUniformRowHeights(true);
        tree.resize(TheWindow().frame->View().size());
        tree.show();
        tree.scrollTo(model.index(kRows / 2, 0), QAbstractItemView::PositionAtTop);
        QCoreApplication::processEvents();
    }
    QTreeView& tree = StockTreeSlot()->tree;
    QImage image(tree.viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state)
        PaintInto(tree.viewport(), image);
}
BENCHMARK(BM_StockTreePaintScreenful)->Unit(benchmark::kMillisecond);

// One lookup answer in a window of N rows, each from an address of its own (so N
// lookups wait in turn), with a lookup service that answers at once: the answer's
// "#" line, the names stored in the records that hold the address, their rows redrawn.
struct LookupWindow {
    kv::ManualConnClock clock{1000000};
    kv::MemoryAgent agent;
    kvtest::FakeHostLookup lookups;
    std::string app;
    std::unique_ptr<kv::SettingsStore> store;
    std::unique_ptr<kv::ConnSession> session; // outlives the window
    std::unique_ptr<kv::CViewerFrame> frame;
    explicit LookupWindow(int rows)
    {
        app = "PortlumeBenchLookup" + std::to_string(getpid()) + "_" + std::to_string(rows);
        store = std::make_unique<kv::SettingsStore>(app);
        store->WriteString("Option", "LogFile", "/dev/null");
        for (int i = 0; i < rows; ++i)
            agent.tcp.push_back({5, htonl(0x0A000001u), 8000, htonl(0x0B000000u + uint32_t(i)), 10000});
        kv::ViewerEnv env;
        env.clock = &clock;
        env.agent = &agent;
        env.lookup = &lookups;
        session = std::make_unique<kv::ConnSession>(env);
        frame = std::make_unique<kv::CViewerFrame>(*session, *store);
        if (!frame->Create())
            std::abort();
        frame->resize(800, 600);
        frame->show();
        QCoreApplication::processEvents();
    }
    ~LookupWindow()
    {
        frame.reset();
        QFile::remove(QString::fromStdString(store->FileName()));
    }
    void AnswerOne()
    {
        if (lookups.Outstanding().empty())
            return;
        lookups.Succeed(lookups.Outstanding().front(), "host.example");
        QCoreApplication::processEvents();
    }
};

void BM_LookupAnswer(benchmark::State& state)
{
    LookupWindow w(int(state.range(0)));
    for (int i = 0; i < 50; ++i) // the first answers name the shared local address
        w.AnswerOne();
    for (auto _ : state)
        w.AnswerOne();
    state.counters["rows"] = double(w.frame->View().Model().rowCount());
}
BENCHMARK(BM_LookupAnswer)->Arg(4000)->Arg(40000)->Unit(benchmark::kMicrosecond)->Iterations(3000);

// Prints the runs as usual, then the ratios against the references of this run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            m_ms[r.benchmark_name()] = r.GetAdjustedRealTime(); // in the run's unit (ms)
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        auto get = [&](const char* n) { return m_ms.count(n) ? m_ms[n] : 0.0; };
        const double engine = get("BM_EngineCycle"), window = get("BM_WindowCycle");
        const double toggle = get("BM_WindowToggleTcpOffOn/iterations:5");
        const double toggleSelected = get("BM_WindowToggleTcpOffOnAllSelected/iterations:5");
        const double paint = get("BM_WindowPaintScreenful"), stock = get("BM_StockTreePaintScreenful");
        const double answer4k = get("BM_LookupAnswer/4000/iterations:3000");
        const double answer40k = get("BM_LookupAnswer/40000/iterations:3000");
        std::printf("\none lookup answer at 40 000 rows / at 4 000 rows: %.2f (target <= 1.2)\n",
                    answer4k > 0 ? answer40k / answer4k : 0.0);
        std::printf("\nwindow timer cycle / engine-only cycle at %d rows: %.2f (target <= 1.5)\n", kRows,
                    engine > 0 ? window / engine : 0.0);
        std::printf("toggle TCP off and on at %d rows: %.1f ms, with every row selected %.1f ms (target < 1000 ms)\n",
                    kRows, toggle, toggleSelected);
        std::printf("paint one screenful: %.2f ms (target < 10 ms); / stock tree view: %.2f\n", paint,
                    stock > 0 ? paint / stock : 0.0);
        const double keystroke = get("BM_WindowFilterKeystroke");
        const double unsorted = get("BM_WindowCycleUnsorted"), sorted = get("BM_WindowCycleSorted");
        const double churnUnsorted = get("BM_WindowChurnCycleUnsorted");
        const double churnSorted = get("BM_WindowChurnCycleSorted");
        std::printf("one filter keystroke / one timer cycle with no change at %d rows: %.2f (target <= 1.0)\n", kRows,
                    window > 0 ? keystroke / window : 0.0);
        std::printf("timer cycle sorted / unsorted at %d rows: %.2f with no change, %.2f with 400 state changes "
                    "(target <= 1.3)\n",
                    kRows, unsorted > 0 ? sorted / unsorted : 0.0,
                    churnUnsorted > 0 ? churnSorted / churnUnsorted : 0.0);
        std::map<std::string, double>& heap = HeapFigures();
        if (!heap.empty()) {
            auto mb = [&](const char* k) { return heap[k] / 1e6; };
            std::printf("heap of a window at %d rows: %.1f MB (%.0f bytes a row); with a filter on %.1f MB, and "
                        "sorted %.1f MB; both off again %.1f MB\n",
                        kRows, mb("plain"), heap["plain"] / kRows, mb("filter"), mb("sorted"), mb("off"));
        }
    }

private:
    std::map<std::string, double> m_ms;
};

} // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The widgets go while the application still exists.
    StockTreeSlot().reset();
    WindowSlot().reset();
    benchmark::Shutdown();
    return 0;
}
