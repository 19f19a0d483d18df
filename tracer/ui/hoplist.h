#pragma once
// The hop list: the tracer window's client area. An owner-drawn list with one row
// per hop record, the home of the probe engine, the hop table, the name resolver and
// the copy format. Probe results arrive on the worker thread, travel to the window
// thread in posted messages and are folded into the table there, so the table, the
// rows and the resolver are only ever touched on the window thread.
#include "common/nameresolver.h"
#include "common/window/commandtable.h"
#include "tracer/engine/hoptable.h"
#include "tracer/engine/probeengine.h"

#include <QAbstractTableModel>
#include <QTreeView>

#include <atomic>
#include <memory>
#include <mutex>
#include <netinet/in.h>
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
};

// Columns: titles, widths, alignments and the cell texts.
namespace hopcol {
inline constexpr int kCount = 7;
const char* Title(int column);
int Width(int column);
Qt::Alignment Alignment(int column);
} // namespace hopcol

// The text of a cell; any column outside the table gives an empty text.
std::string CellText(const HopRecord& record, int column);

class HopListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // A row's item data: the position of its record in the table (null: no record).
    HopTable::Position Record(int row) const;
    int RowOf(HopTable::Position record) const;
    int Append(HopTable::Position record);
    void RemoveAll();
    void Redraw(int row);

private:
    std::vector<HopTable::Position> m_rows;
};

class CHopList : public QTreeView, public CommandTarget {
    Q_OBJECT
public:
    // The default copy format until the stored one is loaded.
    CHopList(HopListOwner& owner, HostLookupService& lookup, QWidget* parent = nullptr);
    ~CHopList() override; // ends the worker before the table and the resolver go

    // Starts the engine's worker; false when it cannot start.
    bool Start();
    // Where runs get their socket (by default a ProbeSocket: raw, datagram or helper); for tests. Set it
    // through the list, never on the engine directly: the list learns from it which
    // run the worker has begun.
    void SetSocketFactory(ProbeEngine::SocketFactory factory);

    ProbeEngine& Engine() { return m_engine; }
    bool IsRunning() const;
    HopTable& Table() { return m_table; }
    HopListModel& Model() { return m_model; }
    NameResolver* Resolver() { return m_resolver.get(); }
    std::string& CopyFormat() { return m_copyFormat; }

    // The commands the frame calls (window thread).
    void Trace(const sockaddr_in& destination);
    void Ping(const sockaddr_in& destination);
    void Stop();

    // Copy and Select all.
    bool RunCommand(int id) override;
    bool UpdateCommand(int id, CommandUi& ui) override;
    void OnCopy();
    void OnSelectAll();
    void OnUpdateCopy(CommandUi& ui);

    // The clipboard text of the selected rows.
    std::string SelectionText() const;

    // The engine's result operations (worker thread): they only post.
    void OnTraceResult(const TraceResult* result);
    void OnPingResult(const PingResult* result);
    void OnMessage(const char* text);

    const std::string& MessageText() const { return m_messageText; }
    const std::string& StateText() const { return m_stateText; }

protected:
    bool event(QEvent* e) override;
    void drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void contextMenuEvent(QContextMenuEvent* e) override;
    bool viewportEvent(QEvent* e) override;
    void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;
    // The rectangle (viewport coordinates) a cell's text is drawn in.
    QRect CellTextRect(int column, const QRect& rowRect) const;

private:
    struct Result; // a probe result copied for the window thread
    void PostResult(bool ping, const Result& r);
    void ProcessTraceResult(const Result* r);
    void ProcessPingResult(const Result* r);
    void RunCompleted();
    void NameRecord(HopRecord& record);
    void AppendRow(HopTable::Position record);
    void RedrawRecord(HopTable::Position record);
    void OnNameResolved(const HostAnswer& answer);
    void OnClicked(const QModelIndex& index, bool ping);
    void SetState(const std::string& text);

    static const CommandTable<CHopList>& Commands();

    // The engine, with its result operations handed to the list.
    class ListEngine : public ProbeEngine {
    public:
        explicit ListEngine(CHopList& list) : m_list(list) {}

    protected:
        void OnTraceResult(const TraceResult* result) override { m_list.OnTraceResult(result); }
        void OnPingResult(const PingResult* result) override { m_list.OnPingResult(result); }
        void OnMessage(const char* text) override { m_list.OnMessage(text); }

    private:
        CHopList& m_list;
    };
    // The run whose results the worker is delivering (worker thread's view of m_run).
    uint32_t WorkerRun() const { return m_workerRun.load(); }

    HopListOwner& m_owner;
    ListEngine m_engine{*this};
    HopTable m_table;
    HopListModel m_model;
    std::unique_ptr<NameResolver> m_resolver;
    std::string m_copyFormat;
    std::string m_messageText;
    std::string m_stateText;
    // Number of the current run; events of older runs are dropped.
    std::atomic<uint32_t> m_run{0};
    std::atomic<uint32_t> m_workerRun{0};
    // The worker's latest text, waiting for the window in at most one posted message.
    std::mutex m_textLock;
    std::string m_pendingText;
    uint32_t m_pendingTextRun = 0;
    bool m_textPosted = false;
    bool m_started = false;
};

} // namespace kv
