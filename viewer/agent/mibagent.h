#pragma once
// The MIB-II agent: tcpConnTable (1.3.6.1.2.1.6.13) and udpTable (1.3.6.1.2.1.7.5)
// for IPv4, and for the kernel's IPv6 sockets the IP-version-neutral tables
// tcpConnectionTable (6.19), tcpListenerTable (6.20) and udpEndpointTable (7.7),
// answered from snapshots of the kernel's socket tables. A snapshot is taken when a
// walk starts at a table's own identifier (or its entry), so a walk sees one
// consistent table; every further GET and GETNEXT finds its cell in that snapshot
// by binary search, never by reading the kernel again. The walks of one reading
// start at tables in identifier order, and a walk that starts at a table whose
// snapshot this reading has taken already (the walk before ran past its end into
// it) uses that snapshot: a reading asks the kernel once per family and protocol.
// The IPv6 TCP sockets are one read, which makes tcpConnectionTable and
// tcpListenerTable both.
//
// The version-neutral tables are indexed by address type, address (its length, then
// its octets) and port for each end: ipv6(2), 16 octets. Their one column served is
// the state of a connection (tcpConnectionState, column 7, INTEGER as tcpConnState,
// never LISTEN: listeners are the rows of tcpListenerTable) and the process of a
// listener (column 4) or UDP endpoint (column 8), an Unsigned32 that is 0 (not
// known). A UDP endpoint's index ends in its instance, 1.
#include "viewer/agent/kerneltables.h"
#include "viewer/agent/snmp.h"

#include <array>
#include <memory>
#include <vector>

namespace kv {

inline constexpr uint32_t kTcpConnTableOid[8] = {1, 3, 6, 1, 2, 1, 6, 13};
inline constexpr uint32_t kUdpTableOid[8] = {1, 3, 6, 1, 2, 1, 7, 5};
inline constexpr uint32_t kTcpConnectionTableOid[8] = {1, 3, 6, 1, 2, 1, 6, 19};
inline constexpr uint32_t kTcpListenerTableOid[8] = {1, 3, 6, 1, 2, 1, 6, 20};
inline constexpr uint32_t kUdpEndpointTableOid[8] = {1, 3, 6, 1, 2, 1, 7, 7};
// The columns served of the version-neutral tables, and InetAddressType ipv6.
inline constexpr uint32_t kTcpConnectionStateColumn = 7;
inline constexpr uint32_t kTcpListenerProcessColumn = 4;
inline constexpr uint32_t kUdpEndpointProcessColumn = 8;
inline constexpr uint32_t kInetAddressIpv6 = 2;

class MibAgent {
public:
    static constexpr uint32_t kMaxBindings = 64;

    explicit MibAgent(std::unique_ptr<KernelTableSource> source);

    // One request. False only when errorStatus or errorIndex is missing; otherwise
    // the reply is in the bindings and *errorStatus (0, or 1 tooBig, 2 noSuchName
    // past the end or for a name outside the two tables, 4 readOnly for SET, 5 genErr
    // for a malformed request) with *errorIndex the 1-based failing binding (0 when
    // the whole request is at fault). On an error the bindings are left as they came.
    bool Query(uint8_t pduType, SnmpVarBindList* bindings, int32_t* errorStatus, int32_t* errorIndex);

    // The source's dumps to tap (KernelTableSource::SetDumpTap).
    bool SetDumpTap(const DiagDumpTap* tap) { return m_source->SetDumpTap(tap); }

    // Rows of the current snapshot made from a table of the source (after dropping
    // rows with equal index).
    size_t Rows(KernelTable table) const;

private:
    // A row as its index orders it, in 20 bytes: the address of each side in host
    // order above its port, so comparing (high, low) is comparing the index.
    template <size_t N>
    struct Table {
#pragma pack(push, 4)
        struct Row {
            uint64_t high;  // local address << 32 | local port
            uint64_t low;   // remote address << 32 | remote port; 0 for UDP
            uint32_t state; // TCP only
            std::array<uint32_t, N> Index() const;
        };
#pragma pack(pop)
        std::vector<Row> rows;
        bool loaded = false;
    };
    // A row of a version-neutral table, in its index order: local address and port,
    // remote address and port (zero for a listener).
    struct InetRow {
        Ipv6Bytes local;
        uint32_t localPort;
        Ipv6Bytes remote;
        uint32_t remotePort;
        uint32_t state;
        uint32_t order;
    };
    struct InetTable {
        std::vector<InetRow> rows;
        bool loaded = false;
    };
    // Plain, so the request's array of cells costs nothing to set up.
    struct Cell {
        int table; // in identifier order: 0 tcpConn, 1 tcpConnection, 2 tcpListener,
                   // 3 udp, 4 udpEndpoint; -1 none
        uint32_t column;
        size_t row;
    };

    template <class KernelRow, class Fill, class Order>
    void Take(Fill fill, Order order);
    void LoadTcp();
    void LoadUdp();
    void LoadInet(int table);
    void Load(int table);
    bool Loaded(int table) const;
    void LoadIfNeeded(int table); // the table's first snapshot, when it has none yet
    size_t RowCount(int table) const;
    // The version-neutral table of a table number (1, 2 or 4).
    InetTable& Inet(int table) { return m_inet[table == 1 ? 0 : table == 2 ? 1 : 2]; }
    const InetTable& Inet(int table) const { return m_inet[table == 1 ? 0 : table == 2 ? 1 : 2]; }
    bool FindNextInet(int table, const uint32_t* s, uint32_t n, Cell& cell);
    bool FindExactInet(int table, const AsnObjectIdentifier& name, Cell& cell);
    bool FindNext(const AsnObjectIdentifier& name, Cell& cell);
    bool FindExact(const AsnObjectIdentifier& name, Cell& cell);
    bool FirstCellFrom(int table, Cell& cell);
    bool CellName(const Cell& cell, AsnObjectIdentifier& name) const;
    bool CellValue(const Cell& cell, AsnAny& value) const;

    std::unique_ptr<KernelTableSource> m_source;
    Table<10> m_tcp;             // local address (4), local port, remote address (4), remote port
    Table<5> m_udp;              // local address (4), local port
    InetTable m_inet[3];         // tcpConnection, tcpListener, udpEndpoint
    uint64_t m_readings[5] = {}; // per table: the source's reading its snapshot was made from
    Cell m_hint{-1, 0, 0};       // the last cell answered: a walk asks for its successor next
    // The walks of one reading (an update cycle) start at tables in identifier
    // order; a walk start at a table not after the one before begins the next
    // reading. A table's snapshot taken in this reading, when a walk before ran past
    // its table's end into it, is the one a walk starting there uses: each reading
    // asks the source once per table.
    uint64_t m_reading = 1;
    int m_lastWalkStart = -1;
    uint64_t m_loadedIn[5] = {}; // per table: the reading its snapshot was taken in (from 1)
};

} // namespace kv
