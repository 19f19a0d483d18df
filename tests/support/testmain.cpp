#include "tests/support/testmain.h"

#include <QCoreApplication>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>

namespace kvtest {

bool InCi()
{
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

std::string Bounded(const std::string& command, int seconds)
{
    std::string quoted;
    for (char c : command)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return "timeout -k 10 " + std::to_string(seconds) + " /bin/sh -c '" + quoted + "'";
}

CommandResult Run(const std::string& command)
{
    CommandResult r;
    FILE* p = popen((Bounded(command) + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.output.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (r.status == 124 || r.status == 137)
        r.output += "\n[the command did not end in time and was killed]\n";
    return r;
}

std::string RunOk(const std::string& command)
{
    CommandResult r = Run(command);
    EXPECT_EQ(r.status, 0) << "command failed: " << command << "\n" << r.output;
    return r.output;
}

std::string UniqueName(const std::string& prefix)
{
    static std::atomic<int> counter{0};
    // pid modulo 100000 keeps names short; the counter separates calls in one process.
    return prefix + std::to_string(getpid() % 100000) + "x" + std::to_string(counter++);
}

NetNamespace::NetNamespace(const std::string& prefix) : m_name(UniqueName(prefix))
{
    // kvtest::RunOk: the member RunOk would run these inside the namespace.
    kvtest::RunOk("ip netns add " + m_name);
    kvtest::RunOk(Exec() + "ip link set lo up");
}

NetNamespace::~NetNamespace()
{
    // Kill whatever a test left running inside, then remove the namespace.
    kvtest::Run("ip netns pids " + m_name + " | xargs -r kill -9");
    // The probe budgets its helpers kept (one file per user, named by the namespace).
    struct stat st {};
    if (::stat(("/run/netns/" + m_name).c_str(), &st) == 0)
        kvtest::Run("rm -f /tmp/hoplark-probe-*/rate-" + std::to_string(st.st_ino) +
                    " /run/user/*/hoplark-probe/rate-" + std::to_string(st.st_ino));
    kvtest::Run("ip netns del " + m_name);
    if (m_etcDir)
        std::filesystem::remove_all("/etc/netns/" + m_name);
}

CommandResult NetNamespace::Run(const std::string& command) const { return kvtest::Run(Exec() + command); }

std::string NetNamespace::RunOk(const std::string& command) const { return kvtest::RunOk(Exec() + command); }

void NetNamespace::WriteEtcFile(const std::string& file, const std::string& text)
{
    const std::string dir = "/etc/netns/" + m_name;
    std::filesystem::create_directories(dir);
    m_etcDir = true;
    std::ofstream(dir + "/" + file) << text;
}

std::string BuiltProgram(const std::string& name)
{
    char buf[PATH_MAX + 1];
    const ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
    std::string self = n > 0 ? std::string(buf, size_t(n)) : std::string();
    return self.substr(0, self.find_last_of('/') + 1) + name;
}

} // namespace kvtest

// One QCoreApplication for every test program; GUI test programs that need a
// QApplication define KV_TEST_GUI_APP in one source file (see guiapp.h).
namespace kvtest {
QCoreApplication* (*g_makeApp)(int&, char**) = nullptr;
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Test windows never need a display (also when ctest lists the tests at build
    // time); QT_QPA_PLATFORM set by the caller still wins.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int qtArgc = 1;
    static char* qtArgv[] = {argv[0], nullptr};
    QCoreApplication* app =
        kvtest::g_makeApp ? kvtest::g_makeApp(qtArgc, qtArgv) : new QCoreApplication(qtArgc, qtArgv);
    const int rc = RUN_ALL_TESTS();
    delete app;
    return rc;
}
