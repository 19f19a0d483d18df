/*
 * Finds the process that holds a socket by reading the links in the processes' fd directories and
 * matching their inode numbers, and words the result for display. Lookup tries the holders
 * remembered from the last scan, then scans again once the gap since that scan has passed;
 * ScanAhead lets a caller scan before the queries are known. SocketOwnerWorker runs lookups on a
 * thread of its own, takes the newest batch posted and retries what stayed unknown. SocketOwners
 * takes no lock, so calls on one object must not overlap.
 */
#include "viewer/engine/socketowners.h"

#include "viewer/engine/processname.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace kv {

uint64_t MonotonicMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // 5 s and 250000000 ns give 5250.
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

void AppendOwnerText(std::string& out, const SocketExtra& e)
{
    switch (e.owner) {
    case OwnerState::Unknown: return;
    case OwnerState::Found:
        out += e.program;
        out += " (";
        out += std::to_string(e.pid);
        out += ')';
        if (!e.container.empty()) {
            out += " [";
            out += e.container;
            out += ']';
        }
        return;
    default: out += '-'; return;
    }
}

std::string OwnerReason(const SocketExtra& e)
{
    switch (e.owner) {
    case OwnerState::OtherUser: {
        // Appended piece by piece: gcc 12 warns falsely on a chain of + here.
        std::string text = "Another user's process (uid ";
        text.append(std::to_string(e.uid));
        text.append(") holds this socket");
        return text;
    }
    case OwnerState::NotFound:
        return "No process visible here holds this socket: the process ended, runs in another namespace, or may "
               "not be inspected";
    case OwnerState::NoFile: return "Only the kernel holds this socket (TIME_WAIT or a half-open connection)";
    case OwnerState::Ended: return "The socket was closed before a reading saw it";
    default: return {};
    }
}

namespace {

// "socket:[12345]" -> 12345; 0 otherwise.
uint32_t SocketInode(const char* link, ssize_t n)
{
    static const char prefix[] = "socket:[";
    const size_t p = sizeof prefix - 1;
    // The shortest link that passes has one digit, 10 bytes as in "socket:[7]". readlink writes no
    // end byte, so only n bounds the text.
    if (n < ssize_t(p) + 2 || std::memcmp(link, prefix, p) != 0 || link[n - 1] != ']')
        return 0;
    uint64_t v = 0;
    for (ssize_t i = ssize_t(p); i < n - 1; ++i) {
        if (link[i] < '0' || link[i] > '9')
            return 0;
        v = v * 10 + uint64_t(link[i] - '0');
        // Tested after each digit, so v cannot wrap: it is at most 4294967295 before the next
        // step, which makes it 42949672959 at most.
        if (v > 0xFFFFFFFFu)
            return 0;
    }
    return uint32_t(v);
}

// A directory entry's name as a number ("1234" -> 1234); -1 for any other name.
int64_t EntryNumber(const char* s)
{
    if (!*s)
        return -1;
    int64_t v = 0;
    for (; *s; ++s) {
        // Tested before multiplying: INT32_MAX / 10 is 214748364, so v can reach 2147483649 at
        // most, and the test after the loop turns what lies above 2147483647 into -1.
        if (*s < '0' || *s > '9' || v > INT32_MAX / 10)
            return -1;
        v = v * 10 + (*s - '0');
    }
    return v <= INT32_MAX ? v : -1;
}

// Entries of one directory listing call: a process with thousands of descriptors
// is listed in a few calls, without a stream of its own per directory.
constexpr size_t kListingBuffer = 128 * 1024;

// Calls take(name) for each entry of the directory open on fd, until take says
// false. A listing that fails (the process ended meanwhile) ends like a full one.
template <class Take>
void ForEachEntry(int fd, std::vector<char>& buffer, Take&& take)
{
    for (;;) {
        const ssize_t n = ::getdents64(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
            // Entries differ in length, so only the entry itself tells where the next one starts.
            at += entry->d_reclen;
            if (!take(entry->d_name))
                return;
        }
    }
}

// Multiplying spreads inodes that lie close together, and the shift brings high bits down into
// those the mask keeps. The mask must be a power of two less one.
uint32_t SlotOf(uint32_t inode, size_t mask)
{
    const uint32_t v = inode * 0x9E3779B1u;
    return uint32_t((v ^ (v >> 15)) & mask);
}

} // namespace

SocketOwners::SocketOwners() : SocketOwners(Setup()) {}

// Values left unset are taken from the running program: its effective user, and whether that is
// root.
SocketOwners::SocketOwners(Setup setup) : m_setup(std::move(setup)), m_containerNames(m_setup.containers)
{
    if (m_setup.self == uint32_t(-1))
        m_setup.self = uint32_t(::geteuid());
    if (m_setup.privileged < 0)
        m_setup.privileged = ::geteuid() == 0 ? 1 : 0;
}

// Reads the link again because a descriptor number is reused once closed: number 7 may by now be a
// file or another socket, and then the inode differs.
bool SocketOwners::StillHolds(const Holder& h, uint32_t inode) const
{
    char path[128];
    std::snprintf(path, sizeof path, "%s/%d/fd/%d", m_setup.procRoot.c_str(), h.pid, h.fd);
    char link[64];
    const ssize_t n = ::readlink(path, link, sizeof link);
    return n > 0 && SocketInode(link, n) == inode;
}

const std::string& SocketOwners::Program(int32_t pid)
{
    auto it = m_programs.find(pid);
    if (it != m_programs.end())
        return it->second;
    std::string name = ProcessName(m_setup.procRoot, pid);
    // A process without a readable name is remembered as "?", so it is not asked again until the
    // next scan empties the names.
    if (name.empty())
        name.push_back('?'); // not an assignment: gcc 12 at -O2 reports a false overlap (-Wrestrict) for one
    return m_programs.emplace(pid, std::move(name)).first->second;
}

const std::string& SocketOwners::Container(int32_t pid)
{
    auto it = m_containers.find(pid);
    if (it == m_containers.end())
        it = m_containers.emplace(pid, m_containerNames.OfProcess(m_setup.procRoot, pid)).first;
    return it->second;
}

// A slot holds a position in m_holders plus one, and 0 when free, so the slots must be zeroed
// whenever the holders go. Their number stays, which spares the next scan the growing.
void SocketOwners::ClearHolders()
{
    m_holders.clear();
    m_shared.clear();
    std::fill(m_slots.begin(), m_slots.end(), 0);
}

void SocketOwners::AddHolder(const Holder& holder)
{
    // Grown before the search, so at least half the slots stay free and a probe is sure to meet a
    // free one and end. With 1024 slots the 513th holder doubles them, as 513 * 2 is 1026.
    // Doubling from 1024 also keeps the size a power of two, as the masks need.
    if ((m_holders.size() + 1) * 2 > m_slots.size()) {
        // Twice as many slots as holders at least: short probes.
        m_slots.assign(std::max<size_t>(1024, m_slots.size() * 2), 0);
        const size_t mask = m_slots.size() - 1;
        for (size_t i = 0; i < m_holders.size(); ++i) {
            // The new mask changes where an inode belongs, so each holder is placed anew; their
            // inodes all differ, so only a free slot is looked for.
            uint32_t s = SlotOf(m_holders[i].inode, mask);
            while (m_slots[s] != 0)
                s = uint32_t((s + 1) & mask);
            m_slots[s] = uint32_t(i + 1);
        }
    }
    const size_t mask = m_slots.size() - 1;
    for (uint32_t s = SlotOf(holder.inode, mask);; s = uint32_t((s + 1) & mask)) {
        if (m_slots[s] == 0) {
            m_holders.push_back(holder);
            m_slots[s] = uint32_t(m_holders.size());
            return;
        }
        // Later holders are kept only in a scan ahead, and only those of another process than the
        // first, for PreferHoldersOf to choose from.
        if (m_holders[m_slots[s] - 1].inode == holder.inode) {
            // Held by several descriptors: the first found stays.
            if (m_keepShared && m_holders[m_slots[s] - 1].pid != holder.pid)
                m_shared.push_back(holder);
            return;
        }
    }
}

// The pointer leads into m_holders and is good only until a holder is added or the holders are
// cleared.
const SocketOwners::Holder* SocketOwners::FindHolder(uint32_t inode) const
{
    // Without holders there may be no slots either, and the mask would then be useless.
    if (m_holders.empty())
        return nullptr;
    const size_t mask = m_slots.size() - 1;
    for (uint32_t s = SlotOf(inode, mask); m_slots[s] != 0; s = uint32_t((s + 1) & mask)) {
        const Holder& h = m_holders[m_slots[s] - 1];
        if (h.inode == inode)
            return &h;
    }
    return nullptr;
}

// uids lists the owners the queries ask for, and is null in a scan ahead. The result is false when
// the process directory cannot be opened or the budget runs out; a process whose descriptors
// cannot be listed is passed over and does not make it false.
bool SocketOwners::Scan(const std::vector<uint32_t>* uids)
{
    ++m_scans;
    ClearHolders();
    // A process id may belong to another process by now, so the names and containers go with the
    // holders.
    m_programs.clear();
    m_containers.clear();
    const int proc = ::open(m_setup.procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0)
        return false;
    m_entries.resize(kListingBuffer);
    // Processes of the sockets' owners first: a socket is nearly always held by a
    // process of the user that made it. The others only when privileged and
    // something is still missing.
    struct Process {
        int32_t pid;
        uint32_t uid;
        bool ownUid; // of a wanted uid
    };
    // All processes are collected before any is scanned, because ScanProcess lists into the same
    // buffer and would overwrite the entries still to be read here.
    std::vector<Process> pids;
    ForEachEntry(proc, m_entries, [&](const char* name) {
        const int64_t pid = EntryNumber(name);
        struct stat st {};
        if (pid <= 0 || ::fstatat(proc, name, &st, 0) != 0)
            return true;
        const uint32_t uid = uint32_t(st.st_uid);
        const bool ownUid = uids ? std::find(uids->begin(), uids->end(), uid) != uids->end() : uid == m_setup.self;
        if (ownUid || m_setup.privileged) // another user's descriptors cannot be read
            pids.push_back({int32_t(pid), uid, ownUid});
        return true;
    });
    // Stable, so each group keeps its listing order. With uid 1000 wanted, processes 1 (uid 0), 50
    // (1000), 60 (0) and 70 (1000) are read as 50, 70, 1, 60, and the first holder found is the
    // one that counts.
    if (uids)
        std::stable_partition(pids.begin(), pids.end(), [](const Process& p) { return p.ownUid; });
    m_keepShared = !uids;
    // One budget for the whole scan: ScanProcess lowers it through the reference, so a process
    // with many descriptors leaves less for those after it.
    size_t budget = m_setup.scanBudget;
    bool complete = true;
    for (const Process& p : pids) {
        char path[32];
        std::snprintf(path, sizeof path, "%d/fd", p.pid);
        const int fdDir = ::openat(proc, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fdDir < 0)
            continue; // ended meanwhile
        complete = ScanProcess(p.pid, p.uid, fdDir, budget);
        ::close(fdDir);
        if (!complete)
            break;
    }
    m_keepShared = false;
    ::close(proc);
    return complete;
}

bool SocketOwners::ScanProcess(int32_t pid, uint32_t uid, int fdDir, size_t& budget)
{
    bool complete = true;
    ForEachEntry(fdDir, m_entries, [&](const char* name) {
        const int64_t fd = EntryNumber(name);
        if (fd < 0)
            return true; // "." and ".."
        // The scan is incomplete only when a descriptor is left over: a budget of 3 covers three
        // descriptors in full, and a fourth ends the scan.
        if (budget == 0) {
            complete = false;
            return false;
        }
        --budget;
        char link[64];
        const ssize_t n = ::readlinkat(fdDir, name, link, sizeof link);
        // Links to files, pipes and the like give inode 0 and add no holder, though they have used
        // budget too.
        if (n > 0)
            if (const uint32_t inode = SocketInode(link, n))
                AddHolder(Holder{inode, pid, int32_t(fd), uid});
        return true;
    });
    return complete;
}

// Call this shortly before Lookup, which takes the holders found here without reading their links
// again. The result serves one Lookup.
void SocketOwners::ScanAhead()
{
    m_aheadComplete = Scan(nullptr);
    m_ahead = true;
}

// Drops a scan ahead that no Lookup used. After a Lookup it does nothing, so the holders
// remembered for the next one stay.
void SocketOwners::EndScanAhead()
{
    if (!m_ahead)
        return;
    m_ahead = false;
    ClearHolders();
}

// A scan ahead knows no wanted uids, so a shared socket may stand under another user's process. If
// process 10 (uid 0) and then process 20 (uid 1000) hold inode 77 and 1000 is wanted, 20 takes the
// place of 10; a third holder changes nothing, as the one noted is then wanted.
void SocketOwners::PreferHoldersOf(const std::vector<uint32_t>& uids)
{
    const auto wanted = [&](const Holder& h) { return std::find(uids.begin(), uids.end(), h.uid) != uids.end(); };
    for (const Holder& other : m_shared) {
        // The first holder of a wanted uid, in the order found, is the one a scan
        // of those processes first would have found first.
        Holder* first = const_cast<Holder*>(FindHolder(other.inode));
        // Overwritten in place: both have the same inode, so the slot leading here stays right.
        if (first && !wanted(*first) && wanted(other))
            *first = other;
    }
    m_shared.clear();
}

// Gives one answer per query, in the same order. Remembered holders or a scan ahead come first,
// then a new scan for what is still missing; an answer left Unknown may be asked again later.
void SocketOwners::Lookup(const std::vector<OwnerQuery>& queries, std::vector<OwnerAnswer>& answers, uint64_t nowMs)
{
    answers.clear();
    answers.resize(queries.size());
    std::vector<size_t> misses;
    std::vector<uint32_t> uids;
    // Fresh from a scan ahead of these queries: not checked one by one.
    const bool ahead = m_ahead;
    const auto known = [&](size_t i) {
        const OwnerQuery& q = queries[i];
        const Holder* h = FindHolder(q.inode);
        // A holder from an earlier scan may have closed it, or handed it on.
        if (!h || !StillHolds(*h, q.inode))
            return false;
        answers[i].state = OwnerState::Found;
        answers[i].pid = h->pid;
        answers[i].program = Program(h->pid);
        answers[i].container = Container(h->pid);
        return true;
    };
    for (size_t i = 0; i < queries.size(); ++i) {
        const OwnerQuery& q = queries[i];
        answers[i].query = q;
        if (q.inode == 0) {
            answers[i].state = OwnerState::NoFile;
            continue;
        }
        // After a scan ahead the holders are not used yet: PreferHoldersOf must first choose among
        // shared ones, and for that it needs the uids of all the misses.
        if (!ahead && known(i))
            continue;
        // A scan could not read that user's descriptors, so the query is answered now and causes
        // none.
        if (!m_setup.privileged && q.uid != m_setup.self) {
            answers[i].state = OwnerState::OtherUser;
            continue;
        }
        misses.push_back(i);
        if (std::find(uids.begin(), uids.end(), q.uid) == uids.end())
            uids.push_back(q.uid);
    }
    if (ahead) {
        m_ahead = false;
        if (m_aheadComplete && !misses.empty()) {
            PreferHoldersOf(uids);
            // The scan ahead counts as the last scan, so later lookups wait out the gap from here.
            m_scanned = true;
            m_lastScanMs = nowMs;
            m_lastComplete = true;
            // The count is fixed first because sockets still not found are appended to the same
            // vector, and the old front part is erased afterwards. Misses 2, 5, 9 with only 5 not
            // found become 2, 5, 9, 5 and then 5.
            const size_t count = misses.size();
            for (size_t k = 0; k < count; ++k) {
                const size_t i = misses[k];
                if (const Holder* h = FindHolder(queries[i].inode)) {
                    answers[i].state = OwnerState::Found;
                    answers[i].pid = h->pid;
                    answers[i].program = Program(h->pid);
                    answers[i].container = Container(h->pid);
                } else {
                    misses.push_back(i); // perhaps made after its process was read
                }
            }
            misses.erase(misses.begin(), misses.begin() + ptrdiff_t(count));
            if (misses.empty())
                return;
            m_scanned = false; // scanned once more at once: the scan ahead may predate them
        } else {
            ClearHolders(); // not read in the order a scan for these uids reads
        }
    }
    if (misses.empty())
        return;
    if (m_scanned && nowMs - m_lastScanMs < m_setup.scanGapMs)
        return; // Unknown until the next scan is allowed
    m_lastComplete = Scan(&uids);
    m_scanned = true;
    m_lastScanMs = nowMs;
    for (size_t i : misses) {
        if (const Holder* h = FindHolder(queries[i].inode)) {
            answers[i].state = OwnerState::Found;
            answers[i].pid = h->pid;
            answers[i].program = Program(h->pid);
            answers[i].container = Container(h->pid);
        } else if (m_lastComplete) {
            // Only a complete scan can rule a holder out. After one cut short the answer stays
            // Unknown.
            answers[i].state = OwnerState::NotFound;
        }
    }
}

// done is called on the worker's thread, not on the one that posted.
SocketOwnerWorker::SocketOwnerWorker(Done done, SocketOwners::Setup setup)
    : m_done(std::move(done)), m_owners(std::move(setup)), m_thread([this] { Run(); })
{
}

// Waits for a lookup under way and its done call, so done must not wait for the thread that
// destroys the worker. A batch still queued is dropped.
SocketOwnerWorker::~SocketOwnerWorker()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_quit = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

// Replaces a batch not yet taken: of two posted during one lookup, only the second is answered.
void SocketOwnerWorker::Post(std::vector<OwnerQuery> queries)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queued = std::move(queries);
        m_hasQueued = true;
    }
    m_wake.notify_one();
}

void SocketOwnerWorker::Run()
{
    std::vector<OwnerAnswer> answers;
    std::vector<OwnerQuery> again; // asked once more when the next scan is allowed
    for (;;) {
        std::vector<OwnerQuery> batch;
        bool fresh = true; // a batch posted, not one asked once more
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Tested under the lock before waiting, so a batch posted during a lookup is not
            // missed and a chance wake-up is ignored.
            const auto posted = [this] { return m_quit || m_hasQueued; };
            if (again.empty()) {
                m_wake.wait(lock, posted);
            } else {
                // A new batch ends this wait early, and a time already past makes it 0.
                const uint64_t next = m_owners.NextScanMs();
                const uint64_t now = MonotonicMs();
                m_wake.wait_for(lock, std::chrono::milliseconds(next > now ? next - now : 0), posted);
            }
            if (m_quit)
                return;
            if (m_hasQueued) {
                batch = std::move(m_queued);
                m_queued.clear();
                m_hasQueued = false;
                // The retry is given up for the new batch; its sockets are looked up again only if
                // that batch names them.
                again.clear();
            } else {
                batch = std::move(again);
                again.clear();
                fresh = false;
            }
        }
        // Run outside the lock, so Post and the destructor's signal need not wait for a scan.
        m_owners.Lookup(batch, answers, MonotonicMs());
        // Only a posted batch is retried, and once: a scan that keeps running out of budget does
        // not repeat without end.
        if (fresh)
            for (const OwnerAnswer& a : answers)
                if (a.state == OwnerState::Unknown)
                    again.push_back(a.query);
        m_done(std::move(answers));
        answers = {};
    }
}

} // namespace kv
