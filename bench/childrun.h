#pragma once
// What the benchmarks that run the programs as a user does share: a child run to
// its end (or stopped) with its wall time, CPU time and peak RSS, and medians.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace kvbench {

inline double Now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

inline double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Usage {
    double wall = 0, cpu = 0;
    long maxRssKb = 0;
    long rssAtStopKb = 0;
    int status = -1;
};

inline long RssKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

// A child started from the calling thread's namespace, its standard output going to
// out ("" throws it away), its standard error thrown away.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}, const std::string& out = "")
        : m_start(Now())
    {
        m_pid = fork();
        if (m_pid == 0) {
            const int null = open("/dev/null", O_RDWR);
            const int to = out.empty() ? null : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(to, 1);
            dup2(null, 2);
            for (const std::string& e : env)
                putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child()
    {
        if (!m_done)
            Finish(0, SIGKILL);
    }
    pid_t Pid() const { return m_pid; }

    // Waits for the end; sends stopSignal after stopAfter seconds when that is set
    // (RSS read just before), kills it after limit seconds.
    Usage Finish(double limit = 120, int stopSignal = 0, double stopAfter = 0)
    {
        Usage u;
        bool stopped = false;
        for (;;) {
            int status = 0;
            rusage r{};
            const pid_t got = m_pid > 0 ? wait4(m_pid, &status, WNOHANG, &r) : -1;
            if (got == m_pid || got < 0) {
                m_done = true;
                u.wall = Now() - m_start;
                u.cpu = double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
                        double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
                u.maxRssKb = r.ru_maxrss;
                u.rssAtStopKb = m_rssAtStop;
                u.status = got < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return u;
            }
            const double elapsed = Now() - m_start;
            if (stopSignal != 0 && !stopped && elapsed >= stopAfter) {
                m_rssAtStop = RssKb(m_pid);
                kill(m_pid, stopSignal);
                stopped = true;
            }
            if (elapsed > limit)
                kill(m_pid, SIGKILL);
            usleep(stopSignal != 0 ? 2000 : 200); // the benchmark's own wait: a short nap between checks
        }
    }
    // Stops it now with stopSignal and waits for its end.
    Usage Stop(int stopSignal = SIGTERM) { return Finish(Now() - m_start + 30, stopSignal, 0); }

private:
    double m_start;
    pid_t m_pid = -1;
    bool m_done = false;
    long m_rssAtStop = 0;
};

// Runs argv to its end with its output thrown away; kills it after limit seconds, or
// sends SIGTERM after stopAfter seconds when that is set.
inline Usage Run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}, double limit = 120,
                 double stopAfter = 0)
{
    Child child(argv, env);
    return child.Finish(limit, stopAfter > 0 ? SIGTERM : 0, stopAfter);
}

} // namespace kvbench
