#include "common/platform/freedmemory.h"

#include <malloc.h>

namespace kv {

void ReturnFreedMemory()
{
#ifdef M_MMAP_THRESHOLD
    constexpr int kLargeBlock = 128 * 1024; // the allocator's own starting values
    mallopt(M_MMAP_THRESHOLD, kLargeBlock);
    mallopt(M_TRIM_THRESHOLD, kLargeBlock);
#endif
}

} // namespace kv
