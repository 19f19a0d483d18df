/*
 * Edits the settings on copies, so that cancelling leaves the caller's ViewOptions as it was. The
 * constructor copies the values into members and builds the widgets, DoModal puts the members into
 * the fields, and accept reads the fields back through UpdateData, replaces zeros and writes the
 * options. The update interval goes another way: the caller puts it into m_secTimer before DoModal
 * and reads it there afterwards, since it is not written to the options here. Widgets are found by
 * control id, with ids 1000 to 1011 serving as indexes into two arrays.
 */
#include "viewer/ui/optiondlg.h"

#include "viewer/engine/viewoptions.h"
#include "viewer/resources/viewerids.h"
#include "viewer/resources/viewerresources.h"

#include <QFileDialog>
#include <QBoxLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpressionValidator>

#include <climits>

namespace kv {

using namespace kv::viewer;

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

} // namespace

// Adds up the digits in a 64-bit value and tests the range at the end. " 42 " gives 42 (4, then 4
// * 10 + 2), "-1" and "4x" give nothing, and "2147483648" gets through the digit loop but fails
// the range test.
std::optional<unsigned> ParseUnsigned(const QString& text)
{
    const QString t = text.trimmed();
    // Ten characters are enough for 2147483647 and keep the sum far from overflowing. Leading
    // zeros count as well: "00000000042" has eleven characters and is refused.
    if (t.isEmpty() || t.size() > 10)
        return std::nullopt;
    unsigned long long value = 0;
    for (QChar c : t) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + unsigned(c.unicode() - '0');
    }
    // This limit lets accept cast the numbers to int without changing their value.
    if (value > unsigned(INT_MAX))
        return std::nullopt;
    return unsigned(value);
}

QString COptionDlg::NotANumberMessage() { return QStringLiteral("Please enter an unsigned integer."); }

COptionDlg::COptionDlg(ViewOptions* options, QWidget* parent) : QDialog(parent), m_options(options)
{
    m_secNew = unsigned(options->SecNew);
    m_secSta = unsigned(options->SecSta);
    m_secDel = unsigned(options->SecDel);
    m_logFile = options->LogFile;
    m_progTrace = options->ProgTrace;
    m_progTraceParm = options->ProgTraceParm;
    m_progPing = options->ProgPing;
    m_progPingParm = options->ProgPingParm;

    setWindowTitle(QStringLiteral("Portlume option"));
    setObjectName(QStringLiteral("COptionDlg"));
    const QFontMetrics fm = fontMetrics();
    const int numberWidth = fm.horizontalAdvance(QStringLiteral("000000")) + 16;
    const int pathWidth = fm.averageCharWidth() * 28;

    // Fields and buttons are made in the template's order, which is the tab order.
    auto edit = [&](int id, bool digitsOnly, int width) {
        auto* e = new QLineEdit(this);
        e->setObjectName(QString("edit%1").arg(id));
        // The validator only restricts typing and lets an empty field through, so UpdateData
        // checks the text again with ParseUnsigned. The interval field has no validator and relies
        // on that check alone.
        if (digitsOnly)
            e->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), e));
        e->setFixedWidth(width);
        // The id must lie in 1000 to 1011, as nothing checks it here: id 1003 fills slot 3.
        m_edits[id - 1000] = e;
        return e;
    };
    auto browse = [&](int id, Browse kind) {
        auto* b = new QPushButton(QStringLiteral("?"), this);
        b->setObjectName(QString("button%1").arg(id));
        // Without this the button would become the default one while it has the focus, and Enter
        // would press it rather than OK.
        b->setAutoDefault(false);
        b->setFixedWidth(fm.horizontalAdvance(QStringLiteral("?")) + 18);
        connect(b, &QPushButton::clicked, this, [this, kind] { OnBrowse(kind); });
        m_browse[id - 1000] = b;
        return b;
    };
    auto label = [&](const char* text, QWidget* buddy) {
        auto* l = new QLabel(QString::fromUtf8(text), this);
        l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // The buddy makes the letter after "&" in the text an Alt shortcut that moves the focus to
        // the field.
        l->setBuddy(buddy);
        return l;
    };

    QLineEdit* interval = edit(IDC_SEC_TIMER, false, numberWidth);
    QLineEdit* secNew = edit(IDC_SEC_NEW, true, numberWidth);
    QLineEdit* secSta = edit(IDC_SEC_STA, true, numberWidth);
    QLineEdit* secDel = edit(IDC_SEC_DEL, true, numberWidth);
    QLineEdit* logFile = edit(IDC_LOGFILE, false, pathWidth);
    QPushButton* logBrowse = browse(IDC_LOGFILE_BROWSE, Browse::LogFile);
    QLineEdit* tracePath = edit(IDC_TRACE_PATH, false, pathWidth);
    QPushButton* traceBrowse = browse(IDC_TRACE_BROWSE, Browse::TraceProgram);
    QLineEdit* traceParm = edit(IDC_TRACE_PARM, false, pathWidth);
    QLineEdit* pingPath = edit(IDC_PING_PATH, false, pathWidth);
    QPushButton* pingBrowse = browse(IDC_PING_BROWSE, Browse::PingProgram);
    QLineEdit* pingParm = edit(IDC_PING_PARM, false, pathWidth);
    m_ok = new QPushButton(QStringLiteral("OK"), this);
    m_ok->setObjectName(QStringLiteral("button1"));
    m_ok->setDefault(true);
    connect(m_ok, &QPushButton::clicked, this, &COptionDlg::accept);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancel->setObjectName(QStringLiteral("button2"));
    m_cancel->setAutoDefault(false);
    connect(m_cancel, &QPushButton::clicked, this, &COptionDlg::reject);

    // Left: the interval and the mark times. Right: the two programs. Below: the log
    // file, then OK and Cancel.
    auto* intervalRow = new QHBoxLayout;
    intervalRow->addWidget(label("Update &interval: ", interval));
    intervalRow->addWidget(interval);
    intervalRow->addStretch(1);

    auto* marks = new QGroupBox(QStringLiteral("Mark time (sec)"), this);
    auto* marksGrid = new QGridLayout(marks);
    marksGrid->addWidget(label("&New item:", secNew), 0, 0);
    marksGrid->addWidget(secNew, 0, 1);
    marksGrid->addWidget(label("&Status change:", secSta), 1, 0);
    marksGrid->addWidget(secSta, 1, 1);
    marksGrid->addWidget(label("&Deleted item:", secDel), 2, 0);
    marksGrid->addWidget(secDel, 2, 1);
    marksGrid->setColumnStretch(2, 1);

    auto program = [&](const char* title, QLineEdit* path, QPushButton* button, QLineEdit* parm) {
        auto* g = new QGroupBox(QString::fromUtf8(title), this);
        auto* grid = new QGridLayout(g);
        grid->addWidget(label("&Path:", path), 0, 0);
        grid->addWidget(path, 0, 1);
        grid->addWidget(button, 0, 2);
        grid->addWidget(label("&Parameter:", parm), 1, 0);
        grid->addWidget(parm, 1, 1);
        return g;
    };

    auto* left = new QVBoxLayout;
    left->addLayout(intervalRow);
    left->addWidget(marks);
    left->addStretch(1);
    auto* right = new QVBoxLayout;
    right->addWidget(program("Trace program", tracePath, traceBrowse, traceParm));
    right->addWidget(program("Ping program", pingPath, pingBrowse, pingParm));
    right->addStretch(1);
    auto* columns = new QHBoxLayout;
    columns->addLayout(left);
    columns->addSpacing(8);
    columns->addLayout(right, 1);

    auto* logRow = new QHBoxLayout;
    logRow->addWidget(label("&Log file:", logFile));
    logRow->addWidget(logFile, 1);
    logRow->addWidget(logBrowse);
    // edit() gave the field a fixed width. Keeping that as the minimum and lifting the maximum
    // lets the stretch factor widen it to the full row.
    logFile->setMinimumWidth(pathWidth);
    logFile->setMaximumWidth(QWIDGETSIZE_MAX);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_ok);
    buttons->addSpacing(12);
    buttons->addWidget(m_cancel);
    buttons->addStretch(1);

    auto* top = new QVBoxLayout(this);
    top->addLayout(columns);
    top->addLayout(logRow);
    top->addSpacing(6);
    top->addLayout(buttons);
    // Ties the dialog to its layout's size hint, so the user cannot resize it.
    top->setSizeConstraint(QLayout::SetFixedSize);
}

// An id in the range that belongs to no edit field, such as that of a browse button, also gives
// null, because its slot was never filled.
QLineEdit* COptionDlg::Field(int id) const { return (id >= 1000 && id < 1012) ? m_edits[id - 1000] : nullptr; }

QPushButton* COptionDlg::Button(int id) const
{
    if (id == IDOK)
        return m_ok;
    if (id == IDCANCEL)
        return m_cancel;
    return (id >= 1000 && id < 1012) ? m_browse[id - 1000] : nullptr;
}

// The fields are filled here and not in the constructor, so values the caller sets in the members
// in between, such as m_secTimer, are shown.
int COptionDlg::DoModal()
{
    UpdateData(false);
    if (QLineEdit* first = Field(IDC_SEC_TIMER))
        first->setFocus();
    return exec();
}

// Saving stops at the first bad number: the numbers before it in the table are already stored,
// while later numbers and all five strings keep their old values. With both the new-item and the
// interval field empty, the message concerns the new-item field, as it comes first in the table.
bool COptionDlg::UpdateData(bool saveAndValidate)
{
    // The exchange order of the template: the four numbers, then the five strings.
    struct NumberField {
        int id;
        unsigned* member;
    };
    const NumberField numbers[] = {
        {IDC_SEC_NEW, &m_secNew},
        {IDC_SEC_STA, &m_secSta},
        {IDC_SEC_DEL, &m_secDel},
        {IDC_SEC_TIMER, &m_secTimer},
    };
    struct TextField {
        int id;
        std::string* member;
    };
    const TextField texts[] = {
        {IDC_LOGFILE, &m_logFile},    {IDC_TRACE_PATH, &m_progTrace},   {IDC_TRACE_PARM, &m_progTraceParm},
        {IDC_PING_PATH, &m_progPing}, {IDC_PING_PARM, &m_progPingParm},
    };
    if (!saveAndValidate) {
        for (const NumberField& f : numbers)
            Field(f.id)->setText(QString::number(*f.member));
        for (const TextField& f : texts)
            Field(f.id)->setText(Q(*f.member));
        return true;
    }
    for (const NumberField& f : numbers) {
        QLineEdit* e = Field(f.id);
        const std::optional<unsigned> value = ParseUnsigned(e->text());
        if (!value) {
            if (m_message)
                m_message(NotANumberMessage());
            else
                QMessageBox::warning(this, ResourceString(IDS_APP_TITLE), NotANumberMessage());
            // With the whole text selected, the next key typed replaces it.
            e->setFocus();
            e->selectAll();
            return false;
        }
        *f.member = *value;
    }
    for (const TextField& f : texts)
        *f.member = Field(f.id)->text().toStdString();
    return true;
}

// A failed check returns before anything is written, so the dialog stays open and the options are
// unchanged. Zero passes the check and is replaced here: an interval of 0 becomes 1 second, a mark
// time of 0 becomes 10. QDialog::accept comes last, as it closes the dialog with the result the
// caller tests for.
void COptionDlg::accept()
{
    if (!UpdateData(true))
        return;
    if (m_secTimer == 0)
        m_secTimer = 1;
    if (m_secNew == 0)
        m_secNew = 10;
    if (m_secSta == 0)
        m_secSta = 10;
    if (m_secDel == 0)
        m_secDel = 10;
    m_options->SecNew = int(m_secNew);
    m_options->SecSta = int(m_secSta);
    m_options->SecDel = int(m_secDel);
    m_options->LogFile = m_logFile;
    m_options->ProgTrace = m_progTrace;
    m_options->ProgTraceParm = m_progTraceParm;
    m_options->ProgPing = m_progPing;
    m_options->ProgPingParm = m_progPingParm;
    QDialog::accept();
}

void COptionDlg::OnBrowse(Browse kind)
{
    UpdateData(true); // the result is not looked at: the chosen path is all that changes
    // A reference, so the chosen path is stored in the very member its field is refilled from.
    std::string& member = kind == Browse::LogFile ? m_logFile : kind == Browse::TraceProgram ? m_progTrace : m_progPing;
    const std::optional<QString> chosen = m_browser ? m_browser(kind, Q(member)) : ShowFileDialog(kind, Q(member));
    if (!chosen)
        return;
    member = chosen->toStdString();
    UpdateData(false);
}

// A log file may be new, so any name is accepted and one without an extension gets "txt"; a
// program must be an existing file.
std::optional<QString> COptionDlg::ShowFileDialog(Browse kind, const QString& initial)
{
    QFileDialog dlg(this);
    dlg.selectFile(initial);
    if (kind == Browse::LogFile) {
        dlg.setAcceptMode(QFileDialog::AcceptSave);
        dlg.setFileMode(QFileDialog::AnyFile);
        dlg.setDefaultSuffix(QStringLiteral("txt"));
        dlg.setNameFilters({QStringLiteral("Text(*.txt)"), QStringLiteral("All Files(*)")});
    } else {
        dlg.setAcceptMode(QFileDialog::AcceptOpen);
        dlg.setFileMode(QFileDialog::ExistingFile);
        dlg.setWindowTitle(kind == Browse::TraceProgram ? QStringLiteral("Traceroute program")
                                                        : QStringLiteral("Ping program"));
        dlg.setNameFilters({QStringLiteral("Program(*)"), QStringLiteral("All Files(*)")});
    }
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty())
        return std::nullopt;
    return dlg.selectedFiles().front();
}

} // namespace kv
