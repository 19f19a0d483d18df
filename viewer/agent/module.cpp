// Entry points of the agent module, loaded by name at run time.
#include "viewer/agent/mibagent.h"

#include <memory>
#include <mutex>

namespace {

std::mutex g_lock;
std::unique_ptr<kv::MibAgent> g_agent;

// The view the agent supports: MIB-II (1.3.6.1.2.1). Static, never released.
uint32_t g_viewIds[] = {1, 3, 6, 1, 2, 1};

} // namespace

extern "C" __attribute__((visibility("default"))) bool SnmpExtensionInit(uint32_t /*uptimeReference*/, void** trapEvent,
                                                                         kv::AsnObjectIdentifier* supportedView)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (trapEvent)
        *trapEvent = nullptr; // no traps
    if (supportedView) {
        supportedView->idLength = sizeof g_viewIds / sizeof g_viewIds[0];
        supportedView->ids = g_viewIds;
    }
    // A new agent at every init: its kernel sockets belong to the caller's network
    // namespace at that moment.
    g_agent = std::make_unique<kv::MibAgent>(std::make_unique<kv::SystemTableSource>());
    return true;
}

// The program's look at the table dumps of the readings that follow (null: none);
// false when the agent reads no sock_diag dump.
extern "C" __attribute__((visibility("default"))) bool KvAgentSetDumpTap(const kv::DiagDumpTap* tap)
{
    std::lock_guard<std::mutex> lock(g_lock);
    return g_agent && g_agent->SetDumpTap(tap);
}

extern "C" __attribute__((visibility("default"))) bool
SnmpExtensionQuery(uint8_t pduType, kv::SnmpVarBindList* bindings, int32_t* errorStatus, int32_t* errorIndex)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_agent)
        return false;
    return g_agent->Query(pduType, bindings, errorStatus, errorIndex);
}
