#include "viewer/app/headlessclose.h"

#include "viewer/engine/connclose.h"
#include "viewer/engine/conncolumns.h"
#include "viewer/engine/connfilter.h"
#include "viewer/engine/connsession.h"

#include <cstdio>
#include <vector>

namespace kv {

int RunClose(const std::string& filter, bool yes)
{
    SessionSetup setup;
    setup.names = false;
    setup.ownersOffThread = false;
    setup.watchEndedAtStart = false;
    setup.lookupShutdownWait = 0;
    ConnSession session(ViewerEnv{}, setup);
    ConnEngine& engine = session.Engine();
    engine.Mib().SetPrintStream(stderr);
    if (!session.Start(nullptr)) {
        std::fprintf(stderr, "portlume: cannot load the connection table agent %s\n", kMibAgentModuleName);
        return 1;
    }
    ViewOptions& o = engine.options;
    o.Resolve = false;
    o.TCP = true;
    o.UDP = false; // only TCP sockets are closed
    o.Listen = true;
    o.IPv4 = o.IPv6 = true;
    session.ReadHere();
    engine.ApplySettings();
    const ConnFilter wanted(filter);
    std::vector<const CConnItem*> matched;
    for (const CConnItem& item : engine.List().Items())
        if (item.IsTcp() && wanted.Matches(item, ConnSearchText(false, item)))
            matched.push_back(&item);
    if (matched.empty()) {
        std::fprintf(stderr, "portlume: no TCP socket matches \"%s\"\n", wanted.Text().c_str());
        return 1;
    }
    std::string out;
    if (!yes) {
        for (const CConnItem* item : matched)
            AppendCopyLine(out, false, *item);
        std::fputs(out.c_str(), stdout);
        std::fflush(stdout);
        std::fprintf(stderr, "portlume: %zu %s would be closed; add --yes to close %s\n", matched.size(),
                     matched.size() == 1 ? "socket" : "sockets", matched.size() == 1 ? "it" : "them");
        return 1;
    }
    ConnCloser closer;
    bool all = true;
    for (const CConnItem* item : matched) {
        const CloseResult r = closer.Close(*item);
        if (r.closed) {
            std::printf("%s\n", ClosedLogLine(*item).c_str());
        } else if (r.gone) {
            // Closing one end of a local connection ends the other with it.
            std::fprintf(stderr, "portlume: %s had already ended\n",
                         closehelper::TargetText(CloseTargetOf(*item)).c_str());
        } else {
            all = false;
            std::fprintf(stderr, "portlume: %s not closed: %s\n", closehelper::TargetText(CloseTargetOf(*item)).c_str(),
                         r.why.c_str());
        }
        std::fflush(stdout);
    }
    return all ? 0 : 1;
}

} // namespace kv
