#include "viewer/engine/socketdiag.h"

#include "viewer/agent/kerneltables.h"
#include "viewer/kernel/diagmessages.h"
#include "viewer/kernel/sockdiag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace kv {

namespace {

// The socket of one message, appended to out unless it is of a family or protocol
// not listed; false when its attributes are malformed.
bool TakeSocket(const nlmsghdr& nlh, const inet_diag_msg& msg, int protocol, std::vector<DiagSocket>& out)
{
    int proto = protocol;
    TcpFigures figures;
    bool haveInfo = false;
    // The attributes after the message.
    const char* a = reinterpret_cast<const char*>(&msg) + NLMSG_ALIGN(sizeof(inet_diag_msg));
    size_t aleft = nlh.nlmsg_len - std::min<size_t>(nlh.nlmsg_len, NLMSG_LENGTH(sizeof(inet_diag_msg)));
    while (aleft >= sizeof(rtattr)) {
        const auto* rta = reinterpret_cast<const rtattr*>(a);
        if (rta->rta_len < sizeof(rtattr) || rta->rta_len > aleft)
            return false;
        const void* payload = a + RTA_LENGTH(0);
        const size_t length = rta->rta_len - RTA_LENGTH(0);
        if (rta->rta_type == INET_DIAG_PROTOCOL && length >= 1)
            proto = *static_cast<const uint8_t*>(payload);
        else if (rta->rta_type == INET_DIAG_INFO)
            haveInfo = ParseTcpInfo(payload, length, figures);
        const size_t step = std::min<size_t>(RTA_ALIGN(rta->rta_len), aleft);
        a += step;
        aleft -= step;
    }
    const bool v6 = msg.idiag_family == AF_INET6;
    if ((msg.idiag_family != AF_INET && !v6) || (proto != IPPROTO_TCP && proto != IPPROTO_UDP))
        return true;
    DiagSocket s;
    const bool tcp = proto == IPPROTO_TCP;
    s.key.protocol = uint8_t(proto);
    s.state = tcp ? MibTcpState(msg.idiag_state) : 0;
    // The message holds 16 bytes for either family; an IPv4 address is the first four.
    const HostAddress local =
        v6 ? HostAddress::V6(reinterpret_cast<const uint8_t*>(msg.id.idiag_src)) : HostAddress(msg.id.idiag_src[0]);
    const HostAddress peer =
        v6 ? HostAddress::V6(reinterpret_cast<const uint8_t*>(msg.id.idiag_dst)) : HostAddress(msg.id.idiag_dst[0]);
    s.key.local = {local, ntohs(msg.id.idiag_sport)};
    s.connected = !tcp && !peer.IsZero();
    if (tcp)
        s.key.remote = {peer, peer.IsZero() ? uint16_t(0) : ntohs(msg.id.idiag_dport)};
    s.inode = msg.idiag_inode;
    s.uid = msg.idiag_uid;
    // A listener's tcp_info holds no connection's figures.
    if (tcp && haveInfo && msg.idiag_state != 10)
        s.figures = figures;
    out.push_back(s);
    return true;
}

} // namespace

int ParseDiagSockets(const void* data, size_t size, int protocol, std::vector<DiagSocket>& out)
{
    return ForEachDiagMessage(
        data, size, [&](const nlmsghdr& nlh, const inet_diag_msg& msg) { return TakeSocket(nlh, msg, protocol, out); });
}

SocketDiagReader::SocketDiagReader() : SocketDiagReader(SystemCalls()) {}

SocketDiagReader::SocketDiagReader(Calls calls) : m_client(std::move(calls)) { m_client.Open(); }

namespace {

// The request for protocol's sockets in family: a dump of them all, or (with key)
// the one socket of key's four-tuple; with figures, their tcp_info as well.
SockDiagRequest DiagRequest(int family, int protocol, bool figures, const SocketKey* key)
{
    SockDiagRequest request = MakeSockDiagRequest(family, protocol, kConnectionTableStates, 0, key == nullptr);
    if (figures)
        request.req.idiag_ext = uint8_t(1u << (INET_DIAG_INFO - 1));
    if (key) {
        // An IPv4 address is the first four of the 16 bytes, the rest zero.
        std::memcpy(request.req.id.idiag_src, key->local.address.bytes.data(), key->local.address.IsV6() ? 16 : 4);
        std::memcpy(request.req.id.idiag_dst, key->remote.address.bytes.data(), key->remote.address.IsV6() ? 16 : 4);
        request.req.id.idiag_sport = htons(key->local.port);
        request.req.id.idiag_dport = htons(key->remote.port);
        request.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        request.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    }
    return request;
}

} // namespace

bool SocketDiagReader::Dump(int protocol, bool figures, const std::function<void(const DiagSocket&)>& each, int family)
{
    const SockDiagRequest request = DiagRequest(family, protocol, figures && protocol == IPPROTO_TCP, nullptr);
    const bool ok = m_client.Exchange(request, [&](const char* data, size_t size) {
        m_batch.clear();
        const int r = ParseDiagSockets(data, size, protocol, m_batch);
        if (r >= 0)
            for (const DiagSocket& s : m_batch)
                each(s);
        return r == 1   ? SockDiagClient::Answer::Done
               : r == 0 ? SockDiagClient::Answer::More
                        : SockDiagClient::Answer::Failed;
    });
    m_batch.clear();
    return ok;
}

bool SocketDiagReader::Lookup(const SocketKey& key, DiagSocket& out)
{
    // An exact request is answered by one message (or an error), with no
    // NLMSG_DONE after it: the first buffer is the whole answer.
    bool found = false;
    const SockDiagRequest request = DiagRequest(key.local.address.IsV6() ? AF_INET6 : AF_INET, IPPROTO_TCP, true, &key);
    m_client.Exchange(request, [&](const char* data, size_t size) {
        m_batch.clear();
        if (ParseDiagSockets(data, size, IPPROTO_TCP, m_batch) >= 0 && !m_batch.empty()) {
            out = m_batch.front();
            found = true;
        }
        return SockDiagClient::Answer::Done;
    });
    m_batch.clear();
    return found;
}

} // namespace kv
