#pragma once
// Walks of tcpConnTable and udpTable through the MIB-II extension agent: GETNEXT
// down the first column, one GET per row for its columns, each complete row handed
// to a virtual handler. The IPv6 sockets come from the version-neutral tables
// (tcpListenerTable, tcpConnectionTable, udpEndpointTable), whose index holds the
// whole row: GETNEXT down their one column gives each row in one request.
// Everything that touches the agent is in this class.
#include "common/platform/moduleloader.h"
#include "viewer/agent/snmp.h"
#include "viewer/engine/connlist.h"
#include "viewer/kernel/dumptap.h"

#include <functional>
#include <string>

namespace kv {

// File name of the agent module, looked for in the program's own directory first.
inline constexpr const char* kMibAgentModuleName = "libkvmib.so";

// One table row as read from the agent, of either family (its addresses say which):
// a TCP socket's key (protocol IPPROTO_TCP; its remote port 0 whenever its remote
// address is) and tcpConnState, or a UDP socket's local end.
struct TcpRow {
    SocketKey key;
    uint32_t state;
};

struct UdpRow {
    Endpoint local;
};

// An agent's two entry points. The loaded module is one; an in-process agent (the
// memory agent of tests and benchmarks) is another.
class MibAgentApi {
public:
    virtual ~MibAgentApi() = default;
    virtual bool Init(uint32_t uptimeReference, void** trapEvent, AsnObjectIdentifier* supportedView) = 0;
    virtual bool Query(uint8_t pduType, SnmpVarBindList* bindings, int32_t* errorStatus, int32_t* errorIndex) = 0;
    // Hands the buffers of the kernel dumps behind the walks that follow to tap
    // (null: to none); false for an agent that reads no sock_diag dump here.
    virtual bool SetDumpTap(const DiagDumpTap* tap)
    {
        (void)tap;
        return false;
    }
};

class CMibTable {
public:
    CMibTable();
    virtual ~CMibTable(); // unloads the module

    CMibTable(const CMibTable&) = delete;
    CMibTable& operator=(const CMibTable&) = delete;

    // Loads the agent module (the program's directory first, then the installed
    // program's library folder, PREFIX/lib/kelvory) and calls its init entry. False on any failure; walks then
    // deliver nothing.
    bool Init();
    bool Init(const std::string& modulePath);
    // Uses an agent in this process instead of the module (not owned).
    bool Init(MibAgentApi& agent);
    bool Loaded() const { return m_agent != nullptr; }
    // The agent's dumps to tap (MibAgentApi::SetDumpTap); false without an agent.
    bool SetDumpTap(const DiagDumpTap* tap) { return m_agent && m_agent->SetDumpTap(tap); }

    // One complete walk of a family's (AF_INET or AF_INET6) TCP or UDP sockets; rows
    // go to OnTcpRow / OnUdpRow in the agent's order. IPv4 rows come from
    // tcpConnTable and udpTable; IPv6 ones from the version-neutral tables: the
    // connections, then the listeners (while listen is true), in the tables'
    // identifier order, and the UDP endpoints, one row per local address and port.
    // False when it ended on an error of the agent (a request that failed or an
    // error status), so rows may be missing; also false while no agent is loaded.
    bool WalkTcp(int family = AF_INET);
    bool WalkUdp(int family = AF_INET);

    // When false, TCP rows in state LISTEN are not handed on.
    bool listen = true;

protected:
    virtual void OnTcpRow(const TcpRow& row) = 0;
    virtual void OnUdpRow(const UdpRow& row) = 0;
    // printf-style report of an agent error; writes to standard output.
    virtual void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    class ModuleAgent;
    bool Query(uint8_t pduType, SnmpVarBindList& list, int32_t& errorStatus, int32_t& errorIndex);
    // GETNEXT down one column of the table from its start; onCell sees each cell
    // (each after the one before) and says false where the column ends.
    bool WalkColumn(const uint32_t* table, const std::function<bool(const SnmpVarBind&)>& onCell);
    // tcpConnTable or udpTable: GETNEXT down column 1, a GET of each row.
    bool Walk(bool tcp);
    // table: 0 tcpListenerTable, 1 tcpConnectionTable, 2 udpEndpointTable.
    bool WalkInet(int table);
    void FetchTcpRow(const AsnObjectIdentifier& name);
    void FetchUdpRow(const AsnObjectIdentifier& name);
    bool FetchRow(const AsnObjectIdentifier& name, SnmpVarBind* bindings, uint32_t count);

    AsnObjectIdentifier m_rowNames[5] = {}; // the cell names of the row being fetched
    LoadedModule m_module;
    ModuleAgent* m_moduleAgent = nullptr;
    MibAgentApi* m_agent = nullptr;
};

// The reader of the connection list view: rows go straight into its CConnList.
class CConnMib : public CMibTable {
public:
    explicit CConnMib(CConnList* list) : m_list(list) {}
    // Where Print writes (standard output unless changed).
    void SetPrintStream(FILE* stream) { m_stream = stream; }

protected:
    void OnTcpRow(const TcpRow& row) override { m_list->MergeTcp(row.key, row.state); }
    void OnUdpRow(const UdpRow& row) override { m_list->MergeUdp(row.local); }
    void Print(const char* format, ...) override __attribute__((format(printf, 2, 3)));

private:
    CConnList* m_list;
    FILE* m_stream = stdout;
};

} // namespace kv
