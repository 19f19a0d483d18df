/*
 * Turns one non-blocking flock attempt into a three-way answer, reading errno only after failure.
 */
#include "common/platform/filelock.h"

#include <cerrno>
#include <sys/file.h>

namespace kv {

FileLock TryLockForWriting(int fd)
{
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return FileLock::Taken;
    return errno == EWOULDBLOCK ? FileLock::HeldElsewhere : FileLock::Unavailable;
}

} // namespace kv
