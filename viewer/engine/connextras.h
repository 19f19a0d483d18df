#pragma once
// What the connection engine adds to the readings of the table: sockets that
// ended between two readings (the kernel's destroy notifications), the process
// behind each socket, and the TCP figures. It rides on the engine's cycle: the
// notifications waiting are taken before each reading, and the inodes and figures
// are put into the records after it, only while processes or figures are wanted.
// They come from the reading's own dumps where its agent lets them be seen (this
// program's own kernel through the agent module), else from a dump of their own.
#include "viewer/engine/connlist.h"
#include "viewer/engine/destroywatch.h"
#include "viewer/engine/resetkeys.h"
#include "viewer/engine/socketdiag.h"
#include "viewer/engine/socketowners.h"
#include "viewer/engine/viewoptions.h"
#include "viewer/kernel/dumptap.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace kv {

// What the extras tell the cycle they ride on (the connection engine).
class ConnExtrasNotices {
public:
    virtual ~ConnExtrasNotices() = default;
    // A "#" line for the change log.
    virtual void LogNote(const std::string& text) = 0;
    // A record's owner was found or changed: its row is drawn again.
    virtual void OwnerChanged(CConnItem& item) = 0;
};

class ConnExtras {
public:
    // The records and settings of the cycle; none is owned.
    ConnExtras(CConnList& list, const ViewOptions& options, ConnExtrasNotices& notices);
    ~ConnExtras();
    ConnExtras(const ConnExtras&) = delete;
    ConnExtras& operator=(const ConnExtras&) = delete;

    // Owners are looked up after each reading (the Process column, --processes).
    bool processes = false;
    // TCP figures are read with each reading's dump (the figure columns, --details).
    bool figures = false;

    // The kernel the rows come from, and so whether its destroy notifications and
    // its socket dump belong to them: this program's own (the default); another
    // namespace's, dumped through a reader whose socket was made inside it (its
    // ended sockets are not told); or none (another host, a namespace read through
    // /proc): then nothing but the readings makes rows, and the Process and figure
    // columns stay empty.
    enum class Kernel { Own, Other, None };
    void UseKernel(Kernel kernel, std::unique_ptr<SocketDiagReader> reader = nullptr);
    Kernel KernelOfRows() const { return m_kernel; }

    // Starts listening for sockets that end; false when the kernel's notifications
    // cannot be had, with the reason in EndedError(). The watch may be a test's.
    bool WatchEnded(std::unique_ptr<DestroyWatch> watch = nullptr);
    bool WatchingEnded() const { return m_watch && m_watch->IsOpen(); }
    int EndedFd() const { return m_watch ? m_watch->Fd() : -1; }
    const std::string& EndedError() const { return m_endedError; }
    // Takes every notification waiting: a socket no reading saw is logged with its
    // "+" and "-" lines and shown as a deleted row. The front end calls it when
    // EndedFd() is readable; each reading calls it first. While the rows come from
    // another kernel the notifications are taken and dropped.
    void DrainEnded();
    // The records added by DrainEnded, for a front end that tells of them at once.
    size_t EndedAdded() const { return m_endedAdded; }

    // Lookups then run on a thread of their own; post(f) must run f on the
    // engine's thread (the window's event loop). Without it they run in the cycle.
    void SetOwnerDelivery(std::function<void(std::function<void()>)> post);
    // The records on screen: their owners are looked up, and checked again after
    // each reading. With it set (a window), only these and new rows are looked up,
    // unless everyOwner is set (a list sorted by the Process column); without it
    // (--once, --watch) every row is.
    std::function<void(std::vector<const CConnItem*>& out)> visibleRecords;
    bool everyOwner = false;
    // Looks up the owners of the records on screen that have none yet (the list
    // was scrolled or filtered), or of every record with everyRow (it was sorted
    // by the Process column); answers come as after a reading.
    void LookUpShown(bool everyRow = false);
    // Answers of a lookup, applied to the records that still have the socket.
    void ApplyOwners(const std::vector<OwnerAnswer>& answers);

    // Where inodes and figures of this program's own kernel come from when the
    // reading's dumps cannot be seen; a test's reader replaces the kernel.
    void SetReader(std::unique_ptr<SocketDiagReader> reader) { m_reader = std::move(reader); }
    // Lets the reading's agent hand its dumps to tap (null: no more); false when it
    // cannot. Set by the engine.
    std::function<bool(const DiagDumpTap* tap)> tapDumps;
    // How lookups read /proc (tests: another root, another uid).
    SocketOwners::Setup ownerSetup;

    // Where the figures' reading times come from (monotonic microseconds): a
    // test's clock, or the system's when empty. The rates are the counts' growth
    // between two readings over the time between them.
    std::function<uint64_t()> clockUs;
    // Reads the figures of the rows again without a reading of the table, so that
    // their rates cover the time since the last one (--once --details).
    void ReadFigures();

    // One TCP socket's figures now (the row's tool tip), with the rates of the
    // last two readings. False when it is gone.
    bool CurrentFigures(const CConnItem& item, TcpFigures& figures);

    // Said once each: the notifications cannot be had, or some were lost.
    std::function<void(const std::string& text)> onNotice;

    // Called by the engine around its cycle.
    void BeforeReading();
    void BeginSweep();
    void EndSweep() { m_sweeping = false; }
    void Swept(const CConnItem& item); // marked deleted by the sweep
    bool Sweeping() const { return m_sweeping; }
    void AfterReading();

private:
    void Query(std::vector<OwnerQuery>& queries, const CConnItem& item);
    // A record whose owner is looked up without being on screen.
    bool Wanted(const CConnItem& item) const { return !visibleRecords || everyOwner || item.mark == MARK_NEW; }
    void RunLookups(std::vector<OwnerQuery>&& queries);
    void JoinScanAhead();
    // One dump: inodes, uids and figures into the records; queries for the new.
    void Dump(std::vector<OwnerQuery>& queries);
    // The reading's dumps, seen as they arrive: a table's sockets are kept until
    // the dump is put into the records, and used only when its dump came whole.
    static void TapBuffer(void* context, int family, int protocol, const char* data, size_t size);
    static int TappedTable(int family, int protocol)
    {
        return (family == AF_INET6 ? 2 : 0) + (protocol == IPPROTO_UDP);
    }
    void EndTap();
    // Puts one dumped socket's inode, uid and figures (read at nowUs) into item,
    // its live record; false when it has none. While tapping, the records are the
    // last reading's.
    bool Take(const DiagSocket& s, CConnItem* item, uint64_t nowUs, bool tapping);
    // Take for each of count sockets, their records looked up a batch at a time;
    // the sockets with no record are appended to missing (when given).
    void TakeBatch(const DiagSocket* sockets, size_t count, uint64_t nowUs, bool tapping,
                   std::vector<DiagSocket>* missing);
    void NextDumpRound();
    // The reader of the kernel the rows come from, or null.
    SocketDiagReader* Reader();

    CConnList& m_list;
    const ViewOptions& m_options;
    ConnExtrasNotices& m_notices;
    std::unique_ptr<DestroyWatch> m_watch;
    std::string m_endedError;
    size_t m_endedAdded = 0;
    std::vector<DiagSocket> m_ended;
    std::unordered_set<SocketKey> m_swept; // deleted by the last sweep
    ResetKeyIndex m_resets;                // the live records, for notifications of resets
    bool m_sweeping = false;
    Kernel m_kernel = Kernel::Own;
    std::unique_ptr<SocketDiagReader> m_reader;      // this program's own kernel
    std::unique_ptr<SocketDiagReader> m_otherReader; // with Kernel::Other
    uint16_t m_dumpRound = 0;                    // counts the dumps (0: none), so twins under one key keep the first
    std::unique_ptr<SocketOwners> m_owners;      // lookups in the cycle
    std::unique_ptr<SocketOwnerWorker> m_worker; // or on their own thread
    std::thread m_scanAhead;                     // the first reading's /proc scan, while its table is read
    std::function<void(std::function<void()>)> m_post;
    std::vector<OwnerAnswer> m_answers;
    DiagDumpTap m_tap;
    bool m_tapping = false;                 // the agent hands this reading's dumps to m_tap
    uint64_t m_tapUs = 0;                   // when the reading's dumps were asked for
    std::vector<DiagSocket> m_batch;        // the sockets of one tapped buffer
    std::vector<CConnItem*> m_batchRecords; // and their records
    std::vector<DiagSocket> m_tapped[4];    // by TappedTable: sockets with no record yet
    bool m_tappedWhole[4] = {};             // its dump came to its end
    bool m_tapFailed[4] = {};               // its dump went wrong: a dump of its own is needed
};

} // namespace kv
