/*
 * Draws the round-trip times of a session's hops, either one hop as a large chart with axis, title
 * and tool tips, or several as small panels on one common scale. Follow ties the chart to a hop
 * list: its selection decides which records are drawn, and its model's signals lead to a repaint
 * when a drawn record has changed. An empty m_shown means every record of the session's table.
 * Each paint builds its series afresh through SeriesOf, with -1 for a lost probe, so nothing but
 * record pointers and a few counters is held between paints. Those pointers belong to the
 * session's table and must be dropped when its rows are reset.
 */
#include "tracer/ui/rttchart.h"

#include "common/dottedaddress.h"
#include "tracer/engine/copyformat.h"
#include "tracer/ui/hoplist.h"

#include <QHelpEvent>
#include <QItemSelectionModel>
#include <QPaintEvent>
#include <QPainter>
#include <QToolTip>

#include <algorithm>
#include <cstdio>

namespace kv {

// Any lost sample becomes exactly -1, whichever source it comes from; PaintOne counts the losses
// by comparing with that one value.
ChartSeries SeriesOf(const RunSession& session, const HopRecord& record)
{
    ChartSeries series;
    // The hop's sample ring: the trace's probes and then every Watch round (the last
    // hour of them); a record without samples draws the probes the session folded.
    if (!record.samples.Empty()) {
        series.rttUs.reserve(record.samples.Size());
        record.samples.ForEach([&series](const HopSample& s) { series.rttUs.push_back(s.lost() ? -1 : s.rttUs); });
        return series;
    }
    const std::vector<RunSession::Probe>& probes = session.Probes(record);
    series.rttUs.reserve(probes.size());
    for (const RunSession::Probe& p : probes)
        series.rttUs.push_back(p.second < 0 ? -1 : p.second);
    return series;
}

std::vector<ChartPoint> Decimate(const ChartSeries& series, int width)
{
    std::vector<ChartPoint> out;
    for (const SeriesPoint& p : FoldColumns(series.rttUs, width))
        out.push_back({p.x, p.first, p.last, p.min, p.max, p.gap});
    return out;
}

// PaintOne walks from 0 to the top by this step, so the step has to be above zero even when no
// probe was answered.
ChartAxis AxisFor(int64_t maxUs)
{
    const SeriesAxis a = NiceAxis(maxUs);
    return {a.top, a.step};
}

// The step, not the value, decides the decimals, so all labels of an axis look alike and none is
// rounded. A step of 2000 gives none, 500 gives one (1500 reads "1.5"), 250 gives two (250 reads
// "0.25"), and 5 gives three.
std::string TickLabel(int64_t us, int64_t stepUs)
{
    const int decimals = stepUs % 1000 == 0 ? 0 : stepUs % 100 == 0 ? 1 : stepUs % 10 == 0 ? 2 : 3;
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, double(us) / 1000.0);
    return text;
}

// ---- the widget -------------------------------------------------------------------

namespace {

QString FromStd(const std::string& s) { return QString::fromStdString(s); }

int64_t Largest(const ChartSeries& s) { return LargestValue(s.rttUs); }

// A hop's name in a title: "Hop 3  10.0.0.3  gw.example", or the address of a ping.
std::string RecordTitle(const HopRecord& r)
{
    // A ping's record has hop 0 and gets no "Hop" part; its title then starts with the address,
    // without the leading blanks.
    std::string title = r.hop > 0 ? "Hop " + std::to_string(r.hop) : std::string();
    if (!r.address.IsZero())
        title += (title.empty() ? "" : "  ") + AddressText(r.address);
    if (!r.hostName.empty())
        title += "  " + r.hostName;
    return title;
}

const QColor kGrid(228, 228, 228);

} // namespace

// The session is held by reference and has to outlive the chart. WA_OpaquePaintEvent tells Qt not
// to clear the widget first, so paintEvent must fill the whole of it.
CRttChart::CRttChart(const RunSession& session, QWidget* parent) : QWidget(parent), m_session(session)
{
    setObjectName("rttChart");
    setAttribute(Qt::WA_OpaquePaintEvent);
    setBackgroundRole(QPalette::Base);
    setAutoFillBackground(false);
}

// The connections use this as their context, so they end with the chart. The list's selection
// model is looked up here once; one set on the list afterwards would not be followed.
void CRttChart::Follow(CHopList& list)
{
    HopListModel& model = list.Model();
    connect(&model, &QAbstractItemModel::dataChanged, this,
            [this, &model](const QModelIndex& topLeft, const QModelIndex& bottomRight) {
                for (int row = topLeft.row(); row <= bottomRight.row(); ++row)
                    RecordChanged(model.Record(row));
            });
    connect(&model, &QAbstractItemModel::rowsInserted, this, [this] { RowsAdded(); });
    // The records go with the rows: nothing of the old table may stay drawn.
    connect(&model, &QAbstractItemModel::modelReset, this, [this] { ShowRecords({}); });
    connect(list.selectionModel(), &QItemSelectionModel::selectionChanged, this, [this, &list, &model] {
        std::vector<int> rows;
        for (const QModelIndex& i : list.selectionModel()->selectedRows())
            rows.push_back(i.row());
        // The selection model gives the rows in no promised order. Sorting puts the panels in the
        // list's order and lets ShowRecords recognise the same set again.
        std::sort(rows.begin(), rows.end());
        std::vector<const HopRecord*> records;
        for (int row : rows)
            if (const HopRecord* r = model.Record(row))
                records.push_back(r);
        // With nothing selected the list is empty, which brings back the view of every hop.
        ShowRecords(std::move(records));
    });
}

void CRttChart::ShowRecords(std::vector<const HopRecord*> records)
{
    // An empty request is carried out even if m_shown is already empty: after a model reset m_seen
    // still holds addresses of old records, and a new record at such an address with equal
    // counters would pass for one already drawn.
    if (records == m_shown && !records.empty())
        return;
    m_shown = std::move(records);
    m_seen.clear();
    NoteDrawn();
    Repaint();
}

// Notes the counters of each record now drawn. try_emplace leaves existing entries alone, so
// records noted earlier keep the state RecordChanged last compared with.
void CRttChart::NoteDrawn()
{
    if (m_shown.empty()) {
        for (const HopRecord& r : m_session.Table())
            m_seen.try_emplace(&r, SeenOf(r));
        return;
    }
    for (const HopRecord* r : m_shown)
        m_seen.try_emplace(r, SeenOf(*r));
}

// These three values decide whether a change is worth a repaint. Something drawn that can change
// while all three stay equal would have to be added here, or it would stay stale on screen.
CRttChart::Seen CRttChart::SeenOf(const HopRecord& r) const { return {r.sent, r.received, r.resolved}; }

bool CRttChart::Draws(const HopRecord* record) const
{
    return record && (m_shown.empty() || std::find(m_shown.begin(), m_shown.end(), record) != m_shown.end());
}

void CRttChart::RecordChanged(const HopRecord* record)
{
    if (!Draws(record))
        return;
    const Seen seen = SeenOf(*record);
    const auto it = m_seen.find(record);
    // A row redraw that leaves the counters equal stops here. If sent goes from 5 to 6, the states
    // differ, the new one is stored and the chart repaints.
    if (it != m_seen.end() && it->second == seen)
        return;
    m_seen[record] = seen;
    Repaint();
}

void CRttChart::RowsAdded()
{
    // With chosen hops on show a new row is not among them, so neither the picture nor m_seen
    // changes.
    if (!m_shown.empty())
        return;
    NoteDrawn();
    Repaint();
}

void CRttChart::Repaint()
{
    // Counts the requests, not the paints: Qt may merge several update calls into one paint event.
    ++m_repaints;
    update();
}

// Works only on a single hop's chart, in the plot area the last paint left in m_plot; anywhere
// else the text is empty.
std::string CRttChart::TipAt(QPoint at) const
{
    if (m_shown.size() != 1 || m_plot.isNull() || !m_plot.contains(at))
        return {};
    const ChartSeries series = SeriesOf(m_session, *m_shown.front());
    const auto n = int64_t(series.rttUs.size());
    const int64_t width = m_plot.width(), x = at.x() - m_plot.left();
    if (n == 0)
        return {};
    // The samples drawn in this column: the nearest one, or all that share it.
    int64_t first = 0, last = 0;
    if (n <= width) {
        // The samples are spread from the first pixel to the last, and half the divisor is added
        // to round to the nearest. With 11 samples over 101 pixels, x = 54 gives 590 / 100 = 5 and
        // x = 55 gives 600 / 100 = 6.
        first = last = n == 1 ? 0 : (x * (n - 1) + (width - 1) / 2) / (width - 1);
    } else {
        // Sample i belongs to column i * width / n, so both bounds are rounded up and neighbouring
        // columns neither overlap nor leave a gap. With 250 samples over 100 pixels, column 0
        // holds samples 0 to 2 and column 1 holds 3 and 4.
        first = (x * n + width - 1) / width;
        last = ((x + 1) * n + width - 1) / width - 1;
    }
    // A lo of -1 means that no answered sample has been met yet; 0 cannot serve for that, as it
    // counts as a time.
    int64_t lo = -1, hi = -1;
    int lost = 0;
    for (int64_t i = first; i <= last && i < n; ++i) {
        const int64_t us = series.rttUs[size_t(i)];
        if (us < 0) {
            ++lost;
            continue;
        }
        lo = lo < 0 ? us : std::min(lo, us);
        hi = std::max(hi, us);
    }
    // Appended piece by piece: gcc 12 warns falsely on a literal added to a temporary string.
    std::string tip = first == last ? "probe " : "probes ";
    // Numbered from 1, like the figures under the chart. The number is the place in the series
    // drawn, so once the ring has dropped old samples, probe 1 is the oldest one kept.
    tip += std::to_string(first + 1);
    if (first != last) {
        tip += '-';
        tip += std::to_string(last + 1);
    }
    if (lo >= 0) {
        tip += ": ";
        tip += PreciseMilliseconds(lo);
        if (hi != lo) {
            tip += '-';
            tip += PreciseMilliseconds(hi);
        }
        tip += " ms";
    }
    // One lost sample reads "probe 7: no reply", a column with only losses "probes 4-5: 2 lost",
    // and a mixed one puts the loss count after its times.
    if (lost > 0 && first == last) {
        tip += ": no reply";
    } else if (lost > 0) {
        tip += lo >= 0 ? ", " : ": ";
        tip += std::to_string(lost);
        tip += " lost";
    }
    return tip;
}

bool CRttChart::event(QEvent* e)
{
    if (e->type() == QEvent::ToolTip) {
        const auto* help = static_cast<QHelpEvent*>(e);
        const std::string tip = TipAt(help->pos());
        // An empty text must hide the tip, or the one from the previous position could stay up.
        if (tip.empty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), QString::fromStdString(tip), this);
        return true;
    }
    return QWidget::event(e);
}

void CRttChart::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Base));
    // Cleared on each paint and set again only by PaintOne once its plot is large enough, so TipAt
    // never answers for a chart that is no longer there.
    m_plot = QRect();
    if (m_shown.size() == 1) {
        PaintOne(p, *m_shown.front());
        return;
    }
    std::vector<const HopRecord*> records = m_shown;
    if (records.empty())
        for (const HopRecord& r : m_session.Table())
            records.push_back(&r);
    PaintMultiples(p, records);
}

void CRttChart::PaintSeries(QPainter& p, const ChartSeries& series, const QRect& plot, int64_t topUs, int tick)
{
    // The kv:: is needed because inside the class the plain name finds this member instead of the
    // free function.
    kv::PaintSeries(p, series.rttUs, plot, topUs, {LineColour(), LostColour(), tick});
}

void CRttChart::PaintOne(QPainter& p, const HopRecord& record)
{
    const QFontMetrics fm = fontMetrics();
    const ChartSeries series = SeriesOf(m_session, record);
    m_axis = AxisFor(Largest(series));

    // The widest tick label sets the left margin, so the axis has to be known before the plot can
    // be placed.
    int labelWidth = fm.horizontalAdvance("ms");
    for (int64_t v = 0; v <= m_axis.topUs; v += m_axis.stepUs)
        labelWidth = std::max(labelWidth, fm.horizontalAdvance(FromStd(TickLabel(v, m_axis.stepUs))));
    const int line = fm.height();
    // Both corners belong to the rectangle. With a text height of 15, labels 20 wide and a widget
    // of 400 by 300, the plot runs from 32 to 388 across and from 23 to 279 down.
    const QRect plot(QPoint(6 + labelWidth + 6, line + 8), QPoint(width() - 12, height() - line - 6));

    // The title: the hop, its average and its losses.
    std::string title = RecordTitle(record);
    // The losses are counted over the series drawn, whereas the average and jitter come from the
    // record itself.
    const int lost = int(std::count(series.rttUs.begin(), series.rttUs.end(), int64_t(-1)));
    if (record.received > 0)
        title +=
            "    avg " + PreciseMilliseconds(record.AvgUs()) + " ms \u00b1" + PreciseMilliseconds(record.JitterUs());
    title += "    " + std::to_string(lost) + " of " + std::to_string(series.rttUs.size()) + " lost";
    p.setPen(palette().color(QPalette::Text));
    p.drawText(QRect(6, 3, labelWidth, line), Qt::AlignRight | Qt::AlignVCenter, "ms");
    p.drawText(QRect(plot.left(), 3, std::max(0, width() - plot.left() - 6), line),
               Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, FromStd(title));
    // In a very small widget only the title is drawn, and m_plot stays null, so there are no tool
    // tips either.
    if (plot.width() < 8 || plot.height() < 8)
        return;
    m_plot = plot;

    // Grid lines and their labels, then the axes, then the samples over them.
    const int64_t step = m_axis.stepUs;
    PaintSeriesGrid(
        p, plot, {m_axis.topUs, step}, 6, labelWidth, [step](int64_t v) { return FromStd(TickLabel(v, step)); },
        palette().color(QPalette::Text));
    p.setPen(palette().color(QPalette::Text));
    const QRect under(plot.left(), plot.bottom() + 3, plot.width(), line);
    if (!series.rttUs.empty()) {
        p.drawText(under, Qt::AlignLeft | Qt::AlignVCenter, "1");
        p.drawText(under, Qt::AlignRight | Qt::AlignVCenter, QString::number(series.rttUs.size()));
    }
    p.drawText(under, Qt::AlignHCenter | Qt::AlignVCenter, "probes, oldest left; red: lost");
    PaintSeries(p, series, plot, m_axis.topUs, 6);
}

void CRttChart::PaintMultiples(QPainter& p, const std::vector<const HopRecord*>& records)
{
    const QFontMetrics fm = fontMetrics();
    const int line = fm.height();
    std::vector<ChartSeries> series;
    // The series are all built before anything is drawn, because the common scale needs the
    // largest time of them all; they are kept for the drawing loop below.
    int64_t largest = -1;
    for (const HopRecord* r : records) {
        series.push_back(SeriesOf(m_session, *r));
        largest = std::max(largest, Largest(series.back()));
    }
    m_axis = AxisFor(largest);

    p.setPen(palette().color(QPalette::Text));
    const QString heading = records.empty()
                                ? QString("Round-trip times appear here as the hops answer")
                                : QString("%1 on one scale, 0 to %2 ms; select one hop in the list for its chart")
                                      .arg(m_shown.empty() ? "Every hop" : "The selected hops")
                                      .arg(FromStd(TickLabel(m_axis.topUs, m_axis.stepUs)));
    p.drawText(QRect(6, 3, width() - 12, line), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, heading);
    if (records.empty())
        return;

    // The grid whose panels come nearest to three times as wide as high.
    const QRect area(QPoint(4, line + 6), QPoint(width() - 5, height() - 5));
    const int n = int(records.size());
    int columns = 1;
    double best = -1;
    for (int c = 1; c <= n; ++c) {
        const int rows = (n + c - 1) / c;
        const double w = double(area.width()) / c, h = double(area.height()) / rows;
        // The score is the width of the largest 3:1 panel that fits a cell. Six hops in 600 by 300
        // score 150 with one column, 300 with two and 200 with three, so two columns and three
        // rows win. On a tie the smaller number of columns stays.
        const double score = std::min(w, 3 * h);
        if (score > best) {
            best = score;
            columns = c;
        }
    }
    const int rows = (n + columns - 1) / columns;
    for (int i = 0; i < n; ++i) {
        const int c = i % columns, r = i / columns;
        // Each edge is computed from the full width and height, so rounding does not add up: 100
        // pixels in 3 columns split at 0, 33, 66 and 100. The +1 and -2 keep neighbouring frames
        // apart, as drawRect draws its right and bottom lines one pixel outside the rectangle.
        const QRect panel(
            QPoint(area.left() + area.width() * c / columns + 1, area.top() + area.height() * r / rows + 1),
            QPoint(area.left() + area.width() * (c + 1) / columns - 2,
                   area.top() + area.height() * (r + 1) / rows - 2));
        p.setPen(kGrid);
        p.drawRect(panel);
        const HopRecord& record = *records[size_t(i)];
        std::string label = record.hop > 0 ? std::to_string(record.hop) : AddressText(record.address);
        if (record.received > 0)
            label += "  " + PreciseMilliseconds(record.AvgUs()) + " ms";
        p.setPen(palette().color(QPalette::Text));
        p.drawText(panel.adjusted(3, 0, -3, 0), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, FromStd(label));
        // The plot starts one text line down, below the label, but never lower than half the
        // panel, so a low panel keeps some room for its samples.
        const QRect plot = panel.adjusted(3, std::min(line, panel.height() / 2), -3, -2);
        if (plot.width() >= 4 && plot.height() >= 4)
            PaintSeries(p, series[size_t(i)], plot, m_axis.topUs, 3);
    }
}

} // namespace kv
