#pragma once
// What the Portlume benchmarks share: a network namespace of their own and a load
// of established loopback connections in it. Needs root. Traffic stays on the
// loopback of the namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvbench {

// A namespace with loopback up, a hosts file and a name server address at which
// nothing listens (every query refused at once); gone with the object, with every
// process still in it.
struct Namespace {
    std::string name;
    int home = -1;
    explicit Namespace(const std::string& tag)
    {
        name = tag + std::to_string(getpid() % 100000);
        const std::string etc = "/etc/netns/" + name;
        (void)!std::system(("mkdir -p " + etc).c_str());
        std::ofstream(etc + "/hosts") << "127.0.0.1 localhost\n";
        std::ofstream(etc + "/resolv.conf") << "nameserver 127.0.0.1\noptions attempts:1\n";
        if (std::system(("ip netns add " + name + " && ip netns exec " + name + " ip link set lo up").c_str()) != 0)
            throw std::runtime_error("cannot make namespace " + name);
    }
    Namespace(const Namespace&) = delete;
    Namespace& operator=(const Namespace&) = delete;
    // The calling thread's sockets and dumps are then the namespace's.
    void Enter()
    {
        home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int fd = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
            throw std::runtime_error("cannot enter namespace " + name);
        close(fd);
    }
    void Leave()
    {
        if (home >= 0)
            setns(home, CLONE_NEWNET);
        close(home);
        home = -1;
    }
    ~Namespace()
    {
        Leave();
        (void)!std::system(
            ("ip netns pids " + name + " | xargs -r kill -9; ip netns del " + name + "; rm -rf /etc/netns/" + name)
                .c_str());
    }
    // A command run inside, as ip netns exec runs it (with the namespace's /etc files).
    std::vector<std::string> Inside(std::vector<std::string> argv) const
    {
        argv.insert(argv.begin(), {"ip", "netns", "exec", name});
        return argv;
    }
};

// Established loopback connections held by helper processes (a process may hold
// fewer descriptors than the table has sockets), made from the calling thread's
// namespace: connection i comes from client address 127.1.0.0 + i % clients to
// 127.0.0.1, or with v6 from ::1 to ::1; udp UDP sockets bound to 127.0.0.1 beside
// them (ports 20000 and up). Both ends of a connection live in one helper; the
// helpers end with the object.
class Load {
public:
    Load(int connections, int clients, bool v6 = false, int udp = 0)
    {
        const int helpers = std::max(4, (connections + 8999) / 9000);
        if (pipe(m_release) != 0)
            throw std::runtime_error("pipe");
        for (int h = 0; h < helpers; ++h) {
            int ready[2];
            if (pipe(ready) != 0)
                throw std::runtime_error("pipe");
            const pid_t pid = fork();
            if (pid == 0) {
                close(m_release[1]);
                Serve(h, helpers, connections, clients, v6, h == 0 ? udp : 0, ready[1]);
            }
            close(ready[1]);
            char c;
            if (pid < 0 || read(ready[0], &c, 1) != 1) {
                close(ready[0]);
                throw std::runtime_error("a load helper failed"); // the namespaces still go
            }
            close(ready[0]);
            m_helpers.push_back(pid);
        }
        close(m_release[0]);
    }
    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;
    ~Load()
    {
        close(m_release[1]);
        for (pid_t pid : m_helpers)
            waitpid(pid, nullptr, 0);
    }

private:
    // A helper's life: its connections, a byte on ready, then holding them until
    // the release pipe closes.
    [[noreturn]] void Serve(int h, int helpers, int connections, int clients, bool v6, int udp, int ready)
    {
        rlimit files{};
        getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = files.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &files) != 0) {
            std::perror("setrlimit");
            _exit(3);
        }
        const int family = v6 ? AF_INET6 : AF_INET;
        const int listener = socket(family, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(5000 + h));
        addr.sin_addr.s_addr = htonl(0x7F000001);
        sockaddr_in6 addr6{};
        addr6.sin6_family = AF_INET6;
        addr6.sin6_port = htons(uint16_t(5000 + h));
        addr6.sin6_addr = in6addr_loopback;
        sockaddr* to = v6 ? reinterpret_cast<sockaddr*>(&addr6) : reinterpret_cast<sockaddr*>(&addr);
        const socklen_t toLength = v6 ? sizeof addr6 : sizeof addr;
        if (bind(listener, to, toLength) != 0 || listen(listener, 4096) != 0)
            _exit(4);
        for (int i = h; i < connections; i += helpers) {
            const int c = socket(family, SOCK_STREAM, 0);
            const int one = 1;
            setsockopt(c, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(0x7F010000u + uint32_t(i % clients));
            sockaddr_in6 from6{};
            from6.sin6_family = AF_INET6;
            from6.sin6_addr = in6addr_loopback;
            const int bound = v6 ? bind(c, reinterpret_cast<sockaddr*>(&from6), sizeof from6)
                                 : bind(c, reinterpret_cast<sockaddr*>(&from), sizeof from);
            if (c < 0 || bound != 0 || connect(c, to, toLength) != 0 || accept(listener, nullptr, nullptr) < 0) {
                std::perror("connection");
                _exit(5);
            }
        }
        close(listener); // only the established connections stay
        for (int u = 0; u < udp; ++u) {
            const int d = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in at = addr;
            at.sin_port = htons(uint16_t(20000 + u));
            if (d < 0 || bind(d, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
                std::perror("udp socket");
                _exit(6);
            }
        }
        (void)!write(ready, "x", 1);
        char c;
        (void)!read(m_release[0], &c, 1);
        _exit(0);
    }

    int m_release[2];
    std::vector<pid_t> m_helpers;
};

} // namespace kvbench
