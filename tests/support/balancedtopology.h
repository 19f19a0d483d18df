#pragma once
// A test network in namespaces made by the test with two paths at hop 2:
//
//   client 10.77.1.2 - 10.77.1.1 r1 10.77.2.1 - 10.77.2.2 a 10.77.4.1 - 10.77.4.2 r3
//                                   10.77.3.1 - 10.77.3.2 b 10.77.5.1 - 10.77.5.2 r3
//                                                              r3 10.77.6.1 - 10.77.6.2 destination
//
// r1 sends the echo requests it forwards through a or b as its balancer says: by a
// bit of the ICMP checksum (a router hashing the first bytes after the IP header
// splits flows that differ in it; one bit keeps the test's split exact), packet
// by packet in turn, or (UDP and TCP) by a hash of the source port. Hop 2 answers from 10.77.2.2 (a) or 10.77.3.2 (b);
// r3 stands at hop 3 and the destination at hop 4. Every router answers every probe (no ICMP rate limit). Probe only
// from the client.
#include "tests/support/testmain.h"

#include <memory>
#include <string>
#include <vector>

namespace kvtest {

class BalancedTopology {
public:
    enum class Balancer {
        ByChecksum, // bit 4 of the checksum's second byte: flows whose checksums differ there part
        PerPacket,  // every second probe with TTL 2 takes b (nftables numgen)
        ByPorts,    // UDP and TCP by a hash of the source port: flows from other ports part
    };

    explicit BalancedTopology(Balancer balancer);
    BalancedTopology(const BalancedTopology&) = delete;
    BalancedTopology& operator=(const BalancedTopology&) = delete;

    // False when some step of the set-up failed (the test has failed then too).
    bool Ok() const { return m_ok; }
    NetNamespace& Client() { return *m_nodes.front(); }
    static std::string PathA() { return "10.77.2.2"; }
    static std::string PathB() { return "10.77.3.2"; }
    static std::string DestinationAddress() { return "10.77.6.2"; }

private:
    std::vector<std::unique_ptr<NetNamespace>> m_nodes; // client, r1, a, b, r3, destination
    bool m_ok = false;
};

} // namespace kvtest
