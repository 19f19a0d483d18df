/*
 * Asks the targets of a route about a command, in order, and carries the answer to the actions and
 * buttons bound to it. A trigger, a click and a posted event all end in Execute, which asks State
 * before it offers the command to a target. Both walk m_route at the time of the call, so a new
 * route also serves bindings made earlier.
 */
#include "common/window/commandtable.h"

#include <QAbstractButton>
#include <QAbstractEventDispatcher>
#include <QAction>
#include <QCoreApplication>
#include <QEvent>

namespace kv {

namespace {
// A command posted to the router; handled in order with the window's other events.
const QEvent::Type kPostedCommand = static_cast<QEvent::Type>(QEvent::registerEventType());

class PostedCommand : public QEvent {
public:
    explicit PostedCommand(int id) : QEvent(kPostedCommand), m_id(id) {}
    int Id() const { return m_id; }

private:
    int m_id;
};
} // namespace

CommandRouter::CommandRouter(QObject* parent) : QObject(parent)
{
    // The dispatcher is the calling thread's, and there is none before the application object
    // exists; a router built then gets no idle pass.
    if (QAbstractEventDispatcher* d = QAbstractEventDispatcher::instance())
        connect(d, &QAbstractEventDispatcher::aboutToBlock, this, &CommandRouter::UpdateAll);
}

CommandRouter::~CommandRouter() = default;

void CommandRouter::SetRoute(std::vector<CommandTarget*> route) { m_route = std::move(route); }

CommandUi CommandRouter::State(int id) const
{
    CommandUi ui;
    for (CommandTarget* t : m_route)
        if (t && t->UpdateCommand(id, ui))
            return ui;
    // A fresh object, because a target may have changed ui and still returned false.
    CommandUi unknown;
    unknown.Enable(false);
    return unknown;
}

bool CommandRouter::Execute(int id)
{
    if (!IsEnabled(id))
        return false;
    // The target that decided the enabling need not run the command: an entry with only an
    // enabling handler answers State, but its RunCommand gives false and the next target is asked.
    for (CommandTarget* t : m_route)
        if (t && t->RunCommand(id))
            return true;
    return false;
}

// The event queue takes ownership of the event, so it must come from new.
void CommandRouter::Post(int id) { QCoreApplication::postEvent(this, new PostedCommand(id)); }

bool CommandRouter::event(QEvent* e)
{
    if (e->type() == kPostedCommand) {
        Execute(static_cast<PostedCommand*>(e)->Id());
        return true;
    }
    return QObject::event(e);
}

void CommandRouter::BindAction(int id, QAction* action)
{
    m_actions.push_back({id, action});
    connect(action, &QAction::triggered, this, [this, id] { Execute(id); });
}

void CommandRouter::BindButton(int id, QAbstractButton* button)
{
    m_buttons.push_back({id, button});
    connect(button, &QAbstractButton::clicked, this, [this, id] { Execute(id); });
}

void CommandRouter::UpdateAll()
{
    for (const ActionBinding& b : m_actions) {
        if (!b.action)
            continue;
        const CommandUi ui = State(b.id);
        b.action->setEnabled(ui.Enabled());
        // Setting the check emits toggled, not triggered, so the idle pass does not run the
        // command.
        if (ui.CheckSet()) {
            b.action->setCheckable(true);
            b.action->setChecked(ui.Checked());
        }
    }
    for (const ButtonBinding& b : m_buttons) {
        if (!b.button)
            continue;
        const CommandUi ui = State(b.id);
        b.button->setEnabled(ui.Enabled());
        if (ui.CheckSet()) {
            // A button ignores setChecked until it is checkable, hence this order.
            b.button->setCheckable(true);
            b.button->setChecked(ui.Checked());
        }
    }
}

void SetCommandPrompt(QAction* action, const QString& prompt)
{
    const qsizetype cut = prompt.indexOf('\n');
    action->setStatusTip(cut < 0 ? prompt : prompt.left(cut));
    action->setToolTip(cut < 0 ? QString() : prompt.mid(cut + 1));
}

} // namespace kv
