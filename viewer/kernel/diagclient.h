#pragma once
// One NETLINK_SOCK_DIAG client for every reader of the kernel's socket tables: it
// owns the socket, opens it anew after a failed exchange so the next one starts
// clean, and holds the one receive buffer. The agent's table dumps, the engine's
// owner and figure dumps, its single-socket lookups and the socket-destroy groups
// all go through it.
#include "viewer/kernel/sockdiag.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kv {

// The calls that reach the kernel. Tests replay recorded answers through them.
struct DiagCalls {
    std::function<int()> open;                                               // a new socket, or -1 with errno
    std::function<ssize_t(int fd, const void* request, size_t length)> send; // to the kernel
    std::function<ssize_t(int fd, void* buffer, size_t length, int flags)> recv;
    std::function<void(int fd)> close;
};

class SockDiagClient {
public:
    using Calls = DiagCalls;
    // A socket for requests: the kernel's, or a recorded one when the environment
    // names recorded tables (see kernelsource.h).
    static Calls SystemCalls();
    // A non-blocking socket joined to the TCP and UDP socket-destroy groups of both
    // families; under recorded tables a socket that never tells anything.
    static Calls DestroyGroupCalls();

    explicit SockDiagClient(Calls calls);
    ~SockDiagClient();
    SockDiagClient(const SockDiagClient&) = delete;
    SockDiagClient& operator=(const SockDiagClient&) = delete;

    // Opens the socket unless it is open; false (errno set) when it cannot be had.
    bool Open();
    bool IsOpen() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }

    // What take says of one received buffer: the answer is whole, more is to come,
    // or it is bad.
    enum class Answer { Done, More, Failed };
    // Sends request (its sequence number is filled in) and hands each received
    // buffer to take until it says Done (true) or Failed; a failure to send or to
    // receive fails too. After a failure the socket is replaced, so what is left of
    // that answer never reaches the next request.
    bool Exchange(SockDiagRequest request, const std::function<Answer(const char* data, size_t size)>& take);
    // Hands every buffer waiting to take, without blocking. Returns the number of
    // times the kernel dropped messages because the socket's queue was full
    // (ENOBUFS), for a socket of the destroy groups.
    int ReadWaiting(const std::function<void(const char* data, size_t size)>& take);

private:
    void Reopen();
    Calls m_calls;
    int m_fd = -1;
    uint32_t m_seq = 0;
    std::vector<char> m_buffer;
};

} // namespace kv
