// Closing connections on real sockets inside a namespace of the test's own: as
// root, portlume --close lists what it would close and, with --yes, closes it;
// as the user nobody it closes that user's own connection through a copy of the
// close helper holding the network-admin right and is refused root's, with the
// reason; without the helper or its right it says why. The helper holds that one
// right and no other, serves only the user who started it, and ends at a line it
// cannot read.
#include "tests/support/helpers.h"
#include "tests/support/netinstall.h"
#include "tests/support/netnsenter.h"
#include "tests/support/testmain.h"
#include "tests/viewer/loopsockets.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <grp.h>

extern char** environ;

using namespace kvtest;
using namespace kvtest::loop;

namespace {

constexpr uid_t kNobodyUid = 65534;

// A child of the user nobody holding a listener and one connection to it, until
// the object goes.
class NobodysConnection {
public:
    explicit NobodysConnection(uint16_t port)
    {
        int ready[2], quit[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(quit), 0);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            ::close(quit[1]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobodyUid) != 0 || ::setuid(kNobodyUid) != 0)
                ::_exit(3);
            const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a = Addr("127.0.0.1", port);
            if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 4) != 0)
                ::_exit(4);
            const int client = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                ::accept(listener, nullptr, nullptr) < 0)
                ::_exit(5);
            if (::write(ready[1], "x", 1) != 1)
                ::_exit(6);
            char c;
            if (::read(quit[0], &c, 1) < 0)
                ::_exit(7);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(quit[0]);
        m_quit = quit[1];
        char c;
        m_ready = ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    ~NobodysConnection()
    {
        ::close(m_quit);
        ::waitpid(m_pid, nullptr, 0);
    }
    bool Ready() const { return m_ready; }

private:
    pid_t m_pid = -1;
    int m_quit = -1;
    bool m_ready = false;
};

// Copies of portlume, its agent module and, when asked, the close helper (with or
// without the network-admin right) in a folder the user nobody may use.
class CloseInstall {
public:
    enum Helper { NoHelper, HelperWithoutRight, HelperWithRight };
    explicit CloseInstall(Helper helper)
    {
        m_dir = "/tmp/" + UniqueName("kvclose");
        RunOk("mkdir -p " + m_dir + "/home && cp " + BuiltProgram("portlume") + " " + BuiltProgram("libkvmib.so") +
              " " + m_dir + "/");
        if (helper != NoHelper)
            RunOk("cp " + BuiltProgram("portlume-close") + " " + HelperPath());
        if (helper == HelperWithRight)
            RunOk("setcap cap_net_admin+ep " + HelperPath());
        RunOk("chown -R 65534:65534 " + m_dir + "/home && chmod 755 " + m_dir);
    }
    ~CloseInstall() { kvtest::Run("rm -rf " + m_dir); }
    std::string HelperPath() const { return m_dir + "/portlume-close"; }
    std::string AsNobody(const std::string& args) const
    {
        const std::string home = m_dir + "/home";
        return std::string(kNobody) + "env HOME=" + home + " XDG_CONFIG_HOME=" + home + " XDG_DATA_HOME=" + home +
               " XDG_CACHE_HOME=" + home + " XDG_RUNTIME_DIR=" + home + " " + m_dir + "/portlume " + args;
    }

private:
    std::string m_dir;
};

// The pending error of a socket the kernel destroyed (or whose peer it destroyed):
// ECONNABORTED or ECONNRESET; 0 while it is sound.
int SocketError(int fd)
{
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN)
        return errno;
    return n == 0 ? EPIPE : 0;
}

std::string Established(const NetNamespace& ns, uint16_t port)
{
    const Outcome o = RunIn(ns, BuiltProgram("portlume") + " --once --numeric --no-udp --no-listen");
    std::string rows;
    std::istringstream in(o.out);
    for (std::string line; std::getline(in, line);)
        if (line.find(":" + std::to_string(port) + " ") != std::string::npos)
            rows += line + "\n";
    return rows;
}

TEST(CloseNet, AsRootTheFilterListsWhatWouldCloseAndYesClosesIt)
{
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvcl");
    Sockets s;
    int listener, client, accepted;
    uint16_t port;
    {
        EnterNamespace inside(ns.Name());
        ASSERT_TRUE(inside.Ok());
        listener = Listener(s, "127.0.0.1", 5300);
        std::tie(client, accepted, port) = Connect(s, listener, 5300);
        Listener(s, "127.0.0.1", 5301); // matched by no filter below
    }
    const std::string p = std::to_string(port);
    const std::string server = "TCP 127.0.0.1:5300 127.0.0.1:" + p, peer = "TCP 127.0.0.1:" + p + " 127.0.0.1:5300";

    const Outcome listed = RunIn(ns, BuiltProgram("portlume") + " --close 'port 5300 state established'");
    EXPECT_EQ(listed.status, 1);
    EXPECT_NE(listed.out.find(server + " ESTABLISHED\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(peer + " ESTABLISHED\n"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.err, "portlume: 2 sockets would be closed; add --yes to close them\n");
    EXPECT_EQ(SocketError(client), 0);
    EXPECT_EQ(SocketError(accepted), 0);

    const Outcome closed = RunIn(ns, BuiltProgram("portlume") + " --close 'port 5300 state established' --yes");
    EXPECT_EQ(closed.status, 0) << closed.err;
    // One end closed; the other ended with it, which is no failure.
    const bool serverFirst = closed.out.find(server) != std::string::npos;
    EXPECT_EQ(closed.out, "x " + (serverFirst ? server : peer) + " closed by the user\n");
    EXPECT_EQ(closed.err, "portlume: " + (serverFirst ? peer : server) + " had already ended\n");
    EXPECT_EQ(SocketError(serverFirst ? accepted : client), ECONNABORTED);
    EXPECT_EQ(SocketError(serverFirst ? client : accepted), ECONNRESET);
    EXPECT_EQ(Established(ns, 5300), "");

    // The listeners stay; a filter that matches nothing says so; an empty one is
    // refused before anything is read.
    const std::string once = RunIn(ns, BuiltProgram("portlume") + " --once --numeric --no-udp").out;
    EXPECT_NE(once.find("TCP 127.0.0.1:5300 0.0.0.0:0 LISTEN"), std::string::npos) << once;
    const Outcome none = RunIn(ns, BuiltProgram("portlume") + " --close 'port 5399' --yes");
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "portlume: no TCP socket matches \"port 5399\"\n");
    const Outcome empty = RunIn(ns, BuiltProgram("portlume") + " --close ' ' --yes");
    EXPECT_EQ(empty.status, 2);
    EXPECT_NE(empty.err.find("--close needs a filter: a whole table is never closed at once"), std::string::npos)
        << empty.err;
    const Outcome stray = RunIn(ns, BuiltProgram("portlume") + " --close 'port 1' --json");
    EXPECT_EQ(stray.status, 2);
    EXPECT_NE(stray.err.find("--json goes with"), std::string::npos) << stray.err;
}

// An IPv6 connection, and an IPv4 client of a dual-stack listener (its accepted
// socket an IPv6 one with v4-mapped ends): each end is found and closed by its text.
TEST(CloseNet, IPv6AndMappedEndsAreClosedToo)
{
    KV_REQUIRE_ROOT();
    NetNamespace ns("kcl6");
    Sockets s;
    int v6client, v6accepted, mappedClient, mappedAccepted;
    uint16_t v6port, mappedPort;
    {
        EnterNamespace inside(ns.Name());
        ASSERT_TRUE(inside.Ok());
        const int only6 = Listener6(s, "::1", 5302, true);
        std::tie(v6client, v6accepted, v6port) = ConnectTo(s, only6, "::1", 5302);
        const int dual = Listener6(s, "::", 5303, false);
        std::tie(mappedClient, mappedAccepted, mappedPort) = ConnectTo(s, dual, "127.0.0.1", 5303);
    }
    // Both ends of each connection match; whichever is closed first, the other
    // ends with it.
    struct Case {
        std::string filter, end1, end2; // the two ends' texts
        int fd1, fd2;
    };
    const std::string p6 = std::to_string(v6port), pm = std::to_string(mappedPort);
    const Case cases[] = {
        {"host ::1 port " + p6, "TCP [::1]:" + p6 + " [::1]:5302", "TCP [::1]:5302 [::1]:" + p6, v6client, v6accepted},
        {"host ::ffff:127.0.0.1 port 5303 state established", "TCP [::ffff:127.0.0.1]:5303 [::ffff:127.0.0.1]:" + pm,
         "", mappedAccepted, mappedClient},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        const Outcome o = RunIn(ns, BuiltProgram("portlume") + " --close '" + c.filter + "' --yes");
        EXPECT_EQ(o.status, 0) << o.err;
        const bool first = o.out == "x " + c.end1 + " closed by the user\n";
        EXPECT_TRUE(first || o.out == "x " + c.end2 + " closed by the user\n") << o.out;
        EXPECT_EQ(SocketError(first ? c.fd1 : c.fd2), ECONNABORTED);
        EXPECT_EQ(SocketError(first ? c.fd2 : c.fd1), ECONNRESET);
    }
}

TEST(CloseNet, AnOrdinaryUserClosesItsOwnConnectionThroughTheHelperAndNotAnotherUsers)
{
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvcu");
    Sockets s;
    int client, accepted;
    uint16_t port;
    {
        EnterNamespace inside(ns.Name());
        ASSERT_TRUE(inside.Ok());
        const int listener = Listener(s, "127.0.0.1", 5311); // root's
        std::tie(client, accepted, port) = Connect(s, listener, 5311);
    }
    std::unique_ptr<NobodysConnection> nobodys;
    {
        EnterNamespace inside(ns.Name());
        nobodys = std::make_unique<NobodysConnection>(5310);
    }
    ASSERT_TRUE(nobodys->Ready());
    ASSERT_NE(Established(ns, 5310), "");

    CloseInstall install(CloseInstall::HelperWithRight);
    const Outcome own = RunIn(ns, install.AsNobody("--close 'port 5310 state established' --yes"));
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_NE(own.out.find(" closed by the user\n"), std::string::npos) << own.out;
    EXPECT_EQ(Established(ns, 5310), "");

    const Outcome others = RunIn(ns, install.AsNobody("--close 'port 5311 state established' --yes"));
    EXPECT_EQ(others.status, 1);
    EXPECT_EQ(others.out, "");
    const std::string p = std::to_string(port);
    EXPECT_NE(others.err.find("portlume: TCP 127.0.0.1:5311 127.0.0.1:" + p +
                              " not closed: the socket belongs to uid 0, not to uid 65534\n"),
              std::string::npos)
        << others.err;
    EXPECT_EQ(SocketError(client), 0);
    EXPECT_EQ(SocketError(accepted), 0);

    // Without the right, and without the helper, the reason and the fix.
    CloseInstall noRight(CloseInstall::HelperWithoutRight);
    const Outcome unhelped = RunIn(ns, noRight.AsNobody("--close 'port 5311 state established' --yes"));
    EXPECT_EQ(unhelped.status, 1);
    EXPECT_NE(unhelped.err.find("not closed: the close helper " + noRight.HelperPath() +
                                " cannot serve: it has no network-admin right: sudo setcap cap_net_admin+ep " +
                                noRight.HelperPath() + "\n"),
              std::string::npos)
        << unhelped.err;
    CloseInstall noHelper(CloseInstall::NoHelper);
    const Outcome missing = RunIn(ns, noHelper.AsNobody("--close 'port 5311 state established' --yes"));
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("not closed: closing a socket needs root or the close helper, and there is none at "),
              std::string::npos)
        << missing.err;
    EXPECT_EQ(SocketError(client), 0);
}

// The helper started by the user nobody with one stream socket as its input and
// output, the socket made with peer as its owner; every wait on it is bounded.
class HelperRun {
public:
    HelperRun(const NetNamespace& ns, const std::string& helper, uid_t peer)
    {
        EnterNamespace inside(ns.Name());
        int pair[2];
        EXPECT_EQ(::seteuid(peer), 0);
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        EXPECT_EQ(::seteuid(0), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
        posix_spawn_file_actions_adddup2(&actions, pair[1], 1);
        const std::string command = "exec " + std::string(kNobody) + helper; // setpriv execs the helper
        const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
        EXPECT_EQ(posix_spawn(&m_pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pair[1]);
        m_fd = pair[0];
    }
    ~HelperRun()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        Status();
    }
    void Say(const std::string& line) { EXPECT_EQ(::write(m_fd, line.data(), line.size()), ssize_t(line.size())); }
    // The next line, or "" after the helper ended or 10 s passed.
    std::string ReadLine()
    {
        for (int waits = 0; waits < 100;) {
            const size_t end = m_input.find('\n');
            if (end != std::string::npos) {
                std::string line = m_input.substr(0, end);
                m_input.erase(0, end + 1);
                return line;
            }
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) == 0) {
                ++waits;
                continue;
            }
            char buffer[256];
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0)
                return "";
            m_input.append(buffer, size_t(n));
        }
        return "";
    }
    // The shell's exit status (the helper's), waited for at most 10 s.
    int Status()
    {
        if (m_pid <= 0)
            return m_status;
        for (int i = 0; i < 1000; ++i) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            ::usleep(10000);
        }
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        return m_status = -1;
    }
    // The helper's own process: the shell execs setpriv, which execs the helper.
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_fd = -1;
    int m_status = -1;
    std::string m_input;
};

std::string StatusField(pid_t pid, const std::string& field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0)
            return line.substr(line.find_first_not_of(" \t", field.size() + 1));
    return "";
}

TEST(CloseNet, TheHelperHoldsOneRightServesOnlyItsStarterAndEndsAtABadLine)
{
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvch");
    Sockets s;
    uint16_t port;
    {
        EnterNamespace inside(ns.Name());
        ASSERT_TRUE(inside.Ok());
        const int listener = Listener(s, "127.0.0.1", 5320);
        std::tie(std::ignore, std::ignore, port) = Connect(s, listener, 5320);
    }
    CloseInstall install(CloseInstall::HelperWithRight);
    {
        HelperRun helper(ns, install.HelperPath(), kNobodyUid);
        ASSERT_EQ(helper.ReadLine(), "READY");
        // CAP_NET_ADMIN (bit 12) alone, nothing to hand on, no way back to more.
        EXPECT_EQ(StatusField(helper.Pid(), "CapEff"), "0000000000001000");
        EXPECT_EQ(StatusField(helper.Pid(), "CapPrm"), "0000000000001000");
        EXPECT_EQ(StatusField(helper.Pid(), "CapInh"), "0000000000000000");
        EXPECT_EQ(StatusField(helper.Pid(), "CapAmb"), "0000000000000000");
        EXPECT_EQ(StatusField(helper.Pid(), "NoNewPrivs"), "1");
        helper.Say("CLOSE TCP 127.0.0.1 5320 127.0.0.1 " + std::to_string(port) + "\n");
        EXPECT_EQ(helper.ReadLine(), "REFUSED the socket belongs to uid 0, not to uid 65534");
        helper.Say("CLOSE TCP 127.0.0.1 5329 127.0.0.1 1\n");
        EXPECT_EQ(helper.ReadLine(), "REFUSED no such socket");
        helper.Say("CLOSE TCP 127.0.0.1 99999 127.0.0.1 1\n");
        EXPECT_EQ(helper.ReadLine(), "REFUSED bad port");
        EXPECT_EQ(helper.ReadLine(), "");
        EXPECT_EQ(helper.Status(), 2);
    }
    {
        // Standard input made by another user (root here) than the one who started it.
        HelperRun helper(ns, install.HelperPath(), 0);
        EXPECT_EQ(helper.ReadLine(),
                  "FAILED 1 the peer of standard input is uid 0, not uid 65534 who started the helper");
        EXPECT_EQ(helper.Status(), 1);
    }
    // Started by hand (no socket), it says why on standard error too.
    const Outcome byHand = RunIn(ns, std::string(kNobody) + install.HelperPath() + " </dev/null");
    EXPECT_EQ(byHand.status, 1);
    EXPECT_EQ(byHand.err, "portlume-close: the caller cannot be told: standard input is no local socket whose peer "
                          "the kernel names\n");
}

} // namespace
