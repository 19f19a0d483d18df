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
    // The table has 13 entries, so 0 to 12 are valid indexes: 1 gives 5, 10 gives 2, and 13 or a
    // negative number gives 0 without touching the array.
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
        // Counting before the shift keeps value from overflowing: the callers allow at most 8
        // digits, which just fill 32 bits.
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
            // The first line must hold the column title; otherwise the text is not such a table
            // and no line of it reaches parse.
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
    // 32 digits and the colon need 33 characters; checking once here keeps p + 8 inside the line
    // for all four words.
    if (end - p < 33)
        return false;
    for (int word = 0; word < 4; ++word) {
        const char* stop = p + 8;
        uint32_t value;
        // With no separator between the words, stop limits the field to its own 8 digits. A word
        // that ends early leaves p short of stop, and the line is refused.
        if (!HexField(p, stop, 8, value) || p != stop)
            return false;
        std::memcpy(addr.data() + 4 * word, &value, 4);
    }
    if (p >= end || *p != ':')
        return false;
    ++p;
    return HexField(p, end, 4, port);
}

// "  12: LLLLLLLL:PPPP RRRRRRRR:PPPP ST ..." in the form of the address's family;
// false for a line that does not parse.
template <class Address>
bool ProcLine(const char* p, const char* end, Address& la, uint32_t& lp, Address& ra, uint32_t& rp, uint32_t& st)
{
    // The slot number is parsed only to get past it; its value is not used.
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
    // The outputs are filled from left to right, so after a false return some may be set and
    // others not; callers use them only on true.
    return HexField(p, end, 2, st);
}

// The address of a sock_diag socket id's four words in the family's form.
void PutAddress(const __be32* words, Ipv4Word& address) { address = words[0]; }
void PutAddress(const __be32* words, Ipv6Bytes& address) { std::memcpy(address.data(), words, 16); }

} // namespace

template <class Address>
bool ParseProcTcp(const char* text, size_t size, std::vector<TcpRowOf<Address>>& rows)
{
    return ForEachLine(text, size, [&](const char* p, const char* end) {
        TcpRowOf<Address> r{};
        uint32_t st;
        if (ProcLine(p, end, r.localAddr, r.localPort, r.remoteAddr, r.remotePort, st)) {
            r.state = MibTcpState(int(st));
            rows.push_back(r);
        }
    });
}

template <class Address>
bool ParseProcUdp(const char* text, size_t size, std::vector<UdpRowOf<Address>>& rows)
{
    return ForEachLine(text, size, [&](const char* p, const char* end) {
        UdpRowOf<Address> r{};
        uint32_t st;
        if (ProcLine(p, end, r.localAddr, r.localPort, r.remoteAddr, r.remotePort, st))
            rows.push_back(r);
    });
}

template <class Address>
int ParseDiagTcp(const void* data, size_t size, std::vector<TcpRowOf<Address>>& rows)
{
    return ForEachDiagMessage(data, size, [&](const nlmsghdr&, const inet_diag_msg& m) {
        if (m.idiag_family != kFamilyOf<Address>)
            return true;
        TcpRowOf<Address> r{MibTcpState(m.idiag_state), {}, ntohs(m.id.idiag_sport), {}, ntohs(m.id.idiag_dport)};
        PutAddress(m.id.idiag_src, r.localAddr);
        PutAddress(m.id.idiag_dst, r.remoteAddr);
        rows.push_back(r);
        return true;
    });
}

template <class Address>
int ParseDiagUdp(const void* data, size_t size, std::vector<UdpRowOf<Address>>& rows)
{
    return ForEachDiagMessage(data, size, [&](const nlmsghdr&, const inet_diag_msg& m) {
        if (m.idiag_family != kFamilyOf<Address>)
            return true;
        UdpRowOf<Address> r{{}, ntohs(m.id.idiag_sport), {}, ntohs(m.id.idiag_dport)};
        PutAddress(m.id.idiag_src, r.localAddr);
        PutAddress(m.id.idiag_dst, r.remoteAddr);
        rows.push_back(r);
        return true;
    });
}

template bool ParseProcTcp(const char*, size_t, std::vector<KernelTcpRow>&);
template bool ParseProcTcp(const char*, size_t, std::vector<KernelTcp6Row>&);
template bool ParseProcUdp(const char*, size_t, std::vector<KernelUdpRow>&);
template bool ParseProcUdp(const char*, size_t, std::vector<KernelUdp6Row>&);
template int ParseDiagTcp(const void*, size_t, std::vector<KernelTcpRow>&);
template int ParseDiagTcp(const void*, size_t, std::vector<KernelTcp6Row>&);
template int ParseDiagUdp(const void*, size_t, std::vector<KernelUdpRow>&);
template int ParseDiagUdp(const void*, size_t, std::vector<KernelUdp6Row>&);

namespace {

template <class Address>
bool ParseProc(const char* text, size_t size, std::vector<TcpRowOf<Address>>& rows)
{
    return ParseProcTcp(text, size, rows);
}
template <class Address>
bool ParseProc(const char* text, size_t size, std::vector<UdpRowOf<Address>>& rows)
{
    return ParseProcUdp(text, size, rows);
}
template <class Address>
int ParseDiag(const void* data, size_t size, std::vector<TcpRowOf<Address>>& rows)
{
    return ParseDiagTcp(data, size, rows);
}
template <class Address>
int ParseDiag(const void* data, size_t size, std::vector<UdpRowOf<Address>>& rows)
{
    return ParseDiagUdp(data, size, rows);
}

template <class Row>
constexpr bool kIsV6 = kFamilyOf<decltype(Row::localAddr)> == AF_INET6;

// The /proc/net file of a row type.
template <class Row>
constexpr ProcNetTable kProcTableOf = kProtocolOf<Row> == IPPROTO_TCP
                                          ? (kIsV6<Row> ? ProcNetTable::Tcp6 : ProcNetTable::Tcp)
                                          : (kIsV6<Row> ? ProcNetTable::Udp6 : ProcNetTable::Udp);

} // namespace

ProcTableSource::ProcTableSource(std::string tcpPath, std::string udpPath, std::string tcp6Path, std::string udp6Path)
    : m_paths{std::move(tcpPath), std::move(udpPath), std::move(tcp6Path), std::move(udp6Path)}
{
}

bool ProcTableSource::ReadRows(KernelRows rows)
{
    return std::visit([&](auto* r) { return ReadTable(*r); }, rows);
}

template <class Row>
bool ProcTableSource::ReadTable(std::vector<Row>& rows)
{
    rows.clear();
    if (!ReadWholeFile(m_paths[int(kProcTableOf<Row>)], m_buffer))
        return kIsV6<Row> && errno == ENOENT; // the kernel has no IPv6
    return ParseProc(m_buffer.data(), m_buffer.size(), rows);
}

NetlinkTableSource::NetlinkTableSource() : NetlinkTableSource(SystemCalls()) {}

NetlinkTableSource::NetlinkTableSource(DiagCalls calls) : m_client(std::move(calls)) { m_client.Open(); }

bool NetlinkTableSource::ReadRows(KernelRows rows)
{
    return std::visit([&](auto* r) { return ReadTable(*r); }, rows);
}

bool NetlinkTableSource::SetDumpTap(const DiagDumpTap* tap)
{
    m_tap = tap;
    return m_client.IsOpen();
}

// One dump of the rows' family and protocol; a failed one leaves no part of itself.
template <class Row>
bool NetlinkTableSource::ReadTable(std::vector<Row>& rows)
{
    rows.clear();
    constexpr int family = kIsV6<Row> ? AF_INET6 : AF_INET;
    constexpr int protocol = kProtocolOf<Row>;
    SockDiagRequest request = MakeSockDiagRequest(family, protocol, kConnectionTableStates, 0);
    const DiagDumpTap* tap = m_tap;
    if (tap && tap->figures && protocol == IPPROTO_TCP)
        request.req.idiag_ext = uint8_t(1u << (INET_DIAG_INFO - 1));
    if (tap && m_client.IsOpen())
        tap->buffer(tap->context, family, protocol, nullptr, 0);
    const bool done = m_client.IsOpen() && m_client.Exchange(request, [&](const char* data, size_t size) {
        if (tap)
            tap->buffer(tap->context, family, protocol, data, size);
        const int r = ParseDiag(data, size, rows);
        return r == 1   ? SockDiagClient::Answer::Done
               : r == 0 ? SockDiagClient::Answer::More
                        : SockDiagClient::Answer::Failed;
    });
    if (!done)
        rows.clear();
    return done;
}

SystemTableSource::SystemTableSource() = default;

bool SystemTableSource::SetDumpTap(const DiagDumpTap* tap) { return m_netlink.SetDumpTap(tap); }

bool SystemTableSource::ReadRows(KernelRows rows)
{
    if (m_netlink.Available() && m_netlink.Read(rows))
        return true;
    return m_proc.Read(rows);
}

} // namespace kv
