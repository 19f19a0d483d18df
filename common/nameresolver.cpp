/*
 * Looks up names for addresses and hands each answer to a handler, with a small cache in front.
 * Lookup answers from the cache or passes the address to Queue, which puts it in m_atOnce or
 * m_queue by what the service says of it. Issue and StartAtOnce start the lookups; an answer
 * enters through Complete, which caches a found name, takes the entry off its deque and calls
 * Deliver last. m_queued mirrors the addresses of both deques, so an entry added to or dropped
 * from either must be matched there.
 */
#include "common/nameresolver.h"

#include "common/linearprobe.h"

#include <algorithm>
#include <memory>

namespace kv {

size_t NameResolver::AddressSet::Hash(uint32_t address)
{
    // The multiplication spreads the address over the upper bits and the shift folds them down,
    // because callers keep only the low bits through their mask.
    const uint64_t h = uint64_t(address) * 0x9E3779B97F4A7C15ull;
    return size_t(h ^ (h >> 29));
}

bool NameResolver::AddressSet::Contains(const HostAddress& address) const
{
    if (address.IsV6())
        return m_v6.count(address) != 0;
    if (m_slots.empty())
        return false;
    const size_t mask = m_slots.size() - 1;
    const uint64_t key = uint64_t(address.V4()) + 1;
    for (size_t i = Hash(address.V4()) & mask; m_slots[i] != 0; i = (i + 1) & mask)
        if (m_slots[i] == key)
            return true;
    return false;
}

void NameResolver::AddressSet::Grow()
{
    std::vector<uint64_t> old;
    old.swap(m_slots);
    m_slots.assign(old.empty() ? 64 : old.size() * 2, 0);
    // InsertV4 counts the entries again as it places them; each needs a new slot, since the mask
    // has changed.
    m_size = 0;
    for (uint64_t key : old)
        if (key != 0)
            InsertV4(uint32_t(key - 1));
}

void NameResolver::AddressSet::Insert(const HostAddress& address)
{
    if (address.IsV6())
        m_v6.insert(address);
    else
        InsertV4(address.V4());
}

void NameResolver::AddressSet::InsertV4(uint32_t address)
{
    // Grows before the table would be more than half full: with 64 slots the 33rd insertion (33 *
    // 2 = 66) doubles it to 128. The free slots this leaves are what ends the probe loops here, in
    // Contains and in Erase.
    if ((m_size + 1) * 2 > m_slots.size())
        Grow();
    const size_t mask = m_slots.size() - 1;
    size_t i = Hash(address) & mask;
    while (m_slots[i] != 0)
        i = (i + 1) & mask;
    m_slots[i] = uint64_t(address) + 1;
    ++m_size;
}

void NameResolver::AddressSet::Erase(const HostAddress& address)
{
    if (address.IsV6()) {
        m_v6.erase(address);
        return;
    }
    if (m_slots.empty())
        return;
    const size_t mask = m_slots.size() - 1;
    const uint64_t key = uint64_t(address.V4()) + 1;
    size_t i = Hash(address.V4()) & mask;
    for (;; i = (i + 1) & mask) {
        if (m_slots[i] == 0)
            return;
        if (m_slots[i] == key)
            break;
    }
    EraseShiftingBack(
        m_slots, i, [](uint64_t slot) { return slot == 0; },
        [](uint64_t slot, size_t m) { return Hash(uint32_t(slot - 1)) & m; }, uint64_t(0));
    --m_size;
    if (m_size == 0) { // a drained queue gives its table back
        m_slots.clear();
        m_slots.shrink_to_fit();
    }
}

NameResolver::NameResolver(QObject* context, HostAnswerHandler onAnswer, bool autoStart, HostLookupService& service,
                           size_t parallel)
    : m_context(context), m_onAnswer(std::move(onAnswer)), m_autoStart(autoStart),
      m_parallel(parallel < 1 ? 1 : parallel), m_service(service)
{
}

// The answer callbacks hold a bare this, so no lookup may outlive the resolver.
NameResolver::~NameResolver()
{
    for (const auto* queue : {&m_queue, &m_atOnce})
        for (const PendingLookup& p : *queue)
            if (p.handle != 0)
                m_service.Cancel(p.handle);
}

bool NameResolver::Lookup(const HostAddress& address, std::string& name)
{
    for (auto it = m_cache.rbegin(); it != m_cache.rend(); ++it)
        if (it->address == address) {
            name = it->name;
            return true;
        }
    // A failed lookup is neither cached nor kept in m_queued, so asking for its address again
    // queues it again.
    if (!m_queued.Contains(address))
        Queue(PendingLookup{0, address});
    return false;
}

void NameResolver::Unqueue(const PendingLookup& lookup) { m_queued.Erase(lookup.address); }

void NameResolver::Queue(const PendingLookup& lookup)
{
    // Entered before anything starts, because a lookup that cannot start is taken out of m_queued
    // again during this call.
    m_queued.Insert(lookup.address);
    if (m_service.AnswersAtOnce(lookup.address)) {
        const bool start = m_autoStart || Running();
        m_atOnce.push_back(lookup);
        if (start)
            StartAtOnce();
        return;
    }
    m_queue.push_back(lookup);
    // The size counts the entry just added. With m_parallel 1, only an address queued into an
    // empty queue gets here; for a second one, Issue would cancel and restart the running head.
    if (m_autoStart && m_queue.size() <= m_parallel)
        Issue();
}

bool NameResolver::Running() const
{
    for (const auto* queue : {&m_queue, &m_atOnce})
        for (const PendingLookup& p : *queue)
            if (p.handle != 0)
                return true;
    return false;
}

void NameResolver::StartAtOnce() { StartUnstarted(m_atOnce, m_atOnce.size()); }

// position counts only entries that stay, so the next one takes the place of a dropped one: with
// first 2, A running and B failing to start, C is started too.
void NameResolver::StartUnstarted(std::deque<PendingLookup>& lookups, size_t first)
{
    size_t position = 0;
    for (auto it = lookups.begin(); it != lookups.end() && position < first;) {
        if (it->handle == 0) {
            it->handle = Start(*it);
            if (it->handle == 0) {
                // Could not start: dropped without an answer; the rest goes on.
                Unqueue(*it);
                it = lookups.erase(it);
                continue;
            }
        }
        ++it;
        ++position;
    }
}

uintptr_t NameResolver::Start(const PendingLookup& lookup)
{
    // The handle is known only once Start returns; the answer comes later, from the
    // event loop, so the slot is filled in before it can be read.
    auto handle = std::make_shared<uintptr_t>(0);
    // The callback shares the handle with this function; were it called while the handle is still
    // 0, Complete would ignore the answer.
    auto onAnswer = [this, handle](const HostAnswer& answer) { Complete(*handle, answer); };
    *handle = m_service.Start(m_context, lookup.address, onAnswer);
    return *handle;
}

void NameResolver::Issue()
{
    StartAtOnce();
    if (m_parallel > 1) {
        StartUnstarted(m_queue, m_parallel);
        return;
    }
    while (!m_queue.empty()) {
        PendingLookup& head = m_queue.front();
        if (head.handle != 0)
            m_service.Cancel(head.handle);
        head.handle = Start(head);
        if (head.handle != 0)
            return;
        // Could not start: dropped without an answer; the rest of the queue goes on.
        Unqueue(head);
        m_queue.pop_front();
    }
}

void NameResolver::Complete(uintptr_t handle, const HostAnswer& answer)
{
    if (handle == 0)
        return;
    for (auto at = m_atOnce.begin(); at != m_atOnce.end(); ++at) {
        if (at->handle != handle)
            continue;
        // Built before the erase, which destroys the entry that holds the address.
        const HostAnswer result = Answered(*at, answer);
        Unqueue(*at);
        m_atOnce.erase(at);
        Deliver(result);
        return;
    }
    // Only the first entries of the queue run; a cancelled lookup never answers, so
    // an answer whose lookup is not among them is dropped.
    auto it = m_queue.begin();
    for (size_t position = 0; it != m_queue.end() && position < m_parallel; ++it, ++position)
        if (it->handle != 0 && it->handle == handle)
            break;
    // The loop may also stop at the first entry past the running ones without having compared it,
    // so the handle is checked again.
    if (it == m_queue.end() || it->handle != handle || handle == 0)
        return;
    const HostAnswer result = Answered(*it, answer);
    Remove(it);
    Deliver(result);
}

HostAnswer NameResolver::Answered(const PendingLookup& lookup, const HostAnswer& answer)
{
    HostAnswer result{lookup.address, answer.error == 0 ? answer.name : std::string(), answer.error};
    if (result.error == 0)
        AddToCache(result);
    return result;
}

void NameResolver::Deliver(const HostAnswer& result)
{
    // Last: the handler may destroy this resolver.
    const HostAnswerHandler onAnswer = m_onAnswer;
    // Called through the local copy, so the function object survives when the handler destroys the
    // resolver and m_onAnswer with it.
    if (onAnswer)
        onAnswer(result);
}

// Unqueue reads the address through the iterator and so comes before the erase. Issue then starts
// the next lookup whatever m_autoStart says, so a queue once started drains itself.
void NameResolver::Remove(std::deque<PendingLookup>::iterator it)
{
    Unqueue(*it);
    m_queue.erase(it);
    if (!m_queue.empty())
        Issue();
}

void NameResolver::AddToCache(const HostAnswer& answer)
{
    m_cache.push_back(CachedName{answer.address, answer.name});
    while (m_cache.size() > kCacheSize)
        m_cache.pop_front();
}

size_t NameResolver::PendingCount() const { return m_queue.size() + m_atOnce.size(); }

size_t NameResolver::CacheCount() const { return m_cache.size(); }

} // namespace kv
