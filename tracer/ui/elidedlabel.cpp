/*
 * Works out the shortened text afresh at each paint from the current width, so nothing has to be
 * kept in step when the label is resized or given a new text.
 */
#include "tracer/ui/elidedlabel.h"

#include "common/window/reportlist.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOption>

namespace kv {

QString CElidedLabel::ShownText() const
{
    // The margin comes off both sides, matching the area paintEvent draws into.
    return FitTextInTheMiddle(fontMetrics(), text(), contentsRect().width() - 2 * margin());
}

QSize CElidedLabel::minimumSizeHint() const
{
    // However long the text, the label may shrink: the text is then shortened.
    return QSize(minimumWidth(), QLabel::minimumSizeHint().height());
}

void CElidedLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QStyleOption option;
    option.initFrom(this);
    const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    style()->drawItemText(&painter, area, int(alignment() | Qt::TextSingleLine), option.palette, isEnabled(),
                          ShownText(), foregroundRole());
}

} // namespace kv
