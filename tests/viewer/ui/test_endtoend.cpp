// The real window on the real agent module inside a network namespace made by the
// test, with connections opened and closed by the test between timer cycles.
#include "tests/viewer/ui/framefixture.h"
#include "viewer/engine/conncolumns.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Moves the calling thread (the window thread, which reads the tables) into a
// namespace and back out when it goes.
class InNamespace {
public:
    explicit InNamespace(const std::string& name)
    {
        // The home namespace is opened before the switch. After setns the same path would name the
        // new namespace, and the destructor would have no way back.
        m_home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        // The tests run left to right, so setns is tried only with both descriptors open.
        // Membership does not depend on the target descriptor, which is why it can be closed
        // straight afterwards; m_home has to stay open until the return.
        m_entered = m_home >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0)
            close(target);
    }
    ~InNamespace()
    {
        if (m_entered && setns(m_home, CLONE_NEWNET) != 0)
            std::abort(); // never run the rest of the suite in the wrong namespace
        if (m_home >= 0)
            close(m_home);
    }
    bool Entered() const { return m_entered; }

private:
    int m_home = -1;
    bool m_entered = false;
};

sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// Gives the port in host order. It is how the test learns a port the kernel chose, either after a
// bind to port 0 or for the client end of a connect. If getsockname fails, the zeroed address
// makes the result 0.
uint16_t PortOf(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

struct Connection {
    int client = -1;
    int server = -1;
    // Reset leaves this value alone, because the expected rows and log lines of a closed
    // connection are still built from it.
    uint16_t clientPort = 0;
    // Closes both ends with a reset, so neither lingers in TIME_WAIT.
    void Reset()
    {
        // Linger switched on with a time of zero makes close drop the connection at once instead
        // of going through the FIN exchange. A TIME_WAIT row left behind would break the exact row
        // lists the test compares.
        linger l{1, 0};
        setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(client);
        setsockopt(server, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(server);
        client = server = -1;
    }
};

// One thread can play both ends: on loopback the blocking connect completes as soon as the
// connection is in the listener's backlog, and accept4 then takes it from there. The checks are
// EXPECT because ASSERT cannot be used in a function that returns a value.
Connection Connect(int listener, uint16_t port)
{
    Connection c;
    c.client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = Loopback(port);
    EXPECT_EQ(connect(c.client, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    c.server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(c.server, 0);
    c.clientPort = PortOf(c.client);
    return c;
}

// Takes a copy and sorts it, for comparisons where the order of the kernel's tables must not
// matter. Duplicates are kept, so a row listed twice still fails.
std::vector<std::string> Sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

class EndToEnd : public kvtest::FrameFixture {};

TEST_F(EndToEnd, RealAgentShowsAndMarksTheNamespaceConnections)
{
    KV_REQUIRE_ROOT();
    kvtest::NetNamespace ns("plui");
    InNamespace inside(ns.Name());
    ASSERT_TRUE(inside.Entered()) << "setns into " << ns.Name() << " failed";

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = Loopback(0);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    const uint16_t port = PortOf(listener);
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in udpAddr = Loopback(0);
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&udpAddr), sizeof udpAddr), 0);
    const uint16_t udpPort = PortOf(udp);
    Connection first = Connect(listener, port);

    auto est = [&](uint16_t from, uint16_t to, const char* state) {
        return "TCP 127.0.0.1:" + std::to_string(from) + " 127.0.0.1:" + std::to_string(to) + " " + state;
    };
    const std::string L = "TCP 127.0.0.1:" + std::to_string(port) + " 0.0.0.0:0 LISTEN";
    const std::string U = "UDP 127.0.0.1:" + std::to_string(udpPort);

    // The real agent module (next to the test program) and no name service traffic.
    store->WriteInt("Option", "Continue", 1);
    store->WriteInt("Option", "Log", 1);
    store->WriteInt("Option", "SecDel", 10);
    kv::ViewerEnv env;
    env.clock = &clock;
    env.lookup = &lookups;
    store->Sync();
    session = std::make_unique<kv::ConnSession>(env);
    frame = std::make_unique<kv::CViewerFrame>(*session, *store);
    ASSERT_TRUE(frame->Create());
    frame->show();
    Idle();

    EXPECT_EQ(Sorted(Rows()), Sorted({"0 " + L, "0 " + est(first.clientPort, port, "ESTABLISHED"),
                                      "0 " + est(port, first.clientPort, "ESTABLISHED"), "0 " + U}));

    first.Reset();
    Connection second = Connect(listener, port);
    TimerCycle(5);
    EXPECT_EQ(Sorted(Rows()), Sorted({"0 " + L, "3 " + est(first.clientPort, port, "ESTABLISHED"),
                                      "3 " + est(port, first.clientPort, "ESTABLISHED"), "0 " + U,
                                      "1 " + est(second.clientPort, port, "ESTABLISHED"),
                                      "1 " + est(port, second.clientPort, "ESTABLISHED")}));
    TimerCycle(11);
    EXPECT_EQ(Sorted(Rows()), Sorted({"0 " + L, "0 " + U, "1 " + est(second.clientPort, port, "ESTABLISHED"),
                                      "1 " + est(port, second.clientPort, "ESTABLISHED")}));

    frame->close();
    frame.reset();
    const auto log = kvtest::LogMessages(LogPath());
    std::vector<std::string> changes;
    for (const std::string& line : log)
        if (line[0] == '+' || line[0] == '-')
            changes.push_back(line);
    EXPECT_EQ(Sorted(changes), Sorted({"- " + est(first.clientPort, port, "ESTABLISHED"),
                                       "- " + est(port, first.clientPort, "ESTABLISHED"),
                                       "+ " + est(second.clientPort, port, "ESTABLISHED"),
                                       "+ " + est(port, second.clientPort, "ESTABLISHED")}));
    EXPECT_EQ(log.back(), "= Log end");
    second.Reset();
    close(udp);
    close(listener);
}

// A connection made and reset by its own side (its client, never bound) between
// two readings: the kernel tells the client's end without the peer port and local
// address, and the window logs and shows it with the port as "*", the server's
// end as it was; no reading runs meanwhile.
TEST_F(EndToEnd, AConnectionResetByItsOwnSideIsLoggedAndShownWithThePeerPortAsAStar)
{
    KV_REQUIRE_ROOT();
    kvtest::NetNamespace ns("plreset");
    InNamespace inside(ns.Name());
    ASSERT_TRUE(inside.Entered()) << "setns into " << ns.Name() << " failed";
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = Loopback(0);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    const uint16_t port = PortOf(listener);

    store->WriteInt("Option", "Log", 1);
    store->WriteInt("Option", "SecDel", 10);
    kv::ViewerEnv env;
    env.clock = &clock;
    env.lookup = &lookups;
    store->Sync();
    session = std::make_unique<kv::ConnSession>(env);
    frame = std::make_unique<kv::CViewerFrame>(*session, *store);
    ASSERT_TRUE(frame->Create());
    frame->show();
    Idle();
    const std::string L = "TCP 127.0.0.1:" + std::to_string(port) + " 0.0.0.0:0 LISTEN";
    ASSERT_EQ(Rows(), std::vector<std::string>{"0 " + L});

    Connection c = Connect(listener, port);
    linger l{1, 0};
    setsockopt(c.client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(c.client);
    close(c.server);
    const std::string client = "TCP 0.0.0.0:" + std::to_string(c.clientPort) + " 127.0.0.1:* CLOSED";
    const std::string server =
        "TCP 127.0.0.1:" + std::to_string(port) + " 127.0.0.1:" + std::to_string(c.clientPort) + " CLOSED";
    const std::vector<std::string> shown = Sorted({"0 " + L, "3 " + client, "3 " + server});
    // The ended rows are shown together shortly after they are told.
    ASSERT_TRUE(kvtest::PumpEventsUntil([&] { return View().Model().rowCount() == 3; }));
    ASSERT_EQ(Sorted(Rows()), shown);
    for (int r = 0; r < View().Model().rowCount(); ++r) {
        const kv::CConnItem* item = View().Model().Record(r);
        if (item->GetLogText() == client) {
            EXPECT_EQ(kv::CellText(Options().Resolve, *item, kv::COL_REMOTE_PORT), "*");
        }
    }

    frame->close();
    frame.reset();
    std::vector<std::string> changes;
    for (const std::string& line : kvtest::LogMessages(LogPath()))
        if (line[0] == '+' || line[0] == '-')
            changes.push_back(line);
    EXPECT_EQ(Sorted(changes), Sorted({"+ " + client, "- " + client, "+ " + server, "- " + server}));
    close(listener);
}

} // namespace

namespace {

// The program itself: started in a namespace with a log, ended by a signal as a
// session end (SIGTERM), Ctrl+C (SIGINT) or a closed terminal (SIGHUP) would; each
// time the log gets its end line and the settings are written.
TEST(Program, TerminateClosesTheWindowTheNormalWay)
{
    KV_REQUIRE_ROOT();
    kvtest::NetNamespace ns("plpr");
    ns.WriteEtcFile("hosts", "127.0.0.1 localhost\n");
    ns.WriteEtcFile("resolv.conf", "nameserver 127.0.0.1\n");
    const std::string program = kvtest::BuiltProgram("portlume");
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const std::string config = dir.filePath("config").toStdString();
        const std::string log = dir.filePath("log.txt").toStdString();
        std::filesystem::create_directories(config + "/Kelvory");
        std::ofstream(config + "/Kelvory/Portlume.conf") << "[Option]\nLog=1\nLogFile=" << log << "\nTCP=5\n";

        // This test is about the close sequence, not leaks.
        kvtest::Child portlume({"/usr/bin/env", "XDG_CONFIG_HOME=" + config, "QT_QPA_PLATFORM=offscreen",
                                "ASAN_OPTIONS=detect_leaks=0", "ip", "netns", "exec", ns.Name(), program});
        ASSERT_TRUE(portlume.Started());
        EXPECT_TRUE(kvtest::WaitForFile(
            log, [&] { return kvtest::LogHas(log, "= Log start"); }, 20000))
            << "portlume did not open its log";
        portlume.Signal(signal);
        EXPECT_EQ(portlume.Wait(20000), 0);
        const auto messages = kvtest::LogMessages(log);
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.front(), "= Log start");
        EXPECT_EQ(messages.back(), "= Log end");
        const std::string conf = kvtest::ReadFile(config + "/Kelvory/Portlume.conf");
        for (const char* line : {"TCP=1", "Log=1", "SecTimer=5", "Continue=0", "ProgPingParm=-p"})
            EXPECT_NE(conf.find(line), std::string::npos) << line << " missing in\n" << conf;
        EXPECT_NE(conf.find("Frame="), std::string::npos) << conf;
    }
}

} // namespace
