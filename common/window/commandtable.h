#pragma once
// Command routing and command enabling shared by both program frames.
//
// A window class that handles commands declares one table of
// {command id, handler, enabling handler} and implements CommandTarget with it:
//
//     class CFrame : public QMainWindow, public kv::CommandTarget {
//         bool RunCommand(int id) override { return Commands().Run(*this, id); }
//         bool UpdateCommand(int id, kv::CommandUi& ui) override { return Commands().Update(*this, id, ui); }
//         static const kv::CommandTable<CFrame>& Commands()
//         {
//             static const kv::CommandTable<CFrame> table{
//                 {ID_TRACE, &CFrame::OnTrace, &CFrame::OnUpdateTrace},
//                 {ID_APP_EXIT, &CFrame::OnExit, nullptr},        // always enabled
//                 {ID_EDIT_COPY, nullptr, &CFrame::OnUpdateCopy},  // enabling only
//             };
//             return table;
//         }
//         void OnUpdateTrace(kv::CommandUi& ui) { ui.Enable(!m_running); }
//     };
//
// The frame owns one CommandRouter and gives it the route, list view first:
//
//     m_router.SetRoute({m_view, this});
//     m_router.BindAction(ID_TRACE, traceAction);   // menu item and tool-bar button
//     m_router.Post(ID_TRACE);                      // e.g. from the command line
//
// Every command, whether it comes from a QAction, a bound button, an accelerator key
// (see accelerators.h) or Post, passes the enabling test of the route at the moment it
// would run; a disabled command does not run. Whenever the event loop is about to wait
// (the idle pass), the router re-evaluates every bound command and sets the enabled
// and checked state of its QActions (which also drives their tool-bar buttons) and
// buttons. The route holds plain pointers: a frame whose view can run the event loop
// while it is destroyed (a worker shut down) clears the route first, SetRoute({}).
#include <QObject>
#include <QPointer>

#include <initializer_list>
#include <vector>

class QAbstractButton;
class QAction;
class QString;

namespace kv {

// What an enabling handler reports for one command. A command starts enabled and
// unchecked; a handler that never calls SetCheck leaves the check state alone.
class CommandUi {
public:
    void Enable(bool on = true) { m_enabled = on; }
    void SetCheck(bool on = true)
    {
        m_checked = on;
        m_checkSet = true;
    }
    bool Enabled() const { return m_enabled; }
    bool Checked() const { return m_checked; }
    bool CheckSet() const { return m_checkSet; }

private:
    bool m_enabled = true;
    bool m_checked = false;
    bool m_checkSet = false;
};

// Something on a command route: a view or a frame.
class CommandTarget {
public:
    virtual ~CommandTarget() = default;
    // Runs the command when this target has a handler for it; false when it has none.
    virtual bool RunCommand(int id) = 0;
    // Fills ui when this target has a handler or an enabling handler for id; false
    // when the id is unknown here, so the route asks the next target.
    virtual bool UpdateCommand(int id, CommandUi& ui) = 0;
};

// The table of one window class.
template <class T>
class CommandTable {
public:
    struct Entry {
        int id;
        void (T::*handler)();          // null: this class only decides the enabling
        void (T::*update)(CommandUi&); // null: enabled whenever the handler exists
    };

    CommandTable(std::initializer_list<Entry> entries) : m_entries(entries) {}

    bool Run(T& target, int id) const
    {
        for (const Entry& e : m_entries)
            if (e.id == id && e.handler) {
                (target.*e.handler)();
                return true;
            }
        return false;
    }

    bool Update(T& target, int id, CommandUi& ui) const
    {
        for (const Entry& e : m_entries)
            if (e.id == id && (e.handler || e.update)) {
                if (e.update)
                    (target.*e.update)(ui);
                return true;
            }
        return false;
    }

private:
    std::vector<Entry> m_entries;
};

// The command route of one frame, its bound actions and buttons, and the idle pass.
class CommandRouter : public QObject {
    Q_OBJECT
public:
    explicit CommandRouter(QObject* parent = nullptr);
    ~CommandRouter() override;

    // Targets in the order commands are offered to them (the list view first).
    void SetRoute(std::vector<CommandTarget*> route);

    // The enabling test: the first target on the route that knows id decides; a
    // command that no target knows is disabled.
    CommandUi State(int id) const;
    bool IsEnabled(int id) const { return State(id).Enabled(); }

    // Runs the command on the first target with a handler, when it is enabled now.
    // True when it ran.
    bool Execute(int id);

    // Queues the command; when the event loop reaches it, it runs through Execute, so
    // it passes the enabling test of that moment.
    void Post(int id);

    // Triggering the action runs the command through Execute; the idle pass sets the
    // action's enabled state and, when the enabling handler calls SetCheck, makes it
    // checkable and sets its check. Tool-bar buttons made from the action follow it.
    void BindAction(int id, QAction* action);
    // The same for a plain button (a dialog bar's push button).
    void BindButton(int id, QAbstractButton* button);

    // The idle pass; runs by itself whenever the event loop is about to wait.
    void UpdateAll();

    bool event(QEvent* e) override;

private:
    struct ActionBinding {
        int id;
        QPointer<QAction> action;
    };
    struct ButtonBinding {
        int id;
        QPointer<QAbstractButton> button;
    };
    std::vector<CommandTarget*> m_route;
    std::vector<ActionBinding> m_actions;
    std::vector<ButtonBinding> m_buttons;
};

// Sets a command prompt on an action the way the string table gives it: the part
// before the line break becomes the status tip, the part after it the tool tip.
void SetCommandPrompt(QAction* action, const QString& prompt);

} // namespace kv
