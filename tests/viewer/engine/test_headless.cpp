// portlume --once and --watch end to end, inside a namespace the test made: the
// listing is what ss lists there, and the change log of a watch holds a line for
// every connection opened, changed and closed between its cycles.
#include "tests/support/netnsenter.h"
#include "tests/support/testmain.h"
#include "tests/viewer/loopsockets.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

using namespace kvtest;
using namespace kvtest::loop;

namespace {

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string l; std::getline(s, l);)
        if (!l.empty())
            out.push_back(l);
    return out;
}

// ss's listing in portlume's numeric form.
std::set<std::string> SsRows(const NetNamespace& ns)
{
    static const std::map<std::string, std::string> states = {
        {"LISTEN", "LISTEN"},         {"ESTAB", "ESTABLISHED"},   {"TIME-WAIT", "TIME_WAIT"},
        {"CLOSE-WAIT", "CLOSE_WAIT"}, {"FIN-WAIT-1", "FIN_WAIT1"}, {"FIN-WAIT-2", "FIN_WAIT2"},
        {"SYN-SENT", "SYN_SENT"},     {"SYN-RECV", "SYN_RECEIVED"}, {"LAST-ACK", "LAST_ACK"},
        {"CLOSING", "CLOSING"},
    };
    auto zeroPort = [](std::string a) {
        if (a.size() > 2 && a.compare(a.size() - 2, 2, ":*") == 0)
            a.replace(a.size() - 1, 1, "0");
        return a;
    };
    std::set<std::string> rows;
    for (const std::string& line : Lines(ns.RunOk("ss -Htan4"))) {
        std::stringstream s(line);
        std::string state, rq, sq, local, peer;
        s >> state >> rq >> sq >> local >> peer;
        EXPECT_TRUE(states.count(state)) << line;
        rows.insert("TCP " + local + " " + zeroPort(peer) + " " + states.at(state));
    }
    for (const std::string& line : Lines(ns.RunOk("ss -Huan4"))) {
        std::stringstream s(line);
        std::string state, rq, sq, local;
        s >> state >> rq >> sq >> local;
        rows.insert("UDP " + local);
    }
    return rows;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The messages of a log file, without their time stamps (which are "%c": the
// message starts after the stamp's fixed number of fields, found from "= Log start").
std::vector<std::string> LogMessages(const std::string& path)
{
    std::vector<std::string> lines = Lines(ReadFile(path));
    if (lines.empty())
        return {};
    const size_t stampLength = lines[0].find(" = Log start");
    std::vector<std::string> out;
    for (const std::string& l : lines)
        out.push_back(l.size() > stampLength + 1 ? l.substr(stampLength + 1) : l);
    return out;
}

bool WaitFor(const std::function<bool()>& condition, int milliseconds = 8000)
{
    for (int waited = 0; waited < milliseconds; waited += 20) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

bool LogHas(const std::string& path, const std::string& message)
{
    const auto m = LogMessages(path);
    return std::find(m.begin(), m.end(), message) != m.end();
}

pid_t Spawn(const std::vector<std::string>& args)
{
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

int WaitExit(pid_t pid, int milliseconds = 15000)
{
    int status = 0;
    for (int waited = 0; waited < milliseconds; waited += 20) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -2;
}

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
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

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
                                    std::string(900, 'a') + " 7003/udp\n"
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
        const CommandResult help = kvtest::Run("env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb " + portlume + " " + args);
        EXPECT_EQ(help.status, 0) << args << ": " << help.output;
        EXPECT_NE(help.output.find("usage: portlume --once"), std::string::npos) << args;
        EXPECT_NE(help.output.find("portlume --watch"), std::string::npos) << args;
    }
    const CommandResult r = kvtest::Run(portlume + " --watch --interval 1 --cycles 1 --numeric --log /nonexistent-dir/x.log");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("cannot open the log file"), std::string::npos) << r.output;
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
    const pid_t watch = Spawn({BuiltProgram("portlume"), "--watch", "--interval", "1", "--numeric", "--quiet", "--log", log});
    ASSERT_GT(watch, 0);
    const std::string listener = "  TCP 127.0.0.1:5000 0.0.0.0:0 LISTEN";
    ASSERT_TRUE(WaitFor([&] { return LogHas(log, listener); })) << ReadFile(log);

    // Born between two cycles: both ends get their "+" line.
    auto [c1, a1, p1] = Connect(s, l, 5000);
    ASSERT_TRUE(WaitFor([&] { return LogHas(log, "+ " + Tcp(p1, 5000, "ESTABLISHED")); })) << ReadFile(log);
    EXPECT_TRUE(LogHas(log, "+ " + Tcp(5000, p1, "ESTABLISHED")));

    // Closed from the client: its side changes state, the server's side ends.
    CloseNow(s, c1);
    CloseNow(s, a1);
    auto [c2, a2, p2] = Connect(s, l, 5000);
    ASSERT_TRUE(WaitFor([&] { return LogHas(log, "* " + Tcp(p1, 5000, "TIME_WAIT")); })) << ReadFile(log);
    ASSERT_TRUE(WaitFor([&] { return LogHas(log, "+ " + Tcp(p2, 5000, "ESTABLISHED")); })) << ReadFile(log);

    // Reset: both ends vanish at once.
    ResetAndClose(s, c2);
    CloseNow(s, a2);
    ASSERT_TRUE(WaitFor([&] { return LogHas(log, "- " + Tcp(p2, 5000, "ESTABLISHED")); })) << ReadFile(log);
    ASSERT_TRUE(WaitFor([&] { return LogHas(log, "- " + Tcp(5000, p1, "ESTABLISHED")); })) << ReadFile(log);

    kill(watch, SIGTERM);
    EXPECT_EQ(WaitExit(watch), 0);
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

TEST(Headless, WatchEndsAfterItsCyclesAndAppendsToTheLog)
{
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvwatch");
    const std::string log = ::testing::TempDir() + "/" + UniqueName("cycles") + ".log";
    {
        std::ofstream old(log);
        old << "kept\n";
    }
    const auto started = std::chrono::steady_clock::now();
    ns.RunOk(BuiltProgram("portlume") + " --watch --interval 1 --cycles 2 --numeric --log " + log);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    const std::vector<std::string> lines = Lines(ReadFile(log));
    ASSERT_EQ(lines.size(), 3u) << ReadFile(log); // an empty namespace: no rows
    EXPECT_EQ(lines[0], "kept");
    EXPECT_NE(lines[1].find(" = Log start"), std::string::npos);
    EXPECT_NE(lines[2].find(" = Log end"), std::string::npos);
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
        const pid_t watch = Spawn({"/bin/sh", "-c",
                                   "exec ip netns exec " + ns.Name() + " " + BuiltProgram("portlume") +
                                       " --watch --interval 1 --numeric --quiet --log " + log});
        ASSERT_GT(watch, 0);
        ASSERT_TRUE(WaitFor([&] { return LogHas(log, "= Log start"); })) << ReadFile(log);
        kill(watch, signal);
        EXPECT_EQ(WaitExit(watch), 0);
        const std::vector<std::string> messages = LogMessages(log);
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), "= Log end");
        std::remove(log.c_str());
    }
}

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
    // A 4 KB file system of its own, in a mount namespace of the command's own.
    const CommandResult r = kvtest::Run("unshare -m sh -c 'mount -t tmpfs -o size=4k kvfull " + std::string(dir) +
                                        " && exec " + BuiltProgram("portlume") +
                                        " --watch --interval 1 --cycles 2 --numeric --log " + dir + "/log.txt'");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("writing the log file " + std::string(dir) + "/log.txt failed"), std::string::npos)
        << r.output;
    rmdir(dir);
}

namespace {

// Runs a command to its end, killed after limitMs; its exit status (-2: killed
// on time, -1: ended by a signal) and the processor time it used.
struct Spent {
    int status;
    double cpuSeconds;
    double wallSeconds;
};
Spent RunMeasured(const std::vector<std::string>& args, int limitMs)
{
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = Spawn(args);
    Spent spent{-2, 0, 0};
    if (pid <= 0)
        return spent;
    const int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    pollfd ended{pidfd, POLLIN, 0};
    if (pidfd < 0 || poll(&ended, 1, limitMs) != 1)
        kill(pid, SIGKILL);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (pidfd >= 0)
        close(pidfd);
    spent.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    spent.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    if (WIFEXITED(status))
        spent.status = WEXITSTATUS(status);
    else if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL))
        spent.status = -1;
    return spent;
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

// Between readings, and while names are awaited, the program sleeps: over a few idle
// readings its processor time is a small part of the time it ran.
TEST(Headless, WatchAndNameWaitSleepInsteadOfSpinning)
{
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvidle");
    const std::string log = ::testing::TempDir() + "/" + UniqueName("idle") + ".log";
    const Spent watch = RunMeasured({"/usr/sbin/ip", "netns", "exec", ns.Name(), BuiltProgram("portlume"), "--watch",
                                     "--interval", "1", "--cycles", "3", "--numeric", "--log", log},
                                    30000);
    ASSERT_EQ(watch.status, 0);
    EXPECT_LT(watch.cpuSeconds, 0.2 * watch.wallSeconds) << watch.cpuSeconds << " s of processor time";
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
    const Spent once = RunMeasured({"/usr/sbin/ip", "netns", "exec", silent.Name(), BuiltProgram("portlume"),
                                    "--once", "--no-udp"},
                                   30000);
    ASSERT_EQ(once.status, 0) << "the name wait did not end at its deadline";
    EXPECT_LT(once.cpuSeconds, 0.2 * once.wallSeconds) << once.cpuSeconds << " s of processor time";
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
    const std::string logged = ns.RunOk(WithConfig(dir, toggledOff + "Log=0\n") + "--watch --cycles 0 --numeric --no-udp --log -");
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
    EXPECT_EQ(doc["settings"].toObject(),
              (QJsonObject{{"tcp", true}, {"udp", true}, {"listen", false}, {"numeric", false}}));
    const QJsonArray rows = doc["rows"].toArray();
    ASSERT_EQ(rows.size(), 2);
    std::set<int> localPorts;
    for (const QJsonValue& v : rows) {
        const QJsonObject row = v.toObject();
        EXPECT_EQ(row["protocol"].toString(), "tcp");
        EXPECT_EQ(row["state"].toString(), "ESTABLISHED");
        for (const char* end : {"local", "remote"}) {
            const QJsonObject e = row[end].toObject();
            EXPECT_EQ(e["address"].toString(), "127.0.0.1");
            EXPECT_EQ(e["name"].toString(), "loopy.test");
        }
        localPorts.insert(row["local"].toObject()["port"].toInt());
    }
    EXPECT_EQ(localPorts, (std::set<int>{5000, port}));

    const QJsonObject numeric = ParseObject(ns.RunOk(BuiltProgram("portlume") + " --once --json --numeric --no-listen"));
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
        const pid_t watch = Spawn({"/bin/sh", "-c",
                                   "exec " + BuiltProgram("portlume") + " --watch --interval 1 --numeric --log " + log +
                                       (json ? " --json" : "") + " >" + out});
        ASSERT_GT(watch, 0);
        ASSERT_TRUE(WaitFor([&] { return LogHas(log, "  TCP 127.0.0.1:" + std::to_string(port) + " 0.0.0.0:0 LISTEN"); }))
            << ReadFile(log);
        auto [c, a, p] = Connect(s, l, port);
        ASSERT_TRUE(WaitFor([&] { return LogHas(log, "+ " + Tcp(p, port, "ESTABLISHED")); })) << ReadFile(log);
        ResetAndClose(s, c);
        CloseNow(s, a);
        ASSERT_TRUE(WaitFor([&] { return LogHas(log, "- " + Tcp(port, p, "ESTABLISHED")); })) << ReadFile(log);
        // Printed when its reading is done, not kept until the watch ends.
        ASSERT_TRUE(WaitFor([&] { return Lines(ReadFile(out)).size() + 1 >= LogMessages(log).size(); }))
            << ReadFile(out);
        kill(watch, SIGTERM);
        ASSERT_EQ(WaitExit(watch), 0);

        const std::vector<std::string> logged = LogMessages(log);
        ASSERT_GE(logged.size(), 2u);
        const std::multiset<std::string> expected(logged.begin() + 1, logged.end() - 1);
        const size_t stampLength = Lines(ReadFile(log))[0].find(" = Log start");
        std::multiset<std::string> printed;
        for (const std::string& line : Lines(ReadFile(out))) {
            if (!json) {
                printed.insert(line.substr(stampLength + 1));
                continue;
            }
            const QJsonObject o = ParseObject(line);
            const std::map<QString, std::string> marks{{"present", " "}, {"new", "+"}, {"changed", "*"}, {"vanished", "-"}};
            auto end = [&](const char* side) {
                const QJsonObject e = o[side].toObject();
                return e["address"].toString().toStdString() + ":" + std::to_string(e["port"].toInt());
            };
            std::string text = marks.at(o["change"].toString()) + " " + o["protocol"].toString().toUpper().toStdString() +
                               " " + end("local");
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
    for (const char* args : {"--once --numeric", "--once", "--watch --cycles 0 --numeric",
                             "--watch --cycles 0 --numeric --json"}) {
        SCOPED_TRACE(args);
        const CommandResult r = ns.Run("sh -c 'env XDG_CONFIG_HOME=" + std::string(config) + " timeout 20 " +
                                       BuiltProgram("portlume") + " " + args + " >/dev/full'");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, "portlume: cannot write to standard output: No space left on device\n");
    }
    rmdir(config);
}
