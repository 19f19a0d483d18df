/*
 * Watches several destinations at once and turns what their sessions deliver into loss and
 * path-change events and a metrics text. Each WatchTarget listens to its own session: Take folds
 * the newest sample of a hop record into that hop's figures, and a run of lost probes stays open
 * as an episode until an answer or Stop closes it. MultiWatch owns the targets; Apply replaces the
 * list while unchanged targets run on, and WriteMetrics combines the folded figures with the
 * sessions' current tables. Stopping takes two steps: StopAll asks, then AllEnded tells whether
 * any target still runs and repeats the request.
 */
#include "tracer/engine/multiwatch.h"

#include "common/netowner/netowner.h"
#include "common/platform/cliusage.h"
#include "tracer/engine/destination.h"

#include <QCoreApplication>
#include <QDateTime>

#include <algorithm>
#include <chrono>
#include <utility>

namespace kv {

namespace {

QString Text(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

QString WallText(int64_t ms) { return IsoTimeStamp(QDateTime::fromMSecsSinceEpoch(ms)); }

// FNV-1a over the bytes.
uint32_t Hash(uint32_t h, const void* data, size_t size)
{
    const auto* p = static_cast<const unsigned char*>(data);
    // Hashing continues from h, so feeding two pieces one after the other gives the same value as
    // hashing them joined. The product wraps at 32 bits, which unsigned arithmetic defines.
    for (size_t i = 0; i < size; ++i) {
        h ^= p[i];
        h *= 16777619u;
    }
    return h;
}

} // namespace

// Upper bounds in seconds, each twice the one before: 50, 100, 200, 400 microseconds and so on.
// Built once, at the first call. They must stay ascending, as Take finds its bucket by binary
// search.
const std::array<double, kRttBuckets>& RttBucketBounds()
{
    static const std::array<double, kRttBuckets> bounds = [] {
        std::array<double, kRttBuckets> b{};
        double v = 50e-6;
        for (double& x : b) {
            x = v;
            v *= 2;
        }
        return b;
    }();
    return bounds;
}

// ---- one target ---------------------------------------------------------------

WatchTarget::WatchTarget(TargetSpec spec, HostLookupService* lookup, Events events, WallClock wall)
    : m_spec(std::move(spec)), m_session(lookup), m_events(std::move(events)), m_wall(std::move(wall))
{
    // The session keeps this object's address from here on, so a target must stay where it was
    // built; MultiWatch therefore holds its targets by pointer.
    m_session.SetListener(this);
}

WatchTarget::~WatchTarget() { m_session.SetListener(nullptr); }

int64_t WatchTarget::NowMs() const { return m_wall ? m_wall() : QDateTime::currentMSecsSinceEpoch(); }

bool WatchTarget::Start(const HostAddress& destination, int32_t rounds)
{
    m_destination = destination;
    if (!m_session.Start())
        return false;
    // BeginWatch runs before StartWatch, since its result is one of the arguments.
    m_started = m_session.Engine().StartWatch(destination, m_session.Session().BeginWatch(destination), rounds);
    return m_started;
}

// Closes the open episodes too, as no later answer may come to do it. Calling it again reports
// none of them twice, because LossEnded has set their counts back to zero.
void WatchTarget::Stop()
{
    m_stopAsked = true;
    m_session.Stop();
    EndOpenEpisodes();
}

void WatchTarget::EndOpenEpisodes()
{
    const int64_t now = NowMs();
    for (auto& [hop, h] : m_hops)
        if (h.lost > 0)
            LossEnded(hop, h, now);
}

// A record may come again without a new sample, so everything here is compared with what was
// folded in before: the change count first, then the last sample's send time and round.
void WatchTarget::Take(const HopRecord& record)
{
    if (record.hop < 0)
        return;
    HopFigures& h = m_hops[record.hop];
    // A path change the rounds saw: counted, and told.
    if (record.changeCount > h.changesSeen) {
        const int32_t fresh = record.changeCount - h.changesSeen;
        const size_t kept = record.changes.size();
        // The record may hold fewer changes than it counted. With 2 seen, 5 counted and 4 held,
        // fresh is 3 and the loop tells entries 1 to 3; with only 2 held it tells both, yet the
        // total below still grows by 3.
        for (size_t i = kept - std::min(kept, size_t(fresh)); i < kept; ++i) {
            const PathChange& c = record.changes[i];
            if (m_events)
                m_events(QJsonObject{{"time", WallText(c.wallMs)},
                                     {"target", Text(m_spec.name)},
                                     {"event", "pathChange"},
                                     {"hop", record.hop},
                                     {"round", c.round},
                                     {"from", Text(AddressText(c.from))},
                                     {"to", Text(AddressText(c.to))}});
        }
        m_pathChanges += fresh;
        h.changesSeen = record.changeCount;
    }
    if (record.samples.Empty())
        return;
    const HopSample& s = record.samples[record.samples.Size() - 1];
    if (s.round < 0 || (s.sentUs == h.lastSentUs && s.round == h.lastRound))
        return; // a probe of the trace, or a sample already folded in (a name came)
    h.lastSentUs = s.sentUs;
    h.lastRound = s.round;
    if (s.lost()) {
        // A count of zero means no episode is open, so this loss starts one and fixes its first
        // round and start time.
        if (h.lost == 0) {
            h.lossFirstRound = s.round;
            h.lossStartMs = NowMs();
        }
        h.lossLastRound = s.round;
        ++h.lost;
        return;
    }
    if (h.lost > 0)
        LossEnded(record.hop, h, NowMs());
    const double seconds = double(s.rttUs) / 1e6;
    const auto& bounds = RttBucketBounds();
    // The first bound not below the time, so a time equal to a bound belongs to that bound's
    // bucket. 120 microseconds goes past 50 and 100 and lands in bucket 2, up to 200.
    const size_t bucket = size_t(std::lower_bound(bounds.begin(), bounds.end(), seconds) - bounds.begin());
    // An answer slower than the last bound has no bucket, but still counts in answered and in the
    // sum.
    if (bucket < kRttBuckets)
        ++h.buckets[bucket];
    ++h.answered;
    h.sumSeconds += seconds;
}

// Whether the destination lost every sample it has from first to last, both included. For rounds 5
// to 7, losses in 5 and 6 with an answer in 7 give false. Without a sample in that range the
// result is false as well, since nothing shows a loss there.
bool WatchTarget::DestinationLostRounds(int32_t first, int32_t last) const
{
    const HopRecord* d = m_session.Session().DestinationRecord();
    if (!d)
        return true; // it never answered at all
    bool any = false;
    bool allLost = true;
    d->samples.ForEach([&](const HopSample& s) {
        if (s.round < first || s.round > last)
            return;
        any = true;
        allLost = allLost && s.lost();
    });
    return any && allLost;
}

// Reports one episode and resets it, also when nobody takes events. Losses in rounds 4, 5 and 6
// ended by an answer in 7 give firstRound 4, lastRound 6 and lost 3; endMs is when the end was
// noticed, not when the last probe was lost.
void WatchTarget::LossEnded(int32_t hop, HopFigures& h, int64_t endMs)
{
    if (m_events) {
        const HopRecord* d = m_session.Session().DestinationRecord();
        const bool atDestination = d && d->hop == hop;
        m_events(
            QJsonObject{{"time", WallText(endMs)},
                        {"target", Text(m_spec.name)},
                        {"event", "loss"},
                        {"hop", hop},
                        {"start", WallText(h.lossStartMs)},
                        {"end", WallText(endMs)},
                        {"firstRound", h.lossFirstRound},
                        {"lastRound", h.lossLastRound},
                        {"lost", h.lost},
                        {"toDestination", atDestination || DestinationLostRounds(h.lossFirstRound, h.lossLastRound)}});
    }
    h.lost = 0;
    h.lossFirstRound = h.lossLastRound = -1;
}

uint32_t WatchTarget::PathHash() const
{
    uint32_t h = 2166136261u;
    for (const HopRecord& r : m_session.Session().Table()) {
        if (r.hop < 0 || r.address.IsZero())
            continue;
        // The hop number goes in beside the address, so the same router at another distance
        // changes the hash. Silent hops are left out, which means a router that starts or stops
        // being listed with an address changes it too.
        h = Hash(h, &r.hop, sizeof r.hop);
        const std::string text = AddressText(r.address);
        h = Hash(h, text.data(), text.size());
    }
    return h;
}

bool WatchTarget::Reachable() const
{
    const HopRecord* d = m_session.Session().DestinationRecord();
    if (!d)
        return false;
    // Without samples the record's received count decides; otherwise only the newest sample does,
    // whatever came before it.
    if (d->samples.Empty())
        return d->received > 0;
    return !d->samples[d->samples.Size() - 1].lost();
}

// ---- the list -----------------------------------------------------------------

MultiWatch::MultiWatch(HostLookupService* lookup, Configure configure, int32_t rounds)
    : m_lookup(lookup), m_configure(std::move(configure)), m_rounds(rounds),
      m_resolve([](const std::string& text, AddressChoice choice, HostAddress& out) {
          return ResolveDestination(text, choice, out);
      })
{
}

MultiWatch::~MultiWatch() = default;

// Builds the new list beside the old one and stops what was not carried over only at the end. A
// target whose destination cannot be resolved or started is reported in problems and left out,
// while the others go on.
void MultiWatch::Apply(const std::vector<TargetSpec>& targets, std::vector<std::string>& problems)
{
    std::vector<std::unique_ptr<WatchTarget>> next;
    for (const TargetSpec& spec : targets) {
        // Built even for a line already being watched, because the address family to resolve with
        // comes from the configured session. If the old target is kept, this one is dropped
        // without having been started.
        auto fresh = std::make_unique<WatchTarget>(spec, m_lookup, m_events, m_wall);
        if (m_configure)
            m_configure(fresh->Session(), spec);
        HostAddress address;
        if (!m_resolve(spec.destination, fresh->Session().Family(), address)) {
            problems.push_back(CannotResolveText(spec.destination));
            continue;
        }
        // The same line at the same address watches on.
        auto same = std::find_if(m_targets.begin(), m_targets.end(), [&](const std::unique_ptr<WatchTarget>& t) {
            // A target already carried over leaves a null pointer behind, hence the test of t. If
            // the same line is listed twice, the first takes the running target and the second
            // starts its own.
            return t && t->Spec() == spec && t->Destination() == address;
        });
        if (same != m_targets.end()) {
            next.push_back(std::move(*same));
            continue;
        }
        if (!fresh->Start(address, m_rounds)) {
            problems.push_back("cannot start the Watch of " + spec.name);
            continue;
        }
        next.push_back(std::move(fresh));
    }
    for (std::unique_ptr<WatchTarget>& gone : m_targets)
        if (gone)
            gone->Stop();
    m_targets = std::move(next); // the sessions that went end their workers here
}

void MultiWatch::StopAll()
{
    // No null test is needed: Apply puts only live targets into the list it stores.
    for (const std::unique_ptr<WatchTarget>& t : m_targets)
        t->Stop();
}

bool MultiWatch::AllEnded()
{
    bool ended = true;
    // Goes through the whole list rather than returning at the first running target, so that each
    // one asked to stop gets its repeat. An empty list counts as ended.
    for (const std::unique_ptr<WatchTarget>& t : m_targets) {
        if (!t->Running())
            continue;
        ended = false;
        if (t->StopAsked())
            t->RepeatStop();
    }
    return ended;
}

void MultiWatch::WriteMetrics(std::string& out, MetricsFormat format) const
{
    static const std::array<std::string, kRttBuckets> bounds = [] {
        std::array<std::string, kRttBuckets> texts;
        for (size_t i = 0; i < kRttBuckets; ++i)
            texts[i] = MetricsText::BoundText(RttBucketBounds()[i]);
        return texts;
    }();
    // The size of the previous output serves as the estimate for this one, to spare reallocations
    // while the text grows.
    out.reserve(out.size() + m_lastSize);
    MetricsText m(out, format);
    const size_t start = out.size();
    // Each target's hops in TTL order, with the TTL's text and the figures.
    struct Hop {
        const WatchTarget* target;
        const HopRecord* record;
        std::string ttl;
    };
    // Collected once because each metric family below walks all hops again. The entries point into
    // the sessions' tables, so those must not change until the text is written.
    std::vector<Hop> hops;
    for (const std::unique_ptr<WatchTarget>& t : m_targets)
        for (const HopRecord& r : t->Session().Session().Table())
            if (r.hop >= 0)
                hops.push_back({t.get(), &r, std::to_string(r.hop)});
    auto perHop = [&](const char* name, MetricType type, const char* help, auto value) {
        m.Family(name, type, help);
        for (const Hop& h : hops)
            m.Sample({{"target", h.target->Spec().name}, {"ttl", h.ttl}}, value(h));
    };
    perHop("hoplark_hop_sent", MetricType::Counter, "Probes sent to the hop (the trace's and the rounds').",
           [](const Hop& h) { return double(h.record->sent); });
    perHop("hoplark_hop_received", MetricType::Counter, "Probes the hop answered.",
           [](const Hop& h) { return double(h.record->received); });
    m.Family("hoplark_hop_rtt_seconds", MetricType::Histogram, "Round trips of the hop's answers in the rounds.",
             "seconds");
    for (const Hop& h : hops) {
        const auto& figures = h.target->Hops();
        // A hop may have no figures yet, for instance when only the trace has probed it; it then
        // gets an all-zero histogram.
        const auto f = figures.find(h.record->hop);
        std::array<uint64_t, kRttBuckets> cumulative{};
        uint64_t count = 0;
        double sum = 0;
        if (f != figures.end()) {
            uint64_t running = 0;
            // The stored buckets count separately, the written ones add up: 1, 0, 2 becomes 1, 1,
            // 3. The count can exceed the last of them by the answers slower than every bound.
            for (size_t i = 0; i < kRttBuckets; ++i)
                cumulative[i] = running += f->second.buckets[i];
            count = f->second.answered;
            sum = f->second.sumSeconds;
        }
        m.Histogram({{"target", h.target->Spec().name}, {"ttl", h.ttl}}, bounds.data(), cumulative.data(), kRttBuckets,
                    count, sum);
    }
    perHop("hoplark_hop_rate_limited", MetricType::Gauge,
           "1 when the hop's loss does not carry on to later hops (its router limits its answers), else 0.",
           [](const Hop& h) { return h.target->Session().Session().LossNotForwarded(*h.record) ? 1.0 : 0.0; });
    // The value is a constant 1 and the facts are in the labels. A hop without an address gets no
    // sample; an unknown name or AS number gives an empty label.
    m.Family("hoplark_hop_info", MetricType::Gauge,
             "The router that answers the hop now: its address, name and AS number (from the AS database).");
    const NetOwners& owners = NetOwners::Shared();
    for (const Hop& h : hops) {
        if (h.record->address.IsZero())
            continue;
        const std::string name = h.record->resolved ? h.record->hostName : std::string();
        const uint32_t asn = owners.HasAs() ? owners.AsNumber(h.record->address) : 0;
        m.Sample({{"target", h.target->Spec().name},
                  {"ttl", h.ttl},
                  {"address", AddressText(h.record->address)},
                  {"name", name},
                  {"asn", asn ? std::to_string(asn) : std::string()}},
                 1);
    }
    auto perTarget = [&](const char* name, MetricType type, const char* help, auto value) {
        m.Family(name, type, help);
        for (const std::unique_ptr<WatchTarget>& t : m_targets)
            m.Sample({{"target", t->Spec().name}}, value(*t));
    };
    perTarget("hoplark_path_changes", MetricType::Counter, "Path changes the rounds saw, over every hop.",
              [](const WatchTarget& t) { return double(t.PathChanges()); });
    // The hash has 32 bits, so a double holds it exactly.
    perTarget("hoplark_path_hash", MetricType::Gauge, "A hash of the path's routers; it changes with the path.",
              [](const WatchTarget& t) { return double(t.PathHash()); });
    perTarget("hoplark_target_reachable", MetricType::Gauge, "1 when the destination answered its latest probe.",
              [](const WatchTarget& t) { return t.Reachable() ? 1.0 : 0.0; });
    perTarget("hoplark_rounds", MetricType::Counter, "Watch rounds that delivered a result.",
              [](const WatchTarget& t) { return double(t.Session().Session().RoundsSeen()); });
    m.End();
    m_lastSize = out.size() - start;
}

} // namespace kv
