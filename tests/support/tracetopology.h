#pragma once
// A routed test network in namespaces made by the test:
//
//   client 198.18.1.2 - r1 198.18.1.1|198.18.2.1 - r2 198.18.2.2|198.18.3.1
//          - r3 198.18.3.2|198.18.4.1 - destination 198.18.4.2
//
// A trace from the client meets r1, r2 and r3 at TTL 1, 2 and 3 and the destination
// at TTL 4. By default r2 sends no time-exceeded messages (an nftables rule drops
// them) and r3 drops every second one. With ipv6 every link also carries IPv6,
// 2001:db8:N::/64 for subnet N with the same host numbers (client 2001:db8:1::2,
// destination 2001:db8:4::2), and the same rules hold for ICMPv6; the silent router
// sends neither time-exceeded nor unreachable messages. With a detour, a fourth
// router r2b links r1 (198.18.5.1|198.18.5.2) with r3 (198.18.6.1|198.18.6.2);
// TakeDetour swaps r1's route to send everything through it, so hop 2 answers from
// 198.18.5.2 from then on. Traffic stays inside these namespaces: probe
// only from the client, with RunInNamespace or Client().Exec().
#include "tests/support/testmain.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kvtest {

class TraceTopology {
public:
    struct Options {
        int silentHop = 2;      // router hop (1..3) that never answers; 0 = none
        int lossyHop = 3;       // router hop that drops every second answer; 0 = none
        int rateLimitedHop = 0; // router hop whose answers are held to one a second; 0 = none
        int forwardLossHop = 0; // router hop that drops every second echo request it forwards
        bool ipv6 = false;      // IPv6 on every link beside IPv4
        bool detour = false;    // the router r2b beside r2, unused until TakeDetour
        int narrowMtu = 0;      // the MTU of the link from r3 to the destination; 0 = 1500
    };

    TraceTopology() : TraceTopology(Options{}) {}
    explicit TraceTopology(Options options);
    ~TraceTopology();
    TraceTopology(const TraceTopology&) = delete;
    TraceTopology& operator=(const TraceTopology&) = delete;

    // False when some step of the set-up failed (the test has failed then too).
    bool Ok() const { return m_ok; }

    NetNamespace& Client() { return *m_nodes[0]; }
    NetNamespace& Router(int hop) { return *m_nodes[size_t(hop)]; } // 1..3
    NetNamespace& Destination() { return *m_nodes[4]; }
    NetNamespace& Detour() { return *m_nodes[5]; } // with Options::detour only

    static constexpr int kRouters = 3;
    static std::string ClientAddress() { return "198.18.1.2"; }
    static std::string DestinationAddress() { return "198.18.4.2"; }
    // The address that answers a probe with TTL hop (1 .. kRouters + 1).
    static std::string HopAddress(int hop);
    // The reverse names WriteClientNames puts in the client's hosts file.
    static std::string HopName(int hop);
    // IPv6: the client, the destination and the address answering at hop limit hop.
    static std::string ClientAddress6() { return "2001:db8:1::2"; }
    static std::string DestinationAddress6() { return "2001:db8:4::2"; }
    static std::string HopAddress6(int hop);
    // A name WriteClientNames gives the destination's IPv6 address alone.
    static std::string Ipv6OnlyName() { return "v6only.kv.test"; }
    static std::string DetourAddress() { return "198.18.5.2"; }
    // Swaps r1's route: from now on the path runs r1 - r2b - r3 (Options::detour), or
    // through r2 again. False when the route could not be changed.
    bool TakeDetour(bool take = true);
    int SilentHop() const { return m_options.silentHop; }
    int LossyHop() const { return m_options.lossyHop; }

    // Lets ICMP datagram sockets be opened in the client (net.ipv4.ping_group_range),
    // or forbids them again.
    void AllowDatagramSockets(bool allow);
    // Writes the client's /etc/netns hosts file (a name per hop and the destination,
    // "destination.kv.test") and a resolv.conf pointing at the client's loopback.
    void WriteClientNames();

private:
    Options m_options;
    std::vector<std::unique_ptr<NetNamespace>> m_nodes; // client, r1, r2, r3, destination[, r2b]
    bool m_ok = false;
};

// Runs fn on a new thread that has joined the named network namespace, so every
// socket fn opens belongs to it; with dropRawRight the thread first gives up
// CAP_NET_RAW, as an ordinary user runs. False (and a test failure) when the thread
// could not enter the namespace or drop the right.
bool RunInNamespace(const std::string& name, const std::function<void()>& fn, bool dropRawRight = false);

} // namespace kvtest
