/*
 * Runs a request loop on a thread that lives as long as the agent object. A datagram is decoded
 * into an Exchange, its answer is gathered from the ordered table, the rewrite hook may alter
 * that, and the cut hook may alter or drop the encoded bytes before they are sent. The test's
 * thread may fill the table and swap the hooks while the agent serves, so one mutex guards all
 * three, and the counters are atomic. The ber functions turn values into bytes and back for both
 * directions.
 */
#pragma once
// A small SNMPv2c agent on a loopback UDP port, for answers a real agent never
// gives: it serves a table from memory with GETNEXT and GETBULK, and a test may
// rewrite each answer (a wrong type, a name that does not advance, a cut packet, an
// error status) before it goes out. Requests are decoded just far enough to answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvtest {

using Oid = std::vector<uint32_t>;

// The content is the raw bytes after tag and length; Tlv adds those two when the answer is
// encoded.
struct BerValue {
    uint8_t tag = 0x05; // NULL
    std::string content;
};

namespace ber {

inline std::string Length(size_t n)
{
    // Below 128 the length is its own single byte. From there on a first byte of 0x80 plus the
    // count comes before the length bytes, highest first: 300 gives 82 01 2C.
    if (n < 0x80)
        return std::string(1, char(n));
    std::string bytes;
    for (; n; n >>= 8)
        bytes.insert(bytes.begin(), char(n & 0xff));
    return std::string(1, char(0x80 | bytes.size())) + bytes;
}
inline std::string Tlv(uint8_t tag, const std::string& content)
{
    return std::string(1, char(tag)) + Length(content.size()) + content;
}
inline std::string IntContent(long v)
{
    // All eight bytes are written first, then leading bytes that only repeat the sign are dropped.
    // 128 keeps a zero in front (00 80), since 80 alone would read as -128; -1 shrinks to the one
    // byte FF.
    std::string out;
    for (int i = 7; i >= 0; --i)
        out += char((v >> (8 * i)) & 0xff);
    // Minimal two's complement form.
    while (out.size() > 1 && ((out[0] == 0 && !(out[1] & 0x80)) || (out[0] == char(0xff) && (out[1] & 0x80))))
        out.erase(0, 1);
    return out;
}
inline std::string Int(long v) { return Tlv(0x02, IntContent(v)); }
inline std::string OidContent(const Oid& oid)
{
    // The first two parts share one byte, so 1.3 becomes 43. A name needs at least two parts, or
    // at() throws.
    std::string out(1, char(oid.at(0) * 40 + oid.at(1)));
    for (size_t i = 2; i < oid.size(); ++i) {
        // Seven bits a byte, built from the low end, with the top bit set on each byte but the
        // last: 40000 becomes 82 B8 40.
        std::string part(1, char(oid[i] & 0x7f));
        for (uint32_t v = oid[i] >> 7; v; v >>= 7)
            part.insert(part.begin(), char(0x80 | (v & 0x7f)));
        out += part;
    }
    return out;
}

// Reads one TLV at pos; false when the bytes end too soon.
inline bool Read(const std::string& data, size_t& pos, uint8_t& tag, std::string& content)
{
    if (pos + 2 > data.size())
        return false;
    tag = uint8_t(data[pos++]);
    size_t length = uint8_t(data[pos++]);
    // In the long form the low seven bits count the length bytes that follow. When the data ends
    // early, pos has already moved past what was read, so a caller must give up and not retry from
    // it.
    if (length & 0x80) {
        const size_t bytes = length & 0x7f;
        length = 0;
        for (size_t i = 0; i < bytes; ++i) {
            if (pos >= data.size())
                return false;
            length = length << 8 | uint8_t(data[pos++]);
        }
    }
    if (pos + length > data.size())
        return false;
    content = data.substr(pos, length);
    pos += length;
    return true;
}
inline long ReadInt(const std::string& c)
{
    // Starting from -1 when the top bit is set extends the sign: FF 7F gives -129. Empty content
    // gives 0.
    long v = c.empty() || !(c[0] & 0x80) ? 0 : -1;
    for (char ch : c)
        v = v << 8 | uint8_t(ch);
    return v;
}
inline Oid ReadOid(const std::string& c)
{
    Oid oid;
    if (c.empty())
        return oid;
    oid.push_back(uint8_t(c[0]) / 40);
    oid.push_back(uint8_t(c[0]) % 40);
    uint32_t v = 0;
    for (size_t i = 1; i < c.size(); ++i) {
        // A part is complete at the first byte whose top bit is clear, so v gathers bits until
        // then and starts again from zero.
        v = v << 7 | (uint8_t(c[i]) & 0x7f);
        if (!(uint8_t(c[i]) & 0x80)) {
            oid.push_back(v);
            v = 0;
        }
    }
    return oid;
}

} // namespace ber

inline BerValue Integer(long v) { return {0x02, ber::IntContent(v)}; }
inline BerValue IpAddress(const char* dotted)
{
    // inet_addr gives network byte order, so the four bytes in memory are already in the order of
    // the dotted text.
    const uint32_t a = inet_addr(dotted);
    return {0x40, std::string(reinterpret_cast<const char*>(&a), 4)};
}
inline BerValue OctetString(const std::string& s) { return {0x04, s}; }
inline BerValue Gauge(long v) { return {0x42, ber::IntContent(v)}; }
inline BerValue EndOfMibView() { return {0x82, {}}; }

struct VarBind {
    Oid name;
    BerValue value;
};

// One decoded request and the answer it is about to get.
struct Exchange {
    long requestId = 0;
    uint8_t pduType = 0; // 0xA1 GETNEXT, 0xA5 GETBULK
    // Stays 1 for a GETNEXT, which makes Serve's loop give a single round of answers.
    long maxRepetitions = 1;
    std::vector<Oid> names;      // as asked
    std::vector<VarBind> answer; // what the table gives
    long errorStatus = 0, errorIndex = 0;
};

class FakeAgent {
public:
    // The answer's bytes from an exchange, after the rewrite (empty: no answer).
    using Rewrite = std::function<void(Exchange&)>;
    using Cut = std::function<std::string(const std::string& packet)>;

    // On a port of its own at address (127.0.0.1, or an IPv6 address such as ::1).
    explicit FakeAgent(std::string community = "right-community", const char* address = "127.0.0.1")
        : m_community(std::move(community))
    {
        // One buffer serves both families: the text is tried as IPv6 first and taken as dotted
        // IPv4 when that fails. The port is left zero so that the kernel picks a free one, which
        // getsockname reads back.
        sockaddr_storage a{};
        socklen_t len = 0;
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
        if (inet_pton(AF_INET6, address, &a6->sin6_addr) == 1) {
            a6->sin6_family = AF_INET6;
            len = sizeof *a6;
        } else {
            auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
            a4->sin_family = AF_INET;
            a4->sin_addr.s_addr = inet_addr(address);
            len = sizeof *a4;
        }
        m_fd = ::socket(a.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), len);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.ss_family == AF_INET6 ? a6->sin6_port : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
        // Started last, once the descriptor and port that Serve and the test rely on are set.
        m_thread = std::thread([this] { Serve(); });
    }
    ~FakeAgent()
    {
        // Serve sees the flag within one 20 ms poll. The join comes before the close so that the
        // thread never polls a descriptor that is already closed.
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    FakeAgent(const FakeAgent&) = delete;
    FakeAgent& operator=(const FakeAgent&) = delete;

    uint16_t Port() const { return m_port; }
    void Set(const Oid& name, BerValue value)
    {
        // A name already in the table gets the new value, so a row added twice is still one row.
        std::lock_guard lock(m_mutex);
        m_table[name] = std::move(value);
    }
    void SetRewrite(Rewrite rewrite)
    {
        std::lock_guard lock(m_mutex);
        m_rewrite = std::move(rewrite);
    }
    void SetCut(Cut cut)
    {
        std::lock_guard lock(m_mutex);
        m_cut = std::move(cut);
    }
    // Counts requests that were decoded and had the right community, whether or not an answer went
    // out.
    int Requests() const { return m_requests; }
    // Datagrams received, those it could not decode or does not answer included.
    int Packets() const { return m_packets; }

    // A tcpConnTable row and a udpTable row, cell by cell.
    void AddTcpRow(long state, const char* local, long localPort, const char* remote, long remotePort)
    {
        Oid index = Index(local, localPort);
        const Oid remoteIndex = Index(remote, remotePort);
        index.insert(index.end(), remoteIndex.begin(), remoteIndex.end());
        const BerValue cells[] = {Integer(state), IpAddress(local), Integer(localPort), IpAddress(remote),
                                  Integer(remotePort)};
        // The column stands before the index in a cell's name, so the table holds all of column 1,
        // then all of column 2, and so on.
        for (uint32_t c = 1; c <= 5; ++c)
            Set(Cell({1, 3, 6, 1, 2, 1, 6, 13, 1}, c, index), cells[c - 1]);
    }
    void AddUdpRow(const char* local, long localPort)
    {
        const Oid index = Index(local, localPort);
        Set(Cell({1, 3, 6, 1, 2, 1, 7, 5, 1}, 1, index), IpAddress(local));
        Set(Cell({1, 3, 6, 1, 2, 1, 7, 5, 1}, 2, index), Integer(localPort));
    }

    // Rows of the version-neutral tables, of either family by the address text.
    void AddTcpConnectionRow(long state, const char* local, long localPort, const char* remote, long remotePort)
    {
        // Addresses and ports are found in the index alone here; the cells stored are just columns
        // 7 and 8.
        Oid index = InetEnd(local, localPort);
        const Oid remoteEnd = InetEnd(remote, remotePort);
        index.insert(index.end(), remoteEnd.begin(), remoteEnd.end());
        Set(Cell({1, 3, 6, 1, 2, 1, 6, 19, 1}, 7, index), Integer(state));
        Set(Cell({1, 3, 6, 1, 2, 1, 6, 19, 1}, 8, index), Gauge(0));
    }
    void AddTcpListenerRow(const char* local, long localPort)
    {
        Set(Cell({1, 3, 6, 1, 2, 1, 6, 20, 1}, 4, InetEnd(local, localPort)), Gauge(0));
    }
    void AddUdpEndpointRow(const char* local, long localPort, uint32_t instance)
    {
        Oid index = InetEnd(local, localPort);
        // The remote end is the unspecified address of the same family with port 0. The instance
        // after it keeps endpoints with equal addresses apart.
        const Oid remoteEnd = InetEnd(std::string(local).find(':') != std::string::npos ? "::" : "0.0.0.0", 0);
        index.insert(index.end(), remoteEnd.begin(), remoteEnd.end());
        index.push_back(instance);
        Set(Cell({1, 3, 6, 1, 2, 1, 7, 7, 1}, 8, index), Gauge(0));
    }

private:
    // Address type, length, octets, port.
    static Oid InetEnd(const char* text, long port)
    {
        unsigned char octets[16];
        Oid end;
        if (inet_pton(AF_INET6, text, octets) == 1) {
            end = {2, 16};
            end.insert(end.end(), octets, octets + 16);
        } else {
            inet_pton(AF_INET, text, octets);
            end = {1, 4};
            end.insert(end.end(), octets, octets + 4);
        }
        end.push_back(uint32_t(port));
        return end;
    }
    static Oid Index(const char* dotted, long port)
    {
        const uint32_t a = ntohl(inet_addr(dotted));
        return {a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff, uint32_t(port)};
    }
    static Oid Cell(Oid entry, uint32_t column, const Oid& index)
    {
        entry.push_back(column);
        entry.insert(entry.end(), index.begin(), index.end());
        return entry;
    }

    VarBind Next(const Oid& name) const
    {
        // Strictly after the name asked, whether or not that name exists. Vectors compare part by
        // part, which is the order of SNMP names. Past the last cell the asked name comes back
        // with endOfMibView, so further repetitions give the same again. The caller holds m_mutex.
        auto it = m_table.upper_bound(name);
        if (it == m_table.end())
            return {name, EndOfMibView()};
        return {it->first, it->second};
    }

    bool Decode(const std::string& packet, Exchange& e, std::string& community) const
    {
        using namespace ber;
        size_t pos = 0;
        uint8_t tag;
        std::string message, field;
        if (!Read(packet, pos, tag, message) || tag != 0x30)
            return false;
        size_t m = 0;
        if (!Read(message, m, tag, field) || tag != 0x02 || !Read(message, m, tag, community) || tag != 0x04)
            return false;
        std::string pdu;
        if (!Read(message, m, e.pduType, pdu))
            return false;
        size_t p = 0;
        std::string a, b, list;
        // The request id is followed by two integers and the list of names. A GETBULK carries its
        // repetitions in the second integer; the first is only stepped over.
        if (!Read(pdu, p, tag, field) || !Read(pdu, p, tag, a) || !Read(pdu, p, tag, b) || !Read(pdu, p, tag, list))
            return false;
        e.requestId = ReadInt(field);
        e.maxRepetitions = e.pduType == 0xA5 ? ReadInt(b) : 1;
        size_t l = 0;
        std::string bind;
        while (l < list.size() && Read(list, l, tag, bind)) {
            size_t v = 0;
            std::string name;
            if (!Read(bind, v, tag, name) || tag != 0x06)
                return false;
            e.names.push_back(ReadOid(name));
        }
        return true;
    }

    std::string Encode(const Exchange& e) const
    {
        using namespace ber;
        std::string binds;
        for (const VarBind& vb : e.answer)
            binds += Tlv(0x30, Tlv(0x06, OidContent(vb.name)) + Tlv(vb.value.tag, vb.value.content));
        // The request id goes back as it came, unless a rewrite changed it, so that the asker can
        // match the answer to its request.
        const std::string pdu = Int(e.requestId) + Int(e.errorStatus) + Int(e.errorIndex) + Tlv(0x30, binds);
        return Tlv(0x30, Int(1) + Tlv(0x04, m_community) + Tlv(0xA2, pdu));
    }

    void Serve()
    {
        char buffer[65536];
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0)
                continue;
            ++m_packets;
            Exchange e;
            std::string community;
            if (!Decode(std::string(buffer, size_t(n)), e, community) || community != m_community)
                continue; // as an agent does with a wrong community: no answer
            ++m_requests;
            std::string out;
            {
                // Held from the table walk to the cut, so a hook or cell set by the test takes
                // effect between two answers, not within one.
                std::lock_guard lock(m_mutex);
                std::vector<Oid> cursor = e.names;
                // Each round continues from the names the last one gave, so two names are answered
                // in turn: a1, b1, a2, b2. Zero or fewer repetitions still give one round.
                for (long r = 0; r < std::max(1L, e.maxRepetitions); ++r) {
                    for (Oid& name : cursor) {
                        VarBind vb = Next(name);
                        name = vb.name;
                        e.answer.push_back(vb);
                    }
                }
                // Both hooks run on this thread with the mutex held, so a hook must not call Set,
                // SetRewrite or SetCut.
                if (m_rewrite)
                    m_rewrite(e);
                out = Encode(e);
                if (m_cut)
                    out = m_cut(out);
            }
            if (!out.empty())
                ::sendto(m_fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    std::string m_community;
    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_requests{0};
    std::atomic<int> m_packets{0};
    std::mutex m_mutex;
    // Sorted by name, which Next relies on to find the following cell.
    std::map<Oid, BerValue> m_table;
    Rewrite m_rewrite;
    Cut m_cut;
    std::thread m_thread;
};

} // namespace kvtest
