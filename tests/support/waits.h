#pragma once
// Bounded waits for tests: on a condition, on a file changing, and on a child
// process, which is killed when it does not end in time. Nothing here waits
// without end.
#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kvtest {

// Waits until condition() is true or timeoutMs has passed; true when it came
// true. For states nothing announces (a TCP state on loopback), checked often.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 10000);

// Runs the calling thread's event loop until condition() is true or timeoutMs has
// passed; true when it came true. Posted events and timers are delivered meanwhile,
// and the condition is checked after each pass (a short timer wakes the loop for
// conditions another thread changes without posting).
bool PumpEventsUntil(const std::function<bool()>& condition, int timeoutMs = 10000);

// Waits until condition() is true, checked again each time something in the
// folder of path is written, created, moved or removed; true when it came true
// before timeoutMs.
bool WaitForFile(const std::string& path, const std::function<bool()>& condition, int timeoutMs = 10000);
// Waits for path to exist and gives its content; empty after timeoutMs.
std::string WaitForFileText(const std::string& path, int timeoutMs = 10000);

// A program started with fork and exec (argv[0] is its path), in the caller's
// network namespace. The object never outlives the process: it is killed and
// reaped when the object goes.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return m_pid; }
    bool Started() const { return m_pid > 0; }
    bool Running() const { return m_pid > 0 && !m_reaped; }
    // Waits for the end, killed with SIGKILL after timeoutMs. The exit status; -1
    // when ended by a signal, -2 when killed on time (or never started).
    int Wait(int timeoutMs = 15000);
    // Sends a signal while it runs.
    void Signal(int signal);
    // The processor time the child used (after Wait), user and system together.
    double CpuSeconds() const;

private:
    pid_t m_pid = -1;
    int m_pidfd = -1;
    bool m_reaped = false;
    int m_status = -2;
    rusage m_usage{};
};

} // namespace kvtest
