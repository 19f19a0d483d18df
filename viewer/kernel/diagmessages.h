#pragma once
// The one walk over the netlink messages of a received sock_diag buffer (a dump's
// part, a lookup's answer, destroy notifications), for every parser of them.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>

#include <algorithm>
#include <cstddef>

namespace kv {

// Hands each socket message of the buffer to each(nlh, msg); each returns false for
// a message it finds malformed. Returns 1 at NLMSG_DONE, 0 when more may come, -1 on
// an error message or a malformed one (a header claiming more or less than is there,
// a socket message too short for its inet_diag_msg, bytes left that form no whole
// message).
template <class Each>
int ForEachDiagMessage(const void* data, size_t size, Each&& each)
{
    const char* p = static_cast<const char*>(data);
    size_t left = size;
    while (left >= sizeof(nlmsghdr)) {
        const auto* nlh = reinterpret_cast<const nlmsghdr*>(p);
        if (nlh->nlmsg_len < sizeof(nlmsghdr) || nlh->nlmsg_len > left)
            return -1;
        if (nlh->nlmsg_type == NLMSG_DONE)
            return 1;
        if (nlh->nlmsg_type == NLMSG_ERROR)
            return -1;
        if (nlh->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
            if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return -1;
            if (!each(*nlh, *static_cast<const inet_diag_msg*>(NLMSG_DATA(nlh))))
                return -1;
        }
        const size_t step = std::min<size_t>(NLMSG_ALIGN(nlh->nlmsg_len), left);
        p += step;
        left -= step;
    }
    return left == 0 ? 0 : -1;
}

} // namespace kv
