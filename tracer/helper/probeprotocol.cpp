#include "tracer/helper/probeprotocol.h"

#include "tracer/helper/ipv6headers.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace kv::probehelper {

namespace {

// Type numbers for IPv4 only. The IPv6 set below reuses some with other meanings: 3 is unreachable
// here but time exceeded there, so the two sets must not be mixed.
constexpr uint8_t kEchoReply = 0, kUnreachable = 3, kEchoRequest = 8, kTimeExceeded = 11;
constexpr uint8_t kFill = 0x45;
constexpr uint8_t kEcho6Request = 128, kEcho6Reply = 129;
constexpr uint8_t kUnreachable6 = 1, kTooBig6 = 2, kTimeExceeded6 = 3;
constexpr uint8_t kIcmp6 = 58;

constexpr uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpAck = 0x10;

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint16_t Big16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Big32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void PutBig16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void PutBig32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (24 - 8 * i));
}

// A SYN tells its probe by its sequence number: the identifier, then the sequence.
uint32_t SynSequenceNumber(uint16_t identifier, uint16_t sequence) { return uint32_t(identifier) << 16 | sequence; }

// A decimal number of 1 to 10 digits, nothing else, within [low, high].
bool Number(std::string_view text, uint64_t low, uint64_t high, uint64_t& out)
{
    // Ten digits keep the value below 10^10, so the 64-bit arithmetic below cannot overflow.
    // Leading zeros count towards the ten.
    if (text.empty() || text.size() > 10)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + uint64_t(c - '0');
    }
    if (v < low || v > high)
        return false;
    out = v;
    return true;
}

// Unicast addresses only: "this network", multicast, the reserved block and the
// limited broadcast would make one request into many answers or none.
bool Routable(uint32_t networkOrder)
{
    const uint32_t a = ntohl(networkOrder);
    // Accepts first bytes 1 to 223: 223 >> 4 is 13, while 224 >> 4 is 14 and is turned away.
    return (a >> 24) != 0 && (a >> 28) < 14;
}

// Unicast IPv6 only: not the unspecified address, not multicast, and not an IPv4
// address in IPv6 form (it would leave as IPv4).
bool Routable6(const in6_addr& a)
{
    return !IN6_IS_ADDR_UNSPECIFIED(&a) && !IN6_IS_ADDR_MULTICAST(&a) && !IN6_IS_ADDR_V4MAPPED(&a);
}

// The one's complement sum does not depend on byte order, so words are added as they lie in memory
// and the result is copied back without swapping.
uint16_t InternetChecksum(const uint8_t* data, size_t length)
{
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < length; i += 2) {
        uint16_t word;
        std::memcpy(&word, data + i, 2);
        sum += word;
    }
    // An odd last byte counts as a word whose second byte in memory is zero.
    if (i < length) {
        uint16_t word = 0;
        std::memcpy(&word, data + i, 1);
        sum += word;
    }
    // Adds the carries back in. One pass may carry again: 0x1FFFF becomes 0x10000, then 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

} // namespace

// Whether the quoted ICMP message (available bytes of it) is this probe's request
// as far as the quote goes: past the header, the stamp and the fill bytes. An error
// that quotes another program's request with our identifier and sequence differs
// there (its stamp), unless the router quoted no more than the header.
bool ProbeBook::QuoteShows(const Probe& probe, const uint8_t* quoted, size_t available) const
{
    const size_t size = size_t(probe.size);
    const size_t compared = available < size ? available : size;
    if (compared <= 8)
        return true;
    uint8_t sent[kMaxSize];
    BuildEchoRequest(probe, m_identifier, sent);
    return std::memcmp(quoted + 8, sent + 8, compared - 8) == 0;
}

std::string ParseRequestLine(std::string_view line, Probe& out)
{
    std::string_view fields[9];
    size_t count = 0;
    size_t start = 0;
    for (size_t i = 0; i <= line.size(); ++i) {
        if (i < line.size() && line[i] != ' ')
            continue;
        if (count == 9)
            return "malformed request";
        fields[count++] = line.substr(start, i - start);
        start = i + 1;
    }
    // The kind names the fixed fields: PROBE address ttl size sequence stamp; UDP
    // address ttl size sequence stamp port; SYN address ttl sequence port.
    Probe::Kind kind;
    size_t fixed;
    if (fields[0] == "PROBE")
        kind = Probe::Kind::Echo, fixed = 6;
    else if (fields[0] == "UDP")
        kind = Probe::Kind::Udp, fixed = 7;
    else if (fields[0] == "SYN")
        kind = Probe::Kind::Syn, fixed = 5;
    else
        return "unknown request";
    if (count < fixed)
        return "malformed request";
    // Past the fixed fields only named ones, each once and in this order: the flow
    // (UDP and SYN), the traffic class, the held word (echo requests only).
    uint64_t flow = 0, tos = 0, hold = 0;
    bool holdGiven = false;
    int last = -1; // the last named field taken: 0 flow, 1 tos, 2 hold
    for (size_t i = fixed; i < count; ++i) {
        const std::string_view f = fields[i];
        if (f.substr(0, 5) == "flow=" && last < 0 && kind != Probe::Kind::Echo) {
            if (!Number(f.substr(5), 0, 9999999999, flow))
                return "malformed request";
            if (flow >= uint64_t(kMaxFlows))
                return "flow out of range";
            last = 0;
        } else if (f.substr(0, 4) == "tos=" && last < 1) {
            if (!Number(f.substr(4), 0, 9999999999, tos))
                return "malformed request";
            if (tos > 255)
                return "tos out of range";
            last = 1;
        } else if (f.substr(0, 5) == "hold=" && last < 2 && kind == Probe::Kind::Echo) {
            if (!Number(f.substr(5), 0, 9999999999, hold))
                return "malformed request";
            if (hold > 0xFFFF)
                return "hold out of range";
            holdGiven = true;
            last = 2;
        } else {
            return "malformed request";
        }
    }
    for (size_t i = 1; i < count; ++i)
        if (fields[i].empty())
            return "malformed request";
    // Address characters only: inet_pton reads a C string, so a NUL byte would hide
    // whatever follows it in the field.
    if (fields[1].find_first_not_of("0123456789abcdefABCDEF.:") != std::string_view::npos)
        return "malformed address";
    const std::string address(fields[1]);
    in_addr a{};
    in6_addr a6{};
    const bool v6 = address.find(':') != std::string::npos;
    if (v6) {
        if (address.size() > 45 || inet_pton(AF_INET6, address.c_str(), &a6) != 1)
            return "malformed address";
        if (!Routable6(a6))
            return "address not allowed";
    } else {
        if (address.size() > 15 || inet_pton(AF_INET, address.c_str(), &a) != 1)
            return "malformed address";
        if (!Routable(a.s_addr))
            return "address not allowed";
    }
    // The numbers by name: a SYN has no size and no stamp.
    const bool syn = kind == Probe::Kind::Syn;
    std::string_view ttlField = fields[2], sizeField = syn ? std::string_view("20") : fields[3],
                     sequenceField = syn ? fields[3] : fields[4], stampField = syn ? std::string_view("0") : fields[5],
                     portField = syn                        ? fields[4]
                                 : kind == Probe::Kind::Udp ? fields[6]
                                                            : std::string_view("0");
    uint64_t ttl = 0, size = 0, sequence = 0, stamp = 0, port = 0;
    if (!Number(ttlField, 0, 9999999999, ttl) || !Number(sizeField, 0, 9999999999, size) ||
        !Number(sequenceField, 0, 9999999999, sequence) || !Number(stampField, 0, 9999999999, stamp) ||
        !Number(portField, 0, 9999999999, port))
        return "malformed request";
    if (ttl < uint64_t(kMinTtl) || ttl > uint64_t(kMaxTtl))
        return "ttl out of range";
    if (!syn && (size < uint64_t(kMinSize) || size > uint64_t(kMaxSize)))
        return "size out of range";
    if (sequence > 0xFFFF || stamp > 0xFFFFFFFFu)
        return "malformed request";
    if (kind != Probe::Kind::Echo && (port == 0 || port > 0xFFFF))
        return "port out of range";
    out = Probe{};
    out.kind = kind;
    out.destination = v6 ? HostAddress::V6(a6) : HostAddress(a.s_addr);
    out.ttl = int(ttl);
    out.size = int(size);
    out.sequence = uint16_t(sequence);
    out.stamp = uint32_t(stamp);
    out.tos = int(tos);
    out.hold = holdGiven ? int(hold) : -1;
    out.port = uint16_t(port);
    out.flow = int(flow);
    return {};
}

void RequestReader::Feed(const char* data, size_t length)
{
    // Input after a refusal is dropped, so the buffer cannot grow once the conversation is over.
    if (m_refusal.empty())
        m_buffer.append(data, length);
}

RequestReader::Status RequestReader::Next(Probe& out, std::string& why)
{
    if (m_refusal.empty()) {
        const size_t end = m_buffer.find('\n');
        if (end == std::string::npos) {
            // An unfinished line of 80 bytes may still be completed; at 81 it is refused without
            // waiting for its line break.
            if (m_buffer.size() <= kMaxLine)
                return Status::NeedMore;
            m_refusal = "request too long";
        } else if (end > kMaxLine) {
            m_refusal = "request too long";
        } else {
            // A copy, because the erase below would invalidate a view into the buffer. Erasing
            // first lets the next call start at the following line.
            const std::string line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            m_refusal = ParseRequestLine(line, out);
            if (m_refusal.empty())
                return Status::Request;
        }
        m_buffer.clear();
    }
    why = m_refusal;
    return Status::Refused;
}

bool RequestReader::Finish(std::string& why)
{
    if (!m_refusal.empty()) {
        why = m_refusal;
        return false;
    }
    // Leftover bytes count as a truncated request even if they would parse, since only a line
    // break completes one.
    if (m_buffer.empty())
        return true;
    m_refusal = why = "truncated request";
    m_buffer.clear();
    return false;
}

// The times form a ring that is overwritten only on admission. After 500 probes at time 0, one at
// 999,999 is refused and one at 1,000,000 is admitted.
bool RateLimit::Admit(uint64_t now)
{
    constexpr uint64_t kSecond = 1'000'000;
    if (m_count == kMaxProbesPerSecond) {
        // m_next is the oldest of the last kMaxProbesPerSecond probes.
        if (now - m_times[m_next] < kSecond)
            return false;
    } else {
        ++m_count;
    }
    m_times[m_next] = now;
    m_next = (m_next + 1) % kMaxProbesPerSecond;
    return true;
}

size_t BuildEchoRequest(const Probe& probe, uint16_t identifier, uint8_t* buffer)
{
    const size_t n = size_t(probe.size);
    std::memset(buffer, kFill, n);
    buffer[0] = kEchoRequest;
    buffer[1] = 0;
    buffer[2] = buffer[3] = 0;
    buffer[4] = uint8_t(identifier);
    buffer[5] = uint8_t(identifier >> 8);
    buffer[6] = uint8_t(probe.sequence);
    buffer[7] = uint8_t(probe.sequence >> 8);
    for (int i = 0; i < 4; ++i)
        buffer[8 + i] = uint8_t(probe.stamp >> (8 * i));
    if (probe.hold >= 0) {
        buffer[HoldOffset(probe.size)] = uint8_t(probe.hold);
        buffer[HoldOffset(probe.size) + 1] = uint8_t(probe.hold >> 8);
    }
    if (probe.destination.IsV6()) {
        buffer[0] = kEcho6Request;
        return n;
    }
    const uint16_t sum = InternetChecksum(buffer, n);
    std::memcpy(buffer + 2, &sum, 2);
    return n;
}

size_t BuildUdpPayload(const Probe& probe, uint16_t identifier, uint8_t* buffer)
{
    uint8_t echo[kMaxSize];
    Probe asEcho = probe;
    asEcho.hold = -1;
    BuildEchoRequest(asEcho, identifier, echo);
    const size_t n = size_t(probe.size) - 8;
    std::memcpy(buffer, echo + 4, n);
    return n;
}

void BuildSyn(const Probe& probe, uint16_t identifier, uint16_t sourcePort, const HostAddress& source, uint8_t* buffer)
{
    // The checksum covers a pseudo-header of the addresses, the protocol and the
    // segment's length in front of the segment.
    const bool v6 = probe.destination.IsV6();
    const size_t address = v6 ? 16 : 4, pseudo = v6 ? 40 : 12;
    uint8_t sum[40 + kSynLength] = {};
    std::memcpy(sum, source.bytes.data(), address);
    std::memcpy(sum + address, probe.destination.bytes.data(), address);
    if (v6) {
        PutBig32(sum + 32, uint32_t(kSynLength));
        sum[39] = IPPROTO_TCP;
    } else {
        sum[9] = IPPROTO_TCP;
        PutBig16(sum + 10, uint16_t(kSynLength));
    }
    uint8_t* tcp = sum + pseudo;
    PutBig16(tcp, sourcePort);
    PutBig16(tcp + 2, probe.port);
    PutBig32(tcp + 4, SynSequenceNumber(identifier, probe.sequence));
    tcp[12] = uint8_t(kSynLength / 4) << 4;
    tcp[13] = kTcpSyn;
    PutBig16(tcp + 14, 64240); // the window
    const uint16_t checksum = InternetChecksum(sum, pseudo + kSynLength);
    std::memcpy(tcp + 16, &checksum, 2);
    std::memcpy(buffer, tcp, kSynLength);
}

void ProbeBook::Add(const Probe& probe, uint64_t now, uint16_t sourcePort)
{
    // A sequence sent again replaces its older probe.
    for (Slot& s : m_slots)
        if (s.used && s.probe.sequence == probe.sequence)
            s.used = false;
    m_slots[m_next] = Slot{true, probe, now, sourcePort};
    m_next = (m_next + 1) % kSlots;
}

ProbeBook::Slot* ProbeBook::Find(uint16_t sequence, uint64_t now)
{
    for (Slot& s : m_slots)
        if (s.used && s.probe.sequence == sequence) {
            // Taken in before this probe went out: not its answer (another program's
            // traffic with the same numbers).
            if (now < s.sent)
                return nullptr;
            // The test above keeps this subtraction from wrapping. An expired slot is freed,
            // whereas a datagram that came too early leaves the slot waiting for its real answer.
            if (now - s.sent > kLifetime) {
                s.used = false;
                return nullptr;
            }
            return &s;
        }
    return nullptr;
}

namespace {

// What an IP datagram carries (its upper-layer header on) and its two addresses.
struct IcmpPacket {
    HostAddress source, destination;
    uint8_t protocol = 0;
    const uint8_t* message = nullptr;
    size_t length = 0; // of the message, at least 8
};

// Finds the upper-layer message in a datagram of that family: false unless the
// version matches, the headers (IPv6: with its extension headers) lead to it and its
// first 8 bytes are there.
bool FindPayload(const uint8_t* d, size_t n, bool v6, IcmpPacket& out)
{
    size_t at = 0;
    if (v6) {
        if (n < kIp6HeaderLength || (d[0] >> 4) != 6 ||
            !WalkIpv6Headers(d, n, kIp6HeaderLength, d[6], at, out.protocol) || n < at + 8)
            return false;
        out.source = HostAddress::V6(d + 8);
        out.destination = HostAddress::V6(d + 24);
    } else {
        if (n < 20 || (d[0] >> 4) != 4)
            return false;
        at = size_t(d[0] & 0x0F) * 4;
        if (at < 20 || n < at + 8)
            return false;
        out.protocol = d[9];
        uint32_t source, destination;
        std::memcpy(&source, d + 12, 4);
        std::memcpy(&destination, d + 16, 4);
        out.source = HostAddress(source);
        out.destination = HostAddress(destination);
    }
    out.message = d + at;
    out.length = n - at;
    return true;
}

bool IsErrorReport(uint8_t type, bool v6)
{
    return v6 ? type == kTimeExceeded6 || type == kUnreachable6 || type == kTooBig6
              : type == kTimeExceeded || type == kUnreachable;
}

// The next-hop MTU of a report that the probe was too big ("fragmentation needed",
// 16 bits at byte 6; ICMPv6 packet too big, 32 bits at byte 4); 0 for other messages.
uint32_t ReportedMtu(const uint8_t* m, bool v6)
{
    if (v6)
        return m[0] == kTooBig6 ? uint32_t(m[4]) << 24 | uint32_t(m[5]) << 16 | uint32_t(m[6]) << 8 | m[7] : 0;
    return m[0] == kUnreachable && m[1] == 4 ? uint32_t(m[6]) << 8 | m[7] : 0;
}

// How much of an error report is the quoted request: what follows the header, up to
// where the router says the quote ends (its length field, RFC 4884), or to 128 bytes
// when it may have appended extensions there without saying so; what follows is no
// part of the request and is not compared with it.
size_t QuotedLength(const uint8_t* m, size_t length, bool v6)
{
    constexpr size_t kOlderQuote = 128;
    // All of ICMP's reports here may carry them; of ICMPv6's, not packet too big.
    const bool extensible = !v6 || m[0] == kUnreachable6 || m[0] == kTimeExceeded6;
    const size_t words = v6 ? m[4] : m[5];
    size_t quoted = length - 8;
    if (!extensible)
        return quoted;
    if (words != 0)
        return std::min(quoted, words * (v6 ? 8 : 4));
    return quoted > kOlderQuote ? kOlderQuote : quoted;
}

} // namespace

// Which outstanding probe a report's quote shows, by the quoted protocol: an echo
// request with our identifier, a UDP datagram from the probe's local port with our
// payload, or a SYN from its local port with its sequence number.
ProbeBook::Slot* ProbeBook::MatchQuote(uint8_t protocol, const uint8_t* q, size_t available, const HostAddress& to,
                                       uint64_t now)
{
    const bool v6 = to.IsV6();
    Slot* slot = nullptr;
    if (protocol == (v6 ? kIcmp6 : uint8_t(IPPROTO_ICMP))) {
        if (q[0] != (v6 ? kEcho6Request : kEchoRequest) || q[1] != 0 || Le16(q + 4) != m_identifier)
            return nullptr;
        slot = Find(Le16(q + 6), now);
        if (!slot || slot->probe.kind != Probe::Kind::Echo || !QuoteShows(slot->probe, q, available))
            return nullptr;
    } else if (protocol == IPPROTO_UDP) {
        // The payload's identifier and sequence follow the UDP header.
        if (available < 12 || Le16(q + 8) != m_identifier)
            return nullptr;
        slot = Find(Le16(q + 10), now);
        if (!slot || slot->probe.kind != Probe::Kind::Udp || Big16(q) != slot->sourcePort ||
            Big16(q + 2) != slot->probe.port)
            return nullptr;
        uint8_t payload[kMaxSize];
        const size_t length = BuildUdpPayload(slot->probe, m_identifier, payload);
        const size_t compared = std::min(available - 8, length);
        if (std::memcmp(q + 8, payload, compared) != 0)
            return nullptr;
    } else if (protocol == IPPROTO_TCP) {
        const uint32_t number = Big32(q + 4);
        if (number >> 16 != m_identifier)
            return nullptr;
        slot = Find(uint16_t(number), now);
        if (!slot || slot->probe.kind != Probe::Kind::Syn || Big16(q) != slot->sourcePort ||
            Big16(q + 2) != slot->probe.port)
            return nullptr;
    } else {
        return nullptr;
    }
    return slot->probe.destination == to ? slot : nullptr;
}

// The destination's SYN-ACK, or a RST that acknowledges the SYN (never one that ends
// a connection), from its port to the SYN's.
ProbeBook::Slot* ProbeBook::MatchSegment(const uint8_t* tcp, size_t length, const HostAddress& from, uint64_t now)
{
    if (length < size_t(kSynLength))
        return nullptr;
    const uint8_t flags = tcp[13];
    const bool answer =
        (flags & kTcpAck) && !(flags & kTcpFin) && ((flags & (kTcpSyn | kTcpRst)) == kTcpSyn || (flags & kTcpRst));
    const uint32_t number = Big32(tcp + 8) - 1;
    if (!answer || number >> 16 != m_identifier)
        return nullptr;
    Slot* slot = Find(uint16_t(number), now);
    if (!slot || slot->probe.kind != Probe::Kind::Syn || Big16(tcp) != slot->probe.port ||
        Big16(tcp + 2) != slot->sourcePort || from != slot->probe.destination)
        return nullptr;
    return slot;
}

bool ProbeBook::Match(const uint8_t* d, size_t n, uint64_t now, Answer& out)
{
    if (!d || n == 0)
        return false;
    const bool v6 = (d[0] >> 4) == 6;
    IcmpPacket packet;
    if (!FindPayload(d, n, v6, packet))
        return false;
    const uint8_t ttl = v6 ? d[7] : d[8];
    if (packet.protocol == IPPROTO_TCP) {
        Slot* slot = MatchSegment(packet.message, packet.length, packet.source, now);
        if (!slot)
            return false;
        out = Answer{uint8_t(v6 ? kEcho6Reply : kEchoReply), 0, slot->probe.sequence, packet.source, 0};
        out.ttl = ttl;
        slot->used = false;
        return true;
    }
    if (packet.protocol != (v6 ? kIcmp6 : uint8_t(IPPROTO_ICMP)))
        return false;
    const uint8_t* m = packet.message;
    const uint8_t type = m[0], code = m[1];
    Slot* slot = nullptr;
    if (type == (v6 ? kEcho6Reply : kEchoReply)) {
        if (code != 0 || Le16(m + 4) != m_identifier)
            return false;
        slot = Find(Le16(m + 6), now);
        if (!slot || slot->probe.kind != Probe::Kind::Echo || packet.source != slot->probe.destination ||
            packet.length != size_t(slot->probe.size))
            return false;
        uint8_t sent[kMaxSize];
        BuildEchoRequest(slot->probe, m_identifier, sent);
        if (std::memcmp(m + 8, sent + 8, packet.length - 8) != 0)
            return false;
    } else if (IsErrorReport(type, v6)) {
        // The quote: the probe's IP header (IPv6: and its extension headers) and at
        // least the first 8 bytes of what it carried.
        IcmpPacket quote;
        if (!FindPayload(m + 8, QuotedLength(m, packet.length, v6), v6, quote))
            return false;
        slot = MatchQuote(quote.protocol, quote.message, quote.length, quote.destination, now);
        if (!slot)
            return false;
    } else {
        return false;
    }
    out = Answer{type, code, slot->probe.sequence, packet.source, ReportedMtu(m, v6)};
    out.ttl = ttl;
    if (IsErrorReport(type, v6)) {
        out.message = m;
        out.messageLength = packet.length < kMaxForwarded ? packet.length : kMaxForwarded;
    }
    slot->used = false;
    return true;
}

std::string FormatAnswer(const Answer& a, uint64_t microseconds)
{
    char address[INET6_ADDRSTRLEN] = {};
    inet_ntop(a.source.IsV6() ? AF_INET6 : AF_INET, a.source.bytes.data(), address, sizeof address);
    // Appended piece by piece: GCC's optimiser warns falsely about "text" + string.
    std::string line = "REPLY";
    for (const std::string& field : {std::to_string(a.type), std::to_string(a.code), std::to_string(a.sequence),
                                     std::string(address), std::to_string(microseconds)}) {
        line += ' ';
        line += field;
    }
    if (a.mtu) {
        line += ' ';
        line += std::to_string(a.mtu);
    }
    if (a.ttl) {
        line += " ttl=";
        line += std::to_string(a.ttl);
    }
    if (a.message && a.messageLength > 0) {
        static const char kDigits[] = "0123456789abcdef";
        line += " icmp=";
        for (size_t i = 0; i < a.messageLength; ++i) {
            line += kDigits[a.message[i] >> 4];
            line += kDigits[a.message[i] & 15];
        }
    }
    line += '\n';
    return line;
}

} // namespace kv::probehelper
