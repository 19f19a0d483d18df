#pragma once
// The connection list view: one owner-drawn row per connection record, the columns of
// the column table (conncolumns.h), a mark icon in the first column and grey text for vanished rows. It draws
// what its connection session (connsession.h: options, table reader, records,
// change log, name resolver) tells it, forwards the update cycles to it, and
// carries the commands on the selected rows (copy, select all, unselect), logging,
// and the Trace and Ping tools of the context menu.
// A filter and a sort choose the rows shown and their order; an empty list says why.
#include "common/window/commandtable.h"
#include "viewer/engine/conncolumns.h"
#include "viewer/engine/connengine.h"
#include "viewer/engine/connsession.h"
#include "viewer/engine/extraoptions.h"
#include "viewer/engine/connlist.h"
#include "viewer/engine/connvieworder.h"
#include "viewer/engine/mibtable.h"
#include "viewer/engine/viewoptions.h"

#include <QAbstractTableModel>
#include <QTreeView>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QMenu;
class QSocketNotifier;

namespace kv {

// How a column's text sits in its cell, from the column table; a text cut to fit
// shows its beginning whatever the column's alignment.
Qt::Alignment ColumnAlignment(int column, bool cut = false);

// The thin model under the view: row i stands for one record of the rows shown
// (ConnViewOrder: the filter and the sort). Rows appended, removed or moved during
// an update cycle are announced once when the cycle ends, so that a cycle that adds
// or removes thousands of rows costs time linear in the rows.
class ConnModel : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int kColumns = kConnColumns;

    explicit ConnModel(const ViewOptions& options, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // The record of a shown row, or null.
    CConnItem* Record(int row) const;
    // The row of a record, or -1 while it is not shown.
    int RowOf(const CConnItem& item) const;

    // Bookkeeping inside a cycle.
    void Append(CConnItem& item);
    void Remove(CConnItem& item);
    void Changed(CConnItem& item);
    void Named(CConnItem& item);
    // Announces the rows appended, removed and moved since the last call; true when
    // the shown rows changed.
    bool Commit();
    void Clear();

    // What is shown and in which order; a change takes effect at the next Commit.
    ConnViewOrder& Order() { return m_order; }
    const ConnViewOrder& Order() const { return m_order; }

private:
    const ViewOptions& m_options;
    ConnViewOrder m_order;
    int m_rowCount = 0; // the rows the views know of, until a change is announced
};

class CConnView : public QTreeView, public CommandTarget, public ConnListOwner {
    Q_OBJECT
signals:
    // The rows shown or their marks may have changed (after every cycle and filter).
    void RowsCounted();
    // A reading was shown (after each update cycle).
    void Cycled();
    // The current row changed: SelectedRecord() tells which.
    void CurrentRecordChanged();

public:
    // Draws the rows of session (not owned; it outlives the view).
    explicit CConnView(ConnSession& session, QWidget* parent = nullptr);
    ~CConnView() override;

    // Starts the session (an agent that cannot be loaded is said once the window is
    // up) and sets up the columns. False when the view cannot be created.
    bool Create();

    ConnSession& Session() { return m_session; }
    ViewOptions& Options() { return m_engine->options; }
    CConnList& List() { return m_engine->List(); }
    ConnEngine& Engine() { return *m_engine; }
    ConnModel& Model() { return *m_model; }
    // The record of the current row while it is selected, else null.
    const CConnItem* SelectedRecord() const;
    bool IsLogOpen() const { return m_engine->IsLogOpen(); }

    // The Process column and the figure columns: shown or hidden, and the
    // lookups and figures that feed them switched with them.
    void SetExtraOptions(const ExtraViewOptions& options);
    const ExtraViewOptions& ExtraOptions() const { return m_extraOptions; }
    // Rows came on screen whose owners are still to be asked (shortly, once laid out).
    bool ShownLookupPending() const { return m_shownLookupPending; }
    // The tool tip of a cell: its whole text when cut, why a Process cell shows
    // "-", and a TCP row's figures. Empty when there is nothing to say.
    QString CellToolTip(const CConnItem& item, int column, bool cut);

    // One update cycle; refresh is true for the Update command and settings changes.
    void UpdateTable(bool refresh);
    // Copies the mark times into the list, runs a refresh cycle and redraws every row.
    void ApplySettings();

    bool OpenLog();
    void CloseLog();
    bool WriteLogLine(const std::string& message);
    void LogItem(const CConnItem& item);

    // ConnListOwner
    void ItemAdded(CConnItem& item) override;
    void ItemRemoved(CConnItem& item) override;
    void ItemChanged(CConnItem& item) override;
    void ItemNamed(CConnItem& item) override;

    // CommandTarget
    bool RunCommand(int id) override { return Commands().Run(*this, id); }
    bool UpdateCommand(int id, CommandUi& ui) override { return Commands().Update(*this, id, ui); }
    // The frame's router; commands chosen in the context menu pass its enabling test.
    void SetRouter(CommandRouter* router) { m_router = router; }

    // The context menu for a point in viewport coordinates, null when no row is
    // there. Sets the target address of Trace and Ping.
    std::unique_ptr<QMenu> MakeContextMenu(const QPoint& viewportPos);
    uint32_t TargetAddress() const { return m_targetAddr; }
    // The address Trace and Ping are given: dotted, or the compressed IPv6 form;
    // empty when the row has no remote address.
    const std::string& TargetText() const { return m_targetText; }

    // Starts program with the parameter text (ConnSession::StartTool); a failure
    // shows "Can't execute program(%d): %s %s". True when it started.
    bool LaunchProgram(const std::string& program, const std::string& parameters);
    // Where Trace and Ping run: the namespace shown (empty: this computer's).
    const std::string& ToolNamespace() const { return m_session.ToolNamespace(); }
    // Where messages for the user go (default: a message box); tests replace it.
    void SetMessageSink(std::function<void(const QString&)> sink) { m_message = std::move(sink); }

    // Asks before Close closes anything (default: a message box with Close and
    // Cancel); tests replace it. True: close.
    void SetConfirmHook(std::function<bool(const QString&)> confirm) { m_confirm = std::move(confirm); }
    // The records Close would close: the selected TCP rows that have not vanished,
    // in the order shown; none while another host's or namespace's table is shown.
    std::vector<const CConnItem*> CloseCandidates() const;

    // The text Copy puts on the clipboard: the selected rows shown, in the order shown.
    std::string SelectionText() const;

    // The filter of the rows shown (connfilter.h); the records are not touched.
    void SetFilterText(const QString& text);
    QString FilterText() const { return QString::fromStdString(m_model->Order().Filter().Text()); }
    // The sort of the rows shown; a click on a column's header steps it.
    void SetSort(const ConnSort& sort);
    ConnSort Sort() const { return m_model->Order().Sort(); }
    // What the empty list says: "No connections" and, where it is known, why.
    QStringList EmptyHint() const;
    // Where the table source read ahead of the cycles stands while it has given no
    // table: its first reading under way ("Reading ..."), or failed (it did not
    // answer, and why). Ready once a table was read, and for this computer's.
    enum class SourceState { Ready, Reading, NoAnswer };
    void SetSourceState(SourceState state, const QString& label = {}, const QString& error = {});
    SourceState GetSourceState() const { return m_sourceState; }

    void OnCopy();
    void OnSelectAll();
    void OnUnselect();
    void OnLogging();
    void OnTrace();
    void OnPing();
    void OnCloseConnection();
    void OnUpdateClose(CommandUi& ui);
    void OnUpdateNeedSelection(CommandUi& ui);
    void OnUpdateLogging(CommandUi& ui);
    void OnUpdateTool(CommandUi& ui);

protected:
    void paintEvent(QPaintEvent* event) override;
    void drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool viewportEvent(QEvent* e) override;
    void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
    // The rectangle (viewport coordinates) a cell's text is drawn in, and its text.
    QRect CellTextRect(int row, int column, const QRect& rowRect) const;

private:
    static const CommandTable<CConnView>& Commands();
    void EndCycle();
    void RedrawRecord(const CConnItem& item);
    // Other rows came on screen: their owners are looked up, once for a burst.
    void LookUpShownOwners();
    void UpdateOwnerScope();
    void ShowMessage(const QString& text);

    ConnSession& m_session;
    // The session's options, reader, records and log; the rows of the model point
    // into its list.
    ConnEngine* m_engine;
    uint32_t m_targetAddr = 0; // 0 also for an IPv6 row
    std::string m_targetText;
    ConnModel* m_model;
    CommandRouter* m_router = nullptr;
    std::function<void(const QString&)> m_message;
    std::function<bool(const QString&)> m_confirm;
    bool m_inCycle = false;
    bool m_commitPending = false; // names arrived that may move rows
    bool m_scrollToEnd = false;
    bool m_dirty = false; // a row changed during the cycle
    ExtraViewOptions m_extraOptions;
    std::unique_ptr<QSocketNotifier> m_ended; // the kernel tells of sockets that end
    bool m_endedShowing = false;              // rows of ended sockets wait to be shown
    bool m_shownLookupPending = false;        // rows came on screen since the last lookup
    SourceState m_sourceState = SourceState::Ready;
    QString m_sourceLabel, m_sourceError;
};

} // namespace kv
