#include "viewer/remote/snmpmodule.h"

#include "common/platform/moduleloader.h"

#include <mutex>

namespace kv {

std::unique_ptr<RemoteTableSource> OpenSnmpSource(SnmpTarget target, int stopFd, std::string& why)
{
    // Loaded once and kept: readers made by it may live until the process ends. A
    // module that could not be loaded is looked for again at the next host.
    static std::mutex mutex;
    static SnmpSourceEntryFn entry = nullptr;
    {
        std::lock_guard lock(mutex);
        if (!entry) {
            LoadedModule module;
            std::string tried;
            entry = reinterpret_cast<SnmpSourceEntryFn>(
                LoadProgramModule(module, kSnmpModuleName, KV_MODULE_FROM_BIN, kSnmpEntryName, tried));
            if (!entry) {
                why = std::string("cannot load the SNMP module ") + kSnmpModuleName + ":" + tried;
                return nullptr;
            }
            module.KeepUntilExit();
        }
    }
    return std::unique_ptr<RemoteTableSource>(entry(&target, stopFd));
}

} // namespace kv
