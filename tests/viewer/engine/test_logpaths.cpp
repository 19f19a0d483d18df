// Log paths a user or an attacker may hand the watch: each is refused at once with
// the system's reason, none makes the program wait, and as root a symbolic link that
// root does not own cannot aim the log at another file.
#include "tests/support/testmain.h"
#include "tests/viewer/engine/enginefixture.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

using namespace kv;
using namespace kvtest;

namespace {

// A folder of the test's own, removed with everything in it.
struct Scratch {
    std::string dir;
    Scratch()
    {
        char t[] = "/tmp/kvlogXXXXXX";
        dir = mkdtemp(t) ? t : "";
    }
    ~Scratch() { std::filesystem::remove_all(dir); }
    std::string operator/(const std::string& name) const { return dir + "/" + name; }
};

struct Fds {
    std::vector<int> fds;
    ~Fds()
    {
        for (int fd : fds)
            ::close(fd);
    }
};

struct PathCase {
    const char* name;
    // Makes the path in the scratch folder; returns it.
    std::function<std::string(const Scratch&, Fds&)> make;
    const char* reason;
    bool needsRoot = false;
    const char* wrapper = ""; // a command the watch runs under, %s is the folder
};

const PathCase kRefused[] = {
    {"a FIFO without a reader",
     [](const Scratch& s, Fds&) {
         mkfifo((s / "fifo").c_str(), 0600);
         return s / "fifo";
     },
     "not a regular file"},
    {"a FIFO with a reader that never reads",
     [](const Scratch& s, Fds& fds) {
         mkfifo((s / "fifo").c_str(), 0600);
         fds.fds.push_back(::open((s / "fifo").c_str(), O_RDONLY | O_NONBLOCK));
         return s / "fifo";
     },
     "not a regular file"},
    {"a directory",
     [](const Scratch& s, Fds&) {
         std::filesystem::create_directory(s / "folder");
         return s / "folder";
     },
     "Is a directory"},
    {"a socket",
     [](const Scratch& s, Fds& fds) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         std::snprintf(a.sun_path, sizeof a.sun_path, "%s", (s / "sock").c_str());
         ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
         ::listen(fd, 1);
         fds.fds.push_back(fd);
         return s / "sock";
     },
     "not a regular file"},
    {"a device that is always full", [](const Scratch&, Fds&) { return std::string("/dev/full"); },
     "not a regular file"},
    {"a folder that does not exist", [](const Scratch& s, Fds&) { return s / "missing/log.txt"; },
     "No such file or directory"},
    {"a read-only mount", [](const Scratch& s, Fds&) { return s / "log.txt"; }, "Read-only file system", true,
     "unshare -m sh -c 'mount --make-rprivate / && mount -o bind,ro %s %s && exec \"$0\" \"$@\"' "},
    {"a symbolic link owned by another user, as root",
     [](const Scratch& s, Fds&) {
         std::ofstream(s / "victim") << "root:x:0:0::/root:/bin/sh\n";
         EXPECT_EQ(symlink((s / "victim").c_str(), (s / "link").c_str()), 0);
         EXPECT_EQ(lchown((s / "link").c_str(), 65534, 65534), 0);
         return s / "link";
     },
     "a symbolic link not owned by root", true},
};

} // namespace

TEST(LogPaths, WatchRefusesEachAtOnceWithTheReason)
{
    const std::string portlume = BuiltProgram("portlume");
    for (const PathCase& c : kRefused) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            if (InCi())
                ADD_FAILURE() << "needs root";
            continue;
        }
        Scratch s;
        Fds fds;
        const std::string path = c.make(s, fds);
        const std::string before = std::filesystem::is_regular_file(s / "victim") ? ReadFile(s / "victim") : "";
        char wrapper[512];
        std::snprintf(wrapper, sizeof wrapper, c.wrapper, s.dir.c_str(), s.dir.c_str());
        // Bounded: a watch that waited on its log would be killed and fail here.
        const CommandResult r = kvtest::Run("timeout -s KILL 20 " + std::string(wrapper) + portlume +
                                            " --watch --cycles 1 --interval 1 --numeric --log '" + path + "'");
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find("cannot open the log file " + path + ": " + c.reason), std::string::npos) << r.output;
        if (!before.empty()) {
            EXPECT_EQ(ReadFile(s / "victim"), before) << "the link's target was written";
        }
    }
}

// Root's own links are followed; only the last component is judged, and a link that
// was refused is never written through.
TEST(LogPaths, RootFollowsOnlyLinksRootOwns)
{
    if (::geteuid() != 0) {
        if (InCi())
            FAIL() << "needs root";
        GTEST_SKIP() << "needs root";
    }
    ManualConnClock clock;
    Scratch s;
    std::ofstream(s / "target") << "old line\n";
    struct Case {
        const char* name;
        const char* link;
        const char* to; // relative to the scratch folder, or absolute
        uid_t owner;
        bool opens;
    };
    const std::string target = s / "target";
    const Case cases[] = {
        {"root's link, relative", "rel", "target", 0, true},
        {"root's link, absolute", "abs", target.c_str(), 0, true},
        {"root's link to a file still to be made", "new", "made-by-log", 0, true},
        {"another user's link", "theirs", "target", 65534, false},
        {"another user's link to a file still to be made", "theirs-new", "not-made", 65534, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(symlink(c.to, (s / c.link).c_str()), 0);
        ASSERT_EQ(lchown((s / c.link).c_str(), c.owner, c.owner), 0);
        ConnLog log(clock);
        EXPECT_EQ(log.OpenLog(s / c.link), c.opens) << log.Error();
        log.CloseLog();
        if (!c.opens) {
            EXPECT_EQ(log.Error(), "a symbolic link not owned by root, refused when running as root");
        }
    }
    const std::string text = ReadFile(target);
    EXPECT_EQ(text.rfind("old line\n", 0), 0u) << "appended, never truncated";
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 2 * 2) << text; // two periods of start and end
    EXPECT_TRUE(std::filesystem::exists(s / "made-by-log"));
    EXPECT_FALSE(std::filesystem::exists(s / "not-made"));
    // A link in a folder further up the path is not the last component: it is
    // followed as the kernel follows it.
    std::filesystem::create_directory(s / "real");
    ASSERT_EQ(symlink((s / "real").c_str(), (s / "up").c_str()), 0);
    ASSERT_EQ(lchown((s / "up").c_str(), 65534, 65534), 0);
    ConnLog log(clock);
    EXPECT_TRUE(log.OpenLog(s / "up/log.txt")) << log.Error();
    log.CloseLog();
}

// The reason of a failed open, and of a write that closed the log, is kept for the
// owner to show; an open that succeeds clears it.
TEST(LogPaths, ReasonsOfFailuresAreKept)
{
    ManualConnClock clock;
    ConnLog log(clock);
    EXPECT_FALSE(log.OpenLog("/nonexistent-dir/log.txt"));
    EXPECT_EQ(log.Error(), "No such file or directory");
    Scratch s;
    EXPECT_TRUE(log.OpenLog(s / "log.txt"));
    EXPECT_EQ(log.Error(), "");
    ConnLog second(clock);
    EXPECT_FALSE(second.OpenLog(s / "log.txt"));
    EXPECT_EQ(second.Error(), "another program is writing it");
    log.CloseLog();
}

// The window's stored log held by the window itself (or by any other writer): a
// watch that was not asked for a log says so once and watches on; the same file
// named with --log is what the watch was asked for, and ends it.
TEST(LogPaths, AStoredLogThatCannotBeOpenedLetsTheWatchGoOn)
{
    ManualConnClock clock;
    Scratch s;
    std::filesystem::create_directories(s / "config/Kelvory");
    const std::string path = s / "log.txt";
    std::ofstream(s / "config/Kelvory/Portlume.conf") << "[Option]\nLog=1\nLogFile=" << path << "\n";
    ConnLog window(clock);
    ASSERT_TRUE(window.OpenLog(path));
    const std::string watch = "env XDG_CONFIG_HOME=" + (s / "config") + " timeout -s KILL 20 " +
                              BuiltProgram("portlume") + " --watch --cycles 2 --interval 1 --numeric --no-udp";
    const std::string said = "cannot open the log file " + path + ": another program is writing it";
    struct Case {
        const char* name;
        std::string options;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"the stored log", "", 0, said + "; the watch goes on without it\n"},
        {"the log named on the command line", " --log " + path, 1, said + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandResult r = kvtest::Run(watch + c.options + " 2>&1 >/dev/null");
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find("portlume: " + c.message), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("log file"), r.output.rfind("log file")) << "said once: " << r.output;
    }
    window.CloseLog();
    const std::string text = ReadFile(path);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << "only the window's own lines: " << text;
}
