#pragma once
// The kernel's socket tables as the agent serves them, IPv4 and IPv6: read from
// NETLINK_SOCK_DIAG, or from /proc/net/tcp, udp, tcp6 and udp6 where netlink is not
// available, behind one interface so a recorded table can be replayed in a test.
// Both go through the one kernel reader of viewer/kernel.
#include "common/ipv6text.h"
#include "viewer/kernel/diagclient.h"
#include "viewer/kernel/dumptap.h"
#include "viewer/kernel/kernelsource.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace kv {

// An IPv4 address as the kernel holds it: one word in network byte order (its
// octets in memory in dotted order).
using Ipv4Word = uint32_t;
// Ipv6Bytes (common/ipv6text.h): the 16 octets of an IPv6 address in network order.

// A socket of either family: Address is Ipv4Word or Ipv6Bytes (an IPv6 socket, with a
// v4-mapped address for IPv4 traffic through it). Ports as host integers, state as
// tcpConnState (1 closed ... 11 timeWait). The rows keep each family's own address,
// so that an IPv4 row stays 20 bytes in a table of hundreds of thousands.
template <class Address>
struct TcpRowOf {
    uint32_t state;
    Address localAddr;
    uint32_t localPort;
    Address remoteAddr;
    uint32_t remotePort;
};

template <class Address>
struct UdpRowOf {
    Address localAddr;
    uint32_t localPort;
    // Zero unless the socket is connected (and in a table of local ends alone).
    Address remoteAddr{};
    uint32_t remotePort = 0;
};

using KernelTcpRow = TcpRowOf<Ipv4Word>;
using KernelTcp6Row = TcpRowOf<Ipv6Bytes>;
using KernelUdpRow = UdpRowOf<Ipv4Word>;
using KernelUdp6Row = UdpRowOf<Ipv6Bytes>;

// The address family (AF_INET, AF_INET6) of an address type.
template <class Address>
inline constexpr int kFamilyOf = std::is_same_v<Address, Ipv6Bytes> ? AF_INET6 : AF_INET;
// IPPROTO_TCP or IPPROTO_UDP for a row type.
template <class Row>
inline constexpr int kProtocolOf = IPPROTO_UDP;
template <class Address>
inline constexpr int kProtocolOf<TcpRowOf<Address>> = IPPROTO_TCP;

// tcpConnState of a Linux TCP state number (1 ESTABLISHED ... 12 NEW_SYN_RECV);
// 0 for a number the kernel does not define.
uint32_t MibTcpState(int linuxState);

// The tables a source gives: each family's TCP and UDP sockets, in the order of
// KernelRows.
enum class KernelTable { Tcp, Udp, Tcp6, Udp6 };

// Where a read puts the rows of a table: a vector of its row type, which names the
// table.
using KernelRows = std::variant<std::vector<KernelTcpRow>*, std::vector<KernelUdpRow>*, std::vector<KernelTcp6Row>*,
                                std::vector<KernelUdp6Row>*>;
inline KernelTable TableOf(const KernelRows& rows) { return KernelTable(rows.index()); }

// A whole reading: the rows of every table, as a source read ahead of the walks keeps
// them.
struct KernelTables {
    std::vector<KernelTcpRow> tcp;
    std::vector<KernelUdpRow> udp;
    std::vector<KernelTcp6Row> tcp6;
    std::vector<KernelUdp6Row> udp6;

    // The vector of table's rows.
    KernelRows Of(KernelTable table)
    {
        switch (table) {
        case KernelTable::Tcp: return &tcp;
        case KernelTable::Udp: return &udp;
        case KernelTable::Tcp6: return &tcp6;
        case KernelTable::Udp6: break;
        }
        return &udp6;
    }
    // Swaps the rows of rows' table with rows.
    void Swap(KernelRows rows)
    {
        std::visit([&](auto* theirs) { std::get<decltype(theirs)>(Of(TableOf(rows)))->swap(*theirs); }, rows);
    }
    size_t Rows() const { return tcp.size() + udp.size() + tcp6.size() + udp6.size(); }
};

class KernelTableSource {
public:
    virtual ~KernelTableSource() = default;
    // The number of the reading a table's next read gives, for a source read ahead
    // of the walks (another host) that hands each reading over once: while it stays
    // the same, a snapshot made from that reading is still current and the table is
    // not read again. 0: every read reads anew (the kernel).
    virtual uint64_t Reading(KernelTable table) const
    {
        (void)table;
        return 0;
    }
    // Replace rows with the current rows of their table; false when the table could
    // not be read. A source that knows no IPv6 table has none.
    bool Read(KernelRows rows) { return ReadRows(rows); }
    // Hands the buffers of the sock_diag dumps of the reads that follow to tap (not
    // owned; null: to none). False for a source that reads no sock_diag dump.
    virtual bool SetDumpTap(const DiagDumpTap* tap)
    {
        (void)tap;
        return false;
    }

protected:
    // Each source reads every table with one function template of its own, handed
    // the rows' vector by std::visit.
    virtual bool ReadRows(KernelRows rows) = 0;
};

// Parses the text of /proc/net/tcp, udp, tcp6 or udp6 (or a recorded copy), the
// family the rows'. Lines that do not parse are skipped; true when the header line
// was there. Every row (tcp rows of every state).
template <class Address>
bool ParseProcTcp(const char* text, size_t size, std::vector<TcpRowOf<Address>>& rows);
template <class Address>
bool ParseProcUdp(const char* text, size_t size, std::vector<UdpRowOf<Address>>& rows);

// Parses the messages of one recvmsg of an inet_diag dump. Appends the rows of the
// rows' family (messages of the other family are skipped); returns 1 when the dump
// ended (NLMSG_DONE), 0 when more is to come, -1 on a netlink error or a malformed
// message.
template <class Address>
int ParseDiagTcp(const void* data, size_t size, std::vector<TcpRowOf<Address>>& rows);
template <class Address>
int ParseDiagUdp(const void* data, size_t size, std::vector<UdpRowOf<Address>>& rows);

// Reads /proc/net/tcp, udp, tcp6 and udp6 (or the recorded copies the environment
// names, kernelsource.h), or the files named.
class ProcTableSource : public KernelTableSource {
public:
    explicit ProcTableSource(std::string tcpPath = ProcNetPath(ProcNetTable::Tcp),
                             std::string udpPath = ProcNetPath(ProcNetTable::Udp),
                             std::string tcp6Path = ProcNetPath(ProcNetTable::Tcp6),
                             std::string udp6Path = ProcNetPath(ProcNetTable::Udp6));

protected:
    // A kernel without IPv6 has no tcp6 or udp6 file: no rows, and no failure.
    bool ReadRows(KernelRows rows) override;

private:
    template <class Row>
    bool ReadTable(std::vector<Row>& rows);
    std::string m_paths[4]; // by ProcNetTable
    std::vector<char> m_buffer;
};

// One inet_diag dump per read, in the states of a connection table (those ss asks
// for), over a NETLINK_SOCK_DIAG socket of the calling
// thread's network namespace. A dump that fails (an error message, a malformed
// answer) leaves no rows, and its socket is replaced so the next dump starts clean.
class NetlinkTableSource : public KernelTableSource {
public:
    // The calls that reach the kernel: the system's by default. Tests replay
    // recorded answers through them.
    using DiagCalls = kv::DiagCalls;
    static DiagCalls SystemCalls() { return SockDiagClient::SystemCalls(); }

    NetlinkTableSource();
    explicit NetlinkTableSource(DiagCalls calls);
    NetlinkTableSource(const NetlinkTableSource&) = delete;
    NetlinkTableSource& operator=(const NetlinkTableSource&) = delete;
    bool Available() const { return m_client.IsOpen(); }
    bool SetDumpTap(const DiagDumpTap* tap) override;

protected:
    bool ReadRows(KernelRows rows) override;

private:
    template <class Row>
    bool ReadTable(std::vector<Row>& rows);
    SockDiagClient m_client;
    const DiagDumpTap* m_tap = nullptr;
};

// Netlink while it works, /proc otherwise (a kernel without sock_diag, or a dump
// that fails).
class SystemTableSource : public KernelTableSource {
public:
    SystemTableSource();
    // The netlink reads' (a table read from /proc passes no buffer).
    bool SetDumpTap(const DiagDumpTap* tap) override;

protected:
    bool ReadRows(KernelRows rows) override;

private:
    NetlinkTableSource m_netlink;
    ProcTableSource m_proc;
};

} // namespace kv
