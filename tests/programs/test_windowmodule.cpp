// Portlume opens its window from a module it loads only for the window: the headless
// modes run without it, and the program finds it beside itself or, installed, in the
// library folder, and says so when it is nowhere.
#include "tests/support/testmain.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kvtest {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p)
{
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(WindowModule, FoundBesideTheProgramOrInstalledAndMissedWithAMessage)
{
    const fs::path built = fs::path(BuiltProgram("portlume")).parent_path();
    struct Layout {
        const char* name;
        const char* program; // where portlume goes, below the tree's root
        const char* modules; // where both modules go, or nullptr for the agent alone
        bool windowOpens;
    };
    const Layout layouts[] = {
        {"beside the program", "bin", "bin", true},
        {"installed", "bin", "lib/kelvory", true},
        {"missing", "bin", nullptr, false},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        const fs::path root = fs::temp_directory_path() / UniqueName("kvwinmod");
        fs::create_directories(root / l.program);
        fs::create_directories(root / "lib/kelvory");
        fs::create_directories(root / "config");
        fs::copy_file(built / "portlume", root / l.program / "portlume");
        fs::copy_file(built / "libkvmib.so", root / (l.modules ? l.modules : "bin") / "libkvmib.so");
        if (l.modules)
            fs::copy_file(built / "libportlume-window.so", root / l.modules / "libportlume-window.so");
        const std::string program = (root / l.program / "portlume").string();
        const std::string env = "env XDG_CONFIG_HOME=" + (root / "config").string() + " QT_QPA_PLATFORM=offscreen ";

        // Without a window the module is never needed.
        const CommandResult once = kvtest::Run(env + "timeout 20 " + program + " --once --numeric --no-tcp --no-udp");
        EXPECT_EQ(once.status, 0) << once.output;

        // The window runs until the stop signal and keeps its placement on close;
        // without its module the program says why at once, exit 1.
        const CommandResult window = kvtest::Run(env + "timeout -s TERM 3 " + program + " 2>&1");
        const std::string conf = ReadFile(root / "config/Kelvory/Portlume.conf");
        if (l.windowOpens) {
            EXPECT_EQ(window.output.find("cannot load"), std::string::npos) << window.output;
            EXPECT_NE(conf.find("[Window]"), std::string::npos) << conf;
        } else {
            EXPECT_EQ(window.status, 1) << window.output;
            EXPECT_NE(window.output.find("portlume: cannot load the window module:"), std::string::npos)
                << window.output;
            EXPECT_NE(window.output.find("libportlume-window.so"), std::string::npos) << window.output;
            EXPECT_EQ(conf, "");
        }
        fs::remove_all(root);
    }
}

} // namespace
} // namespace kvtest
