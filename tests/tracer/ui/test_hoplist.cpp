// The hop list: cell texts, Copy through the copy format, clicks and double clicks,
// the context menu, name lookups and their three outcomes, scrolling, and results of
// an older run.
#include "tests/tracer/ui/framefixture.h"
#include "tracer/engine/copyformat.h"
#include "tracer/ui/hoplist.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QImage>
#include <QMenu>
#include <QScrollBar>
#include <QTimer>

namespace kvtest {
namespace {

using namespace kv::tracer;

TEST(HopCells, TextsOfEveryColumn)
{
    kv::HopRecord full(3, Addr("10.1.2.3"), 3);
    full.AddProbe(0, 10);
    full.AddProbe(1, -1);
    full.AddProbe(2, 30);
    full.hostName = "r&d.test";
    kv::HopRecord timedOut(5, 0, 3);
    timedOut.AddProbe(0, -1);
    kv::HopRecord ping(-1, Addr("10.0.0.7"), 3);
    ping.AddProbe(0, 0);

    const struct {
        const char* name;
        const kv::HopRecord& record;
        std::vector<std::string> cells;
    } cases[] = {
        {"answered hop", full, {"3", "r&d.test", "10.1.2.3", "20", "10/30", "33%", "2/3"}},
        {"only timed out", timedOut, {"5", "", "0.0.0.0", "", "", "100%", "0/1"}},
        {"ping row, 0 ms", ping, {"", "", "10.0.0.7", "0", "0/0", "0%", "1/1"}},
    };
    for (const auto& c : cases) {
        for (int col = 0; col < 7; ++col)
            EXPECT_EQ(kv::CellText(c.record, col), c.cells[size_t(col)]) << c.name << " column " << col;
        EXPECT_EQ(kv::CellText(c.record, 7), "") << c.name;
        EXPECT_EQ(kv::CellText(c.record, -1), "") << c.name;
    }
    // Where every value is known, a column's copy keys give its cell text.
    for (int col = 0; col < kv::hopcol::kCount; ++col)
        EXPECT_EQ(kv::ExpandCopyFormat(kv::hopcol::At(col).copyKeys, full), kv::CellText(full, col)) << col;
}

class HopListTest : public FrameTest {
protected:
    void SetUp() override
    {
        FrameTest::SetUp();
        MakeFrame();
    }
    kv::CHopList* View() { return frame->View(); }
    void Select(std::initializer_list<int> rows)
    {
        View()->clearSelection();
        for (int r : rows)
            View()->selectionModel()->select(View()->Model().index(r, 0),
                                             QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    void Click(int row, bool twice = false)
    {
        const QPoint p = RowRect(row).center();
        QTest::mouseClick(View()->viewport(), Qt::LeftButton, {}, p);
        if (twice)
            QTest::mouseDClick(View()->viewport(), Qt::LeftButton, {}, p);
        Pump();
    }
    // Completes the lookup that is outstanding now.
    uintptr_t Outstanding() const { return lookups.Outstanding().empty() ? 0 : lookups.Outstanding().front(); }
};

TEST_F(HopListTest, CopyExpandsTheFormatForSelectedRowsInRowOrder)
{
    TraceResult(1, "10.0.0.1", 0, 5);
    TraceResult(2, nullptr, 0, -1);
    TraceResult(3, "10.0.0.3", 0, 7);
    PingResult("10.0.0.4", 0, 3); // a ping record can share the list in the tests
    Pump();
    ASSERT_EQ(Rows(), 4);
    Select({2, 0, 1});
    View()->Tracer().CopyFormat() = kv::kDefaultCopyFormat;
    View()->OnCopy();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "1: [10.0.0.1] Time=5ms (5/5) Loss=0% (1/1)\n"
                                                                  "2: [0.0.0.0] Time=-1ms (-1/-1) Loss=100% (0/1)\n"
                                                                  "3: [10.0.0.3] Time=7ms (7/7) Loss=0% (1/1)\n");

    const struct {
        const char* format;
        std::string text;
    } cases[] = {
        {"", ""}, {"%o|", "-1|"}, {"%q%O\\t%", "%q%Ot%"}, {"\\", "\\"}, {"a&b %h", "a&b "},
    };
    Select({3});
    for (const auto& c : cases) {
        View()->Tracer().CopyFormat() = c.format;
        QGuiApplication::clipboard()->setText("x");
        View()->OnCopy();
        EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), c.text) << c.format;
    }
    View()->clearSelection();
    frame->Router().UpdateAll();
    EXPECT_FALSE(frame->Router().IsEnabled(ID_EDIT_COPY));
    EXPECT_FALSE(frame->Action(ID_EDIT_COPY)->isEnabled());
}

TEST_F(HopListTest, ClicksPutTheRowsDestinationIntoTheBox)
{
    TraceResult(1, "10.0.0.1", 0, 5); // gets a name
    TraceResult(2, "10.0.0.2", 0, 5); // its lookup fails
    TraceResult(3, nullptr, 0, -1);   // no address, no name
    TraceResult(4, "10.0.0.4", 0, 5); // not looked up yet
    Pump();
    ASSERT_EQ(Rows(), 4);
    View()->Stop(); // starts the queued lookups
    ASSERT_NE(Outstanding(), 0u);
    lookups.Succeed(Outstanding(), "one.test");
    Pump();
    lookups.Fail(Outstanding(), 2);
    Pump();
    EXPECT_EQ(Cell(0, 1), "one.test");
    EXPECT_EQ(Cell(1, 1), "");

    const struct {
        int row;
        std::string box;
    } cases[] = {{0, "one.test"}, {1, "10.0.0.2"}, {2, "unchanged"}, {3, "10.0.0.4"}};
    for (const auto& c : cases) {
        frame->SetDestination("unchanged");
        View()->setFocus();
        Click(c.row);
        EXPECT_EQ(BoxText(), c.box) << "row " << c.row;
        if (c.box != "unchanged") {
            EXPECT_TRUE(Edit()->hasFocus()) << "row " << c.row;
            EXPECT_EQ(Edit()->selectedText().toStdString(), c.box) << "row " << c.row;
        }
        EXPECT_FALSE(Running());
    }
    // A click below the last row does nothing.
    frame->SetDestination("unchanged");
    QTest::mouseClick(View()->viewport(), Qt::LeftButton, {}, QPoint(50, View()->viewport()->height() - 3));
    Pump();
    EXPECT_EQ(BoxText(), "unchanged");
}

TEST_F(HopListTest, DoubleClickPingsOnlyWhenIdle)
{
    TraceResult(1, "10.0.0.1", 0, 5);
    TraceResult(2, "10.0.0.2", 0, 5);
    Pump();
    Click(1, true);
    EXPECT_EQ(BoxText(), "10.0.0.2");
    ASSERT_TRUE(WaitFor([this] { return Running(); }));
    EXPECT_EQ(Pane1(), "PING");
    // The ping reused the row of its address and kept the others.
    EXPECT_EQ(Rows(), 2);
    EXPECT_EQ(Cell(1, 6), "0/0");
    EXPECT_EQ(Cell(1, 0), "2");

    Click(0, true); // running: fills the box, starts nothing
    EXPECT_EQ(BoxText(), "10.0.0.1");
    EXPECT_EQ(Pane1(), "PING");
    EXPECT_EQ(Rows(), 2);
    const kv::HostAddress other(Addr("10.0.0.77"));
    View()->Trace(other); // refused while running: the list and the state text stay
    View()->Ping(other);
    EXPECT_EQ(Rows(), 2);
    EXPECT_EQ(Pane1(), "PING");
    StopBlockedRun();

    // A ping to a new address clears the list.
    frame->SetDestination("10.0.0.99");
    frame->Router().Execute(ID_PING);
    EXPECT_EQ(Rows(), 0);
    ASSERT_TRUE(WaitFor([this] { return Running(); }));
    StopBlockedRun();
}

// A named hop of an IPv6 trace: its name would resolve to IPv4 (Prefer IPv6 is off),
// but a double click pings the hop where it answered from, over IPv6.
TEST_F(HopListTest, DoubleClickPingsTheHopShownInItsOwnFamily)
{
    names["r1.v6.test"] = Addr("10.0.0.1");
    kv::TraceResult r{1, Ip6("2001:db8:1::1"), 0, 3};
    View()->Tracer().OnTraceResult(&r);
    Pump();
    View()->Stop(); // the lookups start
    ASSERT_EQ(lookups.Outstanding().size(), 1u);
    lookups.Succeed(Outstanding(), "r1.v6.test");
    Pump();
    ASSERT_EQ(Cell(0, 1), "r1.v6.test");
    const int resolvesBefore = resolves;
    Click(0, true);
    EXPECT_EQ(BoxText(), "r1.v6.test");
    ASSERT_TRUE(WaitFor([this] { return Running(); }));
    EXPECT_EQ(Pane0(), "Destination: 2001:db8:1::1");
    EXPECT_EQ(resolves, resolvesBefore) << "the hop's own address, not the name's";
    EXPECT_EQ(Rows(), 1) << "the ping collects on the hop's row";
    EXPECT_EQ(frame->Bar()->Entries(), std::vector<std::string>{"r1.v6.test"});
    StopBlockedRun();

    // Typed or chosen by hand, the same name is resolved as always.
    frame->Router().UpdateAll();
    ASSERT_TRUE(frame->Router().Execute(ID_PING));
    ASSERT_TRUE(WaitFor([this] { return Running(); }));
    EXPECT_EQ(Pane0(), "Destination: 10.0.0.1");
    StopBlockedRun();
}

TEST_F(HopListTest, LookupOutcomes)
{
    TraceResult(1, "10.0.0.1", 0, 5);
    TraceResult(2, "10.0.0.1", 0, 6); // shares the address of hop 1
    TraceResult(3, "10.0.0.3", 0, 5);
    Pump();
    // Lookups wait for the end of the run (or a stop).
    EXPECT_TRUE(lookups.Starts().empty());
    frame->View()->Tracer().OnTraceResult(nullptr);
    Pump();
    EXPECT_EQ(Pane1(), "DONE");
    ASSERT_EQ(lookups.Starts().size(), 1u);
    EXPECT_EQ(lookups.Last().address, Addr("10.0.0.1"));

    lookups.Succeed(Outstanding(), "gw.test");
    Pump();
    EXPECT_EQ(Cell(0, 1), "gw.test");
    EXPECT_EQ(Cell(1, 1), "");              // only the first record with the address is named
    ASSERT_EQ(lookups.Starts().size(), 2u); // the next lookup started by itself
    lookups.Fail(Outstanding(), 2);
    Pump();
    EXPECT_EQ(Cell(2, 1), "");
    EXPECT_TRUE(View()->Session().Table().FindByAddress(Addr("10.0.0.3"))->resolved);

    // A second answer for a lookup already answered changes no row.
    const QString pane = Pane0();
    lookups.AnswerAnyway(lookups.Starts().front().handle, 0, "again.test");
    Pump();
    EXPECT_EQ(Cell(0, 1), "gw.test");
    EXPECT_EQ(Cell(1, 1), "");
    EXPECT_EQ(Pane0(), pane);

    // A hop that first timed out gets the address of its first answer, then keeps it.
    TraceResult(5, nullptr, 0, -1);
    Pump();
    EXPECT_EQ(Cell(3, 2), "0.0.0.0");
    const size_t queued = View()->Session().Resolver()->PendingCount();
    TraceResult(5, "10.0.0.5", 1, 9);
    TraceResult(5, "10.0.0.55", 2, 9);
    Pump();
    EXPECT_EQ(Rows(), 4);
    EXPECT_EQ(Cell(3, 2), "10.0.0.5");
    EXPECT_EQ(Cell(3, 6), "2/3");
    EXPECT_EQ(View()->Session().Resolver()->PendingCount(), queued + 1);

    // A name found earlier comes from the cache at once.
    TraceResult(6, "10.0.0.1", 0, 5);
    Pump();
    EXPECT_EQ(Cell(4, 1), "gw.test");
}

TEST_F(HopListTest, ResultsOfAnOlderRunAreDropped)
{
    TraceResult(1, "10.0.0.1", 0, 5);
    Pump();
    ASSERT_EQ(Rows(), 1);
    // Still queued from the last run when the next trace starts: dropped.
    TraceResult(2, "10.0.0.2", 0, 5);
    View()->Tracer().OnMessage("old text");
    View()->Tracer().OnTraceResult(nullptr);
    StartBlockedTrace("10.0.0.50");
    Pump();
    EXPECT_EQ(Rows(), 0);
    EXPECT_EQ(Pane1(), "TRACE");
    EXPECT_EQ(Pane0(), "Destination: 10.0.0.50");
    StopBlockedRun();
}

TEST_F(HopListTest, NewRowsScrollIntoViewOnlyWithoutSelection)
{
    for (int hop = 1; hop <= 60; ++hop)
        TraceResult(hop, "10.0.0.1", 0, 1);
    Pump();
    QScrollBar* bar = View()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());

    View()->scrollToTop();
    Select({0});
    for (int hop = 61; hop <= 80; ++hop)
        TraceResult(hop, "10.0.0.1", 0, 1);
    Pump();
    EXPECT_EQ(Rows(), 80);
    EXPECT_EQ(bar->value(), 0);
}

TEST_F(HopListTest, RowsAreDrawnInTheirSelectionColours)
{
    TraceResult(1, "10.0.0.1", 0, 5);
    TraceResult(2, "10.0.0.2", 0, 5);
    Pump();
    Select({1});
    View()->viewport()->repaint();
    const QImage shot = View()->viewport()->grab().toImage();
    const QPalette pal = View()->palette();
    // A point inside the Host column's margin, clear of any text.
    auto at = [&](int row) {
        return shot.pixelColor(QPoint(View()->header()->sectionPosition(1) + 1, RowRect(row).center().y()));
    };
    EXPECT_EQ(at(0), pal.color(QPalette::Active, QPalette::Base));
    EXPECT_EQ(at(1), pal.color(QPalette::Active, QPalette::Highlight));
}

// Each cell's text is drawn where its column's alignment puts it: the gaps left and
// right of the inked pixels within the cell tell right, left and centred apart.
TEST_F(HopListTest, CellsAreDrawnWithTheirColumnsAlignment)
{
    TraceResult(3, "10.1.2.3", 0, 10);
    TraceResult(3, "10.1.2.3", 1, 30);
    Pump();
    ASSERT_EQ(Rows(), 1);
    View()->Session().Table().begin()->hostName = "r.test";
    View()->clearSelection();
    View()->setCurrentIndex({});
    View()->viewport()->repaint();
    const QImage shot = View()->viewport()->grab().toImage();
    const QColor base = View()->palette().color(QPalette::Active, QPalette::Base);
    const QRect row = RowRect(0);
    const struct {
        int column;
        const char* expected; // "right", "left" or "centre"
    } cases[] = {{0, "right"}, {1, "left"}, {2, "left"}, {3, "right"}, {4, "centre"}, {5, "right"}, {6, "centre"}};
    for (const auto& c : cases) {
        const QHeaderView* h = View()->header();
        const int x0 = h->sectionViewportPosition(c.column) + 4;
        const int x1 = x0 + h->sectionSize(c.column) - 8; // the text rectangle, as drawn
        int first = -1, last = -1;
        for (int x = x0; x < x1; ++x)
            for (int y = row.top(); y <= row.bottom(); ++y)
                if (shot.pixelColor(x, y) != base) {
                    if (first < 0)
                        first = x;
                    last = x;
                    break;
                }
        ASSERT_GE(first, 0) << "column " << c.column << " shows no text";
        const int left = first - x0, right = x1 - 1 - last;
        const std::string got = std::abs(left - right) <= 3 ? "centre" : left < right ? "left" : "right";
        EXPECT_EQ(got, c.expected) << "column " << c.column << " gaps " << left << "/" << right;
    }
}

TEST_F(HopListTest, ContextMenuOnlyOnARow)
{
    TraceResult(1, "10.0.0.1", 0, 5);
    Pump();
    View()->Tracer().CopyFormat() = "%i";
    int menus = 0;
    QString items;
    auto closeMenu = [&] {
        if (auto* m = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            ++menus;
            for (QAction* a : m->actions())
                items += a->text();
            m->actions().front()->trigger();
            m->close();
        }
    };
    auto rightClick = [&](QPoint p) {
        // Fires inside the menu's own loop when a menu opens, else right after.
        bool fired = false;
        QTimer::singleShot(0, [&] {
            closeMenu();
            fired = true;
        });
        QContextMenuEvent e(QContextMenuEvent::Mouse, p, View()->viewport()->mapToGlobal(p));
        QCoreApplication::sendEvent(View()->viewport(), &e);
        ASSERT_TRUE(WaitFor([&] { return fired; }));
    };
    Select({0});
    rightClick(QPoint(20, View()->viewport()->height() - 3));
    EXPECT_EQ(menus, 0);
    QGuiApplication::clipboard()->setText("x");
    rightClick(RowRect(0).center());
    EXPECT_EQ(menus, 1);
    EXPECT_EQ(items, "&Copy");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "10.0.0.1");
}

} // namespace
} // namespace kvtest
