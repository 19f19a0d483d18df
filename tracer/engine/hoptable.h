#pragma once
// Per-hop statistics: one record per hop of a trace, or per replying address of a
// ping, kept in creation order (which is also the row order of the hop list).
#include "common/dottedaddress.h"
#include "common/hostaddress.h"
#include "tracer/engine/datagram.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <vector>

namespace kv {

// One probe of a hop as the round-trip chart draws it.
struct HopSample {
    int64_t sentUs = 0; // when the probe went out, microseconds of the monotonic clock
    int32_t rttUs = -1; // round trip in microseconds; -1 when lost
    int32_t round = -1; // the Watch round it belongs to; -1 for a probe of the trace or ping
    bool lost() const { return rttUs < 0; }
};

// The last kCapacity samples of a hop, oldest first. A Watch reserves the whole ring
// at its first round, so its memory stays the same however long the rounds go on;
// a trace or ping only holds its own few probes. Read it on the thread that owns
// the run session: record.samples.ForEach([](const HopSample& s) { ... }), or
// record.samples[i] for i < Size(); the session's RowChanged (and RowAdded) says
// when a hop's samples grew.
class SampleRing {
public:
    static constexpr size_t kCapacity = 3600; // an hour of one-second rounds

    void Add(const HopSample& sample);
    void ReserveAll() { m_samples.reserve(kCapacity); }
    void Clear();

    size_t Size() const { return m_samples.size(); }
    bool Empty() const { return m_samples.empty(); }
    // The i-th sample, 0 the oldest still kept.
    const HopSample& operator[](size_t i) const { return m_samples[(m_oldest + i) % m_samples.size()]; }
    // Calls f(const HopSample&) for every sample, oldest first.
    template <typename F>
    void ForEach(F&& f) const
    {
        for (size_t i = 0; i < m_samples.size(); ++i)
            f((*this)[i]);
    }
    // Bytes held, for the benchmark's memory figure.
    size_t CapacityBytes() const { return m_samples.capacity() * sizeof(HopSample); }

private:
    std::vector<HopSample> m_samples;
    size_t m_oldest = 0; // once full: the slot the next sample overwrites
};

// A hop that answered from another address than before, during a Watch.
struct PathChange {
    int64_t atUs = 0;   // when the probe that saw it went out (monotonic microseconds)
    int64_t wallMs = 0; // the same moment on the wall clock (milliseconds since 1970)
    int32_t round = -1; // the round that saw it
    HostAddress from;   // IPv4 in network order, or IPv6
    HostAddress to;
};

// One router that answered a hop's probes: a hop balanced over several paths has
// several, each with the flows it answered and its own figures.
struct HopResponder {
    HostAddress address;
    std::string hostName;
    bool resolved = false;
    uint32_t flows = 0; // bit f: flow f's probes reached it
    int32_t sent = 0;   // the probes of its flows while they went to it, answered or not
    int32_t received = 0;
    int64_t minUs = -1; // -1 = no reply yet
    int64_t maxUs = -1;
    int64_t sumUs = 0;

    int64_t AvgUs() const { return received > 0 ? sumUs / received : -1; }
    // How many flows reached it.
    int32_t FlowCount() const;
};

struct HopRecord {
    HopRecord(int32_t hop, HostAddress address, int32_t probeSlots);

    int32_t hop;          // TTL of its probes; -1 for a ping record
    HostAddress address;  // IPv4 in network order, or IPv6; 0 = no address yet
    int32_t probeSlots;   // probe indexes accepted: 0 .. probeSlots - 1
    int32_t minTime = -1; // milliseconds; -1 = no reply yet
    int32_t maxTime = -1;
    int32_t avgTime = -1;
    int32_t timeSum = 0;
    int32_t lossPercent = 0;
    int32_t received = 0;
    int32_t sent = 0;
    std::string hostName;
    bool resolved = false; // the reverse lookup has finished (with or without a name)
    // The same replies in microseconds; the millisecond figures above are these
    // truncated to whole milliseconds.
    int64_t minUs = -1; // -1 = no reply yet
    int64_t maxUs = -1;
    int64_t sumUs = 0;
    double meanUs = 0; // running mean and sum of squared deviations, for the jitter
    double squaresUs = 0;

    // The hop's recent probes, for the round-trip chart (read with ForEach or []).
    SampleRing samples;
    // Its path changes, oldest first: the last kMaxChanges of them; changeCount
    // counts them all.
    static constexpr size_t kMaxChanges = 32;
    std::vector<PathChange> changes;
    int32_t changeCount = 0;

    // What the hop's latest answer to a trace probe carried beyond its source: its own
    // TTL (hop limit) as it arrived, the quoted probe's TTL and TOS (-1: not known),
    // the router's extension objects, and the mark of an unreachable report.
    int32_t replyTtl = -1;
    int32_t quotedTtl = -1;
    int32_t quotedTos = -1;
    IcmpExtensions extensions{};
    Unreachable unreachable = Unreachable::None;
    // With path MTU probing: the size of the largest probe it answered, IP header
    // included, the path MTU up to it (0: not probed). A Watch's rounds, which go out
    // at the size that fits the whole path, leave a larger one the trace found.
    int32_t pathMtu = 0;
    // How many hops the answer came back over: from the TTL it arrived with and the
    // usual initial TTL at or above it (64, 128 or 255); -1 when not known.
    int32_t BackHops() const;

    // Every router that answered the hop, in the order they first did; the first is
    // the one the hop showed first. Balanced: one flow's probes were answered by two
    // or more of them in turn (a router balancing packet by packet), which is no
    // path change.
    static constexpr int kMaxFlows = 16;
    // A hop keeps at most this many routers (a Watch over a path that keeps changing
    // meets more); a further one still counts as a change, in the hop's own figures.
    static constexpr size_t kMaxResponders = 32;
    std::vector<HopResponder> responders;
    int8_t flowResponder[kMaxFlows] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    bool balanced = false;
    // In the rounds, a flow that moves to another router is a path change, and so is
    // its way back; a flow that comes back to a router of its own a second time
    // within kAlternationRounds rounds of the first return alternates among a stable
    // set of routers: the hop is balanced, and from then on a move among the routers
    // the flow has reached is no change.
    static constexpr int32_t kAlternationRounds = 8;
    int32_t flowReturnRound[kMaxFlows] = {};
    int32_t flowReturns[kMaxFlows] = {};

    // What an answer of flow from "from" (0: none came) means for the hop's routers.
    enum class FlowAnswer { Same, First, Alternates, Changed };
    // Folds one probe of flow into the responders (timeUs -1: no reply; a probe
    // without reply counts for the router its flow last reached). round: the Watch
    // round, -1 for the trace, whose probes of one flow follow each other closely, so
    // that another router on the same flow is a balancer's alternation. The record's
    // address and changes are the caller's.
    FlowAnswer AddResponse(int32_t flow, const HostAddress& from, int64_t timeUs, int32_t round);
    // The paths the hop has now: every router of a balanced hop, else the routers
    // that some flow reaches at present (a router a flow left on a path change no
    // longer counts, though it stays in responders).
    size_t PathCount() const;

    // Starts the statistics, samples and changes again; hop, address, name and
    // resolved stay.
    void Reset(int32_t newProbeSlots);
    // Folds one result in; time -1 is a probe without reply. A probe index outside
    // 0 .. probeSlots - 1 is ignored completely.
    void AddProbe(int32_t probe, int32_t time);
    // The same with the reply time in microseconds (-1: no reply).
    void AddProbeUs(int32_t probe, int64_t timeUs);
    // One probe of a Watch round: counted whatever its index (rounds go on past the
    // probe slots); time -1 is a probe without reply.
    void AddRoundUs(int64_t timeUs);
    // Notes that the hop now answers from to (was address); address becomes to.
    void AddChange(const PathChange& change);

    // Average reply time in microseconds; -1 = no reply yet.
    int64_t AvgUs() const { return received > 0 ? sumUs / received : -1; }
    // The jitter: standard deviation of the reply times in microseconds, rounded;
    // -1 = no reply yet.
    int64_t JitterUs() const;
};

// The records own their storage in a list, so a record's position (its address)
// stays valid until the table is cleared, however many records follow.
class HopTable {
public:
    using Position = HopRecord*;

    HopTable() = default;
    HopTable(const HopTable&) = delete;
    HopTable& operator=(const HopTable&) = delete;

    Position FindByHop(int32_t hop);
    Position FindByAddress(const HostAddress& address);
    // The first record with the address takes the name (when given) and is marked
    // resolved; nullptr when no record has the address.
    Position SetHostName(const HostAddress& address, const std::optional<std::string>& name);
    // The host name when resolved and not empty, else the address text when not 0.
    bool DisplayName(Position position, std::string& text) const;

    Position Append(const HopRecord& record);
    void Clear() { m_records.clear(); }
    // Deletes the records of hops past hop (ping records, hop -1, stay); the others'
    // positions stay valid.
    void RemoveHopsAfter(int32_t hop)
    {
        m_records.remove_if([hop](const HopRecord& r) { return r.hop > hop; });
    }

    size_t Count() const { return m_records.size(); }
    bool Empty() const { return m_records.empty(); }
    auto begin() { return m_records.begin(); }
    auto end() { return m_records.end(); }
    auto begin() const { return m_records.begin(); }
    auto end() const { return m_records.end(); }

private:
    std::list<HopRecord> m_records;
};

} // namespace kv
