/*
 * Moves the tracer's settings between the settings store and the structs that hold them, with a
 * load and a save function for each group. Loading passes a default for a missing key, then brings
 * numbers into range or turns them into flags. Saving writes the values as they stand, so the
 * ranges are enforced on the load side. A save that writes several values attempts them all and
 * returns false if one failed.
 */
#include "tracer/engine/tracersettings.h"

#include "common/platform/settingsstore.h"
#include "tracer/engine/copyformat.h"

#include <algorithm>

namespace kv {

void LoadTracerSettings(const SettingsStore& store, ProbeSettings& s, std::string& copyFormat)
{
    s.PacketSize = store.GetInt(kTracerSection, "PacketSize", ProbeSettings::kDefaultPacketSize);
    s.Probes = store.GetInt(kTracerSection, "Probes", ProbeSettings::kDefaultProbes);
    s.Timeout = store.GetInt(kTracerSection, "Timeout", ProbeSettings::kDefaultTimeout);
    s.MaxTTL = store.GetInt(kTracerSection, "MaxTTL", ProbeSettings::kDefaultMaxTTL);
    // Runs after the four numbers are in, as it works on the whole struct. The TOS value is not
    // read here but by LoadProbeMarking.
    s.Validate();
    copyFormat = store.GetString(kTracerSection, "CopyFormat", kDefaultCopyFormat);
}

bool SaveTracerSettings(SettingsStore& store, const ProbeSettings& s, const std::string& copyFormat)
{
    bool ok = true;
    // The &= form does not short-circuit, unlike &&: a failed write is remembered in ok and the
    // values after it are still written.
    ok &= store.WriteInt(kTracerSection, "PacketSize", s.PacketSize);
    ok &= store.WriteInt(kTracerSection, "Probes", s.Probes);
    ok &= store.WriteInt(kTracerSection, "Timeout", s.Timeout);
    ok &= store.WriteInt(kTracerSection, "MaxTTL", s.MaxTTL);
    ok &= store.WriteString(kTracerSection, "CopyFormat", copyFormat);
    return ok;
}

void LoadViewSettings(const SettingsStore& store, ViewSettings& s)
{
    // Any non-zero number counts as on: a stored 2 reads as true and is saved back as 1.
    s.preciseTimes = store.GetInt(kViewSection, "PreciseTimes", 0) != 0;
    s.roundTripChart = store.GetInt(kViewSection, "RoundTripChart", 0) != 0;
    // A negative height becomes 0, which stands for the default share: -50 reads as 0, 240 stays
    // 240. No upper bound is applied here.
    s.chartHeight = std::max(0, store.GetInt(kViewSection, "ChartHeight", 0));
    s.mplsColumn = store.GetInt(kViewSection, "MplsColumn", 0) != 0;
    s.backColumn = store.GetInt(kViewSection, "BackColumn", 0) != 0;
    s.mtuColumn = store.GetInt(kViewSection, "MtuColumn", 0) != 0;
}

bool SaveViewSettings(SettingsStore& store, const ViewSettings& s)
{
    bool ok = store.WriteInt(kViewSection, "PreciseTimes", s.preciseTimes ? 1 : 0);
    ok &= store.WriteInt(kViewSection, "RoundTripChart", s.roundTripChart ? 1 : 0);
    ok &= store.WriteInt(kViewSection, "ChartHeight", s.chartHeight);
    ok &= store.WriteInt(kViewSection, "MplsColumn", s.mplsColumn ? 1 : 0);
    ok &= store.WriteInt(kViewSection, "BackColumn", s.backColumn ? 1 : 0);
    ok &= store.WriteInt(kViewSection, "MtuColumn", s.mtuColumn ? 1 : 0);
    return ok;
}

void LoadProbeMarking(const SettingsStore& store, ProbeSettings& s)
{
    // Clamped on its own, so the other probe settings in s stay as they were: a stored 300 becomes
    // 255 and -1 becomes 0.
    s.Tos = std::clamp(store.GetInt(kProbeSection, "Tos", ProbeSettings::kDefaultTos), ProbeSettings::kMinTos,
                       ProbeSettings::kMaxTos);
}

bool SaveProbeMarking(SettingsStore& store, const ProbeSettings& s)
{
    return store.WriteInt(kProbeSection, "Tos", s.Tos);
}

void LoadNetworkSettings(const SettingsStore& store, NetworkSettings& s)
{
    s.preferIpv6 = store.GetInt(kNetworkSection, "PreferIPv6", 0) != 0;
}

bool SaveNetworkSettings(SettingsStore& store, const NetworkSettings& s)
{
    return store.WriteInt(kNetworkSection, "PreferIPv6", s.preferIpv6 ? 1 : 0);
}

void LoadWatchSettings(const SettingsStore& store, WatchSettings& s)
{
    s.Interval = store.GetInt(kWatchSection, "Interval", WatchSettings::kDefaultInterval);
    // Needed because the stored number can be anything; the save function writes Interval without
    // checking it.
    s.Validate();
}

bool SaveWatchSettings(SettingsStore& store, const WatchSettings& s)
{
    return store.WriteInt(kWatchSection, "Interval", s.Interval);
}

void LoadParallelSettings(const SettingsStore& store, ParallelSettings& s)
{
    s.Hops = store.GetInt(kParallelSection, "Hops", ParallelSettings::kDefaultHops);
    s.Validate();
}

bool SaveParallelSettings(SettingsStore& store, const ParallelSettings& s)
{
    return store.WriteInt(kParallelSection, "Hops", s.Hops);
}

void LoadProtocolSettings(const SettingsStore& store, ProtocolSettings& s)
{
    // The parser's return value decides, so an unknown name ends as ICMP whatever s.Protocol held
    // before the call.
    if (!ParseProtocolName(store.GetString(kProtocolSection, "Protocol", "icmp"), s.Protocol))
        s.Protocol = ProbeProtocol::Icmp;
    s.Port = store.GetInt(kProtocolSection, "Port", 0);
    // Comes last, when both protocol and port are set.
    s.Validate();
}

bool SaveProtocolSettings(SettingsStore& store, const ProtocolSettings& s)
{
    const bool named = store.WriteString(kProtocolSection, "Protocol", ProtocolName(s.Protocol));
    // The write stands left of && on purpose: with named first, a failed name write would skip the
    // port.
    return store.WriteInt(kProtocolSection, "Port", s.Port) && named;
}

void LoadFlowSettings(const SettingsStore& store, FlowSettings& s)
{
    s.Flows = store.GetInt(kFlowSection, "Flows", FlowSettings::kDefaultFlows);
    s.Validate();
}

bool SaveFlowSettings(SettingsStore& store, const FlowSettings& s)
{
    return store.WriteInt(kFlowSection, "Flows", s.Flows);
}

void LoadMtuSettings(const SettingsStore& store, MtuSettings& s)
{
    // A flag needs no Validate: zero or a missing key is off, any other number on.
    s.Probe = store.GetInt(kMtuSection, "Probe", 0) != 0;
}

bool SaveMtuSettings(SettingsStore& store, const MtuSettings& s)
{
    return store.WriteInt(kMtuSection, "Probe", s.Probe ? 1 : 0);
}

} // namespace kv
