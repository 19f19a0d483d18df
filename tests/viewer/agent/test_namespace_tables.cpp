// The agent against the real kernel, inside a network namespace made for the test:
// a full walk through the loaded module delivers exactly the sockets the test
// opened there, in identifier order, the same rows /proc and netlink list.
#include "viewer/agent/kerneltables.h"
#include "viewer/engine/mibtable.h"
#include "viewer/engine/socketdiag.h"
#include "tests/support/netnsenter.h"
#include "tests/support/testmain.h"
#include "tests/support/waits.h"
#include "tests/viewer/loopsockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

using namespace kv;
using kvtest::EnterNamespace;
using namespace kvtest::loop;

namespace {

std::string Text(uint32_t state, uint32_t la, uint32_t lp, uint32_t ra, uint32_t rp)
{
    in_addr l{la}, r{ra};
    // Copied into a string at once: inet_ntoa returns a static buffer that the second call below
    // overwrites.
    std::string local = inet_ntoa(l);
    return std::to_string(state) + " " + local + ":" + std::to_string(lp) + " " + inet_ntoa(r) + ":" +
           std::to_string(rp);
}

// For expectations written by hand. The state comes last here but first in the numeric overload;
// the address type, string or number, picks between the two.
std::string Text(const char* la, uint32_t lp, const char* ra, uint32_t rp, uint32_t state)
{
    return Text(state, inet_addr(la), lp, inet_addr(ra), rp);
}

// Identifier order: local address and port, then remote address and port.
std::vector<std::string> InOrder(std::vector<KernelTcpRow> rows)
{
    // ntohl makes the addresses compare as numbers, first octet first; on a little-endian host the
    // raw value would rank by the last octet. The state is not part of the key, so two rows with
    // the same ends count as one socket even if their states differ.
    auto key = [](const KernelTcpRow& r) {
        return std::make_tuple(ntohl(r.localAddr), r.localPort, ntohl(r.remoteAddr), r.remotePort);
    };
    std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
    // unique only drops neighbours, so it depends on the sort before it. The two listeners sharing
    // port 5002 become one row here, and the stable sort means the one the source listed first is
    // kept.
    rows.erase(std::unique(rows.begin(), rows.end(), [&](const auto& a, const auto& b) { return key(a) == key(b); }),
               rows.end());
    std::vector<std::string> out;
    for (const auto& r : rows)
        out.push_back(Text(r.state, r.localAddr, r.localPort, r.remoteAddr, r.remotePort));
    return out;
}

// UDP rows borrow the TCP path with state and remote end set to 0, so they are ordered by local
// end alone and several sockets on one local end fold into a single row.
std::vector<std::string> InOrder(std::vector<KernelUdpRow> rows)
{
    std::vector<KernelTcpRow> tcp;
    for (const auto& r : rows)
        tcp.push_back({0, r.localAddr, r.localPort, 0, 0});
    return InOrder(tcp);
}

// Turns the rows a walk delivers into text, in the order they arrive and without sorting, so that
// a wrong order fails the comparison. The vectors only grow: clear them before walking again with
// the same object.
class Collector : public CMibTable {
public:
    std::vector<std::string> tcp, udp;

protected:
    void OnTcpRow(const TcpRow& row) override
    {
        const SocketKey& key = row.key;
        const uint32_t state = row.state;
        tcp.push_back(Text(state, key.local.address.V4(), key.local.port, key.remote.address.V4(), key.remote.port));
    }
    void OnUdpRow(const UdpRow& row) override { udp.push_back(Text(0, row.local.address.V4(), row.local.port, 0, 0)); }
    // A message from the agent fails the test by itself, even if the rows are right. Only the
    // format string is shown, without its arguments filled in.
    void Print(const char* format, ...) override { ADD_FAILURE() << "agent error: " << format; }
};

} // namespace

TEST(NamespaceTables, AWalkDeliversExactlyTheKernelsSocketsInOrder)
{
    KV_REQUIRE_ROOT();
    kvtest::NetNamespace ns("kvmib");
    // A socket belongs to the namespace it is created in, so this must come before any socket is
    // opened and before the walk. Locals are destroyed in reverse order: the sockets go first,
    // then this object, then the namespace.
    EnterNamespace inside(ns.Name());
    ASSERT_TRUE(inside.Ok());

    Sockets s;
    const int l5000 = Listener(s, "127.0.0.1", 5000);
    const int l5001 = Listener(s, "0.0.0.0", 5001);
    Listener(s, "0.0.0.0", 5002, true);
    Listener(s, "0.0.0.0", 5002, true); // shares the port: one row
    auto [est, estPeer, estPort] = Connect(s, l5000, 5000);
    auto [cw, cwPeer, cwPort] = Connect(s, l5001, 5001);
    CloseNow(s, cw); // the peer stays in CLOSE_WAIT, this side in FIN_WAIT2
    // Both ends get closed, yet one row is expected from this pair: the end that closed first
    // stays in TIME_WAIT, while the other leaves the table once its close is acknowledged.
    auto [tw, twPeer, twPort] = Connect(s, l5000, 5000);
    CloseNow(s, tw); // active close first: TIME_WAIT once the peer closes too
    CloseNow(s, twPeer);
    Udp(s, "127.0.0.1", 6000);
    Udp(s, "0.0.0.0", 6001);
    // Bound and nothing more: in no listing (ss and /proc/net list none either).
    BoundOnly(s, "127.0.0.1", 7777);
    BoundOnly(s, "0.0.0.0", 7778);
    const int connected = Udp(s, "127.0.0.1", 0);
    sockaddr_in to = Addr("127.0.0.1", 6000);
    ASSERT_EQ(::connect(connected, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(connected, reinterpret_cast<sockaddr*>(&bound), &len);
    const uint16_t udpPort = ntohs(bound.sin_port);
    (void)est;
    (void)estPeer;
    (void)cwPeer;

    std::vector<std::string> expectedTcp = {
        Text("0.0.0.0", 5001, "0.0.0.0", 0, 2),          Text("0.0.0.0", 5002, "0.0.0.0", 0, 2),
        Text("127.0.0.1", 5000, "0.0.0.0", 0, 2),        Text("127.0.0.1", 5000, "127.0.0.1", estPort, 5),
        Text("127.0.0.1", 5001, "127.0.0.1", cwPort, 8), Text("127.0.0.1", estPort, "127.0.0.1", 5000, 5),
        Text("127.0.0.1", cwPort, "127.0.0.1", 5001, 7), Text("127.0.0.1", twPort, "127.0.0.1", 5000, 11),
    };
    // Client ports are ephemeral: put the expectation in identifier order.
    std::sort(expectedTcp.begin() + 5, expectedTcp.end(), [&](const std::string& a, const std::string& b) {
        auto port = [](const std::string& t) { return std::stoi(t.substr(t.find(':') + 1)); };
        return port(a) < port(b);
    });
    std::vector<std::string> expectedUdp = {Text("0.0.0.0", 6001, "0.0.0.0", 0, 0),
                                            Text("127.0.0.1", 6000, "0.0.0.0", 0, 0),
                                            Text("127.0.0.1", udpPort, "0.0.0.0", 0, 0)};
    if (udpPort < 6000)
        std::swap(expectedUdp[1], expectedUdp[2]);

    Collector walk;
    ASSERT_TRUE(walk.Init(kvtest::BuiltProgram(kMibAgentModuleName)));
    // The closing handshakes take a moment on loopback.
    kvtest::WaitUntil([&] {
        // Every attempt starts empty; otherwise the rows of earlier attempts would pile up and the
        // comparison could never succeed.
        walk.tcp.clear();
        walk.udp.clear();
        walk.WalkTcp();
        walk.WalkUdp();
        // Only TCP is waited for, since UDP has no handshake to settle; its rows come from the
        // same last attempt. The result is compared again after the wait so that a timeout reports
        // the differing rows.
        return walk.tcp == expectedTcp;
    });
    EXPECT_EQ(walk.tcp, expectedTcp);
    EXPECT_EQ(walk.udp, expectedUdp);

    // The same rows as the kernel's own listings through both sources.
    std::vector<KernelTcpRow> tcp;
    std::vector<KernelUdpRow> udp;
    ProcTableSource proc;
    ASSERT_TRUE(proc.Read(&tcp));
    ASSERT_TRUE(proc.Read(&udp));
    // These listings need InOrder because they promise neither identifier order nor one row for a
    // shared port, both of which the walk has to deliver itself.
    EXPECT_EQ(InOrder(tcp), expectedTcp);
    EXPECT_EQ(InOrder(udp), expectedUdp);
    NetlinkTableSource netlink;
    ASSERT_TRUE(netlink.Available());
    ASSERT_TRUE(netlink.Read(&tcp));
    ASSERT_TRUE(netlink.Read(&udp));
    EXPECT_EQ(InOrder(tcp), expectedTcp);
    EXPECT_EQ(InOrder(udp), expectedUdp);
    // And the viewer's own dumps (owners, figures) ask for the same states.
    SocketDiagReader diag;
    for (const int protocol : {IPPROTO_TCP, IPPROTO_UDP}) {
        std::vector<KernelTcpRow> dumped;
        ASSERT_TRUE(diag.Dump(protocol, false, [&](const DiagSocket& d) {
            dumped.push_back({d.state, d.key.local.address.V4(), d.key.local.port,
                              d.IsTcp() ? d.key.remote.address.V4() : 0, d.IsTcp() ? d.key.remote.port : 0u});
        }));
        EXPECT_EQ(InOrder(dumped), protocol == IPPROTO_TCP ? expectedTcp : expectedUdp);
    }

    // With the listen flag off the walk leaves the three listeners out.
    walk.tcp.clear();
    walk.listen = false;
    walk.WalkTcp();
    // The listeners on 5001, 5002 and 5000 are the first three expected rows, so skipping them
    // leaves the five connection rows in unchanged order.
    EXPECT_EQ(walk.tcp, std::vector<std::string>(expectedTcp.begin() + 3, expectedTcp.end()));
}

// Nothing is opened here, so any row would have come from outside the namespace. Through Print, an
// agent that reports an empty table as an error fails as well.
TEST(NamespaceTables, AFreshNamespaceHasEmptyTables)
{
    KV_REQUIRE_ROOT();
    kvtest::NetNamespace ns("kvmib");
    EnterNamespace inside(ns.Name());
    ASSERT_TRUE(inside.Ok());
    Collector walk;
    ASSERT_TRUE(walk.Init(kvtest::BuiltProgram(kMibAgentModuleName)));
    walk.WalkTcp();
    walk.WalkUdp();
    EXPECT_TRUE(walk.tcp.empty());
    EXPECT_TRUE(walk.udp.empty());
}

namespace {

// The IPv6 counterpart of Text, with brackets to keep the address apart from the port. All-zero
// bytes print as "::", so a listener reads "2 [::]:7010 [::]:0". Each address has its own buffer,
// so both can be used in one expression.
std::string Text6(uint32_t state, const Ipv6Bytes& la, uint32_t lp, const Ipv6Bytes& ra, uint32_t rp)
{
    char l[INET6_ADDRSTRLEN], r[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, la.data(), l, sizeof l);
    inet_ntop(AF_INET6, ra.data(), r, sizeof r);
    return std::to_string(state) + " [" + l + "]:" + std::to_string(lp) + " [" + r + "]:" + std::to_string(rp);
}

class Collector6 : public CMibTable {
public:
    std::vector<std::string> tcp, udp;

protected:
    void OnTcpRow(const TcpRow& row) override
    {
        const SocketKey& key = row.key;
        const uint32_t state = row.state;
        // The failure does not end the walk: the row is still recorded and shows up in the later
        // comparison. IPv4-mapped addresses have to count as IPv6 here, as one of the expected
        // connections uses them.
        if (!key.local.address.IsV6())
            ADD_FAILURE() << "an IPv4 row in an IPv6 walk";
        tcp.push_back(Text6(state, key.local.address.bytes, key.local.port, key.remote.address.bytes, key.remote.port));
    }
    void OnUdpRow(const UdpRow& row) override
    {
        const Endpoint& local = row.local;
        if (!local.address.IsV6())
            ADD_FAILURE() << "an IPv4 row in an IPv6 walk";
        udp.push_back(Text6(0, local.address.bytes, local.port, {}, 0));
    }
    void Print(const char* format, ...) override { ADD_FAILURE() << "agent error: " << format; }
};

} // namespace

// The IPv6 sockets of a namespace through the loaded module: connections in
// identifier order, then listeners, the UDP endpoints once per local end; and the
// same sockets in /proc/net/tcp6 and udp6 as in the netlink dumps.
TEST(NamespaceTables, Ipv6WalksDeliverTheKernelsIpv6SocketsInOrder)
{
    KV_REQUIRE_ROOT();
    kvtest::NetNamespace ns("kvmib6");
    EnterNamespace inside(ns.Name());
    ASSERT_TRUE(inside.Ok());

    Sockets s;
    const int dual = Listener6(s, "::", 7010, false);
    const int l6 = Listener6(s, "::1", 7012, true);
    auto [c1, a1, p1] = ConnectTo(s, l6, "::1", 7012);
    // An IPv4 client on the "::" listener splits the connection over two tables: the accepted end
    // is an IPv6 socket with mapped addresses, the client end a plain IPv4 socket that only the
    // IPv4 walk at the end shows.
    auto [c2, a2, p2] = ConnectTo(s, dual, "127.0.0.1", 7010);
    Udp6(s, "::1", 7021);
    Udp6(s, "::", 7020);
    BoundOnly(s, "::1", 7777); // in no listing
    (void)c1, (void)a1, (void)c2, (void)a2;
    Ipv6Bytes loop{}, mapped{};
    inet_pton(AF_INET6, "::1", loop.data());
    inet_pton(AF_INET6, "::ffff:127.0.0.1", mapped.data());
    std::vector<std::string> connections = {Text6(5, loop, 7012, loop, p1), Text6(5, loop, p1, loop, 7012)};
    // Both ends of this connection have the local address ::1, so the lower local port comes
    // first.
    if (p1 < 7012)
        std::swap(connections[0], connections[1]);
    connections.push_back(Text6(5, mapped, 7010, mapped, p2));
    std::vector<std::string> expectedTcp = connections;
    expectedTcp.push_back(Text6(2, {}, 7010, {}, 0));
    expectedTcp.push_back(Text6(2, loop, 7012, {}, 0));
    // The sockets were opened in the opposite order, so a walk that simply followed creation order
    // would not match.
    const std::vector<std::string> expectedUdp = {Text6(0, {}, 7020, {}, 0), Text6(0, loop, 7021, {}, 0)};

    Collector6 walk;
    ASSERT_TRUE(walk.Init(kvtest::BuiltProgram(kMibAgentModuleName)));
    // No retry is needed, unlike in the IPv4 test: no connection is being closed, so the states
    // are already settled.
    walk.WalkTcp(AF_INET6);
    walk.WalkUdp(AF_INET6);
    EXPECT_EQ(walk.tcp, expectedTcp);
    EXPECT_EQ(walk.udp, expectedUdp);

    // Both sources list the same sockets: two listeners and three others.
    auto texts = [](const std::vector<KernelTcp6Row>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows)
            out.push_back(Text6(r.state, r.localAddr, r.localPort, r.remoteAddr, r.remotePort));
        std::sort(out.begin(), out.end());
        return out;
    };
    ProcTableSource proc;
    NetlinkTableSource netlink;
    ASSERT_TRUE(netlink.Available());
    std::vector<KernelTcp6Row> fromProc, fromNetlink;
    ASSERT_TRUE(proc.Read(&fromProc));
    ASSERT_TRUE(netlink.Read(&fromNetlink));
    EXPECT_EQ(texts(fromProc), texts(fromNetlink));
    // The three that do not listen are the two ends of the ::1 connection and the accepted end of
    // the mapped one.
    EXPECT_EQ(fromProc.size(), 5u);
    EXPECT_EQ(std::count_if(fromProc.begin(), fromProc.end(), [](const KernelTcp6Row& r) { return r.state == 2; }), 2);
    SocketDiagReader diag;
    size_t dumped = 0;
    ASSERT_TRUE(diag.Dump(
        IPPROTO_TCP, false, [&](const DiagSocket&) { ++dumped; }, AF_INET6));
    EXPECT_EQ(dumped, 5u);
    std::vector<KernelUdp6Row> udpProc, udpNetlink;
    ASSERT_TRUE(proc.Read(&udpProc));
    ASSERT_TRUE(netlink.Read(&udpNetlink));
    EXPECT_EQ(udpProc.size(), 2u);
    EXPECT_EQ(udpNetlink.size(), 2u);

    // The IPv4 walk does not see them.
    Collector v4;
    ASSERT_TRUE(v4.Init(kvtest::BuiltProgram(kMibAgentModuleName)));
    v4.WalkTcp();
    v4.WalkUdp();
    // Just the client end of the mapped connection: its accepted end and the dual listener are
    // IPv6 sockets, even though they serve IPv4 traffic.
    EXPECT_EQ(v4.tcp, std::vector<std::string>{Text("127.0.0.1", p2, "127.0.0.1", 7010, 5)});
    EXPECT_TRUE(v4.udp.empty());
}
