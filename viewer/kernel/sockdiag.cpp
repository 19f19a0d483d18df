/*
 * Fills in the request that both dumps and single-socket lookups send.
 */
#include "viewer/kernel/sockdiag.h"

#include <linux/sock_diag.h>

namespace kv {

SockDiagRequest MakeSockDiagRequest(int family, int protocol, uint32_t states, uint32_t seq, bool dump)
{
    // Zeroing leaves req.id empty, for a lookup's caller to fill, and asks for no extensions such
    // as tcp_info.
    SockDiagRequest request{};
    request.nlh.nlmsg_len = sizeof request;
    request.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.nlh.nlmsg_flags = uint16_t(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
    request.nlh.nlmsg_seq = seq;
    request.req.sdiag_family = uint8_t(family);
    request.req.sdiag_protocol = uint8_t(protocol);
    request.req.idiag_states = states;
    return request;
}

} // namespace kv
