#pragma once
// The MIB-II agent: tcpConnTable (1.3.6.1.2.1.6.13) and udpTable (1.3.6.1.2.1.7.5)
// for IPv4, answered from snapshots of the kernel's socket tables. A snapshot is
// taken when a walk starts at a table's own identifier (or its entry), so a walk
// sees one consistent table; every further GET and GETNEXT finds its cell in that
// snapshot by binary search, never by reading the kernel again.
#include "viewer/agent/kerneltables.h"
#include "viewer/agent/snmp.h"

#include <array>
#include <memory>
#include <vector>

namespace kv {

inline constexpr uint32_t kTcpConnTableOid[8] = {1, 3, 6, 1, 2, 1, 6, 13};
inline constexpr uint32_t kUdpTableOid[8] = {1, 3, 6, 1, 2, 1, 7, 5};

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

    // Rows of the current snapshots (after dropping rows with equal index).
    size_t TcpRows() const { return m_tcp.rows.size(); }
    size_t UdpRows() const { return m_udp.rows.size(); }

private:
    // A row as its index orders it, in 24 bytes: the address of each side in host
    // order above its port, so comparing (high, low) is comparing the index.
    template <size_t N>
    struct Table {
        struct Row {
            uint64_t high;  // local address << 32 | local port
            uint64_t low;   // remote address << 32 | remote port; 0 for UDP
            uint32_t state; // TCP only
            uint32_t order; // position in the kernel's listing
            std::array<uint32_t, N> Index() const;
        };
        std::vector<Row> rows;
        bool loaded = false;
    };
    // Plain, so the request's array of cells costs nothing to set up.
    struct Cell {
        int table; // 0 TCP, 1 UDP, -1 none
        uint32_t column;
        size_t row;
    };

    template <size_t N, class KernelRow, class PutRow>
    void Load(Table<N>& table, std::vector<KernelRow>& read,
              bool (KernelTableSource::*readTable)(std::vector<KernelRow>&), PutRow putRow);
    void LoadTcp();
    void LoadUdp();
    void LoadIfNeeded(int table); // the table's first snapshot, when it has none yet
    size_t RowCount(int table) const { return table == 0 ? m_tcp.rows.size() : m_udp.rows.size(); }
    bool FindNext(const AsnObjectIdentifier& name, Cell& cell);
    bool FindExact(const AsnObjectIdentifier& name, Cell& cell);
    bool FirstCellFrom(int table, Cell& cell);
    bool CellName(const Cell& cell, AsnObjectIdentifier& name) const;
    bool CellValue(const Cell& cell, AsnAny& value) const;

    std::unique_ptr<KernelTableSource> m_source;
    Table<10> m_tcp; // local address (4), local port, remote address (4), remote port
    Table<5> m_udp;  // local address (4), local port
    std::vector<KernelTcpRow> m_tcpRead;
    std::vector<KernelUdpRow> m_udpRead;
    Cell m_hint{-1, 0, 0}; // the last cell answered: a walk asks for its successor next
};

} // namespace kv
