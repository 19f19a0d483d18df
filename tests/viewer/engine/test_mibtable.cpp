// Table walks against a scripted agent: rows in order, the listen filter, and the
// error paths (a failing first GETNEXT, a failing GET for one row, a name outside
// the table, an empty table, an agent that repeats itself, no agent at all).
#include "tests/support/viewer/memoryagent.h"
#include "viewer/engine/mibtable.h"
#include "tests/support/helpers.h"
#include "tests/support/testmain.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <functional>
#include <string>
#include <vector>

using namespace kv;

namespace {

using Oid = std::vector<uint32_t>;

uint32_t Ip(const char* dotted) { return kvtest::Addr(dotted); }

// The memory agent, with a hook that may answer a request instead of it.
class ScriptedAgent : public MibAgentApi {
public:
    // Scripts fill this agent's tables directly, and a hook can call its Query to get a real
    // answer and then alter only a part of it.
    MemoryAgent inner;
    // Init returns this whatever the inner agent said. With false, the agent still holds rows, so
    // a walk that ignored the refusal would show them.
    bool initResult = true;
    // Called before the inner agent with the request number (1-based); returns true
    // when it answered the request itself (through *handled).
    std::function<bool(int call, uint8_t pdu, SnmpVarBindList* list, int32_t* status, int32_t* index, bool* handled)>
        hook;
    std::vector<Oid> getNames; // the first binding of every GET
    // GET and GETNEXT are counted together and the number is raised before the hook runs, so the
    // first request of an agent is call 1.
    int calls = 0;

    bool Init(uint32_t up, void** trap, AsnObjectIdentifier* view) override
    {
        inner.Init(up, trap, view);
        return initResult;
    }
    // Each request is counted, a GET has its name copied, and then the hook may answer. Since the
    // name is taken before the hook, a GET that the hook fails is recorded too. When the hook
    // returns false, the inner agent answers.
    bool Query(uint8_t pdu, SnmpVarBindList* list, int32_t* status, int32_t* index) override
    {
        ++calls;
        if (pdu == SNMP_PDU_GET)
            getNames.emplace_back(list->list[0].name.ids, list->list[0].name.ids + list->list[0].name.idLength);
        // Starts true so that a hook which sets only status and index stands for a delivered
        // request carrying an SNMP error. To stand for a request the agent refused, the hook must
        // set *handled to false.
        bool result = true;
        if (hook && hook(calls, pdu, list, status, index, &result))
            return result;
        return inner.Query(pdu, list, status, index);
    }
};

// Turns each callback of a walk into one line of text, in the order of arrival, so that a test can
// compare a whole walk with a list of strings. Rows and messages are kept apart and both pile up
// over several walks.
class Reader : public CMibTable {
public:
    std::vector<std::string> rows;
    std::vector<std::string> prints;

protected:
    void OnTcpRow(const TcpRow& row) override
    {
        const Endpoint &l = row.key.local, &m = row.key.remote;
        const uint32_t state = row.state;
        if (l.address.IsV6()) {
            rows.push_back("TCP [" + Ipv6Text(l.address.bytes) + "]:" + std::to_string(l.port) + " [" +
                           Ipv6Text(m.address.bytes) + "]:" + std::to_string(m.port) + " " + std::to_string(state));
            return;
        }
        // Two dotted addresses of at most 15 characters, three numbers of at most 10 digits and
        // the separators make 68 characters, so the buffer cannot cut a row short.
        char text[128];
        snprintf(text, sizeof text, "TCP %s:%u %s:%u %u", AddressText(l.address).c_str(), l.port,
                 AddressText(m.address).c_str(), m.port, state);
        rows.push_back(text);
    }
    void OnUdpRow(const UdpRow& row) override
    {
        const Endpoint& local = row.local;
        if (local.address.IsV6())
            rows.push_back("UDP [" + Ipv6Text(local.address.bytes) + "]:" + std::to_string(local.port));
        else
            rows.push_back("UDP " + AddressText(local.address) + ":" + std::to_string(local.port));
    }
    // Stores the formatted message as it comes, with its line end, which is why the expected
    // messages below finish in \n. Text past 255 characters would be cut by vsnprintf.
    void Print(const char* format, ...) override
    {
        char text[256];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof text, format, args);
        va_end(args);
        prints.push_back(text);
    }
};

struct Walks : ::testing::Test {
    ScriptedAgent agent;
    Reader reader;
    void SetUp() override
    {
        agent.inner.tcp = {
            {5, Ip("10.0.0.1"), 1000, Ip("10.0.0.2"), 80},
            {2, Ip("0.0.0.0"), 22, 0, 0},
            {13, Ip("10.0.0.1"), 1001, Ip("10.0.0.3"), 443},
        };
        agent.inner.udp = {{Ip("0.0.0.0"), 53}, {Ip("127.0.0.1"), 5353}};
        ASSERT_TRUE(reader.Init(agent));
    }
};

// Rewrites the name returned by a GETNEXT to one outside the walked table.
void RenameTo(SnmpVarBindList* list, const Oid& name)
{
    // The binding owns its array of ids, and the copy below puts a new array in the same field, so
    // the old one must be freed first or it would leak. The value of the binding stays as the
    // agent gave it.
    SnmpUtilOidFree(&list->list[0].name);
    AsnObjectIdentifier src{uint32_t(name.size()), const_cast<uint32_t*>(name.data())};
    SnmpUtilOidCpy(&list->list[0].name, &src);
}

} // namespace

TEST_F(Walks, RowsComeInIdentifierOrderAndTheListenFilterAppliesToTcpOnly)
{
    reader.WalkTcp();
    reader.WalkUdp();
    EXPECT_EQ(reader.rows, (std::vector<std::string>{
                               "TCP 0.0.0.0:22 0.0.0.0:0 2",
                               "TCP 10.0.0.1:1000 10.0.0.2:80 5",
                               "TCP 10.0.0.1:1001 10.0.0.3:443 13", // unknown state passed through
                               "UDP 0.0.0.0:53",
                               "UDP 127.0.0.1:5353",
                           }));
    EXPECT_TRUE(reader.prints.empty());

    // The reader adds to rows on every walk, so the first pass has to be cleared away. The filter
    // is read at walk time and needs no second Init: the TCP row in state 2 goes, while the UDP
    // rows stay.
    reader.rows.clear();
    reader.listen = false;
    reader.WalkTcp();
    reader.WalkUdp();
    EXPECT_EQ(reader.rows, (std::vector<std::string>{
                               "TCP 10.0.0.1:1000 10.0.0.2:80 5",
                               "TCP 10.0.0.1:1001 10.0.0.3:443 13",
                               "UDP 0.0.0.0:53",
                               "UDP 127.0.0.1:5353",
                           }));
}

TEST_F(Walks, RemotePortIsZeroWheneverTheRemoteAddressIs)
{
    // The agent reports remote port 999 beside a zero remote address, and the row must show 0.
    // State 8 instead of 2 shows that the rule depends on the address and not on listening.
    agent.inner.tcp = {{8, Ip("10.0.0.1"), 7, 0, 999}};
    reader.WalkTcp();
    EXPECT_EQ(reader.rows, std::vector<std::string>{"TCP 10.0.0.1:7 0.0.0.0:0 8"});
}

TEST_F(Walks, ErrorPaths)
{
    struct Case {
        const char* what;
        bool tcp;
        // Runs after the tables are copied into the agent of the case and before Init. A hook may
        // keep a reference to that agent, because it outlives the walk.
        std::function<void(ScriptedAgent&)> script;
        std::vector<std::string> rows;
        std::vector<std::string> prints;
    };
    // Makes a hook that answers with the given error and leaves *handled alone, so the request
    // itself counts as delivered. It answers every call it receives, so the scripts put a test of
    // the call number in front of it. The values are captured by copy because the hook outlives
    // this call.
    const auto fail = [](int32_t status, int32_t index) {
        return [=](int, uint8_t, SnmpVarBindList*, int32_t* s, int32_t* i, bool*) {
            *s = status;
            *i = index;
            return true;
        };
    };
    const std::vector<Case> cases = {
        {"error status on the first GETNEXT",
         true,
         [&](ScriptedAgent& a) {
             a.hook = [f = fail(5, 1)](int call, uint8_t p, SnmpVarBindList* l, int32_t* s, int32_t* i, bool* h) {
                 return call == 1 && f(call, p, l, s, i, h);
             };
         },
         {},
         {"SNMP Error Status = 5 Index = 1\n"}},
        {"first GETNEXT refused by the agent",
         false,
         [](ScriptedAgent& a) {
             // Neither status nor index is set here, so the message expected for a refused request
             // shows 0 for both.
             a.hook = [](int call, uint8_t, SnmpVarBindList*, int32_t*, int32_t*, bool* h) {
                 *h = false;
                 return call == 1;
             };
         },
         {},
         {"SNMP Error Status = 0 Index = 0\n"}},
        {"noSuchName on the first GETNEXT ends quietly",
         true,
         [&](ScriptedAgent& a) {
             // Status 2 is the normal end of a table when a GETNEXT gets it, so nothing is
             // printed. The same status on a GET, in the next case, is reported.
             a.hook = [f = fail(2, 1)](int call, uint8_t p, SnmpVarBindList* l, int32_t* s, int32_t* i, bool* h) {
                 return call == 1 && f(call, p, l, s, i, h);
             };
         },
         {},
         {}},
        {"a failing GET skips that row only",
         true,
         [&](ScriptedAgent& a) {
             // Requests: 1 GETNEXT, 2 GET row 1, 3 GETNEXT, 4 GET row 2, ...
             a.hook = [f = fail(2, 3)](int call, uint8_t p, SnmpVarBindList* l, int32_t* s, int32_t* i, bool* h) {
                 return call == 4 && f(call, p, l, s, i, h);
             };
         },
         {"TCP 0.0.0.0:22 0.0.0.0:0 2", "TCP 10.0.0.1:1001 10.0.0.3:443 13"},
         {"SNMP Error Status = 2 Index = 3\n"}},
        {"a GETNEXT error in mid-walk keeps the rows before it",
         false,
         [&](ScriptedAgent& a) {
             a.hook = [f = fail(5, 1)](int call, uint8_t p, SnmpVarBindList* l, int32_t* s, int32_t* i, bool* h) {
                 return call == 3 && f(call, p, l, s, i, h);
             };
         },
         {"UDP 0.0.0.0:53"},
         {"SNMP Error Status = 5 Index = 1\n"}},
        {"a name outside the table ends the walk without a fetch",
         true,
         [&](ScriptedAgent& a) {
             a.hook = [&a](int call, uint8_t p, SnmpVarBindList* l, int32_t* s, int32_t* i, bool* h) {
                 if (call != 3)
                     return false;
                 *h = a.inner.Query(p, l, s, i);
                 RenameTo(l, {1, 3, 6, 1, 2, 1, 6, 14, 1, 1, 10, 0, 0, 1, 1000, 10, 0, 0, 2, 80});
                 return true;
             };
         },
         {"TCP 0.0.0.0:22 0.0.0.0:0 2"},
         {}},
        {"a name in the table but not in column 1 ends the walk",
         false,
         [&](ScriptedAgent& a) {
             a.hook = [&a](int call, uint8_t p, SnmpVarBindList* l, int32_t* s, int32_t* i, bool* h) {
                 if (call != 1)
                     return false;
                 *h = a.inner.Query(p, l, s, i);
                 // The tenth number is the column, here 3 instead of 1. As this is the first
                 // answer, the walk ends with no row at all.
                 RenameTo(l, {1, 3, 6, 1, 2, 1, 7, 5, 1, 3, 0, 0, 0, 0, 53});
                 return true;
             };
         },
         {},
         {}},
        {"an agent that answers the same name again cannot hold the walk",
         true,
         [&](ScriptedAgent& a) {
             a.hook = [&a](int call, uint8_t p, SnmpVarBindList* l, int32_t* s, int32_t* i, bool* h) {
                 if (p != SNMP_PDU_GETNEXT || call == 1)
                     return false;
                 *h = a.inner.Query(p, l, s, i);
                 RenameTo(l, {1, 3, 6, 1, 2, 1, 6, 13, 1, 1, 0, 0, 0, 0, 22, 0, 0, 0, 0, 0});
                 return true;
             };
         },
         {"TCP 0.0.0.0:22 0.0.0.0:0 2"},
         {}},
        // A record keeps a port in 16 bits: a larger one would stand for another.
        {"a TCP row with a port past 65535 is skipped",
         true,
         [](ScriptedAgent& a) { a.inner.tcp[0].remotePort = 65616; },
         {"TCP 0.0.0.0:22 0.0.0.0:0 2", "TCP 10.0.0.1:1001 10.0.0.3:443 13"},
         {}},
        {"a TCP row with a negative port is skipped",
         true,
         [](ScriptedAgent& a) { a.inner.tcp[0].localPort = uint32_t(-3); },
         {"TCP 0.0.0.0:22 0.0.0.0:0 2", "TCP 10.0.0.1:1001 10.0.0.3:443 13"},
         {}},
        {"a UDP row with a port past 65535 is skipped",
         false,
         [](ScriptedAgent& a) { a.inner.udp[1].localPort = 70000; },
         {"UDP 0.0.0.0:53"},
         {}},
        {"an empty TCP table ends at the first UDP cell", true, [](ScriptedAgent& a) { a.inner.tcp.clear(); }, {}, {}},
        {"an empty UDP table ends past the last cell", false, [](ScriptedAgent& a) { a.inner.udp.clear(); }, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedAgent a;
        a.inner.tcp = agent.inner.tcp;
        a.inner.udp = agent.inner.udp;
        c.script(a);
        Reader r;
        ASSERT_TRUE(r.Init(a));
        if (c.tcp)
            r.WalkTcp();
        else
            r.WalkUdp();
        EXPECT_EQ(r.rows, c.rows);
        EXPECT_EQ(r.prints, c.prints);
        // No row fetch ever used a name outside the walked table's first column.
        const uint32_t table = c.tcp ? 6 : 7;
        for (const Oid& name : a.getNames) {
            // Must be fatal, because the checks below read up to the tenth number of the name.
            ASSERT_GE(name.size(), 10u);
            EXPECT_EQ(name[6], table);
            EXPECT_EQ(name[9], 1u);
        }
    }
}

TEST(MibTableInit, WithoutAnAgentWalksDeliverNothing)
{
    Reader never;
    never.WalkTcp();
    never.WalkUdp();
    EXPECT_TRUE(never.rows.empty());

    ScriptedAgent refusing;
    refusing.initResult = false;
    refusing.inner.tcp = {{5, Ip("10.0.0.1"), 1, Ip("10.0.0.2"), 2}};
    Reader r;
    EXPECT_FALSE(r.Init(refusing));
    r.WalkTcp();
    EXPECT_TRUE(r.rows.empty());
    // Not one request was sent, although the agent holds a row: the failed Init alone keeps the
    // walk from asking.
    EXPECT_EQ(refusing.calls, 0);

    EXPECT_FALSE(r.Init(std::string("/nonexistent/libkvmib.so")));
    EXPECT_FALSE(r.Init(std::string("libm.so.6"))); // loads, but has no entry points
    EXPECT_FALSE(r.Loaded());
    r.WalkUdp();
    EXPECT_TRUE(r.rows.empty());

    // The same reader is used again after three failed Inits, so a failure must leave it able to
    // load a working module.
    EXPECT_TRUE(r.Init(kvtest::BuiltProgram(kMibAgentModuleName)));
    EXPECT_TRUE(r.Loaded());
}

namespace {

Ipv6Bytes V6(const char* text)
{
    Ipv6Bytes a{};
    // A failed parse marks the test as failed but carries on, since ASSERT_TRUE can only be used
    // in a function that returns void.
    EXPECT_TRUE(ParseIpv6(text, a)) << text;
    return a;
}

// A cell name of the IPv6 connection table with the local octet at position 2 of
// the index replaced: a name of the column whose index is no row's.
Oid ConnectionCell(uint32_t firstOctet)
{
    Oid o = {1, 3, 6, 1, 2, 1, 6, 19, 1, 7, 2, 16, firstOctet};
    // Ten numbers lead to the column and 38 form the index: type, length, 16 octets and port for
    // each side, (1 + 1 + 16 + 1) * 2. The zeros leave the remote side with type 0 and length 0.
    o.resize(10 + 38, 0);
    return o;
}

} // namespace

// The version-neutral tables give a whole row per GETNEXT, with the same rules as
// the IPv4 walks: the walk ends where the column ends, on noSuchName or an error
// (reported), on an answer that does not move forward; a row it cannot read is
// skipped.
TEST(Ipv6Walks, RowsOneRequestEachAndTheWalksEndings)
{
    // [::]:22 comes last although its address sorts first, because listeners are read from a table
    // of their own after the connections. The case without listen relies on this when it drops the
    // last element.
    const std::vector<std::string> all = {
        "TCP [::1]:7010 [::1]:41866 5",
        "TCP [::ffff:10.0.0.5]:443 [::ffff:10.0.0.9]:50000 11",
        "TCP [2001:db8::5]:22 [2001:db8::9]:50001 13",
        "TCP [::]:22 [::]:0 2",
    };
    struct Case {
        const char* what;
        bool listen;
        std::function<void(ScriptedAgent&)> script;
        std::vector<std::string> rows;
        std::vector<std::string> prints;
    };
    const std::vector<Case> cases = {
        {"connections, then listeners, in identifier order", true, [](ScriptedAgent&) {}, all, {}},
        {"without listen the listener table is not asked",
         false,
         [](ScriptedAgent&) {},
         std::vector<std::string>(all.begin(), all.end() - 1),
         {}},
        {"an error status ends the walk, reported",
         true,
         [](ScriptedAgent& a) {
             // Calls 1 to 3 deliver one connection each, so call 4 is the request that would
             // otherwise find the end of the column.
             a.hook = [](int call, uint8_t, SnmpVarBindList*, int32_t* s, int32_t* i, bool*) {
                 if (call != 4)
                     return false;
                 *s = 5;
                 *i = 1;
                 return true;
             };
         },
         all, // three connections, the error ends their walk; the listeners' follows
         {"SNMP Error Status = 5 Index = 1\n"}},
        {"noSuchName ends quietly",
         false,
         [](ScriptedAgent& a) {
             a.hook = [](int, uint8_t, SnmpVarBindList*, int32_t* s, int32_t* i, bool*) {
                 *s = 2;
                 *i = 1;
                 return true;
             };
         },
         {},
         {}},
        {"a row whose address part is no octet is skipped",
         false,
         [](ScriptedAgent& a) {
             a.hook = [&a](int call, uint8_t p, SnmpVarBindList* l, int32_t* s, int32_t* i, bool* h) {
                 if (call != 2)
                     return false;
                 *h = a.inner.Query(p, l, s, i);
                 // 0x1FF is 511, more than the 255 an octet can hold.
                 RenameTo(l, ConnectionCell(0x1FF)); // after every row: the walk then leaves the table
                 return true;
             };
         },
         {all[0]},
         {}},
        {"a name of another table ends the walk",
         false,
         [](ScriptedAgent& a) {
             a.hook = [&a](int call, uint8_t p, SnmpVarBindList* l, int32_t* s, int32_t* i, bool* h) {
                 if (call != 2)
                     return false;
                 *h = a.inner.Query(p, l, s, i);
                 // This is a well-formed listener name, for [::1]:80, so it is the table number 20
                 // in place of 19 that ends the walk.
                 RenameTo(l,
                          {1, 3, 6, 1, 2, 1, 6, 20, 1, 4, 2, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 80});
                 return true;
             };
         },
         {all[0]},
         {}},
        {"an agent that answers the same name again cannot hold the walk",
         false,
         [](ScriptedAgent& a) {
             a.hook = [&a](int call, uint8_t p, SnmpVarBindList* l, int32_t* s, int32_t* i, bool* h) {
                 if (call == 1)
                     return false;
                 *h = a.inner.Query(p, l, s, i);
                 // An all-zero local address sorts before the [::1] already delivered, so the
                 // answer goes backwards. If the walk merely skipped it as unreadable, every later
                 // call would return it again.
                 RenameTo(l, ConnectionCell(0));
                 return true;
             };
         },
         {all[0]},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedAgent a;
        a.inner.tcp = {{5, Ip("10.0.0.1"), 1000, Ip("10.0.0.2"), 80}}; // never part of an IPv6 walk
        // Connections and the listener share this vector, out of order. The row in state 2 is the
        // one expected from the listener table.
        a.inner.tcp6 = {
            {13, V6("2001:db8::5"), 22, V6("2001:db8::9"), 50001},
            {5, V6("::1"), 7010, V6("::1"), 41866},
            {2, V6("::"), 22, {}, 0},
            {11, V6("::ffff:10.0.0.5"), 443, V6("::ffff:10.0.0.9"), 50000},
        };
        c.script(a);
        Reader r;
        ASSERT_TRUE(r.Init(a));
        r.listen = c.listen;
        r.WalkTcp(AF_INET6);
        EXPECT_EQ(r.rows, c.rows);
        EXPECT_EQ(r.prints, c.prints);
        EXPECT_TRUE(a.getNames.empty()) << "the index holds the whole row: no GET";
    }

    ScriptedAgent a;
    // The two entries for [::1]:53 have the same name, and GETNEXT moves past a name, so they give
    // one row. Addresses are compared before ports, which puts [::]:5353 first. Two rows and the
    // closing request make three calls.
    a.inner.udp6 = {{V6("::1"), 53}, {V6("::"), 5353}, {V6("::1"), 53}};
    Reader r;
    ASSERT_TRUE(r.Init(a));
    r.WalkUdp(AF_INET6);
    EXPECT_EQ(r.rows, (std::vector<std::string>{"UDP [::]:5353", "UDP [::1]:53"}));
    EXPECT_EQ(a.calls, 3) << "one request per row and the one that ends the walk";
}
