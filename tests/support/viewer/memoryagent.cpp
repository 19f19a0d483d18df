/*
 * Hands the rows in MemoryAgent's public vectors to a MibAgent through the KernelTableSource
 * interface. Each read copies what the vectors hold at that moment, and the source keeps no rows
 * of its own. The two failure flags are settled in Init and Query, without asking the MibAgent.
 */
#include "tests/support/viewer/memoryagent.h"

#include "viewer/agent/mibagent.h"

namespace kv {

class MemoryAgent::Source : public KernelTableSource {
public:
    explicit Source(MemoryAgent& owner) : m_owner(owner) {}
    bool ReadTcp(std::vector<KernelTcpRow>& rows) override
    {
        rows.clear();
        rows.reserve(m_owner.tcp.size());
        for (const TcpRow& r : m_owner.tcp)
            rows.push_back({r.state, r.localAddr, r.localPort, r.remoteAddr, r.remotePort});
        return true;
    }
    bool ReadUdp(std::vector<KernelUdpRow>& rows) override
    {
        rows.clear();
        rows.reserve(m_owner.udp.size());
        for (const UdpRow& r : m_owner.udp)
            rows.push_back({r.localAddr, r.localPort});
        return true;
    }
    bool ReadTcp6(std::vector<KernelTcp6Row>& rows, bool listeners) override
    {
        rows.clear();
        // The flag splits one vector into two disjoint reads: a listening row comes back only with
        // true, any other row only with false.
        for (const Tcp6Row& r : m_owner.tcp6)
            if ((r.state == TCP_STATE_LISTEN) == listeners)
                rows.push_back({r.state, r.localAddr, r.localPort, r.remoteAddr, r.remotePort});
        return true;
    }
    bool ReadUdp6(std::vector<KernelUdp6Row>& rows) override
    {
        rows.clear();
        rows.reserve(m_owner.udp6.size());
        for (const Udp6Row& r : m_owner.udp6)
            rows.push_back({r.localAddr, r.localPort, {}, 0});
        return true;
    }

private:
    MemoryAgent& m_owner;
};

// The source refers back to this object; m_agent is declared after the vectors, so it is destroyed
// before them.
MemoryAgent::MemoryAgent() : m_agent(std::make_unique<MibAgent>(std::make_unique<Source>(*this))) {}

MemoryAgent::~MemoryAgent() = default;

bool MemoryAgent::Init(uint32_t, void** trapEvent, AsnObjectIdentifier* supportedView)
{
    if (trapEvent)
        *trapEvent = nullptr;
    if (supportedView)
        *supportedView = AsnObjectIdentifier{0, nullptr};
    return !initFails;
}

bool MemoryAgent::Query(uint8_t pduType, SnmpVarBindList* bindings, int32_t* errorStatus, int32_t* errorIndex)
{
    // Counted before the failure check, so a request refused through queriesFail counts as well.
    ++queries;
    if (queriesFail)
        return false;
    return m_agent->Query(pduType, bindings, errorStatus, errorIndex);
}

} // namespace kv
