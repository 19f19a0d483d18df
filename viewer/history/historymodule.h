#pragma once
// The history's SQLite code lives in a module of its own (libportlume-history.so,
// beside the window module), loaded the first time a history file is written or
// read: a program that keeps no history never loads SQLite. The module is built
// from the same tree as the program. It takes no record over and makes none: the
// records a recorder sees stay the program's (their shared names with them).
#include "viewer/history/historyrecords.h"

#include <memory>
#include <string>

namespace kv {

inline constexpr const char* kHistoryModuleName = "libportlume-history.so";
inline constexpr const char* kHistoryEntryName = "kv_portlume_history";

// The module's functions, from its one entry.
struct HistoryModuleFunctions {
    // A new recorder (closed until Open); the caller owns it.
    HistoryRecorder* (*makeRecorder)(const HistoryClock& clock, int keepDays);
    // ReadHistory of historystore.h.
    bool (*read)(const std::string& path, const HistoryRange& range,
                 const std::function<bool(const HistoryConnection&)>& each, std::string& why);
};
using HistoryEntryFn = const HistoryModuleFunctions* (*)();

// A recorder from the module, found beside the program or in the installed library
// folder and kept loaded until the process ends. Null when the module cannot be
// loaded, with why: "cannot load the history module libportlume-history.so:" and
// each path tried with the reason.
std::unique_ptr<HistoryRecorder> MakeHistoryRecorder(const HistoryClock& clock, int keepDays, std::string& why);

// Reads the connections of range from the file at path, oldest first, handing each
// to each (false stops). False with why when the module cannot be loaded, or the
// file cannot be read or is refused.
bool ReadHistoryFile(const std::string& path, const HistoryRange& range,
                     const std::function<bool(const HistoryConnection&)>& each, std::string& why);

} // namespace kv
