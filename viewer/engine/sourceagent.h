#pragma once
// The MIB-II agent of this program answering from a table source other than the
// kernel's (another host's rows read ahead of the cycle), so the reader walks them
// with the same GETNEXT and GET, the same order and the same row checks.
#include "viewer/agent/mibagent.h"
#include "viewer/engine/mibtable.h"

#include <memory>

namespace kv {

class SourceAgent : public MibAgentApi {
public:
    // source is not owned and outlives the agent.
    explicit SourceAgent(KernelTableSource& source);
    bool Init(uint32_t, void**, AsnObjectIdentifier*) override { return true; }
    bool Query(uint8_t pduType, SnmpVarBindList* bindings, int32_t* errorStatus, int32_t* errorIndex) override
    {
        return m_agent.Query(pduType, bindings, errorStatus, errorIndex);
    }
    bool SetDumpTap(const DiagDumpTap* tap) override { return m_agent.SetDumpTap(tap); }

private:
    MibAgent m_agent;
};

} // namespace kv
