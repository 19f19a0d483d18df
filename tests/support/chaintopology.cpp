/*
 * Builds a line of network namespaces through shell commands, all in the constructor. The
 * namespaces come first, in path order, so a node's index in m_nodes is its distance from the
 * client. Links, routes and optional drop rules follow, and last the pings that need them. A
 * failing command fails the test without stopping the later ones.
 */
#include "tests/support/chaintopology.h"

namespace kvtest {

ChainTopology::ChainTopology(Options options) : m_options(options)
{
    const int n = m_options.routers;
    m_nodes.push_back(std::make_unique<NetNamespace>("kvcc"));
    for (int h = 1; h <= n; ++h)
        m_nodes.push_back(std::make_unique<NetNamespace>("kvcr"));
    m_nodes.push_back(std::make_unique<NetNamespace>("kvcd"));
    bool good = true;
    auto run = [&good](const std::string& command) {
        const CommandResult r = kvtest::Run(command);
        EXPECT_EQ(r.status, 0) << command << ": " << r.output;
        good = good && r.status == 0;
    };
    // Link i joins node i-1 (its eth1, .1) and node i (its eth0, .2).
    for (int i = 1; i <= n + 1; ++i) {
        const NetNamespace& left = *m_nodes[size_t(i - 1)];
        const NetNamespace& right = *m_nodes[size_t(i)];
        const std::string net = "198.19." + std::to_string(i) + ".";
        run("ip -n " + left.Name() + " link add eth1 type veth peer name eth0 netns " + right.Name());
        run("ip -n " + left.Name() + " addr add " + net + "1/24 dev eth1");
        run("ip -n " + right.Name() + " addr add " + net + "2/24 dev eth0");
        run("ip -n " + left.Name() + " link set eth1 up");
        run("ip -n " + right.Name() + " link set eth0 up");
    }
    run("ip -n " + Client().Name() + " route add default via 198.19.1.2");
    for (int h = 1; h <= n; ++h) {
        const NetNamespace& r = *m_nodes[size_t(h)];
        run("ip -n " + r.Name() + " route add default via 198.19." + std::to_string(h + 1) + ".2");
        if (h > 1)
            run("ip -n " + r.Name() + " route add 198.19.1.0/24 via 198.19." + std::to_string(h) + ".1");
        run(r.Exec() + "sysctl -qw net.ipv4.ip_forward=1 net.ipv4.icmp_ratelimit=0");
        if (h == m_options.silentRouter) {
            run(r.Exec() + "nft add table ip kvchain");
            run(r.Exec() + "nft 'add chain ip kvchain out { type filter hook output priority 0 ; }'");
            // The output hook sees only the router's own packets, so forwarded probes and later
            // hops' answers still pass, as do its echo replies to the pings below.
            run(r.Exec() + "nft add rule ip kvchain out icmp type time-exceeded drop");
        }
    }
    const NetNamespace& d = *m_nodes.back();
    run("ip -n " + d.Name() + " route add default via 198.19." + std::to_string(n + 1) + ".1");
    run(d.Exec() + "sysctl -qw net.ipv4.icmp_ratelimit=0");
    if (m_options.silentDestination) {
        run(d.Exec() + "nft add table ip kvchain");
        run(d.Exec() + "nft 'add chain ip kvchain in { type filter hook input priority 0 ; }'");
        run(d.Exec() + "nft add rule ip kvchain in icmp type echo-request drop");
    }
    // Each link's neighbours known before the first probe: a ping to every router's
    // far side from the client walks the whole line and back.
    for (int h = 1; h <= n; ++h)
        run(Client().Exec() + "ping -q -c 1 -W 2 198.19." + std::to_string(h + 1) + ".1 >/dev/null");
    // A ping without a reply also leaves this false.
    m_ok = good;
}

} // namespace kvtest
