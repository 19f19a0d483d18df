// The programs as whole processes: a stop signal right after the main window exists
// closes it through the close sequence, and losing the display ends the program.
#include "tests/support/testmain.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace kvtest {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A folder of the case's own beside the built programs, holding a hard link to the
// helper (a program keeps its history in its own folder when it may write there),
// and the case's settings and data folders.
struct Home {
    fs::path dir;
    explicit Home(const std::string& program)
    {
        dir = fs::path(BuiltProgram(program)).parent_path().parent_path() / "app-scratch" / UniqueName("home");
        fs::create_directories(dir / "config");
        fs::create_directories(dir / "data");
        fs::create_hard_link(BuiltProgram(program), dir / program);
    }
    ~Home() { fs::remove_all(dir); }
    std::string Program(const std::string& program) const { return (dir / program).string(); }
    fs::path Settings(const std::string& application) const
    {
        return dir / "config" / "Kelvory" / (application + ".conf");
    }
};

struct Child {
    pid_t pid = -1;
    int pidfd = -1;
    int out = -1; // the child's standard output
    ~Child()
    {
        if (pid > 0 && pidfd >= 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (pidfd >= 0)
            ::close(pidfd);
        if (out >= 0)
            ::close(out);
    }
};

// Starts argv with the environment changes in env; standard error goes to errPath.
bool Start(Child& c, const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
           const std::string& errPath)
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return false;
    c.pid = ::fork();
    if (c.pid == 0) {
        ::dup2(pipeFds[1], 1);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0)
            ::dup2(err, 2);
        for (const auto& [k, v] : env)
            ::setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    c.out = pipeFds[0];
    c.pidfd = int(::syscall(SYS_pidfd_open, c.pid, 0));
    return c.pid > 0 && c.pidfd >= 0;
}

// The exit status (128 + n for a signal), or -1 when the child had not ended within
// the time; then it is killed.
int WaitExit(Child& c, int milliseconds)
{
    pollfd p{c.pidfd, POLLIN, 0};
    if (::poll(&p, 1, milliseconds) != 1) {
        ::kill(c.pid, SIGKILL);
        ::waitpid(c.pid, nullptr, 0);
        c.pid = -1;
        return -1;
    }
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    c.pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A line from fd within the time; empty when none came.
std::string ReadLine(int fd, int milliseconds)
{
    std::string line;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, milliseconds) != 1)
            return {};
        char ch;
        if (::read(fd, &ch, 1) != 1)
            return {};
        if (ch == '\n')
            return line;
        line += ch;
    }
}

struct Program {
    const char* helper;
    const char* application;
    std::vector<std::string> args;
};

const Program kHoplark{"kv_hoplark_child", "Hoplark", {"-t", "127.0.0.1"}};
const Program kPortlume{"kv_portlume_child", "Portlume", {}};

std::map<std::string, std::string> Environment(const Home& home)
{
    return {{"HOME", home.dir.string()},
            {"XDG_CONFIG_HOME", (home.dir / "config").string()},
            {"XDG_DATA_HOME", (home.dir / "data").string()},
            {"QT_QPA_PLATFORM", "offscreen"}};
}

// A session ending as the program starts: at once, 50, 100 and 200 ms after its
// main window was constructed (before it is shown, or just after).
TEST(StartStop, StopSignalSoonAfterTheWindowExistsClosesThroughTheCloseSequence)
{
    for (const Program* p : {&kHoplark, &kPortlume}) {
        for (const char* mode : {"term-at-once", "term-after-50", "term-after-100", "term-after-200"}) {
            SCOPED_TRACE(std::string(p->application) + " " + mode);
            Home home(p->helper);
            std::vector<std::string> argv{home.Program(p->helper), mode};
            argv.insert(argv.end(), p->args.begin(), p->args.end());
            Child c;
            const std::string errors = (home.dir / "stderr").string();
            ASSERT_TRUE(Start(c, argv, Environment(home), errors));
            EXPECT_EQ(WaitExit(c, 30000), 0) << Slurp(errors);
            const std::string settings = Slurp(home.Settings(p->application));
            EXPECT_NE(settings.find("\nFrame="), std::string::npos) << "window placement not saved:\n" << settings;
            EXPECT_NE(settings.find("[Option]"), std::string::npos) << settings;
            if (p == &kHoplark) {
                // The command line's trace starts before the close is handled; the history
                // goes to the per-user data folder.
                EXPECT_NE(Slurp(home.dir / "data" / "Kelvory" / "Hoplark" / "Hoplark.txt").find("127.0.0.1"),
                          std::string::npos);
            }
        }
    }
}

// A user whose settings file cannot be written (mode 000): the start says so in the
// window, the close on standard error, with the system's reason, and the program
// still ends normally.
TEST(StartStop, SettingsThatCannotBeWrittenAreSaidWithTheReason)
{
    if (::geteuid() != 0) {
        if (InCi())
            FAIL() << "needs root to run the program as another user";
        GTEST_SKIP() << "needs root to run the program as another user";
    }
    for (const Program* p : {&kHoplark, &kPortlume}) {
        SCOPED_TRACE(p->application);
        Home home(p->helper);
        const fs::path settings = home.Settings(p->application);
        fs::create_directories(settings.parent_path());
        std::ofstream(settings) << "[Option]\n";
        const std::string errors = (home.dir / "stderr").string();
        std::ofstream(errors).flush();
        // A file left to root would make the program fail for another reason.
        for (const auto& entry : fs::recursive_directory_iterator(home.dir))
            ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path() << ": " << std::strerror(errno);
        ASSERT_EQ(::lchown(home.dir.c_str(), 65534, 65534), 0) << std::strerror(errno);
        ::chmod(settings.c_str(), 0);
        std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534",         "--regid=65534",
                                      "--clear-groups",   home.Program(p->helper), "term-after-200"};
        argv.insert(argv.end(), p->args.begin(), p->args.end());
        Child c;
        ASSERT_TRUE(Start(c, argv, Environment(home), errors));
        EXPECT_EQ(WaitExit(c, 30000), 0) << Slurp(errors);
        const std::string said = Slurp(errors);
        EXPECT_NE(said.find(std::string(p->application) + ": Cannot write the settings file " + settings.string() +
                            ": Permission denied"),
                  std::string::npos)
            << said;
    }
}

// An X server of the test's own; its display number comes back on a pipe once it
// accepts clients.
class XServer {
public:
    XServer()
    {
        int fds[2];
        if (::pipe2(fds, 0) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(fds[0]);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            const std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "800x600x24",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        m_display = ReadLine(fds[0], 20000);
        ::close(fds[0]);
    }
    ~XServer() { Stop(); }
    bool Ok() const { return m_pid > 0 && !m_display.empty(); }
    std::string Display() const { return ":" + m_display; }
    void Stop()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

// The user logs out or a remote session drops: the X server goes, and so must the
// program, whether it sits idle or is busy with a trace or its timer.
TEST(StartStop, LosingTheDisplayEndsTheProgram)
{
    if (::system("command -v Xvfb >/dev/null 2>&1") != 0) {
        if (InCi())
            FAIL() << "Xvfb is missing";
        GTEST_SKIP() << "Xvfb is missing";
    }
    struct Case {
        const char* name;
        const Program* program;
        std::vector<std::string> args;
        const char* settings; // written before the start
    };
    const Case cases[] = {
        {"Hoplark idle", &kHoplark, {}, ""},
        // Probes that nobody answers: the trace goes on while the display goes.
        {"Hoplark during a trace", &kHoplark, {"-t", "127.0.0.1"}, "[Option]\nTimeout=3000\n"},
        {"Portlume idle", &kPortlume, {}, ""},
        {"Portlume during its timer cycles", &kPortlume, {}, "[Option]\nContinue=1\nSecTimer=1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XServer x;
        ASSERT_TRUE(x.Ok());
        Home home(c.program->helper);
        if (*c.settings) {
            fs::create_directories(home.Settings(c.program->application).parent_path());
            std::ofstream(home.Settings(c.program->application)) << c.settings;
        }
        std::vector<std::string> argv{home.Program(c.program->helper), "ready"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto env = Environment(home);
        env["QT_QPA_PLATFORM"] = "xcb";
        // The keyboard map library reads names that are not terminated: the strict
        // string checks of the sanitizer stop at it, in code that is not ours.
        const char* asan = std::getenv("ASAN_OPTIONS");
        env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":strict_string_checks=0";
        env["DISPLAY"] = x.Display();
        Child child;
        const std::string errors = (home.dir / "stderr").string();
        ASSERT_TRUE(Start(child, argv, env, errors));
        ASSERT_EQ(ReadLine(child.out, 30000), "shown") << Slurp(errors);
        x.Stop();
        EXPECT_NE(WaitExit(child, 15000), -1) << "still running after its display went:\n" << Slurp(errors);
    }
}

} // namespace
} // namespace kvtest
