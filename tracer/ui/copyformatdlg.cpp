/*
 * Builds a fixed-size dialog whose help text comes from the table of format codes, so its height
 * follows the number of added codes. All widgets are made in the constructor and owned by the
 * dialog. OK and Cancel only close it with a result; the caller reads the field afterwards and
 * decides whether to use it.
 */
#include "tracer/ui/copyformatdlg.h"

#include "tracer/engine/copyformat.h"
#include "tracer/resources/resource.h"
#include "tracer/ui/dialogunits.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>

#include <vector>

namespace kv {

using namespace kv::tracer;

CCopyFormatDlg::CCopyFormatDlg(const std::string& format, const std::string& defaultFormat, QWidget* parent)
    : QDialog(parent), m_default(defaultFormat)
{
    setObjectName("IDD_COPYFORMAT");
    setWindowTitle("Copy Format");
    const DialogUnits du(this);

    auto* label = new QLabel("&Format:", this);
    label->setGeometry(du.Rect(7, 10, 173, 10));
    m_edit = new QLineEdit(QString::fromStdString(format), this);
    m_edit->setObjectName(QString::number(IDC_FORMAT));
    m_edit->setMaxLength(32767 * 1024); // no practical limit
    m_edit->setGeometry(du.Rect(7, 23, 173, 14));
    m_edit->setCursorPosition(0);
    label->setBuddy(m_edit);

    // Every code of the copy format: the described ones in their two columns, the
    // added ones in two more columns below them, the box and the buttons lower by
    // as many lines.
    std::vector<const CopyFormatCode*> described, added;
    // Only pointers are collected, so the table's elements must outlive this loop: the columns
    // read them further down.
    for (const CopyFormatCode& c : CopyFormatCodes())
        (c.added ? added : described).push_back(&c);
    constexpr int kLine = 8; // dialog units of one line of the help text
    // Rounds up to whole lines in two columns: 5 added codes need 3 lines, so extra is 24 and the
    // dialog is 171 units high; with none, extra is 0.
    const int addedLines = int(added.size() + 1) / 2;
    const int extra = addedLines * kLine;
    setFixedSize(du.X(187), du.Y(147 + extra));
    auto* group = new QGroupBox("Format keys", this);
    group->setGeometry(du.Rect(7, 45, 173, 73 + extra));
    // Puts codes from..to-1 into one label, a line each, stopping at the end of the list.
    // Positions are the dialog's, not the group box's, since the labels are children of the
    // dialog.
    auto column = [&](const std::vector<const CopyFormatCode*>& codes, size_t from, size_t to, int x, int y, int width,
                      int height) {
        QStringList lines;
        for (size_t i = from; i < to && i < codes.size(); ++i)
            lines << QString::fromUtf8(codes[i]->code) + ' ' + QString::fromUtf8(codes[i]->dialogText);
        auto* label = new QLabel(lines.join('\n'), this);
        label->setObjectName("FormatKeys");
        // Keeps characters that look like markup in a code literal.
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        label->setGeometry(du.Rect(x, y, width, height));
    };
    // An odd code goes to the left column: 11 codes split into 6 and 5.
    const size_t left = (described.size() + 1) / 2;
    column(described, 0, left, 15, 58, 73, 58);
    column(described, left, described.size(), 101, 58, 73, 58);
    // The added keys' texts are longer: their left column reaches the right one.
    const size_t addedLeft = size_t(addedLines);
    // Six lines above are left to the described codes; a longer described column would run into
    // these.
    column(added, 0, addedLeft, 15, 58 + 6 * kLine, 85, extra);
    column(added, addedLeft, added.size(), 101, 58 + 6 * kLine, 73, extra);

    auto* ok = new QPushButton("OK", this);
    ok->setObjectName(QString::number(IDOK));
    ok->setDefault(true);
    ok->setGeometry(du.Rect(7, 126 + extra, 50, 14));
    auto* cancel = new QPushButton("Cancel", this);
    cancel->setObjectName(QString::number(IDCANCEL));
    cancel->setGeometry(du.Rect(68, 126 + extra, 50, 14));
    auto* def = new QPushButton("&Default", this);
    def->setObjectName(QString::number(IDC_DEFAULT));
    // Otherwise this button would become the default one while focused, and Enter would reset the
    // field instead of pressing OK.
    def->setAutoDefault(false);
    def->setGeometry(du.Rect(129, 126 + extra, 50, 14));
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // Changes the field alone, so Cancel still discards the reset.
    connect(def, &QPushButton::clicked, this, [this] {
        m_edit->setText(QString::fromStdString(m_default));
        m_edit->setCursorPosition(0);
    });
}

std::string CCopyFormatDlg::Format() const { return m_edit->text().toStdString(); }

} // namespace kv
