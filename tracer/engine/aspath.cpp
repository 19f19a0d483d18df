/*
 * Reduces a hop table to the AS numbers along the path, looked up in the shared database, and
 * writes them as one line of text. Without an AS database the list is empty, and so is the text.
 */
#include "tracer/engine/aspath.h"

#include "common/netowner/netowner.h"

namespace kv {

std::vector<uint32_t> AsPath(const HopTable& table)
{
    std::vector<uint32_t> path;
    const NetOwners& owners = NetOwners::Shared();
    if (!owners.HasAs())
        return path;
    for (const HopRecord& r : table) {
        if (r.hop <= 0 || r.address.IsZero())
            continue; // a ping's rows, a silent hop
        const uint32_t asn = owners.AsNumber(r.address);
        // Only the last number kept is compared, so an AS entered again later is listed again:
        // 64512, 64512, 64513, 64512 gives 64512, 64513, 64512. A hop of unknown AS does not end a
        // run.
        if (asn != 0 && (path.empty() || path.back() != asn))
            path.push_back(asn);
    }
    return path;
}

std::string AsPathText(const HopTable& table)
{
    const std::vector<uint32_t> path = AsPath(table);
    if (path.empty())
        return {};
    std::string text = "AS path: ";
    for (size_t i = 0; i < path.size(); ++i)
        text += (i ? " \u2192 " : "") + std::to_string(path[i]);
    return text;
}

} // namespace kv
