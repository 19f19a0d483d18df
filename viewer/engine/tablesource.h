#pragma once
// A source of the connection tables that is read ahead of an update cycle, such as
// another host's SNMP agent: the reading can take long and can fail as a whole. Its
// owner calls Fetch (on any thread, one at a time), then runs the cycle on the
// window thread only when Fetch succeeded, so a failed reading keeps the last good
// table instead of sweeping every row away.
//
// A reading is handed to the agent once (Reading numbers it): the agent's snapshot
// made from it is the one copy kept, so a row costs what it costs the local reader.
#include "viewer/agent/kerneltables.h"
#include "viewer/engine/socketdiag.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kv {

class RemoteTableSource : public KernelTableSource {
public:
    // Reads the tables asked for (the IPv4 ones, the IPv6 ones, or both); blocking.
    // False when the reading failed as a whole (Error() then says why); the rows of
    // the last good reading stay.
    bool Fetch(bool tcp, bool udp, bool v4 = true, bool v6 = true);
    std::string Error() const;
    // What the rows come from, for the title and the log ("host 192.0.2.7:161").
    virtual std::string Label() const = 0;
    // Asks a Fetch under way on another thread to end (a source that waits on the
    // network ends its wait at once); it then fails. Any thread.
    virtual void Cancel() {}
    // A dump of the sockets behind the rows (their inodes, owners and TCP figures),
    // where this program can reach the kernel that holds them; null otherwise
    // (another host).
    virtual std::unique_ptr<SocketDiagReader> DiagReader() const { return nullptr; }

    uint64_t Reading(KernelTable table) const override;
    // Rows of readings not yet handed over (for tests and benchmarks).
    size_t HeldRows() const;

protected:
    // The rows of the last good reading of a table, handed over: a second read of
    // the same reading gives none (the agent keeps its snapshot instead).
    bool ReadRows(KernelRows rows) override;
    // Called by Fetch before the tables of a reading (its deadline starts here).
    virtual void StartReading() {}
    // One reading of the table of rows into them (empty when called); false with
    // error set. Only Fetch calls it, one table at a time. A source without IPv6
    // tables gives no IPv6 rows.
    virtual bool FetchRows(KernelRows rows, std::string& error) = 0;

private:
    std::mutex m_fetching; // one reading at a time
    mutable std::mutex m_mutex;
    KernelTables m_held;
    uint64_t m_readings[4] = {}; // per KernelTable: its last good reading, from 1
    uint64_t m_count = 0;
    std::string m_error;
};

} // namespace kv
