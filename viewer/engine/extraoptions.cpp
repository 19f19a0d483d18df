#include "viewer/engine/extraoptions.h"

#include "common/platform/settingsstore.h"

namespace kv {

namespace {
const char* const kFigureKeys[] = {"RttColumn",      "RttVarColumn",   "RetransColumn",    "SentColumn",
                                   "ReceivedColumn", "SendRateColumn", "ReceiveRateColumn"};
static_assert(sizeof kFigureKeys / sizeof kFigureKeys[0] == kConnColumns - COL_RTT);
} // namespace

ExtraViewOptions LoadExtraViewOptions(const SettingsStore& store)
{
    const std::string s = kViewerExtraSection;
    ExtraViewOptions o;
    o.Processes = store.GetBool(s, "Processes", true);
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
    for (unsigned i = 0; i < sizeof kFigureKeys / sizeof kFigureKeys[0]; ++i)
        ok &= store.WriteBool(s, kFigureKeys[i], (o.FigureColumns >> i & 1u) != 0);
    ok &= store.WriteBool(s, "RateChart", o.RateChart);
    ok &= store.Sync();
    return ok;
}

} // namespace kv
