#pragma once
// The tracer's stored settings: the four probe settings and the copy format, in
// section "Option" of the program's settings store.
#include "tracer/engine/flowsettings.h"
#include "tracer/engine/mtusettings.h"
#include "tracer/engine/parallelsettings.h"
#include "tracer/engine/probesettings.h"
#include "tracer/engine/protocolsettings.h"
#include "tracer/engine/watchsettings.h"

#include <string>

namespace kv {

class SettingsStore;

inline constexpr const char* kTracerSection = "Option";

// Reads "PacketSize", "Probes", "Timeout", "MaxTTL" (each with its default) and
// brings them into range silently, then "CopyFormat" (any text, also empty).
void LoadTracerSettings(const SettingsStore& store, ProbeSettings& settings, std::string& copyFormat);

// Writes the five values in that order; false when a write failed.
bool SaveTracerSettings(SettingsStore& store, const ProbeSettings& settings, const std::string& copyFormat);

// How the window shows the figures, in a section of its own.
inline constexpr const char* kViewSection = "View";

struct ViewSettings {
    bool preciseTimes = false;   // "PreciseTimes": milliseconds with decimals and the jitter
    bool roundTripChart = false; // "RoundTripChart": the chart pane under the hop list
    int chartHeight = 0;         // "ChartHeight": its height in pixels; 0 = its default share
    bool mplsColumn = false;     // "MplsColumn": the hop list's MPLS column
    bool backColumn = false;     // "BackColumn": the hop list's Back column
    bool mtuColumn = false;      // "MtuColumn": the hop list's MTU column
};

void LoadViewSettings(const SettingsStore& store, ViewSettings& settings);
bool SaveViewSettings(SettingsStore& store, const ViewSettings& settings);

// Which address family a name is traced over, in a section of its own.
inline constexpr const char* kNetworkSection = "Network";

struct NetworkSettings {
    bool preferIpv6 = false; // "PreferIPv6": a name's IPv6 address before its IPv4 one
};

void LoadNetworkSettings(const SettingsStore& store, NetworkSettings& settings);
bool SaveNetworkSettings(SettingsStore& store, const NetworkSettings& settings);

// What marks the probes: "Tos", the TOS byte (IPv4) or traffic class (IPv6), 0-255,
// default 0, in a section of its own; a stored value out of range is brought into it.
inline constexpr const char* kProbeSection = "Probe";

void LoadProbeMarking(const SettingsStore& store, ProbeSettings& settings);
bool SaveProbeMarking(SettingsStore& store, const ProbeSettings& settings);

// The Watch's round interval, "Interval" in milliseconds, in a section of its own; a
// stored value out of range is brought into it.
inline constexpr const char* kWatchSection = "Watch";

void LoadWatchSettings(const SettingsStore& store, WatchSettings& settings);
bool SaveWatchSettings(SettingsStore& store, const WatchSettings& settings);

// How many hops a trace probes at once, "Hops", in a section of its own; a stored
// value out of range is brought into it.
inline constexpr const char* kParallelSection = "Parallel";

void LoadParallelSettings(const SettingsStore& store, ParallelSettings& settings);
bool SaveParallelSettings(SettingsStore& store, const ParallelSettings& settings);

// The probes' protocol, "Protocol" ("icmp", "udp" or "tcp"), and their destination
// port, "Port" (0: the protocol's default), in a section of its own; an unknown name
// reads as ICMP, a port out of range as the default.
inline constexpr const char* kProtocolSection = "Protocol";

void LoadProtocolSettings(const SettingsStore& store, ProtocolSettings& settings);
bool SaveProtocolSettings(SettingsStore& store, const ProtocolSettings& settings);

// How many flows each hop is probed with, "Flows", in a section of its own; a stored
// value out of range is brought into it.
inline constexpr const char* kFlowSection = "Flows";

void LoadFlowSettings(const SettingsStore& store, FlowSettings& settings);
bool SaveFlowSettings(SettingsStore& store, const FlowSettings& settings);

// Whether traces probe the path MTU, "Probe" (0/1, default 0), in a section of its own.
inline constexpr const char* kMtuSection = "PathMtu";

void LoadMtuSettings(const SettingsStore& store, MtuSettings& settings);
bool SaveMtuSettings(SettingsStore& store, const MtuSettings& settings);

} // namespace kv
