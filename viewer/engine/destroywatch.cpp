/*
 * Collects the kernel's socket-destroy notifications from a netlink socket and hands them to the
 * owner as parsed DiagSocket entries. Open gets the socket. From then on Drain either reads the
 * queue itself or, once StartReader has run, takes what the Reader thread gathered under m_mutex.
 * Both ways go through ReadQueue and its m_buffer, which no lock covers, so the queue has one
 * reading thread at a time: the owner's before StartReader, the reader's after it.
 */
#include "viewer/engine/destroywatch.h"

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kv {

DestroyWatch::Calls DestroyWatch::SystemCalls()
{
    Calls calls;
    calls.open = [] {
        const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
        if (fd < 0)
            return -1;
        // Bursts of closes (a server shutting down) must not overflow the queue
        // between two drains; the kernel caps this at net.core.rmem_max.
        const int size = 4 << 20;
        // SO_RCVBUFFORCE can go past the cap but needs CAP_NET_ADMIN. The plain option is the
        // fallback, and its result is ignored because a smaller queue still works.
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) // with the right to
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        // nl_groups is a bit mask in which group n is bit n - 1, hence the subtraction: group 1 is
        // 1u << 0.
        local.nl_groups = (1u << (SKNLGRP_INET_TCP_DESTROY - 1)) | (1u << (SKNLGRP_INET_UDP_DESTROY - 1)) |
                          (1u << (SKNLGRP_INET6_TCP_DESTROY - 1)) | (1u << (SKNLGRP_INET6_UDP_DESTROY - 1));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
            const int error = errno;
            ::close(fd);
            // close may change errno, and Open builds its message from it, so the error of bind is
            // put back.
            errno = error;
            return -1;
        }
        return fd;
    };
    calls.recv = [](int fd, void* buffer, size_t length) { return ::recv(fd, buffer, length, MSG_DONTWAIT); };
    calls.close = [](int fd) { ::close(fd); };
    return calls;
}

DestroyWatch::DestroyWatch() : DestroyWatch(SystemCalls()) {}

DestroyWatch::DestroyWatch(Calls calls) : m_calls(std::move(calls)), m_buffer(65536) {}

DestroyWatch::~DestroyWatch()
{
    // The thread polls m_fd and m_stopFd without a timeout, so it is woken through m_stopFd and
    // joined before the descriptors are closed.
    if (m_reader.joinable()) {
        const uint64_t one = 1;
        (void)!::write(m_stopFd, &one, sizeof one);
        m_reader.join();
    }
    for (int fd : {m_wakeFd, m_stopFd})
        if (fd >= 0)
            ::close(fd);
    if (m_fd >= 0)
        m_calls.close(m_fd);
}

bool DestroyWatch::StartReader()
{
    if (m_fd < 0 || m_reader.joinable())
        return m_reader.joinable();
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_stopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // When one eventfd is missing the other is closed and both return to -1, so Fd() still gives
    // m_fd and Drain goes on reading directly.
    if (m_wakeFd < 0 || m_stopFd < 0) {
        for (int* fd : {&m_wakeFd, &m_stopFd})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        return false;
    }
    m_reader = std::thread([this] { Reader(); });
    return true;
}

void DestroyWatch::Reader()
{
    std::vector<DiagSocket> batch;
    for (;;) {
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents)
            return;
        // POLLERR counts too: an overrun shows up as a socket error, which recv in ReadQueue then
        // takes as ENOBUFS.
        if (!(fds[0].revents & (POLLIN | POLLERR)))
            continue;
        batch.clear();
        const int overruns = ReadQueue(batch);
        if (batch.empty() && overruns == 0)
            continue;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_gathered.insert(m_gathered.end(), batch.begin(), batch.end());
            m_gatheredOverruns += overruns;
        }
        const uint64_t one = 1;
        (void)!::write(m_wakeFd, &one, sizeof one);
    }
}

bool DestroyWatch::Open()
{
    if (m_fd >= 0)
        return true;
    // Cleared first, so that an open call that fails without setting errno yields "not available"
    // and not a stale reason.
    errno = 0;
    m_fd = m_calls.open();
    if (m_fd >= 0) {
        m_error.clear();
        return true;
    }
    m_error = std::string("cannot join the kernel's socket-destroy notifications: ") +
              (errno ? std::strerror(errno) : "not available");
    return false;
}

int DestroyWatch::Drain(std::vector<DiagSocket>& ended)
{
    if (!m_reader.joinable())
        return ReadQueue(ended);
    // The wake-up is cleared before the entries are taken. A batch that arrives in between costs
    // at worst one wake-up with nothing to collect; in the other order its wake-up could be lost.
    uint64_t count;
    (void)!::read(m_wakeFd, &count, sizeof count);
    std::lock_guard<std::mutex> lock(m_mutex);
    ended.insert(ended.end(), m_gathered.begin(), m_gathered.end());
    m_gathered.clear();
    const int overruns = m_gatheredOverruns;
    m_gatheredOverruns = 0;
    return overruns;
}

int DestroyWatch::ReadQueue(std::vector<DiagSocket>& ended)
{
    int overruns = 0;
    if (m_fd < 0)
        return 0;
    for (;;) {
        const ssize_t n = m_calls.recv(m_fd, m_buffer.data(), m_buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == ENOBUFS) {
                ++overruns; // notifications were lost; the queue goes on after it
                continue;
            }
            return overruns; // EAGAIN: nothing more waiting
        }
        if (n == 0)
            return overruns;
        // Each notification names its protocol in an attribute of its own.
        ParseDiagSockets(m_buffer.data(), size_t(n), IPPROTO_TCP, ended);
    }
}

} // namespace kv
