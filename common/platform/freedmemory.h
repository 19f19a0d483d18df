#pragma once
// How a long-running program gives freed memory back to the system.
namespace kv {

// The C library's allocator raises its thresholds each time a large block is freed,
// after which freed memory of the main heap and of each thread's heap stays with
// the process: a window that reads 40 000 rows every second would keep several
// megabytes of its readings' blocks and of its owner scans. Fixed thresholds keep
// large blocks in mappings of their own and trim the heaps' free tops, so the
// resident size follows what is in use. Call once at start.
void ReturnFreedMemory();

} // namespace kv
