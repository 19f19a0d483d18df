/*
 * Turns three termination signals into a flag and a byte in a socket pair. The signal handler sets
 * both; a blocking wait can poll the read end, while a notifier drains it from an event loop and
 * then runs its callback. CatchStopSignals makes the pair before it installs the handler, which
 * writes to it.
 */
#include "common/platform/stopsignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace kv {

namespace {

int g_signalPair[2] = {-1, -1};
volatile std::sig_atomic_t g_stopSeen = 0;

void OnStopSignal(int)
{
    const int saved = errno; // the interrupted code may be about to read it
    g_stopSeen = 1;
    const char byte = 1;
    // The socket is non-blocking, so a full buffer fails the write instead of hanging the
    // interrupted thread, and the bytes already queued keep the read end readable.
    [[maybe_unused]] const ssize_t n = ::write(g_signalPair[1], &byte, 1);
    errno = saved;
}

} // namespace

void CatchStopSignals(InterruptedCalls calls)
{
    if (g_signalPair[0] < 0 &&
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_signalPair) != 0) {
        g_signalPair[0] = g_signalPair[1] = -1;
        return;
    }
    struct sigaction sa = {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = calls == InterruptedCalls::Restart ? SA_RESTART : 0;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(sig, &sa, nullptr);
}

bool StopSignalSeen() { return g_stopSeen != 0; }

int StopSignalFd() { return g_signalPair[0]; }

StopSignalNotifier::StopSignalNotifier(std::function<void()> onStop, QObject* parent)
    : QObject(parent), m_onStop(std::move(onStop))
{
    if (g_signalPair[0] < 0)
        CatchStopSignals(InterruptedCalls::Restart);
    if (g_signalPair[0] < 0)
        return;
    m_notifier = new QSocketNotifier(g_signalPair[0], QSocketNotifier::Read, this);
    QObject::connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        char buffer[16];
        // Reads until the empty non-blocking socket returns an error, so queued bytes give one
        // call.
        while (::read(g_signalPair[0], buffer, sizeof buffer) > 0) {
        }
        if (m_onStop)
            m_onStop();
    });
}

StopSignalNotifier::~StopSignalNotifier() = default;

} // namespace kv
