#pragma once
// An agent in this process that serves rows set from memory through the same
// request handling as the module: a scripted connection table for tests,
// benchmarks and trials without a kernel table.
#include "viewer/agent/kerneltables.h"
#include "viewer/engine/mibtable.h"

#include <memory>
#include <vector>

namespace kv {

class MibAgent;

// The list's key of a scripted row, of either family.
inline HostAddress AddressOf(Ipv4Word address) { return address; }
inline HostAddress AddressOf(const Ipv6Bytes& address) { return HostAddress::V6(address); }
template <class Address>
SocketKey KeyOf(const TcpRowOf<Address>& row)
{
    return {IPPROTO_TCP,
            {AddressOf(row.localAddr), uint16_t(row.localPort)},
            {AddressOf(row.remoteAddr), uint16_t(row.remotePort)}};
}
template <class Address>
Endpoint LocalOf(const UdpRowOf<Address>& row)
{
    return {AddressOf(row.localAddr), uint16_t(row.localPort)};
}

class MemoryAgent : public MibAgentApi {
public:
    MemoryAgent();
    ~MemoryAgent() override;

    // The table the next walk sees (taken when the walk starts). Order does not
    // matter; the agent sorts by index and drops rows with an equal index.
    std::vector<KernelTcpRow> tcp;
    std::vector<KernelUdpRow> udp;
    std::vector<KernelTcp6Row> tcp6; // listeners (state 2) and connections together
    std::vector<KernelUdp6Row> udp6;

    bool Init(uint32_t uptimeReference, void** trapEvent, AsnObjectIdentifier* supportedView) override;
    bool Query(uint8_t pduType, SnmpVarBindList* bindings, int32_t* errorStatus, int32_t* errorIndex) override;

    int queries = 0;          // requests answered, for tests that count them
    bool initFails = false;   // Init gives false, as an agent that cannot start does
    bool queriesFail = false; // every request fails, as an agent that stops answering does

private:
    class Source;
    std::unique_ptr<MibAgent> m_agent;
};

} // namespace kv
