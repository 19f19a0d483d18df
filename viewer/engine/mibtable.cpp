#include "viewer/engine/mibtable.h"

#include "common/platform/exepath.h"
#include "common/platform/tick.h"
#include "viewer/agent/mibagent.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <functional>

namespace kv {

namespace {

constexpr uint32_t kPrefixLength = 8;
constexpr uint32_t kColumnPosition = 9;
constexpr uint32_t kMaxCellLength = kPrefixLength + 2 + 39; // the longest: a udpEndpointTable cell

// A cell of column 1 of the walked table, with an instance suffix of the table's
// length: anything else is not a row this walk may fetch.
bool IsFirstColumnCell(const AsnObjectIdentifier& name, const uint32_t* table, uint32_t indexLength)
{
    return name.ids && name.idLength == kPrefixLength + 2 + indexLength &&
           std::equal(table, table + kPrefixLength, name.ids) && name.ids[kPrefixLength] == 1 &&
           name.ids[kColumnPosition] == 1;
}

bool Address(const AsnAny& value, uint32_t& address)
{
    if (value.asnType != ASN_IPADDRESS || value.asnValue.string.length < 4 || !value.asnValue.string.stream)
        return false;
    const uint8_t* o = value.asnValue.string.stream;
    address = htonl(uint32_t(o[0]) << 24 | uint32_t(o[1]) << 16 | uint32_t(o[2]) << 8 | o[3]);
    return true;
}

// One end of a version-neutral index at p: ipv6(2), length 16, the octets, the
// port. False for anything else (another address type, a part out of range).
bool InetSide(const uint32_t*& p, Ipv6Bytes& address, uint32_t& port)
{
    if (p[0] != kInetAddressIpv6 || p[1] != 16)
        return false;
    for (size_t i = 0; i < 16; ++i) {
        if (p[2 + i] > 0xFF)
            return false;
        address[i] = uint8_t(p[2 + i]);
    }
    port = p[18];
    p += 19;
    return port <= 0xFFFF;
}

bool Number(const AsnAny& value, uint32_t& number)
{
    if (value.asnType != ASN_INTEGER)
        return false;
    number = uint32_t(value.asnValue.number);
    return true;
}

// A port column: a number a port can be (records keep ports in 16 bits).
bool Port(const AsnAny& value, uint32_t& port) { return Number(value, port) && port <= 0xFFFF; }

} // namespace

class CMibTable::ModuleAgent : public MibAgentApi {
public:
    ModuleAgent(SnmpExtensionInitFn init, SnmpExtensionQueryFn query, AgentSetDumpTapFn tap)
        : m_init(init), m_query(query), m_tap(tap)
    {
    }
    bool Init(uint32_t uptime, void** trap, AsnObjectIdentifier* view) override { return m_init(uptime, trap, view); }
    bool Query(uint8_t pdu, SnmpVarBindList* list, int32_t* status, int32_t* index) override
    {
        return m_query(pdu, list, status, index);
    }
    bool SetDumpTap(const DiagDumpTap* tap) override { return m_tap && m_tap(tap); }

private:
    SnmpExtensionInitFn m_init;
    SnmpExtensionQueryFn m_query;
    AgentSetDumpTapFn m_tap; // optional
};

CMibTable::CMibTable() = default;

CMibTable::~CMibTable()
{
    for (AsnObjectIdentifier& name : m_rowNames)
        SnmpUtilOidFree(&name);
    m_agent = nullptr;
    delete m_moduleAgent;
    m_module.Unload();
}

bool CMibTable::Init()
{
    // The program's own directory first (a build or portable tree), then the library
    // folder of an installed program, found from the program's directory.
    if (Init(ExeDirPath(kMibAgentModuleName)))
        return true;
    return Init(ExeDirPath(std::string(KV_AGENT_FROM_BIN) + kMibAgentModuleName));
}

bool CMibTable::Init(const std::string& modulePath)
{
    m_agent = nullptr;
    delete m_moduleAgent;
    m_moduleAgent = nullptr;
    if (!m_module.Load(modulePath))
        return false;
    auto query = m_module.Entry<SnmpExtensionQueryFn>(kSnmpExtensionQueryName);
    auto init = m_module.Entry<SnmpExtensionInitFn>(kSnmpExtensionInitName);
    if (!query || !init) {
        m_module.Unload();
        return false;
    }
    m_moduleAgent = new ModuleAgent(init, query, m_module.Entry<AgentSetDumpTapFn>(kAgentSetDumpTapName));
    return Init(*m_moduleAgent);
}

bool CMibTable::Init(MibAgentApi& agent)
{
    m_agent = nullptr;
    void* trapEvent = nullptr;
    AsnObjectIdentifier supportedView{0, nullptr}; // filled by the agent, not used
    if (!agent.Init(TickCount(), &trapEvent, &supportedView))
        return false;
    m_agent = &agent;
    return true;
}

bool CMibTable::Query(uint8_t pduType, SnmpVarBindList& list, int32_t& errorStatus, int32_t& errorIndex)
{
    errorStatus = 0;
    errorIndex = 0;
    return m_agent && m_agent->Query(pduType, &list, &errorStatus, &errorIndex);
}

void CMibTable::Print(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

bool CMibTable::WalkTcp(int family)
{
    if (family != AF_INET6)
        return Walk(true);
    bool read = WalkInet(1);
    if (listen)
        read = WalkInet(0) && read;
    return read;
}

bool CMibTable::WalkUdp(int family) { return family == AF_INET6 ? WalkInet(2) : Walk(false); }

bool CMibTable::WalkColumn(const uint32_t* table, const std::function<bool(const SnmpVarBind&)>& onCell)
{
    if (!m_agent)
        return false;
    const AsnObjectIdentifier tableOid{kPrefixLength, const_cast<uint32_t*>(table)};
    SnmpVarBind vb{};
    vb.value.asnType = ASN_NULL;
    if (!SnmpUtilOidCpy(&vb.name, &tableOid))
        return false;
    bool failed = false;
    SnmpVarBindList list{&vb, 1};
    int32_t status, index;
    // The name fetched last: every answer must lie after it, so an agent that
    // repeats itself cannot hold the walk forever.
    uint32_t previous[kMaxCellLength] = {};
    uint32_t previousLength = 0;

    bool ok = Query(SNMP_PDU_GETNEXT, list, status, index);
    while (ok) {
        if (status == SNMP_ERRORSTATUS_NOSUCHNAME)
            break; // past the end
        if (status > 0) {
            Print("SNMP Error Status = %d Index = %d\n", status, index);
            failed = true;
            break;
        }
        const AsnObjectIdentifier& name = vb.name;
        if (!name.ids || name.idLength > kMaxCellLength)
            break; // no cell of the tables walked here
        if (previousLength && SnmpUtilOidCmp(name.ids, name.idLength, previous, previousLength) <= 0)
            break;
        std::copy(name.ids, name.ids + name.idLength, previous);
        previousLength = name.idLength;
        if (!onCell(vb))
            break;                     // the walk has left the column
        SnmpUtilAsnAnyFree(&vb.value); // the agent replaces the name itself
        vb.value.asnType = ASN_NULL;
        ok = Query(SNMP_PDU_GETNEXT, list, status, index);
    }
    if (!ok) {
        Print("SNMP Error Status = %d Index = %d\n", status, index);
        failed = true;
    }
    SnmpUtilVarBindFree(&vb);
    return !failed;
}

bool CMibTable::WalkInet(int which)
{
    static const uint32_t* const tables[] = {kTcpListenerTableOid, kTcpConnectionTableOid, kUdpEndpointTableOid};
    static const uint32_t columns[] = {kTcpListenerProcessColumn, kTcpConnectionStateColumn, kUdpEndpointProcessColumn};
    static const uint32_t indexLengths[] = {19, 38, 39};
    const uint32_t* table = tables[which];
    const uint32_t column = columns[which];
    const uint32_t length = kPrefixLength + 2 + indexLengths[which];
    return WalkColumn(table, [&](const SnmpVarBind& vb) {
        const AsnObjectIdentifier& name = vb.name;
        // The walk ends where the column ends; a name outside it is never a row.
        if (name.idLength != length || !std::equal(table, table + kPrefixLength, name.ids) ||
            name.ids[kPrefixLength] != 1 || name.ids[kColumnPosition] != column)
            return false;
        const uint32_t* p = name.ids + kPrefixLength + 2;
        Ipv6Bytes local, remote;
        uint32_t localPort, remotePort = 0, state = 0;
        bool whole = InetSide(p, local, localPort);
        if (which != 0)
            whole = whole && InetSide(p, remote, remotePort);
        else
            remote = Ipv6Bytes{};
        if (which == 1)
            whole = whole && Number(vb.value, state);
        // A row of another address type or with a mistyped value is skipped.
        if (!whole)
            return true;
        const Endpoint localEnd{HostAddress::V6(local), uint16_t(localPort)};
        if (which == 2) {
            OnUdpRow(UdpRow{localEnd});
        } else {
            if (which == 0)
                state = TCP_STATE_LISTEN;
            if (IsUnspecified(remote))
                remotePort = 0;
            OnTcpRow(TcpRow{{IPPROTO_TCP, localEnd, {HostAddress::V6(remote), uint16_t(remotePort)}}, state});
        }
        return true;
    });
}

bool CMibTable::Walk(bool tcp)
{
    const uint32_t* table = tcp ? kTcpConnTableOid : kUdpTableOid;
    const uint32_t indexLength = tcp ? 10 : 5;
    return WalkColumn(table, [&](const SnmpVarBind& vb) {
        // Column 1 of tcpConnTable holds INTEGERs and of udpTable IpAddresses: a
        // change of type means the walk has left the column.
        if (tcp ? vb.value.asnType == ASN_IPADDRESS : vb.value.asnType != ASN_IPADDRESS)
            return false;
        if (!IsFirstColumnCell(vb.name, table, indexLength))
            return false; // a name outside the table is never used for a row fetch
        if (tcp)
            FetchTcpRow(vb.name);
        else
            FetchUdpRow(vb.name);
        return true;
    });
}

bool CMibTable::FetchRow(const AsnObjectIdentifier& name, SnmpVarBind* bindings, uint32_t count)
{
    // The row's cell names live from row to row in arrays of this reader, so a walk
    // does not allocate them anew for every row.
    uint32_t built = 0;
    for (; built < count; ++built) {
        AsnObjectIdentifier& cell = m_rowNames[built];
        if (!cell.ids || cell.idLength != name.idLength) {
            SnmpUtilOidFree(&cell);
            if (!SnmpUtilOidCpy(&cell, &name))
                break;
        } else {
            std::copy(name.ids, name.ids + name.idLength, cell.ids);
        }
        cell.ids[kColumnPosition] = built + 1;
        bindings[built].name = cell;
        bindings[built].value.asnType = ASN_NULL;
    }
    bool fetched = false;
    if (built == count) {
        SnmpVarBindList list{bindings, count};
        int32_t status, index;
        if (!Query(SNMP_PDU_GET, list, status, index) || status > 0)
            Print("SNMP Error Status = %d Index = %d\n", status, index);
        else
            fetched = true;
    }
    for (uint32_t i = 0; i < built; ++i) {
        if (bindings[i].name.ids != m_rowNames[i].ids) {
            // The agent gave a name of its own (and let ours go): it is the
            // binding's to free, and the next row makes a new array.
            m_rowNames[i] = AsnObjectIdentifier{0, nullptr};
        } else {
            m_rowNames[i] = bindings[i].name; // stays with the reader
            bindings[i].name = AsnObjectIdentifier{0, nullptr};
        }
    }
    if (!fetched) {
        for (uint32_t i = 0; i < count; ++i)
            SnmpUtilVarBindFree(&bindings[i]);
    }
    return fetched;
}

void CMibTable::FetchTcpRow(const AsnObjectIdentifier& name)
{
    SnmpVarBind vb[5] = {};
    if (!FetchRow(name, vb, 5))
        return;
    uint32_t state, localAddr, localPort, remoteAddr, remotePort;
    const bool whole = Number(vb[0].value, state) && Address(vb[1].value, localAddr) && Port(vb[2].value, localPort) &&
                       Address(vb[3].value, remoteAddr) && Port(vb[4].value, remotePort);
    for (SnmpVarBind& b : vb)
        SnmpUtilVarBindFree(&b);
    if (!whole)
        return; // a row with a missing or mistyped column is skipped
    if (!listen && state == TCP_STATE_LISTEN)
        return;
    if (remoteAddr == 0)
        remotePort = 0;
    OnTcpRow(TcpRow{{IPPROTO_TCP, {localAddr, uint16_t(localPort)}, {remoteAddr, uint16_t(remotePort)}}, state});
}

void CMibTable::FetchUdpRow(const AsnObjectIdentifier& name)
{
    SnmpVarBind vb[2] = {};
    if (!FetchRow(name, vb, 2))
        return;
    uint32_t localAddr, localPort;
    const bool whole = Address(vb[0].value, localAddr) && Port(vb[1].value, localPort);
    for (SnmpVarBind& b : vb)
        SnmpUtilVarBindFree(&b);
    if (whole)
        OnUdpRow(UdpRow{{localAddr, uint16_t(localPort)}});
}

void CConnMib::Print(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(m_stream, format, args);
    va_end(args);
    std::fflush(m_stream);
}

} // namespace kv
