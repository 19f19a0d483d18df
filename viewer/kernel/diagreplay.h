#pragma once
// A recorded sock_diag exchange answering in place of the kernel. The file holds
// netlink messages one after another as they crossed the socket: each request (a
// SOCK_DIAG_BY_FAMILY message with NLM_F_REQUEST and an inet_diag_req_v2) followed
// by the kernel's answer up to its NLMSG_DONE. A request is answered from every
// recorded answer to a request of the same family and protocol: a dump with the
// recorded sockets in the states it asks for, a single-socket lookup with the one
// socket of its four-tuple (or ENOENT). The file is read anew for each request, so
// it may be replaced between two readings.
#include "viewer/kernel/diagclient.h"

#include <string>

namespace kv {

DiagCalls ReplayCalls(std::string path);
// A socket that can be opened and never tells anything (the destroy groups of a
// recorded kernel).
DiagCalls SilentCalls();
// No sock_diag at all: every open fails.
DiagCalls UnavailableCalls();

} // namespace kv
