#pragma once
// The kernel's IPv4 socket tables as the agent serves them: read from
// NETLINK_SOCK_DIAG, or from /proc/net/tcp and /proc/net/udp where netlink is not
// available, behind one interface so a recorded table can be replayed in a test.
#include <sys/types.h>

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

// tcpConnState of a Linux TCP state number (1 ESTABLISHED ... 12 NEW_SYN_RECV);
// 0 for a number the kernel does not define.
uint32_t MibTcpState(int linuxState);

class KernelTableSource {
public:
    virtual ~KernelTableSource() = default;
    // Replace rows with the current table; false when the table could not be read.
    virtual bool ReadTcp(std::vector<KernelTcpRow>& rows) = 0;
    virtual bool ReadUdp(std::vector<KernelUdpRow>& rows) = 0;
};

// Parses the text of /proc/net/tcp (or a recorded copy). Lines that do not parse
// are skipped; true when the header line was there.
bool ParseProcTcp(const char* text, size_t size, std::vector<KernelTcpRow>& rows);
bool ParseProcUdp(const char* text, size_t size, std::vector<KernelUdpRow>& rows);

// Parses the messages of one recvmsg of an inet_diag dump. Appends rows; returns
// 1 when the dump ended (NLMSG_DONE), 0 when more is to come, -1 on a netlink error
// or a malformed message.
int ParseDiagTcp(const void* data, size_t size, std::vector<KernelTcpRow>& rows);
int ParseDiagUdp(const void* data, size_t size, std::vector<KernelUdpRow>& rows);

// Reads /proc/net/tcp and /proc/net/udp, or the files named (a recorded table).
class ProcTableSource : public KernelTableSource {
public:
    explicit ProcTableSource(std::string tcpPath = "/proc/net/tcp", std::string udpPath = "/proc/net/udp");
    bool ReadTcp(std::vector<KernelTcpRow>& rows) override;
    bool ReadUdp(std::vector<KernelUdpRow>& rows) override;

private:
    std::string m_tcpPath;
    std::string m_udpPath;
    std::vector<char> m_buffer;
};

// One inet_diag dump per read over a NETLINK_SOCK_DIAG socket of the calling
// thread's network namespace. A dump that fails (an error message, a malformed
// answer) leaves no rows, and its socket is replaced so the next dump starts clean.
class NetlinkTableSource : public KernelTableSource {
public:
    // The calls that reach the kernel: the system's by default. Tests replay
    // recorded answers through them.
    struct DiagCalls {
        std::function<int()> open;                                       // a new socket, or -1
        std::function<ssize_t(int fd, const void* request, size_t length)> send; // to the kernel
        std::function<ssize_t(int fd, void* buffer, size_t length, int flags)> recv;
        std::function<void(int fd)> close;
    };
    static DiagCalls SystemCalls();

    NetlinkTableSource();
    explicit NetlinkTableSource(DiagCalls calls);
    ~NetlinkTableSource() override;
    NetlinkTableSource(const NetlinkTableSource&) = delete;
    NetlinkTableSource& operator=(const NetlinkTableSource&) = delete;
    bool Available() const { return m_fd >= 0; }
    bool ReadTcp(std::vector<KernelTcpRow>& rows) override;
    bool ReadUdp(std::vector<KernelUdpRow>& rows) override;

private:
    bool Dump(int protocol, void* rows);
    DiagCalls m_calls;
    int m_fd = -1;
    uint32_t m_seq = 0;
    std::vector<char> m_buffer;
};

// Netlink while it works, /proc otherwise (a kernel without sock_diag, or a dump
// that fails).
class SystemTableSource : public KernelTableSource {
public:
    SystemTableSource();
    bool ReadTcp(std::vector<KernelTcpRow>& rows) override;
    bool ReadUdp(std::vector<KernelUdpRow>& rows) override;

private:
    NetlinkTableSource m_netlink;
    ProcTableSource m_proc;
};

} // namespace kv
