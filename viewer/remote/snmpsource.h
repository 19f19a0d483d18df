#pragma once
// Another host's tcpConnTable and udpTable, and the IPv6 rows of its
// tcpConnectionTable, tcpListenerTable and udpEndpointTable where it serves them,
// read from its SNMP agent with the net-snmp library: SNMPv1, v2c (community) or v3
// (user-based security, authPriv unless asked otherwise), GETBULK where the version
// has it, GETNEXT otherwise.
// A walk keeps the local reader's rules and ends with a clear error instead of
// looping: every answer must lie after the one before, within the table, with the
// types of its columns and no error status.
#include "viewer/engine/tablesource.h"
#include "viewer/remote/snmptarget.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

// net-snmp's own types, named here without its headers (see snmpanswer.h).
struct snmp_pdu;
struct snmp_session;
using netsnmp_pdu = snmp_pdu;
using netsnmp_session = snmp_session;

namespace kv {

struct SnmpWalk;

class SnmpTableSource : public RemoteTableSource {
public:
    explicit SnmpTableSource(SnmpTarget target);
    ~SnmpTableSource() override;
    SnmpTableSource(const SnmpTableSource&) = delete;
    SnmpTableSource& operator=(const SnmpTableSource&) = delete;

    std::string Label() const override;
    // Ends a reading under way at once, whatever request it waits for.
    void Cancel() override;
    // A descriptor whose readability ends a reading at once, as Cancel does (the
    // stop signals' one, for a mode without a window); -1 for none.
    void StopWhenReadable(int fd) { m_stopFd = fd; }
    const SnmpTarget& Target() const { return m_target; }
    // Requests sent by the last Fetch (for benchmarks and tests).
    int Requests() const { return m_requests; }

protected:
    void StartReading() override;
    bool FetchRows(KernelRows rows, std::string& error) override;

private:
    enum class RequestEnd { Answered, Failed, Stopped, Deadline };
    enum class WaitEnd { Ready, Stopped, Deadline };

    bool Open(std::string& error);
    // Opens the v3 session of settings s off this thread, waited for as an answer is.
    bool OpenV3(netsnmp_session& s, const std::string& peer, const std::string& user, std::string& error);
    // Until fd is readable, Cancel, the stop descriptor or the deadline.
    WaitEnd WaitReadable(int fd);
    void Close();
    bool WalkTable(SnmpWalk& walk, std::string& error);
    // Sends pdu (handed over) and waits for its answer within the library's timeout
    // and retries, the reading's deadline, Cancel and the stop descriptor; why says
    // what went wrong when it was not answered.
    RequestEnd Request(netsnmp_pdu* pdu, netsnmp_pdu*& answer, std::string& why);
    std::string TriesText() const;
    std::string TimeoutText() const;
    std::string DeadlineText() const;
    bool Stopping() const;

    SnmpTarget m_target;
    void* m_session = nullptr; // net-snmp's single session, opened when first needed
    int m_requests = 0;
    std::atomic<bool> m_cancel{false};
    int m_wake = -1; // an eventfd Cancel writes, so a wait ends at once
    int m_stopFd = -1;
    std::chrono::steady_clock::time_point m_deadline; // of the reading under way
};

} // namespace kv
