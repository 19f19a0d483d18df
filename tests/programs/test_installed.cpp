// Portlume as `cmake --install` lays it down: the installed program finds its agent
// module in PREFIX/lib/kelvory, and nowhere else, and reads the tables with it.
#include "tests/support/testmain.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

namespace kvtest {
namespace {

namespace fs = std::filesystem;

// Makes a path one word for the shell, spaces included; the path itself must hold no single quote.
std::string Quoted(const fs::path& p) { return "'" + p.string() + "'"; }

TEST(InstalledProgram, LoadsTheAgentFromTheInstalledLibraryFolder)
{
    // Two steps up from the program: /b/x/portlume gives /b. The check below confirms it is the
    // build folder, since cmake --install runs the cmake_install.cmake found there.
    const fs::path build = fs::path(BuiltProgram("portlume")).parent_path().parent_path();
    ASSERT_TRUE(fs::exists(build / "cmake_install.cmake")) << build;
    const fs::path prefix = fs::temp_directory_path() / UniqueName("kvprefix");
    const CommandResult install =
        kvtest::Run(Bounded("cmake --install " + Quoted(build) + " --prefix " + Quoted(prefix) + " 2>&1", 120));
    ASSERT_EQ(install.status, 0) << install.output;
    const fs::path agent = prefix / "lib/kelvory/libkvmib.so";
    ASSERT_TRUE(fs::exists(agent));
    // A copy beside the program could make the first run succeed without the library folder being
    // used.
    ASSERT_FALSE(fs::exists(prefix / "bin/libkvmib.so")) << "the agent must be found in the library folder";

    // A UDP socket of this test, the row the installed program must list.
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(udp, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one at bind; getsockname then reads it
    // back.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = inet_addr("127.0.0.1");
    ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t length = sizeof local;
    ASSERT_EQ(::getsockname(udp, reinterpret_cast<sockaddr*>(&local), &length), 0);
    // The newline ends the match: without it, port 4123 would also be found in a row for port
    // 41234.
    const std::string row = "UDP 127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + "\n";

    // The settings folder lies inside the prefix, so the user's own settings have no effect.
    const std::string once = "env XDG_CONFIG_HOME=" + Quoted(prefix / "config") + " " +
                             Quoted(prefix / "bin/portlume") + " --once --numeric --no-tcp";
    {
        SCOPED_TRACE("agent installed");
        const CommandResult r = kvtest::Run(Bounded(once + " 2>&1", 60));
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find(row), std::string::npos) << r.output;
    }
    {
        SCOPED_TRACE("agent taken away again");
        // With only the module gone, the same command must fail, which shows that no copy
        // elsewhere, such as the build folder's, is picked up instead.
        fs::remove(agent);
        const CommandResult r = kvtest::Run(Bounded(once + " 2>&1", 60));
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_EQ(r.output, "portlume: cannot load the connection table agent libkvmib.so\n");
    }
    ::close(udp);
    fs::remove_all(prefix);
}

} // namespace
} // namespace kvtest
