#pragma once
// The rates of each program's connections added up: who is using the bandwidth.
// A program is its name and its container or service, so three containers'
// "nginx" are three programs.
#include "viewer/engine/connlist.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kv {

struct ProgramTotal {
    std::string program;
    std::string container; // empty: none
    uint64_t sendRate = 0; // bytes per second, the sum over its connections
    uint64_t receiveRate = 0;
    uint32_t connections = 0; // its live TCP rows with known rates
};

// Every program owning a live TCP row with known rates, the busiest (sending and
// receiving together) first, then by name.
std::vector<ProgramTotal> ProgramTotals(const CConnList& list);
// The total of the program that owns item; connections 0 when it has none.
ProgramTotal ProgramTotalOf(const CConnList& list, const CConnItem& item);
// "All 3 connections of nginx [web-1]: sending 2.00 MB/s, receiving 0 B/s".
std::string ProgramTotalSummary(const ProgramTotal& total);

} // namespace kv
