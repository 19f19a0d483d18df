/*
 * Builds a network of six namespaces in which a router, r1, splits the client's traffic over two
 * parallel branches, a and b, that meet again at r3 before dest. Namespaces and links come first,
 * then routes, then the nftables rule that picks the branch by setting a packet mark, and last the
 * pings that warm up the links.
 */
#include "tests/support/balancedtopology.h"

namespace kvtest {

BalancedTopology::BalancedTopology(Balancer balancer)
{
    // The order matters: the references below pick the nodes by index.
    for (const char* prefix : {"kvbc", "kvbr", "kvba", "kvbb", "kvb3", "kvbd"})
        m_nodes.push_back(std::make_unique<NetNamespace>(prefix));
    NetNamespace &client = *m_nodes[0], &r1 = *m_nodes[1], &a = *m_nodes[2], &b = *m_nodes[3], &r3 = *m_nodes[4],
                 &dest = *m_nodes[5];
    bool good = true;
    // A failed command is reported but does not stop the setup; it only clears good, which becomes
    // m_ok at the end.
    auto run = [&good](const std::string& command) {
        const CommandResult r = kvtest::Run(command);
        EXPECT_EQ(r.status, 0) << command << ": " << r.output;
        good = good && r.status == 0;
    };
    // A link: left's device (.1 of net) and right's (.2).
    auto link = [&run](const NetNamespace& left, const char* leftDev, const NetNamespace& right, const char* rightDev,
                       int net) {
        const std::string prefix = "10.77." + std::to_string(net) + ".";
        run("ip -n " + left.Name() + " link add " + leftDev + " type veth peer name " + rightDev + " netns " +
            right.Name());
        run("ip -n " + left.Name() + " addr add " + prefix + "1/24 dev " + leftDev);
        run("ip -n " + right.Name() + " addr add " + prefix + "2/24 dev " + rightDev);
        run("ip -n " + left.Name() + " link set " + leftDev + " up");
        run("ip -n " + right.Name() + " link set " + rightDev + " up");
    };
    // The client is the .2 of net 1: r1 is its left side.
    link(r1, "eth0", client, "eth0", 1);
    link(r1, "eth1", a, "eth0", 2);
    link(r1, "eth2", b, "eth0", 3);
    link(a, "eth1", r3, "eth0", 4);
    link(b, "eth1", r3, "eth1", 5);
    link(r3, "eth2", dest, "eth0", 6);
    run("ip -n " + client.Name() + " route add default via 10.77.1.1");
    run("ip -n " + dest.Name() + " route add default via 10.77.6.1");
    run("ip -n " + a.Name() + " route add default via 10.77.4.2");
    // The default route points onwards to r3, so without this one replies to the client would
    // bounce between a and r3.
    run("ip -n " + a.Name() + " route add 10.77.1.0/24 via 10.77.2.1");
    run("ip -n " + b.Name() + " route add default via 10.77.5.2");
    run("ip -n " + b.Name() + " route add 10.77.1.0/24 via 10.77.3.1");
    // Replies come back through a, whichever branch the probe took.
    run("ip -n " + r3.Name() + " route add 10.77.1.0/24 via 10.77.4.1");
    // r1: through a by default; what the balancer marks 2 goes through b.
    run("ip -n " + r1.Name() + " route add 10.77.6.0/24 via 10.77.2.2");
    run("ip -n " + r1.Name() + " route add 10.77.6.0/24 via 10.77.3.2 table 100");
    run("ip -n " + r1.Name() + " rule add fwmark 2 table 100");
    for (const NetNamespace* n : {&r1, &a, &b, &r3, &dest})
        run(n->Exec() + "sysctl -qw net.ipv4.ip_forward=1 net.ipv4.icmp_ratelimit=0");
    run(r1.Exec() + "nft add table ip kvbalance");
    // This hook runs before the routing decision, so the mark can still choose the table.
    run(r1.Exec() + "nft 'add chain ip kvbalance pre { type filter hook prerouting priority mangle ; }'");
    // ByChecksum sends a checksum of 0x1234 through b (bit 0x0010 set) and 0x1224 through a. The
    // other two yield 1 or 2, and only 2 matches the rule. PerPacket alternates just the probes
    // reaching r1 with TTL 2, which expire at a or b.
    if (balancer == Balancer::ByChecksum)
        run(r1.Exec() + "nft add rule ip kvbalance pre iifname eth0 icmp type echo-request "
                        "'icmp checksum & 0x0010 == 0x0010' meta mark set 2");
    else if (balancer == Balancer::PerPacket)
        run(r1.Exec() + "nft add rule ip kvbalance pre iifname eth0 ip ttl 2 icmp type echo-request "
                        "meta mark set numgen inc mod 2 offset 1");
    else
        run(r1.Exec() + "nft add rule ip kvbalance pre iifname eth0 meta l4proto '{ udp, tcp }' "
                        "meta mark set jhash th sport mod 2 offset 1");
    // Every neighbour known before the first probe.
    run(client.Exec() + "ping -q -c 1 -W 2 10.77.6.2 >/dev/null");
    // The client's ping may have gone through a alone, so b's two links are resolved separately.
    run(r1.Exec() + "ping -q -c 1 -W 2 10.77.3.2 >/dev/null");
    run(b.Exec() + "ping -q -c 1 -W 2 10.77.5.2 >/dev/null");
    m_ok = good;
}

} // namespace kvtest
