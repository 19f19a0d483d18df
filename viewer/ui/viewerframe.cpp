/*
 * Ties the connection view, the menus and bars, the update timer, the stored settings and the
 * optional history recorder into one main window. After construction, Create must run: it loads
 * the settings, builds the window's parts in an order they depend on, and fills the list. From
 * then on timer ticks and commands update the view, and CommitHistory follows so that the recorder
 * keeps step with the list. The view's options are shared through m_options, while the interval
 * and the running state are kept in the frame and put back when closeEvent saves everything.
 */
#include "common/netowner/netowner.h"
#include "viewer/ui/viewerframe.h"

#include "common/platform/exepath.h"
#include "common/platform/settingsstore.h"
#include "common/window/placement.h"
#include "common/window/menuprompts.h"
#include "common/window/reportlist.h"
#include "common/window/problemnotice.h"
#include "viewer/resources/viewerids.h"
#include "viewer/resources/viewerresources.h"
#include "viewer/history/historymodule.h"
#include "viewer/ui/historydlg.h"
#include "viewer/ui/optiondlg.h"

#include <QAction>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QDockWidget>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTimerEvent>
#include <QToolBar>

#include <cctype>
#include <climits>

namespace kv {

using namespace kv::viewer;

CViewerFrame::CViewerFrame(ConnSession& session, SettingsStore& store, QWidget* parent)
    : QMainWindow(parent), m_store(store), m_view(new CConnView(session, this))
{
    // Passing this as the context ends the connection when the frame is destroyed, so the lambda
    // cannot run on a dead frame.
    connect(&session, &ConnSession::ReadingDone, this,
            [this](bool ok, const QString& error) { ReadingDone(ok, error); });
    setObjectName(QStringLiteral("CViewerFrame"));
    setWindowTitle(ResourceString(IDR_MAINFRAME));
    resize(640, 480);
}

CViewerFrame::~CViewerFrame()
{
    // The view closes the log as it goes, after the status bar may be gone.
    m_view->Engine().onLogFailure = nullptr;
    // The view is a child widget and is deleted by the base class, after the frame's own members.
    // The engine must therefore let go of the recorder before m_history is destroyed.
    StopHistory();
}

// Maps each command id to the handler that runs it and, where the command has a state to show, to
// the one that sets its check mark or enables it. The table is built on the first call and shared
// after that.
const CommandTable<CViewerFrame>& CViewerFrame::Commands()
{
    static const CommandTable<CViewerFrame> table{
        {ID_UPDATE, &CViewerFrame::OnUpdate, &CViewerFrame::OnUpdateUpdate},
        {ID_RUN, &CViewerFrame::OnRun, &CViewerFrame::OnUpdateRun},
        {ID_TCP, &CViewerFrame::OnTcp, &CViewerFrame::OnUpdateTcp},
        {ID_UDP, &CViewerFrame::OnUdp, &CViewerFrame::OnUpdateUdp},
        {ID_IPV6, &CViewerFrame::OnIpv6, &CViewerFrame::OnUpdateIpv6},
        {ID_NUMERIC, &CViewerFrame::OnNumeric, &CViewerFrame::OnUpdateNumeric},
        {ID_ALLPORTS, &CViewerFrame::OnAllPorts, &CViewerFrame::OnUpdateAllPorts},
        {ID_PROCESSES, &CViewerFrame::OnProcesses, &CViewerFrame::OnUpdateProcesses},
        {ID_OPTIONS, &CViewerFrame::OnOptions, nullptr},
        {ID_VIEW_TOOLBAR, &CViewerFrame::OnToolBar, &CViewerFrame::OnUpdateToolBar},
        {ID_VIEW_STATUS_BAR, &CViewerFrame::OnStatusBar, &CViewerFrame::OnUpdateStatusBar},
        {ID_APP_EXIT, &CViewerFrame::OnExit, nullptr},
        {ID_APP_ABOUT, &CViewerFrame::OnAbout, nullptr},
        {ID_FILTER, &CViewerFrame::OnFilter, nullptr},
        {ID_MARKS_HELP, &CViewerFrame::OnMarksHelp, nullptr},
        {ID_CONNECT, &CViewerFrame::OnConnect, nullptr},
        {ID_NAMESPACE, &CViewerFrame::OnNamespace, nullptr},
        {ID_HISTORY, &CViewerFrame::OnHistory, nullptr},
    };
    return table;
}

// The order matters: the view supplies the options, LoadOptions must precede the rate pane and the
// columns menu that read them, the menus make the actions the tool bar looks up, and the status
// bar holds the pane RestartTimer writes to. False means that the view or the tool bar could not
// be made.
bool CViewerFrame::Create()
{
    setWindowIcon(AppIcon());

    // The list view is the client pane; it loads the agent while being created.
    if (!m_view->Create())
        return false;
    m_view->setObjectName(QStringLiteral("CConnView"));
    setCentralWidget(m_view);
    setFocusProxy(m_view);
    m_view->SetRouter(&m_router);
    m_router.SetRoute({m_view, this});

    // This points into the view's own options, so a change made through m_options by a menu
    // command or the option dialog is already in the view when ApplySettings runs.
    m_options = &m_view->Options();
    // The AS and country databases the settings name (else a distribution's files):
    // one that cannot be read is said once; its column stays hidden.
    NetOwners::Shared().Open(StoredNetOwnerPaths(m_store), [this](const std::string& text) {
        std::string shown = text;
        // toupper is defined only for unsigned char values and EOF. The cast keeps a byte above
        // 127, as in UTF-8 text, from arriving as a negative number.
        shown[0] = char(std::toupper(static_cast<unsigned char>(shown[0])));
        ShowProblem(*this, shown);
    });
    // Asked after Open, because the answers depend on which databases it could open.
    m_view->Engine().logAs = NetOwners::Shared().HasAs();
    m_view->Engine().logCountry = NetOwners::Shared().HasCountry();
    LoadOptions();

    CreateMenus();
    CreateRatePane();
    CreateColumnsMenu();
    if (!CreateToolBar() || !CreateStatusBar())
        return false;

    std::vector<kv::Accelerator> keys;
    for (const AcceleratorKey& a : MainAccelerators())
        keys.push_back({a.key, a.id});
    m_accelerators = new AcceleratorFilter(this, m_router, std::move(keys));
    // Must follow CreateToolBar, which makes the filter box.
    m_accelerators->SetTextEntry(m_filterBox);

    RestorePlacement(m_store, "Frame", this);
    RestoreColumnWidths(m_store, "ConnList", *m_view);
    // The sort the user chose last; unsorted unless one is stored.
    m_view->SetSort(ParseConnSort(m_store.GetString("Sort", "ConnList", "")));
    // Connected before the first fill below, so that its counts can reach the status bar.
    connect(m_view, &CConnView::RowsCounted, this, &CViewerFrame::ShowCounts);

    // A log that cannot be opened or written is said in the status bar, with the
    // reason; the table goes on without it.
    m_view->Engine().onLogFailure = [this](const std::string& text) {
        std::string shown = text;
        if (!shown.empty())
            shown[0] = char(std::toupper(static_cast<unsigned char>(shown[0])));
        ShowProblem(*this, shown);
    };
    const std::string settingsProblem = UnwritableSettingsText(m_store);
    if (!settingsProblem.empty())
        ShowProblem(*this, settingsProblem);
    // Kept for closeEvent, which passes it on when the settings cannot be written at the end.
    m_settingsProblemShown = !settingsProblem.empty();
    // Without the kernel's notifications of sockets that end, the window shows
    // what its readings see and says so once.
    ConnExtras& extras = m_view->Engine().Extras();
    // A settings problem takes precedence: when there is one, this message is not shown.
    if (!extras.EndedError().empty() && settingsProblem.empty()) {
        std::string text = extras.EndedError() + "; connections that open and close between two updates are not seen";
        text[0] = char(std::toupper(static_cast<unsigned char>(text[0])));
        ShowProblem(*this, text);
    }
    extras.onNotice = [this](const std::string& text) { ShowProblem(*this, text); };
    // Opened only now, with onLogFailure in place, so that a failure to open is reported.
    if (m_options->Log)
        m_view->OpenLog();
    // Recording is off unless it was stored as on. It starts before the first fill, so the
    // recorder is already observing when the rows arrive.
    if (m_store.GetInt("History", "Record", 0))
        StartHistory(m_store.GetString("History", "File", ProgramFilePath(kViewerApplication, "history.db")));
    ApplySettings(); // the first fill: what exists now is shown without marks
    // m_running comes from the stored Continue option. When it is off no timer starts, and the
    // list changes by the Update command instead.
    if (m_running)
        RestartTimer();
    m_router.UpdateAll();
    return true;
}

// Gives one shared action per command id, so a menu item and a tool button with the same id show
// the same state. If the id already has an action, that one is returned and the text passed in is
// ignored.
QAction* CViewerFrame::MakeAction(int id, const QString& text)
{
    auto it = m_actions.find(id);
    if (it != m_actions.end())
        return it->second;
    auto* action = new QAction(text, this);
    action->setObjectName(QString("action%1").arg(id));
    SetCommandPrompt(action, ResourceString(id));
    m_router.BindAction(id, action);
    m_actions[id] = action;
    return action;
}

// Unlike MakeAction this never creates anything: an id that no menu has introduced gives null.
QAction* CViewerFrame::Action(int id) const
{
    auto it = m_actions.find(id);
    return it == m_actions.end() ? nullptr : it->second;
}

void CViewerFrame::CreateMenus()
{
    for (const MenuPopup& popup : MainMenu()) {
        QMenu* menu = menuBar()->addMenu(QString::fromUtf8(popup.title));
        ShowMenuPrompts(menu);
        for (const MenuItem& item : popup.items) {
            // Id 0 stands for a separator, here and in the tool bar's list of buttons.
            if (item.id == 0)
                menu->addSeparator();
            else
                menu->addAction(MakeAction(item.id, QString::fromUtf8(item.text)));
        }
    }
}

bool CViewerFrame::CreateToolBar()
{
    m_toolBar = new QToolBar(QStringLiteral("Tool bar"), this);
    m_toolBar->setObjectName(QStringLiteral("ToolBar"));
    m_toolBar->setMovable(true); // the handle is the gripper
    m_toolBar->setFloatable(false);
    m_toolBar->setIconSize(QSize(16, 16));
    m_toolBar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    // Keeps Qt's own show and hide entry out of the main window's context menu, so the bar is
    // switched by the ID_VIEW_TOOLBAR command and its check mark.
    m_toolBar->toggleViewAction()->setVisible(false);
    for (int id : ToolbarButtons()) {
        if (id == 0) {
            m_toolBar->addSeparator();
            continue;
        }
        QAction* action = Action(id);
        // A button whose command is in no menu has no action, and this makes Create fail.
        if (!action)
            return false;
        action->setIcon(ToolbarIcon(id));
        m_toolBar->addAction(action);
    }
    // The filter box, after the buttons: every change of its text filters the rows.
    m_toolBar->addSeparator();
    m_filterBox = new QLineEdit(m_toolBar);
    m_filterBox->setObjectName(QStringLiteral("FilterBox"));
    m_filterBox->setPlaceholderText(QStringLiteral("Filter"));
    m_filterBox->setClearButtonEnabled(true);
    m_filterBox->setToolTip(QStringLiteral("Show only rows that match every word:\n"
                                           "text in any cell, port N, host NAME or ADDRESS[/BITS],\n"
                                           "state NAME, tcp, udp (Ctrl+F; Esc clears)"));
    m_filterBox->setMinimumWidth(m_filterBox->fontMetrics().horizontalAdvance(QLatin1Char('x')) * 24);
    // Lets eventFilter see Esc, Enter and Down before the box handles them.
    m_filterBox->installEventFilter(this);
    // textChanged also fires when the program changes the text, so the clear() in eventFilter
    // removes the filter without a further call.
    connect(m_filterBox, &QLineEdit::textChanged, this, [this](const QString& text) { m_view->SetFilterText(text); });
    m_toolBar->addWidget(m_filterBox);
    addToolBar(Qt::TopToolBarArea, m_toolBar);
    // Menus show no icons, like the menu resource.
    for (auto& [id, action] : m_actions)
        action->setIconVisibleInMenu(false);
    return true;
}

// The message label is an ordinary widget, which Qt hides while a temporary message is shown. The
// run and count panes are permanent widgets and stay visible beside such a message.
bool CViewerFrame::CreateStatusBar()
{
    QStatusBar* bar = statusBar();
    m_readyLabel = new QLabel(ResourceString(AFX_IDS_IDLEMESSAGE), bar);
    m_readyLabel->setObjectName(QStringLiteral("MessagePane"));
    bar->addWidget(m_readyLabel, 1);
    m_runPane = new QLabel(QString(), bar);
    m_runPane->setObjectName(QStringLiteral("RunPane"));
    m_runPane->setAlignment(Qt::AlignCenter);
    m_runPane->setFrameShape(QFrame::StyledPanel);
    m_runPane->setFrameShadow(QFrame::Sunken);
    // Room for the running text is reserved from the start, so the bar does not shift when
    // RestartTimer fills or empties the pane.
    m_runPane->setMinimumWidth(m_runPane->fontMetrics().horizontalAdvance(ResourceString(ID_INDICATOR_RUN)) + 12);
    bar->addPermanentWidget(m_runPane);
    m_countPane = new QLabel(QString(), bar);
    m_countPane->setObjectName(QStringLiteral("CountPane"));
    m_countPane->setFrameShape(QFrame::StyledPanel);
    m_countPane->setFrameShadow(QFrame::Sunken);
    bar->addPermanentWidget(m_countPane);
    return true;
}

// Does nothing until CreateStatusBar has made the pane. The tool tip is rebuilt each time because
// it quotes the mark times, which the option dialog can change.
void CViewerFrame::ShowCounts()
{
    if (!m_countPane)
        return;
    const bool reading = m_view->GetSourceState() == CConnView::SourceState::Reading;
    m_countPane->setText(reading ? QStringLiteral("Reading ...") : CountText(m_view->Model().Order()));
    m_countPane->setToolTip(MarkLegendHtml(*m_options));
}

QString CViewerFrame::RunPaneText() const { return m_runPane ? m_runPane->text() : QString(); }

// A temporary message wins over the label it covers; without one, the label's idle text is
// returned.
QString CViewerFrame::MessagePaneText() const
{
    const QString message = statusBar()->currentMessage();
    return message.isEmpty() && m_readyLabel ? m_readyLabel->text() : message;
}

// ---- settings -----------------------------------------------------------------------

void CViewerFrame::LoadOptions()
{
    *m_options = LoadViewOptions(m_store);
    m_view->SetExtraOptions(LoadExtraViewOptions(m_store));
    // From here on these two members are the working values. The copies in the options are stale
    // until SaveOptions writes them back.
    m_secTimer = m_options->SecTimer;
    m_running = m_options->Continue;
}

void CViewerFrame::SaveOptions()
{
    m_options->SecTimer = m_secTimer;
    m_options->Continue = m_running;
    SaveViewOptions(m_store, *m_options);
    SaveExtraViewOptions(m_store, m_view->ExtraOptions());
}

// ---- timer --------------------------------------------------------------------------

void CViewerFrame::StopTimer()
{
    // Id 0 means that no timer is running, so a second call does nothing.
    if (m_timerId != 0) {
        killTimer(m_timerId);
        m_timerId = 0;
    }
}

// Also serves to stop: with m_running off it kills the timer and empties the run pane. A running
// timer is always replaced, so the new interval counts in full from this call.
void CViewerFrame::RestartTimer()
{
    StopTimer();
    if (m_running) {
        // Intervals beyond what a timer can hold run at the longest one.
        const long long ms = (long long)m_secTimer * 1000;
        // The product is formed in 64 bits and then limited. 60 seconds give 60000 ms, while
        // 3000000 seconds would be 3000000000 ms, above what an int holds, and become 2147483647.
        const int interval = int(std::clamp<long long>(ms, 0, INT_MAX));
        m_timerMs = interval;
        m_timerId = startTimer(interval);
        m_runPane->setText(ResourceString(ID_INDICATOR_RUN));
    } else {
        m_runPane->setText(QString());
    }
}

// A local table is read at once, so its changes are committed straight after the update. For a
// remote source the reading already received is committed first, and only then is the next one
// asked for. Timers other than the frame's own go to the base class.
void CViewerFrame::timerEvent(QTimerEvent* event)
{
    if (m_timerId != 0 && event->timerId() == m_timerId) {
        if (Remote()) {
            CommitHistory(); // the reading that came last
            StartReading(false);
        } else {
            m_view->UpdateTable(false);
            CommitHistory();
        }
        return;
    }
    QMainWindow::timerEvent(event);
}

// ---- commands -----------------------------------------------------------------------

void CViewerFrame::OnUpdate()
{
    // Unlike a timer tick, which passes false, an update asked for by the user passes true to the
    // view and, for a local table, to CommitHistory.
    if (Remote()) {
        StartReading(true);
    } else {
        m_view->UpdateTable(true);
        CommitHistory(true);
    }
}
// Updating by hand is offered only while the timer is stopped.
void CViewerFrame::OnUpdateUpdate(CommandUi& ui) { ui.Enable(!m_running); }

void CViewerFrame::OnRun()
{
    // Flipped first, because RestartTimer reads it to decide between starting and stopping.
    m_running = !m_running;
    RestartTimer();
}
void CViewerFrame::OnUpdateRun(CommandUi& ui) { ui.SetCheck(m_running); }

void CViewerFrame::OnTcp()
{
    m_options->TCP = !m_options->TCP;
    ApplySettings();
}
void CViewerFrame::OnUpdateTcp(CommandUi& ui) { ui.SetCheck(m_options->TCP); }

void CViewerFrame::OnUdp()
{
    m_options->UDP = !m_options->UDP;
    ApplySettings();
}
void CViewerFrame::OnUpdateUdp(CommandUi& ui) { ui.SetCheck(m_options->UDP); }

void CViewerFrame::OnIpv6()
{
    m_options->IPv6 = !m_options->IPv6;
    ApplySettings();
}
void CViewerFrame::OnUpdateIpv6(CommandUi& ui) { ui.SetCheck(m_options->IPv6); }

void CViewerFrame::OnNumeric()
{
    m_options->Resolve = !m_options->Resolve;
    ApplySettings();
}
// The command is the opposite of the option: it is checked while names are not resolved.
void CViewerFrame::OnUpdateNumeric(CommandUi& ui) { ui.SetCheck(!m_options->Resolve); }

void CViewerFrame::OnAllPorts()
{
    m_options->Listen = !m_options->Listen;
    ApplySettings();
}
void CViewerFrame::OnUpdateAllPorts(CommandUi& ui) { ui.SetCheck(m_options->Listen); }

void CViewerFrame::OnProcesses()
{
    // The extra options are changed on a copy and handed back through SetExtraOptions, not written
    // in place as the options behind m_options are. Switching off needs no new data, so
    // ApplySettings runs only when switching on.
    ExtraViewOptions o = m_view->ExtraOptions();
    o.Processes = !o.Processes;
    m_view->SetExtraOptions(o);
    if (o.Processes)
        ApplySettings(); // the owners of what is shown, now
}
void CViewerFrame::OnUpdateProcesses(CommandUi& ui) { ui.SetCheck(m_view->ExtraOptions().Processes); }

void CViewerFrame::CreateRatePane()
{
    m_rateChart = new CRateChart(m_rateHistory);
    m_rateDock = new QDockWidget(QStringLiteral("Rates"), this);
    m_rateDock->setObjectName(QStringLiteral("RateDock"));
    m_rateDock->setFeatures(QDockWidget::NoDockWidgetFeatures); // shown and hidden from View > Columns
    m_rateDock->setWidget(m_rateChart);
    addDockWidget(Qt::BottomDockWidgetArea, m_rateDock);
    m_rateDock->setVisible(m_view->ExtraOptions().RateChart);
    // The history must take the new reading before the chart is told, as the repaint draws what
    // the history then holds.
    connect(m_view, &CConnView::Cycled, this, [this] {
        m_rateHistory.Take(m_view->List());
        m_rateChart->HistoryChanged();
    });
    connect(m_view, &CConnView::CurrentRecordChanged, this, &CViewerFrame::FollowSelectedRates);
}

void CViewerFrame::FollowSelectedRates()
{
    const CConnItem* item = m_view->SelectedRecord();
    // A repeated signal for the connection already followed stops here, so it neither calls Follow
    // again nor repaints.
    if (m_rateHistory.Follows(item))
        return;
    m_rateHistory.Follow(item);
    m_rateChart->HistoryChanged();
}

void CViewerFrame::CreateColumnsMenu()
{
    // With the tool bar and status bar items, the other things the window shows.
    QMenu* view = menuBar()->actions().isEmpty() ? nullptr : menuBar()->actions().front()->menu();
    // The submenu goes into the first menu of the bar, so CreateMenus must have run; with no menu
    // there is nothing to add to.
    if (!view)
        return;
    auto* columns = new QMenu(QStringLiteral("C&olumns"), view);
    columns->setObjectName(QStringLiteral("ColumnsMenu"));
    ShowMenuPrompts(columns);
    // Command ids run parallel to the columns: the column two after COL_RTT gets ID_COLUMN_FIRST +
    // 2. A change in the order of one needs the same change in the other.
    for (int c = COL_RTT; c < kConnColumns; ++c) {
        const int id = ID_COLUMN_FIRST + (c - COL_RTT);
        QAction* action = columns->addAction(QString::fromLatin1(ConnColumns()[size_t(c)].title));
        action->setObjectName(QString("action%1").arg(id));
        action->setCheckable(true);
        // Set before the toggled signal is connected, so showing the stored state does not run the
        // handler and apply the settings while the window is still being built.
        action->setChecked(m_view->ExtraOptions().Shows(c));
        SetCommandPrompt(action, ResourceString(id));
        // The owner columns are there only while their database is open.
        const bool owner = c == COL_PEER_AS || c == COL_COUNTRY;
        if (owner)
            action->setVisible(c == COL_PEER_AS ? NetOwners::Shared().HasAs() : NetOwners::Shared().HasCountry());
        connect(action, &QAction::toggled, this, [this, c](bool on) {
            ExtraViewOptions o = m_view->ExtraOptions();
            // Each figure column has one bit, counted from COL_RTT. For the column two after it
            // the bit is 4: switching it on turns 1 into 5, and switching it off turns 5 back into
            // 1. The two owner columns have flags of their own and do not use the bit.
            const unsigned bit = 1u << (c - COL_RTT);
            if (c == COL_PEER_AS)
                o.PeerAs = on;
            else if (c == COL_COUNTRY)
                o.Country = on;
            else
                o.FigureColumns = on ? (o.FigureColumns | bit) : (o.FigureColumns & ~bit);
            m_view->SetExtraOptions(o);
            if (on)
                ApplySettings(); // the figures of what is shown, now
        });
    }
    // The details pane, beside the columns that read the same figures.
    columns->addSeparator();
    QAction* chart = columns->addAction(QStringLiteral("Rate &Chart"));
    chart->setObjectName(QString("action%1").arg(ID_RATE_CHART));
    chart->setCheckable(true);
    chart->setChecked(m_view->ExtraOptions().RateChart);
    SetCommandPrompt(chart, ResourceString(ID_RATE_CHART));
    connect(chart, &QAction::toggled, this, [this](bool on) {
        ExtraViewOptions o = m_view->ExtraOptions();
        o.RateChart = on;
        m_view->SetExtraOptions(o);
        m_rateDock->setVisible(on);
        if (on)
            ApplySettings(); // the figures of what is shown, now
    });
    // The loop keeps the last separator it meets. If there is none, before stays null and
    // insertMenu adds the submenu at the end.
    QAction* before = nullptr; // the separator above Exit
    for (QAction* a : view->actions())
        if (a->isSeparator())
            before = a;
    view->insertMenu(before, columns);
}

// Once accepted, the dialog has already written the other settings through m_options, so only
// ApplySettings is needed for them. The interval is fetched separately, and the timer restarts
// only if it changed; otherwise the current wait goes on undisturbed.
void CViewerFrame::OnOptions()
{
    COptionDlg dlg(m_options, this);
    dlg.m_secTimer = unsigned(m_secTimer);
    if (m_optionHook)
        m_optionHook(dlg);
    if (dlg.DoModal() != QDialog::Accepted)
        return;
    ApplySettings();
    if (int(dlg.m_secTimer) != m_secTimer) {
        m_secTimer = int(dlg.m_secTimer);
        RestartTimer();
    }
}

void CViewerFrame::OnHistory()
{
    const QString file =
        QString::fromStdString(m_store.GetString("History", "File", ProgramFilePath(kViewerApplication, "history.db")));
    CHistoryDlg dlg(file, m_history != nullptr, this);
    if (m_historyHook)
        m_historyHook(dlg);
    dlg.exec();
    const std::string chosen = dlg.File().toStdString();
    // An empty file name leaves both the stored settings and a running recorder as they were.
    if (chosen.empty())
        return;
    m_store.WriteString("History", "File", chosen);
    // True when recording is wanted and either nothing is being recorded or the file differs.
    // Going from a.db to b.db stops the old recorder and starts a new one; choosing a.db again
    // leaves the running one alone.
    const bool switchedOn = dlg.Record() && (!m_history || chosen != file.toStdString());
    if (!dlg.Record() || switchedOn)
        StopHistory();
    bool recording = m_history != nullptr;
    if (switchedOn) {
        recording = StartHistory(chosen);
        if (recording) {
            // What is shown now goes in as it is: the rows after are changes.
            for (const CConnItem& item : m_view->Engine().List().Items())
                m_history->Change(item, ' ');
            CommitHistory();
        }
    }
    m_store.WriteInt("History", "Record", recording ? 1 : 0);
}

// The new recorder stays in a local pointer until it has been opened, so a failure reports the
// reason and leaves m_history untouched. A recorder already running must be stopped by the caller
// first, as the engine would otherwise hold a pointer to one that the assignment deletes.
bool CViewerFrame::StartHistory(const std::string& path)
{
    std::string why;
    std::unique_ptr<HistoryRecorder> writer =
        MakeHistoryRecorder(HistorySystemTime, m_store.GetInt("History", "KeepDays", kHistoryKeepDaysDefault), why);
    if (!writer || !writer->Open(path, why)) {
        if (!why.empty())
            why[0] = char(std::toupper(static_cast<unsigned char>(why[0])));
        ShowProblem(*this, why);
        return false;
    }
    ConnEngine& engine = m_view->Engine();
    // The lookup keeps a reference to the engine, so the recorder must not be used after the
    // engine has gone.
    writer->SetRecordLookup([&engine](const SocketKey& key) { return engine.List().FindLiveRecord(key); });
    m_history = std::move(writer);
    engine.SetChangeObserver(m_history.get());
    return true;
}

void CViewerFrame::StopHistory()
{
    if (!m_history)
        return;
    // Detached before the reset, so the engine holds no pointer to a deleted recorder. The commit
    // in between hands over what was gathered up to now.
    m_view->Engine().SetChangeObserver(nullptr);
    m_history->Commit();
    m_history.reset();
}

// The common last step of the commands that change what is listed. Going through here rather than
// calling the view directly keeps the history in step with the rows.
void CViewerFrame::ApplySettings()
{
    m_view->ApplySettings();
    // A refresh: the rows it took off the list (a protocol switched off, the
    // listening ports hidden) have no "-" line, and end in the history all the same.
    CommitHistory(true);
}

void CViewerFrame::CommitHistory(bool refresh)
{
    if (!m_history || m_history->Commit(refresh))
        return;
    // The text is copied before StopHistory, which deletes the recorder that holds it.
    std::string why = m_history->Error() + "; the history is no longer kept";
    why[0] = char(std::toupper(static_cast<unsigned char>(why[0])));
    StopHistory();
    m_store.WriteInt("History", "Record", 0);
    ShowProblem(*this, why);
}

void CViewerFrame::OnToolBar() { m_toolBar->setVisible(!m_toolBar->isVisible()); }
// isHidden tells whether the bar itself was hidden. isVisible would also be false while the window
// has not been shown, as during the first UpdateAll in Create, and the item would appear
// unchecked.
void CViewerFrame::OnUpdateToolBar(CommandUi& ui) { ui.SetCheck(m_toolBar && !m_toolBar->isHidden()); }

void CViewerFrame::OnStatusBar() { statusBar()->setVisible(!statusBar()->isVisible()); }
void CViewerFrame::OnUpdateStatusBar(CommandUi& ui) { ui.SetCheck(!statusBar()->isHidden()); }

void CViewerFrame::OnExit() { close(); }

void CViewerFrame::OnAbout()
{
    viewer::CAboutDlg dlg(this);
    dlg.exec();
}

void CViewerFrame::OnFilter()
{
    // A box in a hidden bar cannot take the focus, so the bar is shown first.
    if (m_toolBar->isHidden())
        m_toolBar->show();
    m_filterBox->setFocus(Qt::ShortcutFocusReason);
    m_filterBox->selectAll();
}

void CViewerFrame::OnMarksHelp()
{
    viewer::CMarksDlg dlg(*m_options, this);
    dlg.exec();
}

// Returning true consumes the key, so the filter box does not handle it as well. Esc therefore
// works in two steps: the first press empties the box, the next one returns to the list.
bool CViewerFrame::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_filterBox && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Escape) {
            // Esc clears the filter; in an empty box it goes back to the list.
            if (m_filterBox->text().isEmpty())
                m_view->setFocus(Qt::OtherFocusReason);
            else
                m_filterBox->clear();
            return true;
        }
        if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Down) {
            // On to the rows the filter left.
            m_view->setFocus(Qt::OtherFocusReason);
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// Everything is written to the store before Sync, whose result covers all of it. A failure is
// reported, but the window closes all the same.
void CViewerFrame::closeEvent(QCloseEvent* event)
{
    SaveOptions();
    StopTimer();
    SaveColumnWidths(m_store, "ConnList", *m_view);
    m_store.WriteString("Sort", "ConnList", ConnSortText(m_view->Sort()));
    SavePlacement(m_store, "Frame", this);
    if (!m_store.Sync())
        ReportSettingsNotWritten(this, m_store, m_settingsProblemShown);
    event->accept();
}

// ---- counts and the legend ----------------------------------------------------------

QString CountText(const ConnViewOrder& order)
{
    // With 40 rows and no filter the text begins "40 rows"; with a filter that leaves 5 it begins
    // "5 of 40 rows". The mark counts follow, zeros included, as in ", 2 new, 0 changed, 1
    // deleted".
    QString text = order.Filter().Empty() ? QStringLiteral("%1 rows").arg(order.Total())
                                          : QStringLiteral("%1 of %2 rows").arg(order.Shown()).arg(order.Total());
    const struct {
        int mark;
        const char* name;
    } marks[] = {{MARK_NEW, "new"}, {MARK_STATE, "changed"}, {MARK_DELETED, "deleted"}};
    for (const auto& m : marks)
        text += QStringLiteral(", %1 %2").arg(order.MarkCount(m.mark)).arg(QLatin1String(m.name));
    return text;
}

// Builds the legend for both the count pane's tool tip and the marks dialog, so the two show the
// same text and seconds.
QString MarkLegendHtml(const ViewOptions& options)
{
    (void)MarkImage(MARK_NONE); // the images below come from the resources it registers
    const struct {
        const char* image;
        QString text;
    } rows[] = {
        {"new", QStringLiteral("New: appeared in the last %1 s").arg(options.SecNew)},
        {"state", QStringLiteral("Changed: its state changed in the last %1 s").arg(options.SecSta)},
        {"deleted", QStringLiteral("Deleted: gone, shown in grey for %1 s").arg(options.SecDel)},
    };
    QString html = QStringLiteral("<table>");
    // Both values go into one arg call, which fills %1 and %2 in a single pass, so a percent sign
    // in the text could not be taken for a place marker.
    for (const auto& r : rows)
        html += QStringLiteral("<tr><td><img src=\":/portlume/mark_%1.png\" width=16 height=16></td>"
                               "<td>&nbsp;%2</td></tr>")
                    .arg(QLatin1String(r.image), r.text.toHtmlEscaped());
    html += QStringLiteral("<tr><td></td><td>&nbsp;No icon: unchanged</td></tr></table>");
    return html;
}

viewer::CMarksDlg::CMarksDlg(const ViewOptions& options, QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("CMarksDlg"));
    setWindowTitle(QStringLiteral("Marks"));
    // The legend is made once, with the mark times in force when the dialog is opened.
    auto* legend = new QLabel(MarkLegendHtml(options), this);
    legend->setObjectName(QStringLiteral("Legend"));
    legend->setTextFormat(Qt::RichText);
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ok);
    buttons->addStretch(1);
    auto* top = new QVBoxLayout(this);
    top->addWidget(legend);
    top->addSpacing(8);
    top->addLayout(buttons);
    top->setSizeConstraint(QLayout::SetFixedSize);
}

// ---- about box ----------------------------------------------------------------------

viewer::CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("CAboutDlg"));
    setWindowTitle(QStringLiteral("About Portlume"));
    auto* icon = new QLabel(this);
    icon->setPixmap(AppIcon().pixmap(32, 32));
    icon->setAlignment(Qt::AlignTop);
    auto* name = new QLabel(QStringLiteral("Portlume Beta4"), this);
    name->setObjectName(QStringLiteral("VersionLabel"));
    auto* maker = new QLabel(QStringLiteral("Made by Kelvory. Free to use and to share."), this);
    maker->setObjectName(QStringLiteral("MakerLabel"));
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto* texts = new QVBoxLayout;
    texts->addWidget(name);
    texts->addWidget(maker);
    auto* row = new QHBoxLayout;
    row->addWidget(icon);
    row->addSpacing(8);
    row->addLayout(texts, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ok);
    buttons->addStretch(1);
    auto* top = new QVBoxLayout(this);
    top->addLayout(row);
    top->addSpacing(8);
    top->addLayout(buttons);
    // Keeps the box at the size its contents need, like the marks dialog.
    top->setSizeConstraint(QLayout::SetFixedSize);
}

} // namespace kv
