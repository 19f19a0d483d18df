#pragma once
// The counts a metrics scrape reads, kept as the readings go: it receives the row
// changes of the connection list (as a view does) and adds or takes away each
// record's share, so a scrape costs the number of series, never the number of
// connections. No label holds an address or a peer: the series are the sockets by
// transport, family and state, the connections of each listening port, the
// busiest programs, and counters of what opened and closed.
//
// The counts change on the engine's thread only. After each reading they are
// published as a copy of their own, which a scrape on another thread reads
// (WritePublished) without waiting for a reading under way.
#include "common/web/metricstext.h"
#include "viewer/engine/connlist.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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

    // After each reading: whether it gave a table, and how long it took. The
    // counts are then published.
    void ReadingDone(bool ok, double seconds);
    // Publishes the counts as they are now (ReadingDone does it).
    void Publish();

    // The counts as they are now; on the engine's thread.
    void Write(std::string& out, MetricsFormat format) const;
    // The counts last published (none before the first); on any thread.
    void WritePublished(std::string& out, MetricsFormat format) const;
    // The counts of several sources in one exposition, each family once, each
    // sample labelled host="..." with its source's name: as they are now, or as
    // last published.
    static void WriteHosts(std::string& out, MetricsFormat format,
                           const std::vector<std::pair<std::string, const ConnMetrics*>>& hosts,
                           bool published = false);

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

    // What a scrape reads: a few series, never a row.
    struct Counts {
        // Sockets by (kind, state); a series once seen stays, at 0 when none are left.
        std::map<std::pair<int, int>, int64_t> sockets;
        // TCP, by (family v6, local port): listening sockets, and the other sockets
        // on that port.
        std::map<std::pair<bool, uint16_t>, int64_t> listeners;
        std::unordered_map<uint32_t, int64_t> onPort; // (v6 << 16) | port
        std::vector<std::string> programNames;
        std::vector<int64_t> programSockets;
        int64_t opened[kKinds] = {}, closed[kKinds] = {};
        int64_t readings = 0, readingErrors = 0;
        double readingSeconds = 0;
    };
    static void Samples(const Counts& c, MetricsText& m, Family family);
    std::shared_ptr<const Counts> Published() const;

    Share ShareOf(const CConnItem& item);
    void Apply(const Share& s, int sign);
    void Update(CConnItem& item, bool closing);
    int Program(const std::string& name);

    std::unordered_map<const CConnItem*, Share> m_shares;
    std::unordered_map<std::string, int> m_programIndex; // into m_counts.programNames
    Counts m_counts;
    mutable std::mutex m_publishedMutex;
    std::shared_ptr<const Counts> m_published; // null before the first
};

} // namespace kv
