// The round-trip chart: its axis and the folding of many samples into pixel columns,
// and the pane in the window: what it draws for a scripted run, how a click in the
// list picks the hop, when it repaints, and that its toggle is stored.
#include "tests/tracer/ui/framefixture.h"
#include "tracer/resources/resource.h"
#include "tracer/ui/rttchart.h"

#include <QAction>
#include <QImage>
#include <QSplitter>

#include <cmath>
#include <functional>
#include <regex>
#include <set>

namespace kvtest {
namespace {

using namespace kv::tracer;

// The expected steps are 1, 2 or 5 times a power of ten, and the top is the first multiple of the
// step above the largest value: 40500 with a step of 20000 gives 60000. The value -1, for no
// answer, gets a fixed axis of 1000.
TEST(RttChartAxis, NiceStepsWithRoomAboveTheLargestValue)
{
    // Values are in microseconds, labels in milliseconds.
    struct Case {
        int64_t maxUs;
        int64_t topUs, stepUs;
        std::vector<std::string> labels; // every tick from 0 to the top
    };
    // The decimals of a label follow the step, not the value: a step of 5000 needs none, 500 needs
    // one, 20 needs two and 1 needs three, so neighbouring ticks never read the same.
    const Case cases[] = {
        {20000, 25000, 5000, {"0", "5", "10", "15", "20", "25"}},
        {40500, 60000, 20000, {"0", "20", "40", "60"}},
        {8000, 10000, 2000, {"0", "2", "4", "6", "8", "10"}},
        // A LAN hop: tens of microseconds, labelled in milliseconds all the same.
        {42, 60, 20, {"0.00", "0.02", "0.04", "0.06"}},
        {1500, 2000, 500, {"0.0", "0.5", "1.0", "1.5", "2.0"}},
        {1, 2, 1, {"0.000", "0.001", "0.002"}},
        // Nothing answered yet: an axis all the same.
        {-1, 1000, 200, {"0.0", "0.2", "0.4", "0.6", "0.8", "1.0"}},
    };
    for (const Case& c : cases) {
        const kv::ChartAxis axis = kv::AxisFor(c.maxUs);
        EXPECT_EQ(axis.topUs, c.topUs) << c.maxUs;
        EXPECT_EQ(axis.stepUs, c.stepUs) << c.maxUs;
        // Strictly greater: 20000 lies on a tick of its own axis, yet the top goes one step
        // further, to 25000.
        EXPECT_GT(axis.topUs, c.maxUs) << "the largest value stays below the top";
        std::vector<std::string> labels;
        // The test for a positive step keeps a zero step from looping for ever; the labels then
        // come out empty and the comparison fails.
        for (int64_t v = 0; v <= axis.topUs && axis.stepUs > 0; v += axis.stepUs)
            labels.push_back(kv::TickLabel(v, axis.stepUs));
        EXPECT_EQ(labels, c.labels) << c.maxUs;
    }
}

// The chart's series of a hop is its samples: the trace's probes, then each Watch
// round, lost ones as -1, and no more than the ring keeps.
TEST(RttChartSeries, FollowsTheWatchRoundsAfterTheTrace)
{
    kv::RunSession session(nullptr, nullptr);
    // A fixed wall clock keeps real time out of the result.
    session.SetWallClock([] { return int64_t(0); });
    const uint32_t run = session.BeginWatch(kvtest::Ip("198.18.9.9"));
    const uint32_t hop = kvtest::Ip("10.0.0.1");
    session.OnTrace(kv::TraceResult{1, hop, 0, 1, run, 1500, 100}, 2);
    session.OnTrace(kv::TraceResult{1, hop, 1, -1, run, -1, 200}, 2);
    // The reference is taken once and read again after the later rounds, so the test needs the
    // table to keep this record in place while samples arrive.
    const kv::HopRecord& r = *session.Table().begin();
    EXPECT_EQ(kv::SeriesOf(session, r).rttUs, (std::vector<int64_t>{1500, -1}));
    // With the trace's two probes this makes seven samples more than the ring holds, so the oldest
    // must drop out.
    const int rounds = int(kv::SampleRing::kCapacity) + 5;
    for (int round = 0; round < rounds; ++round) {
        // Rounds 1, 5, 9 and so on are lost. Their results carry address 0 but still hop 1, and
        // must be added to that hop's series.
        const bool lost = round % 4 == 1;
        session.OnTrace(kv::TraceResult{1, lost ? 0u : hop, round, lost ? -1 : 2, run, lost ? -1 : 2000 + round,
                                        int64_t(round) * 1000000, round},
                        2);
        // Checked before the ring fills: the trace's 1500 and -1, then round 0 as 2000, round 1
        // lost and round 2 as 2002.
        if (round == 2) {
            EXPECT_EQ(kv::SeriesOf(session, r).rttUs, (std::vector<int64_t>{1500, -1, 2000, -1, 2002}));
        }
    }
    const kv::ChartSeries last = kv::SeriesOf(session, r);
    ASSERT_EQ(last.rttUs.size(), kv::SampleRing::kCapacity);
    // Holds as long as the last round is an answered one. That round is the capacity plus 4, so a
    // capacity that leaves 1 when divided by 4 would make it a lost one, and the expected value
    // would have to change.
    EXPECT_EQ(last.rttUs.back(), 2000 + rounds - 1);
}

// With no more samples than columns, each sample gets its own point, spread from edge to edge:
// three over 11 columns land on 0, 5 and 10. With more, neighbours share a column: 12 over 4
// columns put samples 3 to 5, which are 10, 90 and 10, in column 1 with a maximum of 90.
TEST(RttChartDecimate, FewSamplesSpreadManyFoldedWithTheirExtremes)
{
    using P = kv::ChartPoint;
    struct Case {
        const char* name;
        std::vector<int64_t> us;
        int width;
        std::vector<P> points;
    };
    // The point of an unfolded sample: first, last, smallest and largest time are all the same,
    // and a negative time marks a loss.
    auto one = [](int x, int64_t us) { return P{x, us, us, us, us, us < 0}; };
    const Case cases[] = {
        {"none", {}, 100, {}},
        {"one sample in the middle", {500}, 101, {one(50, 500)}},
        {"spread from edge to edge", {10, -1, 30}, 11, {one(0, 10), P{5, -1, -1, -1, -1, true}, one(10, 30)}},
        {"as many as columns", {1, 2, 3}, 3, {one(0, 1), one(1, 2), one(2, 3)}},
        // Three samples a column: the spike and the loss survive the folding.
        {"folded",
         {10, 10, 10, 10, 90, 10, 10, -1, 10, 20, 30, 40},
         4,
         {P{0, 10, 10, 10, 10, false}, P{1, 10, 10, 10, 90, false}, P{2, 10, 10, 10, 10, true},
          P{3, 20, 40, 20, 40, false}}},
        {"a column of losses only",
         {5, 5, -1, -1, 5, 5},
         3,
         {P{0, 5, 5, 5, 5, false}, P{1, -1, -1, -1, -1, true}, P{2, 5, 5, 5, 5, false}}},
        {"no width", {1, 2}, 0, {}},
    };
    for (const Case& c : cases) {
        const std::vector<P> got = kv::Decimate(kv::ChartSeries{c.us}, c.width);
        // The sizes must agree before the loop indexes the expected points.
        ASSERT_EQ(got.size(), c.points.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i) {
            const P& g = got[i];
            const P& e = c.points[i];
            EXPECT_EQ(std::tie(g.x, g.firstUs, g.lastUs, g.minUs, g.maxUs, g.lost),
                      std::tie(e.x, e.firstUs, e.lastUs, e.minUs, e.maxUs, e.lost))
                << c.name << " point " << i;
        }
    }
}

class ChartTest : public FrameTest {
protected:
    SimClock clock; // of scripted runs; outlives the frame, which TearDown ends
    kv::CRttChart* Chart() const { return frame->Chart(); }

    // Hands the tracer one result for a hop at 10.0.0.hop. A negative time stands for a lost probe
    // and gives -1 milliseconds; otherwise the milliseconds are cut, not rounded, so 2500 becomes
    // 2.
    void Feed(uint32_t run, int hop, int probe, int64_t us)
    {
        const std::string address = "10.0.0." + std::to_string(hop);
        kv::TraceResult r{hop, Addr(address.c_str()), probe, us < 0 ? -1 : int32_t(us / 1000), run, us};
        frame->View()->Tracer().OnTraceResult(&r);
    }

    // Selects a row by a real mouse click. The row is scrolled into view first, as a click outside
    // the viewport would miss it, and events are pumped so that the chart has taken up the
    // selection on return.
    void ClickRow(int row)
    {
        frame->View()->scrollTo(frame->View()->Model().index(row, 0));
        QTest::mouseClick(frame->View()->viewport(), Qt::LeftButton, {}, RowRect(row).center());
        Pump();
    }

    // The rows of one pixel column of the chart that have the colour.
    std::set<int> RowsOf(const QImage& image, int x, const QColor& colour) const
    {
        // The match is exact, so pixels blended with the background do not count.
        std::set<int> rows;
        for (int y = 0; y < image.height(); ++y)
            if (image.pixelColor(x, y) == colour)
                rows.insert(y);
        return rows;
    }

    // Where a value lies on the plot: its share of the axis, up from the bottom.
    static int Height(const QRect& plot, int64_t us, int64_t topUs)
    {
        // The height less one is used because value 0 lies on the bottom row and topUs on the top
        // row. On a plot 101 rows high with its bottom at 100, 20000 of 25000 lies 80 rows up, at
        // row 20.
        return plot.bottom() - int(std::lround(double(us) * (plot.height() - 1) / double(topUs)));
    }

    // Every line pixel of column x lies within a pixel of y, and there is one.
    void ExpectLineAt(const QImage& image, int x, int y, const char* what) const
    {
        const std::set<int> rows = RowsOf(image, x, kv::CRttChart::LineColour());
        // Guards the dereferences below. A failed assertion leaves this helper but not the test
        // that called it.
        ASSERT_FALSE(rows.empty()) << what;
        EXPECT_GE(*rows.begin(), y - 1) << what;
        EXPECT_LE(*rows.rbegin(), y + 1) << what;
    }
};

TEST_F(ChartTest, SelectedHopDrawnWithItsLossAndAClickSwitchesTheSeries)
{
    MakeFrame();
    frame->resize(640, 520);
    EXPECT_FALSE(Chart()->isVisible()) << "the chart is off until it is asked for";
    QAction* toggle = frame->Action(ID_VIEW_CHART);
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(toggle->text(), "Round-trip &chart");
    EXPECT_TRUE(toggle->isCheckable());
    ASSERT_TRUE(frame->Router().Execute(ID_VIEW_CHART));
    Pump();
    ASSERT_TRUE(Chart()->isVisible());
    EXPECT_GE(Chart()->geometry().top(), frame->View()->geometry().bottom()) << "under the list";

    // A scripted trace on a simulated clock: the router at TTL 1 answers in 20 ms but
    // not its second probe; the destination at TTL 2 answers in 8 ms.
    int routerProbes = 0;
    // Answers by TTL. The router's counter is 0, 1 and 2 for its three probes, and the one that
    // finds 1 gets no reply; ICMP type 11 is time exceeded.
    auto respond = [&routerProbes](ScriptedSocket& s, const Sent& p) {
        if (p.ttl == 1) {
            if (routerProbes++ != 1)
                s.At(20, IcmpError(11, Ip("198.18.1.1"), p.identifier, p.sequence));
        } else {
            s.At(8, EchoReply(kScriptDestination, p.identifier, p.sendTime, p.sequence));
        }
    };
    // The engine and the scripted sockets read the same simulated clock, so a reply due after 20
    // ms measures exactly 20000 microseconds and the series can be compared for equality.
    frame->View()->Tracer().Engine().SetMicroClock([this] { return clock.NowUs(); });
    frame->View()->Tracer().SetSocketFactory(
        [this, respond] { return std::make_unique<ScriptedSocket>(clock, respond); });
    frame->SetDestination("198.18.9.9");
    ASSERT_TRUE(frame->Router().Execute(ID_TRACE));
    ASSERT_TRUE(WaitFor([this] { return !Running() && Pane1() == "DONE"; }));
    Pump();
    ASSERT_EQ(Rows(), 2);
    kv::RunSession& session = frame->View()->Session();
    EXPECT_EQ(kv::SeriesOf(session, *frame->View()->Model().Record(0)).rttUs, (std::vector<int64_t>{20000, -1, 20000}));
    EXPECT_EQ(kv::SeriesOf(session, *frame->View()->Model().Record(1)).rttUs, (std::vector<int64_t>{8000, 8000, 8000}));
    EXPECT_TRUE(Chart()->Shown().empty()) << "no selection: every hop";

    struct Step {
        int row;
        int64_t topUs;
        int64_t us;      // every answered probe
        bool middleLost; // the middle probe's loss marker
    };
    // The first hop comes back at the end to show that its series and axis return after another
    // hop was drawn. The tops are those of AxisFor: 25000 for 20000 and 10000 for 8000.
    const Step steps[] = {{0, 25000, 20000, true}, {1, 10000, 8000, false}, {0, 25000, 20000, true}};
    for (const Step& s : steps) {
        ClickRow(s.row);
        ASSERT_EQ(Chart()->Shown().size(), 1u);
        EXPECT_EQ(Chart()->Shown().front(), frame->View()->Model().Record(s.row));
        // The grab comes before the plot rectangle and the axis are read, so that both belong to
        // the picture being examined.
        const QImage image = Chart()->grab().toImage();
        const QRect plot = Chart()->PlotRect();
        ASSERT_GT(plot.width(), 100) << s.row;
        ASSERT_GT(plot.height(), 40) << s.row;
        EXPECT_EQ(Chart()->Axis().topUs, s.topUs) << s.row;
        const int y = Height(plot, s.us, s.topUs);
        // Three samples spread over the width put the second one at half of the width less one,
        // the same sum that Decimate is tested for.
        const int first = plot.left(), middle = plot.left() + (plot.width() - 1) / 2, last = plot.right();
        ExpectLineAt(image, first, y, "first probe");
        // Holds for the lost probe too: the line joins the answers on both sides of the gap, and
        // the loss shows by its tick alone.
        ExpectLineAt(image, middle, y, "the line through the middle probe");
        ExpectLineAt(image, last, y, "last probe");
        const std::set<int> red = RowsOf(image, middle, kv::CRttChart::LostColour());
        if (s.middleLost) {
            EXPECT_EQ(red, (std::set<int>{plot.top(), plot.top() + 1, plot.top() + 2, plot.top() + 3, plot.top() + 4,
                                          plot.top() + 5}))
                << "a tick at the top of the lost probe's column";
        } else {
            EXPECT_TRUE(red.empty()) << s.row;
        }
        EXPECT_TRUE(RowsOf(image, first, kv::CRttChart::LostColour()).empty()) << "answered probes carry no mark";
    }

    // The tool tip names the probe under the pointer and its time.
    {
        const QRect plot = Chart()->PlotRect();
        // Probes are counted from 1 here, though results number them from 0. The height within the
        // plot makes no difference, and three pixels outside it there is no tip.
        const std::pair<QPoint, std::string> tips[] = {
            {QPoint(plot.left(), plot.center().y()), "probe 1: 20.0 ms"},
            {QPoint(plot.left() + (plot.width() - 1) / 2, plot.top() + 2), "probe 2: no reply"},
            {QPoint(plot.right(), plot.bottom()), "probe 3: 20.0 ms"},
            {QPoint(plot.left() - 3, plot.center().y()), ""},
            {QPoint(plot.center().x(), plot.bottom() + 3), ""},
        };
        for (const auto& [at, tip] : tips)
            EXPECT_EQ(Chart()->TipAt(at), tip) << at.x() << "," << at.y();
    }

    // Ctrl+A: several hops give small multiples on one scale; no one-hop plot.
    ASSERT_TRUE(frame->Router().Execute(ID_EDIT_SELECT_ALL));
    Pump();
    EXPECT_EQ(Chart()->Shown().size(), 2u);
    // Drawn again first, since the rectangle still describes the one-hop plot until the chart has
    // painted its several hops.
    Chart()->grab();
    EXPECT_TRUE(Chart()->PlotRect().isNull());
    EXPECT_EQ(Chart()->Axis().topUs, 25000);

    // A new trace empties the table: nothing of the old records stays drawn.
    ClickRow(0);
    // Begun on the session directly, so no probes are sent. Shown() holds pointers to the table's
    // records, and these must be dropped when the table is emptied.
    session.BeginTrace(Addr("10.0.0.2"));
    Pump();
    EXPECT_TRUE(Chart()->Shown().empty());
    const QImage cleared = Chart()->grab().toImage();
    EXPECT_TRUE(RowsOf(cleared, cleared.width() / 2, kv::CRttChart::LineColour()).empty());
}

// Applies a list of changes to one window with hop 2 selected, and after each compares the count
// of repaint requests with the count before it.
TEST_F(ChartTest, RepaintsOnlyWhenTheShownHopsSamplesMoveOn)
{
    MakeFrame();
    ASSERT_TRUE(frame->Router().Execute(ID_VIEW_CHART));
    // Probe numbers below run up to 4, more than the three probes a hop got in the scripted run,
    // so the setting is raised before any result is fed.
    frame->View()->Tracer().Engine().Settings().Probes = 10;
    kv::RunSession& session = frame->View()->Session();
    const uint32_t run = session.BeginTrace(Addr("10.0.0.3"));
    for (int hop = 1; hop <= 3; ++hop)
        Feed(run, hop, 0, 1000 * hop);
    Pump();
    ClickRow(1);
    ASSERT_EQ(Chart()->Shown().size(), 1u);

    struct Change {
        const char* what;
        std::function<void()> make;
        bool repaint;
    };
    // One counter serves all changes, so no probe number is used twice. Hop 2 therefore gets 0, 2
    // and 3, and its series at the end has three samples with no gap for the missing 1.
    int probe = 1;
    // The changes build on one another, so their order matters: the series checked after the loop
    // is the sum of those made to hop 2. Its name counts as a change to the chart, while the
    // precise times do not.
    const Change changes[] = {
        {"a probe of another hop", [&] { Feed(run, 3, probe++, 3000); }, false},
        {"a probe of the shown hop", [&] { Feed(run, 2, probe++, 2500); }, true},
        {"a lost probe of the shown hop", [&] { Feed(run, 2, probe++, -1); }, true},
        {"precise times switched on", [&] { frame->Router().Execute(ID_VIEW_PRECISE); }, false},
        {"another hop's name", [&] { session.OnName(Addr("10.0.0.1"), "one.test", 0); }, false},
        {"the shown hop's name", [&] { session.OnName(Addr("10.0.0.2"), "two.test", 0); }, true},
        {"a new hop after the shown one", [&] { Feed(run, 4, 0, 4000); }, false},
    };
    for (const Change& c : changes) {
        const int before = Chart()->RepaintsRequested();
        c.make();
        Pump();
        // Just growth is tested, so a change may ask for more than one repaint.
        EXPECT_EQ(Chart()->RepaintsRequested() > before, c.repaint) << c.what;
    }
    EXPECT_EQ(kv::SeriesOf(session, *Chart()->Shown().front()).rttUs, (std::vector<int64_t>{2000, 2500, -1}));

    // With no hop selected every hop is drawn, so any hop's probe repaints.
    frame->View()->clearSelection();
    Pump();
    ASSERT_TRUE(Chart()->Shown().empty());
    const int before = Chart()->RepaintsRequested();
    Feed(run, 3, probe++, 3100);
    Pump();
    EXPECT_GT(Chart()->RepaintsRequested(), before);
}

TEST_F(ChartTest, ASpikeAndALossSurviveThousandsOfSamplesPerHop)
{
    MakeFrame();
    frame->resize(640, 520);
    ASSERT_TRUE(frame->Router().Execute(ID_VIEW_CHART));
    Pump();
    // Hops of an hour of one-second rounds each; the samples arrive as the session folds them.
    constexpr int kHops = 8, kSamples = 3600, kSpike = 1800, kLoss = 2700;
    kv::RunSession& session = frame->View()->Session();
    const uint32_t run = session.BeginTrace();
    for (int hop = 1; hop <= kHops; ++hop) {
        const std::string address = "10.0.1." + std::to_string(hop);
        for (int p = 0; p < kSamples; ++p) {
            // Hop 5 alone has the spike and the loss; all the other samples are 10000, so whatever
            // else shows up in the picture comes from the folding.
            const int64_t us = hop == 5 && p == kSpike ? 40000 : hop == 5 && p == kLoss ? -1 : 10000;
            // Goes to the session directly, past the tracer, with the number of probes per hop as
            // the last argument.
            session.OnTrace(kv::TraceResult{hop, Addr(address.c_str()), p, us < 0 ? -1 : int32_t(us / 1000), run, us},
                            kSamples);
        }
    }
    Pump();
    // Rows count from 0, so row 4 is hop 5.
    ClickRow(4);
    ASSERT_EQ(Chart()->Shown().size(), 1u);
    EXPECT_EQ(Chart()->Shown().front()->hop, 5);
    const QImage image = Chart()->grab().toImage();
    const QRect plot = Chart()->PlotRect();
    // Without this the samples would be spread instead of folded and the test would prove nothing.
    ASSERT_LT(plot.width(), kSamples) << "more samples than columns";
    const int64_t top = Chart()->Axis().topUs;
    // The spike of 40000 sets the scale; the flat 10000 alone would give a lower top.
    EXPECT_EQ(top, 50000);
    // The column a sample is folded into is its index times the width over the number of samples.
    // On a plot 600 wide, six samples share a column, the spike falls in column 300 and the loss
    // in column 450.
    const int spikeX = plot.left() + int(int64_t(kSpike) * plot.width() / kSamples);
    const int lossX = plot.left() + int(int64_t(kLoss) * plot.width() / kSamples);

    // A folded column is drawn from its smallest to its largest time, so the spike's pixels must
    // reach from the 10 ms line up to 40 ms.
    const std::set<int> spike = RowsOf(image, spikeX, kv::CRttChart::LineColour());
    ASSERT_FALSE(spike.empty());
    EXPECT_LE(*spike.begin(), Height(plot, 40000, top) + 1) << "the spike reaches its height";
    EXPECT_GE(*spike.rbegin(), Height(plot, 10000, top) - 1) << "and comes from the line";
    EXPECT_FALSE(RowsOf(image, lossX, kv::CRttChart::LostColour()).empty()) << "the one loss is marked";
    // The tips of those columns tell the probes they fold and their extremes.
    const std::regex span(R"(probes (\d+)-(\d+): 10\.0-40\.0 ms)");
    std::smatch m;
    const std::string spikeTip = Chart()->TipAt(QPoint(spikeX, plot.center().y()));
    // The match must succeed before its groups are read. They are compared with kSpike + 1 because
    // the tip counts probes from 1: at six to a column, indexes 1800 to 1805 read as probes 1801
    // to 1806.
    ASSERT_TRUE(std::regex_match(spikeTip, m, span)) << spikeTip;
    EXPECT_LE(std::stoi(m[1]), kSpike + 1);
    EXPECT_GE(std::stoi(m[2]), kSpike + 1);
    const std::string lossTip = Chart()->TipAt(QPoint(lossX, plot.center().y()));
    // The smallest and largest answered times are equal here, so the tip gives one time instead of
    // a span and adds the loss.
    EXPECT_TRUE(std::regex_match(lossTip, std::regex(R"(probes \d+-\d+: 10\.0 ms, 1 lost)"))) << lossTip;

    // Elsewhere the line is flat at 10 ms and unmarked.
    const int plainX = plot.left() + plot.width() / 4;
    ExpectLineAt(image, plainX, Height(plot, 10000, top), "flat part");
    EXPECT_TRUE(RowsOf(image, plainX, kv::CRttChart::LostColour()).empty());

    // Every hop at once: small multiples on one scale, each hop's flat 10 ms line a
    // run of its own, none left out.
    frame->View()->clearSelection();
    Pump();
    const QImage all = Chart()->grab().toImage();
    // Counts horizontal stretches of line colour at least 8 pixels long. The spike is an upright
    // stroke, too narrow on any row to count as a line of its own.
    int runs = 0;
    for (int y = 0; y < all.height(); ++y) {
        int length = 0;
        // Goes one step past the last column, so that a stretch reaching the right edge is closed
        // and counted as well.
        for (int x = 0; x <= all.width(); ++x) {
            if (x < all.width() && all.pixelColor(x, y) == kv::CRttChart::LineColour()) {
                ++length;
                continue;
            }
            runs += length >= 8;
            length = 0;
        }
    }
    EXPECT_EQ(runs, kHops);
    EXPECT_TRUE(Chart()->PlotRect().isNull());
}

TEST_F(ChartTest, ToggleIsStoredAndRestored)
{
    // The second pass starts from what the first one stored, so it finds the chart on and has to
    // switch it off; thus both values are written and read back.
    for (const bool on : {true, false}) {
        MakeFrame();
        QAction* toggle = frame->Action(ID_VIEW_CHART);
        ASSERT_NE(toggle, nullptr);
        frame->Router().UpdateAll();
        if (toggle->isChecked() != on) {
            ASSERT_TRUE(frame->Router().Execute(ID_VIEW_CHART));
        }
        frame->Router().UpdateAll();
        EXPECT_EQ(toggle->isChecked(), on);
        EXPECT_EQ(Chart()->isVisible(), on);
        frame->Router().Execute(ID_APP_EXIT);
        {
            // A store of its own reads what the exit wrote, and the block ends it before the next
            // window is made.
            kv::SettingsStore reread(m_app);
            EXPECT_EQ(reread.GetInt("View", "RoundTripChart", -1), on ? 1 : 0);
            EXPECT_EQ(reread.GetInt("View", "PreciseTimes", -1), 0) << "the other view setting keeps its key";
        }
        // Both the window and its store go, so the next window can know the setting from the saved
        // file alone.
        frame.reset();
        store.reset();
        MakeFrame();
        frame->Router().UpdateAll();
        EXPECT_EQ(Chart()->isVisible(), on);
        EXPECT_EQ(frame->Action(ID_VIEW_CHART)->isChecked(), on);
        frame.reset();
        store.reset();
    }
}

} // namespace
} // namespace kvtest

namespace kvtest {
namespace {

// Sets the splitter to a height the layout would not choose by itself, then looks for it after
// hiding and showing the chart and again in a new window.
TEST_F(ChartTest, KeepsTheHeightItWasLeftWith)
{
    MakeFrame();
    ASSERT_TRUE(frame->Router().Execute(kv::tracer::ID_VIEW_CHART));
    Pump();
    auto* split = qobject_cast<QSplitter*>(frame->centralWidget());
    ASSERT_NE(split, nullptr);
    constexpr int kHeight = 211;
    // If the default height were already 211, the later checks would pass without anything having
    // been kept.
    ASSERT_NE(Chart()->height(), kHeight) << "the default share differs from the height tried";
    // QSplitter's sizes leave out the handle. They must add up to the space that remains, or it
    // would scale them and the chart would not get exactly 211.
    const int total = split->height() - split->handleWidth();
    split->setSizes({total - kHeight, kHeight}); // as a drag of the handle leaves it
    Pump();
    ASSERT_EQ(Chart()->height(), kHeight);

    // Hidden and shown again, and in the next window: the same height.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(frame->Router().Execute(kv::tracer::ID_VIEW_CHART));
    // Two toggles have hidden the chart and shown it again.
    Pump();
    EXPECT_EQ(Chart()->height(), kHeight);
    frame->Router().Execute(kv::tracer::ID_APP_EXIT);
    {
        kv::SettingsStore reread(m_app);
        EXPECT_EQ(reread.GetInt("View", "ChartHeight", -1), kHeight);
    }
    frame.reset();
    store.reset();
    // The chart is not asked for here: it comes back shown because the toggle was stored along
    // with the height.
    MakeFrame();
    Pump();
    EXPECT_EQ(Chart()->height(), kHeight);
}

} // namespace
} // namespace kvtest
