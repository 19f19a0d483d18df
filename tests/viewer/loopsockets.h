#pragma once
// Loopback sockets for namespace tests: listeners, connected pairs, UDP sockets,
// closed on destruction.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

namespace kvtest::loop {

struct Sockets {
    std::vector<int> fds;
    ~Sockets()
    {
        for (int fd : fds)
            ::close(fd);
    }
    // Kept from the programs a test runs: a shell or program started while the
    // socket is open would hold it too, and then name itself as its holder.
    int Add(int fd)
    {
        if (fd >= 0)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        fds.push_back(fd);
        return fd;
    }
};

inline sockaddr_in Addr(const char* ip, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // The address already comes in network byte order; only the port needs swapping.
    a.sin_addr.s_addr = inet_addr(ip);
    return a;
}

inline int Listener(Sockets& s, const char* ip, uint16_t port, bool reusePort = false)
{
    const int fd = s.Add(::socket(AF_INET, SOCK_STREAM, 0));
    const int one = 1;
    // The option counts only if set before bind, and each socket sharing the port needs it.
    if (reusePort)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a = Addr(ip, port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << ip << ":" << port;
    EXPECT_EQ(::listen(fd, 16), 0);
    return fd;
}

// A connected pair: the client's fd, the accepted fd and the client's port.
inline std::tuple<int, int, uint16_t> Connect(Sockets& s, int listener, uint16_t port)
{
    const int c = s.Add(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = Addr("127.0.0.1", port);
    EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Takes the oldest waiting connection, so no other client may be queued on the listener, or
    // the two ends would not belong together.
    const int accepted = s.Add(::accept(listener, nullptr, nullptr));
    // The kernel picks the client's port while connecting, so it can be asked for only afterwards.
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(c, reinterpret_cast<sockaddr*>(&local), &len);
    return {c, accepted, ntohs(local.sin_port)};
}

inline int Udp(Sockets& s, const char* ip, uint16_t port)
{
    const int fd = s.Add(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a = Addr(ip, port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

// IPv6 sockets: a listener (IPv6 only, or dual-stack taking IPv4 clients as
// ::ffff:a.b.c.d), a client of any listener by the address text, UDP.
inline sockaddr_in6 Addr6(const char* ip, uint16_t port)
{
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET6, ip, &a.sin6_addr), 1) << ip;
    return a;
}

inline int Listener6(Sockets& s, const char* ip, uint16_t port, bool v6only)
{
    const int fd = s.Add(::socket(AF_INET6, SOCK_STREAM, 0));
    // Set either way, before bind, so the result does not hang on the system's default.
    const int only = v6only ? 1 : 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 a = Addr6(ip, port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << ip << ":" << port;
    EXPECT_EQ(::listen(fd, 16), 0);
    return fd;
}

// The client's fd, the accepted fd and the client's port; ip is "::1" or dotted.
inline std::tuple<int, int, uint16_t> ConnectTo(Sockets& s, int listener, const char* ip, uint16_t port)
{
    const bool v6 = std::string(ip).find(':') != std::string::npos;
    const int c = s.Add(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0));
    sockaddr_in a4 = Addr(v6 ? "0.0.0.0" : ip, port);
    sockaddr_in6 a6 = Addr6(v6 ? ip : "::", port);
    EXPECT_EQ(v6 ? ::connect(c, reinterpret_cast<sockaddr*>(&a6), sizeof a6)
                 : ::connect(c, reinterpret_cast<sockaddr*>(&a4), sizeof a4),
              0);
    const int accepted = s.Add(::accept(listener, nullptr, nullptr));
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ::getsockname(c, reinterpret_cast<sockaddr*>(&local), &len);
    const uint16_t lport =
        v6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port : reinterpret_cast<sockaddr_in*>(&local)->sin_port;
    return {c, accepted, ntohs(lport)};
}

inline int Udp6(Sockets& s, const char* ip, uint16_t port)
{
    const int fd = s.Add(::socket(AF_INET6, SOCK_DGRAM, 0));
    sockaddr_in6 a = Addr6(ip, port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

// A TCP socket that is bound and does nothing more: no connection table lists it.
inline int BoundOnly(Sockets& s, const char* ip, uint16_t port)
{
    const bool v6 = std::string(ip).find(':') != std::string::npos;
    const int fd = s.Add(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0));
    sockaddr_in a4 = Addr(v6 ? "0.0.0.0" : ip, port);
    sockaddr_in6 a6 = Addr6(v6 ? ip : "::", port);
    EXPECT_EQ(v6 ? ::bind(fd, reinterpret_cast<sockaddr*>(&a6), sizeof a6)
                 : ::bind(fd, reinterpret_cast<sockaddr*>(&a4), sizeof a4),
              0)
        << ip << ":" << port;
    return fd;
}

inline void CloseNow(Sockets& s, int fd)
{
    ::close(fd);
    // Once closed, the number may be given to another descriptor; left in the list, it would make
    // the destructor close that one.
    s.fds.erase(std::remove(s.fds.begin(), s.fds.end(), fd), s.fds.end());
}

} // namespace kvtest::loop
