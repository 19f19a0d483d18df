#include "viewer/engine/tablesource.h"

namespace kv {

namespace {

// Moves rows out of held, leaving it empty with no storage.
template <class Row>
void HandOver(std::vector<Row>& held, std::vector<Row>& rows)
{
    rows.clear();
    rows.swap(held);
    std::vector<Row>().swap(held);
}

} // namespace

bool RemoteTableSource::FetchTcp6(std::vector<KernelTcp6Row>& connections, std::vector<KernelTcp6Row>& listeners,
                                  std::string&)
{
    connections.clear();
    listeners.clear();
    return true;
}

bool RemoteTableSource::FetchUdp6(std::vector<KernelUdp6Row>& rows, std::string&)
{
    rows.clear();
    return true;
}

bool RemoteTableSource::Fetch(bool tcp, bool udp, bool v4, bool v6)
{
    std::lock_guard fetching(m_fetching);
    std::vector<KernelTcpRow> tcpRows;
    std::vector<KernelUdpRow> udpRows;
    std::vector<KernelTcp6Row> tcp6Rows, listenerRows;
    std::vector<KernelUdp6Row> udp6Rows;
    std::string error;
    StartReading();
    const bool ok = (!tcp || !v4 || FetchTcp(tcpRows, error)) &&
                    (!tcp || !v6 || FetchTcp6(tcp6Rows, listenerRows, error)) &&
                    (!udp || !v4 || FetchUdp(udpRows, error)) && (!udp || !v6 || FetchUdp6(udp6Rows, error));
    std::lock_guard lock(m_mutex);
    if (!ok) {
        m_error = error.empty() ? std::string("the reading failed") : error;
        return false;
    }
    m_error.clear();
    const uint64_t reading = ++m_count;
    auto take = [&](KernelTable table, auto& held, auto& rows) {
        held.swap(rows);
        m_readings[int(table)] = reading;
    };
    if (tcp && v4)
        take(KernelTable::Tcp, m_tcp, tcpRows);
    if (tcp && v6) {
        take(KernelTable::Tcp6, m_tcp6, tcp6Rows);
        take(KernelTable::Tcp6Listeners, m_tcp6Listeners, listenerRows);
    }
    if (udp && v4)
        take(KernelTable::Udp, m_udp, udpRows);
    if (udp && v6)
        take(KernelTable::Udp6, m_udp6, udp6Rows);
    return true;
}

std::string RemoteTableSource::Error() const
{
    std::lock_guard lock(m_mutex);
    return m_error;
}

uint64_t RemoteTableSource::Reading(KernelTable table) const
{
    std::lock_guard lock(m_mutex);
    // Before the first good reading the tables are empty, which is a reading too.
    return m_readings[int(table)] + 1;
}

size_t RemoteTableSource::HeldRows() const
{
    std::lock_guard lock(m_mutex);
    return m_tcp.size() + m_udp.size() + m_tcp6.size() + m_tcp6Listeners.size() + m_udp6.size();
}

bool RemoteTableSource::ReadTcp(std::vector<KernelTcpRow>& rows)
{
    std::lock_guard lock(m_mutex);
    HandOver(m_tcp, rows);
    return true;
}

bool RemoteTableSource::ReadUdp(std::vector<KernelUdpRow>& rows)
{
    std::lock_guard lock(m_mutex);
    HandOver(m_udp, rows);
    return true;
}

bool RemoteTableSource::ReadTcp6(std::vector<KernelTcp6Row>& rows, bool listeners)
{
    std::lock_guard lock(m_mutex);
    HandOver(listeners ? m_tcp6Listeners : m_tcp6, rows);
    return true;
}

bool RemoteTableSource::ReadUdp6(std::vector<KernelUdp6Row>& rows)
{
    std::lock_guard lock(m_mutex);
    HandOver(m_udp6, rows);
    return true;
}

} // namespace kv

#include "viewer/engine/sourceagent.h"

namespace kv {

namespace {

// Hands the agent the rows of a source it does not own.
class ForwardingSource : public KernelTableSource {
public:
    explicit ForwardingSource(KernelTableSource& source) : m_source(source) {}
    bool ReadTcp(std::vector<KernelTcpRow>& rows) override { return m_source.ReadTcp(rows); }
    bool ReadUdp(std::vector<KernelUdpRow>& rows) override { return m_source.ReadUdp(rows); }
    bool ReadTcp6(std::vector<KernelTcp6Row>& rows, bool listeners) override
    {
        return m_source.ReadTcp6(rows, listeners);
    }
    bool ReadUdp6(std::vector<KernelUdp6Row>& rows) override { return m_source.ReadUdp6(rows); }
    uint64_t Reading(KernelTable table) const override { return m_source.Reading(table); }

private:
    KernelTableSource& m_source;
};

} // namespace

SourceAgent::SourceAgent(KernelTableSource& source) : m_agent(std::make_unique<ForwardingSource>(source)) {}

} // namespace kv
