#include "viewer/engine/connlist.h"

namespace kv {

size_t CConnList::KeyIndex::Hash(const Key& k)
{
    uint64_t h = (uint64_t(k.localAddr) << 32 | k.remoteAddr) ^ 0x9E3779B97F4A7C15ull;
    h ^= (uint64_t(k.localPort) << 40) ^ (uint64_t(k.remotePort) << 8) ^ k.protocol;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return size_t(h);
}

CConnItem* CConnList::KeyIndex::Find(const Key& key) const
{
    if (m_slots.empty())
        return nullptr;
    const size_t mask = m_slots.size() - 1;
    for (size_t i = Hash(key) & mask;; i = (i + 1) & mask) {
        const Slot& s = m_slots[i];
        if (!s.item)
            return nullptr;
        if (s.key == key)
            return s.item;
    }
}

void CConnList::KeyIndex::Grow()
{
    std::vector<Slot> old;
    old.swap(m_slots);
    m_slots.assign(old.empty() ? 1024 : old.size() * 2, Slot{Key{}, nullptr});
    m_size = 0;
    for (const Slot& s : old)
        if (s.item)
            Insert(s.key, s.item);
}

void CConnList::KeyIndex::Insert(const Key& key, CConnItem* item)
{
    if ((m_size + 1) * 2 > m_slots.size()) // at most half full
        Grow();
    const size_t mask = m_slots.size() - 1;
    size_t i = Hash(key) & mask;
    while (m_slots[i].item)
        i = (i + 1) & mask;
    m_slots[i] = Slot{key, item};
    ++m_size;
}

void CConnList::KeyIndex::Erase(const Key& key)
{
    if (m_slots.empty())
        return;
    const size_t mask = m_slots.size() - 1;
    size_t i = Hash(key) & mask;
    for (;; i = (i + 1) & mask) {
        if (!m_slots[i].item)
            return;
        if (m_slots[i].key == key)
            break;
    }
    // Shift the following entries of the probe run back, so no lookup stops early.
    for (size_t j = (i + 1) & mask; m_slots[j].item; j = (j + 1) & mask) {
        const size_t home = Hash(m_slots[j].key) & mask;
        const bool movable = i <= j ? (home <= i || home > j) : (home <= i && home > j);
        if (movable) {
            m_slots[i] = m_slots[j];
            i = j;
        }
    }
    m_slots[i].item = nullptr;
    --m_size;
}

void CConnList::KeyIndex::Clear()
{
    m_slots.clear();
    m_size = 0;
}

CConnList::CConnList(const ConnClock& clock, ConnListOwner* owner)
    : m_clock(clock), m_owner(owner), m_cursor(m_items.end())
{
}

CConnList::~CConnList() = default;

CConnList::Key CConnList::KeyOf(const CConnItem& item)
{
    if (!item.IsTcp())
        return Key{uint32_t(PROTO_UDP), item.localAddr, uint32_t(item.localPort), 0, 0};
    return Key{uint32_t(PROTO_TCP), item.localAddr, uint32_t(item.localPort), item.remoteAddr,
               uint32_t(item.remotePort)};
}

void CConnList::BeginSnapshot(bool refresh)
{
    m_refresh = refresh;
    for (CConnItem& item : m_items)
        item.seen = false;
    m_cursor = m_items.begin();
}

CConnItem* CConnList::FindLive(const Key& key)
{
    // A live record has a unique key, so a live record at the cursor with this key
    // is the one the index would give.
    for (int skipped = 0; m_cursor != m_items.end() && skipped < 4; ++m_cursor, ++skipped) {
        CConnItem& next = *m_cursor;
        if (!next.m_indexed)
            continue; // deleted records lie in between
        if (KeyOf(next) == key) {
            ++m_cursor;
            return &next;
        }
        break;
    }
    CConnItem* found = m_live.Find(key);
    if (found)
        m_cursor = std::next(found->m_node);
    return found;
}

CConnItem& CConnList::Append(const Key& key, int state)
{
    m_items.emplace_back();
    CConnItem& item = m_items.back();
    item.m_node = std::prev(m_items.end());
    item.protocol = int(key.protocol);
    item.localAddr = key.localAddr;
    item.localPort = int(key.localPort);
    item.remoteAddr = key.remoteAddr;
    item.remotePort = int(key.remotePort);
    item.state = state;
    item.mark = m_refresh ? MARK_NONE : MARK_NEW;
    item.markTime = m_clock.Now();
    item.seen = true;
    m_live.Insert(key, &item);
    item.m_indexed = true;
    return item;
}

void CConnList::MergeTcp(const TcpRow& row)
{
    const Key key{uint32_t(PROTO_TCP), row.localAddr, row.localPort, row.remoteAddr, row.remotePort};
    if (CConnItem* found = FindLive(key)) {
        CConnItem& item = *found;
        item.seen = true;
        if (item.state == int(row.state))
            return;
        item.mark = MARK_STATE;
        item.state = int(row.state);
        item.markTime = m_clock.Now();
        if (m_owner)
            m_owner->ItemChanged(item);
        return;
    }
    CConnItem& item = Append(key, int(row.state));
    if (m_owner)
        m_owner->ItemAdded(item);
}

void CConnList::MergeUdp(const UdpRow& row)
{
    const Key key{uint32_t(PROTO_UDP), row.localAddr, row.localPort, 0, 0};
    if (CConnItem* found = FindLive(key)) {
        found->seen = true;
        return;
    }
    CConnItem& item = Append(key, 0);
    if (m_owner)
        m_owner->ItemAdded(item);
}

void CConnList::Unindex(CConnItem& item)
{
    if (!item.m_indexed)
        return;
    m_live.Erase(KeyOf(item));
    item.m_indexed = false;
}

void CConnList::Remove(CConnItem& item)
{
    if (m_owner)
        m_owner->ItemRemoved(item);
    Unindex(item);
    m_items.erase(item.m_node);
}

void CConnList::Sweep(bool refresh)
{
    const std::time_t now = m_clock.Now();
    for (auto it = m_items.begin(); it != m_items.end();) {
        CConnItem& item = *it++; // the next record first: this one may go
        const std::time_t elapsed = now - item.markTime;
        if (item.seen) {
            if ((item.mark == MARK_NEW && elapsed > secNew) || (item.mark == MARK_STATE && elapsed > secSta)) {
                item.mark = MARK_NONE;
                if (m_owner)
                    m_owner->ItemChanged(item);
            }
        } else if (refresh) {
            Remove(item);
        } else if (item.mark != MARK_DELETED) {
            item.mark = MARK_DELETED;
            item.markTime = now;
            Unindex(item); // a deleted record never matches again
            if (m_owner)
                m_owner->ItemChanged(item);
        } else if (elapsed > secDel) {
            Remove(item);
        }
    }
}

void CConnList::OnNameResolved(uint32_t address, const char* name)
{
    for (CConnItem& item : m_items) {
        bool matched = false;
        if (!item.localResolved && item.localAddr == address) {
            if (name)
                item.localName = name;
            item.localResolved = true;
            matched = true;
        }
        if (!item.remoteResolved && item.remoteAddr == address) {
            if (name)
                item.remoteName = name;
            item.remoteResolved = true;
            matched = true;
        }
        if (matched && name && m_owner)
            m_owner->ItemNamed(item);
    }
}

void CConnList::Clear()
{
    m_live.Clear();
    m_items.clear();
    m_cursor = m_items.end();
}

} // namespace kv
