#pragma once
// The kernel's socket tables as the agent serves them, IPv4 and IPv6: read from
// NETLINK_SOCK_DIAG, or from /proc/net/tcp, udp, tcp6 and udp6 where netlink is not
// available, behind one interface so a recorded table can be replayed in a test.
// Both go through the one kernel reader of viewer/kernel.
#include "viewer/kernel/diagclient.h"
#include "viewer/kernel/kernelsource.h"

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kv {

// Addresses in network byte order (octets in memory in dotted order), ports as host
// integers, state as tcpConnState (1 closed ... 11 timeWait).
struct KernelTcpRow {
    uint32_t state;
    uint32_t localAddr;
    uint32_t localPort;
    uint32_t remoteAddr;
    uint32_t remotePort;
};

struct KernelUdpRow {
    uint32_t localAddr;
    uint32_t localPort;
};

// The 16 octets of an IPv6 address in network order.
using Ipv6Bytes = std::array<uint8_t, 16>;

// An IPv6 socket (a v4-mapped address for IPv4 traffic through it); ports as host
// integers.
struct KernelTcp6Row {
    uint32_t state;
    Ipv6Bytes localAddr;
    uint32_t localPort;
    Ipv6Bytes remoteAddr;
    uint32_t remotePort;
};

struct KernelUdp6Row {
    Ipv6Bytes localAddr;
    uint32_t localPort;
    Ipv6Bytes remoteAddr; // all zero unless the socket is connected
    uint32_t remotePort;
};

// tcpConnState of a Linux TCP state number (1 ESTABLISHED ... 12 NEW_SYN_RECV);
// 0 for a number the kernel does not define.
uint32_t MibTcpState(int linuxState);

// The tables a source gives, for Reading.
enum class KernelTable { Tcp, Udp, Tcp6, Tcp6Listeners, Udp6 };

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
    // Replace rows with the current table; false when the table could not be read.
    virtual bool ReadTcp(std::vector<KernelTcpRow>& rows) = 0;
    virtual bool ReadUdp(std::vector<KernelUdpRow>& rows) = 0;
    // The IPv6 sockets: with listeners true the listening TCP sockets alone, else
    // every other TCP socket. A source that knows no IPv6 table has none.
    virtual bool ReadTcp6(std::vector<KernelTcp6Row>& rows, bool listeners)
    {
        (void)listeners;
        rows.clear();
        return true;
    }
    virtual bool ReadUdp6(std::vector<KernelUdp6Row>& rows)
    {
        rows.clear();
        return true;
    }
};

// Parses the text of /proc/net/tcp (or a recorded copy). Lines that do not parse
// are skipped; true when the header line was there.
bool ParseProcTcp(const char* text, size_t size, std::vector<KernelTcpRow>& rows);
bool ParseProcUdp(const char* text, size_t size, std::vector<KernelUdpRow>& rows);
// The same for /proc/net/tcp6 and udp6 (every row; tcp6 rows of every state).
bool ParseProcTcp6(const char* text, size_t size, std::vector<KernelTcp6Row>& rows);
bool ParseProcUdp6(const char* text, size_t size, std::vector<KernelUdp6Row>& rows);

// Parses the messages of one recvmsg of an inet_diag dump. Appends rows; returns
// 1 when the dump ended (NLMSG_DONE), 0 when more is to come, -1 on a netlink error
// or a malformed message.
int ParseDiagTcp(const void* data, size_t size, std::vector<KernelTcpRow>& rows);
int ParseDiagUdp(const void* data, size_t size, std::vector<KernelUdpRow>& rows);
// The same for a dump of AF_INET6 sockets (messages of other families are skipped).
int ParseDiagTcp6(const void* data, size_t size, std::vector<KernelTcp6Row>& rows);
int ParseDiagUdp6(const void* data, size_t size, std::vector<KernelUdp6Row>& rows);

// Reads /proc/net/tcp, udp, tcp6 and udp6 (or the recorded copies the environment
// names, kernelsource.h), or the files named.
class ProcTableSource : public KernelTableSource {
public:
    explicit ProcTableSource(std::string tcpPath = ProcNetPath(ProcNetTable::Tcp),
                             std::string udpPath = ProcNetPath(ProcNetTable::Udp),
                             std::string tcp6Path = ProcNetPath(ProcNetTable::Tcp6),
                             std::string udp6Path = ProcNetPath(ProcNetTable::Udp6));
    bool ReadTcp(std::vector<KernelTcpRow>& rows) override;
    bool ReadUdp(std::vector<KernelUdpRow>& rows) override;
    // A kernel without IPv6 has no tcp6 or udp6 file: no rows, and no failure.
    bool ReadTcp6(std::vector<KernelTcp6Row>& rows, bool listeners) override;
    bool ReadUdp6(std::vector<KernelUdp6Row>& rows) override;

private:
    std::string m_tcpPath;
    std::string m_udpPath;
    std::string m_tcp6Path;
    std::string m_udp6Path;
    std::vector<char> m_buffer;
};

// One inet_diag dump per read over a NETLINK_SOCK_DIAG socket of the calling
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
    bool ReadTcp(std::vector<KernelTcpRow>& rows) override;
    bool ReadUdp(std::vector<KernelUdpRow>& rows) override;
    bool ReadTcp6(std::vector<KernelTcp6Row>& rows, bool listeners) override;
    bool ReadUdp6(std::vector<KernelUdp6Row>& rows) override;

private:
    // One dump of a family and protocol in the states given (a bit per Linux
    // state); parse takes each answer.
    bool Dump(int family, int protocol, uint32_t states, int (*parse)(const void*, size_t, void*), void* rows);
    SockDiagClient m_client;
};

// Netlink while it works, /proc otherwise (a kernel without sock_diag, or a dump
// that fails).
class SystemTableSource : public KernelTableSource {
public:
    SystemTableSource();
    bool ReadTcp(std::vector<KernelTcpRow>& rows) override;
    bool ReadUdp(std::vector<KernelUdpRow>& rows) override;
    bool ReadTcp6(std::vector<KernelTcp6Row>& rows, bool listeners) override;
    bool ReadUdp6(std::vector<KernelUdp6Row>& rows) override;

private:
    NetlinkTableSource m_netlink;
    ProcTableSource m_proc;
};

} // namespace kv
