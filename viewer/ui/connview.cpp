/*
 * Shows the connection records of a session as a table whose rows it draws itself, and runs the
 * commands on the selected ones. Added, removed, changed and named records go into the model's
 * view order, and Qt hears nothing until a commit turns them into one insertion or one layout
 * change. While an update runs, a flag holds back commits and single row repaints, and the end of
 * the cycle does both together. After construction Create must run: it starts the session and
 * attaches the model. An empty list paints the reason in place of rows.
 */
#include "viewer/ui/connview.h"

#include "viewer/engine/programrates.h"

#include "common/window/reportlist.h"
#include "common/window/menuprompts.h"
#include "common/window/problemnotice.h"
#include "viewer/resources/viewerids.h"
#include "viewer/resources/viewerresources.h"
#include "viewer/engine/launchprogram.h"

#include <cstring>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QHelpEvent>
#include <QMainWindow>
#include <QMenu>
#include <QToolTip>
#include <QMessageBox>
#include <QPushButton>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>

namespace kv {

using namespace kv::viewer;

// ---- model --------------------------------------------------------------------------

Qt::Alignment ColumnAlignment(int column, bool cut)
{
    // The range test comes first, so an unknown column falls back to left instead of reading past
    // the column table. A cut text goes left even in a right-aligned column.
    const bool right = column >= 0 && column < kConnColumns && ConnColumns()[size_t(column)].alignRight;
    return (right && !cut ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter;
}

ConnModel::ConnModel(const ViewOptions& options, QObject* parent) : QAbstractTableModel(parent), m_options(options) {}

// This is the count last announced to the views, not the order's own, which may already differ
// until Commit. Rows have no children, so a valid parent gives 0.
int ConnModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : m_rowCount; }

int ConnModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumns; }

QVariant ConnModel::data(const QModelIndex& index, int role) const
{
    // An invalid index has row -1, for which Record gives null, so it ends here with an empty
    // value.
    const CConnItem* item = Record(index.row());
    if (!item)
        return {};
    // Must stand before the next test, which answers the tool tip role with the plain cell text
    // for the remaining columns.
    if (role == Qt::ToolTipRole && (index.column() == COL_PEER_AS || index.column() == COL_COUNTRY))
        return QString::fromStdString(PeerOwnerTip(*item));
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole)
        return QString::fromStdString(CellText(m_options.Resolve, *item, index.column()));
    if (role == Qt::TextAlignmentRole)
        return int(ColumnAlignment(index.column()));
    return {};
}

QVariant ConnModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Row headers and sections outside the table get an empty value; the test also guards the
    // array access below.
    if (orientation != Qt::Horizontal || section < 0 || section >= kColumns)
        return {};
    if (role == Qt::DisplayRole)
        return QString::fromLatin1(ConnColumns()[size_t(section)].title);
    if (role == Qt::TextAlignmentRole)
        return int(ColumnAlignment(section));
    return {};
}

CConnItem* ConnModel::Record(int row) const
{
    // Bounded by the announced count, so a row the views have not been told about gives null.
    return (row >= 0 && row < m_rowCount) ? m_order.At(size_t(row)) : nullptr;
}

int ConnModel::RowOf(const CConnItem& item) const
{
    // A record may already have a place in the order that was not announced yet. With 10 announced
    // rows, place 10 counts as not shown and gives -1.
    const int row = m_order.RowOf(item);
    return row < m_rowCount ? row : -1;
}

// Like the three methods below, this only notes the change in the order. The views learn of it
// through the next Commit, so many changes cost one signal.
void ConnModel::Append(CConnItem& item) { m_order.Append(item); }

void ConnModel::Remove(CConnItem& item) { m_order.Remove(item); }

void ConnModel::Changed(CConnItem& item) { m_order.Changed(item); }

void ConnModel::Named(CConnItem& item) { m_order.Named(item); }

// Brings the views up to date with the order and returns whether anything changed for them.
// EndCycle repaints on true.
bool ConnModel::Commit()
{
    ConnViewOrder::Change change = m_order.Commit();
    const int shown = int(m_order.Shown());
    switch (change.kind) {
    case ConnViewOrder::Change::None: return false;
    case ConnViewOrder::Change::Appended:
        // New rows at the end need no index to move. With 5 rows announced and 8 shown now, rows 5
        // to 7 are inserted; the count changes between the two calls, as Qt expects.
        beginInsertRows({}, m_rowCount, shown - 1);
        m_rowCount = shown;
        endInsertRows();
        return true;
    case ConnViewOrder::Change::Moved: break;
    }
    // Rows went away or moved: one layout change that moves every persistent index
    // (selection, current row) with its record, instead of one signal per row. The
    // views still see the old row count until the change is announced.
    emit layoutAboutToBeChanged({}, QAbstractItemModel::NoLayoutChangeHint);
    // Set before the index() calls below, because index() checks the row against rowCount() and
    // would refuse rows past the old count.
    m_rowCount = shown;
    const QModelIndexList from = persistentIndexList();
    QModelIndexList to;
    to.reserve(from.size());
    for (const QModelIndex& idx : from) {
        const int old = idx.row();
        // Example: with oldToNew {0, -1, 1} an index on row 2 moves to row 1, and one on row 1
        // becomes invalid because its record is no longer shown.
        const int r = (old >= 0 && size_t(old) < change.oldToNew.size()) ? change.oldToNew[size_t(old)] : -1;
        to.append(r < 0 ? QModelIndex() : index(r, idx.column()));
    }
    changePersistentIndexList(from, to);
    emit layoutChanged({}, QAbstractItemModel::NoLayoutChangeHint);
    return true;
}

void ConnModel::Clear()
{
    // A reset invalidates the persistent indexes, so selection and current row are lost, unlike
    // with the layout change in Commit.
    beginResetModel();
    m_order.Clear();
    m_rowCount = 0;
    endResetModel();
}

// ---- view ---------------------------------------------------------------------------

CConnView::CConnView(ConnSession& session, QWidget* parent)
    : QTreeView(parent), m_session(session), m_engine(&session.Engine())
{
    // The model exists before the session learns of this view, since the session's reports go
    // straight into it. As a child of the view, it is deleted by Qt.
    m_model = new ConnModel(m_engine->options, this);
    m_session.SetView(this);
}

CConnView::~CConnView()
{
    // The window closes: the log ends with it, and the session tells this view nothing more.
    m_engine->CloseLog();
    // The callback captures this view, so it must not stay behind in the engine's extras.
    m_engine->Extras().visibleRecords = nullptr;
    m_session.SetView(nullptr);
    // The rows point into the session's list: forget them.
    m_model->Clear();
}

bool CConnView::Create()
{
    // A failed start is reported but does not end the set-up: everything below still runs, and the
    // function returns true either way.
    const bool agentReady = m_session.Start();
    if (!agentReady) {
        // The window still opens, but an empty list must not pass for a machine
        // without connections: say why once the window is up.
        QTimer::singleShot(0, this, [this] {
            ShowMessage(QString::asprintf("Can't load the connection table agent %s: no connections can be shown.",
                                          kMibAgentModuleName));
        });
    }

    setModel(m_model);
    SetUpReportList(*this);
    // The rows are ordered by the view order, not by Qt. Header clicks go to SetSort, which also
    // places the arrow.
    setSortingEnabled(false);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setContextMenuPolicy(Qt::DefaultContextMenu);
    QHeaderView* h = header();
    // A click sorts by the column, again the other way, a third time back to the
    // list's order.
    h->setSectionsClickable(true);
    h->setSortIndicatorShown(false);
    connect(h, &QHeaderView::sectionClicked, this, [this](int column) { SetSort(NextConnSort(Sort(), column)); });
    h->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    for (int i = 0; i < ConnModel::kColumns; ++i)
        h->resizeSection(i, ConnColumns()[size_t(i)].width);
    // A mark icon needs 16 pixels; keep rows at least that high.
    setIconSize(QSize(16, 16));

    // Sockets that end between readings are shown as they end.
    ConnExtras& extras = m_engine->Extras();
    // Without this watch there is no notifier, and ended sockets are not collected between
    // readings here.
    if (extras.WatchingEnded()) {
        m_ended = std::make_unique<QSocketNotifier>(extras.EndedFd(), QSocketNotifier::Read);
        connect(m_ended.get(), &QSocketNotifier::activated, this, [this] {
            // The flag keeps records reported during the drain from being committed one by one;
            // the timer below shows them together.
            m_inCycle = true;
            m_engine->Extras().DrainEnded();
            m_inCycle = false;
            // Rows that end in bursts are shown together, at most ten times a
            // second: each showing lays out the whole list.
            if (m_engine->Extras().EndedAdded() > 0 && !m_endedShowing) {
                // One timer at a time: if the notifier fires 30 times within 100 ms, the list is
                // laid out once.
                m_endedShowing = true;
                QTimer::singleShot(100, this, [this] {
                    m_endedShowing = false;
                    EndCycle();
                });
            }
        });
    }
    extras.visibleRecords = [this](std::vector<const CConnItem*>& out) {
        // The row under the top left corner is the first on screen. In an empty list there is
        // none, and nothing is collected.
        const QModelIndex top = indexAt(QPoint(1, 1));
        if (!top.isValid())
            return;
        for (int row = top.row(); row < m_model->rowCount(); ++row) {
            const QRect r = visualRect(m_model->index(row, 0));
            // Rows follow each other downwards, so the first one below the viewport ends the walk
            // and a long list is not gone through.
            if (!r.isValid() || r.top() > viewport()->height())
                break;
            if (const CConnItem* item = m_model->Record(row))
                out.push_back(item);
        }
    };
    // Rows scrolled into view get their owners without waiting for the next reading.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { LookUpShownOwners(); });
    // Has to come after setModel, since the header has no sections to hide before that. It also
    // passes the current options to the extras and commits for the first time.
    SetExtraOptions(m_extraOptions);
    return true;
}

void CConnView::LookUpShownOwners()
{
    // Calls within 100 ms share one lookup. The timer is not restarted by further calls, so steady
    // scrolling still gets its lookups instead of putting them off to the end.
    if (m_shownLookupPending)
        return;
    m_shownLookupPending = true;
    QTimer::singleShot(100, this, [this] {
        m_shownLookupPending = false;
        m_engine->Extras().LookUpShown();
    });
}

void CConnView::SetExtraOptions(const ExtraViewOptions& options)
{
    m_extraOptions = options;
    // The columns from COL_PROCESS on are optional; the ones before it are not touched here.
    for (int c = COL_PROCESS; c < kConnColumns; ++c)
        header()->setSectionHidden(c, !options.Shows(c));
    m_engine->Extras().processes = options.Processes;
    m_engine->Extras().figures = options.AnyFigures();
    m_model->Order().SetSearchProcess(options.Processes);
    // The options can change which rows the filter keeps, so the rows are settled now, unless a
    // running cycle will do it at its end.
    if (!m_inCycle)
        EndCycle();
    UpdateOwnerScope();
}

// Only rows on screen and new rows are looked up, unless every row's owner counts:
// the rows are ordered by their owners, or a filter may pick them by their owners.
void CConnView::UpdateOwnerScope()
{
    ConnExtras& extras = m_engine->Extras();
    const ConnViewOrder& order = m_model->Order();
    // Example: sorting by COL_PROCESS needs every owner even without a filter. Sorting by another
    // column with an empty filter needs only the rows on screen.
    const bool every = (order.Sort().Active() && order.Sort().column == COL_PROCESS) ||
                       (m_extraOptions.Processes && !order.Filter().Empty());
    // A changed scope is looked up at once, in both directions. With the same scope the delayed
    // lookup is enough for rows that a new filter or sort brought on screen.
    if (every != extras.everyOwner) {
        extras.everyOwner = every;
        extras.LookUpShown(every);
    } else {
        LookUpShownOwners();
    }
}

QString CConnView::CellToolTip(const CConnItem& item, int column, bool cut)
{
    // Each part is added only when it has something to say, so the result can be empty;
    // viewportEvent then shows no tip.
    QStringList lines;
    if (cut)
        lines << QString::fromStdString(CellText(m_engine->options.Resolve, item, column));
    if (column == COL_PROCESS) {
        const std::string why = OwnerReason(item.extra.Get());
        if (!why.empty())
            lines << QString::fromStdString(why);
    }
    if (item.IsTcp()) {
        // The figures as they are now; those of the last reading for a row gone.
        TcpFigures figures = item.extra.Get().Figures();
        m_engine->Extras().CurrentFigures(item, figures);
        const std::string summary = FiguresSummary(figures);
        if (!summary.empty())
            lines << QString::fromStdString(summary);
        const std::string rates = RatesSummary(figures);
        if (!rates.empty())
            lines << QString::fromStdString(rates);
    }
    if (column == COL_PROCESS || column == COL_SEND_RATE || column == COL_RECEIVE_RATE) {
        // The total is worked out over the whole list each time a tip is shown, hence only for the
        // columns it explains.
        const std::string total = ProgramTotalSummary(ProgramTotalOf(m_engine->List(), item));
        if (!total.empty())
            lines << QString::fromStdString(total);
    }
    return lines.join('\n');
}

// ---- update cycles ------------------------------------------------------------------

void CConnView::UpdateTable(bool refresh)
{
    // With the flag set, the records the session reports only gather in the order; EndCycle then
    // commits and paints them once. The lookup comes after it because it needs to know which rows
    // are on screen.
    m_inCycle = true;
    m_session.UpdateTable(refresh);
    m_inCycle = false;
    EndCycle();
    if (refresh)
        LookUpShownOwners();
    // Sent last, when the rows already stand as this cycle left them.
    emit Cycled();
}

const CConnItem* CConnView::SelectedRecord() const
{
    // The current row can outlive its selection, for example after Unselect, so both are tested.
    // Otherwise a row no longer highlighted would be returned.
    const QModelIndex current = currentIndex();
    if (!current.isValid() || !selectionModel() || !selectionModel()->isRowSelected(current.row(), QModelIndex()))
        return nullptr;
    return m_model->Record(current.row());
}

void CConnView::EndCycle()
{
    // Cleared first, so a timer queued by ItemNamed finds its work done and does not commit again.
    m_commitPending = false;
    // The flag is only set here, not cleared on false: RedrawRecord may have asked for a repaint
    // although no row moved.
    if (m_model->Commit())
        m_dirty = true;
    // In a sorted list new rows land in their places; only the list's own order
    // brings them to the end.
    if (m_scrollToEnd && m_model->rowCount() > 0 && !m_model->Order().Sort().Active()) {
        // Tested again although ItemAdded did so, because the user may have selected a row between
        // the report and this commit.
        if (!selectionModel() || !selectionModel()->hasSelection())
            scrollTo(m_model->index(m_model->rowCount() - 1, 0));
    }
    // Cleared even when nothing was scrolled, so a scroll that was held back does not happen in a
    // later cycle.
    m_scrollToEnd = false;
    // A cycle without changes draws nothing.
    if (m_dirty)
        viewport()->update();
    m_dirty = false;
    // Sent after each cycle, also when no row changed.
    emit RowsCounted();
}

void CConnView::ApplySettings()
{
    m_inCycle = true;
    // Done before the session runs, so the rows it reports are filtered and sorted by the same
    // kind of text the cells will show.
    m_model->Order().SetResolve(m_engine->options.Resolve); // the texts the filter and the sort read
    m_session.ApplySettings();
    m_inCycle = false;
    m_dirty = true; // every row again, with the current display settings
    EndCycle();
    // A refresh's rows are not new, so the reading asked only for those already on
    // screen: the rows it brought there (a new source's first table) are asked now.
    LookUpShownOwners();
}

// The engine has logged the record; it asks for the names after this returns.
void CConnView::ItemAdded(CConnItem& item)
{
    m_model->Append(item);
    // While the user has a selection the list does not scroll to new rows.
    if (!selectionModel() || !selectionModel()->hasSelection())
        m_scrollToEnd = true;
    if (!m_inCycle)
        EndCycle();
}

void CConnView::ItemRemoved(CConnItem& item)
{
    // Outside a cycle the row leaves the views before this returns. Within one, the views keep
    // their old row count until EndCycle.
    m_model->Remove(item);
    if (!m_inCycle)
        EndCycle();
}

void CConnView::ItemChanged(CConnItem& item)
{
    // Outside a cycle only the row is repainted here; if the change affects its place, the next
    // commit moves it.
    m_model->Changed(item);
    RedrawRecord(item);
}

void CConnView::ItemNamed(CConnItem& item)
{
    m_model->Named(item);
    // Only an order that depends on the names needs a commit. If 20 answers arrive before the
    // event loop runs the timer, the rows move once.
    if (!m_inCycle && m_model->Order().Reorders() && !m_commitPending) {
        // A name can move the row or show or hide it; the answers that arrive
        // together move the rows once.
        m_commitPending = true;
        QTimer::singleShot(0, this, [this] {
            // By now another EndCycle may have committed already, or a cycle may be running that
            // commits at its end.
            if (m_commitPending && !m_inCycle)
                EndCycle();
        });
    }
    RedrawRecord(item);
}

void CConnView::RedrawRecord(const CConnItem& item)
{
    if (m_inCycle) {
        m_dirty = true; // the whole list is redrawn when the cycle ends
        return;
    }
    // A row the filter hides, or one not announced yet, has no place on screen and needs no
    // repaint.
    const int row = m_model->RowOf(item);
    if (row < 0)
        return;
    const QRect r = visualRect(m_model->index(row, 0));
    // The whole viewport width is repainted, since a row's background also covers the space right
    // of the last column.
    if (r.isValid())
        viewport()->update(QRect(0, r.top(), viewport()->width(), r.height()));
}

// ---- change log ---------------------------------------------------------------------

bool CConnView::OpenLog() { return m_engine->OpenLog(); }

void CConnView::CloseLog() { m_engine->CloseLog(); }

bool CConnView::WriteLogLine(const std::string& message) { return m_engine->WriteLogLine(message); }

void CConnView::LogItem(const CConnItem& item) { m_engine->LogItem(item); }

void CConnView::OnLogging() { m_engine->ToggleLogging(); }

void CConnView::OnUpdateLogging(CommandUi& ui) { ui.SetCheck(m_engine->IsLogOpen()); }

// ---- commands on rows ---------------------------------------------------------------

const CommandTable<CConnView>& CConnView::Commands()
{
    // One table serves all views. An entry is the command, its handler and the handler that sets
    // its menu state; null means that no state is set, as for Select All.
    static const CommandTable<CConnView> table{
        {ID_EDIT_SELECT_ALL, &CConnView::OnSelectAll, nullptr},
        {ID_EDIT_COPY, &CConnView::OnCopy, &CConnView::OnUpdateNeedSelection},
        {ID_UNSELECT, &CConnView::OnUnselect, &CConnView::OnUpdateNeedSelection},
        {ID_LOGGING, &CConnView::OnLogging, &CConnView::OnUpdateLogging},
        {ID_TRACE, &CConnView::OnTrace, &CConnView::OnUpdateTool},
        {ID_PING, &CConnView::OnPing, &CConnView::OnUpdateTool},
        {ID_CLOSE_CONNECTION, &CConnView::OnCloseConnection, &CConnView::OnUpdateClose},
    };
    return table;
}

void CConnView::OnUpdateNeedSelection(CommandUi& ui)
{
    ui.Enable(selectionModel() && selectionModel()->hasSelection());
}

// The target is filled when a context menu is made and stays after it closes, so the command keeps
// aiming at the row last clicked.
void CConnView::OnUpdateTool(CommandUi& ui) { ui.Enable(!m_targetText.empty()); }

std::vector<const CConnItem*> CConnView::CloseCandidates() const
{
    std::vector<const CConnItem*> items;
    // Nothing can be closed while the session or the engine is remote, or while the session names
    // a namespace for its tools.
    if (!selectionModel() || m_session.Remote() || m_engine->Remote() || !m_session.ToolNamespace().empty())
        return items;
    std::vector<int> rows;
    // Ranges come in the order they were selected and may overlap. Ranges 5-6 and 2-5 give 5, 6,
    // 2, 3, 4, 5; sorting and removing repeats leave 2 to 6, so no connection is listed twice.
    for (const QItemSelectionRange& range : selectionModel()->selection())
        for (int r = range.top(); r <= range.bottom(); ++r)
            rows.push_back(r);
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    // Rows that are not TCP, or that have ended but are still listed, are left out without a word.
    for (int r : rows)
        if (const CConnItem* item = m_model->Record(r); item && item->IsTcp() && item->mark != MARK_DELETED)
            items.push_back(item);
    return items;
}

void CConnView::OnUpdateClose(CommandUi& ui) { ui.Enable(!CloseCandidates().empty()); }

// Asks, naming what it closes, then closes one after another; what was not closed is
// said with its reason.
void CConnView::OnCloseConnection()
{
    const std::vector<const CConnItem*> items = CloseCandidates();
    if (items.empty())
        return;
    // Keeps the question readable: with 13 connections it names ten and ends with "... and 3
    // more".
    constexpr size_t kNamed = 10;
    QString text = items.size() == 1 ? QStringLiteral("Close this connection?\n")
                                     : QStringLiteral("Close these %1 connections?\n").arg(items.size());
    for (size_t i = 0; i < items.size() && i < kNamed; ++i)
        text += QStringLiteral("\n") + QString::fromStdString(items[i]->GetLogText());
    if (items.size() > kNamed)
        text += QStringLiteral("\n... and %1 more").arg(items.size() - kNamed);
    bool yes = false;
    // When a confirm function is set, it answers in place of the message box.
    if (m_confirm) {
        yes = m_confirm(text);
    } else {
        QMessageBox box(QMessageBox::Warning, ResourceString(IDS_APP_TITLE), text, QMessageBox::Cancel, window());
        QPushButton* close = box.addButton(QStringLiteral("&Close"), QMessageBox::DestructiveRole);
        // Cancel is the default, so a hasty Enter closes nothing.
        box.setDefaultButton(QMessageBox::Cancel);
        box.exec();
        // Only a click on the added button counts as yes; Escape or closing the box leaves another
        // button or none.
        yes = box.clickedButton() == close;
    }
    if (!yes)
        return;
    // The records may go while the helper answers (a reading merges): their ends
    // are taken first.
    std::vector<CConnItem> targets;
    for (const CConnItem* item : items) {
        CConnItem copy;
        copy.protocol = item->protocol;
        copy.localAddr = item->localAddr;
        copy.remoteAddr = item->remoteAddr;
        copy.localPort = item->localPort;
        copy.remotePort = item->remotePort;
        copy.state = item->state;
        if (item->v6)
            copy.SetIpv6(item->LocalAddr6(), item->RemoteAddr6());
        targets.push_back(std::move(copy));
    }
    QString refused;
    for (const CConnItem& target : targets) {
        // A connection that has gone by itself counts as done. The loop goes on after a refusal,
        // and the refusals are shown together in one message at the end.
        const CloseResult r = m_engine->CloseConnection(target);
        if (!r.closed && !r.gone)
            refused +=
                QString::fromStdString(closehelper::TargetText(CloseTargetOf(target)) + " not closed: " + r.why) +
                QStringLiteral("\n");
    }
    if (!refused.isEmpty())
        ShowMessage(refused.trimmed());
}

std::string CConnView::SelectionText() const
{
    std::string text;
    if (!selectionModel())
        return text;
    std::vector<int> rows;
    for (const QItemSelectionRange& range : selectionModel()->selection())
        for (int r = range.top(); r <= range.bottom(); ++r)
            rows.push_back(r);
    // The copied lines follow the order on screen, not the order in which the rows were selected.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    for (int r : rows)
        if (const CConnItem* item = m_model->Record(r))
            text += CopyLine(m_engine->options.Resolve, *item);
    return text;
}

void CConnView::SetFilterText(const QString& text)
{
    // Taken before the filter changes. If the list is empty before and after, the commit has
    // nothing to draw, yet the hint has a new text to show.
    const bool wasEmpty = m_model->rowCount() == 0;
    m_model->Order().SetFilter(ConnFilter(text.toStdString()));
    EndCycle();
    UpdateOwnerScope();
    if (wasEmpty || m_model->rowCount() == 0)
        viewport()->update(); // the hint names the filter
}

void CConnView::SetSort(const ConnSort& sort)
{
    m_model->Order().SetSort(sort);
    QHeaderView* h = header();
    // The arrow follows the sort the order reports, not the argument.
    const ConnSort now = m_model->Order().Sort();
    if (now.Active()) {
        h->setSortIndicator(now.column,
                            now.order == ConnSortOrder::Ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
        h->setSortIndicatorShown(true);
    } else {
        h->setSortIndicatorShown(false);
    }
    EndCycle();
    UpdateOwnerScope();
}

void CConnView::SetSourceState(SourceState state, const QString& label, const QString& error)
{
    m_sourceState = state;
    m_sourceLabel = label;
    m_sourceError = error;
    // The state is seen only through the hint of an empty list, which paintEvent builds anew from
    // these fields.
    viewport()->update();
}

QStringList CConnView::EmptyHint() const
{
    // The first line is the title, which paintEvent reads without a test, so the list must not be
    // empty.
    QStringList hint{QStringLiteral("No connections")};
    const ConnViewOrder& order = m_model->Order();
    // "host 192.0.2.7:161" begins a sentence.
    QString source = m_sourceLabel;
    if (!source.isEmpty())
        source[0] = source[0].toUpper();
    // The first case that fits wins. The filter leads because rows do exist then; the state of the
    // source comes before the causes that lie with the agent or the options.
    if (order.Total() > 0 && order.Shown() == 0) {
        hint << QStringLiteral("No row matches the filter \"%1\".").arg(FilterText());
    } else if (m_sourceState == SourceState::Reading) {
        // Replaces the title too: until the tables are read, "No connections" would be a false
        // statement.
        hint = QStringList{QStringLiteral("Reading ..."),
                           QStringLiteral("The tables of %1 are being read.").arg(m_sourceLabel)};
    } else if (m_sourceState == SourceState::NoAnswer) {
        hint << QStringLiteral("%1 did not answer.").arg(source);
        if (!m_sourceError.isEmpty())
            hint << m_sourceError;
    } else if (!m_engine->Mib().Loaded()) {
        hint << QStringLiteral("The connection table agent %1 could not be loaded.").arg(kMibAgentModuleName);
    } else if (!m_engine->options.TCP && !m_engine->options.UDP) {
        hint << QStringLiteral("TCP and UDP connections are both switched off (Option menu).");
    } else if (m_engine->ReadFailed()) {
        hint << QStringLiteral("The connection table agent did not answer.");
    }
    return hint;
}

void CConnView::paintEvent(QPaintEvent* event)
{
    // The base class paints first and is done with the viewport before a second painter is opened
    // on it below.
    QTreeView::paintEvent(event);
    if (m_model->rowCount() != 0)
        return;
    // The empty list says so, and why where it is known.
    const QStringList hint = EmptyHint();
    QPainter p(viewport());
    const QRect area = viewport()->rect().adjusted(12, 24, -12, -12);
    p.setPen(palette().color(QPalette::Disabled, QPalette::Text));
    QFont title = font();
    title.setPointSizeF(title.pointSizeF() * 1.2);
    p.setFont(title);
    const int titleHeight = QFontMetrics(title).height();
    p.drawText(QRect(area.left(), area.top(), area.width(), titleHeight), Qt::AlignHCenter | Qt::AlignTop, hint[0]);
    p.setFont(font());
    // With a line height of 16, the first reason starts 6 pixels below the title and the second
    // 22.
    for (int i = 1; i < hint.size(); ++i)
        p.drawText(QRect(area.left(), area.top() + titleHeight + 6 + (i - 1) * fontMetrics().height(), area.width(),
                         fontMetrics().height()),
                   Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine, hint[i]);
}

void CConnView::OnCopy()
{
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(QString::fromStdString(SelectionText()));
}

void CConnView::OnSelectAll() { selectAll(); }

void CConnView::OnUnselect() { clearSelection(); }

// ---- context menu and tools ---------------------------------------------------------

std::unique_ptr<QMenu> CConnView::MakeContextMenu(const QPoint& viewportPos)
{
    const QModelIndex index = indexAt(viewportPos);
    const CConnItem* item = index.isValid() ? m_model->Record(index.row()) : nullptr;
    // Null for a click below the last row; the callers then show no menu, and the earlier target
    // stays.
    if (!item)
        return nullptr;
    // The target is stored now, so Trace and Ping do not need the record, which may go while the
    // menu is open.
    m_targetAddr = item->remoteAddr;
    m_targetText = ToolAddress(*item);
    auto menu = std::make_unique<QMenu>(this);
    ShowMenuPrompts(menu.get());
    for (const MenuItem& mi : ContextMenu()) {
        if (mi.id == 0) {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(QString::fromUtf8(mi.text));
        action->setData(mi.id);
        action->setStatusTip(PromptStatus(mi.id));
        // The same condition as in OnUpdateTool, applied here directly to the menu's own actions.
        if (mi.id == ID_TRACE || mi.id == ID_PING)
            action->setEnabled(!m_targetText.empty());
        const int id = mi.id;
        connect(action, &QAction::triggered, this, [this, id] {
            // With a router set, the command goes through it; without one, the view runs it
            // itself.
            if (m_router)
                m_router->Execute(id);
            else
                RunCommand(id);
        });
    }
    return menu;
}

void CConnView::contextMenuEvent(QContextMenuEvent* event)
{
    if (event->reason() == QContextMenuEvent::Keyboard) {
        // The Menu key or Shift+F10: the menu of the current row, at that row, and
        // only while the row can be seen; none for a row scrolled out of view.
        const QModelIndex current = currentIndex();
        if (!current.isValid())
            return;
        // Only the visible part of the row counts, so a row half scrolled out still gets its menu.
        const QRect row = visualRect(current).intersected(viewport()->rect());
        if (row.isEmpty())
            return;
        // The point is at most 40 pixels from the left: a row 600 wide gives 40, one 50 wide gives
        // 25. It lies in the visible part of the row, so MakeContextMenu finds the same row there.
        const QPoint at(row.left() + std::min(row.width() / 2, 40), row.center().y());
        std::unique_ptr<QMenu> menu = MakeContextMenu(at);
        if (menu)
            menu->exec(viewport()->mapToGlobal(at));
        return;
    }
    // The scroll area hands on the viewport's event: its position is in viewport
    // coordinates already.
    std::unique_ptr<QMenu> menu = MakeContextMenu(event->pos());
    if (!menu)
        return;
    menu->exec(event->globalPos());
}

void CConnView::OnTrace()
{
    LaunchProgram(Options().ProgTrace, ToolCommandLine(Options().ProgTraceParm, m_targetText));
}

void CConnView::OnPing() { LaunchProgram(Options().ProgPing, ToolCommandLine(Options().ProgPingParm, m_targetText)); }

bool CConnView::LaunchProgram(const std::string& program, const std::string& parameters)
{
    const ConnSession::ToolStart start = m_session.StartTool(program, parameters);
    if (start.started)
        return true;
    // Reasons of the window's own (root's rule, a namespace refused) go to the status
    // bar; a program that failed to start, to a message.
    auto* frame = start.problem ? qobject_cast<QMainWindow*>(window()) : nullptr;
    if (frame)
        ShowProblem(*frame, start.text);
    else
        ShowMessage(QString::fromStdString(start.text));
    return false;
}

void CConnView::ShowMessage(const QString& text)
{
    // A message function, when set, takes the text in place of the modal box.
    if (m_message) {
        m_message(text);
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, ResourceString(IDS_APP_TITLE), text, QMessageBox::Ok, window());
    box.exec();
}

// ---- name lookups -------------------------------------------------------------------

bool CConnView::viewportEvent(QEvent* e)
{
    if (e->type() == QEvent::ToolTip) {
        // The whole text of a cell shown cut.
        const auto* help = static_cast<QHelpEvent*>(e);
        const QModelIndex index = indexAt(help->pos());
        const CConnItem* item = index.isValid() ? m_model->Record(index.row()) : nullptr;
        if (!item) {
            QToolTip::hideText();
            return true;
        }
        // The column comes from the header by position, because the cell rectangle is worked out
        // from header sections as well.
        const int column = header()->logicalIndexAt(help->pos().x());
        const QRect row = visualRect(index);
        const QRect cell = CellTextRect(index.row(), column, QRect(0, row.top(), viewport()->width(), row.height()));
        bool cut = false;
        // Fits the text with the same width and rule as drawRow, so the tip brings the whole text
        // just when the cell shows it cut.
        FitCellText(fontMetrics(), QString::fromStdString(CellText(m_engine->options.Resolve, *item, column)),
                    cell.width(), &cut);
        // Over the margins of a cell or the mark icon the pointer is outside the text rectangle,
        // and no tip appears.
        const QString tip = cell.contains(help->pos()) ? CellToolTip(*item, column, cut) : QString();
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), tip, viewport(), cell);
        // Handled here in every case, so the base class does not put up the model's own tip as
        // well.
        return true;
    }
    return QTreeView::viewportEvent(e);
}

void CConnView::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected)
{
    QTreeView::selectionChanged(selected, deselected);
    // Sent here as well as on a change of the current row, because SelectedRecord depends on both.
    emit CurrentRecordChanged();
    // The rows are drawn across the whole width, right of the last column too.
    UpdateWholeRows(*this, selected);
    UpdateWholeRows(*this, deselected);
}

void CConnView::currentChanged(const QModelIndex& current, const QModelIndex& previous)
{
    QTreeView::currentChanged(current, previous);
    emit CurrentRecordChanged();
}

QRect CConnView::CellTextRect(int, int column, const QRect& rowRect) const
{
    const QHeaderView* h = header();
    if (column < 0 || column >= h->count() || h->isSectionHidden(column))
        return {};
    const int left = h->sectionViewportPosition(column);
    const int right = left + h->sectionSize(column);
    // Four pixels stay free on each side: a section at 100 with width 80 gives 104 to 175, 72
    // pixels. In column 0 the icon takes 16 more. A section 8 wide or less leaves no width, and
    // drawRow skips its text.
    QRect cell(QPoint(left + 4, rowRect.top()), QPoint(right - 4 - 1, rowRect.bottom()));
    if (column == 0)
        cell.setLeft(cell.left() + 16); // the mark icon
    return cell;
}

// ---- drawing ------------------------------------------------------------------------

void CConnView::drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const CConnItem* item = m_model->Record(index.row());
    if (!item)
        return;
    const bool selected = selectionModel() && selectionModel()->isRowSelected(index.row(), QModelIndex());
    const QPalette& pal = option.palette;
    // Without the focus the inactive colours are used, so the highlight shows whether keys go to
    // this list.
    const QPalette::ColorGroup group = hasFocus() ? QPalette::Active : QPalette::Inactive;
    QColor text = selected ? pal.color(group, QPalette::HighlightedText) : pal.color(group, QPalette::Text);
    const QColor background = selected ? pal.color(group, QPalette::Highlight) : pal.color(group, QPalette::Base);
    bool blendIcon = selected;
    if (item->mark == MARK_DELETED) {
        text = pal.color(QPalette::Disabled, QPalette::Text);
        // Example: a grey of lightness 100 is lightened on the highlight, while one of 128 or more
        // stays as it is.
        if (selected) // grey on the highlight must stay readable
            text = text.lightness() < 128 ? text.lighter(170) : text;
        blendIcon = false;
    }

    const QRect rowRect = option.rect;
    painter->save();
    painter->fillRect(rowRect, background);
    painter->setPen(text);
    const QHeaderView* h = header();
    const bool resolve = m_engine->options.Resolve;
    for (int i = 0; i < h->count(); ++i) {
        if (h->isSectionHidden(i))
            continue;
        const int left = h->sectionViewportPosition(i);
        const int right = left + h->sectionSize(i);
        // Columns scrolled out on either side are skipped before their text is built. A section at
        // -120 with width 100 ends at -20 and is left out.
        if (right <= 0 || left >= viewport()->width())
            continue;
        if (i == 0) {
            const QImage& icon = MarkImage(item->mark);
            const int y = rowRect.top() + (rowRect.height() - 16) / 2;
            // In a selected row the mark is half transparent, so the highlight shows through it.
            // The opacity is set back at once, or the texts would be drawn pale too.
            painter->setOpacity(blendIcon ? 0.5 : 1.0);
            painter->drawImage(QPoint(left + 4, y), icon);
            painter->setOpacity(1.0);
        }
        const QRect cell = CellTextRect(index.row(), i, rowRect);
        if (cell.width() <= 0)
            continue;
        // A text that does not fit shows its beginning, whatever its alignment.
        bool cut = false;
        const QString shown = FitCellText(painter->fontMetrics(), QString::fromStdString(CellText(resolve, *item, i)),
                                          cell.width(), &cut);
        const Qt::Alignment align = ColumnAlignment(i, cut);
        painter->save();
        // Intersecting keeps the clip the painter came with, so a partial repaint does not draw
        // outside its area.
        painter->setClipRect(cell, Qt::IntersectClip);
        painter->drawText(cell, int(align | Qt::TextSingleLine), shown);
        painter->restore();
    }
    if (hasFocus() && currentIndex().row() == index.row()) {
        // A dotted frame around the whole row, in the row's text colour.
        QPen pen(text, 1, Qt::DotLine);
        painter->setPen(pen);
        painter->setBrush(Qt::NoBrush);
        // A one pixel pen draws the right and bottom edges one pixel outside the rectangle, so it
        // is made smaller to keep the frame inside the row.
        painter->drawRect(rowRect.adjusted(0, 0, -1, -1));
    }
    painter->restore();
}

} // namespace kv
