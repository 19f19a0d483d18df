#include "viewer/engine/headless.h"

#include "common/hostlookup.h"
#include "common/nameresolver.h"
#include "common/platform/privatemessage.h"
#include "common/platform/settingsstore.h"
#include "viewer/engine/connengine.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kv {

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int)
{
    g_stop = 1;
}

// SIGINT, SIGTERM and SIGHUP (the terminal it runs in was closed) end the watch
// normally. Without SA_RESTART: a system call they interrupt returns, so the stop
// is seen at once, whatever the program was waiting in.
void CatchStopSignals()
{
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(sig, &sa, nullptr);
}

struct Arguments {
    bool once = false;
    bool watch = false;
    bool numeric = false;
    bool noTcp = false, noUdp = false, noListen = false;
    long interval = -1; // -1: the stored SecTimer
    long cycles = -1;   // -1: until a signal
    const char* log = nullptr;
};

const char* const kUsage =
    "usage: portlume --once [--numeric] [--no-tcp] [--no-udp] [--no-listen]\n"
    "       portlume --watch [--interval S] [--cycles K] [--log FILE] [--numeric] [--no-tcp] [--no-udp] "
    "[--no-listen]\n";

// Asked with --help or -h, wherever it stands; never opens a window.
const char* const kHelp = "portlume: the connection table of this machine.\n"
                          "  portlume               the window\n"
                          "  portlume --once        the table once, one line per row\n"
                          "  portlume --watch       the table, then every change, until stopped\n";

bool IsHelp(const char* arg)
{
    return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0;
}

bool Number(const char* text, long low, long& value)
{
    if (!text || !*text)
        return false;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > INT_MAX / 1000)
        return false;
    value = v;
    return true;
}

// Empty when the command line is fine, else the complaint.
std::string Parse(int argc, char** argv, Arguments& a)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc)
                return nullptr;
            (void)name;
            return argv[++i];
        };
        if (arg == "--once")
            a.once = true;
        else if (arg == "--watch")
            a.watch = true;
        else if (arg == "--numeric")
            a.numeric = true;
        else if (arg == "--no-tcp")
            a.noTcp = true;
        else if (arg == "--no-udp")
            a.noUdp = true;
        else if (arg == "--no-listen")
            a.noListen = true;
        else if (arg == "--interval") {
            if (!Number(value("--interval"), 1, a.interval))
                return "--interval needs a whole number of seconds, at least 1";
        } else if (arg == "--cycles") {
            if (!Number(value("--cycles"), 0, a.cycles))
                return "--cycles needs a whole number, at least 0";
        } else if (arg == "--log") {
            a.log = value("--log");
            if (!a.log || !*a.log)
                return "--log needs a file name";
        } else
            return "unknown option " + arg;
    }
    if (a.once == a.watch)
        return "give either --once or --watch";
    if (a.once && (a.interval >= 0 || a.cycles >= 0 || a.log))
        return "--interval, --cycles and --log go with --watch";
    return {};
}

std::string RowLine(bool resolve, const CConnItem& item)
{
    const std::string local = AddressText(resolve, item.localAddr, item.localName) + ":" + PortText(resolve, item.localPort);
    if (!item.IsTcp())
        return "UDP " + local + "\n";
    return "TCP " + local + " " + AddressText(resolve, item.remoteAddr, item.remoteName) + ":" +
           PortText(resolve, item.remotePort) + " " + TcpStateName(uint32_t(item.state)) + "\n";
}

// Receives the resolver's completions on the main thread.
class Window : public QObject {
public:
    explicit Window(ConnEngine& engine) : m_engine(engine) {}
    bool event(QEvent* e) override
    {
        if (PrivateMessage::Is(e, msg::WM_VIEWER_NAME_RESOLVED)) {
            auto* m = static_cast<PrivateMessage*>(e);
            m_engine.OnNameResolvedMessage(m->WParam(), m->LParam());
            return true;
        }
        return QObject::event(e);
    }

private:
    ConnEngine& m_engine;
};

// Runs the event loop until the resolver has nothing left or the time is up.
void WaitForNames(NameResolver& resolver, int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (resolver.PendingCount() > 0 && !g_stop && timer.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
}

// A write failed (a full disk, a file gone): the log is all a watch gives.
int LogFailed(const std::string& path, const std::string& why)
{
    std::fprintf(stderr, "portlume: writing the log file %s failed: %s; the watch ends\n", path.c_str(), why.c_str());
    return 1;
}

} // namespace

bool IsHeadlessCommandLine(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--once") == 0 || std::strcmp(argv[i], "--watch") == 0 || IsHelp(argv[i]))
            return true;
    }
    return false;
}

int RunHeadless(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (IsHelp(argv[i])) {
            std::printf("%s%s", kHelp, kUsage);
            return 0;
        }
    }
    Arguments args;
    const std::string complaint = Parse(argc, argv, args);
    if (!complaint.empty()) {
        std::fprintf(stderr, "portlume: %s\n%s", complaint.c_str(), kUsage);
        return 2;
    }
    CatchStopSignals();
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Kelvory"));
    QCoreApplication::setApplicationName(QString::fromUtf8(kViewerApplication));
    std::signal(SIGPIPE, SIG_IGN);

    SystemConnClock clock;
    ConnEngine engine(clock, nullptr);
    engine.Mib().SetPrintStream(stderr); // agent errors stay out of the listing
    if (args.watch) {
        SettingsStore store(kViewerApplication);
        engine.options = LoadViewOptions(store);
    }
    ViewOptions& o = engine.options;
    o.Resolve = !args.numeric;
    if (args.once)
        o.TCP = o.UDP = o.Listen = true;
    if (args.noTcp)
        o.TCP = false;
    if (args.noUdp)
        o.UDP = false;
    if (args.noListen)
        o.Listen = false;
    if (args.log)
        o.LogFile = args.log;

    if (!engine.Init()) {
        std::fprintf(stderr, "portlume: cannot load the connection table agent %s\n", kMibAgentModuleName);
        return 1;
    }
    AsyncHostLookup lookups;
    Window window(engine);
    NameResolver resolver(&window, msg::WM_VIEWER_NAME_RESOLVED, true, lookups);
    if (o.Resolve)
        engine.SetResolver(&resolver);

    if (args.once) {
        engine.ApplySettings();
        if (o.Resolve)
            WaitForNames(resolver, 5000);
        std::string out;
        for (const CConnItem& item : engine.List().Items())
            out += RowLine(o.Resolve, item);
        if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
            std::fprintf(stderr, "portlume: cannot write the listing: %s\n", std::strerror(errno));
            return 1;
        }
        return 0;
    }

    if (!engine.OpenLog()) {
        std::fprintf(stderr, "portlume: cannot open the log file %s: %s\n", o.LogFile.c_str(), engine.LogError().c_str());
        return 1;
    }
    const long interval = args.interval > 0 ? args.interval : (o.SecTimer > 0 ? o.SecTimer : 5);
    engine.ApplySettings(); // the first fill
    if (!engine.IsLogOpen())
        return LogFailed(o.LogFile, engine.LogError());
    QElapsedTimer timer;
    timer.start();
    qint64 next = interval * 1000;
    for (long done = 0; !g_stop && (args.cycles < 0 || done < args.cycles);) {
        const qint64 wait = next - timer.elapsed();
        if (wait > 0) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents,
                                            int(wait < 100 ? wait : 100));
            continue;
        }
        engine.UpdateTable(false);
        ++done;
        if (!engine.IsLogOpen())
            return LogFailed(o.LogFile, engine.LogError());
        next += interval * 1000;
        if (next < timer.elapsed()) // a cycle that ran long: no burst of catch-up cycles
            next = timer.elapsed() + interval * 1000;
    }
    // Names still on their way go to the log before it ends, briefly.
    if (o.Resolve && !g_stop)
        WaitForNames(resolver, 2000);
    engine.CloseLog();
    return 0;
}

} // namespace kv
