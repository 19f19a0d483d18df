#pragma once
// An agent in this process that serves rows set from memory through the same
// request handling as the module: a scripted connection table for tests,
// benchmarks and trials without a kernel table.
#include "viewer/engine/mibtable.h"

#include <memory>
#include <vector>

namespace kv {

class MibAgent;

class MemoryAgent : public MibAgentApi {
public:
    MemoryAgent();
    ~MemoryAgent() override;

    // The table the next walk sees (taken when the walk starts). Order does not
    // matter; the agent sorts by index and drops rows with an equal index.
    std::vector<TcpRow> tcp;
    std::vector<UdpRow> udp;
    std::vector<Tcp6Row> tcp6; // listeners (state 2) and connections together
    std::vector<Udp6Row> udp6;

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
