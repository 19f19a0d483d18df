/*
 * Lays out the whole about box in its constructor, in dialog units so that it grows with the font.
 * The dialog is the parent of its widgets and deletes them.
 */
#include "tracer/ui/aboutdlg.h"

#include "tracer/engine/probesocket.h"
#include "tracer/resources/resource.h"
#include "tracer/ui/dialogunits.h"

#include <QIcon>
#include <QLabel>
#include <QPushButton>

namespace kv::tracer {

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent)
{
    InitResources();
    setObjectName("IDD_ABOUTBOX");
    setWindowTitle("About Hoplark");
    const DialogUnits du(this);
    setFixedSize(du.X(177), du.Y(61));

    auto* icon = new QLabel(this);
    const QRect iconRect = du.Rect(7, 11, 20, 21);
    // Widths and heights scale by different font measures, so the rectangle need not be square;
    // the shorter side keeps the icon inside it.
    const int side = std::min(iconRect.width(), iconRect.height());
    icon->setPixmap(QIcon(kIcon128).pixmap(side, side));
    icon->setGeometry(iconRect);
    auto* version = new QLabel(kAboutVersionText, this);
    version->setGeometry(du.Rect(35, 10, 135, 8));
    auto* maker = new QLabel(kAboutMakerText, this);
    maker->setGeometry(du.Rect(35, 23, 135, 8));
    auto* ok = new QPushButton("OK", this);
    // The button is named by its command number, as in the tracer's other dialogs.
    ok->setObjectName(QString::number(IDOK));
    ok->setDefault(true);
    ok->setGeometry(du.Rect(63, 40, 50, 14));
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    // Which socket a trace would use, as a tip over the box.
    setToolTip(QString::fromStdString("Probes through: " + DescribeProbeSocket() +
                                      "\nIPv6 probes through: " + DescribeProbeSocket(AF_INET6)));
}

} // namespace kv::tracer
