#pragma once
// `portlume --history FILE [FILTER] [--since TIME] [--until TIME] [--json]`: the
// past connections a watch's history holds, with the window's filter language.
#include <string>

namespace kv {

struct HistoryListing {
    std::string file;
    std::string filter;       // the filter's words, joined by blanks
    std::string since, until; // empty: no bound
    bool json = false;
};

// The listing on standard output; the process's exit status (2 for a time that
// cannot be read, 1 for a file refused or unreadable, said on standard error).
int ListHistory(const HistoryListing& listing);

} // namespace kv
