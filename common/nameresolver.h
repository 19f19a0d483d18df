#pragma once
// Reverse names for IPv4 and IPv6 addresses: a queue of addresses to look up, one lookup
// outstanding at a time (or a few, for a caller that waits for them all), and a
// first-in first-out cache of the last 100 names.
#include "common/hostlookup.h"

#include <cstdint>
#include <deque>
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
    // head of the queue run at once.
    NameResolver(QObject* context, HostAnswerHandler onAnswer, bool autoStart, HostLookupService& service,
                 size_t parallel = 1);
    ~NameResolver(); // cancels the outstanding lookups: no answer comes after it
    NameResolver(const NameResolver&) = delete;
    NameResolver& operator=(const NameResolver&) = delete;

    // True with name filled in when address is cached; else false, after queuing
    // the address unless it is already queued.
    bool Lookup(const HostAddress& address, std::string& name);

    // Starts (or cancels and restarts) the lookup at the head of the queue; with
    // several at once, starts those of the first ones that are not running.
    void Issue();

    size_t PendingCount() const;
    size_t CacheCount() const;

private:
    struct PendingLookup {
        uintptr_t handle = 0;  // 0 until started
        HostAddress address;
    };
    // The addresses in the queue, so Lookup stays O(1) with thousands queued: flat
    // tables with linear probing, one of IPv4 address + 1 (0: empty), as compact as
    // the many IPv4 rows of a large table need, and one of IPv6 addresses.
    class AddressSet {
    public:
        bool Contains(const HostAddress& address) const;
        void Insert(const HostAddress& address); // not present
        void Erase(const HostAddress& address);

    private:
        static size_t Hash(uint32_t address);
        void Grow();
        void Insert4(uint32_t address);
        std::vector<uint64_t> m_slots;
        size_t m_size = 0;
        // IPv6: a slot whose family is not AF_INET6 is empty.
        void Grow6();
        std::vector<HostAddress> m_slots6;
        size_t m_size6 = 0;
    };
    struct CachedName {
        HostAddress address;
        std::string name;
    };
    void Queue(const HostAddress& address);
    uintptr_t Start(const HostAddress& address);
    void Complete(uintptr_t handle, const HostAnswer& answer);
    void Remove(std::deque<PendingLookup>::iterator it);
    void AddToCache(const HostAddress& address, const std::string& name);

    QObject* m_context;
    HostAnswerHandler m_onAnswer;
    bool m_autoStart;
    size_t m_parallel;
    HostLookupService& m_service;
    std::deque<PendingLookup> m_queue;
    AddressSet m_queued;
    std::deque<CachedName> m_cache;
};

} // namespace kv
