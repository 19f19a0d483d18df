#pragma once
// Which protocol a run's probes use: ICMP echo requests (the default), UDP datagrams
// to a port, or TCP SYNs to a port. The probe loop builds and reads ICMP echo
// messages whatever the choice: a socket of the other protocols carries the echo
// request's identifier, sequence and send time in its probe and hands what comes back
// over as the ICMP datagrams the loop knows (see udpsocket.h, tcpsocket.h).
#include <cstdint>
#include <string_view>

namespace kv {

enum class ProbeProtocol : int32_t { Icmp = 0, Udp = 1, Tcp = 2 };

struct ProtocolSettings {
    static constexpr int kDefaultUdpPort = 33434, kDefaultTcpPort = 80, kMinPort = 1, kMaxPort = 65535;

    ProbeProtocol Protocol = ProbeProtocol::Icmp;
    int32_t Port = 0; // the destination port of UDP and TCP probes; 0: the protocol's default

    // The port the probes go to: Port, or the protocol's default (0 for ICMP).
    int32_t DestinationPort() const
    {
        if (Protocol == ProbeProtocol::Icmp)
            return 0;
        if (Port != 0)
            return Port;
        return Protocol == ProbeProtocol::Udp ? kDefaultUdpPort : kDefaultTcpPort;
    }
    // A port out of range becomes the default (0), a protocol out of range ICMP; true
    // when a field changed.
    bool Validate()
    {
        bool changed = false;
        if (Protocol != ProbeProtocol::Icmp && Protocol != ProbeProtocol::Udp && Protocol != ProbeProtocol::Tcp)
            Protocol = ProbeProtocol::Icmp, changed = true;
        if (Port != 0 && (Port < kMinPort || Port > kMaxPort))
            Port = 0, changed = true;
        return changed;
    }
};

// "icmp", "udp", "tcp".
inline const char* ProtocolName(ProbeProtocol p)
{
    switch (p) {
    case ProbeProtocol::Udp: return "udp";
    case ProbeProtocol::Tcp: return "tcp";
    default: return "icmp";
    }
}

// The protocol of one of those names (lower case); false for any other text.
inline bool ParseProtocolName(std::string_view name, ProbeProtocol& out)
{
    for (ProbeProtocol p : {ProbeProtocol::Icmp, ProbeProtocol::Udp, ProbeProtocol::Tcp})
        if (name == ProtocolName(p)) {
            out = p;
            return true;
        }
    return false;
}

} // namespace kv
