#include "viewer/agent/mibagent.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace kv {

namespace {

constexpr uint32_t kTcpColumns = 5;
constexpr uint32_t kUdpColumns = 2;
// Every table identifier has this length. The entry number 1, the column and the index follow it,
// so a full tcpConnTable name has 8 + 2 + 10 = 20 parts.
constexpr uint32_t kPrefixLength = 8;

bool UnderTable(const AsnObjectIdentifier& name, const uint32_t* table)
{
    // The length test has to come first: std::equal reads eight parts, and an empty name may
    // arrive with null ids.
    return name.idLength >= kPrefixLength && std::equal(table, table + kPrefixLength, name.ids);
}

// The served tables in identifier order, with the columns served and the length
// of their index.
struct TableInfo {
    const uint32_t* oid;
    uint32_t firstColumn, lastColumn;
    uint32_t indexLength;
};
constexpr int kTables = 5;
constexpr int kTcpConnTable = 0, kTcpConnectionTable = 1, kTcpListenerTable = 2, kUdpTable = 3, kUdpEndpointTable = 4;
constexpr uint32_t kInetSideLength = 1 + 1 + 16 + 1; // type, length, octets, port
constexpr TableInfo kTableInfo[kTables] = {
    {kTcpConnTableOid, 1, kTcpColumns, 10},
    {kTcpConnectionTableOid, kTcpConnectionStateColumn, kTcpConnectionStateColumn, 2 * kInetSideLength},
    {kTcpListenerTableOid, kTcpListenerProcessColumn, kTcpListenerProcessColumn, kInetSideLength},
    {kUdpTableOid, 1, kUdpColumns, 5},
    {kUdpEndpointTableOid, kUdpEndpointProcessColumn, kUdpEndpointProcessColumn, 2 * kInetSideLength + 1},
};
constexpr uint32_t kMaxIndexLength = 2 * kInetSideLength + 1;
// The source's table each served table is made from.
constexpr KernelTable kSourceTable[kTables] = {KernelTable::Tcp, KernelTable::Tcp6, KernelTable::Tcp6, KernelTable::Udp,
                                               KernelTable::Udp6};
constexpr uint32_t kListenState = 2; // tcpConnState listen

int TableOf(const AsnObjectIdentifier& name)
{
    for (int t = 0; t < kTables; ++t)
        if (UnderTable(name, kTableInfo[t].oid))
            return t;
    return -1;
}

bool IsInet(int table)
{
    return table == kTcpConnectionTable || table == kTcpListenerTable || table == kUdpEndpointTable;
}

// The index of a version-neutral row written at out; returns its length.
template <class Row>
uint32_t InetIndex(int table, const Row& row, uint32_t* out)
{
    // A listener on ::1 port 53 gives 2, 16, fifteen zeros, 1, 53: 19 parts. The lengths returned
    // here must agree with indexLength in kTableInfo, since CellName allocates by that figure.
    uint32_t n = 0;
    auto side = [&](const Ipv6Bytes& address, uint32_t port) {
        out[n++] = kInetAddressIpv6;
        out[n++] = 16;
        for (uint8_t octet : address)
            out[n++] = octet;
        out[n++] = port;
    };
    side(row.local, row.localPort);
    if (table == kTcpListenerTable)
        return n;
    side(row.remote, row.remotePort);
    if (table == kUdpEndpointTable)
        out[n++] = 1; // the instance: endpoints with one index are one row
    return n;
}

// Negative when the row sorts before the requested rest, 0 when equal, positive when after. The
// row's index is spelled out for each comparison, so the rest may have any length and any part
// values.
template <class Row>
int CompareInetIndex(int table, const Row& row, const uint32_t* rest, uint32_t restLength)
{
    uint32_t index[kMaxIndexLength];
    const uint32_t length = InetIndex(table, row, index);
    return SnmpUtilOidCmp(index, length, rest, restLength);
}

void SetUnsigned(AsnAny& value, uint32_t number)
{
    value.asnType = ASN_UNSIGNED32;
    value.asnValue.unsignedNumber = number;
}

// A requested index of full length whose parts fit a row's fields, packed as a row
// packs its own (so comparing the two is comparing integers).
struct PackedIndex {
    bool valid = false;
    uint64_t high = 0, low = 0;
};

bool PackSide(const uint32_t* parts, uint64_t& side)
{
    // A part above 255 leaves a bit above the low eight in the OR, so one test covers all four
    // octets. Such a part would spill into its neighbour if it were shifted into place.
    if ((parts[0] | parts[1] | parts[2] | parts[3]) > 0xFF)
        return false;
    side = uint64_t(parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3]) << 32 | parts[4];
    return true;
}

PackedIndex Pack(const uint32_t* rest, uint32_t restLength, uint32_t indexLength)
{
    PackedIndex p;
    // A shorter or longer rest can't equal any row's index and has no integer form, so it stays
    // invalid and the comparison falls back to the part-by-part one.
    if (restLength != indexLength)
        return p;
    // With an index of 5 parts low stays 0, which is what LoadUdp stores in each row, so UDP rows
    // compare by high alone.
    p.valid = PackSide(rest, p.high) && (indexLength == 5 || PackSide(rest + 5, p.low));
    return p;
}

// Lexicographic comparison of a row's index with the rest of a requested name.
template <class Row>
int CompareIndex(const Row& row, const uint32_t* rest, uint32_t restLength)
{
    const auto index = row.Index();
    return SnmpUtilOidCmp(index.data(), uint32_t(index.size()), rest, restLength);
}

// Gives the same order as the part-by-part comparison, but with at most two integer comparisons
// when the name could be packed. That matters because it runs at each step of a binary search.
template <class Row>
int CompareIndex(const Row& row, const PackedIndex& packed, const uint32_t* rest, uint32_t restLength)
{
    if (!packed.valid)
        return CompareIndex(row, rest, restLength);
    if (row.high != packed.high)
        return row.high < packed.high ? -1 : 1;
    if (row.low != packed.low)
        return row.low < packed.low ? -1 : 1;
    return 0;
}

// The first octet is the most significant: 0xC0A80105 becomes 192, 168, 1, 5.
void PutOctets(uint32_t* out, uint32_t hostAddr)
{
    out[0] = hostAddr >> 24;
    out[1] = (hostAddr >> 16) & 0xFF;
    out[2] = (hostAddr >> 8) & 0xFF;
    out[3] = hostAddr & 0xFF;
}

bool SetIpAddress(AsnAny& value, const uint32_t* octets)
{
    // The value owns these four bytes. They must come from malloc, because dynamic is set and
    // SnmpUtilAsnAnyFree releases them with free.
    auto* bytes = static_cast<uint8_t*>(std::malloc(4));
    // The value is untouched on this path, so the caller has nothing to release.
    if (!bytes)
        return false;
    for (int i = 0; i < 4; ++i)
        bytes[i] = uint8_t(octets[i]);
    value.asnType = ASN_IPADDRESS;
    value.asnValue.string.stream = bytes;
    value.asnValue.string.length = 4;
    value.asnValue.string.dynamic = true;
    return true;
}

void SetInteger(AsnAny& value, uint32_t number)
{
    value.asnType = ASN_INTEGER;
    value.asnValue.number = int32_t(number);
}

// Identifier order; of several sockets with one index (listeners sharing a port)
// the first the kernel listed is the one kept.
template <class Rows>
void SortAndDropTwins(Rows& rows)
{
    // Stable: twins stay in the kernel's order, and the first is kept.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        if (a.high != b.high)
            return a.high < b.high;
        return a.low < b.low;
    });
    // std::unique drops only neighbours, so it depends on the sort above having brought equal
    // indexes together.
    rows.erase(std::unique(rows.begin(), rows.end(),
                           [](const auto& a, const auto& b) { return a.high == b.high && a.low == b.low; }),
               rows.end());
}

uint64_t Side(uint32_t networkAddr, uint32_t port) { return uint64_t(ntohl(networkAddr)) << 32 | port; }

} // namespace

template <size_t N>
std::array<uint32_t, N> MibAgent::Table<N>::Row::Index() const
{
    // The inverse of the packing: the upper half of high gives parts 0 to 3 and the lower half
    // part 4. Only the 10-part index of TCP goes on to the remote side in low.
    std::array<uint32_t, N> index{};
    PutOctets(&index[0], uint32_t(high >> 32));
    index[4] = uint32_t(high);
    if constexpr (N == 10) {
        PutOctets(&index[5], uint32_t(low >> 32));
        index[9] = uint32_t(low);
    }
    return index;
}

MibAgent::MibAgent(std::unique_ptr<KernelTableSource> source) : m_source(std::move(source)) {}

// A snapshot from a fresh read of the source's table of KernelRow: fill makes the
// served rows of the kernel's, order puts them in index order; a failed read gives
// none. The kernel's rows are not kept between snapshots: only the tables' own.
template <class KernelRow, class Fill, class Order>
void MibAgent::Take(Fill fill, Order order)
{
    m_hint = Cell{-1, 0, 0};
    std::vector<KernelRow> read;
    if (!m_source || !m_source->Read(&read))
        read.clear();
    fill(read);
    order();
}

void MibAgent::LoadTcp()
{
    m_tcp.loaded = true;
    Take<KernelTcpRow>(
        [&](const std::vector<KernelTcpRow>& read) {
            m_tcp.rows.clear();
            m_tcp.rows.reserve(read.size());
            for (const KernelTcpRow& k : read)
                m_tcp.rows.push_back({Side(k.localAddr, k.localPort), Side(k.remoteAddr, k.remotePort), k.state});
        },
        [&] { SortAndDropTwins(m_tcp.rows); });
    m_tcp.rows.shrink_to_fit();
}

void MibAgent::LoadUdp()
{
    m_udp.loaded = true;
    Take<KernelUdpRow>(
        [&](const std::vector<KernelUdpRow>& read) {
            m_udp.rows.clear();
            m_udp.rows.reserve(read.size());
            for (const KernelUdpRow& k : read)
                m_udp.rows.push_back({Side(k.localAddr, k.localPort), 0, 0});
        },
        [&] { SortAndDropTwins(m_udp.rows); });
    m_udp.rows.shrink_to_fit();
}

namespace {

// Index order; of several sockets with one index the first listed is kept.
template <class InetRow>
void SortInetRows(std::vector<InetRow>& rows)
{
    auto compare = [](const InetRow& a, const InetRow& b) {
        if (const int c = std::memcmp(a.local.data(), b.local.data(), 16))
            return c;
        if (a.localPort != b.localPort)
            return a.localPort < b.localPort ? -1 : 1;
        if (const int c = std::memcmp(a.remote.data(), b.remote.data(), 16))
            return c;
        if (a.remotePort != b.remotePort)
            return a.remotePort < b.remotePort ? -1 : 1;
        return 0;
    };
    std::sort(rows.begin(), rows.end(), [&](const InetRow& a, const InetRow& b) {
        const int c = compare(a, b);
        return c != 0 ? c < 0 : a.order < b.order;
    });
    rows.erase(
        std::unique(rows.begin(), rows.end(), [&](const InetRow& a, const InetRow& b) { return compare(a, b) == 0; }),
        rows.end());
}

} // namespace

// The version-neutral tables from a fresh read of the kernel's IPv6 sockets: the
// UDP endpoints, or the TCP sockets, which make both the connections' and the
// listeners' table from one read.
void MibAgent::LoadInet(int table)
{
    if (table == kUdpEndpointTable) {
        InetTable& t = Inet(table);
        t.loaded = true;
        Take<KernelUdp6Row>(
            [&](const std::vector<KernelUdp6Row>& read) {
                t.rows.clear();
                t.rows.reserve(read.size());
                for (const KernelUdp6Row& k : read)
                    t.rows.push_back(
                        {k.localAddr, k.localPort, k.remoteAddr, k.remotePort, 0, uint32_t(t.rows.size())});
            },
            [&] { SortInetRows(t.rows); });
        t.rows.shrink_to_fit();
        return;
    }
    InetTable& connections = Inet(kTcpConnectionTable);
    InetTable& listeners = Inet(kTcpListenerTable);
    connections.loaded = listeners.loaded = true;
    Take<KernelTcp6Row>(
        [&](const std::vector<KernelTcp6Row>& read) {
            connections.rows.clear();
            listeners.rows.clear();
            for (const KernelTcp6Row& k : read) {
                std::vector<InetRow>& rows = k.state == kListenState ? listeners.rows : connections.rows;
                if (k.state == kListenState)
                    rows.push_back({k.localAddr, k.localPort, Ipv6Bytes{}, 0, k.state, uint32_t(rows.size())});
                else
                    rows.push_back(
                        {k.localAddr, k.localPort, k.remoteAddr, k.remotePort, k.state, uint32_t(rows.size())});
            }
        },
        [&] {
            SortInetRows(connections.rows);
            SortInetRows(listeners.rows);
        });
    connections.rows.shrink_to_fit();
    listeners.rows.shrink_to_fit();
}

void MibAgent::Load(int table)
{
    // The served tables made from one read of the source.
    const int pair = table == kTcpConnectionTable ? kTcpListenerTable
                     : table == kTcpListenerTable ? kTcpConnectionTable
                                                  : table;
    m_loadedIn[table] = m_loadedIn[pair] = m_reading;
    // A source that hands each reading over once has none to give again: the
    // snapshot made from it stays the table until a newer reading is there.
    const uint64_t reading = m_source ? m_source->Reading(kSourceTable[table]) : 0;
    if (reading != 0 && reading == m_readings[table] && Loaded(table)) {
        m_hint = Cell{-1, 0, 0};
        return;
    }
    m_readings[table] = m_readings[pair] = reading;
    if (table == kTcpConnTable)
        LoadTcp();
    else if (table == kUdpTable)
        LoadUdp();
    else
        LoadInet(table);
}

bool MibAgent::Loaded(int table) const
{
    return table == kTcpConnTable ? m_tcp.loaded : table == kUdpTable ? m_udp.loaded : Inet(table).loaded;
}

void MibAgent::LoadIfNeeded(int table)
{
    if (!Loaded(table))
        Load(table);
}

size_t MibAgent::RowCount(int table) const
{
    return table == kTcpConnTable ? m_tcp.rows.size()
           : table == kUdpTable   ? m_udp.rows.size()
                                  : Inet(table).rows.size();
}

size_t MibAgent::Rows(KernelTable kind) const
{
    size_t rows = 0;
    for (int table = 0; table < kTables; ++table)
        if (kSourceTable[table] == kind)
            rows += RowCount(table);
    return rows;
}

// The first cell of table (its first column served, first row), or of the tables
// after it.
bool MibAgent::FirstCellFrom(int table, Cell& cell)
{
    // Empty tables are passed over, so the end of one table leads to the first row of a later one.
    // Tables reached this way are loaded only if they have no snapshot yet.
    for (; table >= 0 && table < kTables; ++table) {
        LoadIfNeeded(table);
        if (RowCount(table) > 0) {
            cell = Cell{table, kTableInfo[table].firstColumn, 0};
            return true;
        }
    }
    return false; // past the end of what the agent serves
}

bool MibAgent::FindNext(const AsnObjectIdentifier& name, Cell& cell)
{
    const int table = TableOf(name);
    if (table < 0)
        return false;
    const TableInfo& info = kTableInfo[table];

    const uint32_t* s = name.ids + kPrefixLength;
    const uint32_t n = name.idLength - kPrefixLength;
    // A walk that starts at the table or its entry takes a new snapshot, unless
    // this reading has taken one already.
    if (n == 0 || (n == 1 && s[0] == 1)) {
        if (table <= m_lastWalkStart)
            ++m_reading; // the walks of a reading start at tables in identifier order
        m_lastWalkStart = table;
        if (m_loadedIn[table] != m_reading)
            Load(table);
        else
            m_hint = Cell{-1, 0, 0};
        return FirstCellFrom(table, cell);
    }
    if (s[0] == 0)
        return FirstCellFrom(table, cell);
    if (s[0] > 1)
        return FirstCellFrom(table + 1, cell);
    const uint32_t column = s[1];
    if (column < info.firstColumn)
        return FirstCellFrom(table, cell);
    if (column > info.lastColumn)
        return FirstCellFrom(table + 1, cell);
    LoadIfNeeded(table);
    if (IsInet(table))
        return FindNextInet(table, s, n, cell);

    const uint32_t* rest = s + 2;
    const uint32_t restLength = n - 2;
    const PackedIndex packed = Pack(rest, restLength, info.indexLength);
    auto successor = [&](const auto& rows) -> size_t {
        // The walk's usual step: the name is the cell answered last, so the answer
        // is the row after it, without a search.
        if (m_hint.table == table && m_hint.column == column && m_hint.row < rows.size() &&
            CompareIndex(rows[m_hint.row], packed, rest, restLength) == 0)
            return m_hint.row + 1;
        return size_t(
            std::upper_bound(rows.begin(), rows.end(), 0,
                             [&](int, const auto& row) { return CompareIndex(row, packed, rest, restLength) > 0; }) -
            rows.begin());
    };
    const size_t count = RowCount(table);
    const size_t row = table == kTcpConnTable ? successor(m_tcp.rows) : successor(m_udp.rows);
    if (row < count) {
        cell = Cell{table, column, row};
        return true;
    }
    if (column < info.lastColumn && count > 0) {
        cell = Cell{table, column + 1, 0};
        return true;
    }
    return FirstCellFrom(table + 1, cell);
}

// Within the one column a version-neutral table serves: the first row whose index
// lies after the rest of the name, wherever that rest ends (inside an address, past
// a port) and whatever its parts are.
bool MibAgent::FindNextInet(int table, const uint32_t* s, uint32_t n, Cell& cell)
{
    const uint32_t column = s[1];
    const uint32_t* rest = s + 2;
    const uint32_t restLength = n - 2;
    const std::vector<InetRow>& rows = Inet(table).rows;
    size_t row;
    if (m_hint.table == table && m_hint.column == column && m_hint.row < rows.size() &&
        CompareInetIndex(table, rows[m_hint.row], rest, restLength) == 0) {
        row = m_hint.row + 1;
    } else {
        row = size_t(
            std::upper_bound(rows.begin(), rows.end(), 0,
                             [&](int, const InetRow& r) { return CompareInetIndex(table, r, rest, restLength) > 0; }) -
            rows.begin());
    }
    if (row < rows.size()) {
        cell = Cell{table, column, row};
        return true;
    }
    return FirstCellFrom(table + 1, cell);
}

bool MibAgent::FindExactInet(int table, const AsnObjectIdentifier& name, Cell& cell)
{
    const uint32_t* rest = name.ids + kPrefixLength + 2;
    const uint32_t length = kTableInfo[table].indexLength;
    const std::vector<InetRow>& rows = Inet(table).rows;
    size_t row;
    if (m_hint.table == table && m_hint.row < rows.size() &&
        CompareInetIndex(table, rows[m_hint.row], rest, length) == 0) {
        row = m_hint.row;
    } else {
        auto it = std::lower_bound(rows.begin(), rows.end(), 0,
                                   [&](const InetRow& r, int) { return CompareInetIndex(table, r, rest, length) < 0; });
        if (it == rows.end() || CompareInetIndex(table, *it, rest, length) != 0)
            return false;
        row = size_t(it - rows.begin());
    }
    cell = Cell{table, name.ids[kPrefixLength + 1], row};
    return true;
}

bool MibAgent::FindExact(const AsnObjectIdentifier& name, Cell& cell)
{
    const int table = TableOf(name);
    if (table < 0)
        return false;
    const TableInfo& info = kTableInfo[table];
    const uint32_t indexLength = info.indexLength;
    // A GET must name a complete cell. This test also guarantees that the entry, the column and
    // indexLength index parts can be read below.
    if (name.idLength != kPrefixLength + 2 + indexLength)
        return false;
    const uint32_t* s = name.ids + kPrefixLength;
    if (s[0] != 1 || s[1] < info.firstColumn || s[1] > info.lastColumn)
        return false;
    LoadIfNeeded(table);
    if (IsInet(table))
        return FindExactInet(table, name, cell);
    const uint32_t* rest = s + 2;
    const PackedIndex packed = Pack(rest, indexLength, indexLength);
    auto find = [&](const auto& rows) -> size_t {
        if (m_hint.table == table && m_hint.row < rows.size() &&
            CompareIndex(rows[m_hint.row], packed, rest, indexLength) == 0)
            return m_hint.row;
        auto it = std::lower_bound(rows.begin(), rows.end(), 0, [&](const auto& row, int) {
            return CompareIndex(row, packed, rest, indexLength) < 0;
        });
        if (it == rows.end() || CompareIndex(*it, packed, rest, indexLength) != 0)
            return rows.size();
        return size_t(it - rows.begin());
    };
    const size_t count = RowCount(table);
    const size_t row = table == kTcpConnTable ? find(m_tcp.rows) : find(m_udp.rows);
    if (row >= count)
        return false;
    cell = Cell{table, s[1], row};
    return true;
}

bool MibAgent::CellName(const Cell& cell, AsnObjectIdentifier& name) const
{
    const TableInfo& info = kTableInfo[cell.table];
    const uint32_t length = kPrefixLength + 2 + info.indexLength;
    // A walk asks with the name answered last: the same length, so the caller's
    // array takes the new name in place of a new one.
    auto* ids =
        name.ids && name.idLength == length ? name.ids : static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * length));
    if (!ids)
        return false;
    std::copy(info.oid, info.oid + kPrefixLength, ids);
    ids[kPrefixLength] = 1;
    ids[kPrefixLength + 1] = cell.column;
    if (cell.table == kTcpConnTable) {
        const auto index = m_tcp.rows[cell.row].Index();
        std::copy(index.begin(), index.end(), ids + kPrefixLength + 2);
    } else if (cell.table == kUdpTable) {
        const auto index = m_udp.rows[cell.row].Index();
        std::copy(index.begin(), index.end(), ids + kPrefixLength + 2);
    } else {
        InetIndex(cell.table, Inet(cell.table).rows[cell.row], ids + kPrefixLength + 2);
    }
    name.ids = ids;
    name.idLength = length;
    return true;
}

bool MibAgent::CellValue(const Cell& cell, AsnAny& value) const
{
    uint32_t octets[4];
    if (cell.table == kTcpConnTable) {
        const auto& row = m_tcp.rows[cell.row];
        switch (cell.column) {
        case 1: SetInteger(value, row.state); return true;
        case 2: PutOctets(octets, uint32_t(row.high >> 32)); return SetIpAddress(value, octets);
        case 3: SetInteger(value, uint32_t(row.high)); return true;
        case 4: PutOctets(octets, uint32_t(row.low >> 32)); return SetIpAddress(value, octets);
        // Column 5, the remote port; the find methods let no column outside 1 to 5 through for
        // this table.
        default: SetInteger(value, uint32_t(row.low)); return true;
        }
    }
    if (cell.table == kTcpConnectionTable) {
        SetInteger(value, Inet(cell.table).rows[cell.row].state);
        return true;
    }
    // What remains here are the listener and endpoint tables, whose one served column is the
    // process.
    if (cell.table != kUdpTable) {
        SetUnsigned(value, 0); // the process is not known
        return true;
    }
    const auto& row = m_udp.rows[cell.row];
    if (cell.column == 1) {
        PutOctets(octets, uint32_t(row.high >> 32));
        return SetIpAddress(value, octets);
    }
    SetInteger(value, uint32_t(row.high));
    return true;
}

bool MibAgent::Query(uint8_t pduType, SnmpVarBindList* bindings, int32_t* errorStatus, int32_t* errorIndex)
{
    if (!errorStatus || !errorIndex)
        return false;
    *errorStatus = SNMP_ERRORSTATUS_NOERROR;
    *errorIndex = 0;
    auto fail = [&](int32_t status, int32_t index) {
        *errorStatus = status;
        *errorIndex = index;
        return true;
    };
    if (pduType == SNMP_PDU_SET)
        return fail(SNMP_ERRORSTATUS_READONLY, 1);
    if (pduType != SNMP_PDU_GET && pduType != SNMP_PDU_GETNEXT)
        return fail(SNMP_ERRORSTATUS_GENERR, 0);
    if (!bindings || !bindings->list || bindings->len == 0)
        return fail(SNMP_ERRORSTATUS_GENERR, 0);
    if (bindings->len > kMaxBindings)
        return fail(SNMP_ERRORSTATUS_TOOBIG, 0);

    // Find every cell first, so that a failing binding leaves the whole list as it came.
    Cell cells[kMaxBindings];
    for (uint32_t i = 0; i < bindings->len; ++i) {
        const AsnObjectIdentifier& name = bindings->list[i].name;
        if (name.idLength > 0 && !name.ids)
            return fail(SNMP_ERRORSTATUS_GENERR, int32_t(i + 1));
        const bool found = pduType == SNMP_PDU_GETNEXT ? FindNext(name, cells[i]) : FindExact(name, cells[i]);
        if (!found)
            return fail(SNMP_ERRORSTATUS_NOSUCHNAME, int32_t(i + 1));
    }
    for (uint32_t i = 0; i < bindings->len; ++i) {
        SnmpVarBind& vb = bindings->list[i];
        AsnAny value{};
        value.asnType = ASN_NULL;
        if (!CellValue(cells[i], value))
            return fail(SNMP_ERRORSTATUS_GENERR, int32_t(i + 1));
        if (pduType == SNMP_PDU_GETNEXT) {
            AsnObjectIdentifier next = vb.name;
            if (!CellName(cells[i], next)) {
                SnmpUtilAsnAnyFree(&value);
                return fail(SNMP_ERRORSTATUS_GENERR, int32_t(i + 1));
            }
            if (next.ids != vb.name.ids)
                SnmpUtilOidFree(&vb.name);
            vb.name = next;
        }
        SnmpUtilAsnAnyFree(&vb.value);
        vb.value = value;
        m_hint = cells[i];
    }
    return true;
}

} // namespace kv
