#pragma once
// The viewer's settings, section "Option" of the Portlume settings store: what is
// shown, how long marks stay, the change log, the two tool programs, and the
// update timer.
#include <string>

namespace kv {

class SettingsStore;

inline constexpr const char* kViewerApplication = "Portlume";
inline constexpr const char* kViewerSection = "Option";
// Settings added beside the described ones.
inline constexpr const char* kViewerViewSection = "View";

struct ViewOptions {
    bool TCP = true;     // show TCP connections
    bool UDP = true;     // show UDP listeners
    bool Resolve = true; // host and service names instead of numbers
    bool Listen = true;  // listening ports too
    bool IPv6 = true;    // IPv6 sockets too (key "IPv6" of section "View")
    bool IPv4 = true;    // IPv4 sockets; not stored: only the command line's -6 turns it off
    int SecNew = 30;     // seconds a new row keeps its mark
    int SecSta = 30;     // seconds a state change keeps its mark
    int SecDel = 30;     // seconds a vanished row stays shown
    bool Log = false;    // logging switched on at start
    std::string LogFile;
    std::string ProgTrace;
    std::string ProgTraceParm;
    std::string ProgPing;
    std::string ProgPingParm;
    // Held by the frame in the window; stored in the same section.
    int SecTimer = 5;      // interval of the continuous update
    bool Continue = false; // continuous update switched on at start
};

// Defaults of the paths, built at the moment of the call: the log next to the
// program (or in the per-user data directory when that is not writable), both tools
// the route tracer next to the program.
std::string DefaultLogFile();
std::string DefaultToolProgram();

// Every key with its default for a missing one; booleans non-zero = true, a stored
// SecTimer of 0 reads as 5, nothing else validated.
ViewOptions LoadViewOptions(const SettingsStore& store);
// Every key, booleans as exactly 0 or 1. False when the store could not be written.
bool SaveViewOptions(SettingsStore& store, const ViewOptions& options);

} // namespace kv
