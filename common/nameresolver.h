#pragma once
// Reverse names for IPv4 and IPv6 addresses: a queue of addresses to look up, one lookup
// outstanding at a time (or a few, for a caller that waits for them all), and a
// first-in first-out cache of the last 100 names.
#include "common/hostlookup.h"

#include <cstdint>
#include <deque>
#include <unordered_set>
#include <string>
#include <vector>

namespace kv {

class NameResolver {
public:
    static constexpr size_t kCacheSize = 100;

    // Each finished lookup is cached (when it found a name), taken off the queue,
    // the next one started, and then handed to onAnswer on context's thread. With
    // autoStart, an address queued into an empty queue starts at once; otherwise
    // lookups wait for Issue(). With parallel above 1, that many lookups from the
    // head of the queue run at once. An address the service answers at once (the
    // hosts file lists it) waits behind no other lookup: it starts with Issue, or as
    // soon as it is queued when lookups may run (autoStart, or some are running).
    NameResolver(QObject* context, HostAnswerHandler onAnswer, bool autoStart, HostLookupService& service,
                 size_t parallel = 1);
    ~NameResolver(); // cancels the outstanding lookups: no answer comes after it
    NameResolver(const NameResolver&) = delete;
    NameResolver& operator=(const NameResolver&) = delete;

    // True with name filled in when address (of either family) is cached; else
    // false, after queuing the address unless it is already queued.
    bool Lookup(const HostAddress& address, std::string& name);

    // Starts (or cancels and restarts) the lookup at the head of the queue; with
    // several at once, starts those of the first ones that are not running.
    void Issue();

    size_t PendingCount() const;
    size_t CacheCount() const;

private:
    struct PendingLookup {
        uintptr_t handle = 0; // 0 until started
        HostAddress address;
    };
    // The addresses in the queue, so Lookup stays O(1) with thousands queued. IPv4
    // addresses, the bulk of a large table, sit in one flat table of address + 1 (0:
    // empty) with linear probing, a third of the memory whole addresses would take;
    // the few IPv6 ones in a hash set beside it.
    class AddressSet {
    public:
        bool Contains(const HostAddress& address) const;
        void Insert(const HostAddress& address); // not present
        void Erase(const HostAddress& address);

    private:
        static size_t Hash(uint32_t address);
        void Grow();
        void InsertV4(uint32_t address);
        std::vector<uint64_t> m_slots;
        size_t m_size = 0;
        std::unordered_set<HostAddress> m_v6;
    };
    struct CachedName {
        HostAddress address;
        std::string name;
    };
    void Queue(const PendingLookup& lookup);
    // Starts the queued lookups the service answers at once.
    void StartAtOnce();
    // Starts the lookups not started yet among the first of lookups; one that cannot
    // start is dropped.
    void StartUnstarted(std::deque<PendingLookup>& lookups, size_t first);
    bool Running() const;
    void Unqueue(const PendingLookup& lookup);
    uintptr_t Start(const PendingLookup& lookup);
    void Complete(uintptr_t handle, const HostAnswer& answer);
    // The answer handed on for a lookup, cached when it found a name.
    HostAnswer Answered(const PendingLookup& lookup, const HostAnswer& answer);
    void Deliver(const HostAnswer& result);
    void Remove(std::deque<PendingLookup>::iterator it);
    void AddToCache(const HostAnswer& answer);

    QObject* m_context;
    HostAnswerHandler m_onAnswer;
    bool m_autoStart;
    size_t m_parallel;
    HostLookupService& m_service;
    std::deque<PendingLookup> m_queue;
    std::deque<PendingLookup> m_atOnce; // answered without the network: beside the queue
    AddressSet m_queued;
    std::deque<CachedName> m_cache;
};

} // namespace kv
