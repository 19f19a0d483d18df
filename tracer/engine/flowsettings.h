#pragma once
// How many flows a run probes each hop with. Every probe of one flow carries the same
// flow identity (for ICMP echo: the same identifier and checksum, held by two payload
// bytes), so a balancer that hashes on it sends the whole flow one way and a Watch
// sees no path change that is only a balancer's choice. With more flows, each hop
// gets a probe of every flow, and every router that answers any of them is shown.
#include <algorithm>
#include <cstdint>

namespace kv {

struct FlowSettings {
    static constexpr int kDefaultFlows = 1, kMinFlows = 1, kMaxFlows = 16;

    int32_t Flows = kDefaultFlows;

    // Brings Flows into its range; true when it changed.
    bool Validate()
    {
        const int32_t before = Flows;
        Flows = std::clamp(Flows, int32_t(kMinFlows), int32_t(kMaxFlows));
        return Flows != before;
    }
};

// The probes a trace sends each hop: the configured number, and at least one of every
// flow. Probe i of a hop belongs to flow i modulo the flows.
inline int32_t TraceProbesPerHop(int32_t probes, int32_t flows) { return std::max(probes, flows); }

} // namespace kv
