#include "common/nameresolver.h"

#include <algorithm>

namespace kv {

NameResolver::NameResolver(QObject* window, int message, bool autoStart, HostLookupService& service)
    : m_window(window), m_message(message), m_autoStart(autoStart), m_service(service)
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
    if (m_queued.count(address) == 0)
        Queue(address);
    return false;
}

void NameResolver::Queue(uint32_t address)
{
    m_queue.push_back(PendingLookup{0, address, {}});
    m_queued.insert(address);
    if (m_autoStart && m_queue.size() == 1)
        Issue();
}

void NameResolver::Issue()
{
    while (!m_queue.empty()) {
        PendingLookup& head = m_queue.front();
        if (head.handle != 0)
            m_service.Cancel(head.handle);
        head.buffer.clear();
        head.handle = m_service.Start(m_window, m_message, head.address, &head.buffer);
        if (head.handle != 0)
            return;
        // Could not start: dropped without a message; the rest of the queue goes on.
        m_queued.erase(head.address);
        m_queue.pop_front();
    }
}

bool NameResolver::Complete(uintptr_t handle, intptr_t info, uint32_t& address, std::string& name, int& error)
{
    auto it = std::find_if(m_queue.begin(), m_queue.end(),
                           [handle](const PendingLookup& p) { return p.handle != 0 && p.handle == handle; });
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
    name = it->buffer;
    AddToCache(address, name);
    Remove(it);
    return true;
}

void NameResolver::Remove(std::list<PendingLookup>::iterator it)
{
    m_queued.erase(it->address);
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
