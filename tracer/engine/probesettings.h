#pragma once
// The four settings that shape every probe, and the echo request message built from
// them: filled once per run, stamped before each send.
#include <cstddef>
#include <cstdint>

namespace kv {

struct ProbeSettings {
    static constexpr int kDefaultPacketSize = 32, kMinPacketSize = 32, kMaxPacketSize = 1024;
    static constexpr int kDefaultProbes = 3, kMinProbes = 1, kMaxProbes = 100;
    static constexpr int kDefaultTimeout = 2000, kMinTimeout = 500, kMaxTimeout = 10000;
    static constexpr int kDefaultMaxTTL = 32, kMinMaxTTL = 1, kMaxMaxTTL = 128;

    int32_t PacketSize = kDefaultPacketSize; // bytes of the whole ICMP message, header included
    int32_t Probes = kDefaultProbes;         // echo requests per hop (trace) or in all (ping)
    int32_t Timeout = kDefaultTimeout;       // milliseconds one probe waits for its reply
    int32_t MaxTTL = kDefaultMaxTTL;         // a trace uses TTL 1 .. MaxTTL - 1
    // Beyond the four: the TOS byte (IPv4) or traffic class (IPv6) of every probe,
    // stored in a section of its own.
    static constexpr int kDefaultTos = 0, kMinTos = 0, kMaxTos = 255;
    int32_t Tos = kDefaultTos;

    // Clamps every field into its range; true when any field changed.
    bool Validate();
};

// Echo request layout (offsets into the ICMP message).
namespace icmp {
// Room for the largest probe: a path MTU probe as large as a jumbo frame
// (MtuSettings::kMaxProbeMtu); other probes use ProbeSettings' 1024 bytes at most.
inline constexpr size_t kPacketBufferSize = 9000;
// Room for a whole error report as routers send them (up to the IPv6 minimum MTU,
// more on links with a larger one), with what they append behind the quoted packet,
// and for the destination's echo reply to the largest probe.
inline constexpr size_t kReceiveBufferSize = kPacketBufferSize + 64;
inline constexpr uint8_t kEchoReply = 0;
inline constexpr uint8_t kDestUnreachable = 3;
inline constexpr uint8_t kEchoRequest = 8;
inline constexpr uint8_t kTimeExceeded = 11;
inline constexpr uint8_t kFillByte = 0x45;
} // namespace icmp

// The Internet checksum (RFC 1071) over len bytes, summed as little-endian words; an
// odd last byte is the low byte of a final word.
uint16_t Checksum(const uint8_t* data, size_t len);

// Clears the whole kPacketBufferSize-byte buffer and writes the fixed part of the message: type 8,
// code 0, the identifier (native byte order), sequence 0, fill bytes 0x45 from byte 8
// to packetSize - 1.
void Fill(uint8_t* buffer, int packetSize, uint16_t identifier);

// Before each send: writes tick into bytes 8..11, increments sequence and writes its
// low 16 bits into bytes 6..7, then recomputes the checksum over packetSize bytes.
void Stamp(uint8_t* buffer, int packetSize, uint32_t& sequence, uint32_t tick);

// A flow's identity in the ICMP header: the checksum every probe of the flow carries,
// whatever its sequence and send time. A balancer that hashes the first bytes after
// the IP header (type, code, checksum) keeps each flow on one path, and flows of one
// run differ by it alone (the identifier stays the run's). Never 0xFFFF, which a
// one's-complement sum of a message that is not all zeros cannot give.
uint16_t FlowChecksum(uint16_t identifier, int32_t flow);

// Where the two payload bytes that hold the checksum stand: the last whole 16-bit
// word of the message (bytes 30-31 of the smallest one), behind the send time.
inline size_t ChecksumHoldOffset(int packetSize) { return (size_t(packetSize) - 2u) & ~size_t(1); }

// After Stamp: writes the payload word at ChecksumHoldOffset so that the message's
// checksum is target, and stores that checksum (the checksum field at 0, the sum of
// the rest is what the word makes up for). For an ICMPv6 message the kernel's own
// checksum then stays constant too: its pseudo-header is the same for every probe.
void HoldChecksum(uint8_t* buffer, int packetSize, uint16_t target);

// Native-order reads and writes at unaligned offsets.
inline uint16_t Load16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t Load32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void Store16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void Store32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

} // namespace kv
