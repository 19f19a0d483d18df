// How the window shows what routers write in their answers: the MPLS and Back columns
// beside the described seven, hidden until the View menu shows them and kept shown
// from one session to the next; the tool tips of a hop's Hop, MPLS and Back cells,
// and the mark of an unreachable answer in its Loss cell's tip.
#include "tests/tracer/ui/framefixture.h"

#include <QHeaderView>
#include <QHelpEvent>
#include <QToolTip>

namespace kvtest {
namespace {

using namespace kv::tracer;

// Sends the viewport a made-up tool tip event at the middle of a cell and returns the text that
// comes up, or an empty string when no tip appears. Column 0 supplies just the row's vertical
// centre; the horizontal position comes from the header, so the column must be shown and the row
// within the viewport.
std::string TipAt(kv::CHopList* view, int row, int column)
{
    // A tip left from an earlier call would be read as this cell's. QToolTip may take a tip down
    // with a delay, so events are pumped until it has gone.
    QToolTip::hideText();
    EXPECT_TRUE(PumpEventsUntil([] { return !QToolTip::isVisible(); }, 10000));
    const QRect r = view->visualRect(view->Model().index(row, 0));
    const QHeaderView* h = view->header();
    // The section's viewport position takes horizontal scrolling into account, so the point stays
    // right when the list is scrolled sideways.
    const QPoint at(h->sectionViewportPosition(column) + h->sectionSize(column) / 2, r.center().y());
    QHelpEvent e(QEvent::ToolTip, at, view->viewport()->mapToGlobal(at));
    QCoreApplication::sendEvent(view->viewport(), &e);
    const std::string tip = QToolTip::isVisible() ? QToolTip::text().toStdString() : std::string();
    QToolTip::hideText();
    return tip;
}

// Feeds two finished results straight to the tracer's handler, without a socket, then reads cells,
// tips and the message. The window is built three times over one settings file to follow the
// columns from session to session.
TEST_F(FrameTest, TheMplsAndBackColumnsShowWhatTheRoutersWroteOnceAskedFor)
{
    MakeFrame();
    frame->resize(1100, 480);
    kv::CHopList* view = frame->View();
    QHeaderView* h = view->header();
    // The described columns as they were, the new ones after them, hidden (AS while
    // no AS database is open).
    const char* titles[] = {"Hop",         "Host", "Address", "Time ave", "Min/Max", "Loss",
                            "Pkt Rcv/Snd", "MPLS", "Back",    "MTU",      "AS"};
    // An assertion that ends the test, since the loop below indexes titles with the same 11.
    ASSERT_EQ(h->count(), 11);
    for (int c = 0; c < 11; ++c) {
        EXPECT_EQ(view->model()->headerData(c, Qt::Horizontal).toString().toStdString(), titles[c]);
        // Columns 0 to 6 start shown; 7 to 10, which are MPLS, Back, MTU and AS, start hidden.
        EXPECT_EQ(h->isSectionHidden(c), c >= 7) << c;
    }
    frame->Router().UpdateAll();
    for (int id : {ID_VIEW_MPLS, ID_VIEW_BACK, ID_VIEW_MTU}) {
        QAction* a = frame->Action(id);
        ASSERT_NE(a, nullptr);
        EXPECT_TRUE(a->isCheckable());
        EXPECT_FALSE(a->isChecked());
    }
    EXPECT_EQ(frame->Action(ID_VIEW_MPLS)->text(), "&MPLS column");
    EXPECT_EQ(frame->Action(ID_VIEW_BACK)->text(), "&Back column");
    EXPECT_EQ(frame->Action(ID_VIEW_MTU)->text(), "M&TU column");

    // The run number goes into the results as well as the handler calls below, tying them to this
    // trace.
    const uint32_t run = view->Session().BeginTrace(Addr("10.0.0.9"));
    // Hop, address, probe number, time in milliseconds, run, and the same time in microseconds: 4
    // and 4000 must agree.
    kv::TraceResult r1{1, Addr("10.0.0.1"), 0, 4, run, 4000};
    // Expected as 1 hop back, which fits a reply sent with TTL 64: 64 - 64 + 1 = 1. The 253 of the
    // second hop fits a start of 255: 255 - 253 + 1 = 3.
    r1.replyTtl = 64;
    r1.quotedTtl = 1;
    r1.quotedTos = 0xb8;
    r1.extensions.present = true;
    r1.extensions.labelCount = 2;
    // Label, traffic class, bottom-of-stack flag and TTL, in the order the cell prints them as L,
    // TC, S and TTL. The last entry alone has the flag set.
    r1.extensions.labels[0] = {16001, 5, false, 1};
    r1.extensions.labels[1] = {24, 0, true, 1};
    r1.extensions.interfaceCount = 1;
    kv::InterfaceInfo& i = r1.extensions.interfaces[0];
    i.ifIndex = 3;
    i.hasAddress = true;
    i.address = Addr("10.0.0.1");
    // The name is a fixed array, so the copy is bounded by its size and ends with a null
    // character.
    std::snprintf(i.name.data(), i.name.size(), "eth0");
    i.mtu = 1500;
    view->Tracer().OnTraceResult(&r1, run);
    // No extensions are set here, so this row's MPLS cell must stay empty while its Back cell is
    // filled.
    kv::TraceResult r2{2, Addr("10.0.0.2"), 0, 5, run, 5000};
    r2.replyTtl = 253;
    r2.unreachable = kv::Unreachable::Host;
    view->Tracer().OnTraceResult(&r2, run);
    Pump();
    ASSERT_EQ(Rows(), 2);

    ASSERT_TRUE(frame->Router().Execute(ID_VIEW_MPLS));
    ASSERT_TRUE(frame->Router().Execute(ID_VIEW_BACK));
    frame->Router().UpdateAll();
    Pump();
    EXPECT_FALSE(h->isSectionHidden(kv::hopcol::kMplsColumn));
    EXPECT_FALSE(h->isSectionHidden(kv::hopcol::kBackColumn));
    EXPECT_TRUE(frame->Action(ID_VIEW_MPLS)->isChecked());
    EXPECT_TRUE(frame->Action(ID_VIEW_BACK)->isChecked());
    // The comparison is with the text as the cell shows it, so the column is made wide enough for
    // both labels.
    h->resizeSection(kv::hopcol::kMplsColumn, 400);
    EXPECT_EQ(view->ShownCellText(0, kv::hopcol::kMplsColumn).toStdString(),
              "L=16001 TC=5 S=0 TTL=1, L=24 TC=0 S=1 TTL=1");
    EXPECT_EQ(view->ShownCellText(0, kv::hopcol::kBackColumn).toStdString(), "1 (TTL 64)");
    EXPECT_EQ(view->ShownCellText(1, kv::hopcol::kMplsColumn).toStdString(), "");
    EXPECT_EQ(view->ShownCellText(1, kv::hopcol::kBackColumn).toStdString(), "3 (TTL 253)");

    const std::string reply = "Reply TTL 64: 1 hop back\nQuoted probe: TTL 1, TOS 0xb8\n"
                              "MPLS: L=16001 TC=5 S=0 TTL=1, L=24 TC=0 S=1 TTL=1\n"
                              "Interface incoming: eth0 (ifIndex 3) 10.0.0.1 MTU 1500";
    // One string checks three places: the end of the Back tip, the whole Loss tip and the window's
    // message.
    const std::string mark = "Unreachable at hop 2: !H (host unreachable) from 10.0.0.2";
    EXPECT_EQ(TipAt(view, 0, 0), reply);
    EXPECT_EQ(TipAt(view, 0, kv::hopcol::kMplsColumn), reply);
    EXPECT_EQ(TipAt(view, 1, kv::hopcol::kBackColumn), "Reply TTL 253: 3 hops back\n" + mark);
    EXPECT_EQ(TipAt(view, 1, 5), mark) << "the Loss cell tells the mark";
    EXPECT_EQ(TipAt(view, 0, 5), "") << "a Loss cell that fits, without a mark";
    EXPECT_EQ(view->MessageText(), mark);

    // Shown columns stay shown in the next session; hidden again, they stay hidden.
    frame->Router().Execute(ID_APP_EXIT);
    // Read through a store of its own after the exit command, so the value must have been written
    // out. The default of -1 tells a missing key from a stored 0.
    EXPECT_EQ(kv::SettingsStore(m_app).GetInt("View", "MplsColumn", -1), 1);
    frame.reset();
    store.reset();
    MakeFrame();
    EXPECT_FALSE(frame->View()->header()->isSectionHidden(kv::hopcol::kMplsColumn));
    EXPECT_FALSE(frame->View()->header()->isSectionHidden(kv::hopcol::kBackColumn));
    // The command toggles, so on a shown column it hides. MPLS is left alone to prove that the two
    // settings are kept apart.
    ASSERT_TRUE(frame->Router().Execute(ID_VIEW_BACK));
    frame->Router().Execute(ID_APP_EXIT);
    frame.reset();
    store.reset();
    MakeFrame();
    EXPECT_FALSE(frame->View()->header()->isSectionHidden(kv::hopcol::kMplsColumn));
    EXPECT_TRUE(frame->View()->header()->isSectionHidden(kv::hopcol::kBackColumn));
}

// The MTU column: each hop's path MTU once traces probe it, empty for a hop without;
// shown from the View menu and kept shown in the next session.
TEST_F(FrameTest, TheMtuColumnShowsEachHopsPathMtu)
{
    MakeFrame();
    frame->resize(1100, 480);
    kv::CHopList* view = frame->View();
    EXPECT_TRUE(view->header()->isSectionHidden(kv::hopcol::kMtuColumn));
    const uint32_t run = view->Session().BeginTrace(Addr("10.0.0.9"));
    kv::TraceResult r1{1, Addr("10.0.0.1"), 0, 1, run, 1000};
    r1.pathMtu = 1500;
    view->Tracer().OnTraceResult(&r1, run);
    // A lost probe: no address, -1 for the time and no path MTU. It still takes a row, whose MTU
    // cell is empty rather than 0.
    kv::TraceResult lost{2, kv::HostAddress(), 0, -1, run};
    view->Tracer().OnTraceResult(&lost, run);
    kv::TraceResult r3{3, Addr("10.0.0.9"), 0, 2, run, 2000};
    r3.pathMtu = 1300;
    view->Tracer().OnTraceResult(&r3, run);
    Pump();
    ASSERT_EQ(Rows(), 3);
    ASSERT_TRUE(frame->Router().Execute(ID_VIEW_MTU));
    frame->Router().UpdateAll();
    Pump();
    EXPECT_FALSE(view->header()->isSectionHidden(kv::hopcol::kMtuColumn));
    EXPECT_TRUE(frame->Action(ID_VIEW_MTU)->isChecked());
    std::vector<std::string> cells;
    for (int row = 0; row < 3; ++row)
        cells.push_back(view->ShownCellText(row, kv::hopcol::kMtuColumn).toStdString());
    EXPECT_EQ(cells, (std::vector<std::string>{"1500", "", "1300"}));

    frame->Router().Execute(ID_APP_EXIT);
    EXPECT_EQ(kv::SettingsStore(m_app).GetInt("View", "MtuColumn", -1), 1);
    frame.reset();
    store.reset();
    MakeFrame();
    EXPECT_FALSE(frame->View()->header()->isSectionHidden(kv::hopcol::kMtuColumn));
}

} // namespace
} // namespace kvtest
