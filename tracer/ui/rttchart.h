#pragma once
// The round-trip chart under the hop list: the selected hop's round-trip times in the
// order its probes went out, lost probes marked by a red tick at the top, an axis in
// milliseconds; several selected hops, or none, give small multiples of each hop on
// one shared scale. It reads the samples through SeriesOf alone and repaints only when
// the samples of a hop it shows have moved on.
#include "tracer/engine/hoptable.h"
#include "tracer/engine/runsession.h"
#include "common/window/serieschart.h"

#include <QColor>
#include <QWidget>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class QPainter;

namespace kv {

class CHopList;

// One hop's samples, oldest first: round trips in microseconds, -1 for a lost probe.
struct ChartSeries {
    std::vector<int64_t> rttUs;
};

// The samples the chart draws for a record: the one place that knows where they are kept.
ChartSeries SeriesOf(const RunSession& session, const HopRecord& record);

// The samples of one pixel column (or one sample, when every sample has a column).
struct ChartPoint {
    int x = 0;            // column, 0 .. width - 1
    int64_t firstUs = -1; // the column's first, last, smallest and largest reply; -1: none
    int64_t lastUs = -1;
    int64_t minUs = -1;
    int64_t maxUs = -1;
    bool lost = false; // a probe of this column went unanswered
};

// Lays the samples over width columns (FoldColumns of common/window/serieschart.h):
// a loss is a gap.
std::vector<ChartPoint> Decimate(const ChartSeries& series, int width);

// The value axis (NiceAxis): from 0 to topUs in ticks of stepUs (1, 2 or 5 times a
// power of ten), with room above the largest value.
struct ChartAxis {
    int64_t topUs;
    int64_t stepUs;
};
ChartAxis AxisFor(int64_t maxUs);
// A tick's label in milliseconds, with as many decimals as the step needs ("0", "0.5", "25").
std::string TickLabel(int64_t us, int64_t stepUs);

class CRttChart : public QWidget {
    Q_OBJECT
public:
    explicit CRttChart(const RunSession& session, QWidget* parent = nullptr);

    // Follows the list: its selection picks the hops drawn, its changed rows repaint them.
    void Follow(CHopList& list);

    // The hops drawn: one gets its chart, several get small multiples, none means
    // every hop of the table as small multiples.
    void ShowRecords(std::vector<const HopRecord*> records);
    const std::vector<const HopRecord*>& Shown() const { return m_shown; }
    // A record's figures changed: a repaint when it is drawn and its samples moved on.
    void RecordChanged(const HopRecord* record);
    // Rows were added: every hop's view gains a panel.
    void RowsAdded();

    // The plot area of the one-hop chart and its axis as last painted (for tests).
    QRect PlotRect() const { return m_plot; }
    ChartAxis Axis() const { return m_axis; }
    // The tool tip at a point of the one-hop chart: the probe (or the probes of a pixel
    // column) under it and their times; empty outside the plot.
    std::string TipAt(QPoint at) const;
    // How often the chart asked to be repainted since it was made.
    int RepaintsRequested() const { return m_repaints; }

    static QColor LineColour() { return QColor(0, 90, 200); }
    static QColor LostColour() { return QColor(220, 0, 0); }

    QSize sizeHint() const override { return QSize(400, 170); }
    QSize minimumSizeHint() const override { return QSize(120, 80); }

protected:
    void paintEvent(QPaintEvent* e) override;
    bool event(QEvent* e) override;

private:
    // What a record's samples looked like when last seen; a change means a repaint.
    struct Seen {
        int32_t sent;
        int32_t received;
        bool resolved;
        bool operator==(const Seen&) const = default;
    };
    Seen SeenOf(const HopRecord& record) const;
    bool Draws(const HopRecord* record) const;
    // Notes how the records drawn look now, so only a later change repaints them.
    void NoteDrawn();
    void Repaint();
    void PaintOne(QPainter& p, const HopRecord& record);
    void PaintMultiples(QPainter& p, const std::vector<const HopRecord*>& records);
    // The series into plot, on an axis from 0 to topUs; tick: the height of a loss mark.
    void PaintSeries(QPainter& p, const ChartSeries& series, const QRect& plot, int64_t topUs, int tick);

    const RunSession& m_session;
    std::vector<const HopRecord*> m_shown;
    std::map<const HopRecord*, Seen> m_seen;
    QRect m_plot;
    ChartAxis m_axis{0, 0};
    int m_repaints = 0;
};

} // namespace kv
