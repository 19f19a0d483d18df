#pragma once
// The sock_diag requests every reader of the kernel's socket tables sends (the agent's
// table dumps, the engine's owner and figure dumps, its single-socket lookups), filled
// in one place.
#include <linux/inet_diag.h>
#include <linux/netlink.h>

#include <cstdint>

namespace kv {

struct SockDiagRequest {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
};

// The states a connection table lists: every Linux TCP state from ESTABLISHED to
// NEW_SYN_RECV (CLOSE also stands for an unconnected UDP socket). The bit past them
// (bound-inactive: a TCP socket that is bound but neither listens nor connects)
// is left out, as ss and /proc/net leave it out; asking for it also costs the
// kernel a walk of the bind hash on every dump.
inline constexpr uint32_t kConnectionTableStates = ((1u << 13) - 1) & ~1u;

// A dump of every socket of protocol in family whose state is in states (a bit
// per Linux state); with dump false, a request for the one socket the caller then
// names in req.id.
SockDiagRequest MakeSockDiagRequest(int family, int protocol, uint32_t states, uint32_t seq, bool dump = true);

} // namespace kv
