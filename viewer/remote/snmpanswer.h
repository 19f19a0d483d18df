#pragma once
// One answer of a table walk checked by the reader's rules, apart from the network
// so that the fuzz target drives the same code: each row one cell of the column
// walked in identifier order after the row before, of the column's type, with an
// index that is addresses and ports. Includes the net-snmp headers, which define names that
// clash with the agent module's (snmp.h): never include both in one file.
#include "viewer/agent/kerneltables.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <string>
#include <vector>

namespace kv {

// The tables a walk reads: the IPv4 ones, and the version-neutral ones, whose IPv6
// rows are taken (their IPv4 rows repeat the IPv4 tables and are passed over).
enum class SnmpTable { TcpConn, Udp, TcpConnection, TcpListener, UdpEndpoint };

// A walk of one table under way.
struct SnmpWalk {
    explicit SnmpWalk(SnmpTable walked, size_t rowLimit = 2'000'000);
    SnmpTable table;
    size_t maxRows;                      // rows walked (those passed over included) before the walk ends with an error
    std::vector<std::vector<oid>> names; // per column walked: the name the next request asks after
    std::vector<oid> previous;           // the index of the row taken last
    KernelTables rows;                   // of the table walked
    size_t passed = 0;                   // rows walked, those passed over included
};

enum class AnswerOutcome { More, Ended, Fault, TooManyRows };

// Takes the rows of one answer's bindings into walk and moves its names on. Ended:
// the walk left the table; Fault: the answer breaks a rule (fault says which), the
// rows before it kept; TooManyRows: the table passed walk.maxRows (fault says so).
AnswerOutcome TakeAnswer(SnmpWalk& walk, const netsnmp_variable_list* variables, std::string& fault);

} // namespace kv
