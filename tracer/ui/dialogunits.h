#pragma once
// Dialog units: a quarter of the font's average character width across and an
// eighth of its height down, so dialog layouts scale with the font.
#include <QFontMetrics>
#include <QRect>
#include <QWidget>

namespace kv {

class DialogUnits {
public:
    explicit DialogUnits(const QWidget* w) : m_fm(w->font()) {}
    int X(int du) const { return (du * m_fm.averageCharWidth() + 2) / 4; }
    int Y(int du) const { return (du * m_fm.height() + 4) / 8; }
    QRect Rect(int x, int y, int w, int h) const { return QRect(X(x), Y(y), X(w), Y(h)); }

private:
    QFontMetrics m_fm;
};

} // namespace kv
