#include "viewer/history/historymodule.h"

#include "common/platform/moduleloader.h"

#include <mutex>

namespace kv {

namespace {

// Loaded once and kept: recorders made by it may live until the process ends. A
// module that could not be loaded is looked for again the next time.
const HistoryModuleFunctions* HistoryModule(std::string& why)
{
    static std::mutex mutex;
    static const HistoryModuleFunctions* functions = nullptr;
    std::lock_guard lock(mutex);
    if (functions)
        return functions;
    LoadedModule module;
    std::string tried;
    const auto entry = reinterpret_cast<HistoryEntryFn>(
        LoadProgramModule(module, kHistoryModuleName, KV_MODULE_FROM_BIN, kHistoryEntryName, tried));
    if (!entry) {
        why = std::string("cannot load the history module ") + kHistoryModuleName + ":" + tried;
        return nullptr;
    }
    module.KeepUntilExit();
    functions = entry();
    return functions;
}

} // namespace

std::unique_ptr<HistoryRecorder> MakeHistoryRecorder(const HistoryClock& clock, int keepDays, std::string& why)
{
    const HistoryModuleFunctions* module = HistoryModule(why);
    if (!module)
        return nullptr;
    return std::unique_ptr<HistoryRecorder>(module->makeRecorder(clock, keepDays));
}

bool ReadHistoryFile(const std::string& path, const HistoryRange& range,
                     const std::function<bool(const HistoryConnection&)>& each, std::string& why)
{
    const HistoryModuleFunctions* module = HistoryModule(why);
    return module && module->read(path, range, each, why);
}

} // namespace kv
