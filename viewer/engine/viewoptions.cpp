/*
 * Moves the viewer's options between a settings store and a ViewOptions value, with one key per
 * field. Loading supplies a default with each read, and saving writes the same keys back and then
 * syncs the store. A key or section changed on one side must change on the other, or the saved
 * value is no longer found.
 */
#include "viewer/engine/viewoptions.h"

#include "common/platform/exepath.h"
#include "common/platform/settingsstore.h"

namespace kv {

std::string DefaultLogFile() { return ProgramFilePath(kViewerApplication, "log.txt"); }

// Default for both ProgTrace and ProgPing; only their default parameters, -t and -p, tell the two
// uses apart.
std::string DefaultToolProgram() { return ExeDirPath("hoplark"); }

ViewOptions LoadViewOptions(const SettingsStore& store)
{
    const std::string s = kViewerSection;
    ViewOptions o;
    o.TCP = store.GetBool(s, "TCP", true);
    o.UDP = store.GetBool(s, "UDP", true);
    o.Resolve = store.GetBool(s, "Resolve", true);
    o.Listen = store.GetBool(s, "Listen", true);
    o.SecNew = store.GetInt(s, "SecNew", 30);
    o.SecSta = store.GetInt(s, "SecSta", 30);
    o.SecDel = store.GetInt(s, "SecDel", 30);
    o.Log = store.GetBool(s, "Log", false);
    o.LogFile = store.GetString(s, "LogFile", DefaultLogFile());
    o.SecTimer = store.GetInt(s, "SecTimer", 5);
    // The default above doesn't cover a stored 0, so it is replaced here: 0 loads as 5, while 1
    // stays 1.
    if (o.SecTimer == 0)
        o.SecTimer = 5;
    o.Continue = store.GetBool(s, "Continue", false);
    o.ProgTrace = store.GetString(s, "ProgTrace", DefaultToolProgram());
    o.ProgTraceParm = store.GetString(s, "ProgTraceParm", "-t");
    o.ProgPing = store.GetString(s, "ProgPing", DefaultToolProgram());
    o.ProgPingParm = store.GetString(s, "ProgPingParm", "-p");
    // Kept in a different section from the other options, here and when saving.
    o.IPv6 = store.GetBool(kViewerViewSection, "IPv6", true);
    return o;
}

bool SaveViewOptions(SettingsStore& store, const ViewOptions& o)
{
    const std::string s = kViewerSection;
    // &= doesn't short-circuit, so one failed write leaves the later ones and the sync still
    // running, yet makes the result false.
    bool ok = true;
    ok &= store.WriteBool(s, "TCP", o.TCP);
    ok &= store.WriteBool(s, "UDP", o.UDP);
    ok &= store.WriteBool(s, "Resolve", o.Resolve);
    ok &= store.WriteBool(s, "Listen", o.Listen);
    ok &= store.WriteInt(s, "SecNew", o.SecNew);
    ok &= store.WriteInt(s, "SecSta", o.SecSta);
    ok &= store.WriteInt(s, "SecDel", o.SecDel);
    ok &= store.WriteBool(s, "Log", o.Log);
    ok &= store.WriteString(s, "LogFile", o.LogFile);
    ok &= store.WriteInt(s, "SecTimer", o.SecTimer);
    ok &= store.WriteBool(s, "Continue", o.Continue);
    ok &= store.WriteString(s, "ProgTrace", o.ProgTrace);
    ok &= store.WriteString(s, "ProgTraceParm", o.ProgTraceParm);
    ok &= store.WriteString(s, "ProgPing", o.ProgPing);
    ok &= store.WriteString(s, "ProgPingParm", o.ProgPingParm);
    ok &= store.WriteBool(kViewerViewSection, "IPv6", o.IPv6);
    ok &= store.Sync();
    return ok;
}

} // namespace kv
