#pragma once
// The "Portlume option" dialog (131): update interval, the three mark times, the log
// file and the two tool programs.
#include <QDialog>

#include <functional>
#include <optional>
#include <string>

class QLineEdit;
class QPushButton;

namespace kv {

struct ViewOptions;

class COptionDlg : public QDialog {
    Q_OBJECT
public:
    // Copies the mark times and the five strings from options; the caller sets
    // m_secTimer before showing the dialog.
    COptionDlg(ViewOptions* options, QWidget* parent = nullptr);

    // Fills the fields from the members and shows the dialog modally.
    int DoModal();

    // Data exchange: true fills the members from the fields (false, with a message
    // and the focus on the field, when a number field holds no unsigned number);
    // false fills the fields from the members.
    bool UpdateData(bool saveAndValidate);

    // The edit field or push button with the given control id, or null.
    QLineEdit* Field(int id) const;
    QPushButton* Button(int id) const;

    enum class Browse { LogFile, TraceProgram, PingProgram };
    // Chooses a file for a browse button: the initial path in, the chosen path out,
    // nothing when cancelled. The default shows the file dialog; tests replace it.
    using Browser = std::function<std::optional<QString>(Browse kind, const QString& initial)>;
    void SetBrowser(Browser browser) { m_browser = std::move(browser); }
    // The message shown for a field that holds no unsigned number (default: a
    // message box); tests replace it.
    void SetMessageSink(std::function<void(const QString&)> sink) { m_message = std::move(sink); }

    unsigned m_secNew = 0;
    unsigned m_secSta = 0;
    unsigned m_secDel = 0;
    unsigned m_secTimer = 0;
    std::string m_logFile;
    std::string m_progTrace;
    std::string m_progTraceParm;
    std::string m_progPing;
    std::string m_progPingParm;

    static QString NotANumberMessage();

public slots:
    void accept() override; // OK

private:
    void OnBrowse(Browse kind);
    std::optional<QString> ShowFileDialog(Browse kind, const QString& initial);

    ViewOptions* m_options;
    QLineEdit* m_edits[12] = {};    // by control id - 1000
    QPushButton* m_browse[12] = {}; // by control id - 1000
    QPushButton* m_ok = nullptr;
    QPushButton* m_cancel = nullptr;
    Browser m_browser;
    std::function<void(const QString&)> m_message;
};

// Reads an unsigned decimal number (blanks around it allowed); nothing for any other
// text, and for a value that does not fit a setting (above 2147483647).
std::optional<unsigned> ParseUnsigned(const QString& text);

} // namespace kv
