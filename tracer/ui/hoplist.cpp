#include "tracer/ui/hoplist.h"

#include "common/platform/privatemessage.h"
#include "common/window/reportlist.h"
#include "tracer/engine/copyformat.h"
#include "tracer/engine/probesocket.h"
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

#include <cstdio>

namespace kv {

using namespace kv::tracer;

namespace {

// Results on their way from the worker to the window thread (internal numbers).
constexpr int kTraceResultMessage = msg::kApp + 110;
constexpr int kPingResultMessage = msg::kApp + 111;

struct TextPayload {
    uint32_t run;
    std::string text;
};

struct ColumnDef {
    const char* title;
    int width;
    Qt::Alignment align;
};

constexpr ColumnDef kColumns[hopcol::kCount] = {
    {"Hop", 40, Qt::AlignRight},
    {"Host", 200, Qt::AlignLeft},
    {"Address", 100, Qt::AlignLeft},
    {"Time ave", 70, Qt::AlignRight},
    {"Min/Max", 90, Qt::AlignHCenter},
    {"Loss", 50, Qt::AlignRight},
    {"Pkt Rcv/Snd", 80, Qt::AlignHCenter},
};

std::string Number(int v) { return std::to_string(v); }

} // namespace

namespace hopcol {
const char* Title(int column) { return column >= 0 && column < kCount ? kColumns[column].title : ""; }
int Width(int column) { return column >= 0 && column < kCount ? kColumns[column].width : 0; }
Qt::Alignment Alignment(int column)
{
    return column >= 0 && column < kCount ? kColumns[column].align : Qt::Alignment(Qt::AlignLeft);
}
} // namespace hopcol

std::string CellText(const HopRecord& r, int column)
{
    switch (column) {
    case 0: return r.hop > 0 ? Number(r.hop) : std::string();
    case 1: return r.hostName;
    case 2: return DottedAddress(r.address);
    case 3: return r.avgTime >= 0 ? Number(r.avgTime) : std::string();
    case 4: return r.minTime >= 0 ? Number(r.minTime) + "/" + Number(r.maxTime) : std::string();
    case 5: return Number(r.lossPercent) + "%";
    case 6: return Number(r.received) + "/" + Number(r.sent);
    }
    return {};
}

// ---- model --------------------------------------------------------------------

int HopListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(m_rows.size()); }
int HopListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : hopcol::kCount; }

QVariant HopListModel::data(const QModelIndex& index, int role) const
{
    if (role != Qt::DisplayRole || !index.isValid())
        return {};
    const HopRecord* r = Record(index.row());
    return QString::fromStdString(r ? CellText(*r, index.column()) : std::string("-"));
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
    return row >= 0 && row < int(m_rows.size()) ? m_rows[size_t(row)] : nullptr;
}

int HopListModel::RowOf(HopTable::Position record) const
{
    for (size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i] == record)
            return int(i);
    return -1;
}

int HopListModel::Append(HopTable::Position record)
{
    const int row = int(m_rows.size());
    beginInsertRows({}, row, row);
    m_rows.push_back(record);
    endInsertRows();
    return row;
}

void HopListModel::RemoveAll()
{
    beginResetModel();
    m_rows.clear();
    endResetModel();
}

void HopListModel::Redraw(int row)
{
    if (row >= 0 && row < int(m_rows.size()))
        emit dataChanged(index(row, 0), index(row, hopcol::kCount - 1));
}

// ---- view ---------------------------------------------------------------------

struct CHopList::Result {
    uint32_t run = 0;
    bool end = false; // the run completed
    int32_t hop = 0;
    int32_t probe = 0;
    uint32_t address = 0;
    int32_t time = -1;
};

CHopList::CHopList(HopListOwner& owner, HostLookupService& lookup, QWidget* parent)
    : QTreeView(parent), m_owner(owner), m_copyFormat(kDefaultCopyFormat)
{
    setObjectName(QString::number(AFX_IDW_PANE_FIRST));
    setModel(&m_model);
    SetUpReportList(*this);
    for (int c = 0; c < hopcol::kCount; ++c)
        header()->resizeSection(c, hopcol::Width(c));
    m_resolver = std::make_unique<NameResolver>(
        this, [this](const HostAnswer& answer) { OnNameResolved(answer); }, false, lookup);

    connect(this, &QTreeView::clicked, this, [this](const QModelIndex& i) { OnClicked(i, false); });
    connect(this, &QTreeView::doubleClicked, this, [this](const QModelIndex& i) { OnClicked(i, true); });
}

CHopList::~CHopList()
{
    // No result operation may reach a half-destroyed list.
    if (m_started)
        m_engine.Shutdown();
    // Results still queued for this window are discarded with it.
    QCoreApplication::removePostedEvents(this);
    m_resolver.reset();
    m_model.RemoveAll();
    m_table.Clear();
}

bool CHopList::Start()
{
    SetSocketFactory([] { return std::make_unique<ProbeSocket>(); });
    m_started = m_engine.StartWorker();
    return m_started;
}

// Every run opens its socket first, on the worker, while the state is Running: no
// new run can be asked for then, so m_run is this run's number. Everything the run
// delivers afterwards carries it, also its last words (the end marker, an error
// text), which come after the state has left Running, when the window may already
// have started the next run.
void CHopList::SetSocketFactory(ProbeEngine::SocketFactory factory)
{
    m_engine.SetSocketFactory([this, factory = std::move(factory)] {
        m_workerRun.store(m_run.load());
        return factory();
    });
}

bool CHopList::IsRunning() const { return m_engine.State() == RunState::Running; }

void CHopList::SetState(const std::string& text)
{
    m_stateText = text;
    m_owner.SetStateText(text);
}

void CHopList::Trace(const sockaddr_in& destination)
{
    if (IsRunning())
        return;
    ++m_run; // anything still queued from the last run is dropped
    m_model.RemoveAll();
    m_table.Clear();
    SetState("TRACE");
    m_engine.StartTrace(destination);
}

void CHopList::Ping(const sockaddr_in& destination)
{
    if (IsRunning())
        return;
    ++m_run;
    if (HopTable::Position r = m_table.FindByAddress(destination.sin_addr.s_addr)) {
        r->Reset(m_engine.Settings().Probes);
        RedrawRecord(r);
    } else {
        m_model.RemoveAll();
        m_table.Clear();
    }
    SetState("PING");
    m_engine.StartPing(destination);
}

void CHopList::Stop()
{
    m_engine.RequestStop();
    SetState("STOP");
    if (m_resolver)
        m_resolver->Issue();
}

// ---- results: worker thread -----------------------------------------------------

void CHopList::PostResult(bool ping, const Result& r)
{
    PostPrivateMessage(this, ping ? kPingResultMessage : kTraceResultMessage, 0, 0, std::make_shared<Result>(r));
}

void CHopList::OnTraceResult(const TraceResult* result)
{
    Result r;
    r.run = WorkerRun();
    if (!result) {
        r.end = true;
    } else {
        r.hop = result->hop;
        r.probe = result->probe;
        r.address = result->address;
        r.time = result->time;
    }
    PostResult(false, r);
}

void CHopList::OnPingResult(const PingResult* result)
{
    Result r;
    r.run = WorkerRun();
    if (!result) {
        r.end = true;
    } else {
        r.probe = result->probe;
        r.address = result->address;
        r.time = result->time;
    }
    PostResult(true, r);
}

void CHopList::OnMessage(const char* text)
{
    // Only the latest text waits for the window, in one posted message: a flood of
    // ignored datagrams replaces the pending text instead of queueing an event each.
    std::lock_guard<std::mutex> g(m_textLock);
    m_pendingTextRun = WorkerRun();
    m_pendingText = text ? text : "";
    if (m_textPosted)
        return;
    m_textPosted = true;
    PostPrivateMessage(this, msg::WM_PROBE_TEXT);
}

// ---- results: window thread -------------------------------------------------------

void CHopList::RunCompleted()
{
    m_stateText = "DONE";
    PostPrivateMessage(this, msg::WM_PROBE_STATUS, 0, 0,
                       std::make_shared<TextPayload>(TextPayload{m_run.load(), m_stateText}));
    if (m_resolver)
        m_resolver->Issue();
}

void CHopList::NameRecord(HopRecord& record)
{
    if (record.address != 0 && m_resolver && m_resolver->Lookup(record.address, record.hostName))
        record.resolved = true;
}

void CHopList::AppendRow(HopTable::Position record)
{
    const int row = m_model.Append(record);
    record->listIndex = row;
    // Follow new rows only while the user has nothing selected.
    if (!selectionModel()->hasSelection())
        scrollTo(m_model.index(row, 0));
}

void CHopList::RedrawRecord(HopTable::Position record)
{
    m_model.Redraw(m_model.RowOf(record));
}

void CHopList::ProcessTraceResult(const Result* r)
{
    if (r->end) {
        RunCompleted();
        return;
    }
    const int probes = m_engine.Settings().Probes;
    if (HopTable::Position rec = m_table.FindByHop(r->hop)) {
        rec->AddProbe(r->probe, r->time);
        // A hop keeps the first address that answered it.
        if (rec->address == 0 && r->address != 0) {
            rec->address = r->address;
            NameRecord(*rec);
        }
        RedrawRecord(rec);
        return;
    }
    HopRecord created(r->hop, r->address, probes);
    created.AddProbe(r->probe, r->time);
    NameRecord(created);
    AppendRow(m_table.Append(created));
}

void CHopList::ProcessPingResult(const Result* r)
{
    if (r->end) {
        RunCompleted();
        return;
    }
    if (HopTable::Position rec = m_table.FindByAddress(r->address)) {
        rec->AddProbe(r->probe, r->time);
        RedrawRecord(rec);
        return;
    }
    HopRecord created(-1, r->address, m_engine.Settings().Probes);
    created.AddProbe(r->probe, r->time);
    NameRecord(created);
    AppendRow(m_table.Append(created));
}

void CHopList::OnNameResolved(const HostAnswer& answer)
{
    if (answer.error == 0)
        RedrawRecord(m_table.SetHostName(answer.address, answer.name));
    else
        RedrawRecord(m_table.SetHostName(answer.address, std::nullopt));
}

bool CHopList::event(QEvent* e)
{
    const int type = int(e->type());
    if (type == kTraceResultMessage || type == kPingResultMessage) {
        auto* m = static_cast<PrivateMessage*>(e);
        const auto* r = static_cast<const Result*>(m->Payload().get());
        if (r && r->run == m_run.load())
            type == kTraceResultMessage ? ProcessTraceResult(r) : ProcessPingResult(r);
        return true;
    }
    if (type == msg::WM_PROBE_TEXT || type == msg::WM_PROBE_STATUS) {
        auto* m = static_cast<PrivateMessage*>(e);
        const auto* t = static_cast<const TextPayload*>(m->Payload().get());
        TextPayload pending;
        if (!t && type == msg::WM_PROBE_TEXT) {
            // The worker's latest text.
            std::lock_guard<std::mutex> g(m_textLock);
            pending = {m_pendingTextRun, std::move(m_pendingText)};
            m_textPosted = false;
            t = &pending;
        }
        if (t && t->run == m_run.load()) {
            if (type == msg::WM_PROBE_TEXT) {
                m_messageText = t->text;
                m_owner.SetMessageText(m_messageText);
            } else {
                m_stateText = t->text;
                m_owner.SetStateText(m_stateText);
            }
        }
        return true;
    }
    return QTreeView::event(e);
}

// ---- commands -------------------------------------------------------------------

const CommandTable<CHopList>& CHopList::Commands()
{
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
    std::sort(rows.begin(), rows.end());
    std::string text;
    for (int row : rows)
        if (const HopRecord* r = m_model.Record(row))
            text += ExpandCopyFormat(m_copyFormat, *r);
    return text;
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
    HopTable::Position r = m_model.Record(index.row());
    std::string text;
    if (!index.isValid() || !r || !m_table.DisplayName(r, text))
        return;
    m_owner.SetDestination(text);
    if (ping)
        m_owner.PostCommand(ID_PING);
}

void CHopList::contextMenuEvent(QContextMenuEvent* e)
{
    const QModelIndex index = indexAt(viewport()->mapFromGlobal(e->globalPos()));
    if (!index.isValid())
        return;
    QMenu menu(this);
    menu.setObjectName(QString::number(IDR_POPUP));
    for (const MenuEntry& m : PopupMenu())
        if (!m.popup)
            menu.addAction(m.text, this, [this] { OnCopy(); });
    menu.exec(e->globalPos());
}

bool CHopList::viewportEvent(QEvent* e)
{
    if (e->type() == QEvent::ToolTip) {
        // The whole text of a cell shown cut.
        const auto* help = static_cast<QHelpEvent*>(e);
        const QModelIndex index = indexAt(help->pos());
        const HopRecord* record = index.isValid() ? m_model.Record(index.row()) : nullptr;
        const int column = header()->logicalIndexAt(help->pos().x());
        if (!record || column < 0) {
            QToolTip::hideText();
            return true;
        }
        const QRect cell = CellTextRect(column, visualRect(index));
        ShowWholeCellText(*this, *help, cell, QString::fromStdString(CellText(*record, column)));
        return true;
    }
    return QTreeView::viewportEvent(e);
}

void CHopList::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected)
{
    QTreeView::selectionChanged(selected, deselected);
    // The rows are drawn across the whole width, right of the last column too.
    UpdateWholeRows(*this, selected);
    UpdateWholeRows(*this, deselected);
}

QRect CHopList::CellTextRect(int column, const QRect& rowRect) const
{
    const QHeaderView* h = header();
    if (column < 0 || column >= h->count() || h->isSectionHidden(column))
        return {};
    return QRect(h->sectionViewportPosition(column) + 4, rowRect.top(), h->sectionSize(column) - 8, rowRect.height());
}

// ---- drawing --------------------------------------------------------------------

void CHopList::drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const bool selected = selectionModel()->isSelected(index);
    const QPalette& pal = option.palette;
    const QColor text = pal.color(QPalette::Active, selected ? QPalette::HighlightedText : QPalette::Text);
    const QColor back = pal.color(QPalette::Active, selected ? QPalette::Highlight : QPalette::Base);

    painter->save();
    const QHeaderView* h = header();
    const int left = -horizontalOffset();
    const QRect row(left, option.rect.top(), std::max(h->length(), viewport()->width() - left), option.rect.height());
    painter->fillRect(row, back);
    painter->setPen(text);

    const HopRecord* record = m_model.Record(index.row());
    for (int logical = 0; logical < h->count(); ++logical) {
        if (h->isSectionHidden(logical))
            continue;
        const QRect cell = CellTextRect(logical, row);
        if (cell.width() <= 0)
            continue;
        // A text that does not fit shows its beginning, whatever its alignment.
        bool cut = false;
        const QString s = FitCellText(painter->fontMetrics(),
                                      QString::fromStdString(record ? CellText(*record, logical) : std::string("-")),
                                      cell.width(), &cut);
        Qt::Alignment align = Qt::AlignLeft;
        if (!cut && (logical == 0 || logical == 3 || logical == 5))
            align = Qt::AlignRight;
        else if (!cut && (logical == 4 || logical == 6))
            align = Qt::AlignHCenter;
        painter->save();
        painter->setClipRect(cell);
        // No mnemonic processing: an '&' is drawn as it stands.
        painter->drawText(cell, int(align | Qt::AlignVCenter | Qt::TextSingleLine), s);
        painter->restore();
    }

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
