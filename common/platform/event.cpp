#include "common/platform/event.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kv {

namespace {
// One lock and one condition for all events: the programs have only a handful of
// events, and a single condition makes waiting on several of them simple and exact.
// Neither is ever destroyed: a thread may still be waiting when the program ends
// through exit() (a lost display ends Qt's loop that way), and destroying a
// condition that has a waiter blocks the exit handlers for ever.
std::mutex& Lock()
{
    static std::mutex* const m = new std::mutex;
    return *m;
}
std::condition_variable& Changed()
{
    static std::condition_variable* const cv = new std::condition_variable;
    return *cv;
}
} // namespace

Event::Event(bool manualReset) : m_manualReset(manualReset) {}

void Event::Set()
{
    {
        std::lock_guard<std::mutex> g(Lock());
        m_signalled = true;
    }
    Changed().notify_all();
}

void Event::Reset()
{
    std::lock_guard<std::mutex> g(Lock());
    m_signalled = false;
}

bool Event::Wait(uint32_t timeoutMs) { return WaitAny({this}, timeoutMs) == 0; }

int WaitAny(std::initializer_list<Event*> events, uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> lk(Lock());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto takeFirstSignalled = [&events]() {
        int index = 0;
        for (Event* e : events) {
            if (e->m_signalled) {
                if (!e->m_manualReset)
                    e->m_signalled = false;
                return index;
            }
            ++index;
        }
        return kWaitTimeout;
    };
    for (;;) {
        const int index = takeFirstSignalled();
        if (index != kWaitTimeout)
            return index;
        // A poll never sleeps: a timed wait on the condition, even with its deadline
        // already past, can sleep for the timer slack (tens of microseconds).
        if (timeoutMs == 0)
            return kWaitTimeout;
        if (timeoutMs == kInfinite)
            Changed().wait(lk);
        else if (Changed().wait_until(lk, deadline) == std::cv_status::timeout)
            return takeFirstSignalled(); // an event set right at the deadline still counts
    }
}

} // namespace kv
