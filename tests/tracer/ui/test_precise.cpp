// The window's precise times: the View menu toggle, what it does to the cells and the
// copy, the width of the Time column, and that the choice is stored and comes back.
#include "common/window/reportlist.h"
#include "tests/tracer/ui/framefixture.h"
#include "tracer/engine/copyformat.h"
#include "tracer/resources/resource.h"

#include <QAction>
#include <QHeaderView>

namespace kvtest {
namespace {

using namespace kv::tracer;

void FeedUs(kv::CFrame& frame, int hop, const char* address, int probe, int64_t us)
{
    kv::TraceResult r{hop, Addr(address), probe, us < 0 ? -1 : int32_t(us / 1000), 0, us};
    frame.View()->Tracer().OnTraceResult(&r);
}

TEST_F(FrameTest, PreciseTimesToggleCellsCopyAndStoredChoice)
{
    MakeFrame();
    QAction* toggle = frame->Action(ID_VIEW_PRECISE);
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(toggle->text(), "P&recise times");
    EXPECT_TRUE(toggle->isCheckable());
    FeedUs(*frame, 1, "10.0.0.1", 0, 6);
    FeedUs(*frame, 1, "10.0.0.1", 1, 22);
    FeedUs(*frame, 1, "10.0.0.1", 2, 14);
    FeedUs(*frame, 2, "10.0.0.2", 0, 40400);
    FeedUs(*frame, 2, "10.0.0.2", 1, 40600);
    FeedUs(*frame, 3, "10.0.0.3", 0, -1);
    Pump();
    ASSERT_EQ(Rows(), 3);
    frame->View()->Tracer().CopyFormat() = kv::kDefaultCopyFormat;
    frame->View()->selectAll();

    struct View {
        bool precise;
        std::vector<std::string> cells; // Time ave and Min/Max of each row
        std::string copy;
    };
    const View views[] = {
        {false,
         {"0", "0/0", "40", "40/40", "", ""},
         "1: [10.0.0.1] Time=0ms (0/0) Loss=0% (3/3)\n2: [10.0.0.2] Time=40ms (40/40) Loss=0% (2/2)\n"
         "3: [10.0.0.3] Time=-1ms (-1/-1) Loss=100% (0/1)\n"},
        {true,
         {"0.014 \u00b10.007", "0.006/0.022", "40.5 \u00b10.100", "40.4/40.6", "", ""},
         "1: [10.0.0.1] Time=0.014ms (0.006/0.022) Jitter=0.007ms Loss=0% (3/3)\n"
         "2: [10.0.0.2] Time=40.5ms (40.4/40.6) Jitter=0.100ms Loss=0% (2/2)\n"
         "3: [10.0.0.3] Time=-1ms (-1/-1) Jitter=-1ms Loss=100% (0/1)\n"},
        {false, {"0", "0/0", "40", "40/40", "", ""}, ""},
    };
    for (const View& v : views) {
        if (v.precise != frame->View()->PreciseTimes()) {
            ASSERT_TRUE(frame->Router().Execute(ID_VIEW_PRECISE));
        }
        std::vector<std::string> cells;
        for (int row = 0; row < 3; ++row) {
            cells.push_back(Cell(row, 3));
            cells.push_back(Cell(row, 4));
        }
        EXPECT_EQ(cells, v.cells) << v.precise;
        if (!v.copy.empty()) {
            EXPECT_EQ(frame->View()->SelectionText(), v.copy) << v.precise;
        }
    }

    // Stored on close in a section of its own, and shown again by the next window.
    ASSERT_TRUE(frame->Router().Execute(ID_VIEW_PRECISE));
    frame->Router().Execute(ID_APP_EXIT);
    {
        kv::SettingsStore reread(m_app);
        EXPECT_EQ(reread.GetInt("View", "PreciseTimes", -1), 1);
    }
    frame.reset();
    store.reset();
    MakeFrame();
    EXPECT_TRUE(frame->View()->PreciseTimes());
}

} // namespace
} // namespace kvtest

namespace kvtest {
namespace {

// The average with its jitter is wider than whole milliseconds: a column too narrow
// for it is widened when precise times come on (also at start), a wider one is kept.
TEST_F(FrameTest, PreciseTimesWidenATimeColumnTooNarrowForThem)
{
    struct Case {
        int storedWidth;
        bool widened;
    };
    for (const Case c : {Case{70, true}, Case{160, false}}) {
        store = std::make_unique<kv::SettingsStore>(m_app);
        store->WriteString("Columns", "HopList", "40,200,100," + std::to_string(c.storedWidth) + ",90,50,80");
        store->WriteInt("View", "PreciseTimes", 1);
        MakeFrame();
        FeedUs(*frame, 1, "10.0.0.1", 0, 6);
        FeedUs(*frame, 1, "10.0.0.1", 1, 22222);
        Pump();
        kv::CHopList* view = frame->View();
        const int width = view->header()->sectionSize(3);
        const QString text = QString::fromStdString(Cell(0, 3));
        EXPECT_EQ(width > c.storedWidth, c.widened) << c.storedWidth;
        bool cut = true;
        kv::FitCellText(view->fontMetrics(), text, width - 8, &cut);
        EXPECT_FALSE(cut) << text.toStdString() << " in " << width;
        frame.reset();
        store.reset();
    }
}

// Precise times widen Time only while they are shown, with room from Host, so every
// column still fits a 640-pixel window; turned off, the usual widths come back, and
// the settings keep the usual widths whichever way the window closes. A width the
// user drags stands.
TEST_F(FrameTest, PreciseTimesWidenTimeOnlyWhileTheyAreShown)
{
    MakeFrame();
    kv::CHopList* view = frame->View();
    QHeaderView* h = view->header();
    const auto widths = [h] {
        std::vector<int> w;
        for (int c = 0; c < 6; ++c) // the last column fills the rest
            w.push_back(h->sectionSize(c));
        return w;
    };
    const std::vector<int> usual{40, 200, 100, 70, 90, 50};
    ASSERT_EQ(widths(), usual);
    ASSERT_TRUE(frame->Router().Execute(ID_VIEW_PRECISE));
    Pump();
    const int wanted = view->fontMetrics().horizontalAdvance(QString::fromUtf8("0.000 \u00b10.000")) + 12;
    ASSERT_GT(wanted, 70);
    EXPECT_EQ(h->sectionSize(3), wanted);
    EXPECT_EQ(h->sectionSize(1), 200 - (wanted - 70)) << "Host gave the room";
    EXPECT_LE(h->sectionViewportPosition(6) + 80, view->viewport()->width()) << "Pkt Rcv/Snd stays in the window";
    ASSERT_TRUE(frame->Router().Execute(ID_VIEW_PRECISE));
    Pump();
    EXPECT_EQ(widths(), usual);

    // Closed while they are shown: the usual widths are kept.
    ASSERT_TRUE(frame->Router().Execute(ID_VIEW_PRECISE));
    Pump();
    EXPECT_TRUE(frame->close());
    EXPECT_EQ(store->GetString("Columns", "HopList", "").rfind("40,200,100,70,90,50,", 0), 0u)
        << store->GetString("Columns", "HopList", "");
    frame.reset();
    MakeFrame();
    view = frame->View();
    h = view->header();
    EXPECT_EQ(h->sectionSize(3), wanted) << "shown again at the start";

    // The user drags Time wider while precise times are shown: that width stays.
    h->resizeSection(3, 150);
    ASSERT_TRUE(frame->Router().Execute(ID_VIEW_PRECISE));
    Pump();
    EXPECT_EQ(h->sectionSize(3), 150);
    EXPECT_EQ(h->sectionSize(1), 200);
}

} // namespace
} // namespace kvtest
