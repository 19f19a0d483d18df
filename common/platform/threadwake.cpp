/*
 * Wraps an eventfd counter: Signal adds 1 and one Drain takes the whole sum, so three signals
 * before a drain cost one read.
 */
#include "common/platform/threadwake.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kv {

ThreadWake::ThreadWake() : m_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

ThreadWake::~ThreadWake()
{
    if (m_fd >= 0)
        close(m_fd);
}

void ThreadWake::Signal() const
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(m_fd, &one, sizeof one);
}

void ThreadWake::Drain() const
{
    uint64_t count = 0;
    // With nothing signalled this fails at once instead of waiting.
    [[maybe_unused]] const ssize_t n = read(m_fd, &count, sizeof count);
}

} // namespace kv
