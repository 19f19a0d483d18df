/*
 * Keeps a list of connection records in step with repeated readings of the socket table and tells
 * an optional owner about each change. A reading runs as BeginSnapshot, then MergeTcp or MergeUdp
 * for each socket, then Sweep, which ages the marks and removes what was not seen. Records sit in
 * blocks that never move, chained in order of addition, so indexes can refer to them by slot
 * number or pointer. The key index covers live records only. While addresses are kept, two more
 * indexes lead from an address to the records waiting for its name.
 */
#include "viewer/engine/connlist.h"

#include "common/linearprobe.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace kv {

// ---- key index ----------------------------------------------------------------------

size_t CConnList::KeyIndex::Hash(const SocketKey& k)
{
    uint64_t words[4];
    std::memcpy(words, k.local.address.bytes.data(), 16);
    std::memcpy(words + 2, k.remote.address.bytes.data(), 16);
    // An IPv4 key's addresses are the low words of the first and third.
    uint64_t h = (words[0] << 32 | uint32_t(words[2])) ^ 0x9E3779B97F4A7C15ull;
    // The local port takes bits 40 to 55, the remote port bits 8 to 23 and the protocol the low
    // byte, so swapping the two ports gives another value.
    h ^= (uint64_t(k.local.port) << 40) ^ (uint64_t(k.remote.port) << 8) ^ k.protocol;
    // The start above took only one 32-bit word of each address, so IPv6 keys mix in all four
    // 64-bit words. The multiplication between them makes the order of the words count.
    if (k.local.address.IsV6()) {
        for (uint64_t w : words) {
            h ^= w;
            h *= 0x9E3779B97F4A7C15ull;
            h ^= h >> 29;
        }
        h ^= 0x6;
    }
    // The tables keep only the low bits of the hash. These shifts and multiplications carry the
    // high bits, such as the local port, down into them.
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return size_t(h);
}

// The table stores no hashes, so the home place is worked out again from the record. The key
// fields of an indexed record must therefore stay as they are until it is erased.
size_t CConnList::KeyIndex::Home(uint32_t slot, size_t mask) const { return Hash(Item(slot)->Key()) & mask; }

// Linear probing over entries that hold slot + 1, with 0 for an empty place. The search ends
// because Insert keeps at least a quarter of the table empty.
CConnItem* CConnList::KeyIndex::Find(const SocketKey& key) const
{
    if (m_slots.empty())
        return nullptr;
    const size_t mask = m_slots.size() - 1;
    for (size_t i = Hash(key) & mask;; i = (i + 1) & mask) {
        const uint32_t s = m_slots[i];
        if (!s)
            return nullptr;
        if (HasKey(*Item(s), key))
            return Item(s);
    }
}

// Meant to be called twice for a key: first with slotRead false to fetch the table entry, later
// with true to read that entry and fetch its record. Only the home place is looked at, so a
// displaced record is simply not prefetched.
void CConnList::KeyIndex::Prefetch(const SocketKey& key, bool slotRead) const
{
    if (m_slots.empty())
        return;
    const uint32_t& home = m_slots[Hash(key) & (m_slots.size() - 1)];
    if (!slotRead)
        __builtin_prefetch(&home);
    else if (home)
        __builtin_prefetch(Item(home));
}

void CConnList::KeyIndex::Grow()
{
    // The old table goes before the new one is made, so that the peak holds one of
    // them: the entries are found again from the records the index points at, which
    // are read in the store's order (the old table would be read in its hash order).
    const size_t size = m_slots.empty() ? 1024 : m_slots.size() * 2;
    std::vector<uint32_t>().swap(m_slots);
    m_slots.assign(size, 0);
    const size_t mask = size - 1;
    for (const auto& block : m_store.m_blocks) {
        for (uint32_t r = 0; r < kBlockRecords; ++r) {
            const CConnItem& item = block[r];
            // Only records already flagged as indexed are entered again. The record being inserted
            // right now must not carry the flag yet, or it would end up in the table twice.
            if (!item.m_alive || !item.m_indexed)
                continue;
            size_t i = Hash(item.Key()) & mask;
            while (m_slots[i])
                i = (i + 1) & mask;
            m_slots[i] = item.m_slot + 1;
        }
    }
}

// Does not look for an equal key: the caller must have made sure that no live record has it.
void CConnList::KeyIndex::Insert(CConnItem* item)
{
    // A table of 1024 holds 768 entries; the 769th gives 769 * 4 = 3076 > 3072 and doubles it. An
    // empty table has size 0, so the first insertion creates it.
    if ((m_size + 1) * 4 > m_slots.size() * 3) // at most three quarters full
        Grow();
    const size_t mask = m_slots.size() - 1;
    size_t i = Hash(item->Key()) & mask;
    while (m_slots[i])
        i = (i + 1) & mask;
    m_slots[i] = item->m_slot + 1;
    ++m_size;
}

// Looks for the record's own slot number along the probe path of its key, so it must run while the
// key fields are still intact. A record that is not in the table is ignored.
void CConnList::KeyIndex::Erase(CConnItem* item)
{
    if (m_slots.empty())
        return;
    const size_t mask = m_slots.size() - 1;
    size_t i = Hash(item->Key()) & mask;
    for (;; i = (i + 1) & mask) {
        if (!m_slots[i])
            return;
        if (m_slots[i] == item->m_slot + 1)
            break;
    }
    // Later entries of the run move back into the gap. Simply zeroing the place would make Find
    // stop there and miss entries that had been pushed past it.
    EraseShiftingBack(
        m_slots, i, [](uint32_t slot) { return slot == 0; }, [this](uint32_t slot, size_t m) { return Home(slot, m); },
        uint32_t(0));
    --m_size;
}

void CConnList::KeyIndex::Clear()
{
    m_slots.clear();
    m_slots.shrink_to_fit();
    m_size = 0;
}

// ---- record storage -----------------------------------------------------------------

CConnItem& CConnList::NewSlot()
{
    // A new block is chained from its last record to its first, so the lowest slot is handed out
    // first. When m_blocks grows only the block pointers move, so pointers to records stay valid.
    if (!m_free) {
        auto block = std::make_unique<CConnItem[]>(kBlockRecords);
        const uint32_t first = uint32_t(m_blocks.size()) * kBlockRecords;
        for (uint32_t i = kBlockRecords; i-- > 0;) {
            block[i].m_slot = first + i;
            block[i].m_next = Link(m_free);
            m_free = &block[i];
        }
        m_blocks.push_back(std::move(block));
    }
    CConnItem& item = *m_free;
    m_free = Next(item);
    // m_next serves both the free chain and the list, so the free link must go before the record
    // is used.
    item.m_next = 0;
    return item;
}

void CConnList::FreeSlot(CConnItem& item)
{
    // The assignment below resets every field, the slot number included, but that number belongs
    // to the place and must survive.
    const uint32_t slot = item.m_slot;
    item = CConnItem(); // names released, not alive
    item.m_slot = slot;
    item.m_next = Link(m_free);
    m_free = &item;
}

// ---- addresses ----------------------------------------------------------------------

namespace {

size_t HashAddress(uint32_t address)
{
    uint64_t h = uint64_t(address) * 0x9E3779B97F4A7C15ull;
    return size_t(h ^ (h >> 29));
}

size_t HashAddress(const Ipv6Bytes& address)
{
    uint64_t words[2];
    std::memcpy(words, address.data(), 16);
    uint64_t h = (words[0] ^ (words[1] * 0xC4CEB9FE1A85EC53ull)) * 0x9E3779B97F4A7C15ull;
    return size_t(h ^ (h >> 29));
}

// A side of a record that waits for this address's name.
bool Waits(const CConnItem& r, uint32_t address)
{
    // An IPv6 record has 0 in both IPv4 fields, so without the family test it would match the
    // address 0.0.0.0.
    return !r.v6 && ((!r.localResolved && r.localAddr == address) || (!r.remoteResolved && r.remoteAddr == address));
}

bool Waits(const CConnItem& r, const Ipv6Bytes& address)
{
    // The family test comes first for the same reason: an IPv4 record reports all-zero IPv6
    // addresses and would match "::".
    return r.v6 &&
           ((!r.localResolved && r.LocalAddr6() == address) || (!r.remoteResolved && r.RemoteAddr6() == address));
}

} // namespace

template <class A>
size_t CConnList::AddressIndex<A>::Hash(const A& address)
{
    return HashAddress(address);
}

template <class A>
const typename CConnList::AddressIndex<A>::Slot* CConnList::AddressIndex<A>::Find(const A& address) const
{
    if (m_slots.empty())
        return nullptr;
    const size_t mask = m_slots.size() - 1;
    for (size_t i = Hash(address) & mask;; i = (i + 1) & mask) {
        const Slot& s = m_slots[i];
        // An empty place is told by its holder count, not by its address, since the zero address
        // is a valid key here: UDP records have it as their remote side.
        if (s.holders == 0)
            return nullptr;
        if (s.address == address)
            return &s;
    }
}

template <class A>
void CConnList::AddressIndex<A>::Grow()
{
    std::vector<Slot> old;
    old.swap(m_slots);
    m_slots.assign(old.empty() ? 256 : old.size() * 2, Empty());
    const size_t mask = m_slots.size() - 1;
    for (const Slot& s : old) {
        if (s.holders == 0)
            continue;
        size_t i = Hash(s.address) & mask;
        while (m_slots[i].holders != 0)
            i = (i + 1) & mask;
        // The copy takes over the pointer to the overflow entries, so the old table is dropped
        // without deleting them.
        m_slots[i] = s;
    }
}

// Counts one more holder of the address and, unless the slot is in walk mode, notes the record as
// waiting for the name. Calls must pair with Drop, because the count decides when the slot goes.
template <class A>
void CConnList::AddressIndex<A>::Add(const A& address, CConnItem* item)
{
    Slot* slot = Find(address);
    if (!slot) {
        if ((m_size + 1) * 4 > m_slots.size() * 3) // at most three quarters full
            Grow();
        const size_t mask = m_slots.size() - 1;
        size_t i = Hash(address) & mask;
        while (m_slots[i].holders != 0)
            i = (i + 1) & mask;
        slot = &m_slots[i];
        *slot = Empty();
        slot->address = address;
        ++m_size;
    }
    ++slot->holders;
    if (slot->walk)
        return;
    // With 400 rows, the 100th holder reaches the quarter (100 * 4 >= 400), provided that 100 is
    // also at least kWalkFrom.
    if (slot->holders >= kWalkFrom && size_t(slot->holders) * 4 >= m_store.Count()) {
        // Held by a quarter of the rows or more: its answer walks the list, which
        // costs about what its entries would, without their 4 bytes a row.
        delete slot->more;
        slot->more = nullptr;
        slot->first = slot->second = nullptr;
        slot->walk = 1;
        return;
    }
    // Two entries fit in the slot itself without an allocation. Once the overflow vector has
    // entries, new ones go there even if an inline place has become free.
    const bool noMore = !slot->more || slot->more->empty();
    if (!slot->first && !slot->second && noMore) {
        slot->first = item;
        return;
    }
    if (!slot->second && noMore) {
        slot->second = item;
        return;
    }
    if (!slot->more)
        slot->more = new std::vector<uint32_t>;
    slot->more->push_back(item->m_slot);
}

template <class A>
void CConnList::AddressIndex<A>::Erase(Slot* slot)
{
    // The overflow vector must go first, as the shift overwrites this slot. The shift may also
    // move other slots, so no slot pointer may be kept across this call.
    delete slot->more;
    EraseShiftingBack(
        m_slots, size_t(slot - m_slots.data()), [](const Slot& s) { return s.holders == 0; },
        [](const Slot& s, size_t mask) { return Hash(s.address) & mask; }, Empty());
    --m_size;
}

// Takes one holder away; with the last one the slot goes, and its remembered answer too. The
// removed record's entry may stay behind until the cleaning below, which expects that record to be
// freed already.
template <class A>
void CConnList::AddressIndex<A>::Drop(const A& address)
{
    Slot* slot = Find(address);
    if (!slot)
        return;
    if (--slot->holders == 0) {
        Erase(slot);
        return;
    }
    if (slot->walk)
        return;
    const size_t entries = (slot->first ? 1 : 0) + (slot->second ? 1 : 0) + (slot->more ? slot->more->size() : 0);
    // Stale entries are tolerated up to a bound, so the cleaning is not run on every removal. With
    // 10 holders it starts at the 37th entry (2 * 10 + 16 = 36).
    if (entries <= 2 * size_t(slot->holders) + 16)
        return;
    // Keep the entries of records that still wait for this address's name.
    auto waits = [&address](const CConnItem* r) { return r->m_alive && Waits(*r, address); };
    if (slot->first && !waits(slot->first))
        slot->first = nullptr;
    if (slot->second && !waits(slot->second))
        slot->second = nullptr;
    // The vector exists here: more than 16 entries were counted and at most two of them are
    // inline.
    std::vector<uint32_t>& more = *slot->more;
    size_t out = 0;
    for (uint32_t r : more)
        if (waits(m_store.SlotItem(r)))
            more[out++] = r;
    more.resize(out);
    more.shrink_to_fit();
}

// Hands over the slots of the records that may wait for this address and empties the entries;
// holders and answer stay. True means no entries were kept and the caller must walk the whole
// list. An unknown address gives false and an empty result.
template <class A>
bool CConnList::AddressIndex<A>::Take(const A& address, std::vector<uint32_t>& out)
{
    std::vector<uint32_t>().swap(out);
    Slot* slot = Find(address);
    if (!slot)
        return false;
    if (slot->walk) {
        slot->walk = 0; // every record that waits is answered now: entries again from here
        return true;
    }
    if (slot->more)
        out.swap(*slot->more);
    if (slot->first)
        out.push_back(slot->first->m_slot);
    if (slot->second)
        out.push_back(slot->second->m_slot);
    slot->first = slot->second = nullptr;
    return false;
}

template <class A>
void CConnList::AddressIndex<A>::Answer(const A& address, const HostName& name)
{
    Slot* slot = Find(address);
    // The first answer stays for as long as the slot does. An address that no record holds is not
    // remembered.
    if (!slot || slot->answered)
        return;
    slot->answered = 1;
    slot->name = name;
}

// Null means no answer yet, while a pointer to an empty name means the lookup ended without one.
// The pointer leads into the table, so it holds only until the next Add, Drop or Clear.
template <class A>
const HostName* CConnList::AddressIndex<A>::Answered(const A& address) const
{
    const Slot* slot = Find(address);
    return slot && slot->answered ? &slot->name : nullptr;
}

template <class A>
void CConnList::AddressIndex<A>::Clear()
{
    for (Slot& s : m_slots)
        if (s.holders != 0)
            delete s.more;
    m_slots.clear();
    m_slots.shrink_to_fit();
    m_size = 0;
}

// ---- the list -----------------------------------------------------------------------

CConnList::CConnList(const ConnClock& clock, ConnListOwner* owner) : m_clock(clock), m_owner(owner) {}

CConnList::~CConnList() = default;

bool CConnList::HasKey(const CConnItem& item, const SocketKey& key)
{
    const bool tcp = item.IsTcp();
    const HostAddress& local = key.local.address;
    const HostAddress& remote = key.remote.address;
    // Cheap fields are compared first, so the separately stored IPv6 addresses are read only when
    // ports and family already match. A UDP record is matched by its local endpoint alone.
    if ((key.protocol == IPPROTO_TCP) != tcp || item.localPort != key.local.port || item.v6 != local.IsV6())
        return false;
    if (tcp && item.remotePort != key.remote.port)
        return false;
    if (!item.v6)
        return item.localAddr == local.V4() && (!tcp || item.remoteAddr == remote.V4());
    return item.LocalAddr6() == local.bytes && (!tcp || item.RemoteAddr6() == remote.bytes);
}

// Brings a key into the form that records are indexed under. The hash covers the remote endpoint,
// so a UDP key that still had one would miss its record. Any protocol other than UDP is treated as
// TCP.
SocketKey CConnList::Normal(const SocketKey& key)
{
    if (key.protocol != IPPROTO_UDP)
        return {IPPROTO_TCP, key.local, key.remote};
    return {IPPROTO_UDP, key.local, {}};
}

// Starts a reading. A refresh reading adds its records without the new mark; Sweep takes its own
// refresh argument.
void CConnList::BeginSnapshot(bool refresh)
{
    m_refresh = refresh;
    for (CConnItem* item = m_items.m_head; item; item = Next(*item))
        item->seen = false;
    m_cursor = m_items.m_head;
}

// Tries the record after the last match first: when a reading lists sockets in the same order as
// before, most lookups need one comparison and no hashing. Up to four deleted records are passed
// over per call. On a mismatch the cursor stays, so a socket new to the list does not lose the
// place.
CConnItem* CConnList::FindLive(const SocketKey& key)
{
    // A live record has a unique key, so a live record at the cursor with this key
    // is the one the index would give.
    for (int skipped = 0; m_cursor && skipped < 4; m_cursor = Next(*m_cursor), ++skipped) {
        CConnItem& next = *m_cursor;
        if (!next.m_indexed)
            continue; // deleted records lie in between
        if (HasKey(next, key)) {
            m_cursor = Next(next);
            return &next;
        }
        break;
    }
    CConnItem* found = m_live.Find(key);
    if (found)
        m_cursor = Next(*found);
    return found;
}

// The caller must have checked that no live record has this key. It also notifies the owner, once
// the record is complete.
CConnItem& CConnList::Append(const SocketKey& key, int state)
{
    CConnItem& item = NewSlot();
    const bool tcp = key.protocol == IPPROTO_TCP;
    item.protocol = uint8_t(tcp ? PROTO_TCP : PROTO_UDP);
    item.localAddr = key.local.address.V4();
    item.localPort = key.local.port;
    item.remoteAddr = key.remote.address.V4();
    item.remotePort = key.remote.port;
    item.state = state;
    item.v6 = key.local.address.IsV6();
    // Must come before the insertion into the key index, which hashes these addresses.
    if (item.v6)
        item.SetIpv6(key.local.address.bytes, key.remote.address.bytes);
    item.mark = uint8_t(m_refresh ? MARK_NONE : MARK_NEW);
    item.markTime = m_clock.Now();
    item.seen = true;
    item.m_alive = true;
    item.m_sequence = m_nextSequence++;
    item.m_next = 0;
    if (m_items.m_tail)
        m_items.m_tail->m_next = Link(&item);
    else
        m_items.m_head = &item;
    m_items.m_tail = &item;
    ++m_items.m_size;
    // The flag is set only after Insert: if Insert grows the table, Grow enters every flagged
    // record, and this one would be entered a second time.
    m_live.Insert(&item);
    item.m_indexed = true;
    if (m_keepAddresses)
        IndexAddresses(item);
    return item;
}

void CConnList::IndexAddresses(CConnItem& item)
{
    if (item.v6) {
        m_byAddress6.Add(item.LocalAddr6(), &item);
        if (item.RemoteAddr6() != item.LocalAddr6())
            m_byAddress6.Add(item.RemoteAddr6(), &item);
        return;
    }
    m_byAddress.Add(item.localAddr, &item);
    if (item.remoteAddr != item.localAddr)
        m_byAddress.Add(item.remoteAddr, &item);
}

void CConnList::KeepAddresses(bool keep)
{
    if (keep == m_keepAddresses)
        return;
    m_keepAddresses = keep;
    // Both indexes are emptied either way, so switching on counts every record in the list afresh,
    // including deleted ones still shown. Remembered answers are lost.
    m_byAddress.Clear();
    m_byAddress6.Clear();
    if (keep)
        for (CConnItem* item = m_items.m_head; item; item = Next(*item))
            IndexAddresses(*item);
}

void CConnList::MergeTcp(const SocketKey& socket, uint32_t state)
{
    const SocketKey key = Normal(socket);
    if (CConnItem* found = FindLive(key)) {
        CConnItem& item = *found;
        item.seen = true;
        // An unchanged state leaves mark and time alone, so an earlier mark can run out in Sweep.
        if (item.state == int(state))
            return;
        item.mark = MARK_STATE;
        item.state = int(state);
        item.markTime = m_clock.Now();
        if (m_owner)
            m_owner->ItemChanged(item);
        return;
    }
    CConnItem& item = Append(key, int(state));
    if (m_owner)
        m_owner->ItemAdded(item);
}

void CConnList::MergeUdp(const Endpoint& local)
{
    const SocketKey key{IPPROTO_UDP, local, {}};
    if (CConnItem* found = FindLive(key)) {
        found->seen = true;
        return;
    }
    CConnItem& item = Append(key, 0);
    if (m_owner)
        m_owner->ItemAdded(item);
}

CConnItem* CConnList::FindLiveRecord(const SocketKey& key) const { return m_live.Find(Normal(key)); }

// Adds a connection that ended before any reading saw it. The owner hears of it twice, as added
// with the new mark and then as changed to deleted. Returns null when a live record has the key.
CConnItem* CConnList::AddEnded(const SocketKey& socket, uint32_t state)
{
    const SocketKey key = Normal(socket);
    if (m_live.Find(key))
        return nullptr;
    CConnItem& item = Append(key, key.protocol == IPPROTO_TCP ? int(state) : 0);
    // A remote address with port 0 means the peer's port was not reported; a listening socket has
    // neither.
    item.peerPortUnknown = item.IsTcp() && item.remotePort == 0 && item.HasRemoteAddress();
    item.mark = MARK_NEW; // also right after a refresh cycle: it is a change
    item.seen = false;    // no reading saw it
    if (m_owner)
        m_owner->ItemAdded(item);
    item.mark = MARK_DELETED;
    item.markTime = m_clock.Now();
    // From here on the same endpoints count as a new connection and get a record of their own.
    Unindex(item);
    if (m_owner)
        m_owner->ItemChanged(item);
    return &item;
}

void CConnList::Unindex(CConnItem& item)
{
    if (!item.m_indexed)
        return;
    m_live.Erase(&item);
    item.m_indexed = false;
}

// previous must be the record directly before this one, or null for the head, since the chain has
// no back links. The owner is told first, while the record is still whole.
void CConnList::Remove(CConnItem& item, CConnItem* previous)
{
    if (m_owner)
        m_owner->ItemRemoved(item);
    Unindex(item);
    // Otherwise the next lookup would start from a freed slot, whose link leads into the free
    // chain.
    if (m_cursor == &item)
        m_cursor = Next(item);
    if (previous)
        previous->m_next = item.m_next;
    else
        m_items.m_head = Next(item);
    if (m_items.m_tail == &item)
        m_items.m_tail = previous;
    --m_items.m_size;
    // FreeSlot wipes the record, so the addresses are copied out first. The drops follow the
    // freeing so that their cleaning no longer takes this record for a waiting one.
    const uint32_t local = item.localAddr, remote = item.remoteAddr;
    const Ipv6Bytes local6 = item.LocalAddr6(), remote6 = item.RemoteAddr6();
    const bool v6 = item.v6;
    FreeSlot(item);
    if (!m_keepAddresses)
        return;
    if (v6) {
        m_byAddress6.Drop(local6);
        if (remote6 != local6)
            m_byAddress6.Drop(remote6);
        return;
    }
    m_byAddress.Drop(local);
    if (remote != local)
        m_byAddress.Drop(remote);
}

// Ends a reading. A record not seen is first marked deleted and stays in the list until more than
// secDel seconds have passed; with refresh it goes at once, whatever its mark. Seen records lose a
// new or state mark after more than secNew or secSta seconds.
void CConnList::Sweep(bool refresh)
{
    const std::time_t now = m_clock.Now();
    CConnItem* previous = nullptr; // the last record kept
    for (CConnItem* next = m_items.m_head; next;) {
        CConnItem& item = *next;
        next = Next(item); // the next record first: this one may go
        bool removed = false;
        const std::time_t elapsed = now - item.markTime;
        if (item.seen) {
            if ((item.mark == MARK_NEW && elapsed > secNew) || (item.mark == MARK_STATE && elapsed > secSta)) {
                item.mark = MARK_NONE;
                if (m_owner)
                    m_owner->ItemChanged(item);
            }
        } else if (refresh) {
            Remove(item, previous);
            removed = true;
        } else if (item.mark != MARK_DELETED) {
            item.mark = MARK_DELETED;
            item.markTime = now;
            Unindex(item); // a deleted record never matches again
            if (m_owner)
                m_owner->ItemChanged(item);
        } else if (elapsed > secDel) {
            Remove(item, previous);
            removed = true;
        }
        if (!removed)
            previous = &item;
    }
}

void CConnList::OnNameResolved(const HostAddress& address, const char* name)
{
    // Each family has its own index: IPv4 addresses take a word there, not 16 bytes.
    if (address.IsV6())
        Resolved(m_byAddress6, address.bytes, name);
    else
        Resolved(m_byAddress, address.V4(), name);
}

namespace {

// The unnamed last parameter only selects the overload by address type, so that Resolved can serve
// both families.
const uint32_t& Side(const CConnItem& item, bool local, uint32_t) { return local ? item.localAddr : item.remoteAddr; }
const Ipv6Bytes& Side(const CConnItem& item, bool local, const Ipv6Bytes&)
{
    return local ? item.LocalAddr6() : item.RemoteAddr6();
}

} // namespace

template <class A>
void CConnList::Resolved(AddressIndex<A>& index, const A& address, const char* name)
{
    // Exactly the records a walk over all of them would change: every record whose
    // local (or remote) side has the address and is not resolved yet.
    std::vector<uint32_t> records;
    const bool walk = index.Take(address, records); // every side with this address is resolved below
    // Made once, so all the records answered here share one text. A null name, a lookup that
    // failed, gives an empty one and still marks the sides as resolved.
    const HostName shared(name ? name : "");
    index.Answer(address, shared); // for the records still to come while these are shown
    constexpr bool v6 = std::is_same_v<A, Ipv6Bytes>;
    auto answer = [&](CConnItem& item) {
        // An entry can be out of date: its slot may have been freed, or reused by a record of the
        // other family. The address tests below weed out the remaining strangers.
        if (!item.m_alive || item.v6 != v6)
            return;
        bool matched = false;
        if (!item.localResolved && Side(item, true, address) == address) {
            if (name)
                item.localName = shared;
            item.localResolved = true;
            matched = true;
        }
        // Not an alternative to the local side: a record with the same address on both sides has
        // one entry, and both names are set in this pass.
        if (!item.remoteResolved && Side(item, false, address) == address) {
            if (name)
                item.remoteName = shared;
            item.remoteResolved = true;
            matched = true;
        }
        if (matched && name && m_owner)
            m_owner->ItemNamed(item);
    };
    if (walk) {
        // In list order, without a copy of the list's slots.
        for (CConnItem* item = m_items.m_head; item;) {
            CConnItem& here = *item;
            item = Next(here);
            answer(here);
        }
        return;
    }
    // In list order, as the walk goes (records are appended in sequence).
    std::sort(records.begin(), records.end(), [this](uint32_t a, uint32_t b) {
        // The signed difference keeps the order when the counter wraps: 0xFFFFFFFF - 0 is -1, so
        // the older record still comes first. This holds while the two lie less than 2^31
        // additions apart.
        return int32_t(SlotItem(a)->m_sequence - SlotItem(b)->m_sequence) < 0;
    });
    // A slot can occur twice if it was freed and reused for the same address. The second pass
    // finds the sides resolved and does nothing.
    for (const uint32_t slot : records)
        answer(*SlotItem(slot));
}

const HostName* CConnList::ShownAnswer(const CConnItem& item, bool local) const
{
    if (item.v6)
        return m_byAddress6.Answered(local ? item.LocalAddr6() : item.RemoteAddr6());
    return m_byAddress.Answered(local ? item.localAddr : item.remoteAddr);
}

// The flags are bit fields, which a conditional operator cannot name as the place to set.
static void MarkResolved(CConnItem& item, bool local)
{
    if (local)
        item.localResolved = true;
    else
        item.remoteResolved = true;
}

// Gives a side the answer already known for its address, so it needs no lookup of its own. A
// remembered empty answer counts too. False when the address has no answer or addresses are not
// kept.
bool CConnList::TakeShownName(CConnItem& item, bool local)
{
    const HostName* answer = ShownAnswer(item, local);
    if (!answer)
        return false;
    (local ? item.localName : item.remoteName) = *answer;
    MarkResolved(item, local);
    return true;
}

// Names this one side and remembers the name for records that ask through TakeShownName. Other
// records already waiting for the address are not touched, and an earlier answer is not replaced.
void CConnList::NameSide(CConnItem& item, bool local, const std::string& name)
{
    HostName& side = local ? item.localName : item.remoteName;
    side = name;
    MarkResolved(item, local);
    if (item.v6)
        m_byAddress6.Answer(local ? item.LocalAddr6() : item.RemoteAddr6(), side);
    else
        m_byAddress.Answer(local ? item.localAddr : item.remoteAddr, side);
}

// Empties everything without telling the owner. The indexes, the list ends, the free chain and the
// cursor all refer to records in the blocks, so they must be reset together with them.
void CConnList::Clear()
{
    m_live.Clear();
    m_byAddress.Clear();
    m_byAddress6.Clear();
    m_items = ConnItems(m_blocks);
    m_blocks.clear();
    m_free = nullptr;
    m_cursor = nullptr;
}

} // namespace kv
