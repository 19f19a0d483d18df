/*
 * Checks the echo request down to its bytes, and the limits that probe settings are forced into.
 * Fill lays out a whole message once and Stamp then changes it in place for each probe, so the
 * tests call them in that order and keep the buffer and the sequence counter between stamps.
 * FoldedSum adds the message up separately from Checksum, so a stamped message can be checked
 * without the function under test. The expected bytes are those of a little-endian machine.
 */
#include "tracer/engine/probesettings.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace kv {
namespace {

// The one's-complement sum of the message with its checksum in place.
uint32_t FoldedSum(const uint8_t* data, size_t len)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += Load16(data + i);
    if (len % 2)
        sum += data[len - 1];
    // One fold can carry again: 0x1FFFF becomes 0x10000 and only a second pass gives 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return sum;
}

TEST(Checksum, KnownValues)
{
    struct Case {
        std::vector<uint8_t> bytes;
        uint16_t expected;
    };
    // The last row in numbers: the stored words 0x0100, 0x03f2, 0xf5f4 and 0xf7f6 add up to
    // 0x1f2dc, which folds to 0xf2dd before it is inverted.
    const Case cases[] = {
        {{}, 0xFFFF},
        {{0x00, 0x00}, 0xFFFF},
        {{0x01, 0x00}, 0xFFFE},             // little-endian word 0x0001
        {{0x00, 0x01}, 0xFEFF},             // word 0x0100
        {{0xAB}, uint16_t(~0x00AB)},        // odd last byte is the low byte
        {{0xFF, 0xFF, 0x01, 0x00}, 0xFFFE}, // 0xFFFF + 1 = 0x10000 folds to 1
        // RFC 1071's example words 0x0001 0xf203 0xf4f5 0xf6f7, summed as stored here.
        {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, uint16_t(~0xf2dd)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Checksum(c.bytes.data(), c.bytes.size()), c.expected) << "length " << c.bytes.size();
}

TEST(Checksum, MessageWithItsChecksumSumsToAllOnes)
{
    for (size_t len : {8u, 32u, 33u, 101u, 1024u}) {
        std::vector<uint8_t> m(len);
        for (size_t i = 0; i < len; ++i)
            m[i] = uint8_t(i * 37 + 11);
        m[2] = m[3] = 0;
        const uint16_t c = Checksum(m.data(), len);
        Store16(m.data() + 2, c);
        EXPECT_EQ(FoldedSum(m.data(), len), 0xFFFFu) << "length " << len;
        EXPECT_EQ(Checksum(m.data(), len), 0) << "length " << len;
    }
}

TEST(EchoRequest, FillAndStampLayout)
{
    for (int size : {32, 1024}) {
        std::array<uint8_t, icmp::kPacketBufferSize> buf;
        // A non-zero start shows any byte Fill fails to write, up to the end of the buffer and not
        // just of the message.
        buf.fill(0xCC);
        Fill(buf.data(), size, uint16_t(0x12345));
        EXPECT_EQ(buf[0], 8);
        EXPECT_EQ(buf[1], 0);
        EXPECT_EQ(buf[4], 0x45); // identifier 0x2345, native order
        EXPECT_EQ(buf[5], 0x23);
        EXPECT_EQ(buf[6], 0);
        EXPECT_EQ(buf[7], 0);
        for (int i = 8; i < size; ++i)
            ASSERT_EQ(buf[i], 0x45) << "size " << size << " byte " << i;
        for (size_t i = size_t(size); i < buf.size(); ++i)
            ASSERT_EQ(buf[i], 0) << "size " << size << " byte " << i;

        uint32_t sequence = 0;
        // Stamp raises the counter before writing it, so the first probe carries 1. The send time
        // goes to bytes 8 to 11, lowest first, and byte 12 is still filler.
        Stamp(buf.data(), size, sequence, 0xA1B2C3D4u);
        EXPECT_EQ(sequence, 1u);
        EXPECT_EQ(Load16(buf.data() + 6), 1);
        EXPECT_EQ(buf[8], 0xD4);
        EXPECT_EQ(buf[11], 0xA1);
        EXPECT_EQ(buf[12], 0x45);
        EXPECT_EQ(buf[4], 0x45);
        EXPECT_EQ(FoldedSum(buf.data(), size_t(size)), 0xFFFFu);
        // At 1024 bytes, byte 32 lies inside the message and holds filler.
        if (size == 32) {
            EXPECT_EQ(buf[32], 0) << "bytes past the message stay clear";
        }
    }
}

TEST(EchoRequest, SequenceWrapsAfter65535Probes)
{
    std::array<uint8_t, icmp::kPacketBufferSize> buf;
    Fill(buf.data(), 64, 7);
    uint32_t sequence = 0;
    // 65535 stamps bring the counter to the largest value that 16 bits hold; the next writes the
    // low half of 65536, which is 0.
    for (int i = 0; i < 65535; ++i)
        Stamp(buf.data(), 64, sequence, uint32_t(i));
    EXPECT_EQ(Load16(buf.data() + 6), 65535);
    Stamp(buf.data(), 64, sequence, 0);
    EXPECT_EQ(Load16(buf.data() + 6), 0) << "the 65536th probe carries sequence 0";
    EXPECT_EQ(Checksum(buf.data(), 64), 0);
}

TEST(ProbeSettingsValidate, ClampsEachFieldIntoRange)
{
    struct Case {
        ProbeSettings in;
        ProbeSettings out;
        bool changed;
    };
    // Both ends of each range pass unchanged, and values outside come back to the nearest end.
    // -2147483647 - 1 spells the smallest int, whose digits alone would not fit the type.
    const Case cases[] = {
        {{32, 3, 2000, 32}, {32, 3, 2000, 32}, false},
        {{1024, 100, 10000, 128}, {1024, 100, 10000, 128}, false},
        {{32, 1, 500, 1}, {32, 1, 500, 1}, false},
        {{0, 0, 20000, 200}, {32, 1, 10000, 128}, true},
        {{31, 3, 2000, 32}, {32, 3, 2000, 32}, true},
        {{1025, 101, 499, 0}, {1024, 100, 500, 1}, true},
        {{32, 3, 2000, -5}, {32, 3, 2000, 1}, true}, // the last field is examined too
        {{-2147483647 - 1, 2147483647, 2000, 32}, {32, 100, 2000, 32}, true},
    };
    for (const Case& c : cases) {
        ProbeSettings s = c.in;
        EXPECT_EQ(s.Validate(), c.changed);
        EXPECT_EQ(s.PacketSize, c.out.PacketSize);
        EXPECT_EQ(s.Probes, c.out.Probes);
        EXPECT_EQ(s.Timeout, c.out.Timeout);
        EXPECT_EQ(s.MaxTTL, c.out.MaxTTL);
    }
    ProbeSettings defaults;
    EXPECT_EQ(defaults.PacketSize, 32);
    EXPECT_EQ(defaults.Probes, 3);
    EXPECT_EQ(defaults.Timeout, 2000);
    EXPECT_EQ(defaults.MaxTTL, 32);
}

} // namespace
} // namespace kv
