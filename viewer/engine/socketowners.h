#pragma once
// Which process holds a socket, found from its inode through /proc/PID/fd and
// cached by inode. A cached holder is checked with one readlink before it is
// believed (a socket handed to a child and closed by its parent moves); an inode
// not in the cache is a miss, and misses are served by one scan of the
// descriptors of the processes that may hold them, at most once per scanGapMs and
// reading at most scanBudget descriptors. A scan is never run while every
// socket asked for is known, so a steady table costs one readlink per socket asked
// for and nothing else.
#include "common/hostaddress.h"
#include "viewer/engine/containername.h"
#include "viewer/engine/socketextra.h"

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kv {

struct OwnerQuery {
    uint32_t inode = 0;
    uint32_t uid = 0;
    // Whose answer it is (the record's key), carried through unchanged.
    SocketKey key;
};

struct OwnerAnswer {
    OwnerQuery query;
    OwnerState state = OwnerState::Unknown;
    int32_t pid = 0;
    std::string program;
    std::string container; // its container or service (containername.h); empty: none
};

class SocketOwners {
public:
    struct Setup {
        std::string procRoot = "/proc";
        uint32_t self = uint32_t(-1); // the effective uid (-1: this process's)
        int privileged = -1;          // reads every process's descriptors (-1: when root)
        uint64_t scanGapMs = 1000;
        size_t scanBudget = 1u << 20;     // descriptors one scan reads at most
        ContainerNames::Setup containers; // where the container engines keep their names
    };
    SocketOwners();
    explicit SocketOwners(Setup setup);

    // Answers every query, in order. nowMs is a monotonic time in milliseconds; a
    // miss that must wait for the next allowed scan is answered Unknown.
    void Lookup(const std::vector<OwnerQuery>& queries, std::vector<OwnerAnswer>& answers, uint64_t nowMs);

    // Reads every descriptor the next Lookup may need before its queries are known
    // (the first reading's, while its table is read on another thread). That
    // Lookup answers from it without another scan, unless a socket asked for was
    // not among them (it may have been made meanwhile): then it scans as always.
    // Nothing else may use the object while it runs.
    void ScanAhead();
    // A scan ahead that no Lookup asked is let go: its holders were never checked.
    void EndScanAhead();
    bool HasScanned() const { return m_scanned; }

    size_t Scans() const { return m_scans; }
    // When the next scan is allowed (0: at once).
    uint64_t NextScanMs() const { return m_scanned ? m_lastScanMs + m_setup.scanGapMs : 0; }
    size_t CachedInodes() const { return m_holders.size(); }

private:
    struct Holder {
        uint32_t inode;
        int32_t pid;
        int32_t fd;
        uint32_t uid; // the process's
    };
    bool StillHolds(const Holder& holder, uint32_t inode) const;
    const Holder* FindHolder(uint32_t inode) const;
    // Keeps the first holder of each inode.
    void AddHolder(const Holder& holder);
    void ClearHolders();
    // Reads the descriptors of processes, those of the uids first; every socket
    // found goes into the cache. False when the budget cut it short. Without uids
    // (a scan ahead) every process readable is read in the order listed, and the
    // further holders of a socket are kept apart for its owner's choice.
    bool Scan(const std::vector<uint32_t>* uids);
    // The descriptors of one process (fdDir open on its fd directory); false when
    // the budget ran out.
    bool ScanProcess(int32_t pid, uint32_t uid, int fdDir, size_t& budget);
    // After a scan ahead: the holder each socket would have had from a scan of
    // the processes of the uids first.
    void PreferHoldersOf(const std::vector<uint32_t>& uids);
    const std::string& Program(int32_t pid);
    const std::string& Container(int32_t pid);

    Setup m_setup;
    // One per inode, in the order found: 12 bytes for each socket the last scan
    // found, indexed by an open-addressing table of their positions (+1; 0: free).
    std::vector<Holder> m_holders;
    std::vector<uint32_t> m_slots;
    std::vector<char> m_entries;  // directory entries of one getdents64 call
    std::vector<Holder> m_shared; // a scan ahead's further holders, in the order found
    bool m_ahead = false;         // the cache is a scan ahead's, not yet asked
    bool m_aheadComplete = false;
    bool m_keepShared = false; // while a scan ahead runs
    std::unordered_map<int32_t, std::string> m_programs;
    std::unordered_map<int32_t, std::string> m_containers; // by pid, read with its program
    ContainerNames m_containerNames;
    uint64_t m_lastScanMs = 0;
    bool m_scanned = false;
    bool m_lastComplete = true;
    size_t m_scans = 0;
};

// A SocketOwners on a thread of its own, so a window never waits for /proc. One
// batch at a time: a batch posted while another is queued replaces it. The queries
// a batch left Unknown (the scan gap held them back, or a scan was cut short) are
// asked once more when the next scan is allowed, unless a newer batch comes first:
// a window that reads no more tables still gets its owners.
class SocketOwnerWorker {
public:
    using Done = std::function<void(std::vector<OwnerAnswer>&& answers)>;
    // done runs on the worker's thread.
    explicit SocketOwnerWorker(Done done, SocketOwners::Setup setup = {});
    ~SocketOwnerWorker(); // waits for the batch under way, drops a queued one
    SocketOwnerWorker(const SocketOwnerWorker&) = delete;
    SocketOwnerWorker& operator=(const SocketOwnerWorker&) = delete;

    void Post(std::vector<OwnerQuery> queries);

private:
    void Run();
    Done m_done;
    SocketOwners m_owners;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<OwnerQuery> m_queued;
    bool m_hasQueued = false;
    bool m_quit = false;
    std::thread m_thread;
};

// Milliseconds of the monotonic clock.
uint64_t MonotonicMs();

} // namespace kv
