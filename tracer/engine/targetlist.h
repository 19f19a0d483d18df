#pragma once
// The targets of a Watch of many destinations, read from a file of one target a
// line: the destination (a name or an address), then optional words
// "protocol=icmp|udp|tcp", "port=N", "flows=N", "name=TEXT"; "#" starts a comment,
// blank lines are passed over. A target is known by its name, the destination as
// written when it has none; two targets of one name are refused.
#include "tracer/engine/protocolsettings.h"

#include <optional>
#include <string>
#include <vector>

namespace kv {

struct TargetSpec {
    std::string destination;
    std::string name; // the destination when the line gives none
    std::optional<ProbeProtocol> protocol;
    std::optional<int> port, flows;

    bool operator==(const TargetSpec&) const = default;
};

// The targets of the text; a line that cannot be read adds "line N: why" to problems
// and no target.
std::vector<TargetSpec> ParseTargets(const std::string& text, std::vector<std::string>& problems);

// The same from a file; false with why when it cannot be read (then targets and
// problems stay empty).
bool ReadTargetsFile(const std::string& path, std::vector<TargetSpec>& targets, std::vector<std::string>& problems,
                     std::string& why);

} // namespace kv
