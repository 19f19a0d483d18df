#pragma once
// The destination bar: the destination box (an editable drop-down list whose list is
// the destination history, most recent first) and the Trace, Ping, Watch, Stop and
// Option buttons, in a tool bar whose handle is the gripper.
#include <QToolBar>

#include <string>
#include <vector>

class QComboBox;
class QPushButton;

namespace kv {

class CDestinationBar : public QToolBar {
    Q_OBJECT
public:
    explicit CDestinationBar(QWidget* parent = nullptr);

    QComboBox* Box() const { return m_box; }
    QPushButton* Button(int command) const;

    std::string Text() const;
    // Selects the whole edit text and gives the box the focus.
    void SelectDestination();
    // Replaces the edit text, then SelectDestination.
    void SetDestination(const std::string& text);
    // Puts the edit text at the top of the history, removing entries equal to it
    // (letter case ignored); the edit text stays.
    void AddToHistory();
    // Puts text at the top of the history the same way; the edit text stays as it is.
    void AddToHistory(const std::string& text);

    std::vector<std::string> Entries() const;
    // Loads the history file: the list in file order, the first line as edit text.
    // Returns why a file there was refused or could not be read; empty otherwise.
    std::string LoadHistory(const std::string& path);
    // False when the history could not be written, *why then says why.
    bool SaveHistory(const std::string& path, std::string* why = nullptr) const;

    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    // Enter in the destination box.
    void EnterPressed();

private:
    QComboBox* m_box;
    std::vector<QPushButton*> m_buttons;
};

} // namespace kv
