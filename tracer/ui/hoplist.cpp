/*
 * Shows the hops of a run as rows of a tree view, with their tips, colours and copied text. A
 * column table pairs each heading with functions that turn a HopRecord into text, and painting,
 * tips and the model all get cell text through CellText. Runs are started through the session,
 * which reports back to the view as its listener: rows are appended, redrawn or cleared in the
 * model, and state and message texts are passed to the owner. The model holds positions of the
 * session's records, not copies, so a changed record needs just a redraw.
 */
#include "tracer/ui/hoplist.h"

#include "common/netowner/netowner.h"
#include "common/window/reportlist.h"
#include "tracer/engine/aspath.h"
#include "tracer/engine/copyformat.h"
#include "tracer/resources/resource.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QHelpEvent>
#include <QMenu>
#include <QToolTip>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>

#include <algorithm>
#include <cstdio>

namespace kv {

using namespace kv::tracer;

namespace {

std::string Number(int v) { return std::to_string(v); }

// A row without a positive hop number leaves the cell empty.
std::string HopCell(const HopRecord& r) { return r.hop > 0 ? Number(r.hop) : std::string(); }
// A hop answered by several routers: the first one's name, then how many more.
std::string HostCell(const HopRecord& r)
{
    const std::string more = RunSession::MorePathsText(r);
    return more.empty() ? r.hostName : r.hostName.empty() ? more : r.hostName + " " + more;
}
// A hop whose path changed shows where it answers from now, then where it answered
// from before: a cell cut to the column's width still starts with the current one.
std::string AddressCell(const HopRecord& r)
{
    // The last change in the list supplies the earlier address: after A, B and then C the cell
    // reads "C (was B)".
    if (!r.changes.empty())
        return AddressText(r.address) + " (was " + AddressText(r.changes.back().from) + ")";
    return AddressText(r.address);
}
// A negative time means there is none to show; 0 is a real value and appears as "0". The minimum
// and maximum cells follow the same rule, testing the minimum for both.
std::string AverageCell(const HopRecord& r) { return r.avgTime >= 0 ? Number(r.avgTime) : std::string(); }
std::string MinMaxCell(const HopRecord& r)
{
    return r.minTime >= 0 ? Number(r.minTime) + "/" + Number(r.maxTime) : std::string();
}
std::string PreciseAverageCell(const HopRecord& r)
{
    // Depends on the count of answers instead of a negative time, because average and jitter are
    // worked out by calls on the record.
    return r.received > 0 ? PreciseMilliseconds(r.AvgUs()) + " \u00b1" + PreciseMilliseconds(r.JitterUs())
                          : std::string();
}
std::string PreciseMinMaxCell(const HopRecord& r)
{
    return r.minUs >= 0 ? PreciseMilliseconds(r.minUs) + "/" + PreciseMilliseconds(r.maxUs) : std::string();
}
std::string LossCell(const HopRecord& r) { return Number(r.lossPercent) + "%"; }
std::string PacketsCell(const HopRecord& r) { return Number(r.received) + "/" + Number(r.sent); }
std::string NoCell(const HopRecord&) { return {}; }
// The label stack the router received the probe with.
std::string MplsCell(const HopRecord& r) { return MplsText(r.extensions); }
// How far the answer came back: "3 (TTL 62)".
std::string BackCell(const HopRecord& r)
{
    return r.replyTtl > 0 ? Number(r.BackHops()) + " (TTL " + Number(r.replyTtl) + ")" : std::string();
}
// The largest probe the path carried up to the hop; empty without path MTU probing.
std::string MtuCell(const HopRecord& r) { return r.pathMtu > 0 ? Number(r.pathMtu) : std::string(); }

// "64512 Example Net", as %a %A copy it.
std::string AsCell(const HopRecord& r)
{
    // A row without an address has no owner to look up.
    if (r.address.IsZero())
        return {};
    const NetOwner owner = NetOwners::Shared().Lookup(r.address);
    return owner.HasAs() ? std::to_string(owner.asn) + (owner.asName.empty() ? "" : " " + owner.asName) : std::string();
}

// The position in this table is the column number, so the order must agree with the index
// constants below and with those in hopcol. The last field may be left out; it is then null and
// CellText uses the ordinary cell function in precise mode too.
constexpr hopcol::Column kColumns[hopcol::kCount] = {
    {"Hop", 40, Qt::AlignRight, "%o", HopCell},
    {"Host", 200, Qt::AlignLeft, "%h", HostCell},
    {"Address", 100, Qt::AlignLeft, "%i", AddressCell},
    {"Time ave", 70, Qt::AlignRight, "%t", AverageCell, PreciseAverageCell},
    {"Min/Max", 90, Qt::AlignHCenter, "%m/%x", MinMaxCell, PreciseMinMaxCell},
    {"Loss", 50, Qt::AlignRight, "%l%%", LossCell},
    {"Pkt Rcv/Snd", 80, Qt::AlignHCenter, "%r/%s", PacketsCell},
    // Beyond the described columns, hidden until the View menu shows them.
    {"MPLS", 160, Qt::AlignLeft, "", MplsCell},
    {"Back", 80, Qt::AlignRight, "", BackCell},
    {"MTU", 60, Qt::AlignRight, "", MtuCell},
    {"AS", 160, Qt::AlignLeft, "", AsCell}, // %a and %A, apart
};
// Stands in for a column number out of range. It has a real cell function, so callers of At can
// call the cell without a null test.
constexpr hopcol::Column kNoColumn{"", 0, Qt::AlignLeft, "", NoCell};
// These indexes name places in kColumns and must change with its order.
constexpr int kHostColumn = 1;
constexpr int kAddressColumn = 2;
constexpr int kAverageColumn = 3;
constexpr int kLossColumn = 5;
constexpr int kHopColumn = 0;
// A global address as routers typically have them; the column is made wide enough for it.
constexpr char kTypicalIpv6Address[] = "2001:db8:ffff:ffff:ffff::ffff";

} // namespace

namespace hopcol {
const Column& At(int column) { return column >= 0 && column < kCount ? kColumns[column] : kNoColumn; }
const char* Title(int column) { return At(column).title; }
int Width(int column) { return At(column).width; }
Qt::Alignment Alignment(int column) { return At(column).alignment; }
} // namespace hopcol

std::string CellText(const HopRecord& r, int column, bool precise)
{
    const hopcol::Column& c = hopcol::At(column);
    // With precise on, the Time ave and Min/Max columns switch to their precise functions, while a
    // column such as Loss reads the same in both modes.
    return precise && c.preciseCell ? c.preciseCell(r) : c.cell(r);
}

// ---- model --------------------------------------------------------------------

int HopListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(m_rows.size()); }
// The list is flat: a valid parent is a hop, and a hop has no children, so rows and columns are
// reported for the root alone.
int HopListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : hopcol::kCount; }

QVariant HopListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(hopcol::Alignment(index.column()) | Qt::AlignVCenter);
    if (role != Qt::DisplayRole)
        return {};
    const HopRecord* r = Record(index.row());
    // A row without a record shows "-", as ShownCellText also does when painting.
    return QString::fromStdString(r ? CellText(*r, index.column(), m_precise) : std::string("-"));
}

QVariant HopListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal)
        return {};
    if (role == Qt::DisplayRole)
        return QString(hopcol::Title(section));
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(hopcol::Alignment(section) | Qt::AlignVCenter);
    return {};
}

HopTable::Position HopListModel::Record(int row) const
{
    // Gives null for a row out of range, including the -1 of an invalid index, so callers test the
    // result instead of the row.
    return row >= 0 && row < int(m_rows.size()) ? m_rows[size_t(row)] : nullptr;
}

int HopListModel::RowOf(HopTable::Position record) const
{
    // Compares positions, not contents, so two hops with equal figures stay distinct. The result
    // is -1 for a record not in the list, which Redraw and RedrawColumn ignore.
    for (size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i] == record)
            return int(i);
    return -1;
}

int HopListModel::Append(HopTable::Position record)
{
    const int row = int(m_rows.size());
    // The begin and end calls must enclose the change, as the view keeps its own count of rows.
    // The new row is both first and last of the inserted range.
    beginInsertRows({}, row, row);
    m_rows.push_back(record);
    endInsertRows();
    return row;
}

void HopListModel::RemoveAll()
{
    // A reset makes the view drop its indexes, selection and current row, which would otherwise
    // refer to rows that are gone. The records themselves are not touched here.
    beginResetModel();
    m_rows.clear();
    endResetModel();
}

void HopListModel::SetPrecise(bool precise)
{
    if (precise == m_precise)
        return;
    m_precise = precise;
    // An empty list has no last row to name in the range, so no signal is sent.
    if (!m_rows.empty())
        emit dataChanged(index(0, 0), index(int(m_rows.size()) - 1, hopcol::kCount - 1));
}

// Takes a count of rows, not a row number: 3 redraws rows 0 to 2. A count of 0, or the -1 that
// RowOf gives for an unknown record, does nothing.
void HopListModel::RedrawColumn(int column, int rows)
{
    if (rows > 0 && rows <= int(m_rows.size()))
        emit dataChanged(index(0, column), index(rows - 1, column));
}

void HopListModel::Redraw(int row)
{
    if (row >= 0 && row < int(m_rows.size()))
        emit dataChanged(index(row, 0), index(row, hopcol::kCount - 1));
}

// ---- view ---------------------------------------------------------------------

CHopList::CHopList(HopListOwner& owner, TracerSession& tracer, QWidget* parent)
    : QTreeView(parent), m_owner(owner), m_tracer(tracer)
{
    setObjectName(QString::number(AFX_IDW_PANE_FIRST));
    setModel(&m_model);
    SetUpReportList(*this);
    // The header has sections only after the model is set, so the widths and the hiding of columns
    // come after setModel.
    for (int c = 0; c < hopcol::kCount; ++c)
        header()->resizeSection(c, hopcol::Width(c));
    ShowOptionalColumn(hopcol::kMplsColumn, false);
    ShowOptionalColumn(hopcol::kBackColumn, false);
    ShowOptionalColumn(hopcol::kMtuColumn, false);
    ShowOptionalColumn(hopcol::kAsColumn, false);
    m_tracer.SetListener(this);
    // Connected after the starting widths are set, so those do not arrive as widths chosen by the
    // user.
    connect(header(), &QHeaderView::sectionResized, this, [this](int column, int, int) { ColumnResized(column); });

    // A double click also produces an ordinary click first, so the destination is set twice and
    // the ping is asked for once.
    connect(this, &QTreeView::clicked, this, [this](const QModelIndex& i) { OnClicked(i, false); });
    connect(this, &QTreeView::doubleClicked, this, [this](const QModelIndex& i) { OnClicked(i, true); });
}

CHopList::~CHopList()
{
    // The session must stop calling this list before its parts are destroyed.
    m_tracer.SetListener(nullptr);
    m_model.RemoveAll();
}

void CHopList::SetPreciseTimes(bool precise)
{
    // The old mode is read before it is replaced. The columns are adjusted only on a real switch;
    // a repeated call would otherwise widen or narrow them again.
    const bool was = m_model.Precise();
    m_model.SetPrecise(precise);
    if (precise && !was) {
        // The average with its jitter ("0.014 \u00b10.007") is wider than whole
        // milliseconds: a narrower Time column is widened so the figures are not cut,
        // with room from Host, so the columns after it stay in the window.
        const int wanted = fontMetrics().horizontalAdvance(QString::fromUtf8("0.000 \u00b10.000")) + 12;
        const int time = header()->sectionSize(kAverageColumn);
        if (time < wanted) {
            const int host = header()->sectionSize(kHostColumn);
            m_preciseWidened = wanted - time;
            // Host gives up width only down to half its standard 200. With Time at 70 and 95
            // wanted, 25 is needed: a Host of 200 gives all 25 and becomes 175, while a Host of
            // 110 gives 10 and the columns after Time move right by 15. A Host below 100 gives
            // nothing, as the clamp turns the negative value into 0.
            m_preciseTaken = std::clamp(host - hopcol::Width(kHostColumn) / 2, 0, m_preciseWidened);
            ResizeColumn(kHostColumn, host - m_preciseTaken);
            ResizeColumn(kAverageColumn, wanted);
        }
    } else if (!precise && was) {
        // Undoes the differences instead of restoring old widths. If the user has resized a column
        // meanwhile, its difference is 0 and the column stays as it is.
        ResizeColumn(kAverageColumn, header()->sectionSize(kAverageColumn) - m_preciseWidened);
        ResizeColumn(kHostColumn, header()->sectionSize(kHostColumn) + m_preciseTaken);
        m_preciseWidened = m_preciseTaken = 0;
    }
    viewport()->update();
}

void CHopList::ShowOptionalColumn(int column, bool shown)
{
    // Other columns cannot be hidden this way; a call for one of them is ignored.
    if (column == hopcol::kMplsColumn || column == hopcol::kBackColumn || column == hopcol::kMtuColumn ||
        column == hopcol::kAsColumn)
        header()->setSectionHidden(column, !shown);
}

bool CHopList::OptionalColumnShown(int column) const { return !header()->isSectionHidden(column); }

std::string CHopList::ReplyTip(int row) const
{
    const HopRecord* r = m_model.Record(row);
    if (!r)
        return {};
    std::string tip;
    // Puts the line break before each line but the first, so the parts may be absent in any
    // combination without leaving blank lines.
    const auto line = [&tip](const std::string& text) {
        if (!tip.empty())
            tip += '\n';
        tip += text;
    };
    if (r->replyTtl > 0)
        line("Reply TTL " + std::to_string(r->replyTtl) + ": " + std::to_string(r->BackHops()) +
             (r->BackHops() == 1 ? " hop back" : " hops back"));
    // A negative value means that part of the quoted probe is unknown. One known part is enough
    // for the line, as in "TTL 1, TOS ?".
    if (r->quotedTtl >= 0 || r->quotedTos >= 0) {
        char tos[16] = "?"; // room for any unsigned value: a release build checks it
        if (r->quotedTos >= 0)
            std::snprintf(tos, sizeof tos, "0x%02x", unsigned(r->quotedTos));
        line("Quoted probe: TTL " + (r->quotedTtl >= 0 ? std::to_string(r->quotedTtl) : std::string("?")) + ", TOS " +
             tos);
    }
    if (r->extensions.labelCount > 0)
        line("MPLS: " + MplsText(r->extensions));
    for (size_t i = 0; i < r->extensions.interfaceCount; ++i)
        line("Interface " + InterfaceText(r->extensions.interfaces[i]));
    if (r->unreachable != Unreachable::None)
        line(RunSession::UnreachableText(*r));
    return tip;
}

std::string CHopList::OwnerTip(int row) const
{
    const HopRecord* r = m_model.Record(row);
    if (!r || r->address.IsZero())
        return {};
    const NetOwner owner = NetOwners::Shared().Lookup(r->address);
    std::string tip = AsText(owner);
    // The AS text may be empty, so the separator depends on what the tip holds already.
    auto line = [&tip](const std::string& text) { tip += (tip.empty() ? "" : "\n") + text; };
    if (!owner.network.empty())
        line("Network " + owner.network);
    // Gives the name with the code in parentheses, or the code alone when no name is known.
    if (!owner.country.empty())
        line("Country " + (owner.countryName.empty() ? owner.country : owner.countryName + " (" + owner.country + ")"));
    return tip;
}

std::string CHopList::UnreachableTip(int row) const
{
    const HopRecord* r = m_model.Record(row);
    return r && r->unreachable != Unreachable::None ? RunSession::UnreachableText(*r) : std::string();
}

// Gives the widths as they would be with precise times off, without touching the header. While
// Time stands at 95 and Host at 175 after lending 25, the result holds 70 and 200. A hidden column
// reports 0.
std::vector<int> CHopList::UsualColumnWidths() const
{
    std::vector<int> widths;
    for (int c = 0; c < header()->count(); ++c)
        widths.push_back(header()->sectionSize(c));
    // Host comes before Time, so this one test covers both indexes.
    if (widths.size() > size_t(kAverageColumn)) {
        widths[size_t(kAverageColumn)] -= m_preciseWidened;
        widths[size_t(kHostColumn)] += m_preciseTaken;
    }
    return widths;
}

void CHopList::ResizeColumn(int column, int width)
{
    // The header sends sectionResized from within resizeSection, so the flag is still set when
    // ColumnResized runs and the list's own change is not taken for the user's.
    m_resizing = true;
    header()->resizeSection(column, std::max(width, 1));
    m_resizing = false;
}

void CHopList::ColumnResized(int column)
{
    // A width the user gives a column stands, also when precise times go off.
    if (m_resizing)
        return;
    // Each column forgets its own part only. If the user drags Time, it keeps that width when
    // precise times go off, but Host still gets back what it lent.
    if (column == kAverageColumn)
        m_preciseWidened = 0;
    else if (column == kHostColumn)
        m_preciseTaken = 0;
}

void CHopList::Trace(const HostAddress& destination)
{
    // A request during a run is dropped before the column is touched. Ping and Watch do the same.
    if (IsRunning())
        return;
    WidenAddressColumnFor(destination);
    m_tracer.Trace(destination);
}

void CHopList::Ping(const HostAddress& destination)
{
    if (IsRunning())
        return;
    WidenAddressColumnFor(destination);
    m_tracer.Ping(destination);
}

void CHopList::Watch(const HostAddress& destination)
{
    if (IsRunning())
        return;
    WidenAddressColumnFor(destination);
    m_tracer.Watch(destination);
}

void CHopList::WidenAddressColumnFor(const HostAddress& destination)
{
    // The column keeps the width for dotted addresses until an IPv6 run first needs
    // more; after that the user's width stands. Longer addresses show their
    // beginning and the whole text as a tooltip.
    if (!destination.IsV6() || m_addressColumnWidened)
        return;
    // Set even if the column turns out to be wide enough, so the width is examined once in the
    // life of the list.
    m_addressColumnWidened = true;
    const int wanted = fontMetrics().horizontalAdvance(QString::fromLatin1(kTypicalIpv6Address)) + 12;
    if (header()->sectionSize(kAddressColumn) < wanted)
        header()->resizeSection(kAddressColumn, wanted);
}

// ---- the session's rows and texts (window thread) -----------------------------------

void CHopList::RowsCleared() { m_model.RemoveAll(); }

void CHopList::RowAdded(HopTable::Position record)
{
    // The row must be in the model before the index for scrolling is made. Its number is also the
    // count of rows before it, which is what RedrawColumn expects.
    const int row = m_model.Append(record);
    if (record->hop > 0)
        m_model.RedrawColumn(kLossColumn, row);
    // Follow new rows only while the user has nothing selected.
    if (!selectionModel()->hasSelection())
        scrollTo(m_model.index(row, 0));
}

void CHopList::RowChanged(HopTable::Position record)
{
    // Searched for on each change, since records do not carry their row. For a record not in the
    // list both redraws do nothing.
    const int row = m_model.RowOf(record);
    m_model.Redraw(row);
    // A later hop's figures decide the Loss cells of the hops before it.
    if (record->hop > 0)
        m_model.RedrawColumn(kLossColumn, row);
}

void CHopList::StateText(const std::string& text) { m_owner.SetStateText(text); }

void CHopList::MessageText(const std::string& text) { m_owner.SetMessageText(text); }

void CHopList::PathLoss(const std::string& text)
{
    // An empty text is passed on as well, but adds no path. The path is joined to the session's
    // message with "; " or stands alone if there is none. The session's own message is read and
    // not altered, so a second call does not add the path twice.
    m_owner.SetPathLossText(text);
    // At the end of a run, the systems the path ran through after its message.
    if (!text.empty())
        if (const std::string path = AsPathText(Session().Table()); !path.empty())
            m_owner.SetMessageText(Session().MessageText().empty() ? path : Session().MessageText() + "; " + path);
}

void CHopList::SocketFailed(const std::string& text) { m_owner.ShowSocketFailure(text); }

// ---- commands -------------------------------------------------------------------

const CommandTable<CHopList>& CHopList::Commands()
{
    // Built on the first call and shared by all lists, which is possible because the entries are
    // member pointers applied to the list passed to Run or Update. A null last entry means the
    // command has no update handler.
    static const CommandTable<CHopList> table{
        {ID_EDIT_COPY, &CHopList::OnCopy, &CHopList::OnUpdateCopy},
        {ID_EDIT_SELECT_ALL, &CHopList::OnSelectAll, nullptr},
    };
    return table;
}

bool CHopList::RunCommand(int id) { return Commands().Run(*this, id); }
bool CHopList::UpdateCommand(int id, CommandUi& ui) { return Commands().Update(*this, id, ui); }

void CHopList::OnUpdateCopy(CommandUi& ui) { ui.Enable(selectionModel()->hasSelection()); }

std::string CHopList::SelectionText() const
{
    std::vector<int> rows;
    for (const QModelIndex& i : selectionModel()->selectedRows())
        rows.push_back(i.row());
    // The selection lists its rows in no dependable order, so they are sorted to copy from top to
    // bottom.
    std::sort(rows.begin(), rows.end());
    std::vector<const HopRecord*> records;
    for (int row : rows)
        if (const HopRecord* r = m_model.Record(row))
            records.push_back(r);
    // The mode goes along so that the session knows which form of the times is on show.
    return m_tracer.CopyText(records, m_model.Precise());
}

QColor CHopList::LossNotForwardedColour() { return QColor(255, 214, 140); }

QColor CHopList::PathChangeColour() { return QColor(176, 212, 255); }

std::string CHopList::LossNotForwardedTip(int row) const
{
    const HopRecord* r = m_model.Record(row);
    // Yields the later hop whose figures show that the loss did not carry on, or null. The tip
    // sets the two side by side, such as hop 3 with 2 of 10 answers and hop 4 with 10 of 10.
    const HopRecord* later = r ? Session().LossNotForwarded(*r) : nullptr;
    if (!later)
        return {};
    return "Not forwarded / rate-limited: hop " + std::to_string(r->hop) + " answered " + std::to_string(r->received) +
           " of " + std::to_string(r->sent) + " probes, hop " + std::to_string(later->hop) + " answered " +
           std::to_string(later->received) + " of " + std::to_string(later->sent);
}

std::string CHopList::PathChangeTip(int row) const
{
    const HopRecord* r = m_model.Record(row);
    if (!r || r->changes.empty())
        return {};
    std::string tip = "Path changes of hop " + std::to_string(r->hop);
    // The record may count more changes than it keeps: 12 counted and 8 kept gives "(the last 8 of
    // 12)".
    if (r->changeCount > int32_t(r->changes.size()))
        tip += " (the last " + std::to_string(r->changes.size()) + " of " + std::to_string(r->changeCount) + ")";
    tip += ":";
    for (const PathChange& c : r->changes) {
        // Appended piece by piece: gcc 12 warns falsely about a "\n" + text temporary here.
        tip += '\n';
        tip += RunSession::PathChangeText(r->hop, c);
    }
    return tip;
}

void CHopList::OnCopy()
{
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(QString::fromStdString(SelectionText()));
}

void CHopList::OnSelectAll() { selectAll(); }

// ---- mouse ----------------------------------------------------------------------

void CHopList::OnClicked(const QModelIndex& index, bool ping)
{
    // Asking for the record before the index is tested does no harm, since an invalid index has
    // row -1 and gives null. A hop for which DisplayName returns false ignores the click.
    HopTable::Position r = m_model.Record(index.row());
    std::string text;
    if (!index.isValid() || !r || !Session().Table().DisplayName(r, text))
        return;
    m_owner.SetDestination(text);
    // The address of the clicked row goes with the name, so the request names the very router
    // shown even if the text is a host name.
    if (ping)
        m_owner.PostPingOf(text, r->address);
}

void CHopList::contextMenuEvent(QContextMenuEvent* e)
{
    // indexAt expects viewport coordinates, so the global position is converted. Below the last
    // row there is no index and no menu.
    const QModelIndex index = indexAt(viewport()->mapFromGlobal(e->globalPos()));
    if (!index.isValid())
        return;
    QMenu menu(this);
    menu.setObjectName(QString::number(IDR_POPUP));
    // Submenus are left out. The command number is captured by value because the action runs after
    // the loop variable is gone.
    for (const MenuEntry& m : PopupMenu())
        if (!m.popup)
            menu.addAction(m.text, this, [this, id = m.command] { RunCommand(id); });
    menu.exec(e->globalPos());
}

bool CHopList::viewportEvent(QEvent* e)
{
    // The tips for particular columns are tried first, and each returns once it has something to
    // show. An empty one falls through to the last call, which deals with the whole cell text.
    // Tooltip events end here with true and do not reach the base class.
    if (e->type() == QEvent::ToolTip) {
        // The whole text of a cell shown cut.
        const auto* help = static_cast<QHelpEvent*>(e);
        const QModelIndex index = indexAt(help->pos());
        const HopRecord* record = index.isValid() ? m_model.Record(index.row()) : nullptr;
        // A logical column number, as the cell functions and the comparisons below expect, not the
        // place on screen.
        const int column = header()->logicalIndexAt(help->pos().x());
        if (!record || column < 0) {
            QToolTip::hideText();
            return true;
        }
        // The tip is tied to this rectangle: Qt hides it once the mouse leaves the cell.
        const QRect cell = CellTextRect(column, visualRect(index));
        if (column == kLossColumn || column == kAddressColumn) {
            std::string tip = column == kLossColumn ? LossNotForwardedTip(index.row()) : PathChangeTip(index.row());
            // The mark of a router that cannot deliver the probes, before the rest.
            if (column == kLossColumn) {
                const std::string mark = UnreachableTip(index.row());
                tip = mark.empty() ? tip : tip.empty() ? mark : mark + "\n" + tip;
            }
            // A changed hop's cell may show only the ends of its text: the tip has it whole first.
            if (column == kAddressColumn && !tip.empty())
                tip = CellText(*record, column) + "\n\n" + tip;
            if (!tip.empty()) {
                QToolTip::showText(help->globalPos(), QString::fromStdString(tip), viewport(), cell);
                return true;
            }
        }
        // Every router of a hop answered by several, and who owns the hop's
        // network, on the Host and AS cells.
        if (column == kHostColumn || column == hopcol::kAsColumn) {
            // The list of routers belongs to the Host cell; on the AS cell the tip starts without
            // it.
            std::string tip = column == kHostColumn ? RunSession::RespondersText(*record) : std::string();
            if (const std::string owner = OwnerTip(index.row()); !owner.empty()) {
                // Owner lines need a heading that says whose they are: the routers if they are
                // listed, otherwise the Host text, and nothing if that is empty too.
                const std::string host = CellText(*record, kHostColumn);
                tip = (tip.empty() ? host.empty() ? std::string() : host + "\n" : tip + "\n") + owner;
            }
            if (!tip.empty()) {
                QToolTip::showText(help->globalPos(), QString::fromStdString(tip), viewport(), cell);
                return true;
            }
        }
        // What the router wrote in its answer: on the Hop cell and the optional columns.
        if (column == kHopColumn || column == hopcol::kMplsColumn || column == hopcol::kBackColumn) {
            std::string tip = ReplyTip(index.row());
            bool cut = false;
            // Called for the cut flag alone; the shortened text is not used.
            ShownCellText(index.row(), column, &cut);
            if (!tip.empty()) {
                if (cut)
                    tip = CellText(*record, column) + "\n\n" + tip;
                QToolTip::showText(help->globalPos(), QString::fromStdString(tip), viewport(), cell);
                return true;
            }
        }
        ShowWholeCellText(*this, *help, cell, QString::fromStdString(CellText(*record, column, m_model.Precise())));
        return true;
    }
    return QTreeView::viewportEvent(e);
}

void CHopList::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected)
{
    QTreeView::selectionChanged(selected, deselected);
    // The rows are drawn across the whole width, right of the last column too.
    UpdateWholeRows(*this, selected);
    // The rows that lost the selection need it as well, or the highlight would remain beyond their
    // last column.
    UpdateWholeRows(*this, deselected);
}

QString CHopList::ShownCellText(int row, int column, bool* cut) const
{
    const HopRecord* record = m_model.Record(row);
    const QString whole = QString::fromStdString(record ? CellText(*record, column, m_model.Precise()) : "-");
    // Only the width matters here, so an empty row rectangle will do. It is the width drawRow
    // paints into, so the cut flag agrees with what is on screen.
    const int width = CellTextRect(column, QRect()).width();
    // A text that does not fit shows its beginning, whatever its alignment; a changed
    // hop's address its beginning and end: the address now and the one before.
    if (column == kAddressColumn && record && !record->changes.empty())
        return FitTextInTheMiddle(fontMetrics(), whole, width, cut);
    return FitCellText(fontMetrics(), whole, width, cut);
}

QRect CHopList::CellTextRect(int column, const QRect& rowRect) const
{
    const QHeaderView* h = header();
    // An empty rectangle tells the callers that there is nothing to draw or measure.
    if (column < 0 || column >= h->count() || h->isSectionHidden(column))
        return {};
    // Leaves 4 pixels free on each side, so a column of 100 has 92 for text, and one of 8 or less
    // has none. The section position already takes horizontal scrolling into account.
    return QRect(h->sectionViewportPosition(column) + 4, rowRect.top(), h->sectionSize(column) - 8, rowRect.height());
}

// ---- drawing --------------------------------------------------------------------

void CHopList::drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const bool selected = selectionModel()->isSelected(index);
    const QPalette& pal = option.palette;
    // The Active colours are used in any window state, so a selected row looks the same when the
    // window is not in front.
    const QColor text = pal.color(QPalette::Active, selected ? QPalette::HighlightedText : QPalette::Text);
    const QColor back = pal.color(QPalette::Active, selected ? QPalette::Highlight : QPalette::Base);

    painter->save();
    const QHeaderView* h = header();
    // A scrolled row starts left of the viewport. Scrolled by 200, with 900 of columns in a
    // viewport of 600, it runs from -200 for 900. With 500 of columns, a viewport of 800 and no
    // scrolling it is 800 wide, so the background reaches the right edge.
    const int left = -horizontalOffset();
    const QRect row(left, option.rect.top(), std::max(h->length(), viewport()->width() - left), option.rect.height());
    painter->fillRect(row, back);
    painter->setPen(text);

    const HopRecord* record = m_model.Record(index.row());
    // Both marks are left off selected rows, where the text has the highlight's text colour and
    // needs the highlight behind it.
    const bool notForwarded = record && !selected && Session().LossNotForwarded(*record);
    const bool pathChanged = record && !selected && !record->changes.empty();
    for (int logical = 0; logical < h->count(); ++logical) {
        if (h->isSectionHidden(logical))
            continue;
        const QRect cell = CellTextRect(logical, row);
        if (cell.width() <= 0)
            continue;
        // The mark fills the whole section, margins included, while the text keeps to the narrower
        // cell. It must be painted before the text.
        if ((logical == kLossColumn && notForwarded) || (logical == kAddressColumn && pathChanged))
            painter->fillRect(
                QRect(h->sectionViewportPosition(logical), row.top(), h->sectionSize(logical), row.height()),
                logical == kLossColumn ? LossNotForwardedColour() : PathChangeColour());
        bool cut = false;
        const QString s = ShownCellText(index.row(), logical, &cut);
        // A shortened text starts at the left edge even in a right-aligned or centred column; one
        // that fits keeps the alignment of its column.
        const Qt::Alignment align = cut ? Qt::Alignment(Qt::AlignLeft) : hopcol::Alignment(logical);
        // Saved for each cell so that its clipping ends with it and does not cut the focus frame
        // drawn later.
        painter->save();
        painter->setClipRect(cell);
        // No mnemonic processing: an '&' is drawn as it stands.
        painter->drawText(cell, int(align | Qt::AlignVCenter | Qt::TextSingleLine), s);
        painter->restore();
    }

    // Drawn last so that no cell background covers it, and around the whole row, not a single
    // cell.
    if (currentIndex().row() == index.row() && hasFocus()) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        focus.rect = row;
        focus.backgroundColor = back;
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, this);
    }
    painter->restore();
}

} // namespace kv
