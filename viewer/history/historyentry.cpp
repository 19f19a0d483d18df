// The history module's one visible function (historymodule.h).
#include "viewer/history/historymodule.h"
#include "viewer/history/historystore.h"

namespace {

kv::HistoryRecorder* MakeRecorder(const kv::HistoryClock& clock, int keepDays)
{
    return new kv::HistoryWriter(clock, keepDays);
}

// Static storage keeps this table valid while the module stays loaded.
const kv::HistoryModuleFunctions kFunctions{MakeRecorder, kv::ReadHistory};

} // namespace

// C linkage keeps the symbol equal to kHistoryEntryName, which the loader looks up.
extern "C" __attribute__((visibility("default"))) const kv::HistoryModuleFunctions* kv_portlume_history()
{
    return &kFunctions;
}
