/*
 * Asks which host's socket tables to read and with which SNMP settings, and gives the answer as a
 * RemoteRequest. The constructor builds the form, lists the recent requests and ends by calling
 * Fill with the current one; picking a recent entry runs Fill again. UpdateFields follows the
 * version box and enables either the community field or the user-based ones. Request turns the
 * widgets back into a request with just the settings of the chosen version. Secrets appear only as
 * file paths, and no file is opened here.
 */
#include "viewer/ui/connectdlg.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace kv {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }
// Trims both ends, so a host of blanks alone counts as empty in Request.
std::string S(const QString& s) { return s.trimmed().toStdString(); }

// MatchFixedString compares whole texts without regard to case, so "sha-256" selects "SHA-256". An
// unknown value selects entry 0, which is also the fallback in each of Fill's calls; reordering a
// box's items would break that.
void SetCombo(QComboBox* box, const std::string& value, const char* fallback)
{
    const int i = box->findText(Q(value.empty() ? fallback : value), Qt::MatchFixedString);
    box->setCurrentIndex(i >= 0 ? i : 0);
}

} // namespace

CConnectDlg::CConnectDlg(std::vector<RemoteRequest> recent, const RemoteRequest& current, QWidget* parent)
    : QDialog(parent), m_recent(std::move(recent))
{
    setObjectName(QStringLiteral("CConnectDlg"));
    setWindowTitle(QStringLiteral("Connect to"));
    auto* form = new QFormLayout;

    m_host = new QComboBox(this);
    m_host->setObjectName(QStringLiteral("Host"));
    m_host->setEditable(true);
    // Typed text must not become a list item: the activated handler uses the item index as an
    // index into m_recent, so both have to keep the same length and order.
    m_host->setInsertPolicy(QComboBox::NoInsert);
    m_host->setMinimumContentsLength(28);
    m_host->lineEdit()->setPlaceholderText(QStringLiteral("this computer"));
    for (const RemoteRequest& r : m_recent)
        m_host->addItem(Q(r.Summary()));
    form->addRow(QStringLiteral("&Host[:port]:"), m_host);

    m_version = new QComboBox(this);
    m_version->setObjectName(QStringLiteral("Version"));
    m_version->addItems({QStringLiteral("2c"), QStringLiteral("3"), QStringLiteral("1")});
    form->addRow(QStringLiteral("SNMP &version:"), m_version);

    form->addRow(QStringLiteral("&Community file:"), FileField(m_communityFile, QStringLiteral("Community file")));
    // The form knows the row by the box that FileField returned, not by the edit inside it, hence
    // parentWidget(). The label can be looked up only after addRow has created it.
    m_v2Fields = {m_communityFile->parentWidget(), form->labelForField(m_communityFile->parentWidget())};

    m_user = new QLineEdit(this);
    m_user->setObjectName(QStringLiteral("User"));
    form->addRow(QStringLiteral("&User:"), m_user);
    form->addRow(QStringLiteral("&Passphrase file:"), FileField(m_authFile, QStringLiteral("Passphrase file")));
    m_level = new QComboBox(this);
    m_level->setObjectName(QStringLiteral("Level"));
    m_level->addItems({QStringLiteral("authPriv"), QStringLiteral("authNoPriv"), QStringLiteral("noAuthNoPriv")});
    form->addRow(QStringLiteral("&Security:"), m_level);
    m_authProtocol = new QComboBox(this);
    m_authProtocol->setObjectName(QStringLiteral("AuthProtocol"));
    m_authProtocol->addItems({"SHA", "SHA-224", "SHA-256", "SHA-384", "SHA-512", "MD5"});
    form->addRow(QStringLiteral("&Authentication:"), m_authProtocol);
    m_privProtocol = new QComboBox(this);
    m_privProtocol->setObjectName(QStringLiteral("PrivProtocol"));
    m_privProtocol->addItems({"AES", "AES-192", "AES-256", "DES"});
    form->addRow(QStringLiteral("P&rivacy:"), m_privProtocol);
    for (QWidget* w : {static_cast<QWidget*>(m_user), m_authFile->parentWidget(), static_cast<QWidget*>(m_level),
                       static_cast<QWidget*>(m_authProtocol), static_cast<QWidget*>(m_privProtocol)}) {
        m_v3Fields.push_back(w);
        m_v3Fields.push_back(form->labelForField(w));
    }

    auto* note = new QLabel(QStringLiteral("Secrets are read from files only nobody else may read (chmod 600).\n"
                                           "Leave the host empty for this computer's own tables."),
                            this);
    note->setWordWrap(true);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(note);
    layout->addWidget(buttons);

    // activated reports a choice by the user, not changes made in code, so the setEditText in Fill
    // does not lead back here.
    connect(m_host, qOverload<int>(&QComboBox::activated), this, [this](int i) {
        if (i >= 0 && size_t(i) < m_recent.size())
            Fill(m_recent[size_t(i)]);
    });
    connect(m_version, &QComboBox::currentTextChanged, this, [this] { UpdateFields(); });
    // Comes last because Fill writes to all the fields. It also replaces the first recent entry,
    // which the editable box shows by itself once items are added, with the current host.
    Fill(current);
}

// Sets edit, a reference to the caller's member, and returns the box around it, which is what goes
// into the form. The caption serves as the file dialog's title and, without its blanks, as the
// object name: "Community file" becomes "Communityfile".
QWidget* CConnectDlg::FileField(QLineEdit*& edit, const QString& caption)
{
    auto* box = new QWidget(this);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    edit = new QLineEdit(box);
    edit->setObjectName(caption.simplified().remove(' '));
    auto* browse = new QPushButton(QStringLiteral("..."), box);
    // Push buttons in a dialog are auto-default, so Enter could otherwise open the file chooser
    // instead of accepting the dialog.
    browse->setAutoDefault(false);
    QLineEdit* target = edit;
    connect(browse, &QPushButton::clicked, this, [this, target, caption] {
        const QString file = QFileDialog::getOpenFileName(this, caption, target->text());
        // A cancelled chooser returns an empty name, and the path already entered is kept.
        if (!file.isEmpty())
            target->setText(file);
    });
    row->addWidget(edit, 1);
    row->addWidget(browse);
    return box;
}

void CConnectDlg::Fill(const RemoteRequest& r)
{
    m_host->setEditText(Q(r.host));
    // A request without a version is judged by its user: with one it is taken as "3", without as
    // "2c".
    const std::string version = !r.version.empty() ? r.version : !r.user.empty() ? "3" : "2c";
    SetCombo(m_version, version, "2c");
    m_communityFile->setText(Q(r.communityFile));
    m_user->setText(Q(r.user));
    m_authFile->setText(Q(r.authFile));
    SetCombo(m_level, r.level, "authPriv");
    SetCombo(m_authProtocol, r.authProtocol, "SHA");
    SetCombo(m_privProtocol, r.privProtocol, "AES");
    // Needed although the version box has a handler: its signal stays silent when the version does
    // not change, as when "2c" is filled in over "2c".
    UpdateFields();
}

// Versions 1 and 2c share the community field. Fields are disabled, not cleared, so their text is
// back in use when the version is switched back. The null test covers rows for which labelForField
// found no label.
void CConnectDlg::UpdateFields()
{
    const bool v3 = m_version->currentText() == QLatin1String("3");
    for (QWidget* w : m_v2Fields)
        if (w)
            w->setEnabled(!v3);
    for (QWidget* w : m_v3Fields)
        if (w)
            w->setEnabled(v3);
}

RemoteRequest CConnectDlg::Request() const
{
    RemoteRequest r;
    r.host = S(m_host->currentText());
    // A recent host chosen and left as it was: its summary names the host first.
    for (size_t i = 0; i < m_recent.size(); ++i) {
        // Only the host is taken from the recent entry; the other settings still come from the
        // widgets.
        if (r.host == m_recent[i].Summary())
            r.host = m_recent[i].host;
    }
    // An empty host means this computer, so the SNMP settings are left at their defaults whatever
    // the fields hold.
    if (r.host.empty())
        return r;
    r.version = S(m_version->currentText());
    // Text left in the disabled group is not copied, so a request never carries both a community
    // file and a user.
    if (r.version == "3") {
        r.user = S(m_user->text());
        r.authFile = S(m_authFile->text());
        r.level = S(m_level->currentText());
        r.authProtocol = S(m_authProtocol->currentText());
        r.privProtocol = S(m_privProtocol->currentText());
    } else {
        r.communityFile = S(m_communityFile->text());
    }
    return r;
}

} // namespace kv
