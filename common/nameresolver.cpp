#include "common/nameresolver.h"

#include <algorithm>

namespace kv {

size_t NameResolver::AddressSet::Hash(uint32_t address)
{
    const uint64_t h = uint64_t(address) * 0x9E3779B97F4A7C15ull;
    return size_t(h ^ (h >> 29));
}

bool NameResolver::AddressSet::Contains(uint32_t address) const
{
    if (m_slots.empty())
        return false;
    const size_t mask = m_slots.size() - 1;
    const uint64_t key = uint64_t(address) + 1;
    for (size_t i = Hash(address) & mask; m_slots[i] != 0; i = (i + 1) & mask)
        if (m_slots[i] == key)
            return true;
    return false;
}

void NameResolver::AddressSet::Grow()
{
    std::vector<uint64_t> old;
    old.swap(m_slots);
    m_slots.assign(old.empty() ? 64 : old.size() * 2, 0);
    m_size = 0;
    for (uint64_t key : old)
        if (key != 0)
            Insert(uint32_t(key - 1));
}

void NameResolver::AddressSet::Insert(uint32_t address)
{
    if ((m_size + 1) * 2 > m_slots.size())
        Grow();
    const size_t mask = m_slots.size() - 1;
    size_t i = Hash(address) & mask;
    while (m_slots[i] != 0)
        i = (i + 1) & mask;
    m_slots[i] = uint64_t(address) + 1;
    ++m_size;
}

void NameResolver::AddressSet::Erase(uint32_t address)
{
    if (m_slots.empty())
        return;
    const size_t mask = m_slots.size() - 1;
    const uint64_t key = uint64_t(address) + 1;
    size_t i = Hash(address) & mask;
    for (;; i = (i + 1) & mask) {
        if (m_slots[i] == 0)
            return;
        if (m_slots[i] == key)
            break;
    }
    // Shift the following entries of the probe run back, so no lookup stops early.
    for (size_t j = (i + 1) & mask; m_slots[j] != 0; j = (j + 1) & mask) {
        const size_t home = Hash(uint32_t(m_slots[j] - 1)) & mask;
        const bool movable = i <= j ? (home <= i || home > j) : (home <= i && home > j);
        if (movable) {
            m_slots[i] = m_slots[j];
            i = j;
        }
    }
    m_slots[i] = 0;
    --m_size;
    if (m_size == 0) { // a drained queue gives its table back
        m_slots.clear();
        m_slots.shrink_to_fit();
    }
}

NameResolver::NameResolver(QObject* window, int message, bool autoStart, HostLookupService& service,
                           size_t parallel)
    : m_window(window), m_message(message), m_autoStart(autoStart), m_parallel(parallel < 1 ? 1 : parallel),
      m_service(service)
{
}

NameResolver::~NameResolver()
{
    // The service writes into the entry's buffer: stop it before the buffer goes.
    for (const PendingLookup& p : m_queue)
        if (p.handle != 0)
            m_service.Cancel(p.handle);
}

bool NameResolver::Lookup(uint32_t address, std::string& name)
{
    for (auto it = m_cache.rbegin(); it != m_cache.rend(); ++it)
        if (it->address == address) {
            name = it->name;
            return true;
        }
    if (!m_queued.Contains(address))
        Queue(address);
    return false;
}

void NameResolver::Queue(uint32_t address)
{
    m_queue.push_back(PendingLookup{0, address, nullptr});
    m_queued.Insert(address);
    if (m_autoStart && m_queue.size() <= m_parallel)
        Issue();
}

void NameResolver::Issue()
{
    if (m_parallel > 1) {
        size_t position = 0;
        for (auto it = m_queue.begin(); it != m_queue.end() && position < m_parallel;) {
            if (it->handle == 0) {
                it->buffer = std::make_unique<std::string>();
                it->handle = m_service.Start(m_window, m_message, it->address, it->buffer.get());
                if (it->handle == 0) {
                    m_queued.Erase(it->address);
                    it = m_queue.erase(it);
                    continue;
                }
            }
            ++it;
            ++position;
        }
        return;
    }
    while (!m_queue.empty()) {
        PendingLookup& head = m_queue.front();
        if (head.handle != 0)
            m_service.Cancel(head.handle);
        if (head.buffer)
            head.buffer->clear();
        else
            head.buffer = std::make_unique<std::string>();
        head.handle = m_service.Start(m_window, m_message, head.address, head.buffer.get());
        if (head.handle != 0)
            return;
        // Could not start: dropped without a message; the rest of the queue goes on.
        m_queued.Erase(head.address);
        m_queue.pop_front();
    }
}

bool NameResolver::Complete(uintptr_t handle, intptr_t info, uint32_t& address, std::string& name, int& error)
{
    // Only the first entries of the queue run.
    auto it = m_queue.begin();
    for (size_t position = 0; it != m_queue.end() && position < m_parallel; ++it, ++position)
        if (it->handle != 0 && it->handle == handle)
            break;
    if (it != m_queue.end() && !(it->handle != 0 && it->handle == handle))
        it = m_queue.end();
    if (it == m_queue.end()) {
        error = 0;
        Issue();
        return false;
    }
    address = it->address;
    const int e = int((uintptr_t(info) >> 16) & 0xFFFF);
    if (e != 0) {
        error = e;
        Remove(it);
        return false;
    }
    error = 0;
    name = *it->buffer;
    AddToCache(address, name);
    Remove(it);
    return true;
}

void NameResolver::Remove(std::deque<PendingLookup>::iterator it)
{
    m_queued.Erase(it->address);
    m_queue.erase(it);
    if (!m_queue.empty())
        Issue();
}

void NameResolver::AddToCache(uint32_t address, const std::string& name)
{
    m_cache.push_back(CachedName{address, name});
    while (m_cache.size() > kCacheSize)
        m_cache.pop_front();
}

size_t NameResolver::PendingCount() const
{
    return m_queue.size();
}

size_t NameResolver::CacheCount() const
{
    return m_cache.size();
}

} // namespace kv
