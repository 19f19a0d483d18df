#pragma once
// The autonomous systems a path runs through, from the AS database
// (NetOwners::Shared()): the hops' AS numbers in hop order, each AS once for a run
// of hops inside it, hops it knows no AS for left out.
#include "tracer/engine/hoptable.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kv {

std::vector<uint32_t> AsPath(const HopTable& table);
// "AS path: 64512 → 64513"; empty when no hop's AS is known.
std::string AsPathText(const HopTable& table);

} // namespace kv
