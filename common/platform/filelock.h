#pragma once
// An advisory lock that keeps a second writer off a file: taken on an open
// descriptor without waiting, held until every descriptor of that open file is closed.
// Readers are not kept out.
namespace kv {

enum class FileLock {
    Taken,         // this open file holds the lock now
    HeldElsewhere, // another open file (this or another program) holds it
    Unavailable,   // the file system gives no such lock; the file can still be used
};

FileLock TryLockForWriting(int fd);

} // namespace kv
