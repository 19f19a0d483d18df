/*
 * Runs the viewer without a window: either one reading of the connection tables, or a watch that
 * reports changes until a cycle count or a signal ends it. RunHeadless parses the command line
 * into Arguments, sets the engine's options from it, and fills the table through ApplySettings
 * and, in a watch, UpdateTable. Changes go to ChangePrinter, which gathers lines until Flush
 * writes them after a cycle. Looked-up names come back as events to Window, so the waits run the
 * event loop. Both waiting loops end when the signal handler has set g_stop.
 */
#include "viewer/engine/headless.h"

#include "common/hostlookup.h"
#include "common/nameresolver.h"
#include "common/platform/cliusage.h"
#include "common/platform/privatemessage.h"
#include "common/platform/settingsstore.h"
#include "viewer/engine/connengine.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QElapsedTimer>
#include <QEventLoop>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <unistd.h>

namespace kv {

namespace {

// The handler does no more than set this flag, since little else is allowed inside a signal
// handler; the loops look at it and end in the normal way.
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

// Filled by Parse. The -1 of interval and cycles and the empty log also mean "not given", which is
// how Parse finds them on a line without --watch.
struct Arguments {
    bool once = false;
    bool watch = false;
    bool numeric = false;
    bool noTcp = false, noUdp = false, noListen = false;
    bool json = false;
    bool quiet = false;
    bool help = false, version = false;
    long interval = -1; // -1: the stored SecTimer
    long cycles = -1;   // -1: until a signal
    std::string log;    // empty: the stored log when its Log setting is on; "-": standard output
};

const char* const kHelp =
    "usage: portlume [Qt options]\n"
    "usage: portlume --once [--numeric] [--no-tcp] [--no-udp] [--no-listen] [--json]\n"
    "usage: portlume --watch [--interval S] [--cycles K] [--log FILE] [--quiet] [--numeric]\n"
    "                         [--no-tcp] [--no-udp] [--no-listen] [--json]\n"
    "usage: portlume --help | --version\n"
    "\n"
    "Portlume shows the TCP connections and UDP listeners of this machine.\n"
    "  portlume           the window\n"
    "  portlume --once    one reading of the tables, one line per row:\n"
    "                     \"TCP local:port remote:port STATE\" or \"UDP local:port\"\n"
    "  portlume --watch   the first fill, then a reading every S seconds; each change\n"
    "                     line (\"+\" new, \"*\" changed, \"-\" vanished, blank for the first\n"
    "                     fill) goes to standard output as it happens, until K readings\n"
    "                     have run or SIGINT, SIGTERM or SIGHUP arrives\n"
    "\n"
    "Without a window, the rows shown come from these options alone, never from the\n"
    "window's stored toggles:\n"
    "  --no-tcp        no TCP connections\n"
    "  --no-udp        no UDP listeners\n"
    "  --no-listen     no listening TCP ports\n"
    "  --numeric       addresses and ports as numbers (no name lookups)\n"
    "  --json          --once: one JSON document; --watch: one JSON object per change\n"
    "                  and line (JSON Lines)\n"
    "Only with --watch:\n"
    "  --interval S    seconds between readings (default: the stored update interval)\n"
    "  --cycles K      end after K readings after the first fill\n"
    "  --log FILE      also append the change log to FILE (\"-\": the log on standard\n"
    "                  output instead of the change lines); without --log the stored log\n"
    "                  file is written only when logging is switched on in the window\n"
    "  --quiet         no change lines on standard output\n"
    "  -h, --help      this help;  --version  the program's version\n"
    "Exit status: 0 done, 1 failure (the reason on standard error), 2 bad usage.\n";

// Accepts a decimal whole number from low up to INT_MAX / 1000, which is 2147483, and leaves value
// untouched otherwise. The upper bound keeps a number of seconds within an int after it is turned
// into milliseconds.
bool Number(const QString& text, long low, long& value)
{
    // toLongLong ignores white space around the number; the pattern refuses it.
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
    QCommandLineParser parser;
    // With this mode "-once" is read as the option "once" and not as a cluster of one-letter
    // options.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // A third string makes the option take a value. The descriptions stay empty because the help
    // text is kHelp and not the parser's own.
    parser.addOptions({
        {"once", ""}, {"watch", ""}, {"numeric", ""}, {"no-tcp", ""}, {"no-udp", ""}, {"no-listen", ""},
        {"json", ""}, {"quiet", ""}, {{"h", "help"}, ""}, {"version", ""},
        {"interval", "", "S"}, {"cycles", "", "K"}, {"log", "", "FILE"},
    });
    // Built from argv by hand, because RunHeadless calls this before the QCoreApplication exists.
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const bool parsed = parser.parse(args);
    // Help and version are answered wherever they stand, also on a line that is
    // wrong otherwise.
    for (int i = 1; i < argc; ++i) {
        a.help = a.help || IsHelpArgument(argv[i]);
        a.version = a.version || IsVersionArgument(argv[i]);
    }
    if (a.help || a.version)
        return {};
    if (!parsed) {
        const QStringList unknown = parser.unknownOptionNames();
        if (!unknown.isEmpty())
            return "unknown option --" + unknown.front().toStdString();
        // An option that takes a value can lack it only at the end of the line, so the last
        // argument tells which one it was: "--watch --interval" gives "--interval needs a value".
        const std::string last = argv[argc - 1];
        if (last == "--interval" || last == "--cycles" || last == "--log")
            return last + " needs a value";
        return ParserComplaint(parser.errorText());
    }
    if (!parser.positionalArguments().isEmpty())
        return "unexpected argument " + parser.positionalArguments().front().toLocal8Bit().toStdString();
    a.once = parser.isSet("once");
    a.watch = parser.isSet("watch");
    a.numeric = parser.isSet("numeric");
    a.noTcp = parser.isSet("no-tcp");
    a.noUdp = parser.isSet("no-udp");
    a.noListen = parser.isSet("no-listen");
    a.json = parser.isSet("json");
    a.quiet = parser.isSet("quiet");
    // The lower bounds differ: an interval of 0 is refused, while 0 cycles is allowed and means
    // the first fill alone.
    if (parser.isSet("interval") && !Number(parser.value("interval"), 1, a.interval))
        return "--interval needs a whole number of seconds, at least 1";
    if (parser.isSet("cycles") && !Number(parser.value("cycles"), 0, a.cycles))
        return "--cycles needs a whole number, at least 0";
    if (parser.isSet("log")) {
        a.log = parser.value("log").toLocal8Bit().toStdString();
        if (a.log.empty())
            return "--log needs a file name";
    }
    // Equal flags mean that both modes were given or neither.
    if (a.once == a.watch)
        return "give either --once or --watch";
    if (a.once && (a.interval >= 0 || a.cycles >= 0 || !a.log.empty() || a.quiet))
        return "--interval, --cycles, --log and --quiet go with --watch";
    // Checked after the --once test, so this concerns a watch, whose JSON lines and log would be
    // mixed in one stream.
    if (a.json && a.log == "-")
        return "--json and --log - both write to standard output";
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

QJsonValue Text(const std::string& s)
{
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// One end of a row: the numeric address and port, and the names when looked up.
QJsonObject EndpointJson(bool resolve, uint32_t address, int port, bool resolved, const std::string& name)
{
    // A default QJsonValue is null. The service stays null without lookups, for port 0, and when
    // PortText gives back just the number: "https" for 443 is kept, "50000" for 50000 is not.
    QJsonValue service;
    if (resolve && port != 0) {
        const std::string text = PortText(true, port);
        if (text != std::to_string(port))
            service = Text(text);
    }
    return QJsonObject{{"address", Text(DottedAddress(address))},
                       {"port", port},
                       {"name", resolve && resolved && !name.empty() ? Text(name) : QJsonValue()},
                       {"service", service}};
}

QJsonObject RowJson(bool resolve, const CConnItem& item)
{
    QJsonObject row{{"protocol", item.IsTcp() ? "tcp" : "udp"},
                    {"local", EndpointJson(resolve, item.localAddr, item.localPort, item.localResolved, item.localName)}};
    // A UDP row has no remote end and no state, so these keys are left out and not set to null.
    if (item.IsTcp()) {
        row.insert("remote",
                   EndpointJson(resolve, item.remoteAddr, item.remotePort, item.remoteResolved, item.remoteName));
        row.insert("state", TcpStateName(uint32_t(item.state)));
    }
    return row;
}

QJsonObject SettingsJson(const ViewOptions& o)
{
    return QJsonObject{{"tcp", o.TCP}, {"udp", o.UDP}, {"listen", o.Listen}, {"numeric", !o.Resolve}};
}

// The change lines of a watch on standard output: the log's own line
// ("<time> <mark> <row>") or, with --json, one object per line.
class ChangePrinter : public ChangeObserver {
public:
    ChangePrinter(bool json, bool resolve) : m_json(json), m_resolve(resolve) {}

    // Only appends to m_pending; nothing is written before Flush. The JSON form carries the row's
    // fields, the plain form the text the item gives for the log.
    void Change(const CConnItem& item, char mark) override
    {
        if (m_json) {
            // The blank mark of the first fill falls through to "present".
            const char* kind = mark == '+' ? "new" : mark == '*' ? "changed" : mark == '-' ? "vanished" : "present";
            QJsonObject o = RowJson(m_resolve, item);
            o.insert("time", IsoTimeStamp(QDateTime::currentDateTime()));
            o.insert("change", kind);
            // Compact output has no line breaks of its own, and those inside strings are escaped,
            // so each object stays on one line as JSON Lines needs.
            m_pending += QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
            m_pending += '\n';
            return;
        }
        char stamp[128];
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        // strftime returns the number of characters it wrote, or 0 when the text does not fit, so
        // an unfilled stamp adds nothing.
        m_pending.append(stamp, std::strftime(stamp, sizeof stamp, "%c", &local));
        m_pending += ' ';
        m_pending += mark;
        m_pending += ' ';
        m_pending += item.GetLogText();
        m_pending += '\n';
    }

    // After each cycle: the lines of the cycle reach the reader at once. False when
    // standard output cannot be written (a closed pipe has ended the program).
    bool Flush()
    {
        if (m_pending.empty())
            return true;
        const bool ok = WriteStandardOutput("portlume", m_pending);
        // Cleared also after a failed write, so the same lines are not put out a second time.
        m_pending.clear();
        return ok;
    }

private:
    bool m_json, m_resolve;
    std::string m_pending;
};

// Receives the resolver's completions on the main thread.
class Window : public QObject {
public:
    // Keeps a reference to the engine, which must outlive this object; RunHeadless declares the
    // engine first for that.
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
    // The limit covers the whole wait and is not restarted by a name that arrives. A stop signal
    // ends the wait too, with names still pending.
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
    // Every option of the modes without a window leads here, so that one given
    // without --once or --watch is refused rather than opening a window.
    static const char* const options[] = {"--once",    "--watch", "--numeric", "--no-tcp", "--no-udp",
                                          "--no-listen", "--json",  "--quiet",   "--interval", "--cycles",
                                          "--log",     "--version"};
    for (int i = 1; i < argc; ++i) {
        if (IsHelpArgument(argv[i]))
            return true;
        for (const char* o : options) {
            // The option must match in full and be followed by the end or by "=": "--log=x"
            // matches "--log", while "--logfile" does not.
            const size_t n = std::strlen(o);
            if (std::strncmp(argv[i], o, n) == 0 && (argv[i][n] == '\0' || argv[i][n] == '='))
                return true;
        }
    }
    return false;
}

int RunHeadless(int argc, char** argv)
{
    EndQuietlyOnClosedPipe();
    Arguments args;
    // For help and version Parse returns no complaint even on a wrong line, so those two are
    // answered before the complaint is looked at.
    const std::string complaint = Parse(argc, argv, args);
    if (args.help)
        return WriteStandardOutput("portlume", kHelp) ? 0 : 1;
    if (args.version)
        return WriteStandardOutput("portlume", VersionText("portlume")) ? 0 : 1;
    if (!complaint.empty())
        return UsageError("portlume", complaint);
    CatchStopSignals();
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Kelvory"));
    QCoreApplication::setApplicationName(QString::fromUtf8(kViewerApplication));
    const QDateTime start = QDateTime::currentDateTime();

    SystemConnClock clock;
    ConnEngine engine(clock, nullptr);
    engine.Mib().SetPrintStream(stderr); // agent errors stay out of the listing
    bool storedLog = false;
    if (args.watch) {
        // The mark times, the interval and the log; what is shown comes from the
        // command line alone.
        SettingsStore store(kViewerApplication);
        engine.options = LoadViewOptions(store);
        storedLog = engine.options.Log;
    }
    ViewOptions& o = engine.options;
    // These four overwrite what LoadViewOptions has just set in a watch, so they have to come
    // after it.
    o.Resolve = !args.numeric;
    o.TCP = !args.noTcp;
    o.UDP = !args.noUdp;
    o.Listen = !args.noListen;
    const bool logToStdout = args.log == "-";
    if (!args.log.empty() && !logToStdout)
        o.LogFile = args.log;
    // A stored log setting is enough to write a log. With --log FILE the name replaces the stored
    // path, so the changes go to that file and not to both.
    const bool writeLog = !args.log.empty() || storedLog;
    const std::string logName = logToStdout ? std::string("standard output") : o.LogFile;
    ChangePrinter printer(args.json, o.Resolve);
    // Attached before the first ApplySettings, so that the rows of the first fill are reported as
    // well.
    if (args.watch && !args.quiet && !logToStdout)
        engine.SetChangeObserver(&printer);

    if (!engine.Init()) {
        std::fprintf(stderr, "portlume: cannot load the connection table agent %s\n", kMibAgentModuleName);
        return 1;
    }
    // The resolver is given the window and the lookups. Declared last, it is destroyed before
    // either of them.
    AsyncHostLookup lookups;
    Window window(engine);
    NameResolver resolver(&window, msg::WM_VIEWER_NAME_RESOLVED, true, lookups);
    if (o.Resolve)
        engine.SetResolver(&resolver);

    if (args.once) {
        engine.ApplySettings();
        // The listing is built after this wait so that names can appear in it; after five seconds
        // it is printed with the names that have come.
        if (o.Resolve)
            WaitForNames(resolver, 5000);
        std::string out;
        if (args.json) {
            QJsonArray rows;
            for (const CConnItem& item : engine.List().Items())
                rows.append(RowJson(o.Resolve, item));
            const QJsonObject doc{{"schema", 1},
                                  {"program", "portlume"},
                                  {"version", KELVORY_VERSION},
                                  {"start", IsoTimeStamp(start)},
                                  {"settings", SettingsJson(o)},
                                  {"rows", rows}};
            out = QJsonDocument(doc).toJson(QJsonDocument::Indented).toStdString();
        } else {
            for (const CConnItem& item : engine.List().Items())
                out += RowLine(o.Resolve, item);
        }
        return WriteStandardOutput("portlume", out) ? 0 : 1;
    }

    if (logToStdout) {
        // The log gets a duplicate descriptor: closing that one leaves STDOUT_FILENO itself open.
        const int fd = ::dup(STDOUT_FILENO);
        if (fd < 0 || !engine.OpenLogOn(fd)) {
            // errno is kept before further calls can change it. The engine's own reason is
            // preferred, but a failed dup has only errno.
            const int error = errno;
            const std::string why = fd >= 0 && !engine.LogError().empty() ? engine.LogError() : std::strerror(error);
            std::fprintf(stderr, "portlume: cannot write the log to standard output: %s\n", why.c_str());
            return 1;
        }
    } else if (writeLog && !engine.OpenLog()) {
        std::fprintf(stderr, "portlume: cannot open the log file %s: %s\n", o.LogFile.c_str(), engine.LogError().c_str());
        return 1;
    }
    // The command line wins, then the stored SecTimer, then 5 seconds. With 10 stored, "--interval
    // 2" gives 2 and no option gives 10; with 0 stored and no option it is 5.
    const long interval = args.interval > 0 ? args.interval : (o.SecTimer > 0 ? o.SecTimer : 5);
    engine.ApplySettings(); // the first fill
    // The log was opened above, so finding it closed after a fill is taken as a failed write. The
    // same test follows each later cycle.
    if (writeLog && !engine.IsLogOpen())
        return LogFailed(logName, engine.LogError());
    if (!printer.Flush())
        return 1;
    QElapsedTimer timer;
    timer.start();
    // A due time in milliseconds since the timer started, not a pause. With an interval of 5 the
    // readings fall due at 5000 and 10000 even if the first one takes 300 ms.
    qint64 next = interval * 1000;
    // done counts readings after the first fill, so "--cycles 0" skips the loop. A negative count
    // sets no limit.
    for (long done = 0; !g_stop && (args.cycles < 0 || done < args.cycles);) {
        const qint64 wait = next - timer.elapsed();
        if (wait > 0) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents,
                                            int(wait < 100 ? wait : 100));
            // Goes back to the loop condition, so a stop signal is seen before the next reading
            // and the remaining wait is worked out afresh.
            continue;
        }
        engine.UpdateTable(false);
        ++done;
        if (writeLog && !engine.IsLogOpen())
            return LogFailed(logName, engine.LogError());
        if (!printer.Flush())
            return 1;
        next += interval * 1000;
        // With an interval of 5, a cycle due at 5000 that ends at 17000 leaves next at 10000,
        // already past; it is moved to 22000.
        if (next < timer.elapsed()) // a cycle that ran long: no burst of catch-up cycles
            next = timer.elapsed() + interval * 1000;
    }
    // Names still on their way go to the log before it ends, briefly.
    if (o.Resolve && !g_stop)
        WaitForNames(resolver, 2000);
    engine.CloseLog();
    // Change lines that came in after the last cycle's Flush, during the wait for names, would
    // otherwise be dropped with the printer.
    if (!printer.Flush())
        return 1;
    return 0;
}

} // namespace kv
