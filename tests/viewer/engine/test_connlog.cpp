// The change log against real files: appending, start and end lines, a second
// writer, a full disk that closes the log while cycles go on.
#include "tests/viewer/engine/enginefixture.h"

#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>

using namespace kv;
using namespace kvtest;

TEST(ConnLog, AppendsPeriodsWithStartAndEndLinesAndNeverTruncates)
{
    ManualConnClock clock(1700000000);
    const std::string path = TempPath("log_append");
    {
        std::ofstream old(path);
        old << "an older line\n";
    }
    LogReader reader(path, clock);
    ConnLog log(clock);
    EXPECT_TRUE(log.OpenLog(path));
    EXPECT_TRUE(log.IsOpen());
    log.CloseLog();
    EXPECT_FALSE(log.IsOpen());
    clock.Advance(3600);
    EXPECT_TRUE(log.OpenLog(path));
    EXPECT_TRUE(log.WriteLogLine("# 10.0.0.1 = gw.example"));
    log.CloseLog();

    const std::string text = ReadFile(path);
    EXPECT_EQ(text.rfind("an older line\n", 0), 0u) << text;
    std::vector<std::string> lines;
    std::stringstream s(text);
    for (std::string l; std::getline(s, l);)
        lines.push_back(l);
    ASSERT_EQ(lines.size(), 6u) << text;
    clock.Advance(-3600);
    EXPECT_EQ(lines[1], reader.Stamp() + " = Log start");
    EXPECT_EQ(lines[2], reader.Stamp() + " = Log end");
    clock.Advance(3600);
    EXPECT_EQ(lines[3], reader.Stamp() + " = Log start");
    EXPECT_EQ(lines[4], reader.Stamp() + " # 10.0.0.1 = gw.example");
    EXPECT_EQ(lines[5], reader.Stamp() + " = Log end");
    std::remove(path.c_str());
}

TEST(ConnLog, ClosedLogWritesNothingAndCreatesNoFile)
{
    EngineFixture f;
    f.agent.tcp = {{5, Ip("10.0.0.1"), 1, Ip("10.0.0.2"), 2}};
    f.engine.UpdateTable(false);
    EXPECT_TRUE(f.engine.WriteLogLine("anything"));
    f.engine.CloseLog();
    EXPECT_FALSE(std::filesystem::exists(f.logPath));
}

TEST(ConnLog, OpenFailuresReturnFalse)
{
    ManualConnClock clock;
    ConnLog log(clock);
    EXPECT_FALSE(log.OpenLog("/nonexistent-dir/log.txt"));
    EXPECT_FALSE(log.OpenLog(::testing::TempDir())); // a directory
    EXPECT_FALSE(log.IsOpen());

    // Another writer holds the file.
    const std::string path = TempPath("log_locked");
    ConnLog first(clock);
    ASSERT_TRUE(first.OpenLog(path));
    EXPECT_FALSE(log.OpenLog(path));
    first.CloseLog();
    EXPECT_TRUE(log.OpenLog(path));
    log.CloseLog();
    std::remove(path.c_str());
}

TEST(ConnLog, LoggingCommandFlipsTheSettingAndOpensOrCloses)
{
    EngineFixture f;
    f.engine.ToggleLogging();
    EXPECT_TRUE(f.engine.options.Log);
    EXPECT_TRUE(f.engine.IsLogOpen());
    f.engine.ToggleLogging();
    EXPECT_FALSE(f.engine.options.Log);
    EXPECT_FALSE(f.engine.IsLogOpen());
    EXPECT_EQ(f.log.NewMessages(), (std::vector<std::string>{"= Log start", "= Log end"}));

    // An open that fails leaves the setting on with the log closed.
    f.engine.options.LogFile = "/nonexistent-dir/log.txt";
    f.engine.ToggleLogging();
    EXPECT_TRUE(f.engine.options.Log);
    EXPECT_FALSE(f.engine.IsLogOpen());
}

TEST(ConnLog, FullDiskClosesTheLogSilentlyAndCyclesGoOn)
{
    if (!std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full on this machine";
    // The start line already fails: the open reports it and the log is closed.
    ManualConnClock clock;
    ConnLog log(clock);
    EXPECT_FALSE(log.OpenLog("/dev/full"));
    EXPECT_FALSE(log.IsOpen());

    // A log that fills up in mid-run: the write fails, the log closes, the table
    // keeps working and later events write nothing.
    EngineFixture f;
    ASSERT_TRUE(f.engine.OpenLog());
    f.agent.tcp = {{5, Ip("10.0.0.1"), 1, Ip("10.0.0.2"), 2}};
    // Swap the open file for /dev/full under the log, as a disk that fills would.
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    const std::string canonical = std::filesystem::canonical(f.logPath).string();
    int fd = -1;
    for (int candidate = 3; candidate < 1024; ++candidate) {
        char link[64], target[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", candidate);
        const ssize_t n = readlink(link, target, sizeof target - 1);
        if (n > 0 && std::string(target, size_t(n)) == canonical) {
            fd = candidate;
            break;
        }
    }
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::dup2(full, fd), fd);
    ::close(full);

    f.engine.UpdateTable(false);
    EXPECT_FALSE(f.engine.IsLogOpen());
    EXPECT_EQ(f.engine.List().Count(), 1u);
    EXPECT_EQ(f.view.Take().size(), 1u);
    f.agent.tcp.push_back({5, Ip("10.0.0.1"), 3, Ip("10.0.0.2"), 4});
    f.engine.UpdateTable(false);
    EXPECT_EQ(f.engine.List().Count(), 2u);
    EXPECT_TRUE(f.engine.WriteLogLine("after")); // closed: writes nothing, says fine
    f.engine.CloseLog();
    EXPECT_EQ(f.log.NewMessages(), std::vector<std::string>{"= Log start"});
}

// A disk that fills in mid-line (a file size limit here: the kernel writes what
// fits, then refuses): the line that did not fit is taken off again, so the file
// holds whole lines only, and the next period starts on a line of its own. A
// last line some other writer left unfinished is ended before the start line.
TEST(ConnLog, OnlyWholeLinesWhenTheDiskFillsInMidLine)
{
    ManualConnClock clock(1700000000);
    const std::string path = TempPath("log_whole");
    std::remove(path.c_str());
    const std::string line(100, 'x');
    constexpr rlim_t kRoom = 1000; // the start line and some of the lines of 100
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{kRoom, kRoom};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            ::_exit(2);
        ConnLog log(clock);
        if (!log.OpenLog(path))
            ::_exit(3);
        for (int i = 0; i < 100; ++i)
            if (!log.WriteLogLine(line))
                ::_exit(log.Error() == std::strerror(EFBIG) ? 0 : 4);
        ::_exit(5);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the write failed with the reason";
    std::string text = ReadFile(path);
    ASSERT_FALSE(text.empty());
    EXPECT_LE(text.size(), size_t(kRoom));
    EXPECT_EQ(text.back(), '\n') << "a line cut in the middle was left: " << text.substr(text.size() - 40);

    LogReader reader(path, clock);
    const std::vector<std::string> first = reader.NewMessages();
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first.front(), "= Log start");
    // The end line is shorter: it may have fitted where the cut line did not.
    for (size_t i = 1; i < first.size(); ++i)
        EXPECT_TRUE(first[i] == line || (i + 1 == first.size() && first[i] == "= Log end")) << i << first[i];

    // Room again: the next period follows on lines of its own.
    ConnLog log(clock);
    ASSERT_TRUE(log.OpenLog(path));
    log.CloseLog();
    EXPECT_EQ(reader.NewMessages(), (std::vector<std::string>{"= Log start", "= Log end"}));

    // A last line that another writer left without its line end.
    {
        std::ofstream(path, std::ios::app) << "half a line";
    }
    ASSERT_TRUE(log.OpenLog(path));
    log.CloseLog();
    text = ReadFile(path);
    EXPECT_NE(text.find("\nhalf a line\n" + reader.Stamp() + " = Log start\n"), std::string::npos) << text;
    std::remove(path.c_str());
}
