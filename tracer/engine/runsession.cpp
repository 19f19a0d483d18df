#include "tracer/engine/runsession.h"

namespace kv {

RunSession::RunSession(QObject* context, HostLookupService* lookup)
{
    if (lookup)
        m_resolver = std::make_unique<NameResolver>(
            context,
            [this](const HostAnswer& answer) {
                OnName(answer.host, answer.name, answer.error);
                if (m_listener)
                    m_listener->NameAnswered();
            },
            false, *lookup);
}

RunSession::~RunSession()
{
    m_resolver.reset();
    Clear();
}

void RunSession::Clear()
{
    m_probes.clear();
    m_table.Clear();
}

void RunSession::SetState(const std::string& text)
{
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
    if (record && m_listener)
        m_listener->RowChanged(record);
}

uint32_t RunSession::BeginTrace(const HostAddress& destination)
{
    ++m_run;
    m_destination = destination;
    if (m_listener) {
        m_listener->RowsCleared();
        m_listener->PathLoss({});
    }
    Clear();
    SetState("TRACE");
    return m_run;
}

uint32_t RunSession::BeginPing(const HostAddress& address, int32_t probes)
{
    ++m_run;
    m_destination = address;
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
    if (m_resolver)
        m_resolver->Issue();
}

void RunSession::OnText(uint32_t run, const std::string& text)
{
    if (run == m_run)
        SetMessage(text);
}

void RunSession::Name(HopRecord& record)
{
    if (!record.address.IsZero() && m_resolver && m_resolver->Lookup(record.address, record.hostName))
        record.resolved = true;
}

namespace {
// A result's round trip in microseconds: its own, or its whole milliseconds where it
// was timed in milliseconds only.
template <typename Result> int64_t RoundTripUs(const Result& r)
{
    if (r.time < 0)
        return -1;
    return r.timeUs >= 0 ? r.timeUs : int64_t(r.time) * 1000;
}
} // namespace

// One probe into an existing record, or a new record made from created.
void RunSession::Fold(HopTable::Position record, const HopRecord& created, int32_t probe, int64_t timeUs)
{
    const bool added = !record;
    if (added)
        record = m_table.Append(created);
    record->AddProbeUs(probe, timeUs);
    if (probe >= 0 && probe < record->probeSlots)
        m_probes[record].emplace_back(probe, timeUs);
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
    HopTable::Position record = m_table.FindByHop(r.hop);
    // A hop keeps the first address that answered it.
    if (record && record->address.IsZero() && !r.address.IsZero()) {
        record->address = r.address;
        Name(*record);
    }
    // A hop of an IPv6 trace that has not answered shows "::", as an IPv4 one "0.0.0.0".
    const HostAddress none = m_destination.IsV6() ? HostAddress::V6(in6_addr{}) : HostAddress();
    Fold(record, HopRecord(r.hop, r.address.IsZero() ? none : r.address, probes), r.probe, RoundTripUs(r));
}

void RunSession::OnPing(const PingResult& r, int32_t probes)
{
    if (r.run != m_run)
        return;
    Fold(m_table.FindByAddress(r.address), HopRecord(-1, r.address, probes), r.probe, RoundTripUs(r));
}

void RunSession::OnName(const HostAddress& address, const std::string& name, int error)
{
    Changed(m_table.SetHostName(address, error == 0 ? std::optional<std::string>(name) : std::nullopt));
}

const std::vector<RunSession::Probe>& RunSession::Probes(const HopRecord& record) const
{
    static const std::vector<Probe> none;
    const auto it = m_probes.find(&record);
    return it == m_probes.end() ? none : it->second;
}

const HopRecord* RunSession::LossNotForwarded(const HopRecord& record) const
{
    if (record.hop <= 0 || record.sent <= 0 || record.received >= record.sent)
        return nullptr;
    const int64_t lost = record.sent - record.received;
    const HopRecord* best = nullptr;
    for (const HopRecord& later : m_table) {
        if (later.hop <= record.hop || later.sent <= 0 || later.received <= 0)
            continue;
        // A smaller share lost further on: lost_later / sent_later < lost / sent.
        const int64_t laterLost = later.sent - later.received;
        if (laterLost * record.sent < lost * later.sent &&
            (!best || laterLost * best->sent < (best->sent - best->received) * later.sent))
            best = &later;
    }
    return best;
}

const HopRecord* RunSession::DestinationRecord() const
{
    if (m_destination.IsZero())
        return nullptr;
    for (const HopRecord& r : m_table)
        if (r.address == m_destination)
            return &r;
    return nullptr;
}

std::string RunSession::PathLossText() const
{
    const HopRecord* d = DestinationRecord();
    if (!d || d->sent <= 0)
        return {};
    return "Path loss to " + AddressText(d->address) + ": " + std::to_string(d->lossPercent) + "% (" +
           std::to_string(d->received) + "/" + std::to_string(d->sent) + ")";
}

} // namespace kv
