#pragma once
// SIGTERM (a session ending), SIGINT (Ctrl+C) and SIGHUP (the terminal closing)
// brought to an event loop: the handler only notes the signal and writes a byte into
// a socket pair; a StopSignalNotifier reads it on its own thread, from the event loop,
// and runs its handler there. Both the window and the modes without a window stop
// through this one path.
#include <QObject>

#include <functional>

class QSocketNotifier;

namespace kv {

// What a system call that a stop signal interrupts does: start again (the window,
// whose loop sees the byte anyway), or return with EINTR, so that a mode without a
// window sees the stop at once, whatever it was waiting in.
enum class InterruptedCalls { Restart, Return };

// Installs the handlers for the three signals. The first call makes the socket pair;
// a signal that arrives before any notifier exists is kept and handed to the first
// one once its event loop runs. A later call only changes how calls are interrupted.
void CatchStopSignals(InterruptedCalls calls);

// True once one of the signals has arrived.
bool StopSignalSeen();

// The descriptor that turns readable when a stop signal arrives and stays so until
// a notifier's event loop takes the byte (-1 before CatchStopSignals). A wait
// outside the event loop polls it beside its own descriptors, so a signal ends
// that wait at once, also one that came just before the wait began.
int StopSignalFd();

// Runs onStop on the thread it was made on, from that thread's event loop, after
// stop signals arrived (signals that arrive together give one call). One at a time:
// two notifiers would take each other's bytes. Installs the handlers (restarting
// calls) when that has not been done.
class StopSignalNotifier : public QObject {
public:
    explicit StopSignalNotifier(std::function<void()> onStop, QObject* parent = nullptr);
    ~StopSignalNotifier() override;

private:
    std::function<void()> m_onStop;
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace kv
