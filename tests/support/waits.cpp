/*
 * Holds waits that share one scheme: test the condition, wait for a bounded time, and test again
 * until a deadline on the steady clock. WaitUntil is the plain form, and WaitForFile and
 * Child::Wait fall back on it when the kernel gives them no descriptor to poll. Child forks and
 * starts a program; Wait reaps it once, and the destructor kills and reaps it if that has not
 * happened.
 */
#include "tests/support/waits.h"

#include "tests/support/helpers.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace kvtest {

namespace {

using Clock = std::chrono::steady_clock;

int MillisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Rounds down, so less than a millisecond left counts as 0 and ends the wait.
    return left > 0 ? int(left) : 0;
}

} // namespace

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Pauses run 1, 2, 4, 8, 16, then 20 ms. The condition comes before the deadline test, so a
    // timeout of 0 still checks once.
    for (int pause = 1;; pause = std::min(pause * 2, 20)) {
        if (condition())
            return true;
        const int left = MillisecondsLeft(deadline);
        if (left == 0)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(pause, left)));
    }
}

bool PumpEventsUntil(const std::function<bool()>& condition, int timeoutMs)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    QTimer ticker;
    // Without the ticker, WaitForMoreEvents could block past the deadline when no event comes.
    ticker.start(5);
    while (!condition()) {
        if (MillisecondsLeft(deadline) == 0)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

bool WaitForFile(const std::string& path, const std::function<bool()>& condition, int timeoutMs)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const size_t slash = path.find_last_of('/');
    // The folder is watched, since the file may not exist yet: a/b gives a, /b gives / and b gives
    // the current folder.
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0 ||
        inotify_add_watch(fd, folder.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_DELETE) < 0) {
        if (fd >= 0)
            close(fd);
        return WaitUntil(condition, timeoutMs); // no watch to be had: look often instead
    }
    bool met = false;
    for (;;) {
        // Looked at after the watch is in place, so no change between is missed.
        if ((met = condition()))
            break;
        const int left = MillisecondsLeft(deadline);
        if (left == 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) > 0) {
            char events[4096];
            // Empties the queue until the non-blocking read fails; events left in it would make
            // the next poll return at once.
            while (read(fd, events, sizeof events) > 0) {
            }
        }
    }
    close(fd);
    return met;
}

std::string WaitForFileText(const std::string& path, int timeoutMs)
{
    WaitForFile(
        path, [&] { return access(path.c_str(), F_OK) == 0; }, timeoutMs);
    return ReadFile(path);
}

Child::Child(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
        execv(args[0], args.data());
        // Reached only when execv fails; _exit keeps the copy of the test process from running
        // exit handlers or flushing inherited buffers.
        _exit(127);
    }
    if (m_pid > 0)
        m_pidfd = int(syscall(SYS_pidfd_open, m_pid, 0));
}

Child::~Child()
{
    if (Running()) {
        kill(m_pid, SIGKILL);
        Wait(0);
    }
    if (m_pidfd >= 0)
        close(m_pidfd);
}

int Child::Wait(int timeoutMs)
{
    if (m_pid <= 0)
        return -2;
    if (m_reaped)
        return m_status;
    bool ended = false;
    if (m_pidfd >= 0) {
        pollfd p{m_pidfd, POLLIN, 0};
        ended = poll(&p, 1, timeoutMs) == 1;
    } else {
        ended = WaitUntil(
            [this] {
                // WNOWAIT leaves the ended child for wait4 below, and si_pid stays 0 while it
                // still runs.
                siginfo_t info{};
                return waitid(P_PID, id_t(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
            },
            timeoutMs);
    }
    if (!ended)
        kill(m_pid, SIGKILL);
    int status = 0;
    wait4(m_pid, &status, 0, &m_usage);
    // From here Running() is false, so Signal and the destructor leave alone a process id the
    // kernel may give to another process.
    m_reaped = true;
    if (!ended)
        m_status = -2;
    else if (WIFEXITED(status))
        m_status = WEXITSTATUS(status);
    else
        m_status = -1;
    return m_status;
}

void Child::Signal(int signal)
{
    if (Running())
        kill(m_pid, signal);
}

double Child::CpuSeconds() const
{
    return double(m_usage.ru_utime.tv_sec + m_usage.ru_stime.tv_sec) +
           double(m_usage.ru_utime.tv_usec + m_usage.ru_stime.tv_usec) / 1e6;
}

} // namespace kvtest
