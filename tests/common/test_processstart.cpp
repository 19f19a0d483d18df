// Starting another program: only the standard descriptors go with it, and it is
// reaped when it ends. (Its failure codes are checked through Portlume's launching.)
#include "common/platform/event.h"
#include "common/platform/processstart.h"
#include "tests/support/helpers.h"
#include "tests/support/testmain.h"
#include "tests/support/waits.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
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
    // Into a namespace too (that start forks instead of spawning), where allowed.
    std::unique_ptr<kvtest::NetNamespace> ns;
    if (geteuid() == 0)
        ns = std::make_unique<kvtest::NetNamespace>("kvfds");
    for (const std::string& nsFile : {std::string(), ns ? "/run/netns/" + ns->Name() : std::string()}) {
        SCOPED_TRACE(nsFile.empty() ? "this namespace" : nsFile);
        const std::string out = ::testing::TempDir() + "/kvfds" + std::to_string(getpid());
        std::filesystem::remove(out);
        auto ended = std::make_shared<Ended>();
        ASSERT_EQ(StartProgramIn(nsFile, kvtest::BuiltProgram("kv_fd_reporter"), {out}, nullptr,
                                 [ended](int pid, int status) {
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
}

namespace {

std::string NamespaceText(const std::string& file)
{
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return "none";
    return "net:[" + std::to_string(st.st_ino) + "]";
}

// Starts a recorder of its network namespace through the starter program (as user
// nobody or as this user) in the namespace that file names; what the starter said
// and what the recorder wrote.
std::pair<std::string, std::string> StartRecorderIn(bool asNobody, const std::string& file, const std::string& out)
{
    std::filesystem::remove(out);
    const std::string starter = std::string(asNobody ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "") +
                                kvtest::BuiltProgram("kv_start_in") + " '" + file +
                                "' sh -c 'readlink /proc/self/ns/net > " + out + ".part && mv " + out + ".part " + out +
                                "'";
    const kvtest::CommandResult r = kvtest::Run(starter);
    EXPECT_EQ(r.status, 0) << r.output;
    return {r.output, kvtest::ReadFile(out)};
}

// A folder user nobody may write into, removed with the object.
struct OpenFolder {
    std::string path = ::testing::TempDir() + "/kvstartin" + std::to_string(getpid());
    OpenFolder()
    {
        std::filesystem::create_directories(path);
        std::filesystem::permissions(path, std::filesystem::perms::all);
    }
    ~OpenFolder() { std::filesystem::remove_all(path); }
};

} // namespace

TEST(StartProgram, RunsTheProgramInTheNetworkNamespaceGivenWhereItMayEnterIt)
{
    KV_REQUIRE_ROOT(); // to make namespaces and to act as user nobody
    kvtest::NetNamespace ns("kvstart");
    const std::string named = "/run/netns/" + ns.Name();
    kvtest::Child holder({"/bin/sh", "-c", "exec ip netns exec " + ns.Name() + " sleep 120"});
    ASSERT_TRUE(kvtest::WaitUntil(
        [&] { return NamespaceText("/proc/" + std::to_string(holder.Pid()) + "/ns/net") == NamespaceText(named); }));
    OpenFolder dir;
    const std::string out = dir.path + "/ns";
    const std::string notANamespace = dir.path + "/plain";
    std::ofstream(notANamespace) << "x";
    struct Case {
        const char* what;
        bool asNobody;
        std::string file;
        std::string said;        // what the starter prints
        std::string namespaceOf; // the program's namespace, as this file names it
    } cases[] = {
        {"a named namespace", false, named, "started", named},
        {"a process's namespace", false, "/proc/" + std::to_string(holder.Pid()) + "/ns/net", "started", named},
        {"no namespace given", false, "", "started", "/proc/self/ns/net"},
        {"a file that is no namespace", false, notANamespace, "refused " + std::to_string(EINVAL), ""},
        {"a namespace that does not exist", false, "/run/netns/kv-no-such-ns", "refused " + std::to_string(ENOENT), ""},
        {"root's namespace, as nobody", true, named, "refused " + std::to_string(EPERM), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string expected = c.namespaceOf.empty() ? "" : NamespaceText(c.namespaceOf) + "\n";
        const auto [said, wrote] = StartRecorderIn(c.asNobody, c.file, out);
        EXPECT_EQ(said, c.said + "\n");
        EXPECT_EQ(wrote, expected) << "nothing runs when refused";
    }
    // A program that does not exist is no refusal of the namespace.
    bool refused = true;
    EXPECT_EQ(StartProgramIn(named, "kv-no-such-program", {}, &refused), ENOENT);
    EXPECT_FALSE(refused);
    holder.Signal(SIGKILL);
}

TEST(StartProgram, AUserRunsTheProgramInANamespaceOfTheirOwnUserNamespace)
{
    KV_REQUIRE_ROOT(); // to act as user nobody
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "under ThreadSanitizer a forked child has the sanitizer's thread, and a process with two "
                    "threads may not join a user namespace";
#endif
    // Nobody's own user and network namespace, as a rootless container has.
    kvtest::Child own(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "unshare", "-rn", "sleep", "120"});
    const std::string ownFile = "/proc/" + std::to_string(own.Pid()) + "/ns/net";
    const bool made = kvtest::WaitUntil(
        [&] {
            const std::string text = NamespaceText(ownFile);
            return text != "none" && text != NamespaceText("/proc/self/ns/net");
        },
        10000);
    ASSERT_TRUE(made) << "this kernel does not let user nobody make a user and network namespace";
    OpenFolder dir;
    const auto [said, wrote] = StartRecorderIn(true, ownFile, dir.path + "/ns");
    EXPECT_EQ(said, "started\n");
    EXPECT_EQ(wrote, NamespaceText(ownFile) + "\n");
    own.Signal(SIGKILL);
}
