#include "tracer/engine/runsession.h"

#include "tracer/engine/copyformat.h"
#include "tracer/engine/lossstatistics.h"

#include <QDateTime>

#include <algorithm>
#include <cstdio>
#include <chrono>

namespace kv {

RunSession::RunSession(QObject* context, HostLookupService* lookup)
{
    if (lookup)
        m_resolver = std::make_unique<NameResolver>(
            context,
            [this](const HostAnswer& answer) {
                OnName(answer.address, answer.name, answer.error);
                if (m_listener)
                    m_listener->NameAnswered();
            },
            false, *lookup);
}

RunSession::~RunSession()
{
    // The resolver goes first, so that no answer can reach OnName while the table is being taken
    // down.
    m_resolver.reset();
    Clear();
}

void RunSession::Clear()
{
    // The keys point into the table. If they outlived it, a new record at a reused address would
    // inherit another record's probes.
    m_probes.clear();
    m_table.Clear();
}

void RunSession::SetState(const std::string& text)
{
    // Stored before the call, so a listener that reads StateText() gets the new text.
    m_stateText = text;
    if (m_listener)
        m_listener->StateText(text);
}

void RunSession::SetMessage(const std::string& text)
{
    m_messageText = text;
    if (m_listener)
        m_listener->MessageText(text);
}

void RunSession::Changed(HopTable::Position record)
{
    // A null position is ignored, so OnName can pass on whatever SetHostName returns.
    if (record && m_listener)
        m_listener->RowChanged(record);
}

uint32_t RunSession::BeginTrace(const HostAddress& destination)
{
    ++m_run;
    m_destination = destination;
    m_watching = m_roundsBegun = false;
    m_pinging = m_textStands = false;
    m_roundsSeen = 0;
    m_reachedHop = 0;
    m_reachedRound = -1;
    m_mtu = PathMtu{};
    if (m_listener) {
        m_listener->RowsCleared();
        m_listener->PathLoss({});
    }
    Clear();
    SetState("TRACE");
    return m_run;
}

uint32_t RunSession::BeginWatch(const HostAddress& destination)
{
    const uint32_t run = BeginTrace(destination);
    // Must follow BeginTrace, which resets the flag.
    m_watching = true;
    return run;
}

uint32_t RunSession::BeginPing(const HostAddress& address, int32_t probes)
{
    ++m_run;
    m_destination = address;
    m_watching = m_roundsBegun = false;
    m_pinging = true;
    m_textStands = false;
    m_roundsSeen = 0;
    m_reachedHop = 0;
    m_reachedRound = -1;
    m_mtu = PathMtu{};
    if (m_listener)
        m_listener->PathLoss({});
    if (HopTable::Position r = m_table.FindByAddress(address)) {
        r->Reset(probes);
        m_probes.erase(r);
        Changed(r);
    } else {
        if (m_listener)
            m_listener->RowsCleared();
        Clear();
    }
    SetState("PING");
    return m_run;
}

void RunSession::Stop()
{
    SetState("STOP");
    NameAllResponders();
    if (m_resolver)
        m_resolver->Issue();
}

void RunSession::OnEnd(uint32_t run)
{
    if (run != m_run)
        return;
    SetState("DONE");
    if (m_listener)
        m_listener->PathLoss(PathLossText());
    NameAllResponders();
    if (m_resolver)
        m_resolver->Issue();
}

bool RunSession::PassingText(const std::string& text) const
{
    const auto starts = [&text](const char* prefix) { return text.rfind(prefix, 0) == 0; };
    // In a ping a datagram of another type ends the run; in a trace it is passed over.
    return starts("Ignore ") || starts("Wrote ") || (!m_pinging && starts("non-echo type "));
}

void RunSession::OnText(uint32_t run, const std::string& text)
{
    if (run != m_run)
        return;
    const bool passing = PassingText(text);
    if (passing && m_textStands)
        return;
    SetMessage(text);
    m_textStands = !passing;
    if (text.rfind("WSASocket() failed", 0) == 0) {
        // Nothing was probed: the run is over, and its reason must be read whole.
        SetState("STOP");
        if (m_listener)
            m_listener->SocketFailed(text);
    }
}

void RunSession::Name(HopRecord& record)
{
    if (record.address.IsZero() || !m_resolver)
        return;
    if (m_resolver->Lookup(record.address, record.hostName))
        record.resolved = true;
}

namespace {
// A result's round trip in microseconds: its own, or its whole milliseconds where it
// was timed in milliseconds only.
template <typename Result>
int64_t RoundTripUs(const Result& r)
{
    if (r.time < 0)
        return -1;
    return r.timeUs >= 0 ? r.timeUs : int64_t(r.time) * 1000;
}
} // namespace

// One probe into an existing record, or a new record made from created.
void RunSession::Fold(HopTable::Position record, const HopRecord& created, int32_t probe, int64_t timeUs,
                      int64_t sentUs, const TraceResult* facts)
{
    const bool added = !record;
    if (added)
        record = m_table.Append(created);
    record->AddProbeUs(probe, timeUs);
    // The names of a hop's further routers are looked up when the trace's are.
    if (facts && probe >= 0 && probe < record->probeSlots)
        record->AddResponse(facts->flow, facts->address, timeUs, -1);
    if (facts && timeUs >= 0) {
        record->replyTtl = facts->replyTtl;
        record->quotedTtl = facts->quotedTtl;
        record->quotedTos = facts->quotedTos;
        record->extensions = facts->extensions;
        if (facts->unreachable != Unreachable::None)
            record->unreachable = facts->unreachable;
        record->pathMtu = std::max(record->pathMtu, facts->pathMtu);
    }
    if (probe >= 0 && probe < record->probeSlots) {
        m_probes[record].emplace_back(probe, timeUs);
        record->samples.Add({sentUs, int32_t(timeUs), -1});
    }
    if (added) {
        Name(*record);
        if (m_listener)
            m_listener->RowAdded(record);
    } else {
        Changed(record);
    }
}

void RunSession::OnTrace(const TraceResult& r, int32_t probes)
{
    if (r.run != m_run)
        return;
    if (r.mtu > 0) {
        // No probe's result: the router after which the probes did not fit.
        if (m_mtu.mtu == 0 || r.mtu < m_mtu.mtu)
            m_mtu = PathMtu{r.mtu, r.hop, r.address};
        SetMessage(PathMtuText(PathMtu{r.mtu, r.hop, r.address}));
        return;
    }
    if (r.round >= 0) {
        OnRound(r, probes);
        return;
    }
    HopTable::Position record = m_table.FindByHop(r.hop);
    // A hop keeps the first address that answered it.
    if (record && record->address.IsZero() && !r.address.IsZero()) {
        record->address = r.address;
        Name(*record);
    }
    Fold(record, HopRecord(r.hop, r.address.IsZero() ? NoAddress() : r.address, probes), r.probe, RoundTripUs(r),
         r.sentUs, &r);
    if (r.unreachable != Unreachable::None)
        if (const HopRecord* ended = m_table.FindByHop(r.hop)) {
            SetMessage(UnreachableText(*ended));
            m_textStands = true;
        }
}

HostAddress RunSession::NoAddress() const
{
    // A hop of an IPv6 trace that has not answered shows "::", as an IPv4 one "0.0.0.0".
    return m_destination.IsV6() ? HostAddress::V6(in6_addr{}) : HostAddress();
}

void RunSession::OnRound(const TraceResult& r, int32_t probes)
{
    if (!m_roundsBegun) {
        // The trace has found the path: its names can be looked up now.
        m_roundsBegun = true;
        SetState("WATCH");
        NameAllResponders();
        if (m_resolver)
            m_resolver->Issue();
    }
    m_roundsSeen = std::max(m_roundsSeen, r.round + 1);
    // Past the destination there is nothing more to show.
    if (m_reachedHop > 0 && r.hop > m_reachedHop)
        return;
    HopTable::Position record = m_table.FindByHop(r.hop);
    const bool added = !record;
    std::string changeText;
    if (added)
        record = m_table.Append(HopRecord(r.hop, r.address.IsZero() ? NoAddress() : r.address, probes));
    // The router this flow reached before: a change is another one on the same flow,
    // unless the flow only alternates among the routers it answered from lately.
    const int8_t before = r.flow >= 0 && r.flow < HopRecord::kMaxFlows ? record->flowResponder[r.flow] : -1;
    const HostAddress previous = before >= 0 ? record->responders[size_t(before)].address : record->address;
    const HopRecord::FlowAnswer answer = record->AddResponse(r.flow, r.address, RoundTripUs(r), r.round);
    NameResponders(*record, answer);
    if (added) {
        Name(*record);
    } else if (!r.address.IsZero() && record->address.IsZero()) {
        record->address = r.address;
        Name(*record);
    } else if (answer == HopRecord::FlowAnswer::Changed) {
        const int64_t wall = m_wallClock ? m_wallClock()
                                         : std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count();
        const PathChange change{r.sentUs, wall, r.round, previous, r.address};
        record->AddChange(change);
        // The name of the old address is not the new one's.
        record->hostName.clear();
        record->resolved = false;
        Name(*record);
        // The rounds' lookups have been issued and chain on by themselves; only a queue
        // that was empty needs starting.
        if (m_resolver && m_resolver->PendingCount() == 1)
            m_resolver->Issue();
        changeText = PathChangeText(record->hop, change);
    }
    const int64_t rtt = RoundTripUs(r);
    record->AddRoundUs(rtt);
    record->pathMtu = std::max(record->pathMtu, r.pathMtu);
    if (rtt >= 0) {
        // The hop's latest answer, a round's as a trace probe's: a router that
        // rewrites the TOS or starts labelling shows while the Watch goes on.
        record->replyTtl = r.replyTtl;
        record->quotedTtl = r.quotedTtl;
        record->quotedTos = r.quotedTos;
        record->extensions = r.extensions;
    }
    record->samples.ReserveAll();
    record->samples.Add({r.sentUs, int32_t(rtt), r.round});
    if (added) {
        if (m_listener)
            m_listener->RowAdded(record);
    } else {
        Changed(record);
    }
    if (!changeText.empty()) {
        SetMessage(changeText);
        m_textStands = true;
    }
    if (!m_destination.IsZero() && r.address == m_destination &&
        std::any_of(m_table.begin(), m_table.end(), [&r](const HopRecord& x) { return x.hop > r.hop; }))
        EndPathAt(r.hop, r.round);
    // A Watch ends only when stopped: the path's loss follows its rounds.
    if (m_listener && !m_destination.IsZero() && record->address == m_destination)
        m_listener->PathLoss(PathLossText());
}

void RunSession::NameResponders(HopRecord& record, HopRecord::FlowAnswer answer)
{
    // A router new to the hop comes with any answer but Same.
    if (answer == HopRecord::FlowAnswer::Same)
        return;
    for (HopResponder& r : record.responders) {
        if (r.resolved || r.address.IsZero())
            continue;
        if (r.address == record.address && record.resolved) {
            r.hostName = record.hostName;
            r.resolved = true;
        } else if (m_resolver && m_resolver->Lookup(r.address, r.hostName)) {
            r.resolved = true;
        }
    }
}

void RunSession::NameAllResponders()
{
    for (HopRecord& record : m_table)
        NameResponders(record, HopRecord::FlowAnswer::First);
}

void RunSession::EndPathAt(int32_t hop, int32_t round)
{
    m_reachedHop = hop;
    m_reachedRound = round;
    if (m_listener)
        m_listener->RowsCleared();
    for (const HopRecord& r : m_table)
        if (r.hop > hop)
            m_probes.erase(&r);
    m_table.RemoveHopsAfter(hop);
    if (m_listener)
        for (HopRecord& r : m_table)
            m_listener->RowAdded(&r);
    SetMessage(DestinationReachedText(hop));
    m_textStands = true;
}

std::string RunSession::PathMtuText(const PathMtu& mtu)
{
    return "MTU " + std::to_string(mtu.mtu) + " at hop " + std::to_string(mtu.hop);
}

std::string RunSession::UnreachableText(const HopRecord& r)
{
    return "Unreachable at hop " + std::to_string(r.hop) + ": " + UnreachableMark(r.unreachable) + " (" +
           UnreachableName(r.unreachable) + ") from " + AddressText(r.address);
}

std::string RunSession::MorePathsText(const HopRecord& r)
{
    const size_t paths = r.PathCount();
    if (paths < 2)
        return {};
    // Formatted, not added up: gcc 12 warns falsely on a short literal joined to a number's text.
    char text[32];
    std::snprintf(text, sizeof text, "+%zu paths", paths - 1);
    return text;
}

std::string RunSession::ResponderText(const HopResponder& x)
{
    std::string text = AddressText(x.address);
    if (x.resolved && !x.hostName.empty()) {
        text += " (";
        text += x.hostName;
        text += ")";
    }
    text += ": flows ";
    text += std::to_string(x.FlowCount());
    text += ", sent ";
    text += std::to_string(x.sent);
    text += ", received ";
    text += std::to_string(x.received);
    if (x.received > 0) {
        text += ", min/avg/max ";
        text += PreciseMilliseconds(x.minUs);
        text += "/";
        text += PreciseMilliseconds(x.AvgUs());
        text += "/";
        text += PreciseMilliseconds(x.maxUs);
        text += " ms";
    }
    return text;
}

std::string RunSession::RespondersText(const HopRecord& r)
{
    if (r.PathCount() < 2 && !r.balanced)
        return {};
    std::string text = "Hop ";
    text += std::to_string(r.hop);
    text += ": ";
    text += std::to_string(r.responders.size());
    text += " routers";
    if (r.balanced)
        text += ", balanced (one flow answered by them in turn)";
    for (const HopResponder& x : r.responders) {
        text += "\n";
        text += ResponderText(x);
    }
    return text;
}

std::string RunSession::DestinationReachedText(int32_t hop)
{
    return "Destination reached at hop " + std::to_string(hop) + ": rows after it removed";
}

std::string RunSession::PathChangeText(int32_t hop, const PathChange& c)
{
    // Shown in local time, which is what fromMSecsSinceEpoch gives by default.
    const QString time = QDateTime::fromMSecsSinceEpoch(c.wallMs).toString("HH:mm:ss");
    return "Path change at hop " + std::to_string(hop) + ", " + time.toStdString() + ": " + AddressText(c.from) +
           " \u2192 " + AddressText(c.to);
}

void RunSession::OnPing(const PingResult& r, int32_t probes)
{
    if (r.run != m_run)
        return;
    // The record BeginPing kept is found by its address and keeps its row; a reply from another
    // address gets a row of its own with hop -1.
    Fold(m_table.FindByAddress(r.address), HopRecord(-1, r.address, probes), r.probe, RoundTripUs(r), r.sentUs);
}

void RunSession::OnName(const HostAddress& address, const std::string& name, int error)
{
    for (HopRecord& record : m_table)
        for (HopResponder& r : record.responders)
            if (r.address == address) {
                if (error == 0)
                    r.hostName = name;
                r.resolved = true;
            }
    Changed(m_table.SetHostName(address, error == 0 ? std::optional<std::string>(name) : std::nullopt));
}

const std::vector<RunSession::Probe>& RunSession::Probes(const HopRecord& record) const
{
    // Shared empty result, so a reference can be returned for a record without probes.
    static const std::vector<Probe> none;
    const auto it = m_probes.find(&record);
    return it == m_probes.end() ? none : it->second;
}

const HopRecord* RunSession::LossNotForwarded(const HopRecord& record) const
{
    if (record.hop <= 0 || record.sent <= 0 || record.received >= record.sent)
        return nullptr;
    // Every later hop that answered is a comparison; the verdict needs the difference
    // to one of them to stand beyond sampling noise, over all of them together.
    int comparisons = 0;
    const HopRecord* best = nullptr;
    double bestP = 1.0;
    for (const HopRecord& later : m_table) {
        if (later.hop <= record.hop || later.sent <= 0 || later.received <= 0)
            continue;
        ++comparisons;
        const double p = FewerAnswersPValue(record.received, record.sent, later.received, later.sent);
        if (!best || p < bestP)
            best = &later, bestP = p;
    }
    return best && FewerAnswersBeyondNoise(bestP, comparisons) ? best : nullptr;
}

const HopRecord* RunSession::DestinationRecord() const
{
    if (m_destination.IsZero())
        return nullptr;
    // A ping's time-outs land in the destination's row: a row without a single reply
    // is no answer from the destination, for a ping as for a trace.
    for (const HopRecord& r : m_table)
        if (r.address == m_destination)
            return r.received > 0 ? &r : nullptr;
    return nullptr;
}

int32_t RunSession::PathMtuTo() const
{
    if (const HopRecord* d = DestinationRecord(); d && d->pathMtu > 0)
        return d->pathMtu;
    // The destination did not answer: as far as the path was probed.
    int32_t mtu = 0;
    for (const HopRecord& r : m_table)
        if (r.pathMtu > 0)
            mtu = r.pathMtu;
    return mtu;
}

std::string RunSession::PathMtuToText(const std::string& host, int32_t mtu)
{
    return "Path MTU to " + host + ": " + std::to_string(mtu);
}

std::string RunSession::PathLossText() const
{
    const HopRecord* d = DestinationRecord();
    // A record without sent probes, such as one just reset, has no loss to tell. With 9 of 10
    // received and lossPercent 10 the text ends in "10% (9/10)".
    if (!d || d->sent <= 0)
        return {};
    return "Path loss to " + AddressText(d->address) + ": " + std::to_string(d->lossPercent) + "% (" +
           std::to_string(d->received) + "/" + std::to_string(d->sent) + ")";
}

} // namespace kv
