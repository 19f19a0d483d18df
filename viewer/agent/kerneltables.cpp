#include "viewer/agent/kerneltables.h"

#include "viewer/kernel/diagmessages.h"
#include "viewer/kernel/procfiles.h"
#include "viewer/kernel/sockdiag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kv {

uint32_t MibTcpState(int linuxState)
{
    // Linux numbers: 1 ESTABLISHED, 2 SYN_SENT, 3 SYN_RECV, 4 FIN_WAIT1, 5 FIN_WAIT2,
    // 6 TIME_WAIT, 7 CLOSE, 8 CLOSE_WAIT, 9 LAST_ACK, 10 LISTEN, 11 CLOSING,
    // 12 NEW_SYN_RECV (a request socket, a half-open connection in SYN_RECV).
    static const uint32_t map[] = {0, 5, 3, 4, 6, 7, 11, 1, 8, 9, 2, 10, 4};
    if (linuxState < 0 || linuxState >= int(sizeof map / sizeof map[0]))
        return 0;
    return map[linuxState];
}

namespace {

// One hexadecimal field of at most maxDigits digits ending at a non-hex character.
bool HexField(const char*& p, const char* end, int maxDigits, uint32_t& value)
{
    value = 0;
    int digits = 0;
    while (p < end) {
        const char c = *p;
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            break;
        if (++digits > maxDigits)
            return false;
        value = (value << 4) | uint32_t(d);
        ++p;
    }
    return digits > 0;
}

void SkipBlanks(const char*& p, const char* end)
{
    while (p < end && (*p == ' ' || *p == '\t'))
        ++p;
}

// "ADDR:PORT" as /proc prints it: the address is the raw 32-bit value the kernel
// holds (network order in memory) printed as a host integer, so the parsed number
// is already the network-order value on this machine.
bool Endpoint(const char*& p, const char* end, uint32_t& addr, uint32_t& port)
{
    if (!HexField(p, end, 8, addr) || p >= end || *p != ':')
        return false;
    ++p;
    return HexField(p, end, 4, port);
}

// Splits text into lines and hands each one after the header to parse(line, end).
template <class F>
bool ForEachLine(const char* text, size_t size, F parse)
{
    const char* p = text;
    const char* end = text + size;
    bool header = true;
    while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
        const char* lineEnd = nl ? nl : end;
        if (header) {
            if (::memmem(p, size_t(lineEnd - p), "local_address", 13) == nullptr)
                return false;
            header = false;
        } else {
            parse(p, lineEnd);
        }
        p = nl ? nl + 1 : end;
    }
    return !header;
}

// "ADDR:PORT" of tcp6 and udp6: the address as four 32-bit words, each the raw
// value the kernel holds printed as a host integer, so each word's bytes in memory
// are the address's octets in network order.
bool Endpoint(const char*& p, const char* end, Ipv6Bytes& addr, uint32_t& port)
{
    if (end - p < 33)
        return false;
    for (int word = 0; word < 4; ++word) {
        const char* stop = p + 8;
        uint32_t value;
        if (!HexField(p, stop, 8, value) || p != stop)
            return false;
        std::memcpy(addr.data() + 4 * word, &value, 4);
    }
    if (p >= end || *p != ':')
        return false;
    ++p;
    return HexField(p, end, 4, port);
}

// "  12: LLLLLLLL:PPPP RRRRRRRR:PPPP ST ..." (IPv4, Address uint32_t) or its tcp6 and
// udp6 form (Ipv6Bytes); false for a line that does not parse.
template <class Address>
bool ProcLine(const char* p, const char* end, Address& la, uint32_t& lp, Address& ra, uint32_t& rp, uint32_t& st)
{
    uint32_t slot;
    SkipBlanks(p, end);
    if (!HexField(p, end, 8, slot) || p >= end || *p != ':')
        return false;
    ++p;
    SkipBlanks(p, end);
    if (!Endpoint(p, end, la, lp))
        return false;
    SkipBlanks(p, end);
    if (!Endpoint(p, end, ra, rp))
        return false;
    SkipBlanks(p, end);
    return HexField(p, end, 2, st);
}

} // namespace

bool ParseProcTcp6(const char* text, size_t size, std::vector<KernelTcp6Row>& rows)
{
    return ForEachLine(text, size, [&](const char* p, const char* end) {
        KernelTcp6Row r{};
        uint32_t st;
        if (ProcLine(p, end, r.localAddr, r.localPort, r.remoteAddr, r.remotePort, st)) {
            r.state = MibTcpState(int(st));
            rows.push_back(r);
        }
    });
}

bool ParseProcUdp6(const char* text, size_t size, std::vector<KernelUdp6Row>& rows)
{
    return ForEachLine(text, size, [&](const char* p, const char* end) {
        KernelUdp6Row r{};
        uint32_t st;
        if (ProcLine(p, end, r.localAddr, r.localPort, r.remoteAddr, r.remotePort, st))
            rows.push_back(r);
    });
}

bool ParseProcTcp(const char* text, size_t size, std::vector<KernelTcpRow>& rows)
{
    return ForEachLine(text, size, [&](const char* p, const char* end) {
        uint32_t la, lp, ra, rp, st;
        if (ProcLine(p, end, la, lp, ra, rp, st))
            rows.push_back({MibTcpState(int(st)), la, lp, ra, rp});
    });
}

bool ParseProcUdp(const char* text, size_t size, std::vector<KernelUdpRow>& rows)
{
    return ForEachLine(text, size, [&](const char* p, const char* end) {
        uint32_t la, lp, ra, rp, st;
        if (ProcLine(p, end, la, lp, ra, rp, st))
            rows.push_back({la, lp});
    });
}

namespace {

template <class Add>
int ParseDiag(const void* data, size_t size, uint8_t family, Add add)
{
    return ForEachDiagMessage(data, size, [&](const nlmsghdr&, const inet_diag_msg& msg) {
        if (msg.idiag_family == family)
            add(msg);
        return true;
    });
}

} // namespace

int ParseDiagTcp(const void* data, size_t size, std::vector<KernelTcpRow>& rows)
{
    return ParseDiag(data, size, AF_INET, [&](const inet_diag_msg& m) {
        rows.push_back({MibTcpState(m.idiag_state), m.id.idiag_src[0], ntohs(m.id.idiag_sport), m.id.idiag_dst[0],
                        ntohs(m.id.idiag_dport)});
    });
}

int ParseDiagUdp(const void* data, size_t size, std::vector<KernelUdpRow>& rows)
{
    return ParseDiag(data, size, AF_INET, [&](const inet_diag_msg& m) {
        rows.push_back({m.id.idiag_src[0], ntohs(m.id.idiag_sport)});
    });
}

namespace {

Ipv6Bytes Octets(const __be32* words)
{
    Ipv6Bytes a;
    std::memcpy(a.data(), words, 16);
    return a;
}

} // namespace

int ParseDiagTcp6(const void* data, size_t size, std::vector<KernelTcp6Row>& rows)
{
    return ParseDiag(data, size, AF_INET6, [&](const inet_diag_msg& m) {
        rows.push_back({MibTcpState(m.idiag_state), Octets(m.id.idiag_src), ntohs(m.id.idiag_sport),
                        Octets(m.id.idiag_dst), ntohs(m.id.idiag_dport)});
    });
}

int ParseDiagUdp6(const void* data, size_t size, std::vector<KernelUdp6Row>& rows)
{
    return ParseDiag(data, size, AF_INET6, [&](const inet_diag_msg& m) {
        rows.push_back(
            {Octets(m.id.idiag_src), ntohs(m.id.idiag_sport), Octets(m.id.idiag_dst), ntohs(m.id.idiag_dport)});
    });
}

ProcTableSource::ProcTableSource(std::string tcpPath, std::string udpPath, std::string tcp6Path, std::string udp6Path)
    : m_tcpPath(std::move(tcpPath)), m_udpPath(std::move(udpPath)), m_tcp6Path(std::move(tcp6Path)),
      m_udp6Path(std::move(udp6Path))
{
}

bool ProcTableSource::ReadTcp(std::vector<KernelTcpRow>& rows)
{
    rows.clear();
    if (!ReadWholeFile(m_tcpPath, m_buffer))
        return false;
    return ParseProcTcp(m_buffer.data(), m_buffer.size(), rows);
}

bool ProcTableSource::ReadUdp(std::vector<KernelUdpRow>& rows)
{
    rows.clear();
    if (!ReadWholeFile(m_udpPath, m_buffer))
        return false;
    return ParseProcUdp(m_buffer.data(), m_buffer.size(), rows);
}

bool ProcTableSource::ReadTcp6(std::vector<KernelTcp6Row>& rows, bool listeners)
{
    rows.clear();
    if (!ReadWholeFile(m_tcp6Path, m_buffer))
        return errno == ENOENT;
    if (!ParseProcTcp6(m_buffer.data(), m_buffer.size(), rows))
        return false;
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [listeners](const KernelTcp6Row& r) { return (r.state == 2) != listeners; }),
               rows.end());
    return true;
}

bool ProcTableSource::ReadUdp6(std::vector<KernelUdp6Row>& rows)
{
    rows.clear();
    if (!ReadWholeFile(m_udp6Path, m_buffer))
        return errno == ENOENT;
    return ParseProcUdp6(m_buffer.data(), m_buffer.size(), rows);
}

NetlinkTableSource::NetlinkTableSource() : NetlinkTableSource(SystemCalls()) {}

NetlinkTableSource::NetlinkTableSource(DiagCalls calls) : m_client(std::move(calls)) { m_client.Open(); }

bool NetlinkTableSource::Dump(int family, int protocol, uint32_t states, int (*parse)(const void*, size_t, void*),
                              void* rows)
{
    if (!m_client.IsOpen())
        return false;
    return m_client.Exchange(MakeSockDiagRequest(family, protocol, states, 0), [&](const char* data, size_t size) {
        const int r = parse(data, size, rows);
        return r == 1   ? SockDiagClient::Answer::Done
               : r == 0 ? SockDiagClient::Answer::More
                        : SockDiagClient::Answer::Failed;
    });
}

namespace {

template <class Row, int (*Parse)(const void*, size_t, std::vector<Row>&)>
int ParseInto(const void* data, size_t size, void* rows)
{
    return Parse(data, size, *static_cast<std::vector<Row>*>(rows));
}

constexpr uint32_t kListenState = 1u << 10; // TCP_LISTEN

} // namespace

bool NetlinkTableSource::ReadTcp(std::vector<KernelTcpRow>& rows)
{
    rows.clear();
    if (Dump(AF_INET, IPPROTO_TCP, kConnectionTableStates, ParseInto<KernelTcpRow, ParseDiagTcp>, &rows))
        return true;
    rows.clear(); // no part of a failed dump
    return false;
}

bool NetlinkTableSource::ReadUdp(std::vector<KernelUdpRow>& rows)
{
    rows.clear();
    if (Dump(AF_INET, IPPROTO_UDP, kConnectionTableStates, ParseInto<KernelUdpRow, ParseDiagUdp>, &rows))
        return true;
    rows.clear();
    return false;
}

bool NetlinkTableSource::ReadTcp6(std::vector<KernelTcp6Row>& rows, bool listeners)
{
    rows.clear();
    // The kernel walks only the hash the states ask for: listeners are a dump of
    // their own, apart from the connections.
    const uint32_t states = listeners ? kListenState : kConnectionTableStates & ~kListenState;
    if (Dump(AF_INET6, IPPROTO_TCP, states, ParseInto<KernelTcp6Row, ParseDiagTcp6>, &rows))
        return true;
    rows.clear();
    return false;
}

bool NetlinkTableSource::ReadUdp6(std::vector<KernelUdp6Row>& rows)
{
    rows.clear();
    if (Dump(AF_INET6, IPPROTO_UDP, kConnectionTableStates, ParseInto<KernelUdp6Row, ParseDiagUdp6>, &rows))
        return true;
    rows.clear();
    return false;
}

SystemTableSource::SystemTableSource() = default;

bool SystemTableSource::ReadTcp(std::vector<KernelTcpRow>& rows)
{
    if (m_netlink.Available() && m_netlink.ReadTcp(rows))
        return true;
    return m_proc.ReadTcp(rows);
}

bool SystemTableSource::ReadUdp(std::vector<KernelUdpRow>& rows)
{
    if (m_netlink.Available() && m_netlink.ReadUdp(rows))
        return true;
    return m_proc.ReadUdp(rows);
}

bool SystemTableSource::ReadTcp6(std::vector<KernelTcp6Row>& rows, bool listeners)
{
    if (m_netlink.Available() && m_netlink.ReadTcp6(rows, listeners))
        return true;
    return m_proc.ReadTcp6(rows, listeners);
}

bool SystemTableSource::ReadUdp6(std::vector<KernelUdp6Row>& rows)
{
    if (m_netlink.Available() && m_netlink.ReadUdp6(rows))
        return true;
    return m_proc.ReadUdp6(rows);
}

} // namespace kv
