#pragma once
// A line of routers in namespaces made by the test, for traces over more hops than
// TraceTopology has:
//
//   client 198.19.1.1 - 198.19.1.2 r1 198.19.2.1 - 198.19.2.2 r2 ... rN 198.19.(N+1).1
//          - 198.19.(N+1).2 destination
//
// Router h answers a probe with TTL h from 198.19.h.2, the address facing the client;
// the destination stands at TTL N + 1. Every router answers every probe, unless it
// is the silent one (its time-exceeded messages are dropped); a silent destination
// drops the echo requests that reach it. Probe only from the client.
#include "tests/support/testmain.h"

#include <memory>
#include <string>
#include <vector>

namespace kvtest {

class ChainTopology {
public:
    struct Options {
        int routers = 4;                // five hops: four routers and the destination
        int silentRouter = 0;           // router (1..routers) that never answers; 0 = none
        bool silentDestination = false; // the destination drops echo requests
    };

    explicit ChainTopology(Options options);
    ChainTopology(const ChainTopology&) = delete;
    ChainTopology& operator=(const ChainTopology&) = delete;

    // False when some step of the set-up failed (the test has failed then too).
    bool Ok() const { return m_ok; }
    NetNamespace& Client() { return *m_nodes.front(); }
    int Hops() const { return m_options.routers + 1; }
    // The address that answers TTL hop (1 .. Hops()).
    static std::string HopAddress(int hop) { return "198.19." + std::to_string(hop) + ".2"; }
    std::string DestinationAddress() const { return HopAddress(Hops()); }

private:
    Options m_options;
    std::vector<std::unique_ptr<NetNamespace>> m_nodes; // client, r1 .. rN, destination
    bool m_ok = false;
};

} // namespace kvtest
