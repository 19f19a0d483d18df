/*
 * Feeds rows held in a test's vectors to a real MibAgent, so requests run through its usual
 * handling. Source copies the vector of the wanted row type whenever the agent reads a table; Init
 * and Query add switches that make them fail on demand.
 */
#include "tests/support/viewer/memoryagent.h"

#include "viewer/agent/mibagent.h"

namespace kv {

class MemoryAgent::Source : public KernelTableSource {
public:
    explicit Source(MemoryAgent& owner) : m_owner(owner) {}

protected:
    bool ReadRows(KernelRows rows) override
    {
        // The pointer type held in rows picks the Of overload, and with it the owner's vector to
        // copy.
        return std::visit([&](auto* out) { return Copy(Of(*out), *out); }, rows);
    }

private:
    std::vector<KernelTcpRow>& Of(std::vector<KernelTcpRow>&) { return m_owner.tcp; }
    std::vector<KernelUdpRow>& Of(std::vector<KernelUdpRow>&) { return m_owner.udp; }
    std::vector<KernelTcp6Row>& Of(std::vector<KernelTcp6Row>&) { return m_owner.tcp6; }
    std::vector<KernelUdp6Row>& Of(std::vector<KernelUdp6Row>&) { return m_owner.udp6; }
    template <class Row>
    static bool Copy(const std::vector<Row>& from, std::vector<Row>& rows)
    {
        rows = from;
        return true;
    }
    MemoryAgent& m_owner;
};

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
    // Counted before the failure test, so failed requests count too.
    ++queries;
    if (queriesFail)
        return false;
    return m_agent->Query(pduType, bindings, errorStatus, errorIndex);
}

} // namespace kv
