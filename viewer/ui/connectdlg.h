#pragma once
// "Connect to...": which host's tables the window shows. A host read over SNMP
// (its address, version, user and the files that hold the secrets) or, with the
// host left empty, this computer. The recent hosts fill the fields when chosen;
// they hold names and options only, never a secret.
#include "viewer/remote/remoteoptions.h"

#include <QDialog>

#include <vector>

class QComboBox;
class QLineEdit;
class QLabel;

namespace kv {

class CConnectDlg : public QDialog {
    Q_OBJECT
public:
    CConnectDlg(std::vector<RemoteRequest> recent, const RemoteRequest& current, QWidget* parent = nullptr);

    // What the fields say (host empty: this computer).
    RemoteRequest Request() const;
    void Fill(const RemoteRequest& request);

    QComboBox* HostBox() const { return m_host; }

private:
    void UpdateFields();
    QWidget* FileField(QLineEdit*& edit, const QString& caption);

    std::vector<RemoteRequest> m_recent;
    QComboBox* m_host = nullptr;
    QComboBox* m_version = nullptr;
    QLineEdit* m_communityFile = nullptr;
    QLineEdit* m_user = nullptr;
    QLineEdit* m_authFile = nullptr;
    QComboBox* m_level = nullptr;
    QComboBox* m_authProtocol = nullptr;
    QComboBox* m_privProtocol = nullptr;
    std::vector<QWidget*> m_v2Fields, m_v3Fields;
};

} // namespace kv
