#pragma once
// Hoplark's main window: menu, destination bar, the hop list with the round-trip
// chart below it as client area, and a status bar of the message, the path loss when
// there is one, and the state. It turns commands into traces, pings and stops of the hop
// list, has the tracer session resolve the destination, keeps the history and runs the
// close sequence that saves history, settings and placement.
#include "common/window/accelerators.h"
#include "common/window/commandtable.h"
#include "tracer/engine/destination.h"
#include "tracer/ui/hoplist.h"

#include <QMainWindow>

#include <functional>
#include <map>
#include <optional>
#include <netinet/in.h>
#include <string>
#include <utility>
#include <vector>

class QAction;
class QLabel;

namespace kv {

class CCopyFormatDlg;
class CDestinationBar;
class CElidedLabel;
class CProbeOptionDlg;
class CRttChart;
class SettingsStore;

class CFrame : public QMainWindow, public CommandTarget, public HopListOwner {
    Q_OBJECT
public:
    // appCommands, when given, is the last target of the command route (the About
    // command is the application's).
    // The window draws the tracer session's runs and drives it; the session outlives it.
    CFrame(SettingsStore& store, TracerSession& tracer, std::string historyPath, CommandTarget* appCommands = nullptr,
           QWidget* parent = nullptr);
    ~CFrame() override;

    // Builds the window: list view, the session's worker, settings, bars, placement, history.
    // False when a part cannot be created.
    bool Create();

    CHopList* View() const { return m_view; }
    TracerSession& Tracer() { return m_tracer; }
    // The round-trip chart under the list (hidden unless View > Round-trip chart is on).
    CRttChart* Chart() const { return m_chart; }
    CDestinationBar* Bar() const { return m_bar; }
    CommandRouter& Router() { return m_router; }
    QAction* Action(int id) const;
    ProbeSettings& Settings();
    const std::string& HistoryPath() const { return m_historyPath; }
    QString MessagePaneText() const;
    QString StatePaneText() const;
    // The message pane's text as drawn (shortened in the middle when it does not fit)
    // and its tool tip.
    QString MessagePaneShown() const;
    QString MessagePaneTip() const;

    // HopListOwner.
    void SetMessageText(const std::string& text) override;
    void SetStateText(const std::string& text) override;
    void SetDestination(const std::string& text) override;
    void PostCommand(int id) override;
    void PostPingOf(const std::string& text, const HostAddress& address) override;
    void SetPathLossText(const std::string& text) override;
    // In a message box, once for each text in the window's life; the state pane
    // already says the run stopped.
    void ShowSocketFailure(const std::string& text) override;
    QString PathLossPaneText() const;
    void SelectDestination();

    // Formats into at most 511 characters and shows the result in pane 0.
    void SetMessageTextFormatted(const char* format, const std::string& value);

    bool RunCommand(int id) override;
    bool UpdateCommand(int id, CommandUi& ui) override;

    // True while the destination's name lookup runs; Trace, Ping and Option wait.
    bool ResolvingDestination() const { return m_tracer.ResolvingDestination(); }

    // -4 or -6 of the command line (4 or 6; 0 for neither): every destination of this
    // window over that family.
    void SetOnlyFamily(int family) { m_tracer.SetOnlyFamily(family); }
    bool PreferIpv6() const { return m_tracer.PreferIpv6(); }

    // Hooks for tests and special builds: how the destination text is resolved, and a
    // look at each dialog before it is shown. A dotted address (and an empty text) is
    // resolved at once on the window thread; a name is resolved on a thread of its
    // own, so the hook must not touch the window.
    // The choice of family is the one in force when the command was given.
    std::function<bool(const std::string&, AddressChoice, HostAddress&)> resolveDestination;
    std::function<void(CProbeOptionDlg&)> prepareOptionDialog;
    std::function<void(CCopyFormatDlg&)> prepareCopyFormatDialog;
    // The wait of the close sequence while a probe runs (milliseconds), and how it
    // waits (a sleep of the window thread; for tests).
    int closeWaitMs = 1000;
    std::function<void(int ms)> closeWait;

protected:
    bool event(QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void showEvent(QShowEvent* e) override;

private:
    void BuildMenu();
    // The message pane, the path loss beside the state, and the state pane.
    void BuildStatusBar();
    // Resolves the box's text and then starts a trace, a ping or a Watch towards it.
    void ResolveAndStart(RunMode mode);
    void Resolved(RunMode mode, const std::string& text, bool ok, const HostAddress& destination);

    void OnTrace();
    void OnPing();
    void OnWatch();
    void OnStop();
    void OnBarDefault();
    void OnOption();
    void OnCopyFormat();
    void OnPaste();
    void OnStatusBar();
    void OnPreciseTimes();
    void OnUpdatePreciseTimes(CommandUi& ui);
    void OnRoundTripChart();
    void OnUpdateRoundTripChart(CommandUi& ui);
    void OnMplsColumn();
    void OnUpdateMplsColumn(CommandUi& ui);
    void OnBackColumn();
    void OnUpdateBackColumn(CommandUi& ui);
    void OnMtuColumn();
    void OnUpdateMtuColumn(CommandUi& ui);
    // Gives the shown chart the height it had when last seen.
    void ApplyChartHeight();
    void OnPreferIpv6();
    void OnUpdatePreferIpv6(CommandUi& ui);
    void OnExit();
    void OnUpdateProbeIdle(CommandUi& ui);
    void OnUpdateRunning(CommandUi& ui);
    void OnUpdateStatusBar(CommandUi& ui);
    static const CommandTable<CFrame>& Commands();

    SettingsStore& m_store;
    TracerSession& m_tracer;
    std::string m_historyPath;
    CommandTarget* m_appCommands;
    CommandRouter m_router;
    AcceleratorFilter* m_accelerators = nullptr;
    CHopList* m_view = nullptr;
    CRttChart* m_chart = nullptr;
    int m_chartHeight = 0; // the chart's height when last shown; 0 = its default share
    CDestinationBar* m_bar = nullptr;
    CElidedLabel* m_messagePane = nullptr;
    QLabel* m_statePane = nullptr;
    QLabel* m_pathLossPane = nullptr; // beside the state: the path's loss after a run
    std::map<int, QAction*> m_actions;
    bool m_closed = false;
    bool m_settingsProblemShown = false; // the start said the settings cannot be written
    bool m_historyProblemShown = false;  // the start said the history file was refused
    bool m_shownOnce = false;
    std::vector<std::string> m_socketFailuresShown; // each said once in a box
    // The hop a double click asked to ping: its text in the box, and its address.
    std::optional<std::pair<std::string, HostAddress>> m_hopToPing;
};

// Cuts a message to at most 511 bytes without splitting a character.
std::string CutMessage(std::string text);

} // namespace kv
