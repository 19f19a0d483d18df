/*
 * Loads and saves the view's extra options and tells which extra columns show. The figure columns
 * share one bit mask, FigureColumns, in which bit i stands for both kFigureKeys[i] and column
 * COL_RTT + i.
 */
#include "viewer/engine/extraoptions.h"

#include "common/netowner/netowner.h"
#include "common/platform/settingsstore.h"

namespace kv {

namespace {
const char* const kFigureKeys[] = {"RttColumn",      "RttVarColumn",   "RetransColumn",    "SentColumn",
                                   "ReceivedColumn", "SendRateColumn", "ReceiveRateColumn"};
// Checks the number of keys only; their order must follow the columns' order, or a saved setting
// turns on another column.
static_assert(sizeof kFigureKeys / sizeof kFigureKeys[0] == COL_RECEIVE_RATE + 1 - COL_RTT);
} // namespace

bool ExtraViewOptions::Shows(int column) const
{
    switch (column) {
    case COL_PROCESS: return Processes;
    // Needs both the option and the data, asked at each call, so a column without data is hidden
    // while its option stays on.
    case COL_PEER_AS: return PeerAs && NetOwners::Shared().HasAs();
    case COL_COUNTRY: return Country && NetOwners::Shared().HasCountry();
    default: return column > COL_PROCESS && column <= COL_RECEIVE_RATE && (FigureColumns >> (column - COL_RTT) & 1u);
    }
}

ExtraViewOptions LoadExtraViewOptions(const SettingsStore& store)
{
    const std::string s = kViewerExtraSection;
    ExtraViewOptions o;
    o.Processes = store.GetBool(s, "Processes", true);
    o.PeerAs = store.GetBool(s, "PeerAsColumn", true);
    o.Country = store.GetBool(s, "CountryColumn", true);
    for (unsigned i = 0; i < sizeof kFigureKeys / sizeof kFigureKeys[0]; ++i)
        if (store.GetBool(s, kFigureKeys[i], false))
            o.FigureColumns |= 1u << i;
    o.RateChart = store.GetBool(s, "RateChart", false);
    return o;
}

bool SaveExtraViewOptions(SettingsStore& store, const ExtraViewOptions& o)
{
    const std::string s = kViewerExtraSection;
    bool ok = store.WriteBool(s, "Processes", o.Processes);
    // The &= runs each write even after a failure, where && would skip it, so the later keys and
    // Sync are still tried.
    ok &= store.WriteBool(s, "PeerAsColumn", o.PeerAs);
    ok &= store.WriteBool(s, "CountryColumn", o.Country);
    for (unsigned i = 0; i < sizeof kFigureKeys / sizeof kFigureKeys[0]; ++i)
        ok &= store.WriteBool(s, kFigureKeys[i], (o.FigureColumns >> i & 1u) != 0);
    ok &= store.WriteBool(s, "RateChart", o.RateChart);
    ok &= store.Sync();
    return ok;
}

} // namespace kv
