#pragma once
// Process-level basics the programs were written against: a wrapping millisecond
// tick count and the process id.
#include <cstdint>

namespace kv {

// Milliseconds since an arbitrary start, from the monotonic clock, wrapping at 2^32.
// Differences between two ticks (b - a, unsigned) stay right across a wrap.
uint32_t TickCount();

int ProcessId();

// Sleep for the given number of milliseconds.
void SleepMs(uint32_t ms);

} // namespace kv
