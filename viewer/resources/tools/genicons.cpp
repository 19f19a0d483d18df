// Draws Portlume's mark images and application icon into PNG files, which the
// resource file embeds. Not part of the build: run it by hand after a change, e.g.
//   g++ -std=c++20 -fPIC genicons.cpp $(pkg-config --cflags --libs Qt6Gui) -o /tmp/genicons
//   QT_QPA_PLATFORM=offscreen /tmp/genicons ../icons
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

namespace {

const QColor kBlue(0x1f, 0x4f, 0xd8);
const QColor kOutline(0xc8, 0xc8, 0xc8);

QImage Blank(int size)
{
    QImage img(size, size, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    return img;
}

// A shape filled blue with a light grey outline, drawn on a 16 x 16 grid.
QImage Mark(const QPainterPath& shape)
{
    QImage img = Blank(16);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(kOutline, 1.4, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    p.setBrush(kBlue);
    p.drawPath(shape);
    return img;
}

QPainterPath Plus()
{
    QPainterPath path;
    path.addRect(6, 1.5, 4, 13);
    path.addRect(1.5, 6, 13, 4);
    path.setFillRule(Qt::WindingFill);
    return path.simplified();
}

QPainterPath Star()
{
    QPainterPath path;
    const QPointF c(8, 8.5);
    for (int i = 0; i < 10; ++i) {
        const double r = (i % 2 == 0) ? 7.0 : 2.9;
        const double a = -M_PI / 2 + i * M_PI / 5;
        const QPointF pt(c.x() + r * std::cos(a), c.y() + r * std::sin(a));
        if (i == 0)
            path.moveTo(pt);
        else
            path.lineTo(pt);
    }
    path.closeSubpath();
    return path;
}

QPainterPath Minus()
{
    QPainterPath path;
    path.addRect(1.5, 6, 13, 4);
    return path;
}

// The application icon: a small table of rows with a blue plus and a grey minus
// mark, on a rounded dark-blue tile.
QImage AppIcon(int size)
{
    QImage img = Blank(size);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 64.0, size / 64.0);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x23, 0x3a, 0x6e));
    p.drawRoundedRect(QRectF(2, 2, 60, 60), 10, 10);
    p.setBrush(QColor(0xf4, 0xf6, 0xfa));
    p.drawRoundedRect(QRectF(9, 12, 46, 40), 4, 4);
    for (int i = 0; i < 4; ++i) {
        const double y = 17 + i * 9;
        p.setBrush(i == 1 ? QColor(0xd0, 0xdc, 0xf6) : QColor(0xe2, 0xe6, 0xee));
        p.drawRect(QRectF(13, y, 38, 6));
    }
    // Row marks.
    p.setBrush(kBlue);
    p.drawRect(QRectF(15.5, 25, 2, 8)); // plus, vertical
    p.drawRect(QRectF(12.5, 28, 8, 2));
    p.setBrush(QColor(0x90, 0x96, 0xa0));
    p.drawRect(QRectF(12.5, 46, 8, 2)); // minus
    // A connection arc from the table to the corner.
    p.setPen(QPen(QColor(0x4f, 0xc3, 0xf7), 4, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    QPainterPath arc;
    arc.moveTo(30, 30);
    arc.cubicTo(40, 22, 48, 22, 56, 10);
    p.drawPath(arc);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x4f, 0xc3, 0xf7));
    p.drawEllipse(QPointF(30, 30), 4, 4);
    p.drawEllipse(QPointF(55, 11), 5, 5);
    return img;
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    bool ok = Blank(16).save(dir + "/mark_none.png");
    ok &= Mark(Plus()).save(dir + "/mark_new.png");
    ok &= Mark(Star()).save(dir + "/mark_state.png");
    ok &= Mark(Minus()).save(dir + "/mark_deleted.png");
    for (int size : {16, 32, 48, 64, 128})
        ok &= AppIcon(size).save(dir + QString("/portlume_%1.png").arg(size));
    return ok ? 0 : 1;
}
