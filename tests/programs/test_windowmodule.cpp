// Both programs open their window from a module they load only for the window, and
// Portlume reads another host, and writes and lists its history, through modules it
// loads only for that: the
// modes without them run without them, and each program finds its modules beside
// itself or, installed, in the library folder, and says so when they are nowhere.
#include "tests/support/testmain.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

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

// A UDP socket on 127.0.0.1 that never answers: an SNMP reading towards it ends
// with the reader's time-out, so the reader's module was loaded.
class SilentAgent {
public:
    SilentAgent()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
            m_port = ntohs(a.sin_port);
    }
    ~SilentAgent()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int Port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

TEST(WindowModule, FoundBesideTheProgramOrInstalledAndMissedWithAMessage)
{
    const fs::path built = fs::path(BuiltProgram("portlume")).parent_path();
    SilentAgent agent;
    ASSERT_NE(agent.Port(), 0);
    struct Program {
        const char* name;
        std::vector<const char*> modules; // the window's module first
        const char* headless;             // a mode without a window
        const char* conf;                 // its settings file, which the window writes on close
    };
    const Program programs[] = {
        {"portlume",
         {"libportlume-window.so", "libportlume-snmp.so", "libkelvory-metrics.so", "libportlume-history.so"},
         " --once --numeric --no-tcp --no-udp",
         "Portlume.conf"},
        {"hoplark", {"libhoplark-window.so"}, " --version", "Hoplark.conf"},
    };
    struct Layout {
        const char* name;
        const char* modules; // where the modules go, below the tree's root, or nullptr for none
        bool found;
    };
    const Layout layouts[] = {
        {"beside the program", "bin", true},
        {"installed", "lib/kelvory", true},
        {"missing", nullptr, false},
    };
    for (const Program& p : programs) {
        for (const Layout& l : layouts) {
            SCOPED_TRACE(std::string(p.name) + ", " + l.name);
            const fs::path root = fs::temp_directory_path() / UniqueName("kvwinmod");
            fs::create_directories(root / "bin");
            fs::create_directories(root / "lib/kelvory");
            fs::create_directories(root / "config/Kelvory");
            fs::copy_file(built / p.name, root / "bin" / p.name);
            // Portlume's agent is found either way; only its other modules go missing.
            fs::copy_file(built / "libkvmib.so", root / (l.modules ? l.modules : "bin") / "libkvmib.so");
            for (const char* module : p.modules) {
                if (l.modules)
                    fs::copy_file(built / module, root / l.modules / module);
            }
            const std::string program = (root / "bin" / p.name).string();
            const std::string env = "env XDG_CONFIG_HOME=" + (root / "config").string() + " QT_QPA_PLATFORM=offscreen ";

            // Without a window the window's module is never needed.
            const CommandResult headless = kvtest::Run(env + "timeout 20 " + program + p.headless);
            EXPECT_EQ(headless.status, 0) << headless.output;

            // Another host's reading: its module loaded (the silent agent then times the
            // reading out), or its absence said at once, exit 1 as for a host that
            // cannot be read.
            if (std::string(p.name) == "portlume") {
                const fs::path community = root / "community";
                std::ofstream(community) << "public\n";
                ::chmod(community.c_str(), 0600);
                std::ofstream(root / "config/Kelvory/Portlume.conf") << "[Remote]\nTimeoutMs=100\nRetries=0\n";
                const CommandResult remote =
                    kvtest::Run(env + "timeout 20 " + program + " --once --numeric --host 127.0.0.1:" +
                                std::to_string(agent.Port()) + " --community-file " + community.string() + " 2>&1");
                EXPECT_EQ(remote.status, 1) << remote.output;
                if (l.found) {
                    EXPECT_NE(remote.output.find("no answer within 100 ms"), std::string::npos) << remote.output;
                } else {
                    EXPECT_NE(remote.output.find("portlume: cannot load the SNMP module libportlume-snmp.so:\n  " +
                                                 (root / "bin/libportlume-snmp.so").string() + ": "),
                              std::string::npos)
                        << remote.output;
                }
                fs::remove(root / "config/Kelvory/Portlume.conf");

                // The exporter's HTTP server: one reading served, or its absence said
                // before the first reading, exit 1 as for a port in use.
                const CommandResult exporter = kvtest::Run(env + "timeout 20 " + program +
                                                           " --watch --numeric --quiet --cycles 1 --exporter 0 2>&1");
                if (l.found) {
                    EXPECT_EQ(exporter.status, 0) << exporter.output;
                    EXPECT_NE(exporter.output.find("portlume: serving metrics on http://127.0.0.1:"), std::string::npos)
                        << exporter.output;
                } else {
                    EXPECT_EQ(exporter.status, 1) << exporter.output;
                    EXPECT_EQ(
                        exporter.output.rfind("portlume: cannot load the metrics module libkelvory-metrics.so:\n  " +
                                                  (root / "bin/libkelvory-metrics.so").string() + ": ",
                                              0),
                        0u)
                        << exporter.output;
                }
            }

            // A history written by a watch and listed, or the module's absence said
            // before the first reading, exit 1 as for a file that cannot be opened.
            if (std::string(p.name) == "portlume") {
                const std::string history = (root / "history.db").string();
                const CommandResult watch =
                    kvtest::Run(env + "timeout 20 " + program + " --watch --numeric --quiet --cycles 1 --history " +
                                history + " 2>&1");
                const CommandResult listing =
                    kvtest::Run(env + "timeout 20 " + program + " --history " + history + " 2>&1");
                const std::string missing = "portlume: cannot load the history module libportlume-history.so:\n  " +
                                            (root / "bin/libportlume-history.so").string() + ": ";
                for (const CommandResult* r : {&watch, &listing}) {
                    if (l.found) {
                        EXPECT_EQ(r->status, 0) << r->output;
                        EXPECT_EQ(r->output.find("cannot load"), std::string::npos) << r->output;
                    } else {
                        EXPECT_EQ(r->status, 1) << r->output;
                        EXPECT_EQ(r->output.rfind(missing, 0), 0u) << r->output;
                    }
                }
                EXPECT_EQ(fs::exists(history), l.found);
            }

            // The window runs until the stop signal and keeps its placement on close;
            // without its module the program says why at once, exit 1.
            const CommandResult window = kvtest::Run(env + "timeout -s TERM 3 " + program + " 2>&1");
            const std::string conf = ReadFile(root / "config/Kelvory" / p.conf);
            if (l.found) {
                EXPECT_EQ(window.output.find("cannot load"), std::string::npos) << window.output;
                EXPECT_NE(conf.find("[Window]"), std::string::npos) << conf;
            } else {
                EXPECT_EQ(window.status, 1) << window.output;
                EXPECT_NE(window.output.find(std::string(p.name) + ": cannot load the window module:\n  " +
                                             (root / "bin" / p.modules.front()).string() + ": "),
                          std::string::npos)
                    << window.output;
                EXPECT_NE(window.output.find((root / "bin/../lib/kelvory" / p.modules.front()).string() + ": "),
                          std::string::npos)
                    << window.output;
                EXPECT_EQ(conf, "");
            }
            fs::remove_all(root);
        }
    }
}

} // namespace
} // namespace kvtest
