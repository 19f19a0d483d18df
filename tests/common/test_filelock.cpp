// The lock that keeps a second writer off a file (Portlume's log): another open of
// the file, in this program or another, is refused at once while the first holds
// it, and closing the holder frees it.
#include "common/platform/filelock.h"
#include "tests/support/testmain.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

using namespace kv;

TEST(FileLock, SecondWriterRefusedUntilTheFirstCloses)
{
    const std::string path = ::testing::TempDir() + "/kvlock" + std::to_string(getpid());
    const int first = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const int second = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);

    EXPECT_EQ(TryLockForWriting(first), FileLock::Taken);
    EXPECT_EQ(TryLockForWriting(second), FileLock::HeldElsewhere) << "refused at once, not waited for";

    // Another program is refused the same way.
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(30); // bounds the wait below
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        ::_exit(fd >= 0 && TryLockForWriting(fd) == FileLock::HeldElsewhere ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    ::close(first);
    EXPECT_EQ(TryLockForWriting(second), FileLock::Taken) << "closing the holder frees the lock";
    ::close(second);
    std::filesystem::remove(path);
}
