/*
 * Decides from environment variables, read anew on each call, whether socket tables come from the
 * running kernel or from recorded files.
 */
#include "viewer/kernel/kernelsource.h"

#include <cstdlib>

namespace kv {

namespace {

struct Table {
    const char* variable;
    const char* path;
};

// ProcNetPath indexes this by ProcNetTable, so the rows must keep the order of that enum.
constexpr Table kTables[] = {
    {"PORTLUME_PROC_NET_TCP", "/proc/net/tcp"},
    {"PORTLUME_PROC_NET_UDP", "/proc/net/udp"},
    {"PORTLUME_PROC_NET_TCP6", "/proc/net/tcp6"},
    {"PORTLUME_PROC_NET_UDP6", "/proc/net/udp6"},
};

std::string Variable(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

} // namespace

bool RecordedTablesNamed()
{
    if (!RecordedDiagFile().empty())
        return true;
    for (const Table& t : kTables)
        if (!Variable(t.variable).empty())
            return true;
    return false;
}

std::string RecordedDiagFile() { return Variable("PORTLUME_DIAG_FILE"); }

std::string ProcNetPath(ProcNetTable table)
{
    const Table& t = kTables[int(table)];
    const std::string named = Variable(t.variable);
    if (!named.empty())
        return named;
    // An empty path makes ReadWholeFile fail with ENOENT, so live and recorded tables never mix.
    return RecordedTablesNamed() ? std::string() : std::string(t.path);
}

} // namespace kv
