/*
 * Collects the sockets the kernel reports as ended and hands them to the owner through Drain.
 * Without StartReader, Drain reads the kernel's queue itself; with it, only the thread reads the
 * queue, and the two share m_gathered and its overrun count under m_mutex. Open must succeed
 * before StartReader, and Fd gives another descriptor afterwards.
 */
#include "viewer/engine/destroywatch.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kv {

DestroyWatch::DestroyWatch() : DestroyWatch(SystemCalls()) {}

DestroyWatch::DestroyWatch(Calls calls) : m_client(std::move(calls)) {}

DestroyWatch::~DestroyWatch()
{
    // The thread must be joined before the descriptors it polls and writes are closed.
    if (m_reader.joinable()) {
        const uint64_t one = 1;
        (void)!::write(m_stopFd, &one, sizeof one);
        m_reader.join();
    }
    for (int fd : {m_wakeFd, m_stopFd})
        if (fd >= 0)
            ::close(fd);
}

bool DestroyWatch::StartReader()
{
    if (!m_client.IsOpen() || m_reader.joinable())
        return m_reader.joinable();
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_stopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // With one of the two missing, both go back to -1, so Fd and Drain keep to the kernel's
    // socket.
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
        pollfd fds[2] = {{m_client.Fd(), POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        // An interrupted poll leaves revents at zero, so the loop just goes round again.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents)
            return;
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
    if (m_client.IsOpen())
        return true;
    // Cleared so that a failure which sets no errno reads "not available" instead of an old error.
    errno = 0;
    if (m_client.Open()) {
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
    // The wake-up is cleared before the list is taken: the other way round, a batch added in
    // between would lose its signal and wait for the next one.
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
    // Each notification names its protocol in an attribute of its own.
    return m_client.ReadWaiting(
        [&](const char* data, size_t size) { ParseDiagSockets(data, size, IPPROTO_TCP, ended); });
}

} // namespace kv
