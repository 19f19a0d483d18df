#include "tracer/engine/hoptable.h"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <iterator>

namespace kv {

HopRecord::HopRecord(int32_t hop_, HostAddress address_, int32_t probeSlots_)
    : hop(hop_), address(address_), probeSlots(probeSlots_)
{
}

void HopRecord::Reset(int32_t newProbeSlots)
{
    probeSlots = newProbeSlots;
    minTime = maxTime = avgTime = -1;
    timeSum = lossPercent = received = sent = 0;
    minUs = maxUs = -1;
    sumUs = 0;
    meanUs = squaresUs = 0;
    samples.Clear();
    changes.clear();
    changeCount = 0;
    responders.clear();
    std::fill(std::begin(flowResponder), std::end(flowResponder), int8_t(-1));
    balanced = false;
    std::fill(std::begin(flowReturnRound), std::end(flowReturnRound), 0);
    std::fill(std::begin(flowReturns), std::end(flowReturns), 0);
}

int32_t HopResponder::FlowCount() const { return int32_t(std::bitset<32>(flows).count()); }

size_t HopRecord::PathCount() const
{
    if (balanced)
        return responders.size();
    uint32_t current = 0;
    for (int8_t index : flowResponder)
        if (index >= 0)
            current |= uint32_t(1) << index;
    return std::bitset<32>(current).count();
}

HopRecord::FlowAnswer HopRecord::AddResponse(int32_t flow, const HostAddress& from, int64_t timeUs, int32_t round)
{
    if (flow < 0 || flow >= kMaxFlows)
        return FlowAnswer::Same;
    int8_t& last = flowResponder[flow];
    if (timeUs < 0 || from.IsZero()) {
        if (last >= 0)
            ++responders[size_t(last)].sent;
        return FlowAnswer::Same;
    }
    size_t index = 0;
    while (index < responders.size() && responders[index].address != from)
        ++index;
    const bool known = index < responders.size();
    if (!known && responders.size() >= kMaxResponders)
        return last < 0 ? FlowAnswer::First : round < 0 ? FlowAnswer::Alternates : FlowAnswer::Changed;
    if (!known) {
        HopResponder added;
        added.address = from;
        responders.push_back(added);
    }
    HopResponder& r = responders[index];
    const uint32_t bit = uint32_t(1) << flow;
    FlowAnswer answer = FlowAnswer::Same;
    if (last < 0)
        answer = FlowAnswer::First;
    else if (size_t(last) != index) {
        // Within the trace a flow's probes follow each other closely: another router
        // on the same flow is a balancer's choice packet by packet. In the rounds it is
        // so once the flow keeps coming back to its routers.
        const bool back = (r.flows & bit) != 0;
        if (round < 0 || (back && balanced)) {
            answer = FlowAnswer::Alternates;
        } else if (back && flowReturns[flow] > 0 && round - flowReturnRound[flow] <= kAlternationRounds) {
            answer = FlowAnswer::Alternates;
        } else {
            answer = FlowAnswer::Changed;
            if (back) {
                ++flowReturns[flow];
                flowReturnRound[flow] = round;
            }
        }
    }
    if (answer == FlowAnswer::Alternates)
        balanced = true;
    r.flows |= bit;
    ++r.sent;
    ++r.received;
    if (r.minUs < 0 || timeUs < r.minUs)
        r.minUs = timeUs;
    if (r.maxUs < 0 || timeUs > r.maxUs)
        r.maxUs = timeUs;
    r.sumUs += timeUs;
    last = int8_t(index);
    return answer;
}

void HopRecord::AddProbe(int32_t probe, int32_t time) { AddProbeUs(probe, time < 0 ? -1 : int64_t(time) * 1000); }

void HopRecord::AddProbeUs(int32_t probe, int64_t timeUs)
{
    if (probe < 0 || probe >= probeSlots)
        return;
    AddRoundUs(timeUs);
}

void HopRecord::AddChange(const PathChange& change)
{
    if (changes.size() >= kMaxChanges)
        changes.erase(changes.begin());
    changes.push_back(change);
    ++changeCount;
    address = change.to;
}

void SampleRing::Add(const HopSample& sample)
{
    if (m_samples.size() < kCapacity) {
        m_samples.push_back(sample);
        return;
    }
    m_samples[m_oldest] = sample;
    m_oldest = (m_oldest + 1) % kCapacity;
}

void SampleRing::Clear()
{
    m_samples.clear();
    m_oldest = 0;
}

void HopRecord::AddRoundUs(int64_t timeUs)
{
    ++sent;
    if (timeUs >= 0) {
        if (minUs < 0 || timeUs < minUs)
            minUs = timeUs;
        if (maxUs < 0 || timeUs > maxUs)
            maxUs = timeUs;
        sumUs += timeUs;
        ++received;
        // Welford's update keeps the deviations exact enough over any number of rounds.
        const double delta = double(timeUs) - meanUs;
        meanUs += delta / received;
        squaresUs += delta * (double(timeUs) - meanUs);
        // Whole milliseconds, truncated as the described figures are: for times given
        // in whole milliseconds these are exactly the sum divided by the count.
        const int32_t time = int32_t(timeUs / 1000);
        minTime = int32_t(minUs / 1000);
        maxTime = int32_t(maxUs / 1000);
        // The sum of whole milliseconds is kept for what reads it, but a long Watch
        // can take it past the 32-bit limit: it wraps then (the unsigned add), and the
        // average comes from the 64-bit microsecond sum.
        timeSum = int32_t(uint32_t(timeSum) + uint32_t(time));
        avgTime = int32_t(AvgUs() / 1000);
    }
    if (sent > 0)
        lossPercent = int32_t((int64_t(sent) - received) * 100 / sent);
}

int32_t HopRecord::BackHops() const
{
    if (replyTtl <= 0)
        return -1;
    const int32_t initial = replyTtl <= 64 ? 64 : replyTtl <= 128 ? 128 : 255;
    // The sender's own link counts: a neighbour's answer arrives with its initial TTL.
    return initial - replyTtl + 1;
}

int64_t HopRecord::JitterUs() const
{
    if (received <= 0)
        return -1;
    return int64_t(std::llround(std::sqrt(squaresUs / received)));
}

HopTable::Position HopTable::FindByHop(int32_t hop)
{
    for (HopRecord& r : m_records)
        if (r.hop == hop)
            return &r;
    return nullptr;
}

HopTable::Position HopTable::FindByAddress(const HostAddress& address)
{
    for (HopRecord& r : m_records)
        if (r.address == address)
            return &r;
    return nullptr;
}

HopTable::Position HopTable::SetHostName(const HostAddress& address, const std::optional<std::string>& name)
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
    if (!position->address.IsZero()) {
        text = AddressText(position->address);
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
