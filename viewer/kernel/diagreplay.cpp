/*
 * Builds the sets of socket calls that take the kernel's place when tables are recorded. In a
 * replay, send does the work: it reads the recording, picks the messages that fit the request and
 * queues them under the descriptor, closed by a DONE or an error message; recv then only packs
 * queued messages into the caller's buffer. The descriptors are real ones from eventfd, so they
 * can be polled and closed like sockets. The two other sets answer nothing at all, one with a
 * descriptor that opens and stays quiet, one by refusing to open.
 */
#include "viewer/kernel/diagreplay.h"

#include "viewer/kernel/procfiles.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>

namespace kv {

namespace {

using Message = std::vector<char>;

// Builds the message that ends an answer. An error carries a whole nlmsgerr (16 + 20 = 36 bytes)
// with the code negated as the kernel sends it, so ENOENT goes out as -2; a DONE is cut to a
// header and one zero int (20 bytes), and error is not used.
Message Control(uint16_t type, uint32_t seq, int error)
{
    Message m(NLMSG_LENGTH(sizeof(nlmsgerr)), 0);
    auto* nlh = reinterpret_cast<nlmsghdr*>(m.data());
    nlh->nlmsg_type = type;
    nlh->nlmsg_seq = seq;
    if (type == NLMSG_ERROR) {
        nlh->nlmsg_len = uint32_t(m.size());
        static_cast<nlmsgerr*>(NLMSG_DATA(nlh))->error = -error;
    } else {
        m.resize(NLMSG_LENGTH(sizeof(int)));
        nlh = reinterpret_cast<nlmsghdr*>(m.data());
        nlh->nlmsg_len = uint32_t(m.size());
    }
    return m;
}

// Told once per program: a recording that cannot be used fails every reading.
void Complain(const std::string& path, const std::string& why)
{
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
        std::fprintf(stderr, "PORTLUME_DIAG_FILE %s: %s\n", path.c_str(), why.c_str());
}

// Compares ports and addresses only; the interface and the cookie in the same struct are left out,
// as they may differ between a lookup and the recorded socket.
bool SameSocket(const inet_diag_sockid& a, const inet_diag_sockid& b)
{
    return a.idiag_sport == b.idiag_sport && a.idiag_dport == b.idiag_dport &&
           std::memcmp(a.idiag_src, b.idiag_src, sizeof a.idiag_src) == 0 &&
           std::memcmp(a.idiag_dst, b.idiag_dst, sizeof a.idiag_dst) == 0;
}

// The answer the recording gives to request; false when the file cannot be read or
// does not parse.
bool Answer(const std::string& path, const SockDiagRequest& request, std::deque<Message>& out)
{
    std::vector<char> file;
    if (!ReadWholeFile(path, file)) {
        Complain(path, std::strerror(errno));
        return false;
    }
    const bool dump = request.nlh.nlmsg_flags & NLM_F_DUMP;
    const inet_diag_req_v2& asked = request.req;
    bool answering = false; // under a recorded request of the same family and protocol
    size_t at = 0;
    while (at < file.size()) {
        nlmsghdr nlh;
        if (file.size() - at < sizeof nlh) {
            Complain(path, "a message cut short at byte " + std::to_string(at));
            return false;
        }
        std::memcpy(&nlh, file.data() + at, sizeof nlh);
        // A length of at least one header also guarantees that the loop moves forward; a zero
        // length would keep it at the same byte for ever.
        if (nlh.nlmsg_len < sizeof nlh || nlh.nlmsg_len > file.size() - at) {
            Complain(path, "a message of a wrong length at byte " + std::to_string(at));
            return false;
        }
        const char* data = file.data() + at;
        if (nlh.nlmsg_type == SOCK_DIAG_BY_FAMILY && (nlh.nlmsg_flags & NLM_F_REQUEST) &&
            nlh.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_req_v2))) {
            inet_diag_req_v2 recorded;
            std::memcpy(&recorded, data + NLMSG_HDRLEN, sizeof recorded);
            // Each recorded request switches this on or off for the messages after it, so sockets
            // recorded under another family or protocol are passed over until a matching request
            // comes again.
            answering = recorded.sdiag_family == asked.sdiag_family && recorded.sdiag_protocol == asked.sdiag_protocol;
        } else if (nlh.nlmsg_type == SOCK_DIAG_BY_FAMILY && answering &&
                   nlh.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            inet_diag_msg msg;
            std::memcpy(&msg, data + NLMSG_HDRLEN, sizeof msg);
            // The test against 32 comes first because a shift by 32 or more is undefined. State 10
            // (LISTEN), for example, is wanted when bit 1 << 10 is set in the mask.
            const bool wanted = msg.idiag_family == asked.sdiag_family &&
                                (dump ? msg.idiag_state < 32 && (asked.idiag_states & (1u << msg.idiag_state))
                                      : SameSocket(msg.id, asked.id));
            if (wanted) {
                // Copied as recorded, old sequence number included; only the closing message
                // carries the number of the new request.
                out.emplace_back(data, data + nlh.nlmsg_len);
                // A lookup is answered by its one socket message, with no DONE after it.
                if (!dump)
                    return true;
            }
        }
        // Messages start on 4-byte bounds: one of 37 bytes moves on by 40, or by 37 if the file
        // ends there without padding.
        at += std::min<size_t>(NLMSG_ALIGN(nlh.nlmsg_len), file.size() - at);
    }
    // A dump that matched no socket is still a whole, empty answer, while a lookup that gets here
    // found nothing.
    out.push_back(dump ? Control(NLMSG_DONE, request.nlh.nlmsg_seq, 0)
                       : Control(NLMSG_ERROR, request.nlh.nlmsg_seq, ENOENT));
    return true;
}

struct Replay {
    std::string path;
    std::map<int, std::deque<Message>> queued; // by socket
};

// The counter starts at 0 and nothing here adds to it, so a poll for input on this descriptor does
// not wake.
int NeverReadable() { return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

ssize_t NothingWaiting()
{
    errno = EAGAIN;
    return -1;
}

} // namespace

DiagCalls ReplayCalls(std::string path)
{
    // The four calls share this state through the pointer, and so do copies of them; it lives as
    // long as the last one.
    auto replay = std::make_shared<Replay>();
    replay->path = std::move(path);
    DiagCalls calls;
    calls.open = [replay] {
        const int fd = NeverReadable();
        // The system hands out descriptor numbers again, so a new socket must not begin with
        // messages queued under its number.
        if (fd >= 0)
            replay->queued[fd].clear();
        return fd;
    };
    calls.send = [replay](int fd, const void* request, size_t length) -> ssize_t {
        SockDiagRequest r;
        if (length != sizeof r) {
            errno = EINVAL;
            return -1;
        }
        std::memcpy(&r, request, sizeof r);
        std::deque<Message>& q = replay->queued[fd];
        // Sending still succeeds, and the failure arrives as an answer. Messages matched before
        // the bad place stay queued ahead of the error.
        if (!Answer(replay->path, r, q))
            q.push_back(Control(NLMSG_ERROR, r.nlh.nlmsg_seq, EIO));
        return ssize_t(length);
    };
    calls.recv = [replay](int fd, void* buffer, size_t length, int) -> ssize_t {
        std::deque<Message>& q = replay->queued[fd];
        if (q.empty())
            return NothingWaiting();
        // As many whole messages as the buffer holds, as the kernel packs them.
        size_t n = 0;
        char* to = static_cast<char*>(buffer);
        // n counts padded sizes and never passes length, so the subtraction cannot wrap; a message
        // that no longer fits waits for the next call.
        while (!q.empty() && NLMSG_ALIGN(q.front().size()) <= length - n) {
            std::memcpy(to + n, q.front().data(), q.front().size());
            n += NLMSG_ALIGN(q.front().size());
            q.pop_front();
        }
        if (n == 0) { // one message larger than the buffer: cut, as a datagram is
            std::memcpy(to, q.front().data(), length);
            q.pop_front();
            return ssize_t(length);
        }
        return ssize_t(n);
    };
    calls.close = [replay](int fd) {
        replay->queued.erase(fd);
        ::close(fd);
    };
    return calls;
}

DiagCalls SilentCalls()
{
    DiagCalls calls;
    calls.open = NeverReadable;
    calls.send = [](int, const void*, size_t length) { return ssize_t(length); };
    calls.recv = [](int, void*, size_t, int) { return NothingWaiting(); };
    calls.close = [](int fd) { ::close(fd); };
    return calls;
}

// Exchange stops at the failed open, so send and recv are here only to fail plainly if called
// directly.
DiagCalls UnavailableCalls()
{
    DiagCalls calls;
    calls.open = [] {
        errno = EPROTONOSUPPORT;
        return -1;
    };
    calls.send = [](int, const void*, size_t) -> ssize_t {
        errno = EBADF;
        return -1;
    };
    calls.recv = [](int, void*, size_t, int) -> ssize_t {
        errno = EBADF;
        return -1;
    };
    calls.close = [](int) {};
    return calls;
}

} // namespace kv
