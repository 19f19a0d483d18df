#include "viewer/engine/connlist.h"

namespace kv {

size_t CConnList::KeyHash::operator()(const Key& k) const noexcept
{
    // Mix the five fields; addresses and ports vary in their low bits.
    uint64_t h = (uint64_t(k.localAddr) << 32 | k.remoteAddr) * 0x9E3779B97F4A7C15ull;
    h ^= (uint64_t(k.protocol) << 40 | uint64_t(k.localPort & 0xFFFFF) << 20 | (k.remotePort & 0xFFFFF)) +
         0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
    h ^= uint64_t(k.localPort) >> 20 ^ (uint64_t(k.remotePort) >> 20) << 12;
    h *= 0xBF58476D1CE4E5B9ull;
    return size_t(h ^ (h >> 31));
}

CConnList::CConnList(const ConnClock& clock, ConnListOwner* owner) : m_clock(clock), m_owner(owner) {}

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
    m_live.emplace(key, &item);
    item.m_indexed = true;
    return item;
}

void CConnList::MergeTcp(const TcpRow& row)
{
    const Key key{uint32_t(PROTO_TCP), row.localAddr, row.localPort, row.remoteAddr, row.remotePort};
    auto it = m_live.find(key);
    if (it != m_live.end()) {
        CConnItem& item = *it->second;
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
    auto it = m_live.find(key);
    if (it != m_live.end()) {
        it->second->seen = true;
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
    m_live.erase(KeyOf(item));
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
    m_live.clear();
    m_items.clear();
}

} // namespace kv
