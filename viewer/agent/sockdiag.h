#pragma once
// The sock_diag requests the agent's table dumps and the viewer's own socket dumps
// send, filled in one place.
#include <linux/inet_diag.h>
#include <linux/netlink.h>

#include <cstdint>

namespace kv {

struct SockDiagRequest {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
};

// A dump of every socket of protocol in family whose state is in states (a bit
// per Linux state); with dump false, a request for the one socket the caller then
// names in req.id.
SockDiagRequest MakeSockDiagRequest(int family, int protocol, uint32_t states, uint32_t seq, bool dump = true);

} // namespace kv
