#pragma once
// The viewer's settings beyond the described block, in a section of their own
// ("View"): the Process column, the optional TCP figure columns and the columns of
// the peer's owner (shown while their database is open).
#include "viewer/engine/conncolumns.h"

namespace kv {

class SettingsStore;

inline constexpr const char* kViewerExtraSection = "View";

struct ExtraViewOptions {
    bool Processes = true; // the Process column, with its lookups
    // The figure columns shown, one bit per column from COL_RTT on.
    unsigned FigureColumns = 0;
    bool RateChart = false; // the details pane's rate chart, which reads the figures too
    // The Peer AS and Country columns, when their database is open.
    bool PeerAs = true, Country = true;
    bool Shows(int column) const;
    bool AnyFigures() const { return FigureColumns != 0 || RateChart; }
};

// The keys: "Processes" (default 1) and one per figure column ("RttColumn",
// "RttVarColumn", "RetransColumn", "SentColumn", "ReceivedColumn",
// "SendRateColumn", "ReceiveRateColumn", default 0), "RateChart" (default 0),
// "PeerAsColumn" and "CountryColumn" (default 1).
ExtraViewOptions LoadExtraViewOptions(const SettingsStore& store);
bool SaveExtraViewOptions(SettingsStore& store, const ExtraViewOptions& options);

} // namespace kv
