/*
 * Runs a real snmpd in one network namespace and queries it from another. The constructor makes
 * the scratch folder, the namespaces, the link and the configuration in that order, then calls
 * Start. A failed step leaves m_ok false, and the namespace pointers may still be null then, so a
 * test checks Ok before it uses Agent or Client. Stop and Start can be called again later and
 * reuse the same configuration, while WaitForFirstWalk goes through the same m_tables that the
 * access view was written from.
 */
#include "tests/support/snmpagentlink.h"

#include "tests/support/helpers.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace kvtest {

namespace {

constexpr const char* kSnmpd = "/usr/sbin/snmpd";
// How long the agent may take for its first walk of the tables.
constexpr int kFirstWalkMs = 180000;

} // namespace

std::string SnmpdMissing()
{
    if (::access(kSnmpd, X_OK) != 0)
        return "snmpd is not installed (Debian package snmpd); the tests against a real SNMP agent need it";
    return {};
}

SnmpAgentLink::SnmpAgentLink(bool versionNeutralTables)
{
    // mkdtemp replaces the X's in place, so this must be a writable array. m_dir stays empty on
    // failure, which tells the destructor that there is nothing to remove.
    char dir[] = "/tmp/kvsnmpXXXXXX";
    if (!::mkdtemp(dir)) {
        ADD_FAILURE() << "cannot make a scratch folder";
        return;
    }
    m_dir = dir;
    m_agent = std::make_unique<NetNamespace>("kvsa");
    m_client = std::make_unique<NetNamespace>("kvsc");
    // Both ends of the link start out in the caller's namespace, so their names must be unique
    // there until they are moved.
    const std::string a = UniqueName("kvva"), c = UniqueName("kvvc");
    if (kvtest::Run("ip link add " + a + " type veth peer name " + c).status != 0) {
        ADD_FAILURE() << "cannot make the veth link";
        return;
    }
    // Each end is moved before it gets its address, because a link loses its addresses when it
    // changes namespace. The chain stops at the first command that fails.
    const bool linked = kvtest::Run("ip link set " + a + " netns " + m_agent->Name()).status == 0 &&
                        kvtest::Run("ip link set " + c + " netns " + m_client->Name()).status == 0 &&
                        m_agent->Run("ip addr add " + AgentAddress() + "/24 dev " + a).status == 0 &&
                        m_agent->Run("ip link set " + a + " up").status == 0 &&
                        m_client->Run("ip addr add " + ClientAddress() + "/24 dev " + c).status == 0 &&
                        m_client->Run("ip link set " + c + " up").status == 0;
    if (!linked) {
        ADD_FAILURE() << "cannot set up the link between " << m_agent->Name() << " and " << m_client->Name();
        return;
    }
    // Read-only access to the connection tables and nothing else.
    m_tables = {".1.3.6.1.2.1.6.13", ".1.3.6.1.2.1.7.5"};
    if (versionNeutralTables)
        m_tables.insert(m_tables.end(), {".1.3.6.1.2.1.6.19", ".1.3.6.1.2.1.6.20", ".1.3.6.1.2.1.7.7"});
    std::ofstream conf(m_dir + "/snmpd.conf");
    conf << "agentAddress udp:" << AgentAddress() << ":161\n";
    for (const std::string& table : m_tables)
        conf << "view conntables included " << table << "\n";
    // The community is accepted from the client's address alone, and both it and the v3 user see
    // only the view's tables.
    conf << "rocommunity " << kCommunity << " " << ClientAddress() << "/32 -V conntables\n"
         << "createUser " << kUser << " SHA \"" << kAuthPassphrase << "\" AES \"" << kPrivPassphrase << "\"\n"
         << "rouser " << kUser << " authpriv -V conntables\n";
    // Flushes the text to disk before Start lets snmpd read it.
    conf.close();
    ::mkdir((m_dir + "/persist").c_str(), 0700);
    m_ok = Start();
}

SnmpAgentLink::~SnmpAgentLink()
{
    // The agent ends while its namespace still exists, and the folder goes last because the
    // agent's log and state lie in it. After an early return of the constructor the same steps
    // find nothing to stop or remove.
    Stop();
    m_client.reset();
    m_agent.reset();
    if (!m_dir.empty())
        kvtest::Run("rm -rf '" + m_dir + "'");
}

// Does nothing while the agent runs; after Stop, or when snmpd ended by itself, a new child
// replaces the old one. The shell, env and ip each exec the next program and -f keeps snmpd in the
// foreground, so one process carries through to the agent.
bool SnmpAgentLink::Start()
{
    if (Running())
        return true;
    // The agent's persistent state (its engine's boot count, the users made from
    // the configuration) lives in the scratch folder, not in /var/lib/snmp.
    m_snmpd = std::make_unique<Child>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "exec env SNMP_PERSISTENT_DIR=" + m_dir + "/persist ip netns exec " + m_agent->Name() +
                                     " " + kSnmpd + " -f -C -c " + m_dir + "/snmpd.conf -Lf " + m_dir +
                                     "/snmpd.log -p " + m_dir + "/snmpd.pid </dev/null >/dev/null 2>&1"});
    // Up when it answers: it opens its port before it has read its tables. The
    // question lies outside the tables, so the agent caches none of them yet.
    const std::string ask = "snmpget -v2c -c " + std::string(kCommunity) + " -t 0.5 -r 0 -On " + AgentAddress() +
                            " .1.3.6.1.2.1.1.3.0 >/dev/null 2>&1";
    // An agent that exits ends the wait at once instead of using up the 20 seconds. The second
    // Running check then tells that exit from an answer.
    const bool up =
        WaitUntil([&] { return !m_snmpd->Running() || m_client->Run(ask).status == 0; }, 20000) && m_snmpd->Running();
    if (!up)
        ADD_FAILURE() << "snmpd did not start: " << AgentLog();
    return up;
}

// The limit of 180 seconds holds for each table separately, so five tables can take about 15
// minutes at worst. A walk that times out after 60 seconds is tried again within that limit.
bool SnmpAgentLink::WaitForFirstWalk()
{
    for (const std::string& table : m_tables) {
        const std::string walk = "snmpbulkwalk -v2c -c " + std::string(kCommunity) + " -t 60 -r 0 -On " +
                                 AgentAddress() + " " + table + " 2>&1";
        std::string last;
        const bool walked = WaitUntil(
            [&] {
                // True here only ends the waiting early; the Running check after the wait turns a
                // dead agent into a failure.
                if (!Running())
                    return true;
                const CommandResult r = m_client->Run(walk);
                last = r.output;
                // A table may be empty: any whole answer will do, a timeout will not.
                return r.status == 0 && r.output.find("Timeout") == std::string::npos;
            },
            kFirstWalkMs);
        if (!walked || !Running()) {
            ADD_FAILURE() << "snmpd gave no walk of " << table << ": " << last << AgentLog();
            return false;
        }
    }
    return true;
}

// May be called when nothing runs, as the destructor does after a test has stopped the agent
// itself. Dropping the child makes Running false and leaves Start free to launch a new one.
void SnmpAgentLink::Stop()
{
    if (!m_snmpd)
        return;
    if (m_snmpd->Running()) {
        m_snmpd->Signal(SIGTERM);
        m_snmpd->Wait(10000); // killed when it takes longer
    }
    m_snmpd.reset();
}

// Letting packets in needs an earlier call with true: deleting a table that does not exist makes
// nft fail, and RunOk fails the test with it. Dropped packets get no reply, so the client sees
// timeouts.
void SnmpAgentLink::DropEverything(bool drop)
{
    // One command per call: each runs inside the agent's namespace.
    if (drop) {
        m_agent->RunOk("nft add table inet kvdrop");
        // The single quotes keep the shell from ending the command at the semicolons meant for
        // nft.
        m_agent->RunOk("nft 'add chain inet kvdrop input { type filter hook input priority 0 ; policy drop ; }'");
    } else
        m_agent->RunOk("nft delete table inet kvdrop");
}

std::string SnmpAgentLink::WriteSecret(const std::string& name, const std::string& text) const
{
    const std::string path = m_dir + "/" + name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0600);
    return path;
}

std::string SnmpAgentLink::AgentLog() const { return ReadFile(m_dir + "/snmpd.log"); }

} // namespace kvtest
