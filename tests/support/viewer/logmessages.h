#pragma once
// Reading Portlume's change log in tests: each line's message without its "%c"
// time stamp, whatever the locale makes of the stamp.
#include "tests/support/helpers.h"

#include <algorithm>
#include <string>
#include <vector>

namespace kvtest {

// The message of a log line: the text after the stamp's blank, found as the first
// of the known message starts ("= ", "+ ", "* ", "- ", "  ", "# ", "x "); the whole line
// behind a "?" when it has none.
inline std::string LogMessage(std::string line)
{
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    static const char* const starts[] = {" = ", " + ", " * ", " - ", "   ", " # ", " x "};
    size_t best = std::string::npos;
    for (const char* s : starts)
        best = std::min(best, line.find(s));
    return best == std::string::npos ? "?" + line : line.substr(best + 1);
}

// The messages of every line of a log file (or of a watch's printed lines).
inline std::vector<std::string> LogMessages(const std::string& path)
{
    std::vector<std::string> out;
    for (const std::string& line : Lines(ReadFile(path)))
        out.push_back(LogMessage(line));
    return out;
}

// True when the log file holds a line with exactly this message.
inline bool LogHas(const std::string& path, const std::string& message)
{
    const std::vector<std::string> m = LogMessages(path);
    return std::find(m.begin(), m.end(), message) != m.end();
}

} // namespace kvtest
