#pragma once
// Signalling events between threads, with manual or automatic reset, and a wait on
// several events at once in which the first listed event wins when several are set.
#include <cstdint>
#include <initializer_list>

namespace kv {

inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;
inline constexpr int kWaitTimeout = -1;

class Event {
public:
    // Created non-signalled. A manual-reset event stays set until Reset; an
    // auto-reset event is cleared by the one wait that sees it set.
    explicit Event(bool manualReset);
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();

    // True when the event was signalled within timeoutMs (kInfinite waits for ever).
    bool Wait(uint32_t timeoutMs = kInfinite);

    // Non-blocking: true when set (and consumed, for an auto-reset event).
    bool TryWait() { return Wait(0); }

private:
    friend int WaitAny(std::initializer_list<Event*>, uint32_t);
    bool m_manualReset;
    bool m_signalled = false;
};

// Waits until one of the events is signalled and returns its index in the list;
// when several are signalled, the lowest index wins. Only the winning event is
// consumed (if auto-reset). Returns kWaitTimeout when timeoutMs passes first.
int WaitAny(std::initializer_list<Event*> events, uint32_t timeoutMs = kInfinite);

} // namespace kv
