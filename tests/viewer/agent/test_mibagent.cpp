// The agent's request handling over a fixed table: object-identifier order across
// all its tables, one snapshot per walk, and requests that must fail.
#include "viewer/agent/mibagent.h"
#include "tests/support/helpers.h"
#include "tests/support/testmain.h"

#include <arpa/inet.h>

#include <string>
#include <vector>

using namespace kv;

namespace {

using Oid = std::vector<uint32_t>;

uint32_t Ip(const char* dotted) { return kvtest::Addr(dotted); }

// Hands the agent copies of the rows a test sets and counts the reads. A test can change a table
// between two requests: if the agent still gives the old rows and the counter stands still, it
// answered from its snapshot.
class FixedSource : public KernelTableSource {
public:
    std::vector<KernelTcpRow> tcp;
    std::vector<KernelUdpRow> udp;
    std::vector<KernelTcp6Row> tcp6; // listeners and connections, as the kernel mixes them
    std::vector<KernelUdp6Row> udp6;
    int tcpReads = 0, udpReads = 0, tcp6Reads = 0, udp6Reads = 0;

protected:
    bool ReadRows(KernelRows rows) override
    {
        // KernelRows holds a pointer to a vector of one row type. The visit passes that pointer on
        // with its own type, so overload resolution picks the table, and a row type without a Give
        // of its own would not compile.
        return std::visit([&](auto* out) { return Give(*out); }, rows);
    }

private:
    bool Give(std::vector<KernelTcpRow>& rows)
    {
        ++tcpReads;
        rows = tcp;
        return true;
    }
    bool Give(std::vector<KernelUdpRow>& rows)
    {
        ++udpReads;
        rows = udp;
        return true;
    }
    bool Give(std::vector<KernelTcp6Row>& rows)
    {
        ++tcp6Reads;
        rows = tcp6;
        return true;
    }
    bool Give(std::vector<KernelUdp6Row>& rows)
    {
        ++udp6Reads;
        rows = udp6;
        return true;
    }
};

struct Reply {
    bool ok = false;
    int32_t status = -1, index = -1;
    Oid name;
    uint8_t type = 0;
    int32_t number = 0;
    std::string octets;
};

// One request with one binding each for the given names; the reply of binding 0.
std::vector<Reply> Ask(MibAgent& agent, uint8_t pdu, const std::vector<Oid>& names)
{
    std::vector<SnmpVarBind> vb(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        // SnmpUtilOidCpy makes a copy that the binding owns, so the caller's names stay as they
        // were when GETNEXT puts the answer's name into the binding. The const_cast only satisfies
        // the non-const pointer in the type; the source name is just read.
        AsnObjectIdentifier src{uint32_t(names[i].size()), const_cast<uint32_t*>(names[i].data())};
        SnmpUtilOidCpy(&vb[i].name, &src);
        vb[i].value.asnType = ASN_NULL;
    }
    SnmpVarBindList list{vb.data(), uint32_t(vb.size())};
    std::vector<Reply> replies(names.size());
    int32_t status = -1, index = -1;
    // The agent answers all bindings in one call and works in place, so status and index belong to
    // the request as a whole. Each reply gets the same pair, and a caller may look at the first
    // one alone.
    const bool ok = agent.Query(pdu, &list, &status, &index);
    for (size_t i = 0; i < names.size(); ++i) {
        Reply& r = replies[i];
        r.ok = ok;
        r.status = status;
        r.index = index;
        // The name and value have to be copied out before SnmpUtilVarBindFree releases them at the
        // end of the pass. An address is raw octets that may be zero, hence the copy by length.
        r.name.assign(vb[i].name.ids, vb[i].name.ids + vb[i].name.idLength);
        r.type = vb[i].value.asnType;
        if (r.type == ASN_INTEGER || r.type == ASN_UNSIGNED32)
            r.number = vb[i].value.asnValue.number;
        if (r.type == ASN_IPADDRESS)
            r.octets.assign(reinterpret_cast<char*>(vb[i].value.asnValue.string.stream),
                            vb[i].value.asnValue.string.length);
        SnmpUtilVarBindFree(&vb[i]);
    }
    return replies;
}

Reply Next(MibAgent& agent, const Oid& name) { return Ask(agent, SNMP_PDU_GETNEXT, {name})[0]; }

// These are tcpConnTable and udpTable of the standard MIB. Counted from 0, position 7 of a cell's
// name holds the table's number (13 or 5), position 8 the entry (1) and position 9 the column; the
// walks below test these positions directly.
const Oid kTcp = {1, 3, 6, 1, 2, 1, 6, 13};
const Oid kUdp = {1, 3, 6, 1, 2, 1, 7, 5};

Oid Cell(const Oid& table, uint32_t column, const Oid& index)
{
    Oid o = table;
    o.push_back(1);
    o.push_back(column);
    o.insert(o.end(), index.begin(), index.end());
    return o;
}

// Every cell a GETNEXT walk from name passes until the agent says noSuchName.
std::vector<Reply> WalkAll(MibAgent& agent, Oid name)
{
    std::vector<Reply> cells;
    // Each answer's name becomes the next question, which is how an SNMP walk moves on. The limit
    // ends the loop if the agent keeps answering with names that never reach the end, so such a
    // mistake shows as a wrong cell list and not as a hang.
    for (int guard = 0; guard < 1000; ++guard) {
        Reply r = Next(agent, name);
        if (r.status != 0) {
            EXPECT_EQ(r.status, SNMP_ERRORSTATUS_NOSUCHNAME);
            break;
        }
        cells.push_back(r);
        name = r.name;
    }
    return cells;
}

// The agent owns the source through its unique_ptr; the raw pointer is the test's way in and is
// good as long as the agent lives. source must stay declared before agent, because members are
// initialised in that order and agent's initialiser uses it.
struct AgentWithRows : ::testing::Test {
    FixedSource* source = new FixedSource;
    MibAgent agent{std::unique_ptr<KernelTableSource>(source)};
    void SetUp() override
    {
        // Out of order, with two listeners sharing one port (SO_REUSEPORT).
        source->tcp = {
            {5, Ip("127.0.0.1"), 40000, Ip("127.0.0.1"), 80}, {2, Ip("0.0.0.0"), 80, 0, 0},
            {11, Ip("10.0.0.2"), 22, Ip("10.0.0.9"), 51000},  {2, Ip("0.0.0.0"), 80, 0, 0},
            {5, Ip("127.0.0.1"), 80, Ip("127.0.0.1"), 40000},
        };
        source->udp = {{Ip("127.0.0.1"), 53}, {Ip("0.0.0.0"), 68}};
    }
};

} // namespace

TEST_F(AgentWithRows, WalkPassesEveryCellInIdentifierOrderThenNoSuchName)
{
    // A row's index is local address, local port, remote address and remote port, compared number
    // by number. Five sockets give four rows, since the two listeners on port 80 have the same
    // index and a table cannot hold two rows under one name.
    const std::vector<Oid> tcpIndex = {
        {0, 0, 0, 0, 80, 0, 0, 0, 0, 0},
        {10, 0, 0, 2, 22, 10, 0, 0, 9, 51000},
        {127, 0, 0, 1, 80, 127, 0, 0, 1, 40000},
        {127, 0, 0, 1, 40000, 127, 0, 0, 1, 80},
    };
    const std::vector<Oid> udpIndex = {{0, 0, 0, 0, 68}, {127, 0, 0, 1, 53}};
    std::vector<Oid> expected;
    for (uint32_t c = 1; c <= 5; ++c)
        for (const Oid& i : tcpIndex)
            expected.push_back(Cell(kTcp, c, i));
    for (uint32_t c = 1; c <= 2; ++c)
        for (const Oid& i : udpIndex)
            expected.push_back(Cell(kUdp, c, i));

    const std::vector<Reply> cells = WalkAll(agent, kTcp);
    std::vector<Oid> names;
    for (const Reply& r : cells)
        names.push_back(r.name);
    EXPECT_EQ(names, expected);
    ASSERT_EQ(cells.size(), expected.size());

    // Values: states, addresses as four octets, ports as integers.
    EXPECT_EQ(cells[0].type, ASN_INTEGER);
    EXPECT_EQ(cells[0].number, 2);
    EXPECT_EQ(cells[1].number, 11);
    EXPECT_EQ(cells[4].type, ASN_IPADDRESS);
    EXPECT_EQ(cells[5].octets, std::string("\x0a\x00\x00\x02", 4));
    EXPECT_EQ(cells[8].type, ASN_INTEGER);
    EXPECT_EQ(cells[11].number, 40000);
    EXPECT_EQ(cells[12].octets, std::string(4, '\0'));
    EXPECT_EQ(cells[19].number, 80);
    EXPECT_EQ(cells[20].type, ASN_IPADDRESS); // udpLocalAddress
    EXPECT_EQ(cells[23].number, 53);
}

TEST_F(AgentWithRows, GetAnswersEachColumnOfARow)
{
    const Oid index = {127, 0, 0, 1, 40000, 127, 0, 0, 1, 80};
    std::vector<Oid> names;
    for (uint32_t c = 1; c <= 5; ++c)
        names.push_back(Cell(kTcp, c, index));
    const std::vector<Reply> r = Ask(agent, SNMP_PDU_GET, names);
    ASSERT_EQ(r[0].status, 0);
    EXPECT_EQ(r[0].number, 5);
    EXPECT_EQ(r[1].octets, std::string("\x7f\x00\x00\x01", 4));
    EXPECT_EQ(r[2].number, 40000);
    EXPECT_EQ(r[3].octets, std::string("\x7f\x00\x00\x01", 4));
    EXPECT_EQ(r[4].number, 80);
    EXPECT_EQ(r[2].name, names[2]); // GET leaves the names alone
}

TEST_F(AgentWithRows, AWalkSeesOneSnapshotAndANewWalkTakesAnother)
{
    // Asking for the table itself starts a walk and takes the snapshot. The later requests name a
    // cell inside the table, so they go on with that snapshot although the source has changed.
    Reply r = Next(agent, kTcp);
    ASSERT_EQ(r.status, 0);
    // The kernel's table changes while the walk runs.
    source->tcp.clear();
    source->tcp.push_back({5, Ip("192.168.1.1"), 1, Ip("192.168.1.2"), 2});
    int rows = 1;
    for (;;) {
        r = Next(agent, r.name);
        // Only the rows of column 1 are counted: the loop ends when the column (position 9) or the
        // table (position 7) changes. The status is tested first, because a failed answer still
        // carries the name that was asked.
        if (r.status != 0 || r.name[9] != 1 || r.name[7] != 13)
            break;
        ++rows;
    }
    EXPECT_EQ(rows, 4); // the old table, without the duplicate listener
    EXPECT_EQ(source->tcpReads, 1);

    const std::vector<Reply> cells = WalkAll(agent, kTcp);
    EXPECT_EQ(source->tcpReads, 2);
    ASSERT_GE(cells.size(), 1u);
    EXPECT_EQ(cells[0].name, Cell(kTcp, 1, {192, 168, 1, 1, 1, 192, 168, 1, 2, 2}));
    EXPECT_EQ(cells.size(), 5u + 4u); // one TCP row, two UDP rows
}

TEST_F(AgentWithRows, EmptyTablesLeadToTheNextTableOrTheEnd)
{
    source->tcp.clear();
    Reply r = Next(agent, kTcp);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.name, Cell(kUdp, 1, {0, 0, 0, 0, 68}));
    EXPECT_EQ(r.type, ASN_IPADDRESS);

    // The UDP walk of the same reading (it starts at a later table) uses the
    // snapshot the TCP walk's end took; the next reading's reads again.
    source->udp.clear();
    // The source is empty by now, so this answer can only come from the snapshot the request
    // before it took. That snapshot serves one such walk start: the same question asked again
    // reads the source and finds nothing.
    EXPECT_EQ(Next(agent, kUdp).name, Cell(kUdp, 1, {0, 0, 0, 0, 68}));
    EXPECT_EQ(source->udpReads, 1);
    EXPECT_EQ(Next(agent, kUdp).status, SNMP_ERRORSTATUS_NOSUCHNAME);
    EXPECT_EQ(source->udpReads, 2);
    EXPECT_EQ(Next(agent, kTcp).status, SNMP_ERRORSTATUS_NOSUCHNAME);
}

TEST_F(AgentWithRows, MalformedAndForeignRequestsGetAnErrorStatus)
{
    const Oid lastUdp = Cell(kUdp, 2, {127, 0, 0, 1, 53});
    const Oid someTcp = Cell(kTcp, 1, {0, 0, 0, 0, 80, 0, 0, 0, 0, 0});
    // The expected index counts bindings from 1, and 0 marks an error of the request as a whole,
    // such as an unknown PDU type or too many bindings. In the case with two bindings the first is
    // good, so the index is 2, and the first must still come back unchanged.
    struct Case {
        const char* what;
        uint8_t pdu;
        std::vector<Oid> names;
        int32_t status, index;
    } cases[] = {
        {"SET is refused", SNMP_PDU_SET, {someTcp}, SNMP_ERRORSTATUS_READONLY, 1},
        {"unknown PDU type", 0x42, {someTcp}, SNMP_ERRORSTATUS_GENERR, 0},
        {"no bindings", SNMP_PDU_GETNEXT, {}, SNMP_ERRORSTATUS_GENERR, 0},
        {"too many bindings", SNMP_PDU_GET, std::vector<Oid>(MibAgent::kMaxBindings + 1, someTcp),
         SNMP_ERRORSTATUS_TOOBIG, 0},
        {"GETNEXT outside both tables", SNMP_PDU_GETNEXT, {{1, 3, 6, 1, 2, 1, 1}}, SNMP_ERRORSTATUS_NOSUCHNAME, 1},
        {"GETNEXT of the empty name", SNMP_PDU_GETNEXT, {{}}, SNMP_ERRORSTATUS_NOSUCHNAME, 1},
        {"GETNEXT past the last cell", SNMP_PDU_GETNEXT, {lastUdp}, SNMP_ERRORSTATUS_NOSUCHNAME, 1},
        {"GET of the table itself", SNMP_PDU_GET, {kTcp}, SNMP_ERRORSTATUS_NOSUCHNAME, 1},
        {"GET of a row that is not there",
         SNMP_PDU_GET,
         {Cell(kTcp, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10})},
         SNMP_ERRORSTATUS_NOSUCHNAME,
         1},
        {"GET of column 6",
         SNMP_PDU_GET,
         {Cell(kTcp, 6, {0, 0, 0, 0, 80, 0, 0, 0, 0, 0})},
         SNMP_ERRORSTATUS_NOSUCHNAME,
         1},
        {"GET with a short index", SNMP_PDU_GET, {Cell(kTcp, 1, {0, 0, 0, 0, 80})}, SNMP_ERRORSTATUS_NOSUCHNAME, 1},
        {"GET with a long index", SNMP_PDU_GET, {Cell(kUdp, 1, {0, 0, 0, 0, 68, 1})}, SNMP_ERRORSTATUS_NOSUCHNAME, 1},
        {"second binding bad", SNMP_PDU_GET, {someTcp, {1, 3, 6}}, SNMP_ERRORSTATUS_NOSUCHNAME, 2},
        {"huge sub-identifiers",
         SNMP_PDU_GET,
         {Cell(kTcp, 1, {0xFFFFFFFF, 0, 0, 0, 80, 0, 0, 0, 0, 0})},
         SNMP_ERRORSTATUS_NOSUCHNAME,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<SnmpVarBind> vb(c.names.size());
        for (size_t i = 0; i < c.names.size(); ++i) {
            AsnObjectIdentifier src{uint32_t(c.names[i].size()), const_cast<uint32_t*>(c.names[i].data())};
            SnmpUtilOidCpy(&vb[i].name, &src);
            vb[i].value.asnType = ASN_NULL;
        }
        SnmpVarBindList list{vb.empty() ? nullptr : vb.data(), uint32_t(vb.size())};
        int32_t status = -1, index = -1;
        // Query returns true although the request fails, because the error travels in status and
        // index. Further down it returns false when the status pointer is null and it has nowhere
        // to report to.
        EXPECT_TRUE(agent.Query(c.pdu, &list, &status, &index));
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(index, c.index);
        // A failed request leaves every binding as it came.
        for (size_t i = 0; i < vb.size(); ++i) {
            EXPECT_EQ(Oid(vb[i].name.ids, vb[i].name.ids + vb[i].name.idLength), c.names[i]);
            EXPECT_EQ(vb[i].value.asnType, ASN_NULL);
            SnmpUtilVarBindFree(&vb[i]);
        }
    }

    // A name with a length but no identifiers, and missing status pointers.
    SnmpVarBind bad{};
    // The value-initialised binding has a null ids pointer, so a length of 12 promises identifiers
    // that are not there. The agent has to notice this before it reads the name, and answers
    // GENERR.
    bad.name.idLength = 12;
    bad.value.asnType = ASN_NULL;
    SnmpVarBindList list{&bad, 1};
    int32_t status = -1, index = -1;
    EXPECT_TRUE(agent.Query(SNMP_PDU_GETNEXT, &list, &status, &index));
    EXPECT_EQ(status, SNMP_ERRORSTATUS_GENERR);
    EXPECT_FALSE(agent.Query(SNMP_PDU_GETNEXT, &list, nullptr, &index));
    EXPECT_EQ(agent.Query(SNMP_PDU_GETNEXT, nullptr, &status, &index), true);
    EXPECT_EQ(status, SNMP_ERRORSTATUS_GENERR);
}

// ---- the version-neutral tables of the IPv6 sockets --------------------------------

namespace {

// These are tcpConnectionTable, tcpListenerTable and udpEndpointTable. Together with the IPv4
// tables the identifiers run 6.13, 6.19, 6.20, 7.5, 7.7, so a walk meets the IPv4 UDP table
// between the IPv6 listeners and the IPv6 endpoints.
const Oid kTcpConnection = {1, 3, 6, 1, 2, 1, 6, 19};
const Oid kTcpListener = {1, 3, 6, 1, 2, 1, 6, 20};
const Oid kUdpEndpoint = {1, 3, 6, 1, 2, 1, 7, 7};

Ipv6Bytes V6(const char* text)
{
    Ipv6Bytes a{};
    EXPECT_EQ(inet_pton(AF_INET6, text, a.data()), 1) << text;
    return a;
}

// One end of a version-neutral index: ipv6(2), 16, the octets, the port.
Oid Side(const char* address, uint32_t port)
{
    // One side has 19 parts: the type, the length 16, the 16 octets and the port. The cuts in the
    // tests rest on this: 18 parts leave off the local port, and 19 + 2 + 16 parts reach the end
    // of the remote address.
    Oid o = {2, 16};
    for (uint8_t b : V6(address))
        o.push_back(b);
    o.push_back(port);
    return o;
}

Oid Join(Oid a, const Oid& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The first n parts of an index: a name that ends inside it.
Oid Cut(const Oid& index, size_t n) { return Oid(index.begin(), index.begin() + std::ptrdiff_t(n)); }

struct AgentWithIpv6Rows : ::testing::Test {
    FixedSource* source = new FixedSource;
    MibAgent agent{std::unique_ptr<KernelTableSource>(source)};
    // In index order: ::1 sorts before ::ffff:127.0.0.1, which sorts before 2001:db8::5.
    const Oid c1 = Join(Side("::1", 7010), Side("::1", 41866));
    // The same connection seen from its other end, which is a row of its own. The local side is
    // compared first, and port 7010 is below 41866, so c1 comes before c2.
    const Oid c2 = Join(Side("::1", 41866), Side("::1", 7010));
    const Oid c3 = Join(Side("::ffff:127.0.0.1", 7010), Side("::ffff:127.0.0.1", 45570));
    const Oid c4 = Join(Side("2001:db8::5", 22), Side("2001:db8::9", 50000));
    const Oid l1 = Side("::", 7010);
    const Oid l2 = Side("::1", 631);
    // An endpoint's index has 39 parts: both sides, then an instance number, which is 1 in these
    // rows. A socket without a peer gets the zero address and port 0 as its remote side.
    const Oid u1 = Join(Join(Side("::", 5353), Side("::", 0)), {1});
    const Oid u2 = Join(Join(Side("::1", 40000), Side("::1", 53)), {1});
    void SetUp() override
    {
        source->tcp = {{2, Ip("0.0.0.0"), 80, 0, 0}};
        source->udp = {{Ip("0.0.0.0"), 68}};
        // Listeners and connections come mixed, and the agent parts them by state: state 2 goes to
        // the listener table, the other states here to the connection table. The seven sockets
        // give four connections and two listeners.
        source->tcp6 = {
            {11, V6("2001:db8::5"), 22, V6("2001:db8::9"), 50000},
            {2, V6("::1"), 631, {}, 0},
            {5, V6("::1"), 41866, V6("::1"), 7010},
            {2, V6("::"), 7010, {}, 0},
            {5, V6("::ffff:127.0.0.1"), 7010, V6("::ffff:127.0.0.1"), 45570},
            {2, V6("::"), 7010, {}, 0}, // a second listener on the port: one row
            {5, V6("::1"), 7010, V6("::1"), 41866},
        };
        source->udp6 = {
            {V6("::1"), 40000, V6("::1"), 53},
            {V6("::"), 5353, {}, 0},
            {V6("::1"), 40000, V6("::1"), 53}, // twins: one row
        };
    }
};

} // namespace

TEST_F(AgentWithIpv6Rows, AWalkPassesEveryTableInIdentifierOrder)
{
    // The walk meets a single column in each IPv6 table, as the addresses and ports are already in
    // the index: 7 is the connection's state, 4 the listener's process and 8 the endpoint's
    // process. The 15 cells are 5 + 4 + 2 + 2 + 2.
    const std::vector<Oid> expected = {
        Cell(kTcp, 1, {0, 0, 0, 0, 80, 0, 0, 0, 0, 0}),
        Cell(kTcp, 2, {0, 0, 0, 0, 80, 0, 0, 0, 0, 0}),
        Cell(kTcp, 3, {0, 0, 0, 0, 80, 0, 0, 0, 0, 0}),
        Cell(kTcp, 4, {0, 0, 0, 0, 80, 0, 0, 0, 0, 0}),
        Cell(kTcp, 5, {0, 0, 0, 0, 80, 0, 0, 0, 0, 0}),
        Cell(kTcpConnection, 7, c1),
        Cell(kTcpConnection, 7, c2),
        Cell(kTcpConnection, 7, c3),
        Cell(kTcpConnection, 7, c4),
        Cell(kTcpListener, 4, l1),
        Cell(kTcpListener, 4, l2),
        Cell(kUdp, 1, {0, 0, 0, 0, 68}),
        Cell(kUdp, 2, {0, 0, 0, 0, 68}),
        Cell(kUdpEndpoint, 8, u1),
        Cell(kUdpEndpoint, 8, u2),
    };
    const std::vector<Reply> cells = WalkAll(agent, kTcp);
    std::vector<Oid> names;
    for (const Reply& r : cells)
        names.push_back(r.name);
    EXPECT_EQ(names, expected);
    ASSERT_EQ(cells.size(), expected.size());
    // Connection states as tcpConnState; the process of listeners and endpoints is
    // not known.
    EXPECT_EQ(cells[5].type, ASN_INTEGER);
    EXPECT_EQ(cells[5].number, 5);
    EXPECT_EQ(cells[8].number, 11);
    EXPECT_EQ(cells[9].type, ASN_UNSIGNED32);
    EXPECT_EQ(cells[9].number, 0);
    EXPECT_EQ(cells[14].type, ASN_UNSIGNED32);
}

// GETNEXT treats the asked name as a plain list of numbers, so it may end anywhere inside an
// index. Cut(c2, 18) stops before the port and so sorts before both ::1 rows, which makes c1 the
// answer. Cut(c3, 2 + 11) holds ten zero octets and one 255, which is past the ::1 rows and leads
// to c3.
TEST_F(AgentWithIpv6Rows, RequestsAnsweredByIdentifierOrderWhereverTheNameEnds)
{
    // Names that sort behind the last connection lead here. In 2.16.32.1.13.184.300 the 300 is
    // larger than the 0 at that place in 2001:db8::5, so the name lies past c4 even though 300 is
    // not a possible octet.
    const Oid firstListener = Cell(kTcpListener, 4, l1);
    const Oid lastEndpoint = Cell(kUdpEndpoint, 8, u2);
    struct Case {
        const char* what;
        uint8_t pdu;
        Oid name;
        Oid next; // the name answered; empty: noSuchName
        uint8_t type = ASN_NULL;
        int32_t number = 0;
    } cases[] = {
        {"the table", SNMP_PDU_GETNEXT, kTcpConnection, Cell(kTcpConnection, 7, c1), ASN_INTEGER, 5},
        {"its entry", SNMP_PDU_GETNEXT, Join(kTcpConnection, {1}), Cell(kTcpConnection, 7, c1)},
        {"an index column, not served", SNMP_PDU_GETNEXT, Join(kTcpConnection, {1, 3, 2, 16}),
         Cell(kTcpConnection, 7, c1)},
        {"the column", SNMP_PDU_GETNEXT, Join(kTcpConnection, {1, 7}), Cell(kTcpConnection, 7, c1)},
        {"after the address type", SNMP_PDU_GETNEXT, Cell(kTcpConnection, 7, {2}), Cell(kTcpConnection, 7, c1)},
        {"inside the first address", SNMP_PDU_GETNEXT, Cell(kTcpConnection, 7, Cut(c1, 2 + 15)),
         Cell(kTcpConnection, 7, c1)},
        {"inside an address, between rows", SNMP_PDU_GETNEXT, Cell(kTcpConnection, 7, Cut(c3, 2 + 11)),
         Cell(kTcpConnection, 7, c3)},
        {"after a whole local address", SNMP_PDU_GETNEXT, Cell(kTcpConnection, 7, Cut(c2, 18)),
         Cell(kTcpConnection, 7, c1)},
        {"inside the remote address", SNMP_PDU_GETNEXT, Cell(kTcpConnection, 7, Cut(c1, 19 + 2 + 16)),
         Cell(kTcpConnection, 7, c1)},
        {"a row's whole index", SNMP_PDU_GETNEXT, Cell(kTcpConnection, 7, c2), Cell(kTcpConnection, 7, c3), ASN_INTEGER,
         5},
        {"a longer index than any row", SNMP_PDU_GETNEXT, Cell(kTcpConnection, 7, Join(c2, {0})),
         Cell(kTcpConnection, 7, c3)},
        {"an octet above 255", SNMP_PDU_GETNEXT, Cell(kTcpConnection, 7, {2, 16, 32, 1, 13, 184, 300}), firstListener},
        {"an IPv4 address type", SNMP_PDU_GETNEXT, Cell(kTcpConnection, 7, {1, 4, 127, 0, 0, 1}),
         Cell(kTcpConnection, 7, c1)},
        {"a later address type", SNMP_PDU_GETNEXT, Cell(kTcpConnection, 7, {3}), firstListener},
        {"the column after the last", SNMP_PDU_GETNEXT, Join(kTcpConnection, {1, 8}), firstListener},
        {"the next entry", SNMP_PDU_GETNEXT, Join(kTcpConnection, {2}), firstListener},
        {"the last listener", SNMP_PDU_GETNEXT, Cell(kTcpListener, 4, l2), Cell(kUdp, 1, {0, 0, 0, 0, 68})},
        {"inside a listener's port", SNMP_PDU_GETNEXT, Cell(kTcpListener, 4, Cut(l1, 18)), firstListener},
        {"the last endpoint", SNMP_PDU_GETNEXT, lastEndpoint, {}},
        {"past the last endpoint's instance", SNMP_PDU_GETNEXT, Join(lastEndpoint, {5}), {}},
        {"GET of a connection", SNMP_PDU_GET, Cell(kTcpConnection, 7, c4), Cell(kTcpConnection, 7, c4), ASN_INTEGER,
         11},
        {"GET of a listener", SNMP_PDU_GET, Cell(kTcpListener, 4, l2), Cell(kTcpListener, 4, l2), ASN_UNSIGNED32, 0},
        {"GET of an endpoint", SNMP_PDU_GET, Cell(kUdpEndpoint, 8, u1), Cell(kUdpEndpoint, 8, u1), ASN_UNSIGNED32, 0},
        {"GET ending inside an address", SNMP_PDU_GET, Cell(kTcpConnection, 7, Cut(c1, 10)), {}},
        {"GET of an index column", SNMP_PDU_GET, Cell(kTcpConnection, 3, c1), {}},
        {"GET of another instance", SNMP_PDU_GET, Cell(kUdpEndpoint, 8, Join(Cut(u1, 38), {2})), {}},
        {"GET with an IPv4 address type",
         SNMP_PDU_GET,
         Cell(kTcpListener, 4, {1, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7010}),
         {}},
        {"GET with a huge octet",
         SNMP_PDU_GET,
         Cell(kTcpListener, 4, {2, 16, 0xFFFFFFFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7010}),
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Reply r = Ask(agent, c.pdu, {c.name})[0];
        if (c.next.empty()) {
            EXPECT_EQ(r.status, SNMP_ERRORSTATUS_NOSUCHNAME);
            EXPECT_EQ(r.index, 1);
            EXPECT_EQ(r.name, c.name) << "a failed request leaves its binding as it came";
            continue;
        }
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.name, c.next);
        if (c.type != ASN_NULL) {
            EXPECT_EQ(r.type, c.type);
            EXPECT_EQ(r.number, c.number);
        }
    }
}

TEST_F(AgentWithIpv6Rows, EachTablesWalkSeesOneSnapshotOfItsOwnSockets)
{
    Reply r = Next(agent, kTcpConnection);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(source->tcp6Reads, 1); // the connections and the listeners
    source->tcp6.clear();
    int rows = 1;
    // Position 7 is the table's number. The column needs no test here, because the walk meets only
    // one column in the connection table.
    for (r = Next(agent, r.name); r.status == 0 && r.name[7] == 19; r = Next(agent, r.name))
        ++rows;
    EXPECT_EQ(rows, 4) << "the walk keeps the table it started with";
    // Its end leads into the listener table, whose snapshot came with the connections'.
    EXPECT_EQ(r.name[7], 20u);
    EXPECT_EQ(source->tcp6Reads, 1);
    EXPECT_EQ(Next(agent, kTcpConnection).name, Cell(kUdp, 1, {0, 0, 0, 0, 68}))
        << "a new walk reads again: no IPv6 TCP socket is left, listener or not";
    EXPECT_EQ(source->tcp6Reads, 2);
    EXPECT_EQ(Next(agent, kTcpListener).name, Cell(kUdp, 1, {0, 0, 0, 0, 68}));
    EXPECT_EQ(source->tcp6Reads, 2) << "the listeners of the same reading";
    // Rows tells the size of the snapshot the agent holds, not of the source. The source has three
    // IPv6 UDP rows at this point, yet the count stays 0 until a request reads them, and is then 2
    // because the twins share an index.
    EXPECT_EQ(agent.Rows(KernelTable::Tcp6), 0u);
    EXPECT_EQ(agent.Rows(KernelTable::Udp6), 0u) << "no UDP walk yet";
    EXPECT_EQ(Next(agent, kUdpEndpoint).name, Cell(kUdpEndpoint, 8, u1));
    EXPECT_EQ(agent.Rows(KernelTable::Udp6), 2u);
}

// An empty IPv4 table's walk ends in the first cell after it, which may need that
// table's first snapshot; the walk of that table right after uses it instead of
// reading the kernel once more, and any later walk start reads again.
TEST_F(AgentWithIpv6Rows, AWalkRightAfterTheOneThatRanIntoItsTableUsesThatSnapshot)
{
    source->tcp.clear();
    EXPECT_EQ(Next(agent, kTcp).name, Cell(kTcpConnection, 7, c1));
    EXPECT_EQ(source->tcp6Reads, 1);
    EXPECT_EQ(Next(agent, kTcpConnection).name, Cell(kTcpConnection, 7, c1));
    EXPECT_EQ(source->tcp6Reads, 1) << "the snapshot of the request before";
    EXPECT_EQ(Next(agent, kTcpConnection).name, Cell(kTcpConnection, 7, c1));
    EXPECT_EQ(source->tcp6Reads, 2) << "a walk start after any other request reads again";

    // Only the very next request: one in between, and the walk reads again.
    source->udp.clear();
    EXPECT_EQ(Next(agent, kUdp).name, Cell(kUdpEndpoint, 8, u1));
    EXPECT_EQ(source->udp6Reads, 1);
    // The answer is not looked at. This request only stands between the one that took the endpoint
    // snapshot and the walk of that table; without it udp6Reads would stay at 1.
    Next(agent, kTcp);
    EXPECT_EQ(Next(agent, kUdpEndpoint).name, Cell(kUdpEndpoint, 8, u1));
    EXPECT_EQ(source->udp6Reads, 2);
}
