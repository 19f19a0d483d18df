#include "viewer/engine/headless.h"

#include "common/hostlookup.h"
#include "common/nameresolver.h"
#include "common/platform/privatemessage.h"
#include "common/platform/settingsstore.h"
#include "viewer/engine/connengine.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace kv {

namespace {

volatile std::sig_atomic_t g_stop = 0;
int g_wakeFd = -1; // write end of the pipe that wakes the event loop on a signal

void OnSignal(int)
{
    g_stop = 1;
    if (g_wakeFd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = write(g_wakeFd, &byte, 1);
    }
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

// Ends the event loops when a stop signal arrives: the handler writes into a pipe
// that the loop watches, so waiting costs nothing until then.
class SignalWake {
public:
    SignalWake()
    {
        if (pipe2(m_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            m_fds[0] = m_fds[1] = -1;
            return;
        }
        g_wakeFd = m_fds[1];
        m_notifier = std::make_unique<QSocketNotifier>(m_fds[0], QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] {
            char buffer[16];
            while (read(m_fds[0], buffer, sizeof buffer) > 0) {
            }
            if (m_loop)
                m_loop->quit();
        });
    }
    ~SignalWake()
    {
        g_wakeFd = -1;
        m_notifier.reset();
        for (int fd : m_fds)
            if (fd >= 0)
                close(fd);
    }
    // The loop a signal ends (null: none).
    void Watch(QEventLoop* loop) { m_loop = loop; }

private:
    int m_fds[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> m_notifier;
    QEventLoop* m_loop = nullptr;
};

// The listing goes out in blocks as it is made, never as one string of its own.
class BlockWriter {
public:
    static constexpr size_t kBlock = 64 * 1024;
    explicit BlockWriter(FILE* stream) : m_stream(stream) { m_buffer.reserve(kBlock + 1024); }
    std::string& Buffer() { return m_buffer; }
    // After a line was appended to Buffer().
    void LineDone()
    {
        if (m_buffer.size() >= kBlock)
            Flush();
    }
    void Flush()
    {
        if (!m_failed && !m_buffer.empty() && std::fwrite(m_buffer.data(), 1, m_buffer.size(), m_stream) != m_buffer.size()) {
            m_failed = true;
            m_error = errno;
        }
        m_buffer.clear();
    }
    // True when everything reached the stream.
    bool Finish()
    {
        Flush();
        if (!m_failed && std::fflush(m_stream) != 0) {
            m_failed = true;
            m_error = errno;
        }
        return !m_failed;
    }
    int Error() const { return m_error; }

private:
    FILE* m_stream;
    std::string m_buffer;
    bool m_failed = false;
    int m_error = 0;
};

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

// A row in the clipboard form, appended to out.
void AppendRowLine(std::string& out, bool resolve, const CConnItem& item)
{
    out += item.IsTcp() ? "TCP " : "UDP ";
    AppendAddressText(out, resolve, item.localAddr, item.localName);
    out += ':';
    AppendPortText(out, resolve, item.localPort);
    if (item.IsTcp()) {
        out += ' ';
        AppendAddressText(out, resolve, item.remoteAddr, item.remoteName);
        out += ':';
        AppendPortText(out, resolve, item.remotePort);
        out += ' ';
        out += TcpStateName(uint32_t(item.state));
    }
    out += '\n';
}

// The numeric listing of --once, written as the rows arrive.
class StreamRows : public ConnListOwner {
public:
    explicit StreamRows(BlockWriter& out) : m_out(out) {}
    void ItemAdded(CConnItem& item) override
    {
        AppendRowLine(m_out.Buffer(), false, item);
        m_out.LineDone();
    }
    void ItemRemoved(CConnItem&) override {}
    void ItemChanged(CConnItem&) override {}
    void ItemNamed(CConnItem&) override {}

private:
    BlockWriter& m_out;
};

// Receives the resolver's completions on the main thread.
class Window : public QObject {
public:
    Window(ConnEngine& engine, NameResolver*& resolver) : m_engine(engine), m_resolver(resolver) {}
    bool event(QEvent* e) override
    {
        if (PrivateMessage::Is(e, msg::WM_VIEWER_NAME_RESOLVED)) {
            auto* m = static_cast<PrivateMessage*>(e);
            m_engine.OnNameResolvedMessage(m->WParam(), m->LParam());
            if (m_waiting && m_resolver && m_resolver->PendingCount() == 0)
                m_waiting->quit(); // the last answer is in
            return true;
        }
        return QObject::event(e);
    }
    void SetWaiting(QEventLoop* loop) { m_waiting = loop; }

private:
    ConnEngine& m_engine;
    NameResolver*& m_resolver;
    QEventLoop* m_waiting = nullptr;
};

// Sleeps in the event loop until the resolver has nothing left, the time is up or a
// stop signal arrives.
void WaitForNames(NameResolver& resolver, Window& window, SignalWake& wake, int milliseconds)
{
    if (resolver.PendingCount() == 0 || g_stop)
        return;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(milliseconds);
    window.SetWaiting(&loop);
    wake.Watch(&loop);
    loop.exec();
    wake.Watch(nullptr);
    window.SetWaiting(nullptr);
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
    BlockWriter listing(stdout);
    StreamRows streamRows(listing);
    // A numeric --once writes each row as it arrives; with names the rows wait for
    // their names first.
    const bool streaming = args.once && args.numeric;
    ConnEngine engine(clock, streaming ? &streamRows : nullptr);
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
    // --once waits for its names with several lookups at once, and ends at its
    // deadline without waiting for lookups still inside the C library.
    constexpr size_t kOnceLookups = 16;
    AsyncHostLookup lookups(args.once ? kOnceLookups : AsyncHostLookup::kDefaultWorkers, args.once ? 0 : 500);
    NameResolver* active = nullptr;
    Window window(engine, active);
    NameResolver resolver(&window, msg::WM_VIEWER_NAME_RESOLVED, true, lookups, args.once ? kOnceLookups : 1);
    if (o.Resolve) {
        engine.SetResolver(&resolver);
        active = &resolver;
    }

    SignalWake wake; // a stop signal ends the waits below

    if (args.once) {
        engine.ApplySettings();
        if (o.Resolve) {
            WaitForNames(resolver, window, wake, 5000);
            for (const CConnItem& item : engine.List().Items()) {
                AppendRowLine(listing.Buffer(), true, item);
                listing.LineDone();
            }
        }
        if (!listing.Finish()) {
            std::fprintf(stderr, "portlume: cannot write the listing: %s\n", std::strerror(listing.Error()));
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
    int status = 0;
    if (!g_stop && args.cycles != 0) {
        // Sleeps in the event loop between readings; a reading that runs long
        // delays the next one instead of causing a burst of catch-up readings.
        QEventLoop loop;
        QTimer timer;
        timer.setTimerType(Qt::PreciseTimer);
        long done = 0;
        QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
            if (g_stop) {
                loop.quit();
                return;
            }
            engine.UpdateTable(false);
            ++done;
            if (!engine.IsLogOpen()) {
                status = -1;
                loop.quit();
            } else if (args.cycles >= 0 && done >= args.cycles) {
                loop.quit();
            }
        });
        timer.start(int(interval * 1000));
        wake.Watch(&loop);
        loop.exec();
        wake.Watch(nullptr);
        timer.stop();
    }
    if (status < 0)
        return LogFailed(o.LogFile, engine.LogError());
    // Names still on their way go to the log before it ends, briefly.
    if (o.Resolve && !g_stop)
        WaitForNames(resolver, window, wake, 2000);
    engine.CloseLog();
    return 0;
}

} // namespace kv
