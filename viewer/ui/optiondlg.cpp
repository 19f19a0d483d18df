#include "viewer/ui/optiondlg.h"

#include "viewer/engine/viewoptions.h"
#include "viewer/resources/viewerids.h"
#include "viewer/resources/viewerresources.h"

#include <QFileDialog>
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

// Positions in the dialog template are in dialog units: a quarter of the average
// character width across and an eighth of the character height down.
class DialogUnits {
public:
    explicit DialogUnits(const QFontMetrics& fm) : m_x(fm.averageCharWidth()), m_y(fm.height()) {}
    QRect Rect(int x, int y, int w, int h) const
    {
        return QRect(X(x), Y(y), X(x + w) - X(x), Y(y + h) - Y(y));
    }
    int X(int dlu) const { return (dlu * m_x + 2) / 4; }
    int Y(int dlu) const { return (dlu * m_y + 4) / 8; }

private:
    int m_x;
    int m_y;
};

QString Q(const std::string& s) { return QString::fromStdString(s); }

} // namespace

std::optional<unsigned> ParseUnsigned(const QString& text)
{
    const QString t = text.trimmed();
    if (t.isEmpty() || t.size() > 10)
        return std::nullopt;
    unsigned long long value = 0;
    for (QChar c : t) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + unsigned(c.unicode() - '0');
    }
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
    const DialogUnits du(fontMetrics());

    // Group boxes first, so that the fields inside them are drawn on top; the tab
    // order follows the template order of the fields and buttons below.
    auto group = [&](const char* title, int x, int y, int w, int h) {
        auto* g = new QGroupBox(QString::fromUtf8(title), this);
        g->setGeometry(du.Rect(x, y, w, h));
        g->lower();
    };
    group("Mark time (sec)", 7, 29, 121, 82);
    group("Trace program", 141, 7, 145, 48);
    group("Ping program", 140, 61, 146, 48);

    auto label = [&](const char* text, int x, int y, int w, int h) {
        auto* l = new QLabel(QString::fromUtf8(text), this);
        l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // The template's label boxes are one text line high; centre them on the
        // field beside them.
        QRect r = du.Rect(x, y, w, h);
        r.adjust(0, -du.Y(3), 0, du.Y(3));
        l->setGeometry(r);
        return l;
    };
    auto edit = [&](int id, int x, int y, int w, int h, bool digitsOnly) {
        auto* e = new QLineEdit(this);
        e->setObjectName(QString("edit%1").arg(id));
        e->setGeometry(du.Rect(x, y, w, h));
        if (digitsOnly)
            e->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), e));
        m_edits[id - 1000] = e;
        return e;
    };
    auto browse = [&](int id, int x, int y, int w, int h, Browse kind) {
        auto* b = new QPushButton(QStringLiteral("?"), this);
        b->setObjectName(QString("button%1").arg(id));
        b->setAutoDefault(false);
        b->setGeometry(du.Rect(x, y, w, h));
        connect(b, &QPushButton::clicked, this, [this, kind] { OnBrowse(kind); });
        m_browse[id - 1000] = b;
    };

    label("Update &interval: ", 17, 10, 57, 8)->setBuddy(edit(IDC_SEC_TIMER, 81, 7, 27, 14, false));
    label("&New item:", 17, 48, 57, 8)->setBuddy(edit(IDC_SEC_NEW, 81, 46, 27, 14, true));
    label("&Status change:", 17, 69, 57, 8)->setBuddy(edit(IDC_SEC_STA, 81, 67, 27, 14, true));
    label("&Deleted item:", 17, 92, 57, 8)->setBuddy(edit(IDC_SEC_DEL, 81, 90, 27, 14, true));
    label("&Log file:", 7, 125, 34, 8)->setBuddy(edit(IDC_LOGFILE, 47, 122, 80, 14, false));
    browse(IDC_LOGFILE_BROWSE, 130, 122, 11, 14, Browse::LogFile);
    label("&Path:", 147, 21, 34, 8)->setBuddy(edit(IDC_TRACE_PATH, 184, 17, 80, 14, false));
    browse(IDC_TRACE_BROWSE, 269, 17, 11, 14, Browse::TraceProgram);
    label("&Parameter:", 147, 37, 34, 8)->setBuddy(edit(IDC_TRACE_PARM, 184, 33, 80, 14, false));
    label("&Path:", 147, 75, 34, 8)->setBuddy(edit(IDC_PING_PATH, 184, 71, 80, 14, false));
    browse(IDC_PING_BROWSE, 269, 71, 11, 14, Browse::PingProgram);
    label("&Parameter:", 147, 91, 34, 8)->setBuddy(edit(IDC_PING_PARM, 184, 87, 80, 14, false));

    m_ok = new QPushButton(QStringLiteral("OK"), this);
    m_ok->setObjectName(QStringLiteral("button1"));
    m_ok->setDefault(true);
    m_ok->setGeometry(du.Rect(105, 154, 40, 14));
    connect(m_ok, &QPushButton::clicked, this, &COptionDlg::accept);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancel->setObjectName(QStringLiteral("button2"));
    m_cancel->setAutoDefault(false);
    m_cancel->setGeometry(du.Rect(159, 154, 40, 14));
    connect(m_cancel, &QPushButton::clicked, this, &COptionDlg::reject);

    setFixedSize(du.X(294), du.Y(175));
}

QLineEdit* COptionDlg::Field(int id) const
{
    return (id >= 1000 && id < 1012) ? m_edits[id - 1000] : nullptr;
}

QPushButton* COptionDlg::Button(int id) const
{
    if (id == IDOK)
        return m_ok;
    if (id == IDCANCEL)
        return m_cancel;
    return (id >= 1000 && id < 1012) ? m_browse[id - 1000] : nullptr;
}

int COptionDlg::DoModal()
{
    UpdateData(false);
    if (QLineEdit* first = Field(IDC_SEC_TIMER))
        first->setFocus();
    return exec();
}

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
        {IDC_LOGFILE, &m_logFile},     {IDC_TRACE_PATH, &m_progTrace}, {IDC_TRACE_PARM, &m_progTraceParm},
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
    std::string& member = kind == Browse::LogFile        ? m_logFile
                          : kind == Browse::TraceProgram ? m_progTrace
                                                         : m_progPing;
    const std::optional<QString> chosen =
        m_browser ? m_browser(kind, Q(member)) : ShowFileDialog(kind, Q(member));
    if (!chosen)
        return;
    member = chosen->toStdString();
    UpdateData(false);
}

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
