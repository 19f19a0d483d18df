#pragma once
// Whether a trace probes the path MTU: its probes leave with the don't-fragment bit
// (IPv6: never fragmented), as large as the outgoing link carries, and shrink to the
// MTU each "fragmentation needed" or packet-too-big report gives, so every hop is
// answered by the largest probe the path carries up to it.
#include <cstdint>

namespace kv {

struct MtuSettings {
    // The largest probe: a jumbo frame. A link that carries more (the loopback's
    // 65536) is probed from this size.
    static constexpr int32_t kMaxProbeMtu = 9000;
    // Where the outgoing link's MTU cannot be told: Ethernet's.
    static constexpr int32_t kFallbackMtu = 1500;

    bool Probe = false;
};

} // namespace kv
