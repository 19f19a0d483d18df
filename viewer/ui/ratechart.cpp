/*
 * Paints the send and receive rates of a RateHistory as two lines on one shared axis, below a
 * title with the latest values. The widget keeps no readings of its own: each paint reads the
 * history through a reference, so the history must exist as long as the chart can be painted, and
 * HistoryChanged asks for a repaint when it has moved on. Painting also records the title, plot
 * area and axis top that the accessors return.
 */
#include "viewer/ui/ratechart.h"

#include "common/window/serieschart.h"
#include "viewer/engine/tcpfigures.h"

#include <QPainter>

#include <algorithm>

namespace kv {

namespace {

QString FromStd(const std::string& s) { return QString::fromStdString(s); }

// The last value of a series that is no gap, or -1.
int64_t Latest(const std::vector<int64_t>& values)
{
    // Negative values are gaps, so 500, 700, -1 gives 700.
    for (auto it = values.rbegin(); it != values.rend(); ++it)
        if (*it >= 0)
            return *it;
    return -1;
}

} // namespace

CRateChart::CRateChart(const RateHistory& history, QWidget* parent) : QWidget(parent), m_history(history)
{
    setObjectName("rateChart");
    // With this attribute Qt does not clear the background, so paintEvent must fill the whole
    // widget itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void CRateChart::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Base));
    // Emptied first, so that the early returns below leave no plot area from an earlier paint.
    m_plot = QRect();
    const QFontMetrics fm = fontMetrics();
    const int line = fm.height();
    const QColor text = palette().color(QPalette::Text);
    p.setPen(text);
    if (!m_history.Following()) {
        m_title = "Select a TCP connection: its send and receive rates appear here, reading by reading";
        p.drawText(QRect(6, 3, width() - 12, line), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, m_title);
        return;
    }
    const std::vector<int64_t>& send = m_history.Send();
    const std::vector<int64_t>& receive = m_history.Receive();
    const SeriesAxis axis = NiceAxis(std::max(LargestValue(send), LargestValue(receive)));
    m_top = axis.top;
    const auto label = [](int64_t v) { return FromStd(RateText(uint64_t(v))); };

    int labelWidth = 0;
    // The widest label decides the left margin of the plot. The loop ends only if the axis step is
    // above zero.
    for (int64_t v = 0; v <= axis.top; v += axis.step)
        labelWidth = std::max(labelWidth, fm.horizontalAdvance(label(v)));
    const QRect plot(QPoint(6 + labelWidth + 6, line + 8), QPoint(width() - 12, height() - line - 6));

    // The title: the connection and its latest rates, in the colours of their lines.
    const int64_t s = Latest(send), r = Latest(receive);
    m_title = FromStd(m_history.Title()) + "    Send/s " + (s >= 0 ? FromStd(RateText(uint64_t(s))) : "-") +
              "    Recv/s " + (r >= 0 ? FromStd(RateText(uint64_t(r))) : "-") +
              (m_history.Ended() ? "    (closed)" : "");
    p.drawText(QRect(6, 3, width() - 12, line), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, m_title);
    if (plot.width() < 8 || plot.height() < 8)
        return;
    m_plot = plot;
    PaintSeriesGrid(p, plot, axis, 6, labelWidth, label, text);
    const QRect under(plot.left(), plot.bottom() + 3, plot.width(), line);
    p.setPen(text);
    p.drawText(under, Qt::AlignHCenter | Qt::AlignVCenter, "readings, oldest left; blue: Send/s, green: Recv/s");
    // A gap (no rate yet) is marked by neither line: the lines only break there.
    PaintSeries(p, send, plot, axis.top, {SendColour(), Qt::transparent, 0});
    PaintSeries(p, receive, plot, axis.top, {ReceiveColour(), Qt::transparent, 0});
}

} // namespace kv
