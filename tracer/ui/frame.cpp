/*
 * Ties the menu, destination bar, hop list, chart and status bar to one tracer session. A command
 * comes through the router into the table in Commands(); the probe commands go on to
 * ResolveAndStart, which has the session resolve the box's text, and Resolved then records the
 * text and starts the run in the list. Create must succeed before commands are used, since it
 * makes the parts in an order they depend on. Settings live in the engine, the session and the
 * widgets: Create loads them there and closeEvent reads them back, once, to save them.
 */
#include "tracer/ui/frame.h"

#include "common/netowner/netowner.h"
#include "common/platform/settingsstore.h"
#include "common/window/placement.h"
#include "common/window/menuprompts.h"
#include "common/window/reportlist.h"
#include "common/window/problemnotice.h"
#include "tracer/engine/copyformat.h"
#include "tracer/engine/destination.h"
#include "tracer/engine/tracersettings.h"
#include "tracer/resources/resource.h"
#include "tracer/ui/copyformatdlg.h"
#include "tracer/ui/destbar.h"
#include "tracer/ui/elidedlabel.h"
#include "tracer/ui/probeoptiondlg.h"
#include "tracer/ui/rttchart.h"

#include <QAction>
#include <QCloseEvent>
#include <QComboBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QThread>

#include <algorithm>
#include <cstdio>

namespace kv {

using namespace kv::tracer;

namespace {
// A string_view need not end in a zero byte, so the length is passed along.
QString FromView(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// A message as the panes show it: cut to 511 characters, without the line breaks at
// its end (a pane has one line).
std::string OneLine(const std::string& text)
{
    // Cut before stripping, so that a line break the cut leaves at the end goes as well.
    std::string shown = CutMessage(text);
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r'))
        shown.pop_back();
    return shown;
}
} // namespace

std::string CutMessage(std::string text)
{
    constexpr size_t kMax = 511;
    if (text.size() <= kMax)
        return text;
    // text[n] is the first byte to be dropped; if it is a continuation byte, its character began
    // earlier and must go whole. With a three-byte character at bytes 510 to 512, text[511] is a
    // continuation byte, n falls to 510, the lead byte there ends the loop, and 510 bytes remain.
    size_t n = kMax;
    // Back off over UTF-8 continuation bytes so the cut falls between characters.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    text.resize(n);
    return text;
}

CFrame::CFrame(SettingsStore& store, TracerSession& tracer, std::string historyPath, CommandTarget* appCommands,
               QWidget* parent)
    : QMainWindow(parent), m_store(store), m_tracer(tracer), m_historyPath(std::move(historyPath)),
      m_appCommands(appCommands)
{
    setWindowTitle(FromView(String(AFX_IDS_APP_TITLE)));
    // The size for a first start; RestorePlacement in Create comes later and may replace it.
    resize(640, 480);
    // No menu of bars to hide: the destination bar is always there.
    setContextMenuPolicy(Qt::NoContextMenu);
    // Captures nothing, so it can run on the lookup's own thread without touching the window.
    resolveDestination = [](const std::string& text, AddressChoice choice, HostAddress& out) {
        return ResolveDestination(text, choice, out);
    };
}

CFrame::~CFrame()
{
    // The session outlives the window: a name's answer may no longer reach it.
    m_tracer.AbandonDestination();
    // The view goes first (it stops listening to the session), while the frame
    // still exists; no key or idle pass may reach it after that.
    delete m_accelerators;
    m_accelerators = nullptr;
    // The route holds plain pointers to the list and this frame, so it is emptied before the list
    // is deleted.
    m_router.SetRoute({});
    // The chart follows the list and was built on its session, so it goes before the list does.
    delete m_chart;
    m_chart = nullptr;
    delete m_view;
    m_view = nullptr;
}

bool CFrame::Create()
{
    InitResources();
    const QIcon icon(kIcon128);
    if (!icon.isNull())
        setWindowIcon(icon);

    // The list above, the round-trip chart below it when shown.
    auto* split = new QSplitter(Qt::Vertical, this);
    split->setObjectName("listAndChart");
    split->setChildrenCollapsible(false);
    // The list is made before the chart because the chart's constructor takes the list's
    // Session().
    m_view = new CHopList(*this, m_tracer, split);
    m_chart = new CRttChart(m_view->Session(), split);
    split->addWidget(m_view);
    split->addWidget(m_chart);
    // Index 0 is the list and index 1 the chart; ApplyChartHeight relies on the same order when it
    // sets the sizes.
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 2);
    m_chart->Follow(*m_view);
    setCentralWidget(split);
    // On this early return the bar and the status panes have not been made yet, which is one
    // reason the methods that write to them test for null.
    if (!m_tracer.Start())
        return false;

    // The values go straight into the engine's own structures. OnOption edits those same objects
    // and closeEvent saves them, so the frame keeps no copy that could fall out of step.
    LoadTracerSettings(m_store, m_tracer.Engine().Settings(), m_tracer.CopyFormat());
    LoadWatchSettings(m_store, m_tracer.Engine().Watch());
    LoadParallelSettings(m_store, m_tracer.Engine().Parallel());
    LoadProtocolSettings(m_store, m_tracer.Engine().Protocol());
    LoadFlowSettings(m_store, m_tracer.Engine().Flows());
    LoadMtuSettings(m_store, m_tracer.Engine().Mtu());
    LoadProbeMarking(m_store, m_tracer.Engine().Settings());
    ViewSettings view;
    LoadViewSettings(m_store, view);
    m_chart->setVisible(view.roundTripChart);
    // Only remembered here: the splitter has its real height once the window is shown, and
    // showEvent then applies it.
    m_chartHeight = view.chartHeight;
    NetworkSettings network;
    LoadNetworkSettings(m_store, network);
    m_tracer.SetPreferIpv6(network.preferIpv6);

    m_bar = new CDestinationBar(this);
    addToolBar(Qt::TopToolBarArea, m_bar);
    // Enter takes the route of any other command and arrives in OnBarDefault, which decides
    // between stopping and tracing.
    connect(m_bar, &CDestinationBar::EnterPressed, this, [this] { m_router.Execute(ID_BAR_DEFAULT); });
    for (int id : {ID_TRACE, ID_PING, ID_WATCH, ID_STOP, ID_OPTION})
        m_router.BindButton(id, m_bar->Button(id));

    BuildStatusBar();

    BuildMenu();
    // The order of the route is the list, then this frame, then the application's target, which
    // goes in as it is, even when null.
    m_router.SetRoute({m_view, this, m_appCommands});
    std::vector<Accelerator> table;
    for (const AccelEntry& a : Accelerators())
        table.push_back({a.key, a.command});
    m_accelerators = new AcceleratorFilter(this, m_router, std::move(table));

    // The names "Frame" and "HopList" must match those closeEvent saves under, or placement and
    // column widths would not come back.
    RestorePlacement(m_store, "Frame", this);
    RestoreColumnWidths(m_store, "HopList", *m_view);
    // After the stored widths: precise times may widen a column too narrow for them.
    m_view->SetPreciseTimes(view.preciseTimes);
    m_view->ShowOptionalColumn(hopcol::kMplsColumn, view.mplsColumn);
    m_view->ShowOptionalColumn(hopcol::kBackColumn, view.backColumn);
    m_view->ShowOptionalColumn(hopcol::kMtuColumn, view.mtuColumn);
    // The AS column comes with its database: the settings' ([Lookup] AsnDatabase),
    // else a distribution's file.
    std::string ownerProblems;
    NetOwners::Shared().Open(StoredNetOwnerPaths(m_store), [&ownerProblems](const std::string& text) {
        ownerProblems += (ownerProblems.empty() ? "" : "; ") + text;
    });
    // This column depends on the data that was opened, not on a stored choice, so closeEvent saves
    // no flag for it.
    m_view->ShowOptionalColumn(hopcol::kAsColumn, NetOwners::Shared().HasAs());
    const std::string historyProblem = m_bar->LoadHistory(m_historyPath);
    // Said in the message pane, where the probe texts follow it.
    const std::string settingsProblem = UnwritableSettingsText(m_store);
    // Gathers all start problems into one text, because each SetMessageText replaces the one
    // before. The order is settings, owner databases, history, joined by "; ": owner problems "a"
    // and "b" arrive as "a; b" and are added as "A; b".
    std::string problems = settingsProblem;
    if (!ownerProblems.empty()) {
        // The cast matters: toupper is undefined for a negative char, which a UTF-8 byte can be.
        ownerProblems[0] = char(std::toupper(static_cast<unsigned char>(ownerProblems[0])));
        problems += (problems.empty() ? "" : "; ") + ownerProblems;
    }
    if (!historyProblem.empty()) {
        problems += problems.empty() ? "" : "; ";
        problems += "Cannot read the history file " + m_historyPath + ": " + historyProblem;
    }
    if (!problems.empty())
        SetMessageText(problems);
    // Both flags are handed to the reports in closeEvent, which thereby know what the user was
    // already told at the start.
    m_settingsProblemShown = !settingsProblem.empty();
    m_historyProblemShown = !historyProblem.empty();
    return true;
}

void CFrame::BuildStatusBar()
{
    QStatusBar* status = statusBar();
    status->setObjectName(QString::number(AFX_IDW_STATUS_BAR));
    // A text wider than the pane keeps its beginning and its end; the tip has it whole.
    m_messagePane = new CElidedLabel(FromView(String(AFX_IDS_IDLEMESSAGE)), status);
    m_messagePane->setObjectName("pane0");
    // Messages carry text the user typed; as plain text, a "<" in it is shown and not taken for
    // markup.
    m_messagePane->setTextFormat(Qt::PlainText);
    // CElidedLabel gives minimumWidth() as its smallest width, so with 1 a long message cannot
    // keep the window from being narrowed.
    m_messagePane->setMinimumWidth(1);
    // Stretch 1 gives this pane the width the permanent panes at the right leave over.
    status->addWidget(m_messagePane, 1);
    m_pathLossPane = new QLabel(status);
    m_pathLossPane->setObjectName("pathLoss");
    m_pathLossPane->setTextFormat(Qt::PlainText);
    // Takes no room until SetPathLossText brings a text that is not empty.
    m_pathLossPane->hide();
    status->addPermanentWidget(m_pathLossPane);
    m_statePane = new QLabel(status);
    m_statePane->setObjectName(QString::number(ID_INDICATOR_STATE));
    m_statePane->setTextFormat(Qt::PlainText);
    m_statePane->setAlignment(Qt::AlignCenter);
    // As wide as its indicator text, or as the Watch's state text where that is wider.
    m_statePane->setFixedWidth(
        std::max(m_statePane->fontMetrics().horizontalAdvance(FromView(String(ID_INDICATOR_STATE))),
                 m_statePane->fontMetrics().horizontalAdvance("WATCH")) +
        12);
    status->addPermanentWidget(m_statePane);
    SetStateText({});
}

void CFrame::BuildMenu()
{
    QMenu* popup = nullptr;
    // The table is flat: a popup entry opens a menu, and the entries after it belong to that menu
    // until the next popup entry. The first entry must therefore be a popup, as popup is null
    // until then.
    for (const MenuEntry& m : MainMenu()) {
        if (m.popup) {
            popup = menuBar()->addMenu(m.text);
            ShowMenuPrompts(popup);
            continue;
        }
        if (!m.text) {
            popup->addSeparator();
            continue;
        }
        // The text after the tab is the key hint shown at the item's right.
        QAction* action = popup->addAction(m.text);
        // The command number as object name lets an action be found by its id.
        action->setObjectName(QString::number(m.command));
        SetCommandPrompt(action, FromView(String(m.command)));
        // These are the commands whose update handlers call SetCheck. A new toggle needs its id
        // here as well as its two handlers in Commands().
        if (m.command == ID_VIEW_STATUS_BAR || m.command == ID_VIEW_PRECISE || m.command == ID_VIEW_CHART ||
            m.command == ID_VIEW_MPLS || m.command == ID_VIEW_BACK || m.command == ID_VIEW_MTU ||
            m.command == ID_PREFER_IPV6)
            action->setCheckable(true);
        m_router.BindAction(m.command, action);
        m_actions[m.command] = action;
    }
}

QAction* CFrame::Action(int id) const
{
    const auto it = m_actions.find(id);
    return it == m_actions.end() ? nullptr : it->second;
}

ProbeSettings& CFrame::Settings() { return m_tracer.Engine().Settings(); }

// The panes exist only after BuildStatusBar; before that these getters give an empty text.
QString CFrame::MessagePaneText() const { return m_messagePane ? m_messagePane->text() : QString(); }
QString CFrame::StatePaneText() const { return m_statePane ? m_statePane->text() : QString(); }
QString CFrame::MessagePaneShown() const { return m_messagePane ? m_messagePane->ShownText() : QString(); }
QString CFrame::MessagePaneTip() const { return m_messagePane ? m_messagePane->toolTip() : QString(); }

// ---- operations for the view and the command line -----------------------------

void CFrame::SetMessageText(const std::string& text)
{
    if (!m_messagePane)
        return;
    m_messagePane->setText(QString::fromStdString(OneLine(text)));
    // A long text (a socket error with its reason and fix) is read whole in the tip.
    m_messagePane->setToolTip(m_messagePane->text());
    // repaint draws at once instead of at the next pass of the event loop, so "Resolving..." is
    // seen even when the resolver then works on the window thread.
    m_messagePane->repaint();
}

void CFrame::SetMessageTextFormatted(const char* format, const std::string& value)
{
    // The format holds one %s; the value is inserted as it stands (never as a format).
    std::string text = format;
    // Only the first %s counts, and a format without one is shown unchanged. The cut to the pane's
    // limit is made in SetMessageText.
    const size_t at = text.find("%s");
    if (at != std::string::npos)
        text.replace(at, 2, value);
    SetMessageText(text);
}

void CFrame::SetStateText(const std::string& text)
{
    if (!m_statePane)
        return;
    m_statePane->setText(QString::fromStdString(text));
    m_statePane->repaint();
}

void CFrame::SetPathLossText(const std::string& text)
{
    if (!m_pathLossPane)
        return;
    m_pathLossPane->setText(QString::fromStdString(text));
    m_pathLossPane->setToolTip(m_pathLossPane->text());
    // An empty text hides the pane, giving its width back to the message.
    m_pathLossPane->setVisible(!text.empty());
}

void CFrame::ShowSocketFailure(const std::string& text)
{
    // Compared in the form shown, so two texts that differ only in their final line breaks, or
    // beyond the cut, count as the same failure.
    const std::string shown = OneLine(text);
    if (std::find(m_socketFailuresShown.begin(), m_socketFailuresShown.end(), shown) != m_socketFailuresShown.end())
        return;
    // Recorded before the box opens, so the same failure arriving while the box is up does not
    // open a second one.
    m_socketFailuresShown.push_back(shown);
    ShowProblemBox(this, shown);
}

QString CFrame::PathLossPaneText() const { return m_pathLossPane ? m_pathLossPane->text() : QString(); }

void CFrame::SetDestination(const std::string& text)
{
    if (m_bar)
        m_bar->SetDestination(text);
}

void CFrame::SelectDestination()
{
    if (m_bar)
        m_bar->SelectDestination();
}

void CFrame::PostCommand(int id) { m_router.Post(id); }

void CFrame::PostPingOf(const std::string& text, const HostAddress& address)
{
    // The address waits here until ResolveAndStart takes it. A second call before that replaces
    // it, so only the last hop asked for counts.
    m_hopToPing = {text, address};
    m_router.Post(ID_PING);
}

// ---- commands -------------------------------------------------------------------

const CommandTable<CFrame>& CFrame::Commands()
{
    // Each row is the command, its handler and its update handler; with nullptr the frame has no
    // enabling test for that command. ID_BAR_CANCEL shares both handlers with ID_STOP, so the two
    // behave alike.
    static const CommandTable<CFrame> table{
        {ID_TRACE, &CFrame::OnTrace, &CFrame::OnUpdateProbeIdle},
        {ID_PING, &CFrame::OnPing, &CFrame::OnUpdateProbeIdle},
        {ID_WATCH, &CFrame::OnWatch, &CFrame::OnUpdateProbeIdle},
        {ID_STOP, &CFrame::OnStop, &CFrame::OnUpdateRunning},
        {ID_BAR_CANCEL, &CFrame::OnStop, &CFrame::OnUpdateRunning},
        {ID_BAR_DEFAULT, &CFrame::OnBarDefault, nullptr},
        {ID_OPTION, &CFrame::OnOption, &CFrame::OnUpdateProbeIdle},
        {ID_COPYFORMAT, &CFrame::OnCopyFormat, nullptr},
        {ID_EDIT_PASTE, &CFrame::OnPaste, nullptr},
        {ID_VIEW_STATUS_BAR, &CFrame::OnStatusBar, &CFrame::OnUpdateStatusBar},
        {ID_VIEW_PRECISE, &CFrame::OnPreciseTimes, &CFrame::OnUpdatePreciseTimes},
        {ID_VIEW_CHART, &CFrame::OnRoundTripChart, &CFrame::OnUpdateRoundTripChart},
        {ID_VIEW_MPLS, &CFrame::OnMplsColumn, &CFrame::OnUpdateMplsColumn},
        {ID_VIEW_BACK, &CFrame::OnBackColumn, &CFrame::OnUpdateBackColumn},
        {ID_VIEW_MTU, &CFrame::OnMtuColumn, &CFrame::OnUpdateMtuColumn},
        {ID_PREFER_IPV6, &CFrame::OnPreferIpv6, &CFrame::OnUpdatePreferIpv6},
        {ID_APP_EXIT, &CFrame::OnExit, nullptr},
    };
    return table;
}

bool CFrame::RunCommand(int id) { return Commands().Run(*this, id); }
bool CFrame::UpdateCommand(int id, CommandUi& ui) { return Commands().Update(*this, id, ui); }

void CFrame::OnUpdateProbeIdle(CommandUi& ui)
{
    // Option shares this test with the probe commands, so it too is off during a run or a lookup,
    // and also with an empty box.
    ui.Enable(!m_view->IsRunning() && !ResolvingDestination() && !m_bar->Text().empty());
}
void CFrame::OnUpdateRunning(CommandUi& ui) { ui.Enable(m_view->IsRunning()); }
void CFrame::OnUpdateStatusBar(CommandUi& ui) { ui.SetCheck(statusBar()->isVisible()); }

void CFrame::ResolveAndStart(RunMode mode)
{
    // One lookup at a time: a second Trace or Ping (Enter, a posted command) while a
    // name is being looked up is ignored, and the first one goes on.
    if (ResolvingDestination())
        return;
    const std::string text = m_bar->Text();
    // A hop double-clicked for a ping is pinged where it answered from, as long as
    // the box still holds what the click put there.
    const std::optional<std::pair<std::string, HostAddress>> hop = std::exchange(m_hopToPing, std::nullopt);
    // The exchange has emptied m_hopToPing whatever the mode, so a hop left from one click cannot
    // serve a later command. Its address skips the lookup only for a ping, with the box unchanged
    // and the address not zero; otherwise the text is resolved like any other.
    if (mode == ModePing && hop && hop->first == text && !hop->second.IsZero()) {
        Resolved(mode, text, true, hop->second);
        return;
    }
    SetMessageText("Resolving...");
    // mode and text are captured by value because the answer may come after this method has
    // returned and the box has been edited. The captured this is why the destructor and closeEvent
    // abandon the lookup.
    const bool started = m_tracer.ResolveDestination(
        text, resolveDestination,
        [this, mode, text](bool ok, const HostAddress& destination) { Resolved(mode, text, ok, destination); });
    // When no lookup could be started, the failure is reported from here, so that "Resolving..."
    // does not stay in the pane.
    if (!started)
        Resolved(mode, text, false, HostAddress());
    // A lookup may now be under way, which turns off the commands that use OnUpdateProbeIdle.
    m_router.UpdateAll();
}

void CFrame::Resolved(RunMode mode, const std::string& text, bool ok, const HostAddress& destination)
{
    // An answer after the close must not start a run: history and settings have been saved by
    // then.
    if (m_closed)
        return;
    if (!ok) {
        // A text that cannot be resolved stays out of the history and leaves the box as it is.
        SetMessageText(CannotResolveText(text));
        return;
    }
    SetMessageTextFormatted("Destination: %s", AddressText(destination));
    // The text that was resolved enters the history, also when the box has been
    // edited during the lookup.
    m_bar->AddToHistory(text);
    m_bar->SelectDestination();
    if (mode == ModePing)
        m_view->Ping(destination);
    else if (mode == ModeWatch)
        m_view->Watch(destination);
    else
        m_view->Trace(destination);
    m_router.UpdateAll();
}

void CFrame::OnTrace() { ResolveAndStart(ModeTrace); }

void CFrame::OnPing() { ResolveAndStart(ModePing); }

void CFrame::OnWatch() { ResolveAndStart(ModeWatch); }

void CFrame::OnStop() { m_view->Stop(); }

void CFrame::OnBarDefault()
{
    // Enter works as a switch: it stops a run that is going and otherwise traces. During a lookup
    // the trace is ignored by the test at the top of ResolveAndStart.
    if (m_view->IsRunning())
        m_view->Stop();
    else
        OnTrace(); // Enter traces without the enabling test, also with an empty box
}

void CFrame::OnOption()
{
    // References into the engine, so the assignments after the dialog change the live settings.
    ProbeSettings& s = Settings();
    ParallelSettings& parallel = m_tracer.Engine().Parallel();
    ProtocolSettings& protocol = m_tracer.Engine().Protocol();
    FlowSettings& flows = m_tracer.Engine().Flows();
    MtuSettings& mtu = m_tracer.Engine().Mtu();
    // Filled by position, in the same order as the list assigned to v in the checking function
    // below. Two values of the same type swapped in either place would still compile.
    OptionValues values{s.PacketSize,           s.Probes,      s.Timeout,   s.MaxTTL,  parallel.Hops,
                        int(protocol.Protocol), protocol.Port, flows.Flows, mtu.Probe, s.Tos};
    RunOptionDialog(
        this, values,
        [](OptionValues& v) {
            // The check works on temporaries, so the engine's settings stay untouched while the
            // dialog is still in use.
            ProbeSettings p;
            p.PacketSize = v.packetSize;
            p.Probes = v.probes;
            p.Timeout = v.timeout;
            p.MaxTTL = v.maxTtl;
            p.Tos = v.tos;
            ParallelSettings hops{v.parallel};
            ProtocolSettings chosen{ProbeProtocol(v.protocol), v.port};
            FlowSettings f{v.flows};
            bool changed = p.Validate();
            // Validate stands left of the ||, so it runs even when changed is already true. The
            // other way round, a corrected probe setting would leave the remaining groups
            // unchecked in that pass.
            changed = hops.Validate() || changed;
            changed = chosen.Validate() || changed;
            changed = f.Validate() || changed;
            // Writes the corrected values back for the dialog; pathMtu is passed through without a
            // check.
            v = {p.PacketSize,         p.Probes,    p.Timeout, p.MaxTTL,  hops.Hops,
                 int(chosen.Protocol), chosen.Port, f.Flows,   v.pathMtu, p.Tos};
            return changed;
        },
        [this](CProbeOptionDlg& dlg) {
            if (prepareOptionDialog)
                prepareOptionDialog(dlg);
        });
    // Cancel in a later showing keeps the values corrected by the showing before.
    s.PacketSize = values.packetSize;
    s.Probes = values.probes;
    s.Timeout = values.timeout;
    s.MaxTTL = values.maxTtl;
    s.Tos = values.tos;
    parallel.Hops = values.parallel;
    protocol.Protocol = ProbeProtocol(values.protocol);
    protocol.Port = values.port;
    flows.Flows = values.flows;
    mtu.Probe = values.pathMtu;
}

void CFrame::OnCopyFormat()
{
    CCopyFormatDlg dlg(m_tracer.CopyFormat(), kDefaultCopyFormat, this);
    if (prepareCopyFormatDialog)
        prepareCopyFormatDialog(dlg);
    // CopyFormat() refers to the session's own format, which closeEvent saves; a cancelled dialog
    // leaves it alone.
    if (dlg.exec() == QDialog::Accepted)
        m_tracer.CopyFormat() = dlg.Format();
}

void CFrame::OnPaste()
{
    if (!m_bar)
        return;
    // paste replaces the selected part of the edit text, or inserts at the cursor when nothing is
    // selected. Selecting everything afterwards means the next paste or keystroke replaces the
    // whole text.
    m_bar->Box()->lineEdit()->paste();
    m_bar->SelectDestination();
}

void CFrame::OnStatusBar() { statusBar()->setVisible(!statusBar()->isVisible()); }

void CFrame::OnPreciseTimes() { m_view->SetPreciseTimes(!m_view->PreciseTimes()); }
void CFrame::OnUpdatePreciseTimes(CommandUi& ui) { ui.SetCheck(m_view->PreciseTimes()); }
// This and the two column toggles below keep no flag in the frame: the list knows whether a column
// is shown, the check mark asks it, and closeEvent saves its answer.
void CFrame::OnMplsColumn()
{
    m_view->ShowOptionalColumn(hopcol::kMplsColumn, !m_view->OptionalColumnShown(hopcol::kMplsColumn));
}
void CFrame::OnUpdateMplsColumn(CommandUi& ui) { ui.SetCheck(m_view->OptionalColumnShown(hopcol::kMplsColumn)); }
void CFrame::OnBackColumn()
{
    m_view->ShowOptionalColumn(hopcol::kBackColumn, !m_view->OptionalColumnShown(hopcol::kBackColumn));
}
void CFrame::OnUpdateBackColumn(CommandUi& ui) { ui.SetCheck(m_view->OptionalColumnShown(hopcol::kBackColumn)); }
void CFrame::OnMtuColumn()
{
    m_view->ShowOptionalColumn(hopcol::kMtuColumn, !m_view->OptionalColumnShown(hopcol::kMtuColumn));
}
void CFrame::OnUpdateMtuColumn(CommandUi& ui) { ui.SetCheck(m_view->OptionalColumnShown(hopcol::kMtuColumn)); }
// Counts from the next command on; a lookup already running keeps the choice it was started with.
void CFrame::OnPreferIpv6() { m_tracer.SetPreferIpv6(!m_tracer.PreferIpv6()); }
void CFrame::OnUpdatePreferIpv6(CommandUi& ui) { ui.SetCheck(m_tracer.PreferIpv6()); }

void CFrame::OnRoundTripChart()
{
    // isVisibleTo(this) tells whether the chart is switched on even while the window itself is not
    // showing, where isVisible() would say no.
    if (m_chart->isVisibleTo(this)) {
        // Read before hiding, so that showing the chart again, or saving at close, can use the
        // height the user had set.
        m_chartHeight = m_chart->height();
        m_chart->hide();
        return;
    }
    m_chart->show();
    ApplyChartHeight();
}

void CFrame::ApplyChartHeight()
{
    auto* split = qobject_cast<QSplitter*>(centralWidget());
    // A height of 0 or less means none is remembered; the splitter's own division then stands.
    if (!split || m_chartHeight <= 0 || !m_chart->isVisibleTo(this))
        return;
    // The list keeps at least a few rows; the rest is the chart's as the user left it.
    const int total = split->height() - split->handleWidth();
    const int chart = std::clamp(m_chartHeight, m_chart->minimumSizeHint().height(), std::max(0, total - 60));
    split->setSizes({total - chart, chart});
}
void CFrame::OnUpdateRoundTripChart(CommandUi& ui) { ui.SetCheck(m_chart->isVisibleTo(this)); }

// Goes through closeEvent, so leaving by the menu saves the same things as closing the window.
void CFrame::OnExit() { close(); }

// ---- window events ----------------------------------------------------------------

bool CFrame::event(QEvent* e)
{
    // Pane 0 shows the prompt of the highlighted command, and "Ready" when none is.
    if (e->type() == QEvent::StatusTip) {
        const QString tip = static_cast<QStatusTipEvent*>(e)->tip();
        if (m_messagePane) {
            m_messagePane->setText(tip.isEmpty() ? FromView(String(AFX_IDS_IDLEMESSAGE)) : tip);
            m_messagePane->setToolTip(m_messagePane->text());
        }
        // The event ends here. QMainWindow would otherwise put the tip up as a temporary status
        // bar message, which hides the message pane while it lasts.
        return true;
    }
    return QMainWindow::event(e);
}

void CFrame::focusInEvent(QFocusEvent* e)
{
    QMainWindow::focusInEvent(e);
    // Focus given to the window itself is passed on to the destination box, ready for typing.
    SelectDestination();
}

void CFrame::showEvent(QShowEvent* e)
{
    QMainWindow::showEvent(e);
    // Only the first showing sets the height and the focus; when the window is hidden and shown
    // again, the division the user made stays.
    if (!m_shownOnce) {
        m_shownOnce = true;
        ApplyChartHeight();
        SelectDestination();
    }
}

void CFrame::closeEvent(QCloseEvent* e)
{
    // A further close after a completed one is accepted at once, so nothing is saved or reported
    // twice.
    if (m_closed) {
        e->accept();
        return;
    }
    // A name lookup in flight is dropped: its thread ends on its own, nothing starts.
    m_tracer.AbandonDestination();
    if (m_view && m_view->IsRunning()) {
        // After Stop the run gets closeWaitMs, 1000 by default, to wind down before anything is
        // saved. The sleep holds up the window thread for that time; closeWait, when set, does the
        // waiting instead.
        m_view->Stop();
        if (closeWait)
            closeWait(closeWaitMs);
        else
            QThread::msleep(unsigned(closeWaitMs));
    }
    // A history that cannot be written is said (a refused file is left as it is).
    std::string historyProblem;
    // A failure is reported but does not hold up the close: the settings are still saved below.
    if (m_bar && !m_bar->SaveHistory(m_historyPath, &historyProblem))
        ReportNotSaved(this, "Cannot write the history file " + m_historyPath + ": " + historyProblem,
                       m_historyProblemShown);
    if (m_view)
        SaveTracerSettings(m_store, Settings(), m_tracer.CopyFormat());
    if (m_view)
        SaveProbeMarking(m_store, Settings());
    // Filled by position. The height is the current one while the chart is shown, else the one
    // remembered when it was hidden: a chart hidden at 180 pixels is saved as 180.
    if (m_view)
        SaveViewSettings(m_store, ViewSettings{m_view->PreciseTimes(), m_chart->isVisibleTo(this),
                                               m_chart->isVisibleTo(this) ? m_chart->height() : m_chartHeight,
                                               m_view->OptionalColumnShown(hopcol::kMplsColumn),
                                               m_view->OptionalColumnShown(hopcol::kBackColumn),
                                               m_view->OptionalColumnShown(hopcol::kMtuColumn)});
    if (m_view)
        SaveNetworkSettings(m_store, NetworkSettings{m_tracer.PreferIpv6()});
    if (m_view)
        SaveWatchSettings(m_store, m_tracer.Engine().Watch());
    if (m_view)
        SaveParallelSettings(m_store, m_tracer.Engine().Parallel());
    if (m_view)
        SaveProtocolSettings(m_store, m_tracer.Engine().Protocol());
    SaveFlowSettings(m_store, m_tracer.Engine().Flows());
    SaveMtuSettings(m_store, m_tracer.Engine().Mtu());
    if (m_view)
        SaveColumnWidths(m_store, "HopList", m_view->UsualColumnWidths());
    SavePlacement(m_store, "Frame", this);
    // Set before the report below, so that if another close or a late answer arrives while that
    // report is up, it finds the window closed.
    m_closed = true;
    // The Save calls above hand their values to the store, and a failed Sync is only reported: the
    // window closes all the same.
    if (!m_store.Sync())
        ReportSettingsNotWritten(this, m_store, m_settingsProblemShown);
    e->accept();
}

} // namespace kv
