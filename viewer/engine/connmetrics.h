#pragma once
// The counts a metrics scrape reads, kept as the readings go: it receives the row
// changes of the connection list (as a view does) and adds or takes away each
// record's share, so a scrape costs the number of series, never the number of
// connections. No label holds an address or a peer: the series are the sockets by
// transport, family and state, the connections of each listening port, the
// busiest programs, and counters of what opened and closed.
#include "common/web/metricstext.h"
#include "viewer/engine/connlist.h"

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kv {

class ConnMetrics : public ConnListOwner {
public:
    // The programs with the most sockets get a series each; the rest share "other".
    static constexpr size_t kProgramSeries = 20;

    // Programs are counted only while owners are looked up (--processes).
    bool processes = false;

    void ItemAdded(CConnItem& item) override;
    void ItemRemoved(CConnItem& item) override;
    void ItemChanged(CConnItem& item) override;
    void ItemNamed(CConnItem& item) override { Update(item, false); }

    // After each reading: whether it gave a table, and how long it took.
    void ReadingDone(bool ok, double seconds);

    void Write(std::string& out, MetricsFormat format) const;
    // The counts of several sources in one exposition, each family once, each
    // sample labelled host="..." with its source's name.
    static void WriteHosts(std::string& out, MetricsFormat format,
                           const std::vector<std::pair<std::string, const ConnMetrics*>>& hosts);

    // For tests: live sockets counted.
    int64_t LiveSockets() const;

private:
    // A record's share, as last counted.
    struct Share {
        bool live = false; // not yet marked deleted
        uint8_t kind = 0;  // transport and family: Kind()
        int state = 0;     // TCP state; UDP: 0
        uint16_t port = 0; // local port
        int program = -1;  // index into m_programNames; -1: owner not known
        bool operator==(const Share&) const = default;
    };
    static constexpr int kKinds = 4; // tcp/udp x ipv4/ipv6
    static int Kind(bool tcp, bool v6) { return (tcp ? 0 : 2) + (v6 ? 1 : 0); }
    static bool KindTcp(int kind) { return kind < 2; }
    static bool KindV6(int kind) { return (kind & 1) != 0; }

    enum class Family { Sockets, Listeners, Programs, Opened, Closed, Readings, ReadingErrors, ReadingSeconds };
    static constexpr Family kFamilies[] = {Family::Sockets,       Family::Listeners,     Family::Programs,
                                           Family::Opened,        Family::Closed,        Family::Readings,
                                           Family::ReadingErrors, Family::ReadingSeconds};
    static void Begin(MetricsText& m, Family family);
    void Samples(MetricsText& m, Family family) const;

    Share ShareOf(const CConnItem& item);
    void Apply(const Share& s, int sign);
    void Update(CConnItem& item, bool closing);
    int Program(const std::string& name);

    std::unordered_map<const CConnItem*, Share> m_shares;
    // Sockets by (kind, state); a series once seen stays, at 0 when none are left.
    std::map<std::pair<int, int>, int64_t> m_sockets;
    // TCP, by (family v6, local port): listening sockets, and the other sockets
    // on that port.
    std::map<std::pair<bool, uint16_t>, int64_t> m_listeners;
    std::unordered_map<uint32_t, int64_t> m_onPort; // (v6 << 16) | port
    std::vector<std::string> m_programNames;
    std::unordered_map<std::string, int> m_programIndex;
    std::vector<int64_t> m_programSockets;
    int64_t m_opened[kKinds] = {}, m_closed[kKinds] = {};
    int64_t m_readings = 0, m_readingErrors = 0;
    double m_readingSeconds = 0;
};

} // namespace kv
