#pragma once
// How a Watch repeats its rounds once the trace has found the path: one probe per hop
// per round, a round every Interval milliseconds.
#include <cstdint>

namespace kv {

struct WatchSettings {
    // The floor is a router's usual budget for time-exceeded messages: a Linux
    // router answers each sender about once a second (net.ipv4.icmp_ratelimit, 1000
    // ms per message with a burst of six), so faster rounds would only measure its
    // rate limit, not the path.
    static constexpr int kDefaultInterval = 1000, kMinInterval = 1000, kMaxInterval = 60000;

    int32_t Interval = kDefaultInterval; // milliseconds from the start of one round to the next

    // Brings Interval into its range; true when it changed.
    bool Validate()
    {
        const int32_t before = Interval;
        if (Interval < kMinInterval)
            Interval = kMinInterval;
        if (Interval > kMaxInterval)
            Interval = kMaxInterval;
        return Interval != before;
    }
};

} // namespace kv
