// Starting the trace and ping programs: argument splitting, no shell, error codes.
#include "common/platform/event.h"
#include "tests/support/helpers.h"
#include "tests/support/testmain.h"
#include "viewer/engine/launchprogram.h"

#include <QTemporaryDir>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <memory>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

TEST(LaunchProgram, SplitsParametersAtBlanksOnly)
{
    struct Case {
        std::string text;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"", {}},
        {"   ", {}},
        {"-t 10.0.0.1", {"-t", "10.0.0.1"}},
        {"  -t   10.0.0.1  ", {"-t", "10.0.0.1"}},
        {"-t\t10.0.0.1", {"-t", "10.0.0.1"}},
        // Quotes and shell characters are plain text.
        {"'a b' \"c\" $(id) ;x|y", {"'a", "b'", "\"c\"", "$(id)", ";x|y"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kv::SplitParameters(c.text), c.words) << "text: [" << c.text << "]";
}

TEST(LaunchProgram, CommandLineIsParameterBlankAddress)
{
    EXPECT_EQ(kv::ToolCommandLine("-t", "10.0.0.1"), "-t 10.0.0.1");
    EXPECT_EQ(kv::ToolCommandLine("", "10.0.0.1"), "10.0.0.1");
    EXPECT_EQ(kv::ToolCommandLine("-p -n 3", "127.0.0.2"), "-p -n 3 127.0.0.2");
}

// A tool that writes each argument on its own line into a file.
std::string WriteRecorder(const QTemporaryDir& dir, const std::string& out)
{
    const std::string path = dir.filePath("recorder").toStdString();
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << out << ".tmp'\nmv '" << out << ".tmp' '" << out
                        << "'\n";
    chmod(path.c_str(), 0755);
    return path;
}

// The end of a started tool, as its reaper reports it; shared with the reaper's
// thread, which may outlive a failed test.
struct ToolEnd {
    kv::Event done{true};
    int pid = 0;
    int status = 0;
    static kv::ProgramEndHandler Into(const std::shared_ptr<ToolEnd>& end)
    {
        return [end](int pid, int status) {
            end->pid = pid;
            end->status = status;
            end->done.Set();
        };
    }
};

TEST(LaunchProgram, ShellCharactersReachTheProgramAsText)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string out = dir.filePath("args").toStdString();
    const std::string canary = dir.filePath("canary").toStdString();
    const std::string program = WriteRecorder(dir, out);

    const std::string parms = "-t;touch " + canary + " $(touch " + canary + ") `touch " + canary + "` |x&";
    auto end = std::make_shared<ToolEnd>();
    ASSERT_EQ(kv::SpawnProgram(program, kv::ToolCommandLine(parms, "127.0.0.9"), ToolEnd::Into(end)), 0);
    ASSERT_TRUE(end->done.Wait(60000)) << "the tool's end was never reported";
    EXPECT_EQ(kvtest::ReadFile(out),
              "-t;touch\n" + canary + "\n$(touch\n" + canary + ")\n`touch\n" + canary + "`\n|x&\n127.0.0.9\n");
    EXPECT_FALSE(std::filesystem::exists(canary)) << "a shell ran the parameters";
}

TEST(LaunchProgram, FailuresGiveTheErrnoValue)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string notExecutable = dir.filePath("plain.txt").toStdString();
    std::ofstream(notExecutable) << "text\n";
    chmod(notExecutable.c_str(), 0644);

    EXPECT_EQ(kv::SpawnProgram(dir.filePath("missing").toStdString(), "-t 127.0.0.1"), 2);
    EXPECT_EQ(kv::SpawnProgram("", "-t 127.0.0.1"), 2);
    EXPECT_EQ(kv::SpawnProgram(dir.path().toStdString(), ""), EACCES); // a directory
    EXPECT_EQ(kv::SpawnProgram(notExecutable, ""), EACCES);            // no execute bit, even for root
}

// Run as root, only root's programs are started, whatever the settings name: one
// another user owns, or reached through another user's link, is refused with the
// reason and never runs; root's own, by path or found in PATH, runs.
TEST(LaunchProgram, RootRunsOnlyRootsPrograms)
{
    KV_REQUIRE_ROOT();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    chmod(dir.path().toLocal8Bit().constData(), 0755);
    const std::string out = dir.filePath("args").toStdString();
    const std::string roots = WriteRecorder(dir, out);
    const std::string theirs = dir.filePath("theirs").toStdString();
    std::filesystem::copy_file(roots, theirs);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    const std::string theirLink = dir.filePath("their-link").toStdString();
    ASSERT_EQ(symlink(roots.c_str(), theirLink.c_str()), 0);
    ASSERT_EQ(lchown(theirLink.c_str(), 65534, 65534), 0);
    const std::string rootsLink = dir.filePath("roots-link").toStdString();
    ASSERT_EQ(symlink(theirs.c_str(), rootsLink.c_str()), 0);
    const char* const pathNow = std::getenv("PATH");
    const std::string path = pathNow ? pathNow : "/usr/bin:/bin";
    setenv("PATH", (dir.path().toStdString() + ":" + path).c_str(), 1);

    const char* const foreign = "not owned by root, refused when running as root";
    const struct {
        std::string program;
        std::string problem;
    } cases[] = {
        {theirs, foreign},
        {"theirs", foreign},  // found in PATH
        {rootsLink, foreign}, // root's link to another user's program
        {theirLink, "a symbolic link not owned by root, refused when running as root"},
        {roots, ""},
        {"recorder", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        std::remove(out.c_str());
        EXPECT_EQ(kv::ToolProgramProblem(c.program), c.problem);
        auto end = std::make_shared<ToolEnd>();
        bool refused = true;
        const int code = kv::SpawnProgramIn("", c.program, "-t 127.0.0.1", &refused, ToolEnd::Into(end));
        EXPECT_FALSE(refused);
        if (!c.problem.empty()) {
            EXPECT_EQ(code, EPERM);
            EXPECT_EQ(kv::SpawnProgram(c.program, "-t 127.0.0.1"), EPERM);
            EXPECT_FALSE(std::filesystem::exists(out)) << "it ran";
            continue;
        }
        ASSERT_EQ(code, 0);
        ASSERT_TRUE(end->done.Wait(60000)) << "the tool's end was never reported";
        EXPECT_EQ(kvtest::ReadFile(out), "-t\n127.0.0.1\n");
    }
    setenv("PATH", path.c_str(), 1);
}

// A tool gets none of the viewer's files, sockets or display connection, only
// standard input, output and error, and leaves no zombie behind when it ends.
TEST(LaunchProgram, ToolInheritsOnlyTheStandardDescriptorsAndIsReaped)
{
    const int leaked = ::open("/dev/null", O_RDONLY); // no close-on-exec
    ASSERT_GE(leaked, 3);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string out = dir.filePath("fds").toStdString();
    auto ended = std::make_shared<ToolEnd>();
    ASSERT_EQ(kv::SpawnProgram(kvtest::BuiltProgram("kv_fd_reporter"), out, ToolEnd::Into(ended)), 0);
    ASSERT_TRUE(ended->done.Wait(60000)) << "the tool's end was never reported";
    ::close(leaked);
    EXPECT_TRUE(WIFEXITED(ended->status) && WEXITSTATUS(ended->status) == 7) << "status " << ended->status;
    std::string standard;
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) >= 0)
            standard += std::to_string(fd) + "\n";
    EXPECT_EQ(kvtest::ReadFile(out), standard);
    EXPECT_EQ(::kill(ended->pid, 0), -1) << "a zombie stayed behind";
}

} // namespace
