// Where an ordinary user's Portlume keeps its default log: in the per-user data
// folder, unless a log.txt already stands beside the program (an older tree, a
// portable copy). Run as nobody on a copy of the program in a folder nobody cannot
// write, so a program that wrote beside itself would fail instead of passing.
#include "tests/support/helpers.h"
#include "tests/support/testmain.h"
#include "tests/support/viewer/logmessages.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// A root-owned folder (0755) with the program and its agent module, and a home of
// nobody's own with Portlume's settings: logging on, no log file named.
struct Install {
    std::string root, program, data, config;
    Install()
    {
        char t[] = "/tmp/kvpfXXXXXX";
        root = mkdtemp(t) ? t : "";
        chmod(root.c_str(), 0755);
        program = root + "/bin";
        fs::create_directories(program);
        chmod(program.c_str(), 0755);
        for (const char* file : {"portlume", "libkvmib.so"})
            fs::copy_file(kvtest::BuiltProgram(file), program + "/" + file);
        const std::string home = root + "/home";
        data = home + "/data";
        config = home + "/config";
        fs::create_directories(config + "/Kelvory");
        fs::create_directories(data);
        std::ofstream(config + "/Kelvory/Portlume.conf") << "[Option]\nLog=1\n";
        for (const auto& e : fs::recursive_directory_iterator(home))
            EXPECT_EQ(chown(e.path().c_str(), kNobody, kNogroup), 0) << e.path();
        EXPECT_EQ(chown(home.c_str(), kNobody, kNogroup), 0);
    }
    ~Install() { fs::remove_all(root); }

    // One watch of the first fill only, as nobody, inside the namespace.
    kvtest::CommandResult Watch(const kvtest::NetNamespace& ns) const
    {
        return ns.Run("setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=" + root +
                      "/home XDG_CONFIG_HOME=" + config + " XDG_DATA_HOME=" + data + " " + program +
                      "/portlume --watch --cycles 0 --numeric --quiet");
    }
};

} // namespace

TEST(ProgramFiles, AnOrdinaryUsersLogGoesToItsDataFolderUnlessOneStandsBesideTheProgram)
{
    KV_REQUIRE_ROOT();
    kvtest::NetNamespace ns("kvpf");
    Install install;
    ASSERT_FALSE(install.root.empty());
    ASSERT_NE(access((install.program + "/portlume").c_str(), X_OK), -1);
    const std::string besideProgram = install.program + "/log.txt";
    const std::string inData = install.data + "/Kelvory/Portlume/log.txt";
    const std::vector<std::string> periodOfAnEmptyTable{"= Log start", "= Log end"};

    // Nothing beside the program: the data folder, made on the way.
    const kvtest::CommandResult fresh = install.Watch(ns);
    ASSERT_EQ(fresh.status, 0) << fresh.output;
    EXPECT_EQ(kvtest::LogMessages(inData), periodOfAnEmptyTable) << fresh.output;
    EXPECT_FALSE(fs::exists(besideProgram));
    EXPECT_EQ(fs::directory_entry(install.program).status().permissions() & fs::perms::others_write, fs::perms::none);

    // A log.txt beside the program, writable by nobody: kept in use there.
    std::ofstream(besideProgram) << "older\n";
    ASSERT_EQ(chown(besideProgram.c_str(), kNobody, kNogroup), 0);
    const kvtest::CommandResult portable = install.Watch(ns);
    ASSERT_EQ(portable.status, 0) << portable.output;
    const std::vector<std::string> lines = kvtest::Lines(kvtest::ReadFile(besideProgram));
    ASSERT_EQ(lines.size(), 3u) << kvtest::ReadFile(besideProgram);
    EXPECT_EQ(lines[0], "older");
    EXPECT_EQ(kvtest::LogMessage(lines[1]), "= Log start");
    EXPECT_EQ(kvtest::LogMessage(lines[2]), "= Log end");
    EXPECT_EQ(kvtest::LogMessages(inData), periodOfAnEmptyTable) << "the data folder's log was written again";

    // One nobody cannot write: said with the reason, never moved elsewhere; the
    // watch, not asked for a log, goes on without it.
    ASSERT_EQ(chown(besideProgram.c_str(), 0, 0), 0);
    chmod(besideProgram.c_str(), 0644);
    const kvtest::CommandResult refused = install.Watch(ns);
    EXPECT_EQ(refused.status, 0);
    EXPECT_NE(refused.output.find("cannot open the log file " + besideProgram +
                                  ": Permission denied; the watch goes on without it"),
              std::string::npos)
        << refused.output;
    EXPECT_EQ(kvtest::LogMessages(inData), periodOfAnEmptyTable);
}
