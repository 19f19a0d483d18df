/*
 * Shows a fixed-size dialog of probe settings and reads it back into plain integers and flags.
 * RunOptionDialog drives it: Fill puts the caller's values into the fields, accept parses the
 * fields into m_values, and the result goes through the caller's validate, which may send the user
 * round again with corrected values. Fill has to run before the dialog is shown, because m_values
 * is also what an unreadable field falls back on. The class tests only that a field holds an
 * integer; ranges are left to validate.
 */
#include "tracer/ui/probeoptiondlg.h"

#include "tracer/resources/resource.h"
#include "tracer/ui/dialogunits.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpressionValidator>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace kv {

using namespace kv::tracer;

bool ParseIntegerField(const QString& text, int& value)
{
    const QByteArray s = text.trimmed().toLatin1();
    if (s.isEmpty())
        return false;
    char* end = nullptr;
    // strtoll reports an overflow through errno but does not clear it on success, so an error left
    // by an earlier call would refuse a good number.
    errno = 0;
    const long long v = std::strtoll(s.constData(), &end, 10);
    // end must stand on the terminating zero, so "12a" fails. The range test comes before the
    // narrowing: 2147483648 fits a long long but not an int and is refused, with value left
    // untouched.
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX)
        return false;
    value = int(v);
    return true;
}

CProbeOptionDlg::CProbeOptionDlg(QWidget* parent) : QDialog(parent)
{
    setObjectName("IDD_OPTION");
    setWindowTitle("Option");
    const DialogUnits du(this);
    // The described four rows, and six more below them: the hops probed at once, the
    // protocol, the port, the flows, the TOS byte and path MTU probing.
    constexpr int kExtraRow = 19, kExtraRows = 6 * kExtraRow;
    // The extra rows add 6 * 19 = 114 units, so the dialog is 225 units high; the buttons move
    // down by the same 114. A further row means raising the factor in kExtraRows.
    setFixedSize(du.X(126), du.Y(111 + kExtraRows));

    const char* labels[] = {
        "&Packet size:", "&Number of probes:", "&Timeout (ms):", "&Max TTL:", "Parallel &hops:", "&Flows:", "T&OS:"};
    const int ids[] = {IDC_PACKETSIZE, IDC_PROBES, IDC_TIMEOUT, IDC_MAXTTL, IDC_PARALLEL, IDC_FLOWS, IDC_TOS};
    // Labels, ids and rows are matched by index. The step from 64 + 19 to 64 + 4 * 19 leaves 102
    // and 121 free for the protocol and port rows, which are built by hand below.
    const int rows[] = {7, 26, 45, 64, 64 + kExtraRow, 64 + 4 * kExtraRow, 64 + 5 * kExtraRow};
    constexpr int kFields = 7;
    QLineEdit* fields[kFields];
    // Only digits can be typed, as in a numeric edit field.
    auto* digits = new QRegularExpressionValidator(QRegularExpression("[0-9]*"), this);
    for (int i = 0; i < kFields; ++i) {
        auto* edit = new QLineEdit(this);
        edit->setObjectName(QString::number(ids[i]));
        edit->setAlignment(Qt::AlignRight);
        // An empty field and a number too long for an int both get past this validator, so accept
        // still has to parse the text.
        edit->setValidator(digits);
        edit->setGeometry(du.Rect(78, rows[i], 27, 14));
        auto* label = new QLabel(labels[i], this);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        label->setBuddy(edit);
        label->setGeometry(du.Rect(7, rows[i], 65, 14));
        fields[i] = edit;
    }
    // These indexes follow the order of the arrays above; a field inserted there shifts each one
    // after it.
    m_packetSize = fields[0];
    m_probes = fields[1];
    m_timeout = fields[2];
    m_maxTtl = fields[3];
    m_parallel = fields[4];
    m_parallel->setToolTip("Hops a trace probes at once (1-16); 1: one probe at a time");
    m_flows = fields[5];
    m_flows->setToolTip("Flows each hop is probed with (1-16); every router that answers a hop is listed");
    m_tos = fields[6];
    m_tos->setToolTip("The probes' TOS byte, or their traffic class over IPv6 (0-255)");

    m_protocol = new QComboBox(this);
    m_protocol->setObjectName(QString::number(IDC_PROTOCOL));
    // In the order of ProbeProtocol.
    m_protocol->addItems({"ICMP", "UDP", "TCP"});
    m_protocol->setGeometry(du.Rect(66, 64 + 2 * kExtraRow, 39, 14));
    m_protocol->setToolTip("ICMP echo requests; UDP datagrams (needs no right); TCP SYNs (need the raw-socket "
                           "right, or the probe helper holding it)");
    auto* protocolLabel = new QLabel("Proto&col:", this);
    protocolLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    protocolLabel->setBuddy(m_protocol);
    protocolLabel->setGeometry(du.Rect(7, 64 + 2 * kExtraRow, 57, 14));
    m_port = new QLineEdit(this);
    m_port->setObjectName(QString::number(IDC_PORT));
    m_port->setAlignment(Qt::AlignRight);
    m_port->setValidator(digits);
    m_port->setGeometry(du.Rect(78, 64 + 3 * kExtraRow, 27, 14));
    m_port->setToolTip("The destination port of UDP and TCP probes (1-65535); empty: 33434 for UDP, 80 for TCP");
    auto* portLabel = new QLabel("Po&rt:", this);
    portLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    portLabel->setBuddy(m_port);
    portLabel->setGeometry(du.Rect(7, 64 + 3 * kExtraRow, 65, 14));
    m_pathMtu = new QCheckBox("Probe the path MT&U", this);
    m_pathMtu->setObjectName(QString::number(IDC_PATHMTU));
    m_pathMtu->setGeometry(du.Rect(7, 64 + 6 * kExtraRow, 112, 14));
    m_pathMtu->setToolTip("Traces send unfragmented probes as large as the link carries and shrink them where a "
                          "router says they do not fit; the MTU column shows each hop's path MTU");
    // Tab goes down the rows as they stand.
    setTabOrder(m_parallel, m_protocol);
    // The loop created the flows and TOS fields before the protocol and port ones, and Qt's
    // default tab order is the order of creation, so the chain is set by hand.
    setTabOrder(m_protocol, m_port);
    setTabOrder(m_port, m_flows);
    setTabOrder(m_flows, m_tos);
    setTabOrder(m_tos, m_pathMtu);

    auto* ok = new QPushButton("OK", this);
    ok->setObjectName(QString::number(IDOK));
    ok->setDefault(true);
    ok->setGeometry(du.Rect(14, 90 + kExtraRows, 44, 14));
    auto* cancel = new QPushButton("Cancel", this);
    cancel->setObjectName(QString::number(IDCANCEL));
    cancel->setGeometry(du.Rect(67, 90 + kExtraRows, 44, 14));
    connect(ok, &QPushButton::clicked, this, &CProbeOptionDlg::accept);
    connect(cancel, &QPushButton::clicked, this, &CProbeOptionDlg::reject);

    promptInteger = [this](QWidget* field) {
        QMessageBox::warning(this, "Hoplark", "Please enter an integer.");
        field->setFocus();
    };
}

// Gives null for an id that has no line edit, the protocol and path MTU ids among them; those two
// controls have accessors of their own.
QLineEdit* CProbeOptionDlg::Field(int id) const
{
    switch (id) {
    case IDC_PACKETSIZE: return m_packetSize;
    case IDC_PROBES: return m_probes;
    case IDC_TIMEOUT: return m_timeout;
    case IDC_MAXTTL: return m_maxTtl;
    case IDC_PARALLEL: return m_parallel;
    case IDC_PORT: return m_port;
    case IDC_FLOWS: return m_flows;
    case IDC_TOS: return m_tos;
    }
    return nullptr;
}

void CProbeOptionDlg::Fill(const OptionValues& values)
{
    // Kept before any parsing so that a field accept cannot read still has a value to return.
    m_values = values;
    m_packetSize->setText(QString::number(values.packetSize));
    m_probes->setText(QString::number(values.probes));
    m_timeout->setText(QString::number(values.timeout));
    m_maxTtl->setText(QString::number(values.maxTtl));
    m_parallel->setText(QString::number(values.parallel));
    // A protocol outside the list shows as the first entry, ICMP; m_values keeps the odd number
    // until an accept that reads the whole list of integers replaces it.
    m_protocol->setCurrentIndex(values.protocol >= 0 && values.protocol < m_protocol->count() ? values.protocol : 0);
    // Port 0 stands for the protocol's default and is shown as an empty field, which accept turns
    // back into 0.
    m_port->setText(values.port == 0 ? QString() : QString::number(values.port));
    m_flows->setText(QString::number(values.flows));
    m_tos->setText(QString::number(values.tos));
    m_pathMtu->setChecked(values.pathMtu);
}

void CProbeOptionDlg::accept()
{
    // Read in this order; at the first field that is not an integer the prompt is
    // shown and that field and the ones after it keep the values filled in.
    struct {
        QLineEdit* field;
        int* value;
    } order[] = {{m_maxTtl, &m_values.maxTtl},   {m_packetSize, &m_values.packetSize}, {m_probes, &m_values.probes},
                 {m_timeout, &m_values.timeout}, {m_parallel, &m_values.parallel},     {m_flows, &m_values.flows},
                 {m_tos, &m_values.tos}};
    bool read = true;
    for (auto& f : order) {
        int v = 0;
        if (!ParseIntegerField(f.field->text(), v)) {
            // The prompt can be replaced from outside, even by an empty function, and calling an
            // empty std::function would throw.
            if (promptInteger)
                promptInteger(f.field);
            read = false;
            break;
        }
        *f.value = v;
    }
    if (read) {
        // The choice and the check box cannot fail to parse, but they are taken only when all the
        // integers above were read; otherwise they too keep their filled values.
        m_values.protocol = m_protocol->currentIndex();
        m_values.pathMtu = m_pathMtu->isChecked();
        // An empty port is the protocol's default.
        int port = 0;
        // The empty test has to come first: ParseIntegerField refuses an empty text, while here it
        // means port 0. On a failed parse m_values.port stays as filled.
        if (m_port->text().trimmed().isEmpty() || ParseIntegerField(m_port->text(), port))
            m_values.port = port;
        else if (promptInteger)
            promptInteger(m_port);
    }
    // The dialog closes as accepted even after a prompt; the fields that were not read then
    // deliver the values given to Fill.
    QDialog::accept();
}

void RunOptionDialog(QWidget* parent, OptionValues& values, const std::function<bool(OptionValues&)>& validate,
                     const std::function<void(CProbeOptionDlg&)>& prepare)
{
    // Each pass builds a new dialog from values, so corrections made by validate show up in the
    // fields. The loop ends on Cancel or once validate changes nothing.
    for (;;) {
        CProbeOptionDlg dlg(parent);
        dlg.Fill(values);
        if (prepare)
            prepare(dlg);
        if (dlg.exec() != QDialog::Accepted)
            return;
        // The caller's values are overwritten before validation, so a Cancel in a later showing
        // leaves the corrected values of the OK before it.
        values = dlg.Values();
        if (!validate(values))
            return;
    }
}

} // namespace kv
