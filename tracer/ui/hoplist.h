#pragma once
// The hop list: the tracer window's client area. An owner-drawn list with one row
// per hop record of a tracer session; it draws the rows the session adds and
// changes and hands its texts to the frame. Its rows keep their own order: the
// model's record of each row.
#include "common/window/commandtable.h"
#include "tracer/engine/hoptable.h"
#include "tracer/engine/runsession.h"
#include "tracer/engine/tracersession.h"
#include "tracer/resources/resource.h"

#include <QAbstractTableModel>
#include <QColor>
#include <QTreeView>

#include <string>
#include <vector>

namespace kv {

// What the list needs of the frame.
class HopListOwner {
public:
    virtual ~HopListOwner() = default;
    virtual void SetMessageText(const std::string& text) = 0;
    virtual void SetStateText(const std::string& text) = 0;
    // Puts the text into the destination box, selects it and focuses the box.
    virtual void SetDestination(const std::string& text) = 0;
    // Posts a command; it runs later through the frame's enabling test.
    virtual void PostCommand(int id) = 0;
    // Posts Ping for a hop whose text (name or address) was just put into the box:
    // the ping goes to the hop's own address, in its own family, not to whatever
    // the name would resolve to.
    virtual void PostPingOf(const std::string& text, const HostAddress& address)
    {
        (void)text;
        (void)address;
        PostCommand(tracer::ID_PING);
    }
    // The path's loss at the end of a run; empty when a run begins.
    virtual void SetPathLossText(const std::string&) {}
    // A run got no socket: the text says why and how to allow it (it is the message
    // text too, which may be shown cut).
    virtual void ShowSocketFailure(const std::string&) {}
};

// The columns, each once: its title, width, alignment, the copy format keys that
// give its values, and its cell text. The header, the model, drawing and the tool
// tips all read this table.
namespace hopcol {
struct Column {
    const char* title;
    int width;
    Qt::Alignment alignment; // a text that does not fit is drawn from the left whatever this says
    const char* copyKeys;    // the copy format giving the same values as the cell ("%m/%x")
    std::string (*cell)(const HopRecord& record);
    // The cell text with precise times; null: the same as cell.
    std::string (*preciseCell)(const HopRecord& record) = nullptr;
};
inline constexpr int kCount = 11;
// The columns beyond the described seven, hidden unless the user shows them.
inline constexpr int kMplsColumn = 7; // the MPLS labels the router received the probe with
inline constexpr int kBackColumn = 8; // how many hops the answer came back over
inline constexpr int kMtuColumn = 9;  // the path MTU up to the hop (path MTU probing)
inline constexpr int kAsColumn = 10;  // the hop's AS from the AS database, shown while one is open
const Column& At(int column);         // a column outside the table: no title, width 0, empty cells
const char* Title(int column);
int Width(int column);
Qt::Alignment Alignment(int column);
} // namespace hopcol

// The text of a cell, with precise times or the whole milliseconds; any column
// outside the table gives an empty text.
std::string CellText(const HopRecord& record, int column, bool precise = false);

class HopListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // A row's item data: the position of its record in the table (null: no record).
    HopTable::Position Record(int row) const;
    // Precise times: milliseconds with decimals and the jitter.
    void SetPrecise(bool precise);
    bool Precise() const { return m_precise; }
    int RowOf(HopTable::Position record) const;
    int Append(HopTable::Position record);
    void RemoveAll();
    void Redraw(int row);
    // The column's cells of the first rows.
    void RedrawColumn(int column, int rows);

private:
    std::vector<HopTable::Position> m_rows;
    bool m_precise = false;
};

class CHopList : public QTreeView, public CommandTarget, private RunSessionListener {
    Q_OBJECT
public:
    // The list listens to the session from now until it goes.
    CHopList(HopListOwner& owner, TracerSession& tracer, QWidget* parent = nullptr);
    ~CHopList() override;

    TracerSession& Tracer() { return m_tracer; }
    bool IsRunning() const { return m_tracer.IsRunning(); }
    RunSession& Session() { return m_tracer.Session(); }
    const RunSession& Session() const { return m_tracer.Session(); }
    HopListModel& Model() { return m_model; }
    // Precise times in the cells and the copy. A Time column too narrow for them is
    // widened while they are shown, the room taken from the Host column as far as it
    // has room to spare, and both go back when they are turned off.
    void SetPreciseTimes(bool precise);
    // The column widths of the usual view (whole milliseconds): the ones shown, less
    // what precise times changed. What the settings keep.
    std::vector<int> UsualColumnWidths() const;
    bool PreciseTimes() const { return m_model.Precise(); }
    // The tool tip of a Host cell's owner: the AS with its name, the network and the
    // country from the databases; empty when they know none.
    std::string OwnerTip(int row) const;
    // The MPLS, Back and AS columns (hopcol::kMplsColumn, kBackColumn, kAsColumn), hidden at first;
    // any other column stays as it is.
    void ShowOptionalColumn(int column, bool shown);
    bool OptionalColumnShown(int column) const;

    // The commands the frame calls (window thread): the session's runs, with the
    // Address column made wide enough for the destination's family first.
    void Trace(const HostAddress& destination);
    void Ping(const HostAddress& destination);
    // A trace and then its rounds until Stop (WatchSettings of the engine).
    void Watch(const HostAddress& destination);
    void Stop() { m_tracer.Stop(); }

    // Copy and Select all.
    bool RunCommand(int id) override;
    bool UpdateCommand(int id, CommandUi& ui) override;
    void OnCopy();
    void OnSelectAll();
    void OnUpdateCopy(CommandUi& ui);

    // The clipboard text of the selected rows.
    std::string SelectionText() const;

    // The Loss cell of a hop whose loss does not carry on is drawn on this colour, and
    // its tool tip says why; empty for any other row.
    static QColor LossNotForwardedColour();
    std::string LossNotForwardedTip(int row) const;
    // The Address cell of a hop whose path changed during a Watch is drawn on this
    // colour and reads "NEW (was OLD)"; its tool tip lists the changes.
    static QColor PathChangeColour();
    // The tool tip of the Address cell of a hop whose path changed: each change kept,
    // with its time; empty for any other row.
    std::string PathChangeTip(int row) const;
    // The tool tip of a row's Hop, MPLS and Back cells: what the router wrote in its
    // answer (reply TTL, the quoted probe's TTL and TOS, MPLS labels, interfaces, the
    // unreachable mark); empty when it wrote nothing of it.
    std::string ReplyTip(int row) const;
    // The Loss cell's tip of a hop whose router answered unreachable: its mark.
    std::string UnreachableTip(int row) const;
    // A cell's text as drawn at its column's width (cut is set when it is shortened).
    QString ShownCellText(int row, int column, bool* cut = nullptr) const;

    const std::string& MessageText() const { return Session().MessageText(); }
    const std::string& StateText() const { return Session().StateText(); }

protected:
    void drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void contextMenuEvent(QContextMenuEvent* e) override;
    bool viewportEvent(QEvent* e) override;
    void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;
    // The rectangle (viewport coordinates) a cell's text is drawn in.
    QRect CellTextRect(int column, const QRect& rowRect) const;

private:
    void OnClicked(const QModelIndex& index, bool ping);
    void WidenAddressColumnFor(const HostAddress& destination);
    void ResizeColumn(int column, int width); // not taken for the user's own resizing
    void ColumnResized(int column);
    bool m_addressColumnWidened = false;
    // While precise times are shown: what the Time column gained, and the Host
    // column gave for it (0 once the user sized that column by hand).
    int m_preciseWidened = 0;
    int m_preciseTaken = 0;
    bool m_resizing = false;

    // What the session says about its rows and texts.
    void RowsCleared() override;
    void RowAdded(HopTable::Position record) override;
    void RowChanged(HopTable::Position record) override;
    void StateText(const std::string& text) override;
    void MessageText(const std::string& text) override;
    void PathLoss(const std::string& text) override;
    void SocketFailed(const std::string& text) override;

    static const CommandTable<CHopList>& Commands();

    HopListOwner& m_owner;
    TracerSession& m_tracer;
    HopListModel m_model;
};

} // namespace kv
