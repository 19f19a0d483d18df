#pragma once
// Per-hop statistics: one record per hop of a trace, or per replying address of a
// ping, kept in creation order (which is also the row order of the hop list).
#include "common/dottedaddress.h"
#include "common/hostaddress.h"

#include <cstdint>
#include <list>
#include <optional>
#include <string>

namespace kv {

struct HopRecord {
    HopRecord(int32_t hop, HostAddress address, int32_t probeSlots);

    int32_t listIndex = -1;  // row of the record in the hop list; -1 until inserted
    int32_t hop;             // TTL of its probes; -1 for a ping record
    HostAddress address;     // IPv4 in network order, or IPv6; 0 = no address yet
    int32_t probeSlots;      // probe indexes accepted: 0 .. probeSlots - 1
    int32_t minTime = -1;    // milliseconds; -1 = no reply yet
    int32_t maxTime = -1;
    int32_t avgTime = -1;
    int32_t timeSum = 0;
    int32_t lossPercent = 0;
    int32_t received = 0;
    int32_t sent = 0;
    std::string hostName;
    bool resolved = false;   // the reverse lookup has finished (with or without a name)
    // The same replies in microseconds; the millisecond figures above are these
    // truncated to whole milliseconds.
    int64_t minUs = -1;      // -1 = no reply yet
    int64_t maxUs = -1;
    int64_t sumUs = 0;
    double meanUs = 0;       // running mean and sum of squared deviations, for the jitter
    double squaresUs = 0;

    // Starts the statistics again; hop, address, name, resolved and listIndex stay.
    void Reset(int32_t newProbeSlots);
    // Folds one result in; time -1 is a probe without reply. A probe index outside
    // 0 .. probeSlots - 1 is ignored completely.
    void AddProbe(int32_t probe, int32_t time);
    // The same with the reply time in microseconds (-1: no reply).
    void AddProbeUs(int32_t probe, int64_t timeUs);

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
