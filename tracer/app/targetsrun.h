#pragma once
// A Watch of many targets without a window: hoplark --report -w --targets FILE (or
// several destinations), and hoplark --exporter, which serves the targets' figures
// on /metrics while the rounds go on. The targets file is read again on SIGHUP.
#include "tracer/engine/multiwatch.h"

#include <QJsonObject>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kv {

struct TargetsRequest {
    std::string targetsFile;               // empty: the destinations
    std::vector<std::string> destinations; // as typed
    int32_t rounds = 0;                    // 0: until SIGINT or SIGTERM
    bool json = false, openMetrics = false;
    std::string exporter; // "[ADDR:]PORT"; empty: no endpoint
    std::string webAuth;  // the exporter's password file
    std::string events;   // the events file, "-" standard output; empty: none
    bool lookupNames = true;
    MultiWatch::Configure configure;
    // One target's report: its lines, or its JSON object (result 0: completed).
    std::function<std::string(const WatchTarget&, int result)> lines;
    std::function<QJsonObject(const WatchTarget&, int result)> document;
};

// Runs the Watch; the exit status (0: completed or stopped once every target's rounds
// had begun, 1: ended early or could not be written, 2: no target to watch).
int RunTargets(const TargetsRequest& request);

} // namespace kv
