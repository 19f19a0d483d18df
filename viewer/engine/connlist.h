#pragma once
// The records of the shown table and the merge of each snapshot into them: which
// rows are new, which changed state, which vanished, and how long each mark stays.
// Live records (every mark but deleted) are found by key through an index, so a
// cycle costs time linear in the rows; a deleted record stays in the list beside a
// live twin with the same key until it expires.
#include "viewer/engine/connclock.h"
#include "viewer/engine/connitem.h"

#include <cstdint>
#include <list>
#include <vector>

namespace kv {

struct TcpRow {
    uint32_t state;
    uint32_t localAddr; // network byte order
    uint32_t localPort;
    uint32_t remoteAddr;
    uint32_t remotePort; // 0 whenever remoteAddr is 0
};

struct UdpRow {
    uint32_t localAddr;
    uint32_t localPort;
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
    // MergeUdp, then Sweep.
    void BeginSnapshot(bool refresh);
    void MergeTcp(const TcpRow& row);
    void MergeUdp(const UdpRow& row);
    void Sweep(bool refresh);

    // The flag of the current (last) cycle; the change log reads it.
    bool Refresh() const { return m_refresh; }

    // A reverse lookup ended: name is null when it failed.
    void OnNameResolved(uint32_t address, const char* name);

    // Records from head to tail (the order rows were added).
    const std::list<CConnItem>& Items() const { return m_items; }
    size_t Count() const { return m_items.size(); }
    // Removes every record without telling the owner.
    void Clear();

private:
    struct Key {
        uint32_t protocol, localAddr, localPort, remoteAddr, remotePort;
        bool operator==(const Key&) const = default;
    };
    // Open addressing with linear probing in one flat array: a lookup touches one
    // or two cache lines however many records there are.
    class KeyIndex {
    public:
        CConnItem* Find(const Key& key) const;
        void Insert(const Key& key, CConnItem* item); // key not present
        void Erase(const Key& key);
        void Clear();

    private:
        struct Slot {
            Key key;
            CConnItem* item; // null: empty
        };
        static size_t Hash(const Key& key);
        void Grow();
        std::vector<Slot> m_slots;
        size_t m_size = 0;
    };
    static Key KeyOf(const CConnItem& item);
    CConnItem* FindLive(const Key& key);
    CConnItem& Append(const Key& key, int state);
    void Remove(CConnItem& item);
    void Unindex(CConnItem& item);

    const ConnClock& m_clock;
    ConnListOwner* m_owner;
    bool m_refresh = false;
    std::list<CConnItem> m_items;
    KeyIndex m_live;
    // Where the next row is expected: rows come in the table's order, which is
    // mostly the order the records were added in, so the record after the last one
    // matched is usually the next match and the index is not needed.
    std::list<CConnItem>::iterator m_cursor;
};

} // namespace kv
