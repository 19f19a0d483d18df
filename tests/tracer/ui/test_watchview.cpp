// The Watch in the window: Alt+W (or -w on the command line) traces, then the rounds
// update the rows until Stop, and a hop that answers from another address shows it
// on its row, in its tool tip and in the status text.
#include "tests/tracer/ui/framefixture.h"
#include "tracer/app/app.h"

#include <QHeaderView>
#include <QImage>
#include <QPushButton>
#include <QToolTip>

namespace kvtest {
namespace {

using namespace kv::tracer;

TEST_F(FrameTest, WatchFollowsTheRoundsAndShowsAPathChangeOnItsRow)
{
    MakeFrame();
    frame->Settings().Probes = 1;
    // Hop 1 answers the trace and round 0 from 198.18.1.1, later rounds from
    // 198.18.7.1; hop 2 is the destination. A wait that finds nothing due (the pause
    // between rounds) passes the closed gate only as the test lets it.
    auto idle = std::make_shared<WaitGate>();
    auto hop1 = std::make_shared<std::atomic<int>>(0);
    frame->View()->Tracer().SetSocketFactory([idle, hop1] {
        return std::make_unique<ScriptedSocket>(idle, [hop1](ScriptedSocket& s, const Sent& p) {
            if (p.ttl == 1)
                s.At(1, IcmpError(11, Ip((*hop1)++ < 2 ? "198.18.1.1" : "198.18.7.1"), p.identifier, p.sequence));
            else
                s.At(2, EchoReply(kScriptDestination, p.identifier, p.sendTime, p.sequence));
        });
    });
    frame->SetDestination("198.18.9.9");
    QTest::keyClick(Edit(), Qt::Key_W, Qt::AltModifier);
    ASSERT_TRUE(WaitFor([&] { return Pane1() == "WATCH" && Rows() == 2 && Cell(1, 6) == "2/2"; })) << Cell(1, 6);
    EXPECT_EQ(Cell(0, 2), "198.18.1.1");
    EXPECT_TRUE(frame->View()->PathChangeTip(0).empty());
    EXPECT_FALSE(frame->Router().IsEnabled(ID_WATCH)) << "no second run while one goes";

    // Round 1 comes once the pause before it has passed.
    ASSERT_TRUE(WaitFor([&] {
        idle->OfferOnePass([] { return false; });
        return Cell(0, 2) == "198.18.7.1 (was 198.18.1.1)";
    }));
    // The round's results go out together, hop by hop: the destination's may still be
    // on its way when hop 1's has shown (no further pass is offered, so no round 2).
    ASSERT_TRUE(WaitFor([&] { return Cell(1, 6) == "3/3"; })) << Cell(1, 6);
    EXPECT_EQ(Cell(0, 6), "3/3");
    EXPECT_EQ(Cell(1, 6), "3/3");
    EXPECT_EQ(Cell(1, 2), "198.18.9.9") << "only the hop that changed";
    const std::string tip = frame->View()->PathChangeTip(0);
    EXPECT_EQ(tip.rfind("Path changes of hop 1:\nPath change at hop 1, ", 0), 0u) << tip;
    EXPECT_EQ(tip.substr(tip.size() - std::string(": 198.18.1.1 \u2192 198.18.7.1").size()),
              ": 198.18.1.1 \u2192 198.18.7.1")
        << tip;
    EXPECT_EQ(Pane0().toStdString(), tip.substr(tip.find('\n') + 1)) << "the status text tells the change";

    // Too wide for the column: the cell keeps both addresses' ends, and its tool tip
    // starts with the whole text.
    bool cut = false;
    const QString shown = frame->View()->ShownCellText(0, 2, &cut);
    EXPECT_TRUE(cut);
    EXPECT_TRUE(shown.startsWith("198.18.") && shown.contains("...") && shown.endsWith(".1)")) << shown.toStdString();
    {
        const QRect cell = frame->View()->visualRect(frame->View()->Model().index(0, 2));
        QHelpEvent help(QEvent::ToolTip, cell.center(), frame->View()->viewport()->mapToGlobal(cell.center()));
        QCoreApplication::sendEvent(frame->View()->viewport(), &help);
        EXPECT_EQ(QToolTip::text().toStdString(), "198.18.7.1 (was 198.18.1.1)\n\n" + tip);
        QToolTip::hideText();
    }
    // The status text too, in a narrow window, and its tool tip has it whole.
    frame->resize(480, frame->height());
    Pump();
    const QString status = frame->MessagePaneShown();
    EXPECT_TRUE(status.startsWith("Path change at") && status.contains("...") &&
                status.endsWith(QString::fromUtf8("198.18.7.1")))
        << status.toStdString();
    EXPECT_EQ(frame->MessagePaneTip(), Pane0());

    // Only hop 1's Address cell is drawn on the colour.
    kv::CHopList* view = frame->View();
    view->clearSelection();
    const QImage image = view->viewport()->grab().toImage();
    const QHeaderView* h = view->header();
    auto pixel = [&](int row, int column) {
        const QRect r = view->visualRect(view->Model().index(row, 0));
        return image.pixelColor(h->sectionViewportPosition(column) + 1, r.top() + 1);
    };
    const QColor marked = kv::CHopList::PathChangeColour();
    EXPECT_EQ(pixel(0, 2), marked);
    EXPECT_NE(pixel(1, 2), marked);
    EXPECT_NE(pixel(0, 1), marked);
    EXPECT_NE(pixel(0, 3), marked);

    // Stop ends the Watch where it is; its figures stay.
    QTest::keyClick(Edit(), Qt::Key_Escape);
    EXPECT_EQ(Pane1(), "STOP");
    idle->Open();
    ASSERT_TRUE(WaitFor([this] { return !Running(); }));
    Pump();
    EXPECT_EQ(Pane1(), "STOP");
    EXPECT_EQ(Cell(0, 6), "3/3");
    EXPECT_EQ(Cell(0, 2), "198.18.7.1 (was 198.18.1.1)");
    EXPECT_TRUE(frame->Router().IsEnabled(ID_WATCH));
}

TEST_F(FrameTest, WatchFromTheCommandLineAndTheButton)
{
    MakeFrame();
    kv::ProcessCommandLine(*frame, "-w 10.0.0.7");
    EXPECT_EQ(BoxText(), "10.0.0.7");
    ASSERT_TRUE(WaitFor([this] { return Running(); }));
    EXPECT_EQ(Pane1(), "TRACE") << "the trace comes first";
    EXPECT_TRUE(frame->View()->Session().Watching());
    StopBlockedRun();

    frame->SetDestination("10.0.0.8");
    frame->Router().UpdateAll();
    frame->Bar()->Button(ID_WATCH)->click();
    ASSERT_TRUE(WaitFor([this] { return Running(); }));
    EXPECT_TRUE(frame->View()->Session().Watching());
    EXPECT_EQ(frame->Bar()->Entries().front(), "10.0.0.8");
}

} // namespace
} // namespace kvtest

namespace kvtest {
namespace {

// A destination that answers only from round 0 on: its hop becomes the last row, the
// rows after it go (one of them selected, as the chart shows it) and the status says so.
TEST_F(FrameTest, WatchDropsTheRowsPastADestinationThatStartsAnswering)
{
    MakeFrame();
    frame->Settings().Probes = 1;
    kv::RunSession& session = frame->View()->Session();
    const uint32_t destination = Addr("198.18.9.9");
    const uint32_t run = session.BeginWatch(destination);
    for (int hop = 1; hop <= 5; ++hop) {
        const bool router = hop < 3;
        kv::TraceResult r{hop, router ? Addr(("198.18." + std::to_string(hop) + ".1").c_str()) : 0u,
                          0,   router ? 1 : -1,
                          run, router ? 1000 : -1};
        frame->View()->Tracer().OnTraceResult(&r);
    }
    Pump();
    ASSERT_EQ(Rows(), 5);
    frame->View()->selectionModel()->select(frame->View()->Model().index(4, 0),
                                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
    for (int hop = 1; hop <= 5; ++hop) {
        const uint32_t from = hop < 3 ? Addr(("198.18." + std::to_string(hop) + ".1").c_str()) : destination;
        kv::TraceResult r{hop, from, 0, 2, run, 2000, 0, 0};
        frame->View()->Tracer().OnTraceResult(&r);
    }
    Pump();
    ASSERT_EQ(Rows(), 3);
    EXPECT_EQ(Cell(2, 2), "198.18.9.9");
    EXPECT_EQ(Cell(2, 6), "1/2");
    EXPECT_EQ(Pane0(), "Destination reached at hop 3: rows after it removed");
}

// A hop answered by two routers in turn: its Host cell shows "+1 paths" and its tool
// tip lists both routers with their own figures; the hop is balanced.
TEST_F(FrameTest, ABalancedHopShowsItsPathsOnTheHostCellAndEveryRouterInItsToolTip)
{
    MakeFrame();
    frame->Settings().Probes = 3;
    auto idle = std::make_shared<WaitGate>();
    auto hop1 = std::make_shared<std::atomic<int>>(0);
    frame->View()->Tracer().SetSocketFactory([idle, hop1] {
        return std::make_unique<ScriptedSocket>(idle, [hop1](ScriptedSocket& s, const Sent& p) {
            if (p.ttl == 1)
                s.At(1, IcmpError(11, Ip((*hop1)++ % 2 ? "198.18.7.1" : "198.18.1.1"), p.identifier, p.sequence));
            else
                s.At(2, EchoReply(kScriptDestination, p.identifier, p.sendTime, p.sequence));
        });
    });
    frame->SetDestination("198.18.9.9");
    QTest::keyClick(Edit(), Qt::Key_T, Qt::AltModifier);
    ASSERT_TRUE(WaitFor([&] { return Pane1() == "DONE" && Rows() == 2; })) << Pane1().toStdString();
    EXPECT_EQ(Cell(0, 2), "198.18.1.1") << "the first router stays the row's";
    EXPECT_EQ(Cell(0, 1), "+1 paths");
    EXPECT_EQ(Cell(1, 1), "") << "one router, nothing more";
    EXPECT_EQ(Cell(0, 6), "3/3");
    const kv::HopRecord& hop = *frame->View()->Session().Table().FindByHop(1);
    EXPECT_TRUE(hop.balanced);
    const QRect cell = frame->View()->visualRect(frame->View()->Model().index(0, 1));
    QHelpEvent help(QEvent::ToolTip, cell.center(), frame->View()->viewport()->mapToGlobal(cell.center()));
    QCoreApplication::sendEvent(frame->View()->viewport(), &help);
    const std::string tip = QToolTip::text().toStdString();
    QToolTip::hideText();
    EXPECT_EQ(tip.substr(0, tip.find('\n')), "Hop 1: 2 routers, balanced (one flow answered by them in turn)") << tip;
    EXPECT_NE(tip.find("\n198.18.1.1: flows 1, sent 2, received 2, min/avg/max "), std::string::npos) << tip;
    EXPECT_NE(tip.find("\n198.18.7.1: flows 1, sent 1, received 1, min/avg/max "), std::string::npos) << tip;
    EXPECT_EQ(tip, kv::RunSession::RespondersText(hop));
}

} // namespace
} // namespace kvtest
