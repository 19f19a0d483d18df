/*
 * Finds one TCP socket by its ends and has the kernel destroy it, over a netlink diagnostics
 * socket. LookUp and Destroy both build a message with MakeRequest, send it and wait in Receive
 * for the answer with the same sequence number. The cookie that LookUp fills in must be handed to
 * Destroy, which ties the destroy request to the socket that was looked up. CloseDirectly runs
 * both steps on a descriptor of its own.
 */
#include "viewer/closehelper/socketclose.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kv::closehelper {

namespace {

struct Request {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
};

Request MakeRequest(uint16_t type, uint16_t flags, const CloseTarget& t, const uint32_t cookie[2])
{
    Request r{};
    r.nlh.nlmsg_len = sizeof r;
    r.nlh.nlmsg_type = type;
    r.nlh.nlmsg_flags = flags;
    // Successive requests get different numbers, so Receive can tell their answers apart.
    static uint32_t sequence = 0;
    r.nlh.nlmsg_seq = ++sequence;
    r.req.sdiag_family = uint8_t(t.family);
    r.req.sdiag_protocol = uint8_t(t.protocol);
    // All state bits are set, so the request itself excludes no TCP state.
    r.req.idiag_states = ~0u;
    r.req.id.idiag_sport = htons(t.localPort);
    r.req.id.idiag_dport = htons(t.remotePort);
    const size_t bytes = t.family == AF_INET6 ? 16 : 4;
    std::memcpy(r.req.id.idiag_src, t.local, bytes);
    std::memcpy(r.req.id.idiag_dst, t.remote, bytes);
    // Without a cookie the kernel matches by the ends alone, as the lookup needs; with one it
    // turns down a socket whose cookie differs.
    r.req.id.idiag_cookie[0] = cookie ? cookie[0] : INET_DIAG_NOCOOKIE;
    r.req.id.idiag_cookie[1] = cookie ? cookie[1] : INET_DIAG_NOCOOKIE;
    return r;
}

bool Send(int fd, const Request& r)
{
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        const ssize_t n = ::sendto(fd, &r, sizeof r, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
        if (n == ssize_t(sizeof r))
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        // A short send sets no errno, yet the callers read errno after false.
        if (n >= 0)
            errno = EIO;
        return false;
    }
}

// Reads answers to sequence until the one that ends it: the socket's message (0,
// found filled), an error message (its errno; 0 is an acknowledgement) or a failure.
int Receive(int fd, uint32_t sequence, FoundSocket* found, uint32_t cookie[2])
{
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        size_t left = size_t(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != sequence)
                continue; // a late answer to an earlier request
            if (h->nlmsg_type == NLMSG_ERROR) {
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                    return EIO;
                const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                // The kernel sends the errno negated: -2 is returned as 2 (ENOENT), and 0 stays 0.
                return -e->error;
            }
            if (h->nlmsg_type == NLMSG_DONE)
                return ENOENT;
            // Such a message is skipped when found is null, which is why Destroy can pass a null
            // cookie too.
            if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && found && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                found->uid = m->idiag_uid;
                found->state = m->idiag_state;
                cookie[0] = m->id.idiag_cookie[0];
                cookie[1] = m->id.idiag_cookie[1];
                return 0;
            }
        }
    }
}

} // namespace

int OpenDiagSocket() { return ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG); }

FoundSocket LookUp(int fd, const CloseTarget& target, uint32_t cookie[2])
{
    FoundSocket found;
    const Request r = MakeRequest(SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST, target, nullptr);
    if (!Send(fd, r)) {
        found.error = errno;
        return found;
    }
    found.error = Receive(fd, r.nlh.nlmsg_seq, &found, cookie);
    return found;
}

int Destroy(int fd, const CloseTarget& target, const uint32_t cookie[2])
{
    // Without NLM_F_ACK a successful destroy would bring no answer, and Receive would keep waiting
    // for one.
    const Request r = MakeRequest(SOCK_DESTROY, NLM_F_REQUEST | NLM_F_ACK, target, cookie);
    if (!Send(fd, r))
        return errno;
    return Receive(fd, r.nlh.nlmsg_seq, nullptr, nullptr);
}

int CloseDirectly(const CloseTarget& target, std::string& why)
{
    const int fd = OpenDiagSocket();
    if (fd < 0) {
        // Saved before the string work below, which may change errno.
        const int error = errno;
        why = std::string("cannot open a socket-diagnostics socket: ") + std::strerror(error);
        return error;
    }
    uint32_t cookie[2] = {};
    const FoundSocket found = LookUp(fd, target, cookie);
    int error = found.error;
    if (error != 0) {
        // The 0 is never compared with an owner here: SocketRefusal returns on a nonzero error
        // before it looks at the uid.
        why = SocketRefusal(found, 0);
    } else if ((error = Destroy(fd, target, cookie)) != 0) {
        why = std::string("the kernel did not close it: ") + std::strerror(error);
    }
    ::close(fd);
    return error;
}

} // namespace kv::closehelper
