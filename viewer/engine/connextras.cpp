#include "viewer/engine/connextras.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <system_error>

namespace kv {

ConnExtras::ConnExtras(CConnList& list, const ViewOptions& options, ConnExtrasNotices& notices)
    : m_list(list), m_options(options), m_notices(notices)
{
    m_tap.buffer = &ConnExtras::TapBuffer;
    m_tap.context = this;
}

ConnExtras::~ConnExtras()
{
    EndTap();
    JoinScanAhead();
    m_worker.reset(); // its thread may be about to call m_post
}

void ConnExtras::JoinScanAhead()
{
    if (m_scanAhead.joinable())
        m_scanAhead.join();
}

bool ConnExtras::WatchEnded(std::unique_ptr<DestroyWatch> watch)
{
    const bool own = !watch;
    m_watch = watch ? std::move(watch) : std::make_unique<DestroyWatch>();
    if (m_watch->Open()) {
        m_endedError.clear();
        if (own)
            m_watch->StartReader(); // without it, the watch is drained by the event loop
        return true;
    }
    m_endedError = m_watch->Error();
    m_watch.reset();
    return false;
}

void ConnExtras::UseKernel(Kernel kernel, std::unique_ptr<SocketDiagReader> reader)
{
    m_kernel = kernel;
    m_otherReader = kernel == Kernel::Other ? std::move(reader) : nullptr;
    if (kernel == Kernel::Other && !m_otherReader)
        m_kernel = Kernel::None;
    m_swept.clear();
    m_resets.Invalidate();
    // What this kernel told while another one's rows were shown is not theirs.
    if (m_watch) {
        m_ended.clear();
        m_watch->Drain(m_ended);
        m_ended.clear();
    }
}

SocketDiagReader* ConnExtras::Reader()
{
    switch (m_kernel) {
    case Kernel::Own:
        if (!m_reader)
            m_reader = std::make_unique<SocketDiagReader>();
        return m_reader.get();
    case Kernel::Other: return m_otherReader.get();
    case Kernel::None: break;
    }
    return nullptr;
}

void ConnExtras::DrainEnded()
{
    m_endedAdded = 0;
    if (!m_watch)
        return;
    m_ended.clear();
    const int overruns = m_watch->Drain(m_ended);
    if (m_kernel != Kernel::Own) {
        // Sockets of this computer: not rows of the table shown (the queue is
        // still emptied, so it cannot overflow meanwhile).
        m_ended.clear();
        return;
    }
    if (overruns > 0) {
        const std::string text = "# Some ended sockets were not told: the kernel's notification queue was full";
        m_notices.LogNote(text);
        if (onNotice)
            onNotice(text.substr(2));
    }
    const ViewOptions& o = m_options;
    CConnList& list = m_list;
    for (const DiagSocket& s : m_ended) {
        if (s.key.local.port == 0)
            continue; // never bound: in no table
        if (s.IsTcp() ? !o.TCP : !o.UDP)
            continue;
        if (s.IsV6() ? !o.IPv6 : !o.IPv4)
            continue;
        const bool hasRemote = !s.key.remote.address.IsZero();
        // A connection reset by its own side comes with its peer port (and its
        // local address, unless bound) cleared: told as the kernel tells it, the
        // peer port "*", unless a reading's record may be it.
        if (IsClearedKey(s.key) && m_resets.MayHold(list, m_swept, s.key))
            continue;
        if (s.IsTcp() && !hasRemote && !o.Listen)
            continue;
        // A UDP socket that had a peer was a client's query (every name lookup,
        // this program's own among them, makes and ends one): no listener.
        if (s.connected)
            continue;
        // The last sweep has already logged its end.
        if (m_swept.count(s.key))
            continue;
        if (CConnItem* item = list.AddEnded(s.key, s.state)) {
            // The figures first: the extra is then made once, with their room.
            if (s.figures.known)
                item->extra.MakeFigures() = s.figures;
            item->extra.Make().owner = OwnerState::Ended;
            ++m_endedAdded;
        }
    }
}

void ConnExtras::TapBuffer(void* context, int family, int protocol, const char* data, size_t size)
{
    auto& self = *static_cast<ConnExtras*>(context);
    const int table = TappedTable(family, protocol);
    if (!data) { // a dump begins
        self.m_tapped[table].clear();
        self.m_tappedWhole[table] = false;
        self.m_tapFailed[table] = false;
        return;
    }
    if (self.m_tappedWhole[table] || self.m_tapFailed[table])
        return;
    if (protocol == IPPROTO_UDP && !self.processes)
        return; // UDP sockets are dumped for their owners alone
    self.m_batch.clear();
    const int r = ParseDiagSockets(data, size, protocol, self.m_batch);
    if (r < 0) {
        // A dump of its own gives the sockets not taken yet.
        self.m_tapFailed[table] = true;
        self.m_tapped[table].clear();
        return;
    }
    // Each socket goes straight into the record the last reading left for it;
    // only the new ones wait for the reading to make theirs.
    self.TakeBatch(self.m_batch.data(), self.m_batch.size(), self.m_tapUs, true, &self.m_tapped[table]);
    self.m_tappedWhole[table] = r == 1;
}

void ConnExtras::EndTap()
{
    if (m_tapping && tapDumps)
        tapDumps(nullptr);
    m_tapping = false;
    for (int t = 0; t < 4; ++t) {
        std::vector<DiagSocket>().swap(m_tapped[t]);
        m_tappedWhole[t] = false;
        m_tapFailed[t] = false;
    }
    std::vector<DiagSocket>().swap(m_batch);
    std::vector<CConnItem*>().swap(m_batchRecords);
}

void ConnExtras::TakeBatch(const DiagSocket* sockets, size_t count, uint64_t nowUs, bool tapping,
                           std::vector<DiagSocket>* missing)
{
    // The records are found in the dump's order, not the list's: their memory is
    // asked for a batch at a time, so that the lookups wait for it once, not once
    // a socket.
    constexpr size_t kBatch = 256;
    std::vector<CConnItem*>& found = m_batchRecords;
    for (size_t start = 0; start < count; start += kBatch) {
        const DiagSocket* batch = sockets + start;
        const size_t n = std::min(kBatch, count - start);
        for (const bool indexRead : {false, true})
            for (size_t i = 0; i < n; ++i)
                m_list.PrefetchLiveRecord(batch[i].key, indexRead);
        found.clear();
        for (size_t i = 0; i < n; ++i) {
            found.push_back(m_list.FindLiveRecord(batch[i].key));
            if (found.back())
                found.back()->extra.Prefetch();
        }
        for (size_t i = 0; i < n; ++i)
            if (!Take(batch[i], found[i], nowUs, tapping) && missing)
                missing->push_back(batch[i]);
    }
}

bool ConnExtras::Take(const DiagSocket& s, CConnItem* item, uint64_t nowUs, bool tapping)
{
    // While the reading runs, no record is seen yet.
    if (!item || (!tapping && !item->seen) || item->mark == MARK_DELETED)
        return false;
    SocketExtra& e = item->extra.Make();
    if (e.dumpRound == m_dumpRound)
        return true; // twins under one key (listeners sharing a port): the first stays
    e.dumpRound = m_dumpRound;
    const bool sameSocket = e.dumped && e.inode == s.inode;
    if (!sameSocket) {
        // A new socket, or another one under the same key.
        e.inode = s.inode;
        e.uid = s.uid;
        e.dumped = true;
        e.owner = OwnerState::Unknown;
        e.pid = 0;
        e.program.clear();
        e.container.clear();
    }
    // (The figures may move the extra: e is not used after them.)
    if (figures && (s.figures.known || e.hasFigures)) {
        const TcpFigures earlier = sameSocket ? e.Figures() : TcpFigures();
        TcpFigures& f = item->extra.MakeFigures();
        f = s.figures;
        TakeRates(f, nowUs, earlier); // the rates since the socket's last reading
    }
    return true;
}

void ConnExtras::NextDumpRound()
{
    if (++m_dumpRound == 0)
        m_dumpRound = 1;
}

void ConnExtras::BeforeReading()
{
    DrainEnded();
    m_swept.clear();
    // This reading's own dumps give the inodes and figures, where they can be seen.
    EndTap();
    if ((processes || figures) && m_kernel == Kernel::Own && tapDumps) {
        // One round and one time for the whole reading: a socket its dumps gave
        // is not taken again from a dump of its own.
        NextDumpRound();
        m_tapUs = clockUs ? clockUs() : MonotonicUs();
        m_tap.figures = figures;
        m_tapping = tapDumps(&m_tap);
    }
    // The first reading asks for the owner of every socket it finds: looked up in
    // the cycle, /proc is read while the table is.
    if (!processes || m_worker || m_scanAhead.joinable() || !Reader())
        return;
    if (!m_owners)
        m_owners = std::make_unique<SocketOwners>(ownerSetup);
    if (m_owners->Scans() != 0)
        return;
    try {
        m_scanAhead = std::thread([owners = m_owners.get()] { owners->ScanAhead(); });
    } catch (const std::system_error&) {
        // No thread to be had: the lookups scan after the reading, as later ones do.
    }
}

void ConnExtras::BeginSweep()
{
    m_swept.clear();
    m_sweeping = true;
    m_resets.Invalidate(); // the reading has changed the live records
}

void ConnExtras::Swept(const CConnItem& item)
{
    if (m_watch)
        m_swept.insert(item.Key());
}

void ConnExtras::SetOwnerDelivery(std::function<void(std::function<void()>)> post)
{
    m_worker.reset();
    m_post = std::move(post);
    if (!m_post)
        return;
    m_worker = std::make_unique<SocketOwnerWorker>(
        [this](std::vector<OwnerAnswer>&& answers) {
            auto shared = std::make_shared<std::vector<OwnerAnswer>>(std::move(answers));
            m_post([this, shared] { ApplyOwners(*shared); });
        },
        ownerSetup);
}

void ConnExtras::Query(std::vector<OwnerQuery>& queries, const CConnItem& item)
{
    OwnerQuery q;
    q.inode = item.extra.Get().inode;
    q.uid = item.extra.Get().uid;
    q.key = item.Key();
    queries.push_back(q);
}

void ConnExtras::RunLookups(std::vector<OwnerQuery>&& queries)
{
    JoinScanAhead(); // the reading and its dump ran beside it
    if (queries.empty()) {
        if (m_owners)
            m_owners->EndScanAhead();
        return;
    }
    if (m_worker) {
        m_worker->Post(std::move(queries));
        return;
    }
    if (!m_owners)
        m_owners = std::make_unique<SocketOwners>(ownerSetup);
    m_owners->Lookup(queries, m_answers, MonotonicMs());
    ApplyOwners(m_answers);
}

void ConnExtras::ApplyOwners(const std::vector<OwnerAnswer>& answers)
{
    CConnList& list = m_list;
    for (const OwnerAnswer& a : answers) {
        if (a.state == OwnerState::Unknown)
            continue; // asked again after the next reading
        const OwnerQuery& q = a.query;
        CConnItem* item = list.FindLiveRecord(q.key);
        if (!item || item->extra.Get().inode != a.query.inode)
            continue; // the socket went, or another took its place
        SocketExtra& e = item->extra.Make();
        if (e.owner == a.state && e.pid == a.pid && e.program == a.program && e.container == a.container)
            continue;
        e.owner = a.state;
        e.pid = a.pid;
        e.program = a.program;
        e.container = a.container;
        m_notices.OwnerChanged(*item);
    }
}

void ConnExtras::AfterReading()
{
    if (m_tapping && tapDumps)
        tapDumps(nullptr); // the reading is done; what it dumped is kept until used
    if ((!processes && !figures) || !Reader()) {
        EndTap();
        RunLookups({}); // ends a scan ahead
        return;
    }
    // The dump runs for the figures, or for sockets not dumped yet (new rows);
    // the owners of rows already known are checked from their inodes alone.
    bool dump = figures;
    std::vector<OwnerQuery> queries;
    for (auto it = m_list.Items().begin(); !dump && it != m_list.Items().end(); ++it) {
        if (!it->seen || it->mark == MARK_DELETED)
            continue;
        dump = !it->extra.Get().dumped;
        // Asked before, but the answer had to wait for the next allowed scan.
        if (processes && it->extra.Get().dumped && it->extra.Get().owner == OwnerState::Unknown && Wanted(*it))
            Query(queries, *it);
    }
    if (dump) {
        queries.clear(); // the dump asks for every owner wanted and not known
        Dump(queries);
    }
    EndTap();
    if (processes && visibleRecords) {
        std::vector<const CConnItem*> shown;
        visibleRecords(shown);
        for (const CConnItem* item : shown) {
            const SocketExtra& e = item->extra.Get();
            // A row asked for above is not asked twice.
            if (e.dumped && (e.owner == OwnerState::Found || (e.owner == OwnerState::Unknown && !Wanted(*item))))
                Query(queries, *item);
        }
    }
    if (processes)
        RunLookups(std::move(queries));
}

void ConnExtras::LookUpShown(bool everyRow)
{
    if (!processes || !visibleRecords || m_kernel == Kernel::None)
        return;
    const auto unknown = [](const CConnItem& item) {
        return item.seen && item.mark != MARK_DELETED && item.extra.Get().dumped &&
               item.extra.Get().owner == OwnerState::Unknown;
    };
    std::vector<OwnerQuery> queries;
    if (everyRow) {
        for (const CConnItem& item : m_list.Items())
            if (unknown(item))
                Query(queries, item);
    } else {
        std::vector<const CConnItem*> shown;
        visibleRecords(shown);
        for (const CConnItem* item : shown)
            if (unknown(*item))
                Query(queries, *item);
    }
    RunLookups(std::move(queries));
}

void ConnExtras::Dump(std::vector<OwnerQuery>& queries)
{
    SocketDiagReader* reader = Reader();
    if (!reader)
        return;
    const ViewOptions& o = m_options;
    CConnList& list = m_list;
    // A family is dumped only when the table holds its sockets.
    bool held[2] = {false, false};
    for (const CConnItem& item : list.Items())
        if (item.seen && item.mark != MARK_DELETED) {
            held[item.v6] = true;
            if (held[0] && held[1])
                break;
        }
    // The reading's dumps were its round; any other dump is one of its own.
    if (!m_tapping)
        NextDumpRound();
    const uint64_t nowUs = m_tapping ? m_tapUs : clockUs ? clockUs() : MonotonicUs();
    // Each socket of the dump goes straight into its record, found through the
    // list's own index: a dump of 40 000 sockets is never held whole.
    const auto take = [&](const DiagSocket& s) { Take(s, list.FindLiveRecord(s.key), nowUs, false); };
    // A table the reading dumped whole with what is wanted is not dumped again:
    // its sockets are in their records but for the new ones, kept till now.
    const auto dumpTable = [&](int family, int protocol) {
        const int table = TappedTable(family, protocol);
        if (m_tapping && m_tappedWhole[table] && (protocol == IPPROTO_UDP || m_tap.figures == figures)) {
            TakeBatch(m_tapped[table].data(), m_tapped[table].size(), nowUs, false, nullptr);
            return;
        }
        reader->Dump(protocol, figures && protocol == IPPROTO_TCP, take, family);
    };
    for (const int family : {AF_INET, AF_INET6}) {
        if (family == AF_INET ? !o.IPv4 || !held[0] : !o.IPv6 || !held[1])
            continue;
        if (o.TCP)
            dumpTable(family, IPPROTO_TCP);
        if (o.UDP && processes)
            dumpTable(family, IPPROTO_UDP);
    }
    if (!processes)
        return;
    for (const CConnItem& item : list.Items()) {
        if (!item.seen || item.mark == MARK_DELETED)
            continue;
        const SocketExtra& e = item.extra.Get();
        if (e.dumpRound == m_dumpRound && e.owner == OwnerState::Unknown && Wanted(item))
            Query(queries, item);
    }
}

void ConnExtras::ReadFigures()
{
    if (!figures)
        return;
    std::vector<OwnerQuery> queries; // owners were asked for after the reading
    Dump(queries);
}

bool ConnExtras::CurrentFigures(const CConnItem& item, TcpFigures& out)
{
    if (!item.IsTcp() || item.mark == MARK_DELETED)
        return false;
    SocketDiagReader* reader = Reader();
    DiagSocket found;
    if (!reader || !reader->Lookup(item.Key(), found) || !found.figures.known)
        return false;
    // The rates stay those between the last two readings.
    const TcpFigures& read = item.extra.Get().Figures();
    out = found.figures;
    out.rateKnown = read.rateKnown;
    out.sendRate = read.sendRate;
    out.receiveRate = read.receiveRate;
    out.readUs = read.readUs;
    return true;
}

} // namespace kv
