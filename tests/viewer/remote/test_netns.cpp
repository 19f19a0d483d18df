// Other network namespaces of this machine: listed by name and by a process in
// them, read from inside where the program may enter, through a process's /proc
// tables where it may not (a user's own namespace), and refused with the reason
// where neither is allowed.
#include "tests/support/helpers.h"
#include "tests/support/netnsenter.h"
#include "tests/support/snmpagentlink.h"
#include "tests/support/testmain.h"
#include "tests/support/waits.h"
#include "tests/viewer/loopsockets.h"
#include "viewer/engine/netnslist.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

using namespace kvtest;
using namespace kvtest::loop;

namespace {

std::set<std::string> LineSet(const std::string& text)
{
    const std::vector<std::string> lines = Lines(text);
    return {lines.begin(), lines.end()};
}

// A process of user nobody in a user and network namespace of its own, holding a
// listener on port 7002 there until the object goes.
class NobodysNamespace {
public:
    NobodysNamespace()
    {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(m_hold) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            ::close(m_hold[1]);
            char ok = 'n';
            // Dumpable again after the change of user, as a process the user started is,
            // so its /proc entries belong to the user.
            if (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0 &&
                ::prctl(PR_SET_DUMPABLE, 1) == 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(7002);
                // And an IPv6 one, read from the process's own tcp6 table.
                const int fd6 = ::socket(AF_INET6, SOCK_STREAM, 0);
                sockaddr_in6 a6{};
                a6.sin6_family = AF_INET6;
                a6.sin6_port = htons(7003);
                a6.sin6_addr = in6addr_any; // its loopback is down
                if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0 &&
                    ::bind(fd6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0 && ::listen(fd6, 1) == 0)
                    ok = 'y';
            }
            (void)!::write(ready[1], &ok, 1);
            char c;
            (void)!::read(m_hold[0], &c, 1); // until the test lets go
            _exit(0);
        }
        ::close(ready[1]);
        ::close(m_hold[0]);
        char ok = 'n';
        m_ok = m_pid > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
        ::close(ready[0]);
    }
    ~NobodysNamespace()
    {
        ::close(m_hold[1]);
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    bool Ok() const { return m_ok; }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_hold[2] = {-1, -1};
    bool m_ok = false;
};

std::string AsNobody(const std::string& command)
{
    return "setpriv --reuid=65534 --regid=65534 --clear-groups " + command;
}

} // namespace

TEST(OtherNamespaces, ANamespaceIsListedByNameAndProcessAndReadAsSsListsIt)
{
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvnsl");
    Sockets s;
    {
        EnterNamespace inside(ns.Name());
        ASSERT_TRUE(inside.Ok());
        const int l = Listener(s, "127.0.0.1", 5000);
        Connect(s, l, 5000);
        Udp(s, "0.0.0.0", 6001);
    }
    Child holder({"/bin/sh", "-c", "exec ip netns exec " + ns.Name() + " sleep 120"});
    ASSERT_TRUE(WaitUntil([&] {
        return kvtest::Run("ip netns pids " + ns.Name()).output.find(std::to_string(holder.Pid())) != std::string::npos;
    }));

    const std::vector<kv::NetNamespaceEntry> entries = kv::ListNetNamespaces();
    auto named = std::find_if(entries.begin(), entries.end(), [&](auto& e) { return e.name == ns.Name(); });
    ASSERT_NE(named, entries.end());
    EXPECT_EQ(named->pid, holder.Pid());
    EXPECT_EQ(named->Label(), ns.Name() + " (process " + std::to_string(holder.Pid()) + " (sleep))");
    // One entry per namespace: the holder's namespace is not listed a second time.
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [&](auto& e) { return e.inode == named->inode; }), 1);

    const std::set<std::string> expected = SsRows(ns);
    ASSERT_TRUE(expected.count("TCP 127.0.0.1:5000 0.0.0.0:0 LISTEN"));
    for (const std::string& spec : {ns.Name(), std::to_string(holder.Pid())}) {
        SCOPED_TRACE(spec);
        const CommandResult r = kvtest::Run(BuiltProgram("portlume") + " --once --numeric --netns " + spec);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(LineSet(r.output), expected);
    }
    const CommandResult missing = kvtest::Run(BuiltProgram("portlume") + " --once --netns kv-no-such-namespace");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.output.find("no namespace kv-no-such-namespace"), std::string::npos) << missing.output;
}

TEST(OtherNamespaces, AUserReadsTheirOwnNamespaceThroughProcAndIsToldWhyNotAnothers)
{
    KV_REQUIRE_ROOT(); // to act as user nobody
    NobodysNamespace own;
    if (!own.Ok())
        GTEST_SKIP() << "this kernel does not let an ordinary user make a user and network namespace";
    const std::string portlume = BuiltProgram("portlume") + " --once --numeric --netns ";
    const CommandResult r = kvtest::Run(AsNobody(portlume + std::to_string(own.Pid())));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(LineSet(r.output),
              (std::set<std::string>{"TCP 0.0.0.0:7002 0.0.0.0:0 LISTEN", "TCP [::]:7003 [::]:0 LISTEN"}));

    NetNamespace rootOwned("kvnsr");
    Child holder({"/bin/sh", "-c", "exec ip netns exec " + rootOwned.Name() + " sleep 120"});
    ASSERT_TRUE(holder.Started());
    struct Case {
        std::string spec;
        const char* reason;
    } cases[] = {
        {rootOwned.Name(), "entering it was refused"},
        {std::to_string(holder.Pid()), "another user's process"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        const CommandResult refused = kvtest::Run(AsNobody(portlume + c.spec));
        EXPECT_EQ(refused.status, 1) << refused.output;
        EXPECT_NE(refused.output.find(c.reason), std::string::npos) << refused.output;
        EXPECT_EQ(refused.output.find("TCP "), std::string::npos) << refused.output;
    }
}
