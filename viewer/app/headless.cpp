#include "viewer/app/headless.h"

#include "viewer/app/vieweroptions.h"

#include "common/hostlookup.h"
#include "common/nameresolver.h"
#include "common/platform/cliusage.h"
#include "common/platform/settingsstore.h"
#include "common/platform/stopsignals.h"
#include "viewer/engine/conncolumns.h"
#include "viewer/engine/connengine.h"
#include "viewer/engine/netnslist.h"
#include "viewer/remote/remoteoptions.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

namespace kv {

namespace {

// Ends the event loop being waited in when a stop signal arrives, so waiting costs
// nothing until then.
class SignalWake {
public:
    SignalWake() : m_notifier([this] {
        if (m_loop)
            m_loop->quit();
    })
    {
    }
    // The loop a signal ends (null: none).
    void Watch(QEventLoop* loop) { m_loop = loop; }

private:
    QEventLoop* m_loop = nullptr;
    StopSignalNotifier m_notifier;
};

// Standard output in blocks of 64 KB, filled as the text is made: neither the
// listing nor the change lines of a reading are ever one string of their own.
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
    // True when everything so far reached the reader. A closed pipe ends the program
    // silently, as it does for other tools; any other failure is said once on
    // standard error with the system's reason.
    bool Finish()
    {
        Flush();
        if (!m_failed && std::fflush(m_stream) != 0) {
            m_failed = true;
            m_error = errno;
        }
        if (!m_failed)
            return true;
        if (m_error == EPIPE)
            std::_Exit(1); // the reader has gone (SIGPIPE ignored): end without a word
        if (!m_reported)
            std::fprintf(stderr, "portlume: cannot write to standard output: %s\n", std::strerror(m_error));
        m_reported = true;
        return false;
    }

private:
    FILE* m_stream;
    std::string m_buffer;
    bool m_failed = false;
    bool m_reported = false;
    int m_error = 0;
};

struct Arguments {
    bool once = false;
    bool watch = false;
    bool numeric = false;
    bool noTcp = false, noUdp = false, noListen = false;
    bool only4 = false, only6 = false; // -4, -6: one family
    bool json = false;
    bool processes = false, details = false;
    bool quiet = false;
    bool help = false, version = false;
    long interval = -1; // -1: the stored SecTimer
    long cycles = -1;   // -1: until a signal
    std::string log;    // empty: the stored log when its Log setting is on; "-": standard output
    RemoteRequest remote; // host empty: this machine
    std::string netns;    // a namespace's name or a process id; empty: this program's own
};

// The options that name another host, in the order of RemoteRequest's fields.
const char* const kRemoteOptions[] = {"host", "snmp-version", "community-file", "user",
                                      "auth-file", "security-level", "auth-protocol", "priv-protocol"};

bool Number(const QString& text, long low, long& value)
{
    static const QRegularExpression whole("^[+-]?[0-9]+$");
    bool ok = false;
    const long long v = text.toLongLong(&ok, 10);
    if (!ok || !whole.match(text).hasMatch() || v < low || v > INT_MAX / 1000)
        return false;
    value = long(v);
    return true;
}

// Empty when the command line is fine, else the complaint.
std::string Parse(int argc, char** argv, Arguments& a)
{
    const cli::Parsed parser = cli::Parse(ViewerOptions(), argc, argv);
    // Help and version are answered wherever they stand, also on a line that is
    // wrong otherwise.
    a.help = parser.help;
    a.version = parser.version;
    if (a.help || a.version)
        return {};
    if (!parser.problem.empty())
        return parser.problem;
    if (!parser.free.empty())
        return "unexpected argument " + parser.free.front();
    a.once = parser.IsSet("once");
    a.watch = parser.IsSet("watch");
    a.numeric = parser.IsSet("numeric");
    a.noTcp = parser.IsSet("no-tcp");
    a.noUdp = parser.IsSet("no-udp");
    a.noListen = parser.IsSet("no-listen");
    a.only4 = parser.IsSet("4");
    a.only6 = parser.IsSet("6");
    a.json = parser.IsSet("json");
    a.processes = parser.IsSet("processes");
    a.details = parser.IsSet("details");
    a.quiet = parser.IsSet("quiet");
    auto value = [&parser](const char* name) { return QString::fromLocal8Bit(parser.Value(name).c_str()); };
    if (parser.IsSet("interval") && !Number(value("interval"), 1, a.interval))
        return "--interval needs a whole number of seconds, at least 1";
    if (parser.IsSet("cycles") && !Number(value("cycles"), 0, a.cycles))
        return "--cycles needs a whole number, at least 0";
    if (parser.IsSet("log")) {
        a.log = parser.Value("log");
        if (a.log.empty())
            return "--log needs a file name";
    }
    std::string* const remote[] = {&a.remote.host, &a.remote.version, &a.remote.communityFile, &a.remote.user,
                                   &a.remote.authFile, &a.remote.level, &a.remote.authProtocol,
                                   &a.remote.privProtocol};
    for (size_t i = 0; i < std::size(kRemoteOptions); ++i) {
        if (parser.IsSet(kRemoteOptions[i]))
            *remote[i] = parser.Value(kRemoteOptions[i]);
    }
    if (parser.IsSet("host") && a.remote.host.empty())
        return "--host needs a host name";
    if (a.remote.host.empty()) {
        for (size_t i = 1; i < std::size(kRemoteOptions); ++i) {
            if (parser.IsSet(kRemoteOptions[i]))
                return "--" + std::string(kRemoteOptions[i]) + " goes with --host";
        }
    }
    if (parser.IsSet("netns")) {
        a.netns = parser.Value("netns");
        if (a.netns.empty())
            return "--netns needs a namespace name or a process id";
        if (!a.remote.host.empty())
            return "--netns and --host name two different sources";
    }
    if (parser.modesClash || parser.mode == kViewerWindow)
        return "give either --once or --watch";
    if (!parser.qtOptions.empty())
        return parser.qtOptions.front() + " goes with the window";
    if (parser.FirstMisplaced())
        return "--interval, --cycles, --log and --quiet go with --watch";
    if (a.only4 && a.only6)
        return "give -4 or -6, not both";
    if (a.json && a.log == "-")
        return "--json and --log - both write to standard output";
    return {};
}

// The numeric listing of --once, written as the rows arrive.
class StreamRows : public ConnListOwner {
public:
    explicit StreamRows(BlockWriter& out) : m_out(out) {}
    void ItemAdded(CConnItem& item) override
    {
        AppendCopyLine(m_out.Buffer(), false, item);
        m_out.LineDone();
    }
    void ItemRemoved(CConnItem&) override {}
    void ItemChanged(CConnItem&) override {}
    void ItemNamed(CConnItem&) override {}

private:
    BlockWriter& m_out;
};

QJsonValue Text(const std::string& s)
{
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// One end of a row: the numeric address (dotted, or the compressed IPv6 form) and
// port, and the names when looked up.
QJsonObject EndpointJson(bool resolve, const std::string& address, int port, bool resolved, const std::string& name)
{
    QJsonValue service;
    if (resolve && port != 0) {
        if (const std::string* known = ServiceName(port))
            service = Text(*known);
    }
    return QJsonObject{{"address", Text(address)},
                       {"port", port},
                       {"name", resolve && resolved && !name.empty() ? Text(name) : QJsonValue()},
                       {"service", service}};
}

// What --processes and --details add to a row.
struct RowExtras {
    bool processes = false, details = false;
};

QJsonObject RowJson(bool resolve, const CConnItem& item, RowExtras extras = {})
{
    auto address = [&](bool local) {
        if (item.v6)
            return Ipv6Text(local ? item.LocalAddr6() : item.RemoteAddr6());
        return DottedAddress(local ? item.localAddr : item.remoteAddr);
    };
    QJsonObject row{{"protocol", item.IsTcp() ? "tcp" : "udp"},
                    {"family", item.v6 ? "ipv6" : "ipv4"},
                    {"local", EndpointJson(resolve, address(true), item.localPort, item.localResolved, item.localName)}};
    if (item.IsTcp()) {
        row.insert("remote",
                   EndpointJson(resolve, address(false), item.remotePort, item.remoteResolved, item.remoteName));
        row.insert("state", TcpStateName(uint32_t(item.state)));
    }
    const SocketExtra& e = item.extra.Get();
    if (extras.processes) {
        if (e.owner == OwnerState::Found) {
            row.insert("process", QJsonObject{{"pid", e.pid}, {"name", Text(e.program)}});
        } else {
            row.insert("process", QJsonValue());
            const std::string why = OwnerReason(e);
            row.insert("processUnknown", why.empty() ? QJsonValue() : Text(why));
        }
    }
    if (extras.details && item.IsTcp()) {
        const TcpFigures& f = e.Figures();
        row.insert("tcpInfo", f.known ? QJsonValue(QJsonObject{{"rttUs", qint64(f.rttUs)},
                                                               {"rttVarUs", qint64(f.rttVarUs)},
                                                               {"retransmissions", qint64(f.retrans)},
                                                               {"bytesSent", qint64(f.bytesSent)},
                                                               {"bytesReceived", qint64(f.bytesReceived)}})
                                      : QJsonValue());
    }
    return row;
}

// A --once line with what --processes and --details add after the row text:
// " name (pid)" (or " -") and " rtt=0.052 rttvar=0.021 retrans=0 sent=1200
// received=88" (milliseconds; nothing for a socket without figures).
void AppendOnceLine(std::string& out, bool resolve, const CConnItem& item, RowExtras extras)
{
    AppendRowText(out, resolve, item);
    if (extras.processes) {
        out += ' ';
        if (item.extra.Get().owner == OwnerState::Unknown)
            out += '-';
        else
            AppendOwnerText(out, item.extra.Get());
    }
    const TcpFigures& f = item.extra.Get().Figures();
    if (extras.details && item.IsTcp() && f.known) {
        out += " rtt=";
        AppendRttText(out, f.rttUs);
        out += " rttvar=";
        AppendRttText(out, f.rttVarUs);
        out += " retrans=" + std::to_string(f.retrans) + " sent=" + std::to_string(f.bytesSent) +
               " received=" + std::to_string(f.bytesReceived);
    }
    out += '\n';
}

QJsonObject SettingsJson(const ViewOptions& o)
{
    return QJsonObject{{"tcp", o.TCP},       {"udp", o.UDP},   {"listen", o.Listen},
                       {"numeric", !o.Resolve}, {"ipv4", o.IPv4}, {"ipv6", o.IPv6}};
}

// The change lines of a watch on standard output: the log's own line
// ("<time> <mark> <row>") or, with --json, one object per line. They go out in
// blocks as they are made, and a reading's last lines when it is done.
class ChangePrinter : public ChangeObserver {
public:
    ChangePrinter(BlockWriter& out, bool json, bool resolve, RowExtras extras = {})
        : m_out(out), m_json(json), m_resolve(resolve), m_extras(extras)
    {
    }

    void Change(const CConnItem& item, char mark) override
    {
        // A new row's owner and figures are read after the walk: its object waits
        // for the end of the reading. The records stay until a later cycle.
        if (m_json && (m_extras.processes || m_extras.details)) {
            m_pending.push_back({&item, mark, QDateTime::currentDateTime()});
            return;
        }
        Write(item, mark, QDateTime());
    }

    // After each reading: its lines reach the reader at once. False when standard
    // output cannot be written (a closed pipe has ended the program).
    bool Flush()
    {
        for (const Pending& p : m_pending)
            Write(*p.item, p.mark, p.time);
        m_pending.clear();
        return m_out.Finish();
    }

private:
    struct Pending {
        const CConnItem* item;
        char mark;
        QDateTime time;
    };

    void Write(const CConnItem& item, char mark, const QDateTime& when)
    {
        std::string& out = m_out.Buffer();
        if (m_json) {
            const char* kind = mark == '+' ? "new" : mark == '*' ? "changed" : mark == '-' ? "vanished" : "present";
            QJsonObject o = RowJson(m_resolve, item, m_extras);
            o.insert("time", IsoTimeStamp(when.isValid() ? when : QDateTime::currentDateTime()));
            o.insert("change", kind);
            const QByteArray line = QJsonDocument(o).toJson(QJsonDocument::Compact);
            out.append(line.constData(), size_t(line.size()));
        } else {
            // A first fill lists every row within the same second or two: the
            // time's text is made once per second.
            const std::time_t now = std::time(nullptr);
            if (now != m_stampTime || m_stamp.empty()) {
                m_stamp.clear();
                AppendLogStamp(m_stamp, now);
                m_stampTime = now;
            }
            out += m_stamp;
            out += ' ';
            AppendChangeText(out, mark, item);
        }
        out += '\n';
        m_out.LineDone();
    }

    BlockWriter& m_out;
    bool m_json, m_resolve;
    RowExtras m_extras;
    std::vector<Pending> m_pending;
    std::time_t m_stampTime = 0;
    std::string m_stamp;
};

// Receives the resolver's answers on the main thread.
class Window : public QObject {
public:
    Window(ConnEngine& engine, NameResolver*& resolver) : m_engine(engine), m_resolver(resolver) {}
    void OnAnswer(const HostAnswer& answer)
    {
        m_engine.OnNameAnswer(answer);
        if (m_waiting && m_resolver && m_resolver->PendingCount() == 0)
            m_waiting->quit(); // the last answer is in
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
    if (resolver.PendingCount() == 0 || StopSignalSeen())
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
    // Everything but a line of Qt's own window options leads here, so that a
    // mistyped option or a stray word is refused rather than opening a window.
    return !IsViewerWindowCommandLine(argc, argv);
}

int RunHeadless(int argc, char** argv)
{
    EndQuietlyOnClosedPipe();
    Arguments args;
    const std::string complaint = Parse(argc, argv, args);
    if (args.help)
        return WriteStandardOutput("portlume", ViewerHelp()) ? 0 : 1;
    if (args.version)
        return WriteStandardOutput("portlume", VersionText("portlume")) ? 0 : 1;
    if (!complaint.empty())
        return UsageError("portlume", complaint);
    // SIGINT, SIGTERM and SIGHUP (the terminal it runs in was closed) end the watch
    // normally. A system call they interrupt returns, so the stop is seen at once,
    // whatever the program was waiting in.
    // Another namespace is joined before any thread starts, so every socket of the
    // program lives there; where that is not allowed its tables come from /proc.
    NamespaceReading ns;
    if (!args.netns.empty()) {
        std::string why;
        if (!OpenNetNamespace(args.netns, ns, why)) {
            std::fprintf(stderr, "portlume: %s\n", why.c_str());
            return 1;
        }
    }
    CatchStopSignals(InterruptedCalls::Return);
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Kelvory"));
    QCoreApplication::setApplicationName(QString::fromUtf8(kViewerApplication));
    const QDateTime start = QDateTime::currentDateTime();

    SystemConnClock clock;
    BlockWriter output(stdout);
    StreamRows streamRows(output);
    // A numeric --once listing writes each row as it arrives; with names the rows
    // wait for their names first, and a JSON document is written whole.
    const bool streaming = args.once && args.numeric && !args.json && !args.processes && !args.details;
    ConnEngine engine(clock, streaming ? &streamRows : nullptr);
    engine.Mib().SetPrintStream(stderr); // agent errors stay out of the listing
    bool storedLog = false;
    if (args.watch) {
        // The mark times, the interval and the log; what is shown comes from the
        // command line alone.
        SettingsStore store(kViewerApplication);
        SayUnreadSettings("portlume", store);
        engine.options = LoadViewOptions(store);
        storedLog = engine.options.Log;
    }
    ViewOptions& o = engine.options;
    o.Resolve = !args.numeric;
    o.TCP = !args.noTcp;
    o.UDP = !args.noUdp;
    o.Listen = !args.noListen;
    o.IPv4 = !args.only6;
    o.IPv6 = !args.only4;
    const bool logToStdout = args.log == "-";
    if (!args.log.empty() && !logToStdout)
        o.LogFile = args.log;
    const bool writeLog = !args.log.empty() || storedLog;
    const std::string logName = logToStdout ? std::string("standard output") : o.LogFile;
    const RowExtras extras{args.processes, args.details};
    ChangePrinter printer(output, args.json, o.Resolve, extras);
    engine.Extras().processes = args.processes;
    engine.Extras().figures = args.details;
    if (args.watch && !args.quiet && !logToStdout)
        engine.SetChangeObserver(&printer);

    // Another host's tables are read ahead of each cycle; a reading that fails keeps
    // the last table.
    std::unique_ptr<SnmpTableSource> remote;
    if (!args.remote.host.empty()) {
        SettingsStore store(kViewerApplication);
        SayUnreadSettings("portlume", store);
        SnmpTarget target;
        std::string why;
        bool usage = false;
        if (!MakeSnmpTarget(args.remote, LoadRemoteSettings(store), target, why, &usage)) {
            if (usage)
                return UsageError("portlume", why);
            std::fprintf(stderr, "portlume: %s\n", why.c_str());
            return 1;
        }
        remote = std::make_unique<SnmpTableSource>(std::move(target));
        remote->StopWhenReadable(StopSignalFd()); // a stop signal ends a reading at once
    }
    auto fetch = [&] { return !remote || remote->Fetch(o.TCP, o.UDP, o.IPv4, o.IPv6); };
    auto fetchFailed = [&] {
        std::fprintf(stderr, "portlume: %s\n", remote->Error().c_str());
        return 1;
    };
    std::unique_ptr<SourceAgent> procAgent;
    if (ns.proc)
        procAgent = std::make_unique<SourceAgent>(*ns.proc);
    if (remote ? !engine.Init(*remote) : procAgent ? !engine.Init(*procAgent) : !engine.Init()) {
        std::fprintf(stderr, "portlume: cannot load the connection table agent %s\n", kMibAgentModuleName);
        return 1;
    }
    // A namespace read through a process's /proc tables lives in a kernel namespace
    // this program is not in: its dump and its ended sockets would be this one's.
    if (procAgent)
        engine.Extras().UseKernel(ConnExtras::Kernel::None);
    // --once waits for its names with several lookups at once, and ends at its
    // deadline without waiting for lookups still inside the C library.
    constexpr size_t kOnceLookups = 16;
    AsyncHostLookup lookups(args.once ? kOnceLookups : AsyncHostLookup::kDefaultWorkers, args.once ? 0 : 500);
    NameResolver* active = nullptr;
    Window window(engine, active);
    NameResolver resolver(
        &window, [&window](const HostAnswer& answer) { window.OnAnswer(answer); }, true, lookups,
        args.once ? kOnceLookups : 1);
    if (o.Resolve) {
        engine.SetResolver(&resolver);
        active = &resolver;
    }

    SignalWake wake; // a stop signal ends the waits below

    if (args.once) {
        if (!fetch())
            return fetchFailed();
        engine.ApplySettings();
        if (o.Resolve)
            WaitForNames(resolver, window, wake, 5000);
        if (args.json) {
            QJsonArray rows;
            for (const CConnItem& item : engine.List().Items())
                rows.append(RowJson(o.Resolve, item, extras));
            QJsonObject doc{{"schema", 1},
                                  {"program", "portlume"},
                                  {"version", KELVORY_VERSION},
                                  {"start", IsoTimeStamp(start)},
                                  {"settings", SettingsJson(o)},
                                  {"rows", rows}};
            if (remote)
                doc.insert("host", Text(remote->Target().Address()));
            const QByteArray text = QJsonDocument(doc).toJson(QJsonDocument::Indented);
            output.Buffer().append(text.constData(), size_t(text.size()));
        } else if (o.Resolve || !streaming) {
            for (const CConnItem& item : engine.List().Items()) {
                AppendOnceLine(output.Buffer(), o.Resolve, item, extras);
                output.LineDone();
            }
        }
        return output.Finish() ? 0 : 1;
    }

    if (logToStdout) {
        const int fd = ::dup(STDOUT_FILENO);
        if (fd < 0 || !engine.OpenLogOn(fd)) {
            const int error = errno;
            const std::string why = fd >= 0 && !engine.LogError().empty() ? engine.LogError() : std::strerror(error);
            std::fprintf(stderr, "portlume: cannot write the log to standard output: %s\n", why.c_str());
            return 1;
        }
    }
    // A log named on the command line is what the watch was asked for: losing it ends
    // the watch. The stored log of the window's Logging setting is not: its failure is
    // said once and the watch goes on without it.
    const bool logAsked = !args.log.empty();
    bool logLetGo = false;
    if (writeLog && !logToStdout && !engine.OpenLog()) {
        std::fprintf(stderr, "portlume: cannot open the log file %s: %s%s\n", o.LogFile.c_str(),
                     engine.LogError().c_str(), logAsked ? "" : "; the watch goes on without it");
        if (logAsked)
            return 1;
        logLetGo = true;
    }
    auto logLost = [&] {
        if (!writeLog || logLetGo || engine.IsLogOpen())
            return false;
        if (logAsked)
            return true;
        std::fprintf(stderr, "portlume: writing the log file %s failed: %s; the watch goes on without it\n",
                     logName.c_str(), engine.LogError().c_str());
        logLetGo = true;
        return false;
    };
    const long interval = args.interval > 0 ? args.interval : (o.SecTimer > 0 ? o.SecTimer : 5);
    // Sockets that open and close between two readings come from the kernel's
    // destroy notifications; without them the watch shows what its readings see
    // and says so in its first line. Only the kernel this program runs in tells them:
    // another host's rows, or a namespace's read from outside it, come from the
    // readings alone.
    const bool ownKernel = engine.Extras().KernelOfRows() == ConnExtras::Kernel::Own;
    if (ownKernel && !engine.Extras().WatchEnded()) {
        const std::string text = engine.Extras().EndedError() +
                                 "; connections that open and close between two readings are not seen";
        if (args.json) {
            const QByteArray line = QJsonDocument(QJsonObject{{"notice", Text(text)}}).toJson(QJsonDocument::Compact);
            output.Buffer().append(line.constData(), size_t(line.size()));
            output.Buffer() += '\n';
        } else if (!args.quiet) {
            output.Buffer() += "# " + text + "\n";
        }
        std::fprintf(stderr, "portlume: %s\n", text.c_str());
    }
    engine.Extras().onNotice = [](const std::string& text) { std::fprintf(stderr, "portlume: %s\n", text.c_str()); };
    if (!fetch())
        return fetchFailed();
    engine.ApplySettings(); // the first fill
    if (logLost())
        return LogFailed(logName, engine.LogError());
    if (!printer.Flush())
        return 1;
    bool readingFailed = false; // a reading of another host failed during the watch
    enum class End { Done, LogFailed, OutputFailed };
    End end = End::Done;
    if (!StopSignalSeen() && args.cycles != 0) {
        // Sleeps in the event loop between readings; a reading that runs long
        // delays the next one instead of causing a burst of catch-up readings.
        QEventLoop loop;
        QTimer timer;
        timer.setTimerType(Qt::PreciseTimer);
        long done = 0;
        bool stale = false;
        QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
            if (StopSignalSeen()) {
                loop.quit();
                return;
            }
            ++done;
            if (fetch()) {
                if (stale)
                    std::fprintf(stderr, "portlume: %s answers again\n", remote->Label().c_str());
                stale = false;
                engine.UpdateTable(false);
            } else if (StopSignalSeen()) {
                loop.quit(); // the reading was stopped: the watch ends as a stop ends it
                return;
            } else {
                // Said once for each stretch without answers, not on every reading.
                if (!stale)
                    std::fprintf(stderr, "portlume: %s; the last table is kept (stale) until the host answers\n",
                                 remote->Error().c_str());
                stale = true;
                readingFailed = true;
            }
            if (logLost()) {
                end = End::LogFailed;
                loop.quit();
            } else if (!printer.Flush()) {
                end = End::OutputFailed;
                loop.quit();
            } else if (args.cycles >= 0 && done >= args.cycles) {
                loop.quit();
            }
        });
        timer.start(int(interval * 1000));
        // Sockets that ended are told as they end, between readings too.
        std::unique_ptr<QSocketNotifier> ended;
        if (engine.Extras().WatchingEnded()) {
            ended = std::make_unique<QSocketNotifier>(engine.Extras().EndedFd(), QSocketNotifier::Read);
            QObject::connect(ended.get(), &QSocketNotifier::activated, &loop, [&] {
                engine.Extras().DrainEnded();
                if (logLost()) {
                    end = End::LogFailed;
                    loop.quit();
                } else if (!printer.Flush()) {
                    end = End::OutputFailed;
                    loop.quit();
                }
            });
        }
        wake.Watch(&loop);
        loop.exec();
        wake.Watch(nullptr);
        timer.stop();
    }
    if (end == End::LogFailed)
        return LogFailed(logName, engine.LogError());
    if (end == End::OutputFailed)
        return 1;
    // Names still on their way go to the log before it ends, briefly.
    if (o.Resolve && !StopSignalSeen())
        WaitForNames(resolver, window, wake, 2000);
    engine.CloseLog();
    return printer.Flush() && !readingFailed ? 0 : 1;
}

} // namespace kv
