#pragma once
// What the kernel's sock_diag interface says of each IPv4 and IPv6 socket beyond the rows
// of the connection table: its inode and owner uid (which the process lookup
// starts from) and, for TCP, its figures. Read by a dump of the engine's own,
// separate from the agent's walk, only while something shown needs it.
#include "common/hostaddress.h"
#include "common/ipv6text.h"
#include "viewer/agent/kerneltables.h"
#include "viewer/engine/tcpfigures.h"
#include "viewer/kernel/diagclient.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kv {

struct DiagSocket {
    // IPPROTO_TCP or IPPROTO_UDP and the two endpoints, of the socket's family (a
    // v4-mapped address for IPv4 traffic through an IPv6 socket). A UDP socket's
    // remote endpoint is left empty; so is the port of a remote side without an
    // address.
    SocketKey key{IPPROTO_TCP, {}, {}};
    uint32_t state = 0;     // tcpConnState (1 closed ... 12 deleteTCB); 0 for UDP
    uint32_t inode = 0;     // 0: no file holds it (TIME_WAIT, a half-open request)
    bool connected = false; // UDP: it had a peer (a client's query socket)
    uint32_t uid = 0;
    TcpFigures figures;

    bool IsTcp() const { return key.protocol == IPPROTO_TCP; }
    bool IsV6() const { return key.local.address.IsV6(); }
};

// Parses the messages of one recvmsg of a dump or of destroy notifications;
// protocol decides what the messages are (IPPROTO_TCP or IPPROTO_UDP; destroy
// notifications carry it in their own INET_DIAG_PROTOCOL attribute, which wins).
// Appends IPv4 and IPv6 sockets; returns 1 at NLMSG_DONE, 0 when more may come, -1 on an
// error message or a malformed one.
int ParseDiagSockets(const void* data, size_t size, int protocol, std::vector<DiagSocket>& out);

// Dumps of every TCP socket (with its figures) and UDP socket of one address
// family over a NETLINK_SOCK_DIAG socket of its own (the kernel reader's client).
class SocketDiagReader {
public:
    // The calls that reach the kernel; tests replay recorded answers through them.
    using Calls = DiagCalls;
    static Calls SystemCalls() { return SockDiagClient::SystemCalls(); }

    SocketDiagReader();
    explicit SocketDiagReader(Calls calls);
    SocketDiagReader(const SocketDiagReader&) = delete;
    SocketDiagReader& operator=(const SocketDiagReader&) = delete;
    // Its socket could be made (the last try).
    bool Available() const { return m_client.IsOpen(); }

    // Hands each socket of the protocol in family (AF_INET or AF_INET6) to each,
    // one received batch at a time, so a dump of any size holds no more than one
    // batch; false when the dump failed (each may have seen part of it).
    bool Dump(int protocol, bool figures, const std::function<void(const DiagSocket&)>& each, int family = AF_INET);
    // One TCP socket by its four-tuple (an IPv6 one when key.v6 is set): its
    // figures as they are now. False when the kernel has no such socket.
    bool Lookup(const SocketKey& key, DiagSocket& out);

private:
    SockDiagClient m_client;
    std::vector<DiagSocket> m_batch; // the sockets of one received buffer
};

} // namespace kv
