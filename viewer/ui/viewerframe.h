#pragma once
// Portlume's main window: menu, flat tool bar, status bar with the "Run" pane, and
// the connection list view. It owns the display toggles and the continuous-update
// timer, starts the update cycles, and saves the settings and its placement when it
// closes.
#include "common/window/accelerators.h"
#include "common/window/commandtable.h"
#include "viewer/ui/connview.h"
#include "viewer/ui/ratechart.h"
#include "viewer/engine/ratehistory.h"
#include "viewer/engine/remotereader.h"

#include <QDialog>
#include <QMainWindow>

#include <functional>
#include <map>
#include <vector>

class QDockWidget;
class QLabel;
class QLineEdit;
class QToolBar;

namespace kv {

class SettingsStore;
class COptionDlg;
class CConnectDlg;
class CHistoryDlg;
class HistoryRecorder;
struct RemoteRequest;

class CViewerFrame : public QMainWindow, public CommandTarget {
    Q_OBJECT
public:
    // Shows the rows of session (not owned; it outlives the window).
    CViewerFrame(ConnSession& session, SettingsStore& store, QWidget* parent = nullptr);
    ~CViewerFrame() override;

    // Builds the window in its fixed order: icon, list view, settings, bars,
    // placement, log, first fill, timer. False when a part cannot be created.
    bool Create();

    CConnView& View() { return *m_view; }
    CommandRouter& Router() { return m_router; }
    QAction* Action(int id) const;
    QToolBar* ToolBar() const { return m_toolBar; }
    QString RunPaneText() const;
    QString MessagePaneText() const;
    // The filter box in the tool bar and the pane with the row counts.
    QLineEdit* FilterBox() const { return m_filterBox; }
    QLabel* CountPane() const { return m_countPane; }
    // The details pane's rate chart and its dock (hidden unless switched on).
    CRateChart* RateChart() const { return m_rateChart; }
    QDockWidget* RateDock() const { return m_rateDock; }

    bool Running() const { return m_running; }
    int TimerSeconds() const { return m_secTimer; }
    // The id of the running update timer, 0 when none runs.
    int TimerId() const { return m_timerId; }
    int TimerIntervalMs() const { return m_timerId ? m_timerMs : 0; }

    void LoadOptions();
    void SaveOptions();
    void StopTimer();
    void RestartTimer();

    // Runs on the options dialog before it is shown (tests drive it from here).
    void SetOptionDialogHook(std::function<void(COptionDlg&)> hook) { m_optionHook = std::move(hook); }

    void OnUpdate();
    void OnRun();
    void OnTcp();
    void OnUdp();
    void OnIpv6();
    void OnNumeric();
    void OnAllPorts();
    void OnProcesses();
    void OnOptions();
    void OnToolBar();
    void OnStatusBar();
    void OnExit();
    void OnAbout();
    void OnFilter();
    void OnMarksHelp();
    // View > History...: searches the history file; keeps the window's changes in it
    // while its switch is on ([History] Record, off unless switched on).
    void OnHistory();
    void SetHistoryDialogHook(std::function<void(CHistoryDlg&)> hook) { m_historyHook = std::move(hook); }
    bool IsRecordingHistory() const { return m_history != nullptr; }
    // Another host's tables (viewerremote.cpp): Connect to..., the readings off the
    // window thread, and the title and status bar that say where rows come from.
    void OnConnect();
    // Namespace...: the named namespaces and those of processes, or this computer's own.
    void OnNamespace();
    // False (and the reason in the status bar) when the request cannot be used.
    bool ConnectTo(const RemoteRequest& request);
    // Reads through source from now on; null: this computer's tables again.
    void UseRemoteSource(std::unique_ptr<RemoteTableSource> source);
    RemoteReader* Remote() const { return m_view->Session().Remote(); }
    // Readers of sources left while their reading was under way, until it ends.
    size_t RetiredReaders() const { return m_view->Session().RetiredReaders(); }
    bool Stale() const { return m_stale; }
    void SetConnectDialogHook(std::function<void(CConnectDlg&)> hook) { m_connectHook = std::move(hook); }
    void OnUpdateUpdate(CommandUi& ui);
    void OnUpdateRun(CommandUi& ui);
    void OnUpdateTcp(CommandUi& ui);
    void OnUpdateUdp(CommandUi& ui);
    void OnUpdateIpv6(CommandUi& ui);
    void OnUpdateNumeric(CommandUi& ui);
    void OnUpdateAllPorts(CommandUi& ui);
    void OnUpdateProcesses(CommandUi& ui);
    void OnUpdateToolBar(CommandUi& ui);
    void OnUpdateStatusBar(CommandUi& ui);

    bool RunCommand(int id) override { return Commands().Run(*this, id); }
    bool UpdateCommand(int id, CommandUi& ui) override { return Commands().Update(*this, id, ui); }

protected:
    void timerEvent(QTimerEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    static const CommandTable<CViewerFrame>& Commands();
    void CreateMenus();
    // View > Columns: the optional figure columns, each a check item.
    void CreateColumnsMenu();
    bool CreateToolBar();
    bool CreateStatusBar();
    QAction* MakeAction(int id, const QString& text);
    void ShowCounts();

    // The details pane: the selected connection's rates (View > Columns > Rate Chart).
    void CreateRatePane();
    void FollowSelectedRates();
    RateHistory m_rateHistory;
    CRateChart* m_rateChart = nullptr;
    QDockWidget* m_rateDock = nullptr;

    SettingsStore& m_store;
    bool m_settingsProblemShown = false; // the start said the settings cannot be written
    CConnView* m_view;
    ViewOptions* m_options = nullptr;
    CommandRouter m_router;
    AcceleratorFilter* m_accelerators = nullptr;
    QToolBar* m_toolBar = nullptr;
    QLabel* m_readyLabel = nullptr;
    QLabel* m_runPane = nullptr;
    QLabel* m_countPane = nullptr;
    QLineEdit* m_filterBox = nullptr;
    std::map<int, QAction*> m_actions;
    int m_timerId = 0;
    int m_timerMs = 0;
    bool m_running = false;
    int m_secTimer = 10;
    std::function<void(COptionDlg&)> m_optionHook;
    std::function<void(CHistoryDlg&)> m_historyHook;
    std::unique_ptr<HistoryRecorder> m_history; // the window's changes into the history file, while recording
    // Starts recording into path (false, said in the status bar, when the file is refused).
    bool StartHistory(const std::string& path);
    void StopHistory();
    // After a reading: its changes committed (a failure stops recording, said);
    // refresh: an Update, whose rows gone are removed without a change line.
    void CommitHistory(bool refresh = false);
    // The view's settings applied again (a refresh of what is shown), and the
    // history told of the rows it took away.
    void ApplySettings();

    void StartReading(bool refresh);
    void ReadingDone(bool ok, const QString& error);
    void ShowSourceInTitle();
    // A reader of a source no longer shown: a reading under way is asked to end
    // and left to finish off the window thread, so switching never waits for it.
    bool m_sourceRead = false; // the source shown has given a table
    bool m_stale = false;
    bool m_refreshPending = false; // the reading under way is for a refresh cycle
    std::function<void(CConnectDlg&)> m_connectHook;
};

// The count pane's text: rows shown of rows in all, and the rows marked now
// ("12 of 40 rows, 3 new, 1 changed, 2 deleted").
QString CountText(const ConnViewOrder& order);
// What the mark icons mean, with the mark times of options, as rich text (the
// count pane's tool tip and the Marks box).
QString MarkLegendHtml(const ViewOptions& options);

// The Marks box of the Help menu: the legend and an OK button.
namespace viewer {
class CMarksDlg : public QDialog {
    Q_OBJECT
public:
    CMarksDlg(const ViewOptions& options, QWidget* parent = nullptr);
};
} // namespace viewer

// The about box: icon, "Portlume Beta4" and the maker's line. In the program's own
// namespace: Hoplark has an about box of its own under the same class name.
namespace viewer {
class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};
} // namespace viewer

} // namespace kv
