// portlume --once and --watch end to end, inside a namespace the test made: the
// listing is what ss lists there, and the change log of a watch holds a line for
// every connection opened, changed and closed between its cycles.
#include "tests/support/helpers.h"
#include "tests/support/netnsenter.h"
#include "tests/support/ssrows.h"
#include "tests/support/testmain.h"
#include "tests/support/viewer/logmessages.h"
#include "tests/support/waits.h"
#include "tests/viewer/loopsockets.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

using namespace kvtest;
using namespace kvtest::loop;

namespace {

void ResetAndClose(Sockets& s, int fd)
{
    linger l{1, 0}; // an abortive close: the connection is gone at once
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    CloseNow(s, fd);
}

std::string Tcp(uint16_t lp, uint16_t rp, const char* state)
{
    return "TCP 127.0.0.1:" + std::to_string(lp) + " 127.0.0.1:" + std::to_string(rp) + " " + state;
}

} // namespace

TEST(Headless, OnceListsWhatSsListsAndResolvesNames)
{
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvonce");
    ns.WriteEtcFile("hosts", "127.0.0.1 loopy.test\n");
    ns.WriteEtcFile("resolv.conf", "nameserver 127.0.0.1\n");
    EnterNamespace inside(ns.Name());
    ASSERT_TRUE(inside.Ok());

    Sockets s;
    const int l = Listener(s, "127.0.0.1", 5000);
    Listener(s, "0.0.0.0", 5001, true);
    Listener(s, "0.0.0.0", 5001, true);
    auto [c1, a1, p1] = Connect(s, l, 5000);
    auto [c2, a2, p2] = Connect(s, l, 5000);
    CloseNow(s, c2); // FIN_WAIT2 and CLOSE_WAIT
    Udp(s, "127.0.0.1", 6000);
    Udp(s, "0.0.0.0", 6001);
    (void)c1;
    (void)a1;
    (void)a2;
    // The half-closed pair settles in its two states on loopback.
    ASSERT_TRUE(WaitUntil([&] {
        const std::set<std::string> rows = SsRows(ns);
        return rows.count(Tcp(p2, 5000, "FIN_WAIT2")) && rows.count(Tcp(5000, p2, "CLOSE_WAIT"));
    })) << ns.RunOk("ss -tan4");

    const std::string portlume = BuiltProgram("portlume");
    const std::vector<std::string> numeric = Lines(ns.RunOk(portlume + " --once --numeric"));
    EXPECT_EQ(std::set<std::string>(numeric.begin(), numeric.end()), SsRows(ns));
    EXPECT_EQ(numeric.size(), 8u); // 3 listeners (two share a port), 2 pairs, 2 UDP
    EXPECT_EQ(std::set<std::string>(numeric.begin(), numeric.end()).size(), numeric.size());

    const std::vector<std::string> toggled = Lines(ns.RunOk(portlume + " --once --numeric --no-listen --no-udp"));
    EXPECT_EQ(toggled, (std::vector<std::string>{Tcp(5000, p1, "ESTABLISHED"), Tcp(5000, p2, "CLOSE_WAIT"),
                                                 Tcp(p1, 5000, "ESTABLISHED"), Tcp(p2, 5000, "FIN_WAIT2")}));

    // Names: the namespace's hosts file for addresses, the service database for
    // ports, "*" for zero ones.
    auto service = [](uint16_t port) {
        servent* e = getservbyport(htons(port), nullptr);
        return e ? std::string(e->s_name) : std::to_string(port);
    };
    const std::vector<std::string> named = Lines(ns.RunOk(portlume + " --once --no-tcp"));
    EXPECT_EQ(named, (std::vector<std::string>{"UDP *:" + service(6001), "UDP loopy.test:" + service(6000)}));
    const std::vector<std::string> listeners = Lines(ns.RunOk(portlume + " --once --no-udp"));
    ASSERT_FALSE(listeners.empty());
    EXPECT_EQ(listeners[0], "TCP *:" + service(5001) + " *:* LISTEN");
    EXPECT_EQ(listeners[1], "TCP loopy.test:" + service(5000) + " *:* LISTEN");
}

// Service names pass the host-name check: an entry that is not a plain name (a
// terminal escape, an endless name, punctuation) shows the port number instead.
TEST(Headless, OnceShowsOnlyPlainServiceNames)
{
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvserv");
    // ip netns exec puts this file over /etc/services for the commands it runs.
    ns.WriteEtcFile("services", "plain-svc 7001/udp\n"
                                "\x1b]0;owned\x07 7002/udp\n" +
                                    std::string(900, 'a') +
                                    " 7003/udp\n"
                                    "semi;colon 7004/udp\n"
                                    "x_11.alt 7005/udp\n");
    EnterNamespace inside(ns.Name());
    ASSERT_TRUE(inside.Ok());
    Sockets s;
    for (uint16_t port = 7001; port <= 7005; ++port)
        Udp(s, "0.0.0.0", port);
    const std::vector<std::string> lines = Lines(ns.RunOk(BuiltProgram("portlume") + " --once --no-tcp"));
    EXPECT_EQ(lines, (std::vector<std::string>{"UDP *:plain-svc", "UDP *:7002", "UDP *:7003", "UDP *:7004",
                                               "UDP *:x_11.alt"}));
}

TEST(Headless, BadCommandLinesAreRefused)
{
    const std::string portlume = BuiltProgram("portlume");
    for (const char* args : {"--once --watch", "--watch --interval 0", "--watch --interval x", "--watch --cycles -1",
                             "--watch --log", "--once --cycles 3", "--once --frobnicate"}) {
        const CommandResult r = kvtest::Run(portlume + " " + args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_NE(r.output.find("Try 'portlume --help'"), std::string::npos) << args;
    }
    // Help is answered on the terminal wherever it stands, without a display.
    for (const char* args : {"--help", "-h", "--watch --interval x --help"}) {
        const CommandResult help =
            kvtest::Run("env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb " + portlume + " " + args);
        EXPECT_EQ(help.status, 0) << args << ": " << help.output;
        EXPECT_NE(help.output.find("usage: portlume --once"), std::string::npos) << args;
        EXPECT_NE(help.output.find("portlume --watch"), std::string::npos) << args;
    }
    const CommandResult r =
        kvtest::Run(portlume + " --watch --interval 1 --cycles 1 --numeric --log /nonexistent-dir/x.log");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("cannot open the log file"), std::string::npos) << r.output;
    // What the exporter and the events need is checked before the first reading.
    const std::string open = ::testing::TempDir() + "/" + UniqueName("openauth");
    std::ofstream(open) << "u:$y$j9T$kvtestsaltkvtestsalt$GoORlHBpwk1puZXkJ0qpyZGcdIiX11SP/Plh6EI94F.\n";
    ::chmod(open.c_str(), 0644);
    const struct {
        std::string args, said;
    } refused[] = {
        {"--exporter 127.0.0.1:99999", "portlume: --exporter needs [ADDR:]PORT with a port from 0 to 65535"},
        {"--exporter 192.0.2.1:0", "portlume: cannot listen on 192.0.2.1:0: Cannot assign requested address"},
        {"--exporter 0 --web-auth " + open, "is open to others (mode 0644); make it private with chmod 600"},
        {"--events /nonexistent-dir/e", "portlume: cannot open the events file /nonexistent-dir/e: No such file"},
    };
    for (const auto& k : refused) {
        const CommandResult run = kvtest::Run(portlume + " --watch --numeric --quiet --cycles 1 " + k.args);
        EXPECT_EQ(run.status, 1) << k.args << ": " << run.output;
        EXPECT_NE(run.output.find(k.said), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("serving metrics"), std::string::npos) << run.output;
    }
    std::remove(open.c_str());
}

TEST(Headless, WatchLogsEveryBirthStateChangeAndEnd)
{
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvwatch");
    EnterNamespace inside(ns.Name());
    ASSERT_TRUE(inside.Ok());
    const std::string log = ::testing::TempDir() + "/" + UniqueName("watch") + ".log";

    Sockets s;
    const int l = Listener(s, "127.0.0.1", 5000);
    // Forked from this thread, the watch runs inside the namespace.
    Child watch({BuiltProgram("portlume"), "--watch", "--interval", "1", "--numeric", "--quiet", "--log", log});
    ASSERT_TRUE(watch.Started());
    const std::string listener = "  TCP 127.0.0.1:5000 0.0.0.0:0 LISTEN";
    ASSERT_TRUE(WaitForFile(log, [&] { return LogHas(log, listener); })) << ReadFile(log);

    // Born between two cycles: both ends get their "+" line.
    auto [c1, a1, p1] = Connect(s, l, 5000);
    ASSERT_TRUE(WaitForFile(log, [&] { return LogHas(log, "+ " + Tcp(p1, 5000, "ESTABLISHED")); })) << ReadFile(log);
    EXPECT_TRUE(LogHas(log, "+ " + Tcp(5000, p1, "ESTABLISHED")));

    // Closed from the client: its side changes state, the server's side ends.
    CloseNow(s, c1);
    CloseNow(s, a1);
    auto [c2, a2, p2] = Connect(s, l, 5000);
    ASSERT_TRUE(WaitForFile(log, [&] { return LogHas(log, "* " + Tcp(p1, 5000, "TIME_WAIT")); })) << ReadFile(log);
    ASSERT_TRUE(WaitForFile(log, [&] { return LogHas(log, "+ " + Tcp(p2, 5000, "ESTABLISHED")); })) << ReadFile(log);

    // Reset: both ends vanish at once.
    ResetAndClose(s, c2);
    CloseNow(s, a2);
    ASSERT_TRUE(WaitForFile(log, [&] { return LogHas(log, "- " + Tcp(p2, 5000, "ESTABLISHED")); })) << ReadFile(log);
    ASSERT_TRUE(WaitForFile(log, [&] { return LogHas(log, "- " + Tcp(5000, p1, "ESTABLISHED")); })) << ReadFile(log);

    watch.Signal(SIGTERM);
    EXPECT_EQ(watch.Wait(), 0);
    std::vector<std::string> messages = LogMessages(log);
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages.front(), "= Log start");
    EXPECT_EQ(messages.back(), "= Log end");
    // Exactly these events, each once, and nothing else.
    std::multiset<std::string> events(messages.begin() + 1, messages.end() - 1);
    const std::multiset<std::string> expected = {
        listener,
        "+ " + Tcp(p1, 5000, "ESTABLISHED"),
        "+ " + Tcp(5000, p1, "ESTABLISHED"),
        "* " + Tcp(p1, 5000, "TIME_WAIT"),
        "- " + Tcp(5000, p1, "ESTABLISHED"),
        "+ " + Tcp(p2, 5000, "ESTABLISHED"),
        "+ " + Tcp(5000, p2, "ESTABLISHED"),
        "- " + Tcp(p2, 5000, "ESTABLISHED"),
        "- " + Tcp(5000, p2, "ESTABLISHED"),
    };
    EXPECT_EQ(events, expected) << ReadFile(log);
    std::remove(log.c_str());
}

// A connection made and reset by its own side between two readings (a close with
// a zero linger time): the resetting end is told without the peer port it no
// longer knows, and without its local address unless that was bound; it gets its
// "+" and "-" lines with the port as "*", the other end its own lines, on
// standard output as in the log. No reading runs meanwhile: every line comes from
// the kernel's notifications.
TEST(Headless, WatchTellsAConnectionResetByItsOwnSideWithThePeerPortAsAStar)
{
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvreset");
    EnterNamespace inside(ns.Name());
    ASSERT_TRUE(inside.Ok());
    const std::string base = ::testing::TempDir() + "/" + UniqueName("reset");
    const std::string log = base + ".log", out = base + ".out";

    Sockets s;
    const int l = Listener(s, "127.0.0.1", 5000);
    Child watch({"/bin/sh", "-c",
                 "exec " + BuiltProgram("portlume") + " --watch --interval 3600 --numeric --log " + log + " >" + out});
    ASSERT_TRUE(watch.Started());
    const std::string listener = "  TCP 127.0.0.1:5000 0.0.0.0:0 LISTEN";
    ASSERT_TRUE(WaitForFile(log, [&] { return LogHas(log, listener); })) << ReadFile(log);

    // The client resets: its address was never bound, so the kernel clears it too.
    auto [c1, a1, p1] = Connect(s, l, 5000);
    ResetAndClose(s, c1);
    CloseNow(s, a1);
    // The server resets: its listener's bound address stays.
    auto [c2, a2, p2] = Connect(s, l, 5000);
    ResetAndClose(s, a2);
    CloseNow(s, c2);
    const std::string client = "TCP 0.0.0.0:" + std::to_string(p1) + " 127.0.0.1:* CLOSED";
    const std::string server = "TCP 127.0.0.1:5000 127.0.0.1:* CLOSED";
    const std::multiset<std::string> expected = {
        listener,
        "+ " + client,
        "- " + client,
        "+ " + Tcp(5000, p1, "CLOSED"),
        "- " + Tcp(5000, p1, "CLOSED"),
        "+ " + server,
        "- " + server,
        "+ " + Tcp(p2, 5000, "CLOSED"),
        "- " + Tcp(p2, 5000, "CLOSED"),
    };
    auto events = [](const std::vector<std::string>& messages) {
        std::multiset<std::string> e;
        for (const std::string& m : messages)
            if (m.rfind("= ", 0) != 0)
                e.insert(m);
        return e;
    };
    ASSERT_TRUE(WaitForFile(log, [&] { return events(LogMessages(log)).size() >= expected.size(); })) << ReadFile(log);
    ASSERT_TRUE(WaitForFile(out, [&] { return Lines(ReadFile(out)).size() >= expected.size(); })) << ReadFile(out);
    watch.Signal(SIGTERM);
    EXPECT_EQ(watch.Wait(), 0);
    EXPECT_EQ(events(LogMessages(log)), expected) << ReadFile(log);
    std::multiset<std::string> printed;
    for (const std::string& line : Lines(ReadFile(out)))
        printed.insert(LogMessage(line));
    EXPECT_EQ(printed, expected) << ReadFile(out);
    std::remove(log.c_str());
    std::remove(out.c_str());
}

// --cycles K: the first fill, then K readings an interval apart, then the end. A
// socket opened after the fill is seen by the first reading and one opened after
// that by the second; the watch then ends by itself. Fewer readings miss the second
// socket, more never end, readings without the interval between them are over
// before the first socket opens. The log is appended to, never truncated.
TEST(Headless, WatchEndsAfterItsCyclesAndAppendsToTheLog)
{
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvwatch");
    EnterNamespace inside(ns.Name());
    ASSERT_TRUE(inside.Ok());
    const std::string log = ::testing::TempDir() + "/" + UniqueName("cycles") + ".log";
    {
        std::ofstream old(log);
        old << "kept\n";
    }
    Sockets s;
    Udp(s, "127.0.0.1", 6001);
    // Forked from this thread, the watch runs inside the namespace.
    Child watch({BuiltProgram("portlume"), "--watch", "--interval", "2", "--cycles", "2", "--numeric", "--quiet",
                 "--log", log});
    ASSERT_TRUE(watch.Started());
    ASSERT_TRUE(WaitForFile(log, [&] { return LogHas(log, "  UDP 127.0.0.1:6001"); })) << ReadFile(log);
    Udp(s, "127.0.0.1", 6002);
    ASSERT_TRUE(WaitForFile(log, [&] { return LogHas(log, "+ UDP 127.0.0.1:6002"); })) << ReadFile(log);
    Udp(s, "127.0.0.1", 6003);
    EXPECT_EQ(watch.Wait(20000), 0);
    const std::vector<std::string> lines = Lines(ReadFile(log));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "kept");
    std::vector<std::string> messages;
    for (size_t i = 1; i < lines.size(); ++i)
        messages.push_back(LogMessage(lines[i]));
    EXPECT_EQ(messages, (std::vector<std::string>{"= Log start", "  UDP 127.0.0.1:6001", "+ UDP 127.0.0.1:6002",
                                                  "+ UDP 127.0.0.1:6003", "= Log end"}))
        << ReadFile(log);
    std::remove(log.c_str());
}

// Stopped by a session end, Ctrl+C or its terminal closing: the watch ends normally
// and the log gets its end line.
TEST(Headless, WatchEndsOnEachStopSignalWithTheLogsEndLine)
{
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvstop");
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        const std::string log = ::testing::TempDir() + "/" + UniqueName("stop") + ".log";
        Child watch({"/bin/sh", "-c",
                     "exec ip netns exec " + ns.Name() + " " + BuiltProgram("portlume") +
                         " --watch --interval 1 --numeric --quiet --log " + log});
        ASSERT_TRUE(watch.Started());
        ASSERT_TRUE(WaitForFile(log, [&] { return LogHas(log, "= Log start"); })) << ReadFile(log);
        watch.Signal(signal);
        EXPECT_EQ(watch.Wait(), 0);
        const std::vector<std::string> messages = LogMessages(log);
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), "= Log end");
        std::remove(log.c_str());
    }
}

// A disk that fills: the log keeps whole lines only (the line cut short is taken
// off again); a log named with --log ends the watch, the stored log of the
// window's setting is let go with a word and the watch goes on.
TEST(Headless, WatchEndsWithAnErrorWhenTheLogCannotBeWritten)
{
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvfull");
    EnterNamespace inside(ns.Name());
    ASSERT_TRUE(inside.Ok());
    Sockets s;
    for (uint16_t i = 0; i < 150; ++i) // a first fill of about 9 KB of log lines
        Listener(s, "127.0.0.1", uint16_t(6000 + i));
    char dir[] = "/tmp/kvfullXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    char config[] = "/tmp/kvfullcfgXXXXXX";
    ASSERT_NE(mkdtemp(config), nullptr);
    std::filesystem::create_directories(std::string(config) + "/Kelvory");
    const std::string log = std::string(dir) + "/log.txt", kept = std::string(config) + "/kept.txt";
    std::ofstream(std::string(config) + "/Kelvory/Portlume.conf") << "[Option]\nLog=1\nLogFile=" << log << "\n";
    struct Case {
        const char* name;
        const char* options;
        int status;
        std::string said;
    } cases[] = {
        {"named with --log", " --log ", 1,
         "writing the log file " + log + " failed: No space left on device; the watch ends"},
        {"the stored log", "", 0,
         "writing the log file " + log + " failed: No space left on device; the watch goes on without it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(kept.c_str());
        // A 4 KB file system of its own, in a mount namespace of the command's own;
        // what the log holds is copied out before it goes.
        const CommandResult r = kvtest::Run(
            "env XDG_CONFIG_HOME=" + std::string(config) + " unshare -m sh -c 'mount -t tmpfs -o size=4k kvfull " +
            dir + " && " + BuiltProgram("portlume") + " --watch --interval 1 --cycles 2 --numeric --quiet" +
            (*c.options ? c.options + log : std::string()) + "; s=$?; cp " + log + " " + kept + "; exit $s'");
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.said), std::string::npos) << r.output;
        const std::string text = ReadFile(kept);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n') << "a line cut short was left";
        const std::vector<std::string> messages = LogMessages(kept);
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.front(), "= Log start");
        for (size_t i = 1; i < messages.size(); ++i)
            EXPECT_TRUE(messages[i].rfind("  TCP 127.0.0.1:", 0) == 0 || messages[i] == "= Log end") << messages[i];
    }
    rmdir(dir);
    std::filesystem::remove_all(config);
}

namespace {

// Runs a command to its end, killed after limitMs: its exit status (-2: killed on
// time, -1: ended by a signal) and the processor time it used.
struct Spent {
    int status;
    double cpuSeconds;
};
Spent RunMeasured(const std::vector<std::string>& args, int limitMs)
{
    Child child(args);
    const int status = child.Wait(limitMs);
    return Spent{status, child.CpuSeconds()};
}

std::string WithConfig(const std::string& dir, const std::string& conf)
{
    std::ofstream(dir + "/Kelvory/Portlume.conf") << conf;
    return "env XDG_CONFIG_HOME=" + dir + " timeout 20 " + BuiltProgram("portlume") + " ";
}

QJsonObject ParseObject(const std::string& text)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
    EXPECT_TRUE(doc.isObject()) << text;
    return doc.object();
}

} // namespace

// Between readings, and while names are awaited, the program sleeps: its processor
// time stays well under the time its own timers make it wait (three intervals of a
// second; a name wait of five seconds), which a loop that spins would use up.
TEST(Headless, WatchAndNameWaitSleepInsteadOfSpinning)
{
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvidle");
    const std::string log = ::testing::TempDir() + "/" + UniqueName("idle") + ".log";
    const Spent watch = RunMeasured({"/usr/sbin/ip", "netns", "exec", ns.Name(), BuiltProgram("portlume"), "--watch",
                                     "--interval", "1", "--cycles", "3", "--numeric", "--log", log},
                                    30000);
    ASSERT_EQ(watch.status, 0);
    EXPECT_LT(watch.cpuSeconds, 1.5) << watch.cpuSeconds << " s of processor time over three idle intervals";
    std::remove(log.c_str());

    // A name server that takes every query and never answers: the name wait runs to
    // its deadline, asleep, and the listing shows the numbers.
    NetNamespace silent("kvsilent");
    silent.WriteEtcFile("hosts", "");
    silent.WriteEtcFile("resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
    EnterNamespace inside(silent.Name());
    ASSERT_TRUE(inside.Ok());
    Sockets s;
    Udp(s, "127.0.0.1", 53);
    Listener(s, "127.0.0.2", 5000);
    const Spent once = RunMeasured(
        {"/usr/sbin/ip", "netns", "exec", silent.Name(), BuiltProgram("portlume"), "--once", "--no-udp"}, 30000);
    ASSERT_EQ(once.status, 0) << "the name wait did not end at its deadline";
    EXPECT_LT(once.cpuSeconds, 2.5) << once.cpuSeconds << " s of processor time over a five-second name wait";
}

// What a watch shows comes from its own flags, never from the window's stored
// toggles; its change lines go to standard output, and a log file is written only
// when asked for (--log) or when the stored Log setting is on.
TEST(Headless, WatchPrintsChangesAndWritesTheLogOnlyWhenAsked)
{
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvwout");
    EnterNamespace inside(ns.Name());
    ASSERT_TRUE(inside.Ok());
    Sockets s;
    Listener(s, "127.0.0.1", 5000);
    Udp(s, "127.0.0.1", 6000);
    const std::string dir = ::testing::TempDir() + "/" + UniqueName("wcfg");
    ASSERT_EQ(kvtest::Run("mkdir -p " + dir + "/Kelvory").status, 0);
    const std::string stored = dir + "/stored.log";
    const std::string toggledOff = "[Option]\nTCP=0\nUDP=0\nListen=0\nLogFile=" + stored + "\n";
    const std::string tcpLine = "  TCP 127.0.0.1:5000 0.0.0.0:0 LISTEN";
    const std::string udpLine = "  UDP 127.0.0.1:6000";

    // The first fill only (no further cycles): each row with a blank mark, after
    // the time stamp.
    const std::vector<std::string> lines =
        Lines(ns.RunOk(WithConfig(dir, toggledOff + "Log=0\n") + "--watch --cycles 0 --numeric"));
    ASSERT_EQ(lines.size(), 2u);
    std::set<std::string> rows;
    for (const std::string& l : lines) {
        const size_t row = std::min(l.find(" TCP "), l.find(" UDP "));
        ASSERT_NE(row, std::string::npos) << l;
        rows.insert(l.substr(row - 1));
    }
    EXPECT_EQ(rows, (std::set<std::string>{tcpLine, udpLine}));
    EXPECT_NE(access(stored.c_str(), F_OK), 0) << "no log was asked for";

    EXPECT_EQ(ns.RunOk(WithConfig(dir, toggledOff + "Log=0\n") + "--watch --cycles 0 --numeric --no-udp --quiet"), "");
    EXPECT_NE(access(stored.c_str(), F_OK), 0);

    // The stored Log setting on: the stored log file.
    ns.RunOk(WithConfig(dir, toggledOff + "Log=1\n") + "--watch --cycles 0 --numeric --quiet");
    EXPECT_EQ(LogMessages(stored), (std::vector<std::string>{"= Log start", tcpLine, udpLine, "= Log end"}));

    // "--log -": the log itself on standard output, instead of the change lines.
    const std::string logged =
        ns.RunOk(WithConfig(dir, toggledOff + "Log=0\n") + "--watch --cycles 0 --numeric --no-udp --log -");
    const std::vector<std::string> logLines = Lines(logged);
    ASSERT_EQ(logLines.size(), 3u) << logged;
    EXPECT_NE(logLines[0].find(" = Log start"), std::string::npos);
    EXPECT_NE(logLines[1].find(tcpLine), std::string::npos);
    EXPECT_NE(logLines[2].find(" = Log end"), std::string::npos);

    // JSON Lines: one object per change, the time in ISO 8601 with milliseconds.
    const std::vector<std::string> json =
        Lines(ns.RunOk(WithConfig(dir, toggledOff + "Log=0\n") + "--watch --cycles 0 --numeric --json --no-listen"));
    ASSERT_EQ(json.size(), 1u);
    const QJsonObject change = ParseObject(json[0]);
    EXPECT_EQ(change["change"].toString(), "present");
    EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(Z|[+-]\\d\\d:\\d\\d)$")
                    .match(change["time"].toString())
                    .hasMatch())
        << json[0];
    EXPECT_EQ(change["protocol"].toString(), "udp");
    EXPECT_EQ(change["local"].toObject()["address"].toString(), "127.0.0.1");
    EXPECT_EQ(change["local"].toObject()["port"].toInt(), 6000);
    EXPECT_FALSE(change.contains("remote"));
    kvtest::Run("rm -rf " + dir);
}

TEST(Headless, OnceAsJsonHoldsAddressesAndNamesApart)
{
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvjson");
    ns.WriteEtcFile("hosts", "127.0.0.1 loopy.test\n");
    ns.WriteEtcFile("resolv.conf", "nameserver 127.0.0.1\n");
    EnterNamespace inside(ns.Name());
    ASSERT_TRUE(inside.Ok());
    Sockets s;
    const int l = Listener(s, "127.0.0.1", 5000);
    auto [c, a, port] = Connect(s, l, 5000);
    (void)c;
    (void)a;

    const QJsonObject doc = ParseObject(ns.RunOk(BuiltProgram("portlume") + " --once --json --no-listen"));
    EXPECT_EQ(doc["schema"].toInt(), 1);
    EXPECT_EQ(doc["program"].toString(), "portlume");
    EXPECT_FALSE(doc["start"].toString().isEmpty());
    EXPECT_EQ(
        doc["settings"].toObject(),
        (QJsonObject{
            {"tcp", true}, {"udp", true}, {"listen", false}, {"numeric", false}, {"ipv4", true}, {"ipv6", true}}));
    const QJsonArray rows = doc["rows"].toArray();
    ASSERT_EQ(rows.size(), 2);
    std::set<int> localPorts;
    for (const QJsonValue& v : rows) {
        const QJsonObject row = v.toObject();
        EXPECT_EQ(row["protocol"].toString(), "tcp");
        EXPECT_EQ(row["family"].toString(), "ipv4");
        EXPECT_EQ(row["state"].toString(), "ESTABLISHED");
        for (const char* end : {"local", "remote"}) {
            const QJsonObject e = row[end].toObject();
            EXPECT_EQ(e["address"].toString(), "127.0.0.1");
            EXPECT_EQ(e["name"].toString(), "loopy.test");
        }
        localPorts.insert(row["local"].toObject()["port"].toInt());
    }
    EXPECT_EQ(localPorts, (std::set<int>{5000, port}));

    const QJsonObject numeric =
        ParseObject(ns.RunOk(BuiltProgram("portlume") + " --once --json --numeric --no-listen"));
    for (const QJsonValue& v : numeric["rows"].toArray())
        EXPECT_TRUE(v.toObject()["local"].toObject()["name"].isNull());
}

// Every reading of a watch, not only its first fill, prints its change lines on
// standard output as the log gets them: the log's own lines, or with --json the same
// changes as JSON Lines.
TEST(Headless, WatchPrintsEveryReadingsChangesAsTheLogGetsThem)
{
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvwprint");
    EnterNamespace inside(ns.Name());
    ASSERT_TRUE(inside.Ok());
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "text");
        const std::string base = ::testing::TempDir() + "/" + UniqueName("wprint");
        const std::string log = base + ".log", out = base + ".out";
        const uint16_t port = json ? 5001 : 5000;
        Sockets s;
        const int l = Listener(s, "127.0.0.1", port);
        Child watch({"/bin/sh", "-c",
                     "exec " + BuiltProgram("portlume") + " --watch --interval 1 --numeric --log " + log +
                         (json ? " --json" : "") + " >" + out});
        ASSERT_TRUE(watch.Started());
        ASSERT_TRUE(WaitForFile(log, [&] {
            return LogHas(log, "  TCP 127.0.0.1:" + std::to_string(port) + " 0.0.0.0:0 LISTEN");
        })) << ReadFile(log);
        auto [c, a, p] = Connect(s, l, port);
        ASSERT_TRUE(WaitForFile(log, [&] { return LogHas(log, "+ " + Tcp(p, port, "ESTABLISHED")); })) << ReadFile(log);
        ResetAndClose(s, c);
        CloseNow(s, a);
        ASSERT_TRUE(WaitForFile(log, [&] { return LogHas(log, "- " + Tcp(port, p, "ESTABLISHED")); })) << ReadFile(log);
        // Printed when its reading is done, not kept until the watch ends.
        ASSERT_TRUE(WaitForFile(out, [&] { return Lines(ReadFile(out)).size() + 1 >= LogMessages(log).size(); }))
            << ReadFile(out);
        watch.Signal(SIGTERM);
        ASSERT_EQ(watch.Wait(), 0);

        const std::vector<std::string> logged = LogMessages(log);
        ASSERT_GE(logged.size(), 2u);
        const std::multiset<std::string> expected(logged.begin() + 1, logged.end() - 1);
        std::multiset<std::string> printed;
        for (const std::string& line : Lines(ReadFile(out))) {
            if (!json) {
                printed.insert(LogMessage(line));
                continue;
            }
            const QJsonObject o = ParseObject(line);
            const std::map<QString, std::string> marks{
                {"present", " "}, {"new", "+"}, {"changed", "*"}, {"vanished", "-"}};
            auto end = [&](const char* side) {
                const QJsonObject e = o[side].toObject();
                return e["address"].toString().toStdString() + ":" + std::to_string(e["port"].toInt());
            };
            std::string text = marks.at(o["change"].toString()) + " " +
                               o["protocol"].toString().toUpper().toStdString() + " " + end("local");
            if (o.contains("remote"))
                text += " " + end("remote") + " " + o["state"].toString().toStdString();
            printed.insert(text);
        }
        EXPECT_EQ(printed, expected) << ReadFile(out);
        std::remove(log.c_str());
        std::remove(out.c_str());
    }
}

// Standard output that cannot be written (a full device) fails with the reason,
// whichever way the output is made: the listing streamed as the rows arrive, the
// listing after its names, a watch's change lines as text or as JSON Lines.
TEST(Headless, OutputThatCannotBeWrittenFailsWithTheReason)
{
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvfout");
    ns.WriteEtcFile("hosts", "127.0.0.1 loopy.test\n");
    ns.WriteEtcFile("resolv.conf", "nameserver 127.0.0.1\n");
    EnterNamespace inside(ns.Name());
    ASSERT_TRUE(inside.Ok());
    Sockets s;
    Listener(s, "127.0.0.1", 5000);
    char config[] = "/tmp/kvfulloutXXXXXX"; // no stored settings: no stored log
    ASSERT_NE(mkdtemp(config), nullptr);
    for (const char* args :
         {"--once --numeric", "--once", "--watch --cycles 0 --numeric", "--watch --cycles 0 --numeric --json"}) {
        SCOPED_TRACE(args);
        const CommandResult r = ns.Run("sh -c 'env XDG_CONFIG_HOME=" + std::string(config) + " timeout 20 " +
                                       BuiltProgram("portlume") + " " + args + " >/dev/full'");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, "portlume: cannot write to standard output: No space left on device\n");
    }
    rmdir(config);
}

// IPv4, IPv6-only and dual-stack listeners, connections of both families (an IPv4
// client of the dual-stack one among them), TIME_WAIT, and UDP sockets bound and
// connected: the listing holds exactly what ss lists, each family on its own.
TEST(Headless, OnceListsBothFamiliesAsSsLists)
{
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvonce6");
    EnterNamespace inside(ns.Name());
    ASSERT_TRUE(inside.Ok());

    Sockets s;
    const int l4 = Listener(s, "127.0.0.1", 5000);
    const int dual = Listener6(s, "::", 7010, false);
    Listener6(s, "::", 7011, true);
    const int l6 = Listener6(s, "::1", 7012, true);
    auto [c1, a1, p1] = ConnectTo(s, l4, "127.0.0.1", 5000);
    auto [c2, a2, p2] = ConnectTo(s, dual, "127.0.0.1", 7010); // ::ffff:127.0.0.1 on the server's side
    auto [c3, a3, p3] = ConnectTo(s, dual, "::1", 7010);
    auto [c4, a4, p4] = ConnectTo(s, l6, "::1", 7012);
    CloseNow(s, c4); // the client closes first: TIME_WAIT once the server closes too
    CloseNow(s, a4);
    Udp(s, "127.0.0.1", 6000);
    Udp6(s, "::", 7020);
    const int u6 = Udp6(s, "::1", 7021);
    const int connected = Udp6(s, "::1", 0);
    sockaddr_in6 to = Addr6("::1", 7021);
    ASSERT_EQ(::connect(connected, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    (void)c1, (void)a1, (void)p1, (void)c2, (void)a2, (void)c3, (void)a3, (void)u6;
    auto tcp6 = [](const std::string& l, uint16_t lp, const std::string& r, uint16_t rp, const char* state) {
        return "TCP [" + l + "]:" + std::to_string(lp) + " [" + r + "]:" + std::to_string(rp) + " " + state;
    };
    ASSERT_TRUE(WaitUntil([&] { return SsRows(ns, "6").count(tcp6("::1", p4, "::1", 7012, "TIME_WAIT")) == 1; }))
        << ns.RunOk("ss -tan");

    const std::string portlume = BuiltProgram("portlume");
    const std::vector<std::string> both = Lines(ns.RunOk(portlume + " --once --numeric"));
    const std::set<std::string> bothSet(both.begin(), both.end());
    EXPECT_EQ(bothSet, SsRows(ns, "46"));
    EXPECT_EQ(bothSet.size(), both.size()) << "each row once";
    // Spelled out, so that a listing that lost a kind of socket cannot pass with ss.
    for (const std::string& row :
         {tcp6("::", 7010, "::", 0, "LISTEN"), tcp6("::", 7011, "::", 0, "LISTEN"),
          tcp6("::1", 7012, "::", 0, "LISTEN"), tcp6("::ffff:127.0.0.1", 7010, "::ffff:127.0.0.1", p2, "ESTABLISHED"),
          "TCP 127.0.0.1:" + std::to_string(p2) + " 127.0.0.1:7010 ESTABLISHED",
          tcp6("::1", p3, "::1", 7010, "ESTABLISHED"), tcp6("::1", 7010, "::1", p3, "ESTABLISHED"),
          tcp6("::1", p4, "::1", 7012, "TIME_WAIT"), std::string("UDP [::]:7020"), std::string("UDP [::1]:7021"),
          std::string("UDP 127.0.0.1:6000")})
        EXPECT_EQ(bothSet.count(row), 1u) << row;
    EXPECT_EQ(both.size(), 15u); // 4 listeners, 4 connections seen from both ends but TIME_WAIT's, 4 UDP

    const std::vector<std::string> only6 = Lines(ns.RunOk(portlume + " --once --numeric -6"));
    EXPECT_EQ(std::set<std::string>(only6.begin(), only6.end()), SsRows(ns, "6"));
    const std::vector<std::string> only4 = Lines(ns.RunOk(portlume + " --once --numeric -4"));
    EXPECT_EQ(std::set<std::string>(only4.begin(), only4.end()), SsRows(ns, "4"));
    EXPECT_EQ(only4.size() + only6.size(), both.size());

    // JSON: the family of each row, the address in its compressed form.
    const QJsonObject doc = ParseObject(ns.RunOk(portlume + " --once --numeric --json -6 --no-tcp"));
    EXPECT_EQ(doc["settings"].toObject()["ipv4"].toBool(), false);
    EXPECT_EQ(doc["settings"].toObject()["ipv6"].toBool(), true);
    std::set<std::string> udp;
    for (const QJsonValue& v : doc["rows"].toArray()) {
        const QJsonObject row = v.toObject();
        EXPECT_EQ(row["family"].toString(), "ipv6");
        udp.insert(row["local"].toObject()["address"].toString().toStdString() + " " +
                   std::to_string(row["local"].toObject()["port"].toInt()));
    }
    std::string connectedPort;
    for (const std::string& row : only6)
        if (row.rfind("UDP [::1]:", 0) == 0 && row != "UDP [::1]:7021")
            connectedPort = row.substr(10);
    EXPECT_EQ(udp, (std::set<std::string>{":: 7020", "::1 7021", "::1 " + connectedPort}));
    const QJsonObject v4 = ParseObject(ns.RunOk(portlume + " --once --numeric --json -4 --no-tcp"));
    ASSERT_EQ(v4["rows"].toArray().size(), 1);
    EXPECT_EQ(v4["rows"].toArray()[0].toObject()["family"].toString(), "ipv4");

    const CommandResult both46 = ns.Run(portlume + " --once -4 -6");
    EXPECT_EQ(both46.status, 2) << both46.output;
}

// Every IPv6 connection that appears or vanishes between two readings has its line:
// a ::1 pair, and an IPv4 client of a dual-stack listener with the server's end
// v4-mapped.
TEST(Headless, WatchLogsEveryIpv6ConnectionThatComesAndGoes)
{
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvwatch6");
    EnterNamespace inside(ns.Name());
    ASSERT_TRUE(inside.Ok());
    const std::string log = ::testing::TempDir() + "/" + UniqueName("watch6") + ".log";

    Sockets s;
    const int l = Listener6(s, "::1", 7010, true);
    const int dual = Listener6(s, "::", 7011, false);
    Udp6(s, "::1", 7030);
    Child watch({BuiltProgram("portlume"), "--watch", "--interval", "1", "--numeric", "--quiet", "--log", log});
    ASSERT_TRUE(watch.Started());
    const std::string listener = "  TCP [::1]:7010 [::]:0 LISTEN";
    const std::string dualListener = "  TCP [::]:7011 [::]:0 LISTEN";
    const std::string udp = "  UDP [::1]:7030";
    // The UDP row comes last: the first fill is over.
    ASSERT_TRUE(WaitForFile(log, [&] { return LogHas(log, udp); })) << ReadFile(log);
    auto pair6 = [](uint16_t lp, uint16_t rp) {
        return "TCP [::1]:" + std::to_string(lp) + " [::1]:" + std::to_string(rp) + " ESTABLISHED";
    };
    auto mapped = [](uint16_t lp, uint16_t rp) {
        return "TCP [::ffff:127.0.0.1]:" + std::to_string(lp) + " [::ffff:127.0.0.1]:" + std::to_string(rp) +
               " ESTABLISHED";
    };
    auto pair4 = [](uint16_t lp, uint16_t rp) {
        return "TCP 127.0.0.1:" + std::to_string(lp) + " 127.0.0.1:" + std::to_string(rp) + " ESTABLISHED";
    };

    auto [c1, a1, p1] = ConnectTo(s, l, "::1", 7010);
    auto [c2, a2, p2] = ConnectTo(s, dual, "127.0.0.1", 7011);
    ASSERT_TRUE(WaitForFile(log, [&] {
        return LogHas(log, "+ " + pair6(p1, 7010)) && LogHas(log, "+ " + mapped(7011, p2));
    })) << ReadFile(log);
    // Reset: both ends of each vanish at once.
    ResetAndClose(s, c1);
    CloseNow(s, a1);
    ResetAndClose(s, c2);
    CloseNow(s, a2);
    ASSERT_TRUE(WaitForFile(log, [&] {
        return LogHas(log, "- " + pair6(7010, p1)) && LogHas(log, "- " + mapped(7011, p2)) &&
               LogHas(log, "- " + pair4(p2, 7011)) && LogHas(log, "- " + pair6(p1, 7010));
    })) << ReadFile(log);

    watch.Signal(SIGTERM);
    EXPECT_EQ(watch.Wait(), 0);
    std::vector<std::string> messages = LogMessages(log);
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages.front(), "= Log start");
    EXPECT_EQ(messages.back(), "= Log end");
    const std::multiset<std::string> events(messages.begin() + 1, messages.end() - 1);
    const std::multiset<std::string> expected = {
        listener,
        dualListener,
        udp,
        "+ " + pair6(p1, 7010),
        "+ " + pair6(7010, p1),
        "+ " + mapped(7011, p2),
        "+ " + pair4(p2, 7011),
        "- " + pair6(p1, 7010),
        "- " + pair6(7010, p1),
        "- " + mapped(7011, p2),
        "- " + pair4(p2, 7011),
    };
    EXPECT_EQ(events, expected) << ReadFile(log);
    std::remove(log.c_str());
}
