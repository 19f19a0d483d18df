// How the window shows a hop whose loss does not carry on (its Loss cell's colour and
// tool tip) and the path's loss after a run.
#include "tests/tracer/ui/framefixture.h"

#include <QHeaderView>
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
            frame->View()->OnTraceResult(&r);
        }
    frame->View()->OnTraceResult(nullptr, run);
    Pump();
    ASSERT_EQ(Rows(), 3);
    EXPECT_EQ(frame->View()->LossNotForwardedTip(0), "");
    EXPECT_EQ(frame->View()->LossNotForwardedTip(1),
              "Not forwarded / rate-limited: hop 2 answered 2 of 10 probes, hop 3 answered 10 of 10");
    EXPECT_EQ(frame->View()->LossNotForwardedTip(2), "");
    EXPECT_EQ(frame->PathLossPaneText(), "Path loss to 10.0.0.3: 0% (10/10)");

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

} // namespace
} // namespace kvtest
