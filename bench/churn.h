#pragma once
// A churn of short loopback connections inside a benchmark's namespace, shared by
// the benchmarks that measure a watch under it.
#include "bench/childrun.h"
#include "bench/netnsload.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace kvbench {

// Opens and resets connections from 127.1.0.1 ... 127.1.0.peers to 127.0.0.1:7100
// at about rate a second, in the namespace, until the object goes. Each
// connection is reset (SO_LINGER 0) right after it was accepted: it leaves no
// TIME_WAIT, and most are seen only through the kernel's destroy notifications.
class Churn {
public:
    Churn(Namespace& ns, int rate, int peers)
    {
        int ready[2];
        if (pipe(ready) != 0 || pipe(m_count) != 0)
            throw std::runtime_error("pipe");
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            close(m_count[0]);
            ns.Enter();
            Serve(rate, peers, ready[1]);
        }
        close(ready[1]);
        close(m_count[1]);
        char c;
        const bool ok = m_pid > 0 && read(ready[0], &c, 1) == 1;
        close(ready[0]);
        if (!ok)
            throw std::runtime_error("the churn helper failed");
        m_start = Now();
    }
    Churn(const Churn&) = delete;
    Churn& operator=(const Churn&) = delete;
    // Stops the helper; connections a second it made.
    double Stop()
    {
        if (m_pid <= 0)
            return 0;
        kill(m_pid, SIGTERM);
        long made = 0;
        (void)!read(m_count[0], &made, sizeof made);
        waitpid(m_pid, nullptr, 0);
        close(m_count[0]);
        m_pid = -1;
        return double(made) / (Now() - m_start);
    }
    ~Churn() { Stop(); }

private:
    static inline volatile sig_atomic_t s_stop = 0;

    [[noreturn]] void Serve(int rate, int peers, int ready)
    {
        signal(SIGTERM, [](int) { s_stop = 1; });
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(7100);
        to.sin_addr.s_addr = htonl(0x7F000001);
        const int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(listener, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 || listen(listener, 1024) != 0)
            _exit(4);
        (void)!write(ready, "x", 1);
        const linger reset{1, 0};
        long made = 0;
        const double start = Now();
        while (!s_stop) {
            // Ahead of the rate: a short nap.
            if (double(made) > (Now() - start) * rate) {
                usleep(1000);
                continue;
            }
            const int c = socket(AF_INET, SOCK_STREAM, 0);
            setsockopt(c, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(0x7F010001u + uint32_t(made % peers));
            if (c < 0 || bind(c, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
                _exit(5);
            const int a = accept(listener, nullptr, nullptr);
            setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            setsockopt(a, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            close(c);
            close(a);
            ++made;
        }
        (void)!write(m_count[1], &made, sizeof made);
        _exit(0);
    }

    pid_t m_pid = -1;
    int m_count[2] = {-1, -1};
    double m_start = 0;
};

} // namespace kvbench
