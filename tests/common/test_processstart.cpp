// Starting another program: only the standard descriptors go with it, and it is
// reaped when it ends. (Its failure codes are checked through Portlume's launching.)
#include "common/platform/event.h"
#include "common/platform/processstart.h"
#include "tests/support/helpers.h"
#include "tests/support/testmain.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

using namespace kv;

namespace {

// What the reaper reported, shared with its thread, which may outlive a failed test.
struct Ended {
    Event done{true};
    int pid = 0;
    int status = 0;
};

// The descriptors among 0 to 2 that this process has open, as the reporter lists them.
std::string OpenStandardDescriptors()
{
    std::string list;
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) >= 0)
            list += std::to_string(fd) + "\n";
    return list;
}

// Descriptors without close-on-exec, the kind a careless open leaves behind.
struct LeakyDescriptors {
    int low = ::open("/dev/null", O_RDONLY);
    int high = ::dup2(low, 200);
    ~LeakyDescriptors()
    {
        ::close(low);
        ::close(high);
    }
};

} // namespace

TEST(StartProgram, InheritsOnlyTheStandardDescriptorsAndIsReaped)
{
    LeakyDescriptors leaky;
    ASSERT_GE(leaky.low, 3);
    ASSERT_EQ(leaky.high, 200);
    const std::string out = ::testing::TempDir() + "/kvfds" + std::to_string(getpid());
    std::filesystem::remove(out);
    auto ended = std::make_shared<Ended>();
    ASSERT_EQ(StartProgram(kvtest::BuiltProgram("kv_fd_reporter"), {out}, [ended](int pid, int status) {
                  ended->pid = pid;
                  ended->status = status;
                  ended->done.Set();
              }),
              0);
    ASSERT_TRUE(ended->done.Wait(60000)) << "the program's end was never reported";
    EXPECT_TRUE(WIFEXITED(ended->status) && WEXITSTATUS(ended->status) == 7) << "status " << ended->status;
    EXPECT_EQ(kvtest::ReadFile(out), OpenStandardDescriptors());
    // Reaped: no zombie answers for the process any more.
    errno = 0;
    EXPECT_EQ(::kill(ended->pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    std::filesystem::remove(out);
}
