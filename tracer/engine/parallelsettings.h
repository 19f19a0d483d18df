#pragma once
// How many hops a trace probes at once. One at a time by default: each probe is sent
// when the one before it has its answer or its timeout. With more, the probes of up to
// Hops hops go out together, and a probe whose later hops have answered waits only a
// few of their round trips (ProbeEngine::kNearFactor) instead of its whole timeout.
#include <cstdint>

namespace kv {

struct ParallelSettings {
    static constexpr int kDefaultHops = 1, kMinHops = 1, kMaxHops = 16;

    int32_t Hops = kDefaultHops; // hops whose probes are out at the same time

    // Brings Hops into its range; true when it changed.
    bool Validate()
    {
        const int32_t before = Hops;
        if (Hops < kMinHops)
            Hops = kMinHops;
        if (Hops > kMaxHops)
            Hops = kMaxHops;
        return Hops != before;
    }
};

} // namespace kv
