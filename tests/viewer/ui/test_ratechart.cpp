// The details pane's rate chart: hidden until View > Columns > Rate Chart, it
// follows the selected connection reading by reading, draws its send and receive
// rates on one axis (the round-trip chart's drawing), starts over for another
// selection and says when the connection closed. The rates are written into the
// records as the figures' dump would leave them.
#include "tests/viewer/ui/framefixture.h"

#include "viewer/engine/extraoptions.h"

#include <QDockWidget>
#include <QImage>

namespace kvtest {
namespace {

class RateChartTest : public FrameFixture {
protected:
    // The rates a reading leaves in the record of the row with this local port.
    void SetRates(uint16_t port, uint64_t send, uint64_t receive)
    {
        for (const kv::CConnItem& item : View().List().Items())
            if (item.localPort == port) {
                kv::TcpFigures& f = View().List().FindLiveRecord(item.Key())->extra.MakeFigures();
                f.known = true;
                f.rateKnown = true;
                f.sendRate = send;
                f.receiveRate = receive;
            }
    }
    int RowOfPort(uint16_t port)
    {
        for (int r = 0; r < View().Model().rowCount(); ++r)
            if (View().Model().Record(r)->localPort == port)
                return r;
        return -1;
    }
    // Pixels of a colour in each column of the chart's plot.
    int ColumnsWith(const QColor& colour)
    {
        const QImage image = frame->RateChart()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QRect plot = frame->RateChart()->PlotRect();
        int columns = 0;
        for (int x = plot.left(); x <= plot.right(); ++x)
            for (int y = plot.top(); y <= plot.bottom(); ++y)
                if (image.pixelColor(x, y) == colour) {
                    ++columns;
                    break;
                }
        return columns;
    }
};

TEST_F(RateChartTest, FollowsTheSelectedConnectionReadingByReading)
{
    agent.tcp = {TcpRowOf("10.0.0.5", 1042, "10.0.0.1", 80, 5), TcpRowOf("10.0.0.5", 1043, "10.0.0.2", 443, 5)};
    Start();
    QAction* toggle = frame->findChild<QAction*>(QString("action%1").arg(kv::viewer::ID_RATE_CHART));
    ASSERT_NE(toggle, nullptr);
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_FALSE(frame->RateDock()->isVisible()) << "hidden by default";
    toggle->setChecked(true);
    Idle();
    EXPECT_TRUE(frame->RateDock()->isVisible());
    EXPECT_TRUE(View().Engine().Extras().figures) << "the chart reads the figures";
    EXPECT_TRUE(frame->RateChart()->Title().startsWith("Select a TCP connection"));

    View().setCurrentIndex(View().Model().index(RowOfPort(1042), 0));
    Idle();
    for (uint64_t i = 1; i <= 3; ++i) {
        SetRates(1042, 1000 * i, 500);
        SetRates(1043, 90000, 90000); // not selected: not drawn
        View().UpdateTable(false);
    }
    frame->RateChart()->repaint();
    EXPECT_EQ(frame->RateChart()->Title().toStdString(),
              "TCP 10.0.0.5:1042 10.0.0.1:80    Send/s 3.00 kB/s    Recv/s 500 B/s");
    EXPECT_EQ(frame->RateChart()->AxisTop(), 4000) << "the largest of the selected connection's rates, with room";
    EXPECT_GT(ColumnsWith(kv::CRateChart::SendColour()), frame->RateChart()->PlotRect().width() / 2)
        << "a line over three readings (the one before them had no rate)";
    EXPECT_GT(ColumnsWith(kv::CRateChart::ReceiveColour()), 0);

    // Another selection starts over; a connection that closes keeps its samples.
    View().setCurrentIndex(View().Model().index(RowOfPort(1043), 0));
    Idle();
    frame->RateChart()->repaint();
    EXPECT_EQ(frame->RateChart()->Title().toStdString(),
              "TCP 10.0.0.5:1043 10.0.0.2:443    Send/s 90.0 kB/s    Recv/s 90.0 kB/s");
    agent.tcp.pop_back();
    clock.Advance(60);
    View().UpdateTable(false);
    View().UpdateTable(false);
    frame->RateChart()->repaint();
    EXPECT_TRUE(frame->RateChart()->Title().endsWith("(closed)")) << frame->RateChart()->Title().toStdString();

    // The choice is kept with the other view settings.
    frame->close();
    frame.reset();
    EXPECT_TRUE(kv::LoadExtraViewOptions(*store).RateChart);
    Start();
    EXPECT_TRUE(frame->RateDock()->isVisible());
    toggle = frame->findChild<QAction*>(QString("action%1").arg(kv::viewer::ID_RATE_CHART));
    ASSERT_TRUE(toggle && toggle->isChecked());
    toggle->setChecked(false);
    Idle();
    EXPECT_FALSE(frame->RateDock()->isVisible());
    EXPECT_FALSE(View().Engine().Extras().figures);
}

} // namespace
} // namespace kvtest
