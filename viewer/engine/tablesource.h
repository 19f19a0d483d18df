#pragma once
// A source of the connection tables that is read ahead of an update cycle, such as
// another host's SNMP agent: the reading can take long and can fail as a whole. Its
// owner calls Fetch (on any thread, one at a time), then runs the cycle on the
// window thread only when Fetch succeeded, so a failed reading keeps the last good
// table instead of sweeping every row away.
#include "viewer/agent/kerneltables.h"

#include <mutex>
#include <string>
#include <vector>

namespace kv {

class RemoteTableSource : public KernelTableSource {
public:
    // Reads the tables asked for; blocking. False when the reading failed as a
    // whole (Error() then says why); the rows of the last good reading stay.
    bool Fetch(bool tcp, bool udp);
    std::string Error() const;
    // What the rows come from, for the title and the log ("host 192.0.2.7:161").
    virtual std::string Label() const = 0;
    // Asks a Fetch under way on another thread to end soon (after the request it
    // waits for); it then fails. Any thread.
    virtual void Cancel() {}

    // The rows of the last good reading; a cycle's walk reads them here.
    bool ReadTcp(std::vector<KernelTcpRow>& rows) override;
    bool ReadUdp(std::vector<KernelUdpRow>& rows) override;

protected:
    // One reading of each table; false with error set. Only Fetch calls these, one
    // at a time.
    virtual bool FetchTcp(std::vector<KernelTcpRow>& rows, std::string& error) = 0;
    virtual bool FetchUdp(std::vector<KernelUdpRow>& rows, std::string& error) = 0;

private:
    std::mutex m_fetching; // one reading at a time
    mutable std::mutex m_mutex;
    std::vector<KernelTcpRow> m_tcp;
    std::vector<KernelUdpRow> m_udp;
    std::string m_error;
};

} // namespace kv
