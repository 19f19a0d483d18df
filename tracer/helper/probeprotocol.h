#pragma once
// The probe helper's side of its conversation with Hoplark: the request lines it
// accepts and their limits, the rate limit, and the book of probes it has sent,
// which decides whether a received ICMP message answers one of them. Plain code over
// bytes and numbers with no I/O, shared by the helper, its tests and its fuzz target.
//
// The conversation, over one stream socket (the helper's standard input and output),
// one line per message, fields separated by one space, numbers in decimal:
//
//   helper:  READY <identifier> [ipv6]     the raw socket is open and every right gone;
//                                           "ipv6": a raw ICMPv6 socket is open too
//            FAILED <errno> <text>          no raw socket (or no share of the user's
//                                           probe budget); the helper exits with 1
//   caller:  PROBE <address> <ttl> <size> <sequence> <stamp> [tos=<tos>] [hold=<word>]
//                                           address dotted, or IPv6 text (ttl is then
//                                           the hop limit); tos: the TOS byte or IPv6
//                                           traffic class, 0-255 (default 0); hold: the
//                                           payload's last whole 16-bit word, 0-65535
//                                           (by default fill bytes), with which the
//                                           caller holds its flow's checksum constant
//            UDP <address> <ttl> <size> <sequence> <stamp> <port> [flow=<flow>] [tos=<tos>]
//                                           a UDP datagram of size bytes (its header
//                                           and payload) to port 1-65535: the payload
//                                           is the echo request PROBE would send from
//                                           its identifier on, as many fill bytes
//                                           shorter at its end; flow 0-15 (default 0):
//                                           each flow goes from a local port of its
//                                           own, the same for the whole conversation
//            SYN <address> <ttl> <sequence> <port> [flow=<flow>] [tos=<tos>]
//                                           a bare TCP SYN (no options, no payload) to
//                                           port 1-65535 from the flow's local port,
//                                           which a TCP socket that never listens holds
//                                           (the kernel resets the connection the
//                                           answer opens); its sequence number is the
//                                           identifier (high 16 bits) and sequence
//   helper:  SENT <sequence> <bytes> <microseconds>
//                                           the echo request went out, at that time
//                                           (CLOCK_MONOTONIC; later than asked when it
//                                           waited for its turn in the user's budget)
//            SENDERR <sequence> <errno>     the kernel refused the send
//            REPLY <type> <code> <sequence> <source> <microseconds> [<mtu>]
//                  [ttl=<ttl>] [icmp=<hex>]
//                                           an echo reply (type 0), time exceeded (11)
//                                           or unreachable (3) answering that probe
//                                           (for a SYN, "echo reply" stands for the
//                                           destination's SYN-ACK or RST; reports quote
//                                           the UDP datagram or SYN as it went out);
//                                           for an IPv6 probe the ICMPv6 types: echo
//                                           reply (129), time exceeded (3), unreachable
//                                           (1) or packet too big (2), and an IPv6 source;
//                                           microseconds: when the kernel took it in
//                                           (its receive stamp, on CLOCK_MONOTONIC);
//                                           mtu: the next-hop MTU of "fragmentation
//                                           needed" (3, code 4) or packet too big (2),
//                                           when the router gave one; ttl: the
//                                           answer's own TTL (hop limit) as it came;
//                                           icmp: an error report's whole ICMP message
//                                           (at most kMaxForwarded bytes) in hex, as the
//                                           router wrote it: the request it quotes and
//                                           what the router appended (RFC 4884)
//            REFUSED <reason>               a request it will not serve; it exits with 2
//
// The identifier, sequence and stamp are the echo request's 16-, 16- and 32-bit
// fields as Hoplark's own requests carry them (byte 4, 6 and 8 of the ICMP message,
// least significant byte first); the time stamp is CLOCK_MONOTONIC in microseconds.
// Each helper picks its identifier at random, so that it is no other program's by
// design (a process id would be some other user's ping), and an error quoting a
// request with that identifier counts only when what it quotes of the stamp and the
// fill bytes is ours too.
// The caller ends the conversation by closing its end.
#include "common/hostaddress.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv::probehelper {

inline constexpr const char* kProgramName = "hoplark-probe";

// What a tracer needs and no more: the Option dialog's packet sizes, any IP TTL,
// and a rate no trace or ping of the window program reaches.
inline constexpr int kMinSize = 32, kMaxSize = 1024;
inline constexpr int kMinTtl = 1, kMaxTtl = 255;
inline constexpr int kMaxProbesPerSecond = 500;
inline constexpr size_t kMaxLine = 112;
// The most of an error report handed back: all of one that fits the IPv6 minimum MTU.
inline constexpr size_t kMaxForwarded = 1240;
// The flows of one caller, each from a local port of its own (UDP and SYN).
inline constexpr int kMaxFlows = 16;
// A SYN is a bare TCP header.
inline constexpr int kSynLength = 20;

struct Probe {
    enum class Kind : uint8_t { Echo, Udp, Syn };
    Kind kind = Kind::Echo;
    HostAddress destination; // of either family; an IPv6 probe is an ICMPv6 echo request
    int ttl = 0;
    int size = 0; // bytes of the whole ICMP message (UDP: of the datagram; SYN: kSynLength)
    uint16_t sequence = 0;
    uint32_t stamp = 0;
    int tos = 0;       // the TOS byte or traffic class
    int hold = -1;     // the word at HoldOffset (least significant byte first); -1: fill bytes
    uint16_t port = 0; // UDP and SYN: the destination port
    int flow = 0;      // UDP and SYN: whose local port it goes from
};

// Where the held word stands: the last whole 16-bit word of the message, as the
// tracer writes it (bytes 30-31 of the smallest one).
inline size_t HoldOffset(int size) { return (size_t(size) - 2u) & ~size_t(1); }

// Splits a byte stream into requests. Every refusal is final: once Next has said
// Refused it says so again.
class RequestReader {
public:
    enum class Status { Request, NeedMore, Refused };

    void Feed(const char* data, size_t length);
    Status Next(Probe& out, std::string& why);
    // At the end of the stream: false (and why) when part of a request was left.
    bool Finish(std::string& why);

private:
    std::string m_buffer;
    std::string m_refusal;
};

// One request line without its line break: empty on success, else the reason.
std::string ParseRequestLine(std::string_view line, Probe& out);

// At most kMaxProbesPerSecond probes within any one second.
class RateLimit {
public:
    // True when a probe at now (microseconds, never decreasing) is within the limit;
    // a refused probe is not counted.
    bool Admit(uint64_t now);

private:
    uint64_t m_times[kMaxProbesPerSecond] = {};
    size_t m_next = 0;
    size_t m_count = 0;
};

// The echo request for a probe, as Hoplark builds its own: type 8, code 0, the
// identifier, sequence and stamp, fill bytes 0x45 (the held word, when asked, at
// HoldOffset), and the Internet checksum. For an
// IPv6 probe type 128 and checksum 0: the kernel fills in the ICMPv6 checksum.
// buffer holds at least kMaxSize bytes; returns probe.size.
size_t BuildEchoRequest(const Probe& probe, uint16_t identifier, uint8_t* buffer);

// The UDP payload for a UDP probe: the echo request's bytes from its identifier on,
// probe.size - 8 of them. buffer holds at least kMaxSize bytes; returns its length.
size_t BuildUdpPayload(const Probe& probe, uint16_t identifier, uint8_t* buffer);

// The SYN for a SYN probe from sourcePort at source (the address the route to the
// destination leaves from, of its family), with its checksum: kSynLength bytes.
void BuildSyn(const Probe& probe, uint16_t identifier, uint16_t sourcePort, const HostAddress& source, uint8_t* buffer);

struct Answer {
    uint8_t type = 0, code = 0;
    uint16_t sequence = 0;
    HostAddress source; // of the probe's family
    uint32_t mtu = 0;   // of a report that the probe was too big; 0: none
    uint8_t ttl = 0;    // the answer's own TTL (hop limit); 0: not known
    // An error report's ICMP message within the datagram Match was given (valid as
    // long as it is); null for an echo reply.
    const uint8_t* message = nullptr;
    size_t messageLength = 0;
};

// The probes sent and not yet answered (the latest kSlots, none older than kLifetime).
class ProbeBook {
public:
    static constexpr size_t kSlots = 256;
    static constexpr uint64_t kLifetime = 15'000'000; // microseconds, above the longest timeout

    explicit ProbeBook(uint16_t identifier) : m_identifier(identifier) {}

    // sourcePort: the local port a UDP or SYN probe went from.
    void Add(const Probe& probe, uint64_t now, uint16_t sourcePort = 0);
    // A received IP datagram (IP header first, as a raw socket reads it; an IPv6
    // one behind the header WriteIp6Header writes, source the sender). True when it
    // answers an outstanding probe: an echo reply from the probed address carrying the
    // request's identifier, sequence and whole payload, or an error message from
    // anyone whose quote shows the request in full (ICMP to the probed address, echo
    // request with our identifier and sequence, and its stamp and fill bytes as far
    // as the quote goes), taken in (now) after the probe went out. For a UDP probe
    // the quote shows the datagram: its ports and payload as far as the quote goes;
    // for a SYN its ports and sequence number; and a TCP segment (protocol 6 behind
    // the header) answers a SYN when it comes from the probed address and port to
    // the SYN's local port, acknowledges its sequence number and is a SYN-ACK or a RST.
    // The probe is answered then, and a second answer to it does not count.
    bool Match(const uint8_t* data, size_t length, uint64_t now, Answer& out);

private:
    struct Slot {
        bool used = false;
        Probe probe;
        uint64_t sent = 0;
        uint16_t sourcePort = 0;
    };
    Slot* Find(uint16_t sequence, uint64_t now);
    bool QuoteShows(const Probe& probe, const uint8_t* quoted, size_t available) const;
    Slot* MatchQuote(uint8_t protocol, const uint8_t* quoted, size_t available, const HostAddress& to, uint64_t now);
    Slot* MatchSegment(const uint8_t* tcp, size_t length, const HostAddress& from, uint64_t now);

    uint16_t m_identifier;
    Slot m_slots[kSlots];
    size_t m_next = 0;
};

std::string FormatAnswer(const Answer& answer, uint64_t microseconds);

} // namespace kv::probehelper
