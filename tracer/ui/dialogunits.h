#pragma once
// Dialog units: a quarter of the font's average letter width across (measured over
// the alphabet, as dialog templates expect) and an eighth of its height down, so
// dialog layouts scale with the font.
#include <QFontMetrics>
#include <QRect>
#include <QWidget>

namespace kv {

class DialogUnits {
public:
    explicit DialogUnits(const QWidget* w)
    {
        const QFontMetrics fm(w->font());
        const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
        m_baseX = (fm.horizontalAdvance(letters) / 26 + 1) / 2;
        m_baseY = fm.height();
    }
    int X(int du) const { return (du * m_baseX + 2) / 4; }
    int Y(int du) const { return (du * m_baseY + 4) / 8; }
    QRect Rect(int x, int y, int w, int h) const { return QRect(X(x), Y(y), X(w), Y(h)); }

private:
    int m_baseX = 6;
    int m_baseY = 13;
};

} // namespace kv
