#pragma once
// The accelerator table of a window: keys translated into commands before the focused
// widget sees them.
//
//     m_accel = new kv::AcceleratorFilter(this, m_router, {
//         {Qt::CTRL | Qt::Key_C, ID_EDIT_COPY},
//         {Qt::Key_F5, ID_UPDATE},
//     });
//
// A key in the table that reaches any widget of the window (a combo box's edit field
// included) runs its command through the router, so the command's enabling test
// applies, and the key is consumed even when the command is disabled or does
// nothing. Keys that are not in the table go on to the focused widget. To show a key
// in a menu, set the action's shortcut to KeyFor(id): the filter takes the key first,
// so the command still runs once. Keys typed in another window (a dialog, an open
// menu) are not translated.
#include <QKeyCombination>
#include <QKeySequence>
#include <QObject>
#include <QPointer>

#include <initializer_list>
#include <optional>
#include <vector>

class QKeyEvent;
class QWidget;

namespace kv {

class CommandRouter;

struct Accelerator {
    QKeyCombination key;
    int command;
};

class AcceleratorFilter : public QObject {
    Q_OBJECT
public:
    // Installs itself on the application for keys sent to window and its children.
    AcceleratorFilter(QWidget* window, CommandRouter& router, std::initializer_list<Accelerator> table);
    AcceleratorFilter(QWidget* window, CommandRouter& router, std::vector<Accelerator> table);
    ~AcceleratorFilter() override;

    // The command bound to key (keypad modifier ignored), if any.
    std::optional<int> CommandFor(QKeyCombination key) const;
    // The first key bound to command, empty when none.
    QKeySequence KeyFor(int command) const;

    // A line edit of the window where text is typed (a search box): while it has
    // the focus, keys that type or edit text reach it instead of the table (letters,
    // digits, Backspace, Delete, the cursor keys, Ctrl+A/V/X/Z, Esc, Enter); every
    // other key in the table still runs its command (Ctrl+C copies rows).
    void SetTextEntry(QWidget* entry);

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    static bool EditsText(const QKeyEvent& key);
    QPointer<QWidget> m_entry;
    QPointer<QWidget> m_window;
    CommandRouter& m_router;
    std::vector<Accelerator> m_table;
};

} // namespace kv
