#pragma once
// A Watch of many targets at once: each target has its own tracer session (its own
// run session, hop table and worker), all living on the calling thread. The list
// is applied again when it changes (a reloaded targets file): a target that is gone
// stops and its figures go, a new one starts, one whose line and address stay the
// same watches on undisturbed. Beside the sessions' own records each target keeps
// what the metrics and the events need across rounds: a round-trip histogram per
// hop, its loss episodes and its path changes.
#include "common/web/metricstext.h"
#include "tracer/engine/runsession.h"
#include "tracer/engine/targetlist.h"
#include "tracer/engine/tracersession.h"

#include <QJsonObject>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kv {

class HostLookupService;

// The round-trip histogram's upper bounds: 50 µs doubling up to about 26 s.
inline constexpr size_t kRttBuckets = 20;
const std::array<double, kRttBuckets>& RttBucketBounds();

class WatchTarget : private RunSessionListener {
public:
    // events: where the target's loss episodes and path changes go (null: nowhere).
    using Events = std::function<void(const QJsonObject&)>;
    using WallClock = std::function<int64_t()>; // milliseconds since 1970

    WatchTarget(TargetSpec spec, HostLookupService* lookup, Events events, WallClock wall);
    ~WatchTarget() override;

    const TargetSpec& Spec() const { return m_spec; }
    TracerSession& Session() { return m_session; }
    const TracerSession& Session() const { return m_session; }
    const HostAddress& Destination() const { return m_destination; }
    // Starts the Watch of destination; rounds 0: until stopped. False when the
    // worker cannot start.
    bool Start(const HostAddress& destination, int32_t rounds);
    // Asks the run to stop; open loss episodes end now.
    void Stop();
    // True from Start until the run's last word (its end, or the text it ended
    // with) has been folded in; asked again, a stop that came before the worker
    // took the run up is repeated.
    bool Running() const { return m_started && !m_ended; }
    bool StopAsked() const { return m_stopAsked; }
    void RepeatStop() { m_session.Engine().RequestStop(); }
    // Ends the loss episodes still open (at the end of the run).
    void EndOpenEpisodes();

    // What a hop keeps beside its record.
    struct HopFigures {
        std::array<uint64_t, kRttBuckets> buckets{}; // cumulative at write time, counts per bucket here
        uint64_t answered = 0;
        double sumSeconds = 0;
        int64_t lastSentUs = -1; // the last round sample folded in
        int32_t lastRound = -1;
        int32_t changesSeen = 0;
        // The loss episode going on: its first round, its lost probes, its start.
        int32_t lossFirstRound = -1, lossLastRound = -1, lost = 0;
        int64_t lossStartMs = 0;
    };
    const std::map<int32_t, HopFigures>& Hops() const { return m_hops; }
    // The path changes seen in the rounds, over every hop.
    int64_t PathChanges() const { return m_pathChanges; }
    // A hash of the responders in hop order, the same for the same path.
    uint32_t PathHash() const;
    // Whether the destination answered its latest probe.
    bool Reachable() const;

private:
    void RowAdded(HopTable::Position record) override { Take(*record); }
    void RowChanged(HopTable::Position record) override { Take(*record); }
    // The run's last word comes once its state is no longer running.
    void StateText(const std::string& text) override
    {
        if (text == "DONE")
            m_ended = true;
    }
    void MessageText(const std::string&) override
    {
        if (m_started && !m_session.IsRunning())
            m_ended = true;
    }
    void SocketFailed(const std::string&) override { m_ended = true; }
    // Folds the record's newest round sample and path changes in.
    void Take(const HopRecord& record);
    void LossEnded(int32_t hop, HopFigures& h, int64_t endMs);
    // Whether the destination lost every probe of rounds first to last.
    bool DestinationLostRounds(int32_t first, int32_t last) const;
    int64_t NowMs() const;

    TargetSpec m_spec;
    TracerSession m_session;
    HostAddress m_destination;
    Events m_events;
    WallClock m_wall;
    std::map<int32_t, HopFigures> m_hops; // by TTL
    int64_t m_pathChanges = 0;
    bool m_started = false, m_ended = false, m_stopAsked = false;
};

class MultiWatch {
public:
    // Gives a new target's session its settings (the stored ones, the command line's,
    // the target's words) before it resolves and starts.
    using Configure = std::function<void(TracerSession&, const TargetSpec&)>;
    // Turns a destination into an address of the family the session chose; by
    // default ResolveDestination.
    using Resolve = std::function<bool(const std::string& text, AddressChoice choice, HostAddress& out)>;

    MultiWatch(HostLookupService* lookup, Configure configure, int32_t rounds);
    ~MultiWatch();
    void SetResolve(Resolve resolve) { m_resolve = std::move(resolve); }
    void SetEvents(WatchTarget::Events events) { m_events = std::move(events); }
    void SetWallClock(WatchTarget::WallClock wall) { m_wall = std::move(wall); }

    // Makes the watched targets those of the list (each name resolved again); a
    // target that cannot be resolved or started adds a line to problems.
    void Apply(const std::vector<TargetSpec>& targets, std::vector<std::string>& problems);
    void StopAll();
    // True once no target's run is going; asks again those asked to stop.
    bool AllEnded();
    const std::vector<std::unique_ptr<WatchTarget>>& Targets() const { return m_targets; }

    // Every target's figures as metrics.
    void WriteMetrics(std::string& out, MetricsFormat format) const;

private:
    HostLookupService* m_lookup;
    Configure m_configure;
    int32_t m_rounds;
    Resolve m_resolve;
    WatchTarget::Events m_events;
    WatchTarget::WallClock m_wall;
    std::vector<std::unique_ptr<WatchTarget>> m_targets; // in the list's order
    mutable size_t m_lastSize = 0;                       // the last metrics' bytes, reserved the next time
};

} // namespace kv
