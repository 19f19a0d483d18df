#include "viewer/engine/destroywatch.h"

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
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
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = (1u << (SKNLGRP_INET_TCP_DESTROY - 1)) | (1u << (SKNLGRP_INET_UDP_DESTROY - 1));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
            const int error = errno;
            ::close(fd);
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
    if (m_fd >= 0)
        m_calls.close(m_fd);
}

bool DestroyWatch::Open()
{
    if (m_fd >= 0)
        return true;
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
