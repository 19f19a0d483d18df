// The files the programs take as their own: settings that are not a regular file of
// bounded size (and, for root, root's own) are refused before they are opened, the
// program goes on with the defaults, and the refused file is never written.
#include "common/platform/ownfile.h"
#include "common/platform/settingsstore.h"
#include "tests/support/helpers.h"
#include "tests/support/testmain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

// A configuration folder of the test's own, named by XDG_CONFIG_HOME while the
// object lives.
struct ConfigHome {
    fs::path dir;
    std::string before;
    ConfigHome()
    {
        char t[] = "/tmp/kvownXXXXXX";
        dir = mkdtemp(t) ? t : "";
        fs::create_directories(dir / "Kelvory");
        if (const char* v = std::getenv("XDG_CONFIG_HOME"))
            before = v;
        ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    }
    ~ConfigHome()
    {
        if (before.empty())
            ::unsetenv("XDG_CONFIG_HOME");
        else
            ::setenv("XDG_CONFIG_HOME", before.c_str(), 1);
        fs::remove_all(dir);
    }
    std::string File() const { return (dir / "Kelvory/KvOwnFile.conf").string(); }
};

struct Refused {
    const char* name;
    std::function<void(const std::string& file, std::vector<int>& fds)> make;
    const char* reason;
    bool needsRoot = false;
};

const Refused kRefused[] = {
    {"a FIFO that a writer holds open, with a line in it",
     [](const std::string& file, std::vector<int>& fds) {
         ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
         const int fd = ::open(file.c_str(), O_RDWR | O_NONBLOCK);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, "[Option]\n", 9), 9);
         fds.push_back(fd);
     },
     "not a regular file"},
    // A node of the test's own with /dev/zero's numbers: a program that wrote through
    // the link replaces that node, not the system's.
    {"a link to a device that reads zeros without end",
     [](const std::string& file, std::vector<int>&) {
         ASSERT_EQ(mknod((file + ".zero").c_str(), S_IFCHR | 0666, makedev(1, 5)), 0);
         ASSERT_EQ(symlink((file + ".zero").c_str(), file.c_str()), 0);
     },
     "not a regular file", true},
    {"a folder", [](const std::string& file, std::vector<int>&) { fs::create_directory(file); }, "Is a directory"},
    {"a file beyond the bound",
     [](const std::string& file, std::vector<int>&) {
         std::ofstream out(file);
         out << "[Option]\nProbes=9\n" << std::string(kv::SettingsStore::kMaxFileBytes, ';') << "\n";
     },
     "larger than 1 MiB"},
    {"another user's file, as root",
     [](const std::string& file, std::vector<int>&) {
         std::ofstream(file) << "[Option]\nProbes=9\n";
         ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0);
     },
     "not owned by root, refused when running as root", true},
    {"another user's link to root's file, as root",
     [](const std::string& file, std::vector<int>&) {
         std::ofstream(file + ".root") << "[Option]\nProbes=9\n";
         ASSERT_EQ(symlink((file + ".root").c_str(), file.c_str()), 0);
         ASSERT_EQ(lchown(file.c_str(), kNobody, kNobody), 0);
     },
     "a symbolic link not owned by root, refused when running as root", true},
};

// What is at path, to see that nothing was written there: its type, size and text.
std::string Fingerprint(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return "missing";
    std::string text = std::to_string(st.st_mode & S_IFMT) + " " + std::to_string(st.st_size);
    if (S_ISREG(st.st_mode))
        text += "\n" + kvtest::ReadFile(path);
    return text;
}

} // namespace

TEST(OwnFiles, RefusedSettingsGiveTheDefaultsAndAreNeverWritten)
{
    for (const Refused& c : kRefused) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            if (kvtest::InCi())
                ADD_FAILURE() << "needs root";
            continue;
        }
        ConfigHome home;
        std::vector<int> fds;
        c.make(home.File(), fds);
        const std::string before = Fingerprint(home.File());
        struct Seen {
            std::string problem, text, writeProblem;
            int probes = 0, inMemory = 0;
            bool synced = true;
        };
        // The FIFO's writer stays open meanwhile, so opening it never waits; a store
        // that read it would wait for the writer to go, which lets it go.
        auto opened = std::async(std::launch::async, [] {
            Seen seen;
            {
                kv::SettingsStore s("KvOwnFile");
                seen.problem = s.ReadProblem();
                seen.probes = s.GetInt("Option", "Probes", 3);
            }
            kv::SettingsStore s("KvOwnFile");
            seen.text = kv::UnreadSettingsText(s);
            s.WriteInt("Option", "Probes", 5);
            seen.inMemory = s.GetInt("Option", "Probes", 3);
            seen.synced = s.Sync();
            seen.writeProblem = s.WriteProblem();
            return seen;
        });
        const bool inTime = opened.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        for (int fd : fds)
            ::close(fd);
        ASSERT_TRUE(inTime) << "the store read from its FIFO";
        const Seen seen = opened.get();
        EXPECT_EQ(seen.problem, c.reason);
        EXPECT_EQ(seen.probes, 3) << "the default";
        EXPECT_EQ(seen.text,
                  "Cannot read the settings file " + home.File() + ": " + c.reason + "; the defaults are used");
        EXPECT_EQ(seen.inMemory, 5) << "kept in memory while the program runs";
        EXPECT_FALSE(seen.synced);
        EXPECT_EQ(seen.writeProblem, c.reason);
        EXPECT_EQ(Fingerprint(home.File()), before) << "the refused file was written";
        EXPECT_EQ(Fingerprint(home.File() + ".zero"), fs::exists(home.File() + ".zero") ? "8192 0" : "missing");
    }
}

// The files that are taken: a regular file within the bound, a link to one, a file
// still to be made; root's own files as root.
TEST(OwnFiles, RegularFilesWithinTheBoundAreRead)
{
    ConfigHome home;
    std::ofstream(home.File()) << "[Option]\nProbes=9\n"
                               << std::string(kv::SettingsStore::kMaxFileBytes - 40, ';') << "\n";
    {
        kv::SettingsStore s("KvOwnFile");
        EXPECT_EQ(s.ReadProblem(), "");
        EXPECT_EQ(s.GetInt("Option", "Probes", 3), 9);
    }
    fs::rename(home.File(), home.File() + ".real");
    ASSERT_EQ(symlink((home.File() + ".real").c_str(), home.File().c_str()), 0);
    {
        kv::SettingsStore s("KvOwnFile");
        EXPECT_EQ(s.ReadProblem(), "");
        EXPECT_EQ(s.GetInt("Option", "Probes", 3), 9);
    }
    fs::remove(home.File());
    fs::remove(home.File() + ".real");
    kv::SettingsStore s("KvOwnFile");
    EXPECT_EQ(s.ReadProblem(), "");
    EXPECT_TRUE(s.WriteInt("Option", "Probes", 4));
    EXPECT_TRUE(s.Sync());
    EXPECT_EQ(kv::OwnFileProblem(home.File(), kv::SettingsStore::kMaxFileBytes), "");
}

// The file is looked at again as it is written: one swapped meanwhile for a FIFO,
// or, for root, for another user's link to a file of root's, is left as it is, and
// so is what the link points at.
TEST(OwnFiles, AFileSwappedWhileTheProgramRunsIsNotWritten)
{
    struct Swap {
        const char* name;
        std::function<void(const std::string& file)> make;
        const char* reason;
        bool needsRoot;
    };
    const Swap swaps[] = {
        {"a FIFO", [](const std::string& file) { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }, "not a regular file",
         false},
        {"another user's link to root's file",
         [](const std::string& file) {
             ASSERT_EQ(symlink((file + ".victim").c_str(), file.c_str()), 0);
             ASSERT_EQ(lchown(file.c_str(), kNobody, kNobody), 0);
         },
         "a symbolic link not owned by root, refused when running as root", true},
    };
    for (const Swap& c : swaps) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            if (kvtest::InCi())
                ADD_FAILURE() << "needs root";
            continue;
        }
        ConfigHome home;
        std::ofstream(home.File()) << "[Option]\nProbes=9\n";
        std::ofstream(home.File() + ".victim") << "victim\n";
        auto s = std::make_unique<kv::SettingsStore>("KvOwnFile");
        ASSERT_EQ(s->GetInt("Option", "Probes", 3), 9);
        EXPECT_TRUE(s->WriteInt("Option", "Probes", 5));
        fs::remove(home.File());
        c.make(home.File());
        const std::string before = Fingerprint(home.File());
        EXPECT_FALSE(s->Sync());
        EXPECT_EQ(s->WriteProblem(), c.reason);
        s.reset(); // nor as it goes
        EXPECT_EQ(Fingerprint(home.File()), before);
        EXPECT_EQ(kvtest::ReadFile(home.File() + ".victim"), "victim\n");
    }
}
