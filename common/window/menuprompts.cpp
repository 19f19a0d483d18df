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

// The item highlighted or under the mouse.
QAction* HighlightedItem(QMenu* menu)
{
    QAction* a = menu->activeAction();
    if (!a && menu->rect().contains(menu->mapFromGlobal(QCursor::pos())))
        a = menu->actionAt(menu->mapFromGlobal(QCursor::pos()));
    if (!a || a->isSeparator() || a->menu())
        return nullptr;
    return a;
}

// The window whose status bar shows the menu's prompts.
QWidget* PromptWindow(QMenu* menu) { return menu->parentWidget() ? menu->parentWidget()->window() : nullptr; }

void SendPrompt(QWidget* window, const QString& tip)
{
    QStatusTipEvent event(tip);
    QCoreApplication::sendEvent(window, &event);
}

class PromptFilter : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* menu = qobject_cast<QMenu*>(watched);
        if (!menu)
            return false;
        switch (event->type()) {
        case QEvent::Hide:
            // Closed, by Esc or a click elsewhere: the idle text again.
            if (QWidget* target = PromptWindow(menu))
                SendPrompt(target, QString());
            break;
        case QEvent::MouseMove:
        case QEvent::KeyPress:
        case QEvent::Enter:
        case QEvent::Show: {
            // After the menu has handled the event (and sent its own, empty, tip).
            QPointer<QMenu> m(menu);
            QMetaObject::invokeMethod(
                this,
                [m] {
                    if (!m || !m->isVisible())
                        return;
                    QAction* a = HighlightedItem(m);
                    QWidget* target = PromptWindow(m);
                    if (a && target)
                        SendPrompt(target, a->statusTip());
                },
                Qt::QueuedConnection);
            break;
        }
        default: break;
        }
        return false;
    }
};

} // namespace

void ShowMenuPrompts(QMenu* menu)
{
    static PromptFilter* filter = new PromptFilter; // lives as long as the program
    if (menu)
        menu->installEventFilter(filter);
}

} // namespace kv
