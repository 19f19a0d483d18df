#pragma once
// The drawing of a chart of one or more series of samples over time, shared by
// Hoplark's round-trip chart and Portlume's rate chart: the folding of many
// samples into pixel columns, a value axis of nice steps, the grid with its
// labels, and a series drawn as a line with its gaps (lost probes) marked at the
// top.
#include <QColor>
#include <QRect>
#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

class QPainter;

namespace kv {

// A gap in a series (a lost probe, a reading without a value).
inline constexpr int64_t kSeriesGap = -1;

// The samples of one pixel column (or one sample, when every sample has a column).
struct SeriesPoint {
    int x = 0;          // column, 0 .. width - 1
    int64_t first = -1; // the column's first, last, smallest and largest value; -1: none
    int64_t last = -1;
    int64_t min = -1;
    int64_t max = -1;
    bool gap = false; // a sample of this column was a gap
};

// Lays the samples over width columns. With no more samples than columns each
// sample is a point of its own, spread from the first column to the last; with
// more, the samples sharing a column are folded into its extremes, so a single
// spike or gap stays visible however many samples share its pixel. Columns
// without a sample are left out.
std::vector<SeriesPoint> FoldColumns(const std::vector<int64_t>& values, int width);

// The value axis: from 0 to top in ticks of step (1, 2 or 5 times a power of ten),
// with room above the largest value; 0 to 1000 when there is none.
struct SeriesAxis {
    int64_t top;
    int64_t step;
};
SeriesAxis NiceAxis(int64_t largest);
// The largest value of a series, -1 when it has none.
int64_t LargestValue(const std::vector<int64_t>& values);

// The vertical position of a value on an axis from 0 (plot's bottom) to top.
int SeriesY(const QRect& plot, int64_t value, int64_t top);

// The horizontal grid lines and their labels (right-aligned in labelWidth pixels
// from labelLeft), then the two axes.
void PaintSeriesGrid(QPainter& p, const QRect& plot, const SeriesAxis& axis, int labelLeft, int labelWidth,
                     const std::function<QString(int64_t)>& label, const QColor& text);

struct SeriesStyle {
    QColor line;
    QColor gap;      // the mark of a gap, from the plot's top down
    int gapTick = 6; // its height
};
// The series into plot on an axis from 0 to top: a line through the columns'
// values, each column's extremes joined, dots where the samples stand well apart.
void PaintSeries(QPainter& p, const std::vector<int64_t>& values, const QRect& plot, int64_t top,
                 const SeriesStyle& style);

} // namespace kv
