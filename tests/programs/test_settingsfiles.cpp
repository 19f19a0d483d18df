// Both programs without a window, with a settings file that is a FIFO nobody
// writes: they start at once, say why the file is not read, and run on the
// defaults (opening the FIFO would wait for a writer for ever).
#include "tests/support/testmain.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kvtest {
namespace {

TEST(SettingsFiles, AFifoAsTheSettingsFileIsSaidAndTheDefaultsUsed)
{
    char t[] = "/tmp/kvsetXXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    const std::string config = t;
    std::filesystem::create_directories(config + "/Kelvory");
    struct Case {
        const char* program;
        const char* file;
        const char* arguments;
    } cases[] = {
        {"hoplark", "Hoplark.conf", "--report -p --probes 1 --numeric 127.0.0.1"},
        {"portlume", "Portlume.conf", "--watch --cycles 0 --numeric --quiet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        const std::string file = config + "/Kelvory/" + c.file;
        ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
        const CommandResult r = kvtest::Run("env XDG_CONFIG_HOME=" + config + " timeout -s KILL 20 " +
                                            BuiltProgram(c.program) + " " + c.arguments + " 2>&1 >/dev/null");
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find(std::string(c.program) + ": cannot read the settings file " + file +
                                ": not a regular file; the defaults are used\n"),
                  std::string::npos)
            << r.output;
        EXPECT_EQ(r.output.find("settings file"), r.output.rfind("settings file")) << "said once: " << r.output;
        EXPECT_TRUE(std::filesystem::is_fifo(file)) << "left as it is";
    }
    std::filesystem::remove_all(config);
}

// Root takes its settings only from a file root owns: another user's, named through
// XDG_CONFIG_HOME, is refused with the reason, so nothing it holds (a log to write,
// the tools to run) reaches root.
TEST(SettingsFiles, RootRefusesAnotherUsersSettingsFile)
{
    KV_REQUIRE_ROOT();
    char t[] = "/tmp/kvsetXXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    const std::string config = t;
    std::filesystem::create_directories(config + "/Kelvory");
    const std::string file = config + "/Kelvory/Portlume.conf", log = config + "/theirs.log";
    std::ofstream(file) << "[Option]\nLog=1\nLogFile=" << log << "\nProgTrace=/tmp/theirs\n";
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    const CommandResult r = kvtest::Run("env XDG_CONFIG_HOME=" + config + " timeout -s KILL 20 " +
                                        BuiltProgram("portlume") + " --watch --cycles 0 --numeric --quiet 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("portlume: cannot read the settings file " + file +
                            ": not owned by root, refused when running as root; the defaults are used\n"),
              std::string::npos)
        << r.output;
    EXPECT_FALSE(std::filesystem::exists(log)) << "the refused file's log was written";
    std::filesystem::remove_all(config);
}

} // namespace
} // namespace kvtest
