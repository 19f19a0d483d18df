#pragma once
// Reverse names for IPv4 addresses: a queue of addresses to look up, one lookup
// outstanding at a time (or a few, for a caller that waits for them all), and a
// first-in first-out cache of the last 100 names.
#include "common/hostlookup.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace kv {

class NameResolver {
public:
    static constexpr size_t kCacheSize = 100;

    // Completions are delivered to window as message number `message`. With
    // autoStart, an address queued into an empty queue starts at once; otherwise
    // lookups wait for Issue(). With parallel above 1, that many lookups from the
    // head of the queue run at once.
    NameResolver(QObject* window, int message, bool autoStart, HostLookupService& service, size_t parallel = 1);
    ~NameResolver(); // cancels the outstanding lookup before its buffer goes
    NameResolver(const NameResolver&) = delete;
    NameResolver& operator=(const NameResolver&) = delete;

    // True with name filled in when address is cached; else false, after queuing
    // the address unless it is already queued.
    bool Lookup(uint32_t address, std::string& name);

    // Starts (or cancels and restarts) the lookup at the head of the queue; with
    // several at once, starts those of the first ones that are not running.
    void Issue();

    // Called by the owner with wParam and lParam of a completion message. True when
    // a name was found; address, name and error are out-values. An unknown handle
    // gives error 0 and false.
    bool Complete(uintptr_t handle, intptr_t info, uint32_t& address, std::string& name, int& error);

    size_t PendingCount() const;
    size_t CacheCount() const;

private:
    struct PendingLookup {
        uintptr_t handle = 0;  // 0 until started
        uint32_t address = 0;  // network order
        std::unique_ptr<std::string> buffer; // from the start on: the service writes the official name here
    };
    // The addresses in the queue, so Lookup stays O(1) with thousands queued: one
    // flat table of address + 1 (0: empty), with linear probing.
    class AddressSet {
    public:
        bool Contains(uint32_t address) const;
        void Insert(uint32_t address); // not present
        void Erase(uint32_t address);

    private:
        static size_t Hash(uint32_t address);
        void Grow();
        std::vector<uint64_t> m_slots;
        size_t m_size = 0;
    };
    struct CachedName {
        uint32_t address;
        std::string name;
    };
    void Queue(uint32_t address);
    void Remove(std::deque<PendingLookup>::iterator it);
    void AddToCache(uint32_t address, const std::string& name);

    QObject* m_window;
    int m_message;
    bool m_autoStart;
    size_t m_parallel;
    HostLookupService& m_service;
    std::deque<PendingLookup> m_queue; // a buffer stays where it is while the service holds it
    AddressSet m_queued;
    std::deque<CachedName> m_cache;
};

} // namespace kv
