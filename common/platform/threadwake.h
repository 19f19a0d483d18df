#pragma once
// A wake-up that worker threads send to the thread that owns a QSocketNotifier on
// Fd(). The hand-off goes through a kernel descriptor (an eventfd), which the thread
// sanitizer models as an ordering edge; Qt's own event queue is invisible to it, so a
// result posted through a queued call would look like a race however it is guarded.
// Data travels beside the wake-up, under the sender's and receiver's shared mutex.

namespace kv {

class ThreadWake {
public:
    ThreadWake();
    ~ThreadWake();
    ThreadWake(const ThreadWake&) = delete;
    ThreadWake& operator=(const ThreadWake&) = delete;

    // -1 when no descriptor could be made.
    int Fd() const { return m_fd; }
    // Any thread: makes Fd() readable.
    void Signal() const;
    // The watching thread: consumes every wake-up sent so far.
    void Drain() const;

private:
    const int m_fd;
};

} // namespace kv
