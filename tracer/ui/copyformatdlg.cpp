/*
 * Lets the user edit the copy format in a single field, with a legend of the format keys beside
 * it. The dialog changes nothing outside itself: the caller passes in the current and the default
 * format, runs it, and takes Format() only after OK.
 */
#include "tracer/ui/copyformatdlg.h"

#include "tracer/resources/resource.h"
#include "tracer/ui/dialogunits.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace kv {

using namespace kv::tracer;

CCopyFormatDlg::CCopyFormatDlg(const std::string& format, const std::string& defaultFormat, QWidget* parent)
    : QDialog(parent), m_default(defaultFormat)
{
    setObjectName("IDD_COPYFORMAT");
    setWindowTitle("Copy Format");
    const DialogUnits du(this);
    setFixedSize(du.X(187), du.Y(147));

    auto* label = new QLabel("&Format:", this);
    label->setGeometry(du.Rect(7, 10, 173, 10));
    m_edit = new QLineEdit(QString::fromStdString(format), this);
    m_edit->setObjectName(QString::number(IDC_FORMAT));
    // A QLineEdit takes 32767 characters unless told otherwise; this raises the limit 1024 times.
    m_edit->setMaxLength(32767 * 1024); // no practical limit
    m_edit->setGeometry(du.Rect(7, 23, 173, 14));
    m_edit->setCursorPosition(0);
    // The buddy makes the label's Alt+F move the focus to the field.
    label->setBuddy(m_edit);

    auto* group = new QGroupBox("Format keys", this);
    group->setGeometry(du.Rect(7, 45, 173, 73));
    auto* left = new QLabel("%o Hop\n%h Hostname\n%i IP-Address\n%t Time average\n%m Time min\n%x Time max", this);
    left->setTextFormat(Qt::PlainText);
    left->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    left->setGeometry(du.Rect(15, 58, 73, 58));
    auto* right = new QLabel("%l Loss(%)\n%r Packet received\n%s Packet sent\n%% '%' character\n\\n new line", this);
    right->setTextFormat(Qt::PlainText);
    right->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    right->setGeometry(du.Rect(101, 58, 73, 58));

    auto* ok = new QPushButton("OK", this);
    ok->setObjectName(QString::number(IDOK));
    ok->setDefault(true);
    ok->setGeometry(du.Rect(7, 126, 50, 14));
    auto* cancel = new QPushButton("Cancel", this);
    cancel->setObjectName(QString::number(IDCANCEL));
    cancel->setGeometry(du.Rect(68, 126, 50, 14));
    auto* def = new QPushButton("&Default", this);
    def->setObjectName(QString::number(IDC_DEFAULT));
    // An auto-default button becomes the default while it has the focus. With that off, Enter on
    // this button still means OK.
    def->setAutoDefault(false);
    def->setGeometry(du.Rect(129, 126, 50, 14));
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // Only the field's text changes here, so Cancel afterwards still leaves the caller's format as
    // it was.
    connect(def, &QPushButton::clicked, this, [this] {
        m_edit->setText(QString::fromStdString(m_default));
        m_edit->setCursorPosition(0);
    });
}

std::string CCopyFormatDlg::Format() const { return m_edit->text().toStdString(); }

} // namespace kv
