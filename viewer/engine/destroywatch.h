#pragma once
// The kernel's socket-destroy notifications for TCP and UDP over IPv4 and IPv6 (the sock_diag
// multicast groups): every socket that ends is told, also one that opened and
// closed between two readings. The owner waits on Fd() in its event loop and calls
// Drain; nothing here blocks.
#include "viewer/engine/socketdiag.h"
#include "viewer/kernel/diagclient.h"

#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace kv {

class DestroyWatch {
public:
    // The calls that reach the kernel (open: a bound, non-blocking socket, or -1
    // with errno; send is not used); tests feed recorded notifications through them.
    using Calls = DiagCalls;
    static Calls SystemCalls() { return SockDiagClient::DestroyGroupCalls(); }

    DestroyWatch();
    explicit DestroyWatch(Calls calls);
    ~DestroyWatch();
    DestroyWatch(const DestroyWatch&) = delete;
    DestroyWatch& operator=(const DestroyWatch&) = delete;

    // Joins the groups; false when they cannot be had, with the reason in Error().
    bool Open();
    bool IsOpen() const { return m_client.IsOpen(); }
    // Readable when notifications wait (the reader's wake-up while it runs).
    int Fd() const { return m_wakeFd >= 0 ? m_wakeFd : m_client.Fd(); }
    // Takes the notifications off the kernel's queue on a thread of its own as
    // they come, so a long reading or a burst of closes cannot overflow it (the
    // queue the kernel keeps for an unprivileged process is small). Drain then
    // hands over what the thread gathered.
    bool StartReader();
    // "cannot join the kernel's socket-destroy notifications: Operation not permitted"
    const std::string& Error() const { return m_error; }

    // Reads every notification waiting, without blocking, into ended (appended).
    // Returns the number of times the kernel dropped notifications because the
    // socket's queue was full since the last call (each ENOBUFS).
    int Drain(std::vector<DiagSocket>& ended);

private:
    int ReadQueue(std::vector<DiagSocket>& ended); // what the kernel holds now
    void Reader();
    SockDiagClient m_client;
    int m_wakeFd = -1; // eventfd: the reader has gathered something
    int m_stopFd = -1; // eventfd: the reader ends
    std::thread m_reader;
    std::mutex m_mutex;
    std::vector<DiagSocket> m_gathered; // under m_mutex
    int m_gatheredOverruns = 0;         // under m_mutex
    std::string m_error;
};

} // namespace kv
