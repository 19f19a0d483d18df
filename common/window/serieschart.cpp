/*
 * Reduces a series to at most one point for each pixel column and draws it over a labelled grid.
 * Negative values stand for gaps throughout. The grid and the series both place values with
 * SeriesY, so they line up only when given the same plot and the same top. The painting functions
 * change the painter's pen and do not put it back.
 */
#include "common/window/serieschart.h"

#include <QPainter>

#include <algorithm>
#include <iterator>

namespace kv {

namespace {

// Adds one sample to a column; samples must come in time order, as first and last depend on it.
// The values 5, -1, 9, 2 give first 5, last 2, min 2, max 9 and gap set. A negative first means no
// value yet, which works because negative samples are never stored.
void Fold(SeriesPoint& p, int64_t v)
{
    if (v < 0) {
        p.gap = true;
        return;
    }
    if (p.first < 0) {
        p.first = p.min = p.max = v;
    } else {
        p.min = std::min(p.min, v);
        p.max = std::max(p.max, v);
    }
    p.last = v;
}

const QColor kGrid(228, 228, 228);
const QColor kAxis(140, 140, 140);

} // namespace

std::vector<SeriesPoint> FoldColumns(const std::vector<int64_t>& values, int width)
{
    std::vector<SeriesPoint> out;
    const auto n = int64_t(values.size());
    if (n == 0 || width <= 0)
        return out;
    if (n <= width) {
        out.reserve(size_t(n));
        for (int64_t i = 0; i < n; ++i) {
            SeriesPoint p;
            // Three samples on 101 columns land on 0, 50 and 100. A single one is centred, which
            // also avoids dividing by n - 1 = 0.
            p.x = n == 1 ? (width - 1) / 2 : int(i * (width - 1) / (n - 1));
            Fold(p, values[size_t(i)]);
            out.push_back(p);
        }
        return out;
    }
    out.reserve(size_t(width));
    for (int64_t i = 0; i < n; ++i) {
        // Ten samples on four columns give 0 0 0 1 1 2 2 2 3 3. x never falls, so comparing it
        // with the last point is enough to find a new column.
        const int x = int(i * width / n);
        if (out.empty() || out.back().x != x) {
            out.emplace_back();
            out.back().x = x;
        }
        Fold(out.back(), values[size_t(i)]);
    }
    return out;
}

SeriesAxis NiceAxis(int64_t largest)
{
    if (largest <= 0)
        return {1000, 200};
    // About four ticks up to the largest value, and one more above it.
    const int64_t wanted = std::max<int64_t>(1, largest / 4 + (largest % 4 != 0));
    int64_t step = 1;
    for (int64_t magnitude = 1;; magnitude *= 10) {
        const int64_t candidates[] = {magnitude, 2 * magnitude, 5 * magnitude};
        const auto it =
            std::find_if(std::begin(candidates), std::end(candidates), [wanted](int64_t c) { return c >= wanted; });
        if (it != std::end(candidates)) {
            step = *it;
            break;
        }
    }
    // Always above the largest value: 730 wants 183, gets step 200 and top 800, while 800 itself
    // gets top 1000.
    return {(largest / step + 1) * step, step};
}

int64_t LargestValue(const std::vector<int64_t>& values)
{
    int64_t m = -1;
    for (int64_t v : values)
        m = std::max(m, v);
    return m;
}

int SeriesY(const QRect& plot, int64_t value, int64_t top)
{
    const int64_t span = plot.height() - 1;
    // Half of top is added to round to the nearest pixel: with span 100 and top 1000, 255 gives
    // 26. The product is taken in 128 bits because it could overflow 64.
    const auto scaled = static_cast<__int128>(value) * span + top / 2;
    // Values above top stay on the plot's upper edge, negative ones on its bottom.
    const int64_t up = std::clamp<int64_t>(int64_t(scaled / std::max<int64_t>(top, 1)), 0, span);
    return plot.bottom() - int(up);
}

void PaintSeriesGrid(QPainter& p, const QRect& plot, const SeriesAxis& axis, int labelLeft, int labelWidth,
                     const std::function<QString(int64_t)>& label, const QColor& text)
{
    const int line = p.fontMetrics().height();
    // The step must be above 0 or this loop does not end; NiceAxis gives at least 1.
    for (int64_t v = 0; v <= axis.top; v += axis.step) {
        const int y = SeriesY(plot, v, axis.top);
        p.setPen(kGrid);
        if (v > 0)
            p.drawLine(plot.left() + 1, y, plot.right(), y);
        p.setPen(text);
        p.drawText(QRect(labelLeft, y - line / 2, labelWidth, line), Qt::AlignRight | Qt::AlignVCenter, label(v));
    }
    // Both axes lie one pixel outside the plot, so the series does not paint over them.
    p.setPen(kAxis);
    p.drawLine(plot.left() - 1, plot.top(), plot.left() - 1, plot.bottom() + 1);
    p.drawLine(plot.left() - 1, plot.bottom() + 1, plot.right(), plot.bottom() + 1);
}

void PaintSeries(QPainter& p, const std::vector<int64_t>& values, const QRect& plot, int64_t top,
                 const SeriesStyle& style)
{
    const std::vector<SeriesPoint> points = FoldColumns(values, plot.width());
    // Dots where the samples stand well apart: a short run reads as samples, not as a curve.
    const bool dots = points.size() * 6 <= size_t(plot.width());
    const SeriesPoint* previous = nullptr;
    for (const SeriesPoint& point : points) {
        const int x = plot.left() + point.x;
        if (point.gap) {
            p.setPen(style.gap);
            p.drawLine(x, plot.top(), x, plot.top() + style.gapTick - 1);
        }
        // A column of gaps alone leaves previous as it was, so the next line runs straight across
        // the gap.
        if (point.first < 0)
            continue;
        p.setPen(style.line);
        if (previous)
            p.drawLine(plot.left() + previous->x, SeriesY(plot, previous->last, top), x,
                       SeriesY(plot, point.first, top));
        // Joins the column's extremes, so a spike folded into one pixel column keeps its full
        // height.
        p.drawLine(x, SeriesY(plot, point.max, top), x, SeriesY(plot, point.min, top));
        if (dots)
            p.fillRect(x - 1, SeriesY(plot, point.min, top) - 1, 3, 3, style.line);
        previous = &point;
    }
}

} // namespace kv
