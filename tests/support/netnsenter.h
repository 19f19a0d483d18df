#pragma once
// Moves the calling thread into a network namespace made by the test (sockets it
// opens then belong there, and children it forks start there) and back again.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>

namespace kvtest {

class EnterNamespace {
public:
    explicit EnterNamespace(const std::string& name)
    {
        m_home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        m_ok = m_home >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0)
            ::close(fd);
    }
    ~EnterNamespace()
    {
        if (m_ok)
            ::setns(m_home, CLONE_NEWNET);
        if (m_home >= 0)
            ::close(m_home);
    }
    EnterNamespace(const EnterNamespace&) = delete;
    EnterNamespace& operator=(const EnterNamespace&) = delete;
    bool Ok() const { return m_ok; }

private:
    int m_home = -1;
    bool m_ok = false;
};

} // namespace kvtest
