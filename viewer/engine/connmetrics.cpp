/*
 * Keeps running totals for a metrics scrape by remembering the Share that each record last added
 * to them. A row event builds a fresh Share with ShareOf, and Apply takes the old one out and puts
 * the new one in, so no event walks the connection table. ReadingDone has Publish copy the totals
 * under a mutex, and WriteHosts formats either that copy or the working totals. The working totals
 * and m_shares have no lock, so row events, ReadingDone, Publish and Write belong on one thread.
 */
#include "viewer/engine/connmetrics.h"

#include <algorithm>

namespace kv {

namespace {

const char* Transport(bool tcp) { return tcp ? "tcp" : "udp"; }
const char* FamilyName(bool v6) { return v6 ? "ipv6" : "ipv4"; }

} // namespace

// Gives a program a lasting index. Nothing is taken out of programNames or programSockets, which
// grow together, so an index kept in a Share stays good even after the program's count falls to 0.
int ConnMetrics::Program(const std::string& name)
{
    const auto [it, added] = m_programIndex.try_emplace(name, int(m_counts.programNames.size()));
    if (added) {
        m_counts.programNames.push_back(name);
        m_counts.programSockets.push_back(0);
    }
    return it->second;
}

// Not const, because a program name met for the first time is entered through Program. UDP gets
// state 0 whatever item.state holds, so a change there alone leaves the Share equal.
ConnMetrics::Share ConnMetrics::ShareOf(const CConnItem& item)
{
    Share s;
    s.live = item.mark != MARK_DELETED;
    s.kind = uint8_t(Kind(item.IsTcp(), item.v6));
    s.state = item.IsTcp() ? item.state : 0;
    s.port = item.localPort;
    const SocketExtra& extra = item.extra.Get();
    if (processes && extra.owner == OwnerState::Found && !extra.program.empty())
        s.program = Program(extra.program.str());
    return s;
}

// Counts a share with +1 and takes it back with -1. The two cancel because callers pass the stored
// Share for the removal, not one rebuilt from a record that may have changed since. A share that
// is not live counts nowhere, in either direction.
void ConnMetrics::Apply(const Share& s, int sign)
{
    if (!s.live)
        return;
    m_counts.sockets[{s.kind, s.state}] += sign;
    if (KindTcp(s.kind)) {
        const bool v6 = KindV6(s.kind);
        if (s.state == int(TCP_STATE_LISTEN)) {
            const auto key = std::make_pair(v6, s.port);
            if ((m_counts.listeners[key] += sign) <= 0)
                m_counts.listeners.erase(key); // the port's series goes with its last listener
        } else {
            // Bit 16 carries the family above the port's 16 bits: port 443 is key 443 for IPv4 and
            // 65536 + 443 = 65979 for IPv6. Samples builds the same key.
            const uint32_t key = (uint32_t(v6) << 16) | s.port;
            if ((m_counts.onPort[key] += sign) <= 0)
                m_counts.onPort.erase(key);
        }
    }
    if (s.program >= 0)
        m_counts.programSockets[size_t(s.program)] += sign;
}

void ConnMetrics::ItemAdded(CConnItem& item)
{
    const Share s = ShareOf(item);
    Apply(s, +1);
    m_shares[&item] = s;
    // A new row of a timer cycle (or one that the kernel told had ended) is a
    // connection opened; a new listener is none.
    if (item.mark == MARK_NEW && !(item.IsTcp() && item.state == int(TCP_STATE_LISTEN)))
        ++m_counts.opened[s.kind];
}

void ConnMetrics::ItemChanged(CConnItem& item) { Update(item, true); }

void ConnMetrics::Update(CConnItem& item, bool closing)
{
    const auto it = m_shares.find(&item);
    if (it == m_shares.end())
        return;
    const Share now = ShareOf(item);
    if (now == it->second)
        return;
    // Must run before it->second is overwritten: the step from live to deleted shows only against
    // the stored share. Further events on the deleted record fail this test, so it is not counted
    // again.
    if (closing && it->second.live && !now.live && !(item.IsTcp() && item.state == int(TCP_STATE_LISTEN)))
        ++m_counts.closed[now.kind];
    Apply(it->second, -1);
    Apply(now, +1);
    it->second = now;
}

// Takes away what was last counted; if the record was already seen as deleted, that is nothing.
// The entry must go in any case, since m_shares is keyed by address and a later record may get the
// same one.
void ConnMetrics::ItemRemoved(CConnItem& item)
{
    const auto it = m_shares.find(&item);
    if (it == m_shares.end())
        return;
    Apply(it->second, -1);
    m_shares.erase(it);
}

void ConnMetrics::ReadingDone(bool ok, double seconds)
{
    // A failed reading raises only the error counter, and readingSeconds keeps the time of the
    // last good one. It still publishes, so a scrape sees the error.
    if (!ok) {
        ++m_counts.readingErrors;
        Publish();
        return;
    }
    ++m_counts.readings;
    m_counts.readingSeconds = seconds;
    Publish();
}

int64_t ConnMetrics::LiveSockets() const
{
    int64_t n = 0;
    for (const auto& [key, count] : m_counts.sockets)
        n += count;
    return n;
}

void ConnMetrics::Begin(MetricsText& m, Family family)
{
    switch (family) {
    case Family::Sockets:
        m.Family("portlume_sockets", MetricType::Gauge,
                 "Sockets in the connection table by transport, family and state.");
        break;
    case Family::Listeners:
        m.Family("portlume_listener_connections", MetricType::Gauge,
                 "TCP connections on the local port of each listening socket.");
        break;
    case Family::Programs:
        m.Family("portlume_process_sockets", MetricType::Gauge,
                 "Sockets held by each of the busiest programs; the rest as \"other\".");
        break;
    case Family::Opened:
        m.Family("portlume_connections_opened", MetricType::Counter,
                 "Connections that opened, short-lived ones the kernel told of included.");
        break;
    case Family::Closed:
        m.Family("portlume_connections_closed", MetricType::Counter,
                 "Connections that closed, short-lived ones the kernel told of included.");
        break;
    case Family::Readings:
        m.Family("portlume_readings", MetricType::Counter, "Readings of the connection table.");
        break;
    case Family::ReadingErrors:
        m.Family("portlume_reading_errors", MetricType::Counter,
                 "Readings that failed (another host that did not answer).");
        break;
    case Family::ReadingSeconds:
        m.Family("portlume_reading_seconds", MetricType::Gauge, "How long the last reading took.", "seconds");
        break;
    }
}

void ConnMetrics::Samples(const Counts& c, MetricsText& m, Family family)
{
    switch (family) {
    case Family::Sockets:
        for (const auto& [key, count] : c.sockets) {
            const bool tcp = KindTcp(key.first);
            m.Sample({{"transport", Transport(tcp)},
                      {"family", FamilyName(KindV6(key.first))},
                      {"state", tcp ? TcpStateName(uint32_t(key.second)) : "LISTEN"}},
                     double(count));
        }
        break;
    case Family::Listeners:
        // One series per family and port, however many sockets listen there. The value comes from
        // onPort, not from the listener count; a port with listeners only has no entry there and
        // reads 0.
        for (const auto& [key, listeners] : c.listeners) {
            const auto on = c.onPort.find((uint32_t(key.first) << 16) | key.second);
            const std::string port = std::to_string(key.second);
            m.Sample({{"transport", "tcp"}, {"family", FamilyName(key.first)}, {"port", port}},
                     double(on == c.onPort.end() ? 0 : on->second));
        }
        break;
    case Family::Programs: {
        std::vector<size_t> order;
        for (size_t i = 0; i < c.programSockets.size(); ++i)
            if (c.programSockets[i] > 0)
                order.push_back(i);
        // Only the first places need ranking, as the rest are summed. With 25 programs holding
        // sockets, 20 are ranked and 5 go to "other". Ties go by name, so the cut does not depend
        // on which program was met first.
        const size_t shown = std::min(order.size(), kProgramSeries);
        std::partial_sort(order.begin(), order.begin() + std::ptrdiff_t(shown), order.end(), [&c](size_t a, size_t b) {
            return c.programSockets[a] != c.programSockets[b] ? c.programSockets[a] > c.programSockets[b]
                                                              : c.programNames[a] < c.programNames[b];
        });
        int64_t other = 0;
        for (size_t i = 0; i < order.size(); ++i) {
            // A program of that very name joins the rest, so no two series share a label.
            if (i >= shown || c.programNames[order[i]] == "other")
                other += c.programSockets[order[i]];
            else
                m.Sample({{"process", c.programNames[order[i]]}}, double(c.programSockets[order[i]]));
        }
        m.Sample({{"process", "other"}}, double(other));
        break;
    }
    case Family::Opened:
    case Family::Closed:
        for (int k = 0; k < kKinds; ++k)
            m.Sample({{"transport", Transport(KindTcp(k))}, {"family", FamilyName(KindV6(k))}},
                     double(family == Family::Opened ? c.opened[k] : c.closed[k]));
        break;
    case Family::Readings: m.Sample(double(c.readings)); break;
    case Family::ReadingErrors: m.Sample(double(c.readingErrors)); break;
    case Family::ReadingSeconds: m.Sample(c.readingSeconds); break;
    }
}

void ConnMetrics::Write(std::string& out, MetricsFormat format) const { WriteHosts(out, format, {{"", this}}); }

void ConnMetrics::WritePublished(std::string& out, MetricsFormat format) const
{
    WriteHosts(out, format, {{"", this}}, true);
}

void ConnMetrics::Publish()
{
    // Copied before the lock is taken, so a scrape waits for the pointer to change hands, not for
    // the maps to be copied.
    auto copy = std::make_shared<const Counts>(m_counts);
    std::lock_guard lock(m_publishedMutex);
    m_published = std::move(copy);
}

std::shared_ptr<const ConnMetrics::Counts> ConnMetrics::Published() const
{
    std::lock_guard lock(m_publishedMutex);
    return m_published;
}

void ConnMetrics::WriteHosts(std::string& out, MetricsFormat format,
                             const std::vector<std::pair<std::string, const ConnMetrics*>>& hosts, bool published)
{
    // Each source's counts, held for the whole exposition.
    static const Counts none;
    std::vector<std::shared_ptr<const Counts>> held;
    std::vector<const Counts*> counts;
    for (const auto& h : hosts) {
        // Taken once per host before any family is written, so a host's families agree even if
        // Publish runs meanwhile. When held grows, its pointers move but the Counts stay where
        // they are, which keeps the addresses in counts valid.
        if (published) {
            held.push_back(h.second->Published());
            counts.push_back(held.back() ? held.back().get() : &none);
        } else {
            counts.push_back(&h.second->m_counts);
        }
    }
    MetricsText m(out, format);
    for (const Family family : kFamilies) {
        // Programs are counted only where owners are known.
        const bool any = family != Family::Programs ||
                         std::any_of(hosts.begin(), hosts.end(), [](const auto& h) { return h.second->processes; });
        if (!any)
            continue;
        Begin(m, family);
        // Hosts are the inner loop so that the samples of a family from every host stand together
        // under the one header written by Begin.
        for (size_t i = 0; i < hosts.size(); ++i) {
            if (family == Family::Programs && !hosts[i].second->processes)
                continue;
            m.SetLeadingLabel("host", hosts[i].first);
            Samples(*counts[i], m, family);
        }
        m.SetLeadingLabel("host", "");
    }
    m.End();
}

} // namespace kv
