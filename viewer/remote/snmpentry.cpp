// The SNMP module's one visible function (snmpmodule.h).
#include "viewer/remote/snmpmodule.h"
#include "viewer/remote/snmpsource.h"

#include <utility>

// C linkage keeps the name unmangled, so the lookup by kSnmpEntryName finds it; both must change
// together.
extern "C" __attribute__((visibility("default"))) kv::RemoteTableSource* kv_portlume_snmp_source(kv::SnmpTarget* target,
                                                                                                 int stopFd)
{
    // The caller's target is left moved-from.
    auto source = new kv::SnmpTableSource(std::move(*target));
    source->StopWhenReadable(stopFd);
    return source;
}
