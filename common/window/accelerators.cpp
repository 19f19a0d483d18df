#include "common/window/accelerators.h"

#include "common/window/commandtable.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QWidget>

namespace kv {

AcceleratorFilter::AcceleratorFilter(QWidget* window, CommandRouter& router, std::initializer_list<Accelerator> table)
    : AcceleratorFilter(window, router, std::vector<Accelerator>(table))
{
}

AcceleratorFilter::AcceleratorFilter(QWidget* window, CommandRouter& router, std::vector<Accelerator> table)
    : QObject(window), m_window(window), m_router(router), m_table(std::move(table))
{
    // On the application rather than the window: key events go straight to the
    // focused child, and only an application filter sees them before it does.
    QCoreApplication::instance()->installEventFilter(this);
}

AcceleratorFilter::~AcceleratorFilter()
{
    if (QCoreApplication* app = QCoreApplication::instance())
        app->removeEventFilter(this);
}

std::optional<int> AcceleratorFilter::CommandFor(QKeyCombination key) const
{
    const QKeyCombination plain(key.keyboardModifiers() & ~Qt::KeypadModifier, key.key());
    for (const Accelerator& a : m_table)
        if (a.key == plain)
            return a.command;
    return std::nullopt;
}

QKeySequence AcceleratorFilter::KeyFor(int command) const
{
    for (const Accelerator& a : m_table)
        if (a.command == command)
            return QKeySequence(a.key);
    return {};
}

void AcceleratorFilter::SetTextEntry(QWidget* entry) { m_entry = entry; }

bool AcceleratorFilter::EditsText(const QKeyEvent& key)
{
    const Qt::KeyboardModifiers mods = key.modifiers() & ~Qt::KeypadModifier;
    const int k = key.key();
    switch (k) {
    case Qt::Key_Escape:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Backspace:
    case Qt::Key_Delete:
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Home:
    case Qt::Key_End: return true; // with Shift, Ctrl or Alt too: selecting, word steps, undo
    default: break;
    }
    if (k == Qt::Key_Insert)
        return mods == Qt::ShiftModifier; // paste; Ctrl+Insert still copies rows
    if (mods == Qt::ControlModifier)
        return k == Qt::Key_A || k == Qt::Key_V || k == Qt::Key_X || k == Qt::Key_Z;
    if (mods != Qt::NoModifier && mods != Qt::ShiftModifier)
        return false;
    return !key.text().isEmpty() && key.text().at(0).isPrint();
}

bool AcceleratorFilter::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::ShortcutOverride)
        return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || !m_window || widget->window() != m_window)
        return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (m_entry && widget == m_entry && EditsText(*key))
        return false;
    const std::optional<int> command = CommandFor(key->keyCombination());
    if (!command)
        return false;
    if (type == QEvent::ShortcutOverride) {
        // Claim the key so that no QAction shortcut fires for it; the key press that
        // follows is translated below.
        event->accept();
        return true;
    }
    event->accept();
    m_router.Execute(*command);
    return true;
}

} // namespace kv
