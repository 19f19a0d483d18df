// How the window shows a hop whose loss does not carry on (its Loss cell's colour and
// tool tip) and the path's loss after a run.
#include "tests/tracer/ui/framefixture.h"

#include <QHeaderView>
#include <QHelpEvent>
#include <QToolTip>

#include <set>
#include <utility>
#include <QImage>

namespace kvtest {
namespace {

TEST_F(FrameTest, RateLimitedHopIsMarkedAndThePathLossShown)
{
    MakeFrame();
    frame->resize(640, 480);
    frame->show();
    kv::RunSession& session = frame->View()->Session();
    frame->Settings().Probes = 10;
    const uint32_t run = session.BeginTrace(Addr("10.0.0.3"));
    EXPECT_EQ(frame->PathLossPaneText(), "");
    // Hop 2's 2 of 10 against hop 3's 10 of 10 is beyond sampling noise.
    const char* answers[] = {"yyyyyyyyyy", "y.y.......", "yyyyyyyyyy"};
    for (int hop = 1; hop <= 3; ++hop)
        for (int p = 0; p < 10; ++p) {
            const bool yes = answers[hop - 1][p] == 'y';
            const std::string address = "10.0.0." + std::to_string(hop);
            kv::TraceResult r{hop, Addr(address.c_str()), p, yes ? 4 : -1, run, yes ? 4000 : -1};
            frame->View()->Tracer().OnTraceResult(&r);
        }
    frame->View()->Tracer().OnTraceResult(nullptr, run);
    Pump();
    ASSERT_EQ(Rows(), 3);
    EXPECT_EQ(frame->View()->LossNotForwardedTip(0), "");
    EXPECT_EQ(frame->View()->LossNotForwardedTip(1),
              "Not forwarded / rate-limited: hop 2 answered 2 of 10 probes, hop 3 answered 10 of 10");
    EXPECT_EQ(frame->View()->LossNotForwardedTip(2), "");
    EXPECT_EQ(frame->PathLossPaneText(), "Path loss to 10.0.0.3: 0% (10/10)");
    // %v in the copy format names the verdict on hop 2's line only.
    frame->View()->Tracer().CopyFormat() = "%o %l%v;";
    frame->View()->selectAll();
    EXPECT_EQ(frame->View()->SelectionText(), "1 0;2 80rate-limited;3 0;");
    frame->View()->clearSelection();

    // Only hop 2's Loss cell is drawn on the colour, and only its Loss cell.
    kv::CHopList* view = frame->View();
    const QImage image = view->viewport()->grab().toImage();
    const QHeaderView* h = view->header();
    auto pixel = [&](int row, int column) {
        const QRect r = view->visualRect(view->Model().index(row, 0));
        return image.pixelColor(h->sectionViewportPosition(column) + 1, r.top() + 1);
    };
    const QColor marked = kv::CHopList::LossNotForwardedColour();
    EXPECT_EQ(pixel(1, 5), marked);
    EXPECT_NE(pixel(0, 5), marked);
    EXPECT_NE(pixel(2, 5), marked);
    EXPECT_NE(pixel(1, 4), marked);
    EXPECT_NE(pixel(1, 6), marked);

    // The next run starts without the last one's path loss.
    session.BeginTrace(Addr("10.0.0.3"));
    EXPECT_EQ(frame->PathLossPaneText(), "");
}

// The tool tips over the hop list: a Loss cell whose loss does not carry on tells
// why, an Address cell of a hop whose path changed lists the changes, a cell cut
// short shows its whole text, and a cell that fits shows none.
TEST_F(FrameTest, HopListToolTipsTellTheVerdictThePathChangesAndCutTexts)
{
    MakeFrame();
    frame->resize(900, 480);
    frame->show();
    kv::CHopList* view = frame->View();
    frame->Settings().Probes = 10;
    const uint32_t run = view->Session().BeginWatch(Addr("10.0.0.3"));
    // Hop 2's 2 of 10 against hop 3's 10 of 10: beyond sampling noise.
    const char* answers[] = {"yyyyyyyyyy", "y.y.......", "yyyyyyyyyy"};
    for (int hop = 1; hop <= 3; ++hop)
        for (int p = 0; p < 10; ++p) {
            const bool yes = answers[hop - 1][p] == 'y';
            const std::string address = "10.0.0." + std::to_string(hop);
            kv::TraceResult r{hop, Addr(address.c_str()), p, yes ? 4 : -1, run, yes ? 4000 : -1};
            view->Tracer().OnTraceResult(&r, run);
        }
    // Round 0: hop 1 answers from another address.
    for (int hop = 1; hop <= 3; ++hop) {
        const std::string address = hop == 1 ? "10.0.0.11" : "10.0.0." + std::to_string(hop);
        kv::TraceResult r{hop, Addr(address.c_str()), 0, 4, run, 4000};
        r.round = 0;
        view->Tracer().OnTraceResult(&r, run);
    }
    Pump();
    ASSERT_EQ(Rows(), 3);
    const std::string verdict = view->LossNotForwardedTip(1);
    const std::string changes = view->PathChangeTip(0);
    ASSERT_FALSE(verdict.empty());
    ASSERT_FALSE(changes.empty());
    view->header()->resizeSection(2, 300);
    view->header()->resizeSection(5, 120);
    struct Case {
        const char* what;
        int row, column;
        int width; // the column's width for the case (0: as it is)
        std::string tip;
    } cases[] = {
        {"loss not carried on", 1, 5, 0, verdict},
        {"a loss that carries on, fitting", 0, 5, 0, ""},
        {"a path change", 0, 2, 0, "10.0.0.11 (was 10.0.0.1)\n\n" + changes},
        {"an address that fits", 2, 2, 0, ""},
        {"an address cut short", 2, 2, 30, "10.0.0.3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.width)
            view->header()->resizeSection(c.column, c.width);
        // Hiding takes a moment: the last case's tip goes first.
        QToolTip::hideText();
        ASSERT_TRUE(WaitFor([] { return !QToolTip::isVisible(); }));
        const QRect row = view->visualRect(view->Model().index(c.row, 0));
        const QHeaderView* h = view->header();
        const QPoint at(h->sectionViewportPosition(c.column) + h->sectionSize(c.column) / 2, row.center().y());
        QHelpEvent e(QEvent::ToolTip, at, view->viewport()->mapToGlobal(at));
        QCoreApplication::sendEvent(view->viewport(), &e);
        EXPECT_EQ((QToolTip::isVisible() ? QToolTip::text() : QString()).toStdString(), c.tip);
    }
    QToolTip::hideText();
}

// A later hop's answer decides whether an earlier hop's loss carries on, so it
// repaints the Loss cells of the hops before it (and only that column of theirs).
TEST_F(FrameTest, ALaterHopsAnswerRepaintsTheLossCellsBeforeIt)
{
    MakeFrame();
    frame->resize(640, 480);
    frame->show();
    kv::CHopList* view = frame->View();
    const uint32_t run = view->Session().BeginTrace(Addr("10.0.0.3"));
    auto answer = [&](int hop, int probe, bool yes) {
        const std::string address = "10.0.0." + std::to_string(hop);
        kv::TraceResult r{hop, Addr(address.c_str()), probe, yes ? 4 : -1, run, yes ? 4000 : -1};
        view->Tracer().OnTraceResult(&r, run);
        Pump();
    };
    frame->Settings().Probes = 10;
    for (int probe = 0; probe < 10; ++probe) {
        answer(1, probe, true);
        answer(2, probe, probe == 0); // 1 of 10
    }
    ASSERT_EQ(view->LossNotForwardedTip(1), "");
    // The cells each answer repaints, as (row, column).
    std::set<std::pair<int, int>> repainted;
    QObject::connect(&view->Model(), &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& from, const QModelIndex& to) {
                         for (int row = from.row(); row <= to.row(); ++row)
                             for (int column = from.column(); column <= to.column(); ++column)
                                 repainted.insert({row, column});
                     });
    for (int probe = 0; probe < 2; ++probe) {
        SCOPED_TRACE(probe == 0 ? "hop 3 added" : "hop 3 changed");
        repainted.clear();
        answer(3, probe, true);
        EXPECT_TRUE(repainted.count({0, 5}));
        EXPECT_TRUE(repainted.count({1, 5}));
        EXPECT_FALSE(repainted.count({1, 4})) << "only the Loss column of an earlier hop";
    }
    for (int probe = 2; probe < 10; ++probe)
        answer(3, probe, true);
    EXPECT_FALSE(view->LossNotForwardedTip(1).empty()) << "1 of 10 against 10 of 10";
}

} // namespace
} // namespace kvtest
