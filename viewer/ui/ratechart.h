#pragma once
// The details pane's chart: the selected connection's send and receive rates over
// its last readings (RateHistory), drawn as the round-trip chart draws its
// samples (common/window/serieschart.h), on one axis in bytes per second.
#include "viewer/engine/ratehistory.h"

#include <QColor>
#include <QWidget>

namespace kv {

class CRateChart : public QWidget {
    Q_OBJECT
public:
    explicit CRateChart(const RateHistory& history, QWidget* parent = nullptr);

    // The history moved on (a reading, another selection).
    void HistoryChanged() { update(); }
    // The plot area and its top as last painted (for tests).
    QRect PlotRect() const { return m_plot; }
    int64_t AxisTop() const { return m_top; }
    // The title line as last painted.
    const QString& Title() const { return m_title; }

    static QColor SendColour() { return QColor(0, 90, 200); }
    static QColor ReceiveColour() { return QColor(0, 150, 60); }

    QSize sizeHint() const override { return QSize(400, 150); }
    QSize minimumSizeHint() const override { return QSize(120, 80); }

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    const RateHistory& m_history;
    QRect m_plot;
    int64_t m_top = 0;
    QString m_title;
};

} // namespace kv
