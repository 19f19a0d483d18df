// How a reading of another host ends when its agent is slow or silent: at the
// reading's deadline (which it names), at once on Cancel, and at once on SIGINT,
// SIGTERM or SIGHUP in --once and --watch, whatever request it waits for. The
// agent is the small one on loopback; per-request timeouts are set far beyond the
// waits here, so only the deadline or the stop can end a reading in time.
#include "tests/support/helpers.h"
#include "tests/support/testmain.h"
#include "tests/support/viewer/logmessages.h"
#include "tests/support/waits.h"
#include "tests/viewer/remote/fakeagent.h"
#include "viewer/remote/snmpsource.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

using namespace kvtest;

namespace {

constexpr int kLongTimeoutMs = 30000; // no request of these tests times out

// tcpConnTable without end: each row asked after has a next one.
void EndlessTable(Exchange& e)
{
    e.answer.clear();
    e.errorStatus = e.errorIndex = 0;
    for (const Oid& asked : e.names) {
        Oid name = asked;
        for (long r = 0; r < std::max(1L, e.maxRepetitions); ++r) {
            if (name.size() != 20 || name[9] != 1)
                name = {1, 3, 6, 1, 2, 1, 6, 13, 1, 1, 10, 1, 1, 1, 1, 10, 1, 1, 9, 0};
            if (++name.back() > 65535) {
                name.back() = 1;
                ++name[14];
            }
            e.answer.push_back({name, Integer(5)});
        }
    }
}

// Answers the first `answered` requests, then none.
FakeAgent::Cut SilentAfter(int answered)
{
    return [n = 0, answered](const std::string& packet) mutable { return ++n <= answered ? packet : std::string(); };
}

kv::SnmpTarget Target(uint16_t port, int deadlineMs)
{
    kv::SnmpTarget t;
    t.host = "127.0.0.1";
    t.port = port;
    t.community = "right-community";
    t.timeoutMs = kLongTimeoutMs;
    t.retries = 0;
    t.deadlineMs = deadlineMs;
    return t;
}

// A folder with a community file and settings whose [Remote] section has extra
// (one "Key=value" a line); removed with the object.
class Files {
public:
    explicit Files(const std::string& remote)
    {
        char dir[] = "/tmp/kvreadingend.XXXXXX";
        m_dir = ::mkdtemp(dir) ? dir : "";
        std::filesystem::create_directories(m_dir + "/config/Kelvory");
        std::ofstream(m_dir + "/config/Kelvory/Portlume.conf")
            << "[Remote]\nTimeoutMs=" << kLongTimeoutMs << "\nRetries=0\n"
            << remote;
        std::ofstream(Community()) << "right-community\n";
        ::chmod(Community().c_str(), 0600);
        std::ofstream(Keys()) << "auth-passphrase\npriv-passphrase\n";
        ::chmod(Keys().c_str(), 0600);
    }
    ~Files() { std::filesystem::remove_all(m_dir); }
    std::string Community() const { return m_dir + "/community"; }
    std::string Keys() const { return m_dir + "/keys"; }
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }
    // portlume with these settings, its errors to the file "err".
    std::vector<std::string> Portlume(const std::string& options) const
    {
        return {"/bin/sh", "-c",
                "exec env XDG_CONFIG_HOME=" + m_dir + "/config " + BuiltProgram("portlume") + " --numeric " + options +
                    " >" + Path("out") + " 2>" + Path("err")};
    }

private:
    std::string m_dir;
};

} // namespace

TEST(RemoteReadingEnd, AReadingThatRunsPastItsDeadlineEndsThereAndSaysSo)
{
    FakeAgent agent;
    agent.SetRewrite(EndlessTable);
    kv::SnmpTableSource source(Target(agent.Port(), 1000));
    EXPECT_FALSE(source.Fetch(true, true));
    EXPECT_NE(source.Error().find("127.0.0.1:" + std::to_string(agent.Port()) +
                                  ": tcpConnTable: the reading did not end within its deadline of 1 s"),
              std::string::npos)
        << source.Error();
    EXPECT_GT(source.Requests(), 1); // answered all along: the deadline, not a timeout

    // The deadline is the setting's, through the command line too.
    Files files("DeadlineSec=1\n");
    Child once(files.Portlume("--once -4 --community-file " + files.Community() +
                              " --host 127.0.0.1:" + std::to_string(agent.Port())));
    EXPECT_EQ(once.Wait(20000), 1) << ReadFile(files.Path("err"));
    EXPECT_NE(ReadFile(files.Path("err")).find("the reading did not end within its deadline of 1 s"), std::string::npos)
        << ReadFile(files.Path("err"));
}

TEST(RemoteReadingEnd, AV3SessionThatCannotOpenEndsOnCancelAndAtTheDeadline)
{
    FakeAgent agent; // never answers v3
    kv::SnmpTarget target = Target(agent.Port(), 60000);
    target.version = kv::SnmpTarget::Version::V3;
    target.user = "ops";
    target.authPassphrase = "auth-passphrase";
    kv::SnmpTableSource cancelled(target);
    bool ok = true;
    std::thread reading([&] { ok = cancelled.Fetch(true, true); });
    ASSERT_TRUE(WaitUntil([&] { return agent.Packets() >= 1; })); // the engine asked for
    cancelled.Cancel();
    reading.join(); // without the stop, after kLongTimeoutMs
    EXPECT_FALSE(ok);
    EXPECT_NE(cancelled.Error().find("the reading was stopped"), std::string::npos) << cancelled.Error();

    // The next reading waits for the opening left behind, within its own deadline.
    target.deadlineMs = 1000;
    kv::SnmpTableSource source(target);
    EXPECT_FALSE(source.Fetch(true, true));
    EXPECT_NE(source.Error().find(": the reading did not end within its deadline of 1 s"), std::string::npos)
        << source.Error();
}

TEST(RemoteReadingEnd, CancelEndsARequestUnderWayAtOnce)
{
    FakeAgent agent;
    agent.AddTcpRow(2, "0.0.0.0", 22, "0.0.0.0", 0);
    agent.SetCut(SilentAfter(0));
    kv::SnmpTableSource source(Target(agent.Port(), 60000));
    bool ok = true;
    std::thread reading([&] { ok = source.Fetch(true, true); });
    ASSERT_TRUE(WaitUntil([&] { return agent.Requests() >= 1; }));
    source.Cancel();
    reading.join(); // without the stop, after kLongTimeoutMs
    EXPECT_FALSE(ok);
    EXPECT_NE(source.Error().find("the reading was stopped"), std::string::npos) << source.Error();
}

TEST(RemoteReadingEnd, EachStopSignalEndsOnceAndWatchDuringAReading)
{
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        for (const bool v3 : {false, true}) {
            // --once waiting for its first answer; with v3, for the agent's engine,
            // which the session asks for as it opens (this agent never answers v3).
            SCOPED_TRACE(v3 ? "v3" : "v2c");
            FakeAgent agent;
            agent.AddTcpRow(2, "0.0.0.0", 22, "0.0.0.0", 0);
            agent.SetCut(SilentAfter(0));
            Files files("");
            Child once(files.Portlume(
                "--once --host 127.0.0.1:" + std::to_string(agent.Port()) +
                (v3 ? " --user ops --auth-file " + files.Keys() : " --community-file " + files.Community())));
            ASSERT_TRUE(WaitUntil([&] { return agent.Packets() >= 1; }));
            once.Signal(sig);
            EXPECT_EQ(once.Wait(10000), 1) << ReadFile(files.Path("err"));
            EXPECT_NE(ReadFile(files.Path("err")).find("the reading was stopped"), std::string::npos)
                << ReadFile(files.Path("err"));
        }
        {
            // --watch in its second reading: the first (one request per IPv4
            // table) was answered, the second waits.
            FakeAgent agent;
            agent.AddTcpRow(2, "0.0.0.0", 22, "0.0.0.0", 0);
            agent.AddUdpRow("0.0.0.0", 53);
            agent.SetCut(SilentAfter(2));
            Files files("");
            const std::string log = files.Path("watch.log");
            Child watch(files.Portlume("--watch -4 --interval 1 --log " + log + " --community-file " +
                                       files.Community() + " --host 127.0.0.1:" + std::to_string(agent.Port())));
            ASSERT_TRUE(WaitUntil([&] { return agent.Requests() >= 3; }, 20000)) << ReadFile(files.Path("err"));
            watch.Signal(sig);
            EXPECT_EQ(watch.Wait(10000), 0) << ReadFile(files.Path("err")); // a stop is no failed reading
            EXPECT_EQ(ReadFile(files.Path("err")).find("stale"), std::string::npos) << ReadFile(files.Path("err"));
            const std::vector<std::string> messages = LogMessages(log);
            ASSERT_FALSE(messages.empty());
            EXPECT_EQ(messages.back(), "= Log end");
        }
    }
}
