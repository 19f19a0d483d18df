/*
 * Wraps the monotonic clock, the process id and a thread sleep in small calls.
 */
#include "common/platform/tick.h"

#include <chrono>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace kv {

uint32_t TickCount()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ms = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
    // Keeps the low 32 bits, so 4294967297 ms comes out as 1.
    return static_cast<uint32_t>(ms);
}

int ProcessId() { return static_cast<int>(getpid()); }

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

} // namespace kv
