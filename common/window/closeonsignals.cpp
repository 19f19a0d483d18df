#include "common/window/closeonsignals.h"

#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace kv {

namespace {
int g_signalPipe[2] = {-1, -1};
volatile std::sig_atomic_t g_stopSeen = 0;

void OnTerminateSignal(int)
{
    g_stopSeen = 1;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
}
} // namespace

void CatchTerminateSignals()
{
    if (g_signalPipe[0] >= 0)
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_signalPipe) != 0)
        return;
    struct sigaction sa = {};
    sa.sa_handler = OnTerminateSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(sig, &sa, nullptr);
}

void CloseWindowsOnSignals(QApplication& app)
{
    CatchTerminateSignals();
    if (g_signalPipe[0] < 0 || app.findChild<QSocketNotifier*>("kvStopSignals"))
        return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
    notifier->setObjectName("kvStopSignals");
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char buf[16];
        while (::read(g_signalPipe[0], buf, sizeof buf) > 0) {
        }
        QApplication::closeAllWindows();
    });
}

bool StopSignalSeen()
{
    return g_stopSeen != 0;
}

} // namespace kv
