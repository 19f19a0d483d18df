/*
 * Sends sock_diag requests over one netlink socket and hands the raw answers to a callback,
 * through function objects that a recording can replace. An exchange opens the socket if needed,
 * numbers the request and reads until the callback calls the answer whole; a bad answer costs the
 * socket. Notifications take the other path: after Open, ReadWaiting empties the queue without
 * blocking. Both paths receive into the same buffer, so a callback must copy what it wants to
 * keep.
 */
#include "viewer/kernel/diagclient.h"

#include "viewer/kernel/diagreplay.h"
#include "viewer/kernel/kernelsource.h"

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kv {

namespace {

constexpr size_t kBufferSize = 65536;

int OpenDestroyGroups()
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return -1;
    // Bursts of closes (a server shutting down) must not overflow the queue
    // between two drains; the kernel caps this at net.core.rmem_max.
    const int size = 4 << 20;
    // SO_RCVBUFFORCE may go past rmem_max but needs CAP_NET_ADMIN; without it the plain option
    // gets what the cap allows. A smaller queue still works, it only overruns sooner.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) // with the right to
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // nl_groups is a bit mask while the SKNLGRP names are group numbers from 1, so group n is bit
    // n - 1: groups 1 to 4 give 0xF.
    local.nl_groups = (1u << (SKNLGRP_INET_TCP_DESTROY - 1)) | (1u << (SKNLGRP_INET_UDP_DESTROY - 1)) |
                      (1u << (SKNLGRP_INET6_TCP_DESTROY - 1)) | (1u << (SKNLGRP_INET6_UDP_DESTROY - 1));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
        const int error = errno;
        ::close(fd);
        // close may overwrite errno, and the caller is to see why bind failed.
        errno = error;
        return -1;
    }
    return fd;
}

DiagCalls KernelCalls(std::function<int()> open)
{
    DiagCalls calls;
    calls.open = std::move(open);
    calls.send = [](int fd, const void* request, size_t length) {
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        return ::sendto(fd, request, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    };
    calls.recv = ::recv;
    calls.close = [](int fd) { ::close(fd); };
    return calls;
}

} // namespace

DiagCalls SockDiagClient::SystemCalls()
{
    if (const std::string recorded = RecordedDiagFile(); !recorded.empty())
        return ReplayCalls(recorded);
    // Tested second because a named recording makes this true as well; only copies of /proc tables
    // without a recording get here.
    if (RecordedTablesNamed())
        return UnavailableCalls();
    return KernelCalls([] { return ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG); });
}

DiagCalls SockDiagClient::DestroyGroupCalls()
{
    if (RecordedTablesNamed())
        return SilentCalls();
    return KernelCalls(OpenDestroyGroups);
}

SockDiagClient::SockDiagClient(Calls calls) : m_calls(std::move(calls)), m_buffer(kBufferSize) {}

SockDiagClient::~SockDiagClient()
{
    if (m_fd >= 0)
        m_calls.close(m_fd);
}

bool SockDiagClient::Open()
{
    if (m_fd < 0)
        m_fd = m_calls.open();
    return m_fd >= 0;
}

void SockDiagClient::Reopen()
{
    if (m_fd >= 0)
        m_calls.close(m_fd);
    // If this fails m_fd is negative, and the next Exchange tries again through Open.
    m_fd = m_calls.open();
}

bool SockDiagClient::Exchange(SockDiagRequest request, const std::function<Answer(const char*, size_t)>& take)
{
    if (!Open())
        return false;
    request.nlh.nlmsg_seq = ++m_seq;
    if (m_calls.send(m_fd, &request, sizeof request) < 0)
        return false;
    for (;;) {
        const ssize_t n = m_calls.recv(m_fd, m_buffer.data(), m_buffer.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        // An error or an empty read never reaches take; it ends the exchange as a bad answer does.
        const Answer a = n > 0 ? take(m_buffer.data(), size_t(n)) : Answer::Failed;
        if (a == Answer::Done)
            return true;
        if (a == Answer::Failed) {
            Reopen();
            return false;
        }
    }
}

int SockDiagClient::ReadWaiting(const std::function<void(const char*, size_t)>& take)
{
    int overruns = 0;
    if (m_fd < 0)
        return 0;
    for (;;) {
        // MSG_DONTWAIT keeps this from blocking even on a socket opened without SOCK_NONBLOCK,
        // such as one of SystemCalls.
        const ssize_t n = m_calls.recv(m_fd, m_buffer.data(), m_buffer.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == ENOBUFS) {
                ++overruns; // messages were lost; the queue goes on after them
                continue;
            }
            return overruns; // EAGAIN: nothing more waiting
        }
        if (n == 0)
            return overruns;
        take(m_buffer.data(), size_t(n));
    }
}

} // namespace kv
