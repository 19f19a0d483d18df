/*
 * Sends the status tip of a disabled menu item to the window that owns the menu. One filter object
 * serves the menus passed in: on mouse, key, enter and show events it queues a check, which looks
 * up the current item and sends its tip.
 */
#include "common/window/menuprompts.h"

#include <QAction>
#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QMenu>
#include <QPointer>
#include <QStatusTipEvent>

namespace kv {

namespace {

// The item highlighted or under the mouse, when it is disabled.
QAction* DisabledItem(QMenu* menu)
{
    // The active item wins, so a mouse resting elsewhere does not override the keyboard; the
    // cursor position counts only when no item is active.
    QAction* a = menu->activeAction();
    if (!a && menu->rect().contains(menu->mapFromGlobal(QCursor::pos())))
        a = menu->actionAt(menu->mapFromGlobal(QCursor::pos()));
    if (!a || a->isEnabled() || a->isSeparator() || a->menu())
        return nullptr;
    return a;
}

class PromptFilter : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* menu = qobject_cast<QMenu*>(watched);
        if (!menu)
            return false;
        switch (event->type()) {
        case QEvent::MouseMove:
        case QEvent::KeyPress:
        case QEvent::Enter:
        case QEvent::Show: {
            // After the menu has handled the event (and sent its own, empty, tip).
            QPointer<QMenu> m(menu);
            QMetaObject::invokeMethod(
                this,
                [m] {
                    // The menu may have been hidden or deleted between the event and this queued
                    // call.
                    if (!m || !m->isVisible())
                        return;
                    QAction* a = DisabledItem(m);
                    // A menu without a parent widget has no window to receive the tip.
                    QWidget* target = m->parentWidget() ? m->parentWidget()->window() : nullptr;
                    if (!a || !target)
                        return;
                    QStatusTipEvent tip(a->statusTip());
                    QCoreApplication::sendEvent(target, &tip);
                },
                Qt::QueuedConnection);
            break;
        }
        default: break;
        }
        // The event is only observed; false lets the menu handle it as usual.
        return false;
    }
};

} // namespace

void ShowPromptsOfDisabledItems(QMenu* menu)
{
    static PromptFilter* filter = new PromptFilter; // lives as long as the program
    if (menu)
        menu->installEventFilter(filter);
}

} // namespace kv
