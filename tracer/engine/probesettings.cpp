/*
 * Builds and updates one ICMP echo request in a buffer the caller owns. Fill lays down the fixed
 * bytes, then Stamp writes the send time, sequence and checksum before each send. HoldChecksum,
 * when used, must follow Stamp, because it balances the bytes Stamp has just changed.
 */
#include "tracer/engine/probesettings.h"

#include <cstring>

namespace kv {

namespace {
bool Clamp(int32_t& value, int32_t low, int32_t high)
{
    if (value < low) {
        value = low;
        return true;
    }
    if (value > high) {
        value = high;
        return true;
    }
    return false;
}
} // namespace

bool ProbeSettings::Validate()
{
    bool changed = false;
    // The non-short-circuit |= lets every Clamp run even after an earlier field has changed.
    changed |= Clamp(PacketSize, kMinPacketSize, kMaxPacketSize);
    changed |= Clamp(Probes, kMinProbes, kMaxProbes);
    changed |= Clamp(Timeout, kMinTimeout, kMaxTimeout);
    changed |= Clamp(MaxTTL, kMinMaxTTL, kMaxMaxTTL);
    changed |= Clamp(Tos, kMinTos, kMaxTos);
    return changed;
}

uint16_t Checksum(const uint8_t* data, size_t len)
{
    uint32_t sum = 0;
    const size_t even = len - (len % 2);
    for (size_t i = 0; i < even; i += 2)
        sum += Load16(data + i);
    if (len % 2)
        sum += data[len - 1];
    // Two folds are needed because the first can carry again: 0x1FFFF becomes 0x10000, and the
    // second brings that to 1.
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum += sum >> 16;
    return uint16_t(~sum);
}

void Fill(uint8_t* buffer, int packetSize, uint16_t identifier)
{
    std::memset(buffer, 0, icmp::kPacketBufferSize);
    buffer[0] = icmp::kEchoRequest;
    buffer[1] = 0;
    Store16(buffer + 2, 0);
    Store16(buffer + 4, identifier);
    Store16(buffer + 6, 0);
    if (packetSize > 8) {
        const size_t end = size_t(packetSize) < icmp::kPacketBufferSize ? size_t(packetSize) : icmp::kPacketBufferSize;
        std::memset(buffer + 8, icmp::kFillByte, end - 8);
    }
}

void Stamp(uint8_t* buffer, int packetSize, uint32_t& sequence, uint32_t tick)
{
    Store32(buffer + 8, tick);
    ++sequence;
    Store16(buffer + 6, uint16_t(sequence));
    // Checksum also sums this field, so the previous probe's value must be cleared first.
    Store16(buffer + 2, 0);
    size_t len = packetSize < 0 ? 0 : size_t(packetSize);
    if (len > icmp::kPacketBufferSize)
        len = icmp::kPacketBufferSize;
    Store16(buffer + 2, Checksum(buffer, len));
}

uint16_t FlowChecksum(uint16_t identifier, int32_t flow)
{
    // Flows 0-15 differ in the top four bits; 0xFFFF moves to 0xFFFE, which no other
    // flow of the run can have (they differ by multiples of 0x1000).
    const uint16_t sum = uint16_t(identifier + uint32_t(flow) * 0x1000u);
    return sum == 0xFFFF ? uint16_t(0xFFFE) : sum;
}

void HoldChecksum(uint8_t* buffer, int packetSize, uint16_t target)
{
    size_t len = packetSize < 0 ? 0 : size_t(packetSize);
    if (len > icmp::kPacketBufferSize)
        len = icmp::kPacketBufferSize;
    // Lengths 0 and 1 would wrap the subtraction in ChecksumHoldOffset to a huge offset; 2 and 3
    // would put the word over type and code.
    if (len < 4)
        return;
    const size_t hold = ChecksumHoldOffset(int(len));
    Store16(buffer + 2, 0);
    Store16(buffer + hold, 0);
    // The folded sum of the rest, and the one the message must have: ~target.
    const uint32_t rest = uint16_t(~Checksum(buffer, len));
    // One's-complement subtraction, ~target minus rest. With target 0x1234 and rest 0x4000, 0xEDCB
    // + 0xBFFF = 0x1ADCA, which folds to 0xADCB; 0x4000 + 0xADCB is 0xEDCB, the complement of the
    // target.
    uint32_t word = uint32_t(uint16_t(~target)) + uint32_t(uint16_t(~rest));
    word = (word & 0xFFFF) + (word >> 16);
    Store16(buffer + hold, uint16_t(word));
    Store16(buffer + 2, Checksum(buffer, len));
}

} // namespace kv
