#include "viewer/engine/tablesource.h"

namespace kv {

bool RemoteTableSource::Fetch(bool tcp, bool udp)
{
    std::lock_guard fetching(m_fetching);
    std::vector<KernelTcpRow> tcpRows;
    std::vector<KernelUdpRow> udpRows;
    std::string error;
    const bool ok = (!tcp || FetchTcp(tcpRows, error)) && (!udp || FetchUdp(udpRows, error));
    std::lock_guard lock(m_mutex);
    if (!ok) {
        m_error = error.empty() ? std::string("the reading failed") : error;
        return false;
    }
    m_error.clear();
    if (tcp)
        m_tcp.swap(tcpRows);
    if (udp)
        m_udp.swap(udpRows);
    return true;
}

std::string RemoteTableSource::Error() const
{
    std::lock_guard lock(m_mutex);
    return m_error;
}

bool RemoteTableSource::ReadTcp(std::vector<KernelTcpRow>& rows)
{
    std::lock_guard lock(m_mutex);
    rows = m_tcp;
    return true;
}

bool RemoteTableSource::ReadUdp(std::vector<KernelUdpRow>& rows)
{
    std::lock_guard lock(m_mutex);
    rows = m_udp;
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

private:
    KernelTableSource& m_source;
};

} // namespace

SourceAgent::SourceAgent(KernelTableSource& source) : m_agent(std::make_unique<ForwardingSource>(source)) {}

} // namespace kv
