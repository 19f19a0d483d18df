#pragma once
// The viewer's settings beyond the described block, in a section of their own
// ("View"): the Process column and the optional TCP figure columns.
#include "viewer/engine/conncolumns.h"

namespace kv {

class SettingsStore;

inline constexpr const char* kViewerExtraSection = "View";

struct ExtraViewOptions {
    bool Processes = true; // the Process column, with its lookups
    // The figure columns shown, one bit per column from COL_RTT on.
    unsigned FigureColumns = 0;
    bool RateChart = false; // the details pane's rate chart, which reads the figures too
    bool Shows(int column) const
    {
        return column == COL_PROCESS
                   ? Processes
                   : column > COL_PROCESS && column < kConnColumns && (FigureColumns >> (column - COL_RTT) & 1u);
    }
    bool AnyFigures() const { return FigureColumns != 0 || RateChart; }
};

// The keys: "Processes" (default 1) and one per figure column ("RttColumn",
// "RttVarColumn", "RetransColumn", "SentColumn", "ReceivedColumn",
// "SendRateColumn", "ReceiveRateColumn", default 0), and "RateChart" (default 0).
ExtraViewOptions LoadExtraViewOptions(const SettingsStore& store);
bool SaveExtraViewOptions(SettingsStore& store, const ExtraViewOptions& options);

} // namespace kv
