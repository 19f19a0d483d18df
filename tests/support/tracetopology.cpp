/*
 * Builds a chain of network namespaces with ip, sysctl and nft commands and decides which ICMP
 * answers its routers give. The constructor makes namespaces, links and addresses, then routes,
 * then forwarding and drop rules per router, and last the narrow link and the detour. After a
 * failed command the later ones still run, but Ok() is false. The index in m_nodes ties the steps
 * together: client 0, routers 1 to 3, destination 4, detour 5. The other methods change the
 * finished network, and RunInNamespace runs test code inside a namespace.
 */
#include "tests/support/tracetopology.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace kvtest {

namespace {
// Subnet n (1..4) links node n-1 to node n; node n-1 is .1 (.2 for the client, which
// is the left end), node n is .2 (.1 for r1 on subnet 1).
std::string Net(int n) { return "198.18." + std::to_string(n) + "."; }

// Reads the thread's capability sets first and writes them back with one bit cleared, so its other
// rights stay as they were.
bool DropRawRight()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    // CAP_NET_RAW is 13: 13 / 32 gives word 0 and 13 % 32 gives bit 13, the mask 0x2000.
    const unsigned bit = 1u << (CAP_NET_RAW % 32);
    const int word = CAP_NET_RAW / 32;
    data[word].effective &= ~bit;
    // The effective set must stay within the permitted one or capset refuses, and the thread
    // cannot raise a right again that is gone from its permitted set.
    data[word].permitted &= ~bit;
    data[word].inheritable &= ~bit;
    // The raw system call changes the calling thread only.
    return syscall(SYS_capset, &header, data) == 0;
}
} // namespace

// A router answers from its interface facing the client: r1 is .1 on subnet 1, r2 and r3 are the
// .2 end of theirs. Hop 4 falls to the default, as does a value out of range, 0 included.
std::string TraceTopology::HopAddress(int hop)
{
    switch (hop) {
    case 1: return "198.18.1.1";
    case 2: return "198.18.2.2";
    case 3: return "198.18.3.2";
    default: return DestinationAddress();
    }
}

std::string TraceTopology::HopAddress6(int hop)
{
    switch (hop) {
    case 1: return "2001:db8:1::1";
    case 2: return "2001:db8:2::2";
    case 3: return "2001:db8:3::2";
    default: return DestinationAddress6();
    }
}

std::string TraceTopology::HopName(int hop)
{
    return hop > kRouters ? "destination.kv.test" : "r" + std::to_string(hop) + ".kv.test";
}

TraceTopology::TraceTopology(Options options) : m_options(options)
{
    const char* prefixes[] = {"kvc", "kvr", "kvr", "kvr", "kvd"};
    for (const char* p : prefixes)
        m_nodes.push_back(std::make_unique<NetNamespace>(p));
    auto ok = [](const CommandResult& r, const std::string& what) {
        EXPECT_EQ(r.status, 0) << what << ": " << r.output;
        return r.status == 0;
    };
    bool good = true;
    // ok() stands before good, so && cannot skip a command after an earlier failure; once false,
    // good stays false.
    auto run = [&](const std::string& command) { good = ok(kvtest::Run(command), command) && good; };

    // IPv6 addresses, link-local ones too, work at once: no duplicate address
    // detection holds a router's first answers back.
    if (m_options.ipv6)
        for (const auto& node : m_nodes)
            run(node->Exec() + "sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0");
    // Links: node i-1 eth1 (client: eth0) <-> node i eth0.
    for (int i = 1; i <= kRouters + 1; ++i) {
        const std::string left = m_nodes[size_t(i - 1)]->Name(), right = m_nodes[size_t(i)]->Name();
        // A router's eth0 is already the right end of the link before, so its next link takes
        // eth1; the client has no earlier link.
        const std::string leftIf = i == 1 ? "eth0" : "eth1";
        run("ip -n " + left + " link add " + leftIf + " type veth peer name eth0 netns " + right);
        const std::string leftAddr = Net(i) + (i == 1 ? "2" : "1"), rightAddr = Net(i) + (i == 1 ? "1" : "2");
        run("ip -n " + left + " addr add " + leftAddr + "/24 dev " + leftIf);
        run("ip -n " + right + " addr add " + rightAddr + "/24 dev eth0");
        if (m_options.ipv6) {
            // No duplicate address detection: the addresses work at once.
            const std::string net6 = "2001:db8:" + std::to_string(i) + "::";
            run("ip -n " + left + " addr add " + net6 + (i == 1 ? "2" : "1") + "/64 dev " + leftIf + " nodad");
            run("ip -n " + right + " addr add " + net6 + (i == 1 ? "1" : "2") + "/64 dev eth0 nodad");
        }
        // Both ends must be up before the routes below: a gateway is accepted only when a
        // connected subnet reaches it, and that needs a link that is up.
        run("ip -n " + left + " link set " + leftIf + " up");
        run("ip -n " + right + " link set eth0 up");
    }
    if (m_options.ipv6) {
        // The first neighbour solicitation on a new link can go unanswered until its
        // retransmission a second later, longer than a probe waits: each link's two
        // ends know each other from the start.
        auto mac = [&](const NetNamespace& node, const std::string& device) {
            const std::string out = kvtest::Run("ip -n " + node.Name() + " -o link show dev " + device).output;
            const size_t at = out.find("link/ether ");
            // The text searched for is 11 characters long and a MAC address in colon form 17;
            // output without it gives an empty string.
            return at == std::string::npos ? std::string() : out.substr(at + 11, 17);
        };
        for (int i = 1; i <= kRouters + 1; ++i) {
            const NetNamespace& left = *m_nodes[size_t(i - 1)];
            const NetNamespace& right = *m_nodes[size_t(i)];
            const std::string leftIf = i == 1 ? "eth0" : "eth1";
            const std::string net6 = "2001:db8:" + std::to_string(i) + "::";
            const std::string leftAddr = net6 + (i == 1 ? "2" : "1"), rightAddr = net6 + (i == 1 ? "1" : "2");
            run("ip -n " + left.Name() + " -6 neigh replace " + rightAddr + " lladdr " + mac(right, "eth0") + " dev " +
                leftIf + " nud permanent");
            run("ip -n " + right.Name() + " -6 neigh replace " + leftAddr + " lladdr " + mac(left, leftIf) +
                " dev eth0 nud permanent");
        }
    }
    // Routes: towards the destination by default, back towards the client per subnet.
    run("ip -n " + Client().Name() + " route add default via 198.18.1.1");
    run("ip -n " + Router(1).Name() + " route add default via 198.18.2.2");
    run("ip -n " + Router(2).Name() + " route add default via 198.18.3.2");
    run("ip -n " + Router(2).Name() + " route add 198.18.1.0/24 via 198.18.2.1");
    run("ip -n " + Router(3).Name() + " route add 198.18.1.0/24 via 198.18.3.1");
    run("ip -n " + Router(3).Name() + " route add 198.18.2.0/24 via 198.18.3.1");
    run("ip -n " + Destination().Name() + " route add default via 198.18.4.1");
    if (m_options.ipv6) {
        run("ip -6 -n " + Client().Name() + " route add default via 2001:db8:1::1");
        run("ip -6 -n " + Router(1).Name() + " route add default via 2001:db8:2::2");
        run("ip -6 -n " + Router(2).Name() + " route add default via 2001:db8:3::2");
        run("ip -6 -n " + Router(2).Name() + " route add 2001:db8:1::/64 via 2001:db8:2::1");
        run("ip -6 -n " + Router(3).Name() + " route add 2001:db8:1::/64 via 2001:db8:3::1");
        run("ip -6 -n " + Router(3).Name() + " route add 2001:db8:2::/64 via 2001:db8:3::1");
        run("ip -6 -n " + Destination().Name() + " route add default via 2001:db8:4::1");
        run(Destination().Exec() + "sysctl -qw net.ipv6.icmp.ratelimit=0");
    }
    for (int hop = 1; hop <= kRouters; ++hop) {
        NetNamespace& r = Router(hop);
        run(r.Exec() + "sysctl -qw net.ipv4.ip_forward=1");
        // Every probe gets its answer unless a rule below takes it away.
        run(r.Exec() + "sysctl -qw net.ipv4.icmp_ratelimit=0");
        if (m_options.ipv6) {
            run(r.Exec() + "sysctl -qw net.ipv6.conf.all.forwarding=1");
            run(r.Exec() + "sysctl -qw net.ipv6.icmp.ratelimit=0");
            // Hops count from 1, so an option of 0 matches no router. The rate limit and the
            // forward loss have no IPv6 rule.
            if (hop == m_options.silentHop || hop == m_options.lossyHop) {
                // Neighbour discovery (ICMPv6 too) must pass; only the reports go.
                const std::string rule = hop == m_options.silentHop
                                             ? "icmpv6 type { time-exceeded, destination-unreachable } drop"
                                             : "icmpv6 type time-exceeded numgen inc mod 2 == 1 drop";
                run(r.Exec() + "nft add table ip6 kvtrace6");
                // The output hook sees only packets this router makes itself, so reports from
                // routers farther on still pass.
                run(r.Exec() + "nft 'add chain ip6 kvtrace6 out { type filter hook output priority 0 ; }'");
                run(r.Exec() + "nft add rule ip6 kvtrace6 out " + rule);
            }
        }
        if (hop == m_options.silentHop || hop == m_options.lossyHop || hop == m_options.rateLimitedHop) {
            // numgen inc mod 2 counts 0, 1, 0, 1 over the matching messages, so the first passes
            // and the second is dropped. "limit rate over" matches just the excess above the rate,
            // so about one message a second is left.
            const std::string rule = hop == m_options.silentHop  ? "icmp type time-exceeded drop"
                                     : hop == m_options.lossyHop ? "icmp type time-exceeded numgen inc mod 2 == 1 drop"
                                                                 : "icmp type time-exceeded limit rate over 1/second "
                                                                   "burst 1 packets drop";
            run(r.Exec() + "nft add table ip kvtrace");
            run(r.Exec() + "nft 'add chain ip kvtrace out { type filter hook output priority 0 ; }'");
            run(r.Exec() + "nft add rule ip kvtrace out " + rule);
        }
        // The forward hook takes away requests meant for hops farther on, while one whose TTL ends
        // at this router is answered before the hook and does not move the counter. An answer rule
        // can stand on the same router.
        if (hop == m_options.forwardLossHop) {
            run(r.Exec() + "nft add table ip kvforward");
            run(r.Exec() + "nft 'add chain ip kvforward pass { type filter hook forward priority 0 ; }'");
            run(r.Exec() + "nft add rule ip kvforward pass icmp type echo-request numgen inc mod 2 == 1 drop");
        }
    }
    run(Destination().Exec() + "sysctl -qw net.ipv4.icmp_ratelimit=0");
    if (m_options.narrowMtu > 0) {
        // r3 cannot forward a larger packet: it answers with "fragmentation needed".
        const std::string mtu = std::to_string(m_options.narrowMtu);
        run("ip -n " + Router(3).Name() + " link set eth1 mtu " + mtu);
        run("ip -n " + Destination().Name() + " link set eth0 mtu " + mtu);
    }
    if (m_options.detour) {
        m_nodes.push_back(std::make_unique<NetNamespace>("kvr"));
        const std::string r1 = Router(1).Name(), d = Detour().Name(), r3 = Router(3).Name();
        run("ip -n " + r1 + " link add eth2 type veth peer name eth0 netns " + d);
        run("ip -n " + d + " link add eth1 type veth peer name eth2 netns " + r3);
        run("ip -n " + r1 + " addr add 198.18.5.1/24 dev eth2");
        run("ip -n " + d + " addr add 198.18.5.2/24 dev eth0");
        run("ip -n " + d + " addr add 198.18.6.1/24 dev eth1");
        run("ip -n " + r3 + " addr add 198.18.6.2/24 dev eth2");
        for (const auto& [node, link] : {std::pair{r1, "eth2"}, {d, "eth0"}, {d, "eth1"}, {r3, "eth2"}})
            run("ip -n " + node + " link set " + link + " up");
        run("ip -n " + d + " route add default via 198.18.6.2");
        run("ip -n " + d + " route add 198.18.1.0/24 via 198.18.5.1");
        run(Detour().Exec() + "sysctl -qw net.ipv4.ip_forward=1");
        run(Detour().Exec() + "sysctl -qw net.ipv4.icmp_ratelimit=0");
        // r3 takes the client's probes on a link its replies do not leave by.
        for (const char* conf : {"all", "eth2"})
            run(Router(3).Exec() + "sysctl -qw net.ipv4.conf." + conf + ".rp_filter=0");
    }
    // The link must carry traffic before the test starts.
    run(Client().Exec() + "ip route get " + DestinationAddress());
    if (m_options.ipv6)
        run(Client().Exec() + "ip -6 route get " + DestinationAddress6());
    m_ok = good;
}

TraceTopology::~TraceTopology() = default;

bool TraceTopology::TakeDetour(bool take)
{
    const CommandResult r =
        kvtest::Run("ip -n " + Router(1).Name() + " route replace default via " + (take ? "198.18.5.2" : "198.18.2.2"));
    EXPECT_EQ(r.status, 0) << r.output;
    return r.status == 0;
}

void TraceTopology::AllowDatagramSockets(bool allow)
{
    // The value is an inclusive range of group ids; 1 0 has its low end above its high end and so
    // holds no group.
    const std::string range = allow ? "0 2147483647" : "1 0";
    RunOk(Client().Exec() + "sysctl -qw net.ipv4.ping_group_range='" + range + "'");
}

void TraceTopology::WriteClientNames()
{
    std::string hosts = "127.0.0.1 localhost\n";
    for (int hop = 1; hop <= kRouters + 1; ++hop)
        hosts += HopAddress(hop) + " " + HopName(hop) + "\n";
    if (m_options.ipv6) {
        hosts += "::1 localhost\n";
        for (int hop = 1; hop <= kRouters + 1; ++hop)
            hosts += HopAddress6(hop) + " " + HopName(hop) + "\n";
        hosts += DestinationAddress6() + " " + Ipv6OnlyName() + "\n";
    }
    Client().WriteEtcFile("hosts", hosts);
    // A lookup the hosts file cannot answer goes to the client's own loopback, and is tried once
    // with a timeout of one second.
    Client().WriteEtcFile("resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
}

// setns and the capability change act on one thread, so a new thread leaves the caller's namespace
// and rights as they were. An exception leaving fn ends the program, since nothing catches it
// there.
bool RunInNamespace(const std::string& name, const std::function<void()>& fn, bool dropRawRight)
{
    bool entered = false;
    std::thread t([&] {
        const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        const bool joined = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (!joined || (dropRawRight && !DropRawRight()))
            return;
        // Set before fn, so the result tells that fn was started, not how it went.
        entered = true;
        fn();
    });
    t.join();
    EXPECT_TRUE(entered) << "could not run inside namespace " << name;
    return entered;
}

} // namespace kvtest
