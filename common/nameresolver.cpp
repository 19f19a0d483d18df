#include "common/nameresolver.h"

#include <algorithm>

namespace kv {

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
    if (m_queued.count(address) == 0)
        Queue(address);
    return false;
}

void NameResolver::Queue(uint32_t address)
{
    m_queue.push_back(PendingLookup{0, address, {}});
    m_queued.insert(address);
    if (m_autoStart && m_queue.size() <= m_parallel)
        Issue();
}

void NameResolver::Issue()
{
    if (m_parallel > 1) {
        size_t position = 0;
        for (auto it = m_queue.begin(); it != m_queue.end() && position < m_parallel;) {
            if (it->handle == 0) {
                it->buffer.clear();
                it->handle = m_service.Start(m_window, m_message, it->address, &it->buffer);
                if (it->handle == 0) {
                    m_queued.erase(it->address);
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
