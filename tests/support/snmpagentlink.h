#pragma once
// Debian's SNMP agent (snmpd) in a namespace made by the test, with its own
// configuration, reached from a second namespace over a veth link:
//
//   client 198.18.21.2 ---- agent 198.18.21.1 (snmpd on UDP 161)
//
// The agent serves tcpConnTable and udpTable read-only to a v2c community and to a
// v3 user (authPriv). Everything the test wrote goes with the object, and snmpd is
// killed then at the latest. Traffic stays inside the two namespaces.
#include "tests/support/ssrows.h"
#include "tests/support/testmain.h"
#include "tests/support/waits.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kvtest {

// Why the agent cannot be run here ("snmpd is not installed ..."); empty when it can.
std::string SnmpdMissing();

// Skips the current test loudly when snmpd is missing; under CI (where the test
// packages are installed) that is a failure.
#define KV_REQUIRE_SNMPD()                                                                                             \
    do {                                                                                                               \
        const std::string missing_ = ::kvtest::SnmpdMissing();                                                         \
        if (!missing_.empty()) {                                                                                       \
            if (::kvtest::InCi())                                                                                      \
                GTEST_FAIL() << missing_ << "; CI installs it with scripts/deps.sh";                                   \
            GTEST_SKIP() << missing_;                                                                                  \
        }                                                                                                              \
    } while (0)

class SnmpAgentLink {
public:
    static constexpr const char* kCommunity = "kv-read-6c1e";
    static constexpr const char* kUser = "kvops";
    static constexpr const char* kAuthPassphrase = "kv-auth-7d2f9a";
    static constexpr const char* kPrivPassphrase = "kv-priv-3b8e51";
    static std::string AgentAddress() { return "198.18.21.1"; }
    static std::string ClientAddress() { return "198.18.21.2"; }

    // Makes the namespaces and the link and starts the agent; with
    // versionNeutralTables it serves tcpConnectionTable, tcpListenerTable and
    // udpEndpointTable too (the IPv6 sockets' tables).
    explicit SnmpAgentLink(bool versionNeutralTables = false);
    ~SnmpAgentLink();
    SnmpAgentLink(const SnmpAgentLink&) = delete;
    SnmpAgentLink& operator=(const SnmpAgentLink&) = delete;

    // False when a step of the set-up failed (the test has failed then too).
    bool Ok() const { return m_ok; }
    NetNamespace& Agent() { return *m_agent; }
    NetNamespace& Client() { return *m_client; }

    // Starts snmpd and waits (bounded) until it listens; stops it (SIGTERM, then
    // killed when it does not end in time).
    bool Start();
    void Stop();
    bool Running() const { return m_snmpd && m_snmpd->Running(); }
    // Walks each table the agent serves, giving it all the time it needs (bounded;
    // false and a failure when it gives none). An agent's first walk reads every
    // process's descriptors, which on a busy host (hundreds of thousands of open
    // sockets) takes well beyond the tests' fast timeouts; later ones are quick. The
    // agent keeps what it read of a table for up to a minute, so a test calls this
    // once its sockets are open, before the cases with fast timeouts.
    bool WaitForFirstWalk();

    // Every packet arriving at the agent's namespace dropped (nftables), or let in.
    void DropEverything(bool drop);

    // A folder of the test's own, removed with the object.
    const std::string& Dir() const { return m_dir; }
    // A file of the test's with text and mode 0600 (a secret file); its path.
    std::string WriteSecret(const std::string& name, const std::string& text) const;
    // The agent's log (what snmpd said), for failure messages.
    std::string AgentLog() const;

private:
    std::unique_ptr<NetNamespace> m_agent, m_client;
    std::unique_ptr<Child> m_snmpd;
    std::vector<std::string> m_tables; // the tables served, as numeric names
    std::string m_dir;
    bool m_ok = false;
};

} // namespace kvtest
