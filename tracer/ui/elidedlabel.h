#pragma once
// A one-line label that, when its text is wider than the label, shows the text's
// beginning and end with "..." between them instead of cutting it at the right edge;
// text() stays the whole text. The status bar's message pane, whose texts (a path
// change, a socket failure) carry their point at both ends.
#include <QLabel>

namespace kv {

class CElidedLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
    // The text as drawn at the label's current width.
    QString ShownText() const;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* e) override;
};

} // namespace kv
