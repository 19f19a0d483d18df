#pragma once
// The records of the shown table and the merge of each snapshot into them: which
// rows are new, which changed state, which vanished, and how long each mark stays.
// Live records (every mark but deleted) are found by key through an index, so a
// cycle costs time linear in the rows; a deleted record stays in the list beside a
// live twin with the same key until it expires.
#include "viewer/engine/connclock.h"
#include "viewer/engine/connitem.h"

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace kv {

// The records of a list from head to tail (the order rows were added), read-only.
class ConnItems {
public:
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = CConnItem;
        using difference_type = std::ptrdiff_t;
        using pointer = const CConnItem*;
        using reference = const CConnItem&;
        const_iterator() = default;
        reference operator*() const { return *m_item; }
        pointer operator->() const { return m_item; }
        const_iterator& operator++()
        {
            m_item = m_items->Next(*m_item);
            return *this;
        }
        const_iterator operator++(int)
        {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const const_iterator& other) const { return m_item == other.m_item; }

    private:
        friend class ConnItems;
        const_iterator(const ConnItems* items, const CConnItem* item) : m_items(items), m_item(item) {}
        const ConnItems* m_items = nullptr;
        const CConnItem* m_item = nullptr;
    };
    using iterator = const_iterator;
    using value_type = CConnItem;

    const_iterator begin() const { return const_iterator(this, m_head); }
    const_iterator end() const { return const_iterator(this, nullptr); }
    const CConnItem& front() const { return *m_head; }
    const CConnItem& back() const { return *m_tail; }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }

    // Records are kept in blocks of this many, and linked by their slot numbers.
    static constexpr uint32_t kBlockRecords = 512;
    using Blocks = std::vector<std::unique_ptr<CConnItem[]>>;

private:
    friend class CConnList;
    explicit ConnItems(const Blocks& blocks) : m_blocks(&blocks) {}
    // The record of a slot + 1 (0: none).
    CConnItem* At(uint32_t link) const
    {
        return link ? &(*m_blocks)[(link - 1) / kBlockRecords][(link - 1) % kBlockRecords] : nullptr;
    }
    CConnItem* Next(const CConnItem& item) const { return At(item.m_next); }
    const Blocks* m_blocks;
    CConnItem* m_head = nullptr;
    CConnItem* m_tail = nullptr;
    size_t m_size = 0;
};

// Receiver of the list's changes: the connection list view draws rows from them.
// A record's address is its position handle: it stays valid, and designates the
// same record, until ItemRemoved for it has returned.
class ConnListOwner {
public:
    virtual ~ConnListOwner() = default;
    virtual void ItemAdded(CConnItem& item) = 0;   // appended at the tail
    virtual void ItemRemoved(CConnItem& item) = 0; // about to be destroyed
    virtual void ItemChanged(CConnItem& item) = 0; // mark or state changed
    virtual void ItemNamed(CConnItem& item) = 0;   // a host name was stored
};

class CConnList {
public:
    explicit CConnList(const ConnClock& clock, ConnListOwner* owner = nullptr);
    ~CConnList();
    CConnList(const CConnList&) = delete;
    CConnList& operator=(const CConnList&) = delete;

    void SetOwner(ConnListOwner* owner) { m_owner = owner; }

    // Seconds each mark stays; a mark expires once elapsed is greater.
    int secNew = 10;
    int secSta = 10;
    int secDel = 10;

    // One cycle: BeginSnapshot, every row of the table once through MergeTcp or
    // MergeUdp, then Sweep. A row of either family; its local address decides it.
    void BeginSnapshot(bool refresh);
    void MergeTcp(const SocketKey& key, uint32_t state);
    void MergeUdp(const Endpoint& local);
    void Sweep(bool refresh);
    // A socket that ended between two readings, never seen by one: appended as new
    // (ItemAdded) and at once marked deleted (ItemChanged), so it is logged with
    // both lines and shown until the deleted mark expires. Returns null, and
    // changes nothing, when a live record has the key: readings decide for those.
    // The key's protocol is IPPROTO_TCP or IPPROTO_UDP, its family the local
    // address's; a UDP record has no remote side, so a UDP key's is not looked at,
    // nor is state.
    CConnItem* AddEnded(const SocketKey& key, uint32_t state);
    // The live record of a key, or null.
    CConnItem* FindLiveRecord(const SocketKey& key) const;
    // Starts bringing what FindLiveRecord(key) reads into the cache: with
    // indexRead false, the key's index slot; once it is read, the record it names.
    // A batch of lookups in no order of the list's (a dump's sockets) then waits
    // for memory once, not once a key.
    void PrefetchLiveRecord(const SocketKey& key, bool indexRead) const { m_live.Prefetch(Normal(key), indexRead); }

    // The flag of the current (last) cycle; the change log reads it.
    bool Refresh() const { return m_refresh; }

    // A reverse lookup ended: name is null when it failed.
    void OnNameResolved(const HostAddress& address, const char* name);
    // While rows show an address, the answer one of them got (a name, or none when the
    // lookup failed) is kept for it, so a new record's side takes it without asking
    // the resolver: true when there was one. Once no record holds the address, it is
    // forgotten, and the next record with it asks again.
    bool TakeShownName(CConnItem& item, bool local);
    // A new record's side got its name from elsewhere (the resolver's cache): stored,
    // and kept for the address as above.
    void NameSide(CConnItem& item, bool local, const std::string& name);

    // Whether the records' addresses are indexed for the answers above (the
    // default). A list whose rows are never looked up goes without: the index of an
    // address that every row holds costs a few bytes a row. Turned on again, it is
    // built from the records there are.
    void KeepAddresses(bool keep);

    // Records from head to tail (the order rows were added).
    const ConnItems& Items() const { return m_items; }
    size_t Count() const { return m_items.size(); }
    // Removes every record without telling the owner.
    void Clear();

private:
    // The index's keys are SocketKeys in one form: IPPROTO_TCP or IPPROTO_UDP, and a
    // UDP key's remote end empty (a record's Key() is in that form). A key is built
    // while a row is merged, never kept: the index holds records.
    static SocketKey Normal(const SocketKey& key);
    // Open addressing with linear probing in one flat array of the records' slot
    // numbers (4 bytes each); a slot's key is its record's.
    class KeyIndex {
    public:
        // store: the list's, which turns a slot number into its record.
        explicit KeyIndex(const CConnList& store) : m_store(store) {}
        CConnItem* Find(const SocketKey& key) const;
        void Prefetch(const SocketKey& key, bool slotRead) const;
        void Insert(CConnItem* item); // its key not present, the record not marked indexed yet
        void Erase(CConnItem* item);
        void Clear();

    private:
        static size_t Hash(const SocketKey& key);
        CConnItem* Item(uint32_t slot) const { return m_store.SlotItem(slot - 1); }
        size_t Home(uint32_t slot, size_t mask) const; // where a slot's probe run starts
        void Grow();
        std::vector<uint32_t> m_slots; // the record's slot number + 1; 0: empty
        size_t m_size = 0;
        const CConnList& m_store;
    };
    // The records that hold an address on a side not resolved yet, so that an
    // answer reaches them without a walk over all records. Entries are dropped
    // lazily: an answer takes its address's entries, and the entries of records
    // that went are pruned once they outnumber the records that hold the address.
    // One flat table; an address held by one record keeps its entry in its slot,
    // and the answer its records got once one came. One of each address family (A:
    // uint32_t or Ipv6Bytes).
    template <class A>
    class AddressIndex {
    public:
        AddressIndex(const AddressIndex&) = delete;
        AddressIndex& operator=(const AddressIndex&) = delete;
        ~AddressIndex() { Clear(); }
        // store: the list's, which turns an entry's slot number into its record.
        explicit AddressIndex(const CConnList& store) : m_store(store) {}
        void Add(const A& address, CConnItem* item);
        void Drop(const A& address); // a record that held it went
        // Moves the address's entries (slot numbers, which may repeat a record, or
        // name a freed slot) into out: the entries' own storage is handed over.
        // True instead when the address keeps no entries, being held by so many
        // rows that its answer walks every record.
        bool Take(const A& address, std::vector<uint32_t>& out);
        // An address held by this many records, and by a quarter of the list or
        // more, keeps no entries.
        static constexpr uint32_t kWalkFrom = 256;
        // Keeps the first answer for an address some record holds.
        void Answer(const A& address, const HostName& name);
        // The answer kept for the address, or null.
        const HostName* Answered(const A& address) const;
        void Clear();

    private:
        struct Slot {
            A address;
            uint32_t holders : 30; // records of the list that hold the address; 0: empty slot
            uint32_t answered : 1; // name is the answer (empty: the lookup failed)
            uint32_t walk : 1;     // no entries: its answer walks the list (kWalkFrom)
            CConnItem* first;      // the first two entries (the two ends of a connection)
            CConnItem* second;
            std::vector<uint32_t>* more; // the others, by slot number (an address on every row has one per row)
            HostName name;
        };
        static Slot Empty() { return Slot{A{}, 0, 0, 0, nullptr, nullptr, nullptr, HostName()}; }
        static size_t Hash(const A& address);
        const Slot* Find(const A& address) const;
        Slot* Find(const A& address)
        {
            return const_cast<Slot*>(static_cast<const AddressIndex*>(this)->Find(address));
        }
        void Grow();
        void Erase(Slot* slot);
        std::vector<Slot> m_slots;
        size_t m_size = 0;
        const CConnList& m_store;
    };
    // item's key equals key (in the one form), without building it.
    static bool HasKey(const CConnItem& item, const SocketKey& key);
    CConnItem* FindLive(const SocketKey& key);
    CConnItem& Append(const SocketKey& key, int state);
    template <class A>
    void Resolved(AddressIndex<A>& index, const A& address, const char* name);
    // The answer kept for the address of a record's side, or null.
    const HostName* ShownAnswer(const CConnItem& item, bool local) const;
    void Remove(CConnItem& item, CConnItem* previous); // previous: the record before it, or null
    void Unindex(CConnItem& item);
    void IndexAddresses(CConnItem& item); // both sides into the address index of its family
    // Record storage: slots in fixed blocks, reused through a free list, so the
    // merge allocates nothing per row once the table has reached its size.
    CConnItem& NewSlot();
    void FreeSlot(CConnItem& item);
    // The record in a slot of the store, alive or free.
    CConnItem* SlotItem(uint32_t slot) const { return &m_blocks[slot / kBlockRecords][slot % kBlockRecords]; }
    static constexpr uint32_t kBlockRecords = ConnItems::kBlockRecords;
    // The record after item in the list (or the free slot after a free one), and
    // the link that names a record.
    CConnItem* Next(const CConnItem& item) const { return m_items.Next(item); }
    static uint32_t Link(const CConnItem* item) { return item ? item->m_slot + 1 : 0; }

    const ConnClock& m_clock;
    ConnListOwner* m_owner;
    bool m_refresh = false;
    bool m_keepAddresses = true;
    ConnItems::Blocks m_blocks; // before the records and the indexes that read it
    ConnItems m_items{m_blocks};
    KeyIndex m_live{*this};
    AddressIndex<uint32_t> m_byAddress{*this};
    AddressIndex<Ipv6Bytes> m_byAddress6{*this};
    CConnItem* m_free = nullptr;
    uint32_t m_nextSequence = 0;
    // Where the next row is expected: rows come in the table's order, which is
    // mostly the order the records were added in, so the record after the last one
    // matched is usually the next match and the index is not needed.
    CConnItem* m_cursor = nullptr;
};

} // namespace kv
