#include "tracer/engine/hoptable.h"

namespace kv {

HopRecord::HopRecord(int32_t hop_, uint32_t address_, int32_t probeSlots_)
    : hop(hop_), address(address_), probeSlots(probeSlots_)
{
}

void HopRecord::Reset(int32_t newProbeSlots)
{
    probeSlots = newProbeSlots;
    minTime = maxTime = avgTime = -1;
    timeSum = lossPercent = received = sent = 0;
}

void HopRecord::AddProbe(int32_t probe, int32_t time)
{
    if (probe < 0 || probe >= probeSlots)
        return;
    ++sent;
    if (time >= 0) {
        if (minTime < 0 || time < minTime)
            minTime = time;
        if (maxTime < 0 || time > maxTime)
            maxTime = time;
        // Reply times are bounded by the timeout and the probe count by 100, so the
        // sum stays far below the 32-bit limit; the unsigned add only guards against
        // a caller feeding absurd values.
        timeSum = int32_t(uint32_t(timeSum) + uint32_t(time));
        ++received;
        avgTime = timeSum / received;
    }
    if (sent > 0)
        lossPercent = (sent - received) * 100 / sent;
}

HopTable::Position HopTable::FindByHop(int32_t hop)
{
    for (HopRecord& r : m_records)
        if (r.hop == hop)
            return &r;
    return nullptr;
}

HopTable::Position HopTable::FindByAddress(uint32_t address)
{
    for (HopRecord& r : m_records)
        if (r.address == address)
            return &r;
    return nullptr;
}

HopTable::Position HopTable::SetHostName(uint32_t address, const std::optional<std::string>& name)
{
    Position p = FindByAddress(address);
    if (!p)
        return nullptr;
    if (name)
        p->hostName = *name;
    p->resolved = true;
    return p;
}

bool HopTable::DisplayName(Position position, std::string& text) const
{
    if (!position)
        return false;
    if (position->resolved && !position->hostName.empty()) {
        text = position->hostName;
        return true;
    }
    if (position->address != 0) {
        text = DottedAddress(position->address);
        return true;
    }
    return false;
}

HopTable::Position HopTable::Append(const HopRecord& record)
{
    m_records.push_back(record);
    return &m_records.back();
}

} // namespace kv
