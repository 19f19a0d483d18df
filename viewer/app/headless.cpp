#include "viewer/app/headless.h"

#include "viewer/app/headlessclose.h"
#include "viewer/app/headlesshistory.h"
#include "viewer/app/headlessjson.h"
#include "viewer/app/vieweroptions.h"

#include "common/hostlookup.h"
#include "common/nameresolver.h"
#include "common/netowner/netowner.h"
#include "common/platform/cliusage.h"
#include "common/platform/settingsstore.h"
#include "common/platform/stopsignals.h"
#include "viewer/engine/conncolumns.h"
#include "common/web/metricsserver.h"
#include "common/web/webauth.h"
#include "viewer/engine/connengine.h"
#include "viewer/engine/connmetrics.h"
#include "viewer/engine/connsession.h"
#include "viewer/engine/netnslist.h"
#include "viewer/history/historymodule.h"
#include "viewer/remote/remoteoptions.h"
#include "viewer/remote/snmpmodule.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_set>

namespace kv {

namespace {

// Ends the event loop being waited in when a stop signal arrives, so waiting costs
// nothing until then.
class SignalWake {
public:
    SignalWake()
        : m_notifier([this] {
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
    // what: the output's name in a complaint.
    explicit BlockWriter(FILE* stream, std::string what = "standard output") : m_stream(stream), m_what(std::move(what))
    {
        m_buffer.reserve(kBlock + 1024);
    }
    std::string& Buffer() { return m_buffer; }
    // After a line was appended to Buffer().
    void LineDone()
    {
        if (m_buffer.size() >= kBlock)
            Flush();
    }
    void Flush()
    {
        if (!m_failed && !m_buffer.empty() &&
            std::fwrite(m_buffer.data(), 1, m_buffer.size(), m_stream) != m_buffer.size()) {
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
        if (m_error == EPIPE && m_stream == stdout)
            std::_Exit(1); // the reader has gone (SIGPIPE ignored): end without a word
        if (!m_reported)
            std::fprintf(stderr, "portlume: cannot write to %s: %s\n", m_what.c_str(), std::strerror(m_error));
        m_reported = true;
        return false;
    }

private:
    FILE* m_stream;
    std::string m_what;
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
    bool openmetrics = false; // --once: the counts instead of the rows
    bool processes = false, details = false;
    bool quiet = false;
    bool help = false, version = false;
    long interval = -1;   // -1: the stored SecTimer
    long cycles = -1;     // -1: until a signal
    std::string log;      // empty: the stored log when its Log setting is on; "-": standard output
    RemoteRequest remote; // host empty: this machine
    std::string netns;    // a namespace's name or a process id; empty: this program's own
    std::string exporter; // [ADDR:]PORT of the metrics endpoint; empty: none
    std::string webAuth;  // the file of its user and password hash; empty: no authentication
    std::string events;   // the JSON Lines file of the changes ("-": standard output); empty: none
    std::string hosts;    // a file of SNMP agents read in turn (--exporter only); empty: none
    bool close = false;   // --close: closes what closeFilter matches (with yes) or lists it
    std::string closeFilter;
    bool yes = false;
    std::string asnDb;        // the AS database the lines and rows tell the peer's AS from; empty: none
    std::string countryDb;    // the country database, likewise
    std::string history;      // the history file a watch writes; empty: none
    bool listHistory = false; // --history FILE alone: its listing
    HistoryListing listing;   // what the listing asks for
};

// The options that name another host, in the order of RemoteRequest's fields.
const char* const kRemoteOptions[] = {"host",      "snmp-version",   "community-file", "user",
                                      "auth-file", "security-level", "auth-protocol",  "priv-protocol"};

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

// `--history FILE` without --once or --watch: the listing, its free words the filter.
std::string ParseHistoryListing(const cli::Parsed& parser, Arguments& a)
{
    a.listHistory = true;
    HistoryListing& l = a.listing;
    l.file = parser.Value("history");
    if (l.file.empty())
        return "--history needs a file name";
    if (!parser.qtOptions.empty())
        return parser.qtOptions.front() + " goes with the window";
    for (const cli::Given& g : parser.given) {
        if (!(g.option->modes & kViewerHistory))
            return g.spelled + " goes with --once or --watch, not with a listing of --history";
    }
    for (const std::string& word : parser.free)
        l.filter += (l.filter.empty() ? "" : " ") + word;
    l.since = parser.Value("since");
    l.until = parser.Value("until");
    if ((parser.IsSet("since") && l.since.empty()) || (parser.IsSet("until") && l.until.empty()))
        return "--since and --until need a time";
    l.json = parser.IsSet("json");
    return {};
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
    if (parser.IsSet("history") && !parser.IsSet("once") && !parser.IsSet("watch"))
        return ParseHistoryListing(parser, a);
    if (parser.IsSet("since") || parser.IsSet("until"))
        return "--since and --until go with a listing: portlume --history FILE [FILTER]";
    if (!parser.free.empty())
        return "unexpected argument " + parser.free.front();
    if (parser.mode == kViewerClose && !parser.modesClash) {
        a.close = true;
        a.closeFilter = parser.Value("close");
        a.yes = parser.IsSet("yes");
        if (const cli::Given* misplaced = parser.FirstMisplaced())
            return cli::GoesWith(ViewerOptions(), *misplaced);
        if (!parser.qtOptions.empty())
            return parser.qtOptions.front() + " goes with the window";
        if (a.closeFilter.find_first_not_of(" \t") == std::string::npos)
            return "--close needs a filter: a whole table is never closed at once";
        return {};
    }
    if (parser.IsSet("yes") && !parser.IsSet("close"))
        return "--yes goes with --close";
    a.once = parser.IsSet("once");
    a.watch = parser.IsSet("watch");
    a.numeric = parser.IsSet("numeric");
    a.noTcp = parser.IsSet("no-tcp");
    a.noUdp = parser.IsSet("no-udp");
    a.noListen = parser.IsSet("no-listen");
    a.only4 = parser.IsSet("4");
    a.only6 = parser.IsSet("6");
    a.json = parser.IsSet("json");
    a.openmetrics = parser.IsSet("openmetrics");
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
    std::string* const remote[] = {&a.remote.host,         &a.remote.version,     &a.remote.communityFile,
                                   &a.remote.user,         &a.remote.authFile,    &a.remote.level,
                                   &a.remote.authProtocol, &a.remote.privProtocol};
    for (size_t i = 0; i < std::size(kRemoteOptions); ++i) {
        if (parser.IsSet(kRemoteOptions[i]))
            *remote[i] = parser.Value(kRemoteOptions[i]);
    }
    if (parser.IsSet("host") && a.remote.host.empty())
        return "--host needs a host name";
    if (a.remote.host.empty() && !parser.IsSet("hosts")) {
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
    if (parser.IsSet("exporter") && (a.exporter = parser.Value("exporter")).empty())
        return "--exporter needs [ADDR:]PORT";
    if (parser.IsSet("web-auth") && (a.webAuth = parser.Value("web-auth")).empty())
        return "--web-auth needs a file name";
    if (parser.IsSet("events") && (a.events = parser.Value("events")).empty())
        return "--events needs a file name or -";
    if (parser.IsSet("hosts") && (a.hosts = parser.Value("hosts")).empty())
        return "--hosts needs a file name";
    if (parser.IsSet("asn-db") && (a.asnDb = parser.Value("asn-db")).empty())
        return "--asn-db needs a file name";
    if (parser.IsSet("country-db") && (a.countryDb = parser.Value("country-db")).empty())
        return "--country-db needs a file name";
    if (parser.IsSet("history") && (a.history = parser.Value("history")).empty())
        return "--history needs a file name";
    if (parser.modesClash || parser.mode == kViewerWindow)
        return "give either --once or --watch";
    if (a.openmetrics && !a.once)
        return "--openmetrics goes with --once (a watch serves the counts with --exporter)";
    for (const char* watchOnly : {"exporter", "web-auth", "events", "hosts", "history"})
        if (parser.IsSet(watchOnly) && !a.watch)
            return "--" + std::string(watchOnly) + " goes with --watch";
    if (!a.webAuth.empty() && a.exporter.empty())
        return "--web-auth goes with --exporter";
    if (!a.hosts.empty()) {
        if (a.exporter.empty())
            return "--hosts goes with --exporter";
        if (parser.IsSet("host") || parser.IsSet("netns"))
            return std::string("--hosts and ") + (parser.IsSet("host") ? "--host" : "--netns") +
                   " name two different sources";
        if (!a.log.empty() || !a.events.empty() || a.json)
            return "--hosts serves the counts only; --log, --events and --json go with one source";
        if (!a.history.empty())
            return "--hosts serves the counts only; --history goes with one source";
    }
    if (a.openmetrics && a.json)
        return "give --openmetrics or --json, not both";
    if (!parser.qtOptions.empty())
        return parser.qtOptions.front() + " goes with the window";
    if (parser.FirstMisplaced())
        return "--interval, --cycles, --log and --quiet go with --watch";
    if (a.only4 && a.only6)
        return "give -4 or -6, not both";
    if (a.json && a.log == "-")
        return "--json and --log - both write to standard output";
    if (a.events == "-" && (a.json || a.log == "-"))
        return std::string("--events - and ") + (a.json ? "--json" : "--log -") + " both write to standard output";
    return {};
}

void AppendOnceLine(std::string& out, bool resolve, const CConnItem& item, RowExtras extras);

// The numeric listing of --once, its lines or its document's rows written as the
// rows arrive.
class StreamRows : public ConnListOwner {
public:
    // json: the document the rows go into; null for the text listing.
    StreamRows(BlockWriter& out, OnceJson* json, RowExtras extras) : m_out(out), m_json(json), m_extras(extras) {}
    void ItemAdded(CConnItem& item) override
    {
        if (m_json)
            m_json->Row(item);
        else
            AppendOnceLine(m_out.Buffer(), false, item, m_extras);
        m_out.LineDone();
    }
    void ItemRemoved(CConnItem&) override {}
    void ItemChanged(CConnItem&) override {}
    void ItemNamed(CConnItem&) override {}

private:
    BlockWriter& m_out;
    OnceJson* m_json;
    const RowExtras m_extras;
};

// What --asn-db and --country-db add to a line: " as=64512" and " country=ZZ", the
// peer's, or "-" where the database knows none (a UDP row has no peer).
void AppendOwnerFields(std::string& out, const CConnItem& item, RowExtras extras)
{
    if (!extras.asn && !extras.country)
        return;
    HostAddress peer;
    AppendOwnerFields(out, PeerAddress(item, peer) ? &peer : nullptr, extras.asn, extras.country);
}

// A --once line with what --processes and --details add after the row text:
// " name (pid)" (or " -") and " rtt=0.052 rttvar=0.021 retrans=0 sent=1200
// received=88 send/s=2000 recv/s=0" (milliseconds, bytes per second; no rates
// for a socket the second look did not find; nothing for one without figures), then the AS
// and country fields.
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
        if (f.rateKnown)
            out += " send/s=" + std::to_string(f.sendRate) + " recv/s=" + std::to_string(f.receiveRate);
    }
    AppendOwnerFields(out, item, extras);
    out += '\n';
}

// The change lines of a watch on standard output: the log's own line
// ("<time> <mark> <row>") or, with --json, one object per line. They go out in
// blocks as they are made, and a reading's last lines when it is done.
// Serves the scrapes from here on, on a thread of the server's own, from the counts
// published after each reading: a scrape never waits for a reading under way.
// False, said, when the endpoint cannot serve.
bool StartServer(MetricsServer& server)
{
    std::string why;
    if (server.StartOwnThread(why))
        return true;
    std::fprintf(stderr, "portlume: %s\n", why.c_str());
    return false;
}

class ChangePrinter : public ChangeObserver {
public:
    // changesOnly: no lines for the rows a refresh cycle lists (the events file).
    ChangePrinter(BlockWriter& out, bool json, bool resolve, RowExtras extras = {}, bool changesOnly = false)
        : m_out(out), m_json(json), m_resolve(resolve), m_changesOnly(changesOnly), m_extras(extras)
    {
    }

    void Change(const CConnItem& item, char mark) override
    {
        if (m_changesOnly && mark == ' ')
            return;
        // A new row's owner and figures are read after the walk: its object waits
        // for the end of the reading. The records stay until a later cycle.
        if (m_json && (m_extras.processes || m_extras.details)) {
            m_pending.push_back({&item, mark, QDateTime::currentMSecsSinceEpoch()});
            return;
        }
        Write(item, mark, QDateTime::currentMSecsSinceEpoch());
    }

    // After a reading of a JSON watch with --details: a "rates" line for each TCP
    // row that sent or received since the last reading and has no change line of
    // its own in this one (which carries its rates).
    void AddRates(const CConnList& list)
    {
        if (!m_json || !m_extras.details)
            return;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        std::unordered_set<const CConnItem*> written;
        for (const Pending& p : m_pending)
            written.insert(p.item);
        for (const CConnItem& item : list.Items()) {
            const TcpFigures& f = item.extra.Get().Figures();
            if (!item.seen || item.mark == MARK_DELETED || !item.IsTcp() || !f.rateKnown ||
                (f.sendRate == 0 && f.receiveRate == 0) || written.count(&item))
                continue;
            m_pending.push_back({&item, 'r', now});
        }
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
        qint64 time; // milliseconds since the epoch
    };

    void Write(const CConnItem& item, char mark, qint64 when)
    {
        std::string& out = m_out.Buffer();
        if (m_json) {
            const char* kind = mark == '+'   ? "new"
                               : mark == '*' ? "changed"
                               : mark == '-' ? "vanished"
                               : mark == 'r' ? "rates"
                                             : "present";
            // A first fill gives many lines in the same millisecond: the time's
            // text is made once for them.
            if (when != m_isoTime || m_iso.empty()) {
                m_iso = IsoTimeStamp(QDateTime::fromMSecsSinceEpoch(when)).toStdString();
                m_isoTime = when;
            }
            JsonWriter line(out, true);
            WriteRowJson(line, m_resolve, item, m_extras, kind, m_iso);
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
            AppendOwnerFields(out, item, m_extras);
        }
        out += '\n';
        m_out.LineDone();
    }

    BlockWriter& m_out;
    bool m_json, m_resolve, m_changesOnly;
    RowExtras m_extras;
    std::vector<Pending> m_pending;
    std::time_t m_stampTime = 0;
    std::string m_stamp;
    qint64 m_isoTime = 0;
    std::string m_iso;
};

// Every change line to each of several printers (the change lines and the events).
class ChangeFanout : public ChangeObserver {
public:
    void Add(ChangeObserver* observer) { m_observers.push_back(observer); }
    bool Empty() const { return m_observers.empty(); }
    void Change(const CConnItem& item, char mark) override
    {
        for (ChangeObserver* o : m_observers)
            o->Change(item, mark);
    }

private:
    std::vector<ChangeObserver*> m_observers;
};

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sleeps in the event loop until the session has no name left to hear of, the time
// is up or a stop signal arrives.
void WaitForNames(ConnSession& session, SignalWake& wake, int milliseconds)
{
    if (session.PendingNames() == 0 || StopSignalSeen())
        return;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(&session, &ConnSession::NameAnswered, &loop, [&] {
        if (session.PendingNames() == 0)
            loop.quit(); // the last answer is in
    });
    deadline.start(milliseconds);
    wake.Watch(&loop);
    loop.exec();
    wake.Watch(nullptr);
}

// A write failed (a full disk, a file gone): the log is all a watch gives.
int LogFailed(const std::string& path, const std::string& why)
{
    std::fprintf(stderr, "portlume: writing the log file %s failed: %s; the watch ends\n", path.c_str(), why.c_str());
    return 1;
}

// A run of --once or --watch once the command line is known to be good: the
// engine set up as the command line asks, then one listing or the watch.
class HeadlessRun {
public:
    // A namespace read through a process's /proc tables is read through ns.proc.
    // server: the metrics endpoint already bound, or null.
    HeadlessRun(const Arguments& args, const NamespaceReading& ns, std::unique_ptr<MetricsServer> server)
        : m_server(std::move(server)), m_args(args),
          m_start(QDateTime::currentDateTime()), m_extras{args.processes, args.details, !args.asnDb.empty(),
                                                          !args.countryDb.empty()},
          m_onceJson(m_output.Buffer(), !args.numeric, m_extras),
          m_streamRows(m_output, args.json ? &m_onceJson : nullptr, m_extras),
          m_streaming(args.once && args.numeric && !args.processes && !args.details && !args.openmetrics),
          m_logToStdout(args.log == "-"), m_logAsked(!args.log.empty()),
          m_procAgent(ns.proc ? std::make_unique<SourceAgent>(*ns.proc) : nullptr),
          m_session(Env(m_procAgent.get()), Setup(args)), m_engine(m_session.Engine())
    {
        if (m_streaming)
            m_session.SetView(&m_streamRows);
        // The counts follow every row change from the first fill on.
        m_metrics.processes = args.processes;
        if (args.openmetrics || !args.exporter.empty())
            m_session.SetView(&m_metrics);
    }

    ~HeadlessRun()
    {
        m_server.reset(); // its thread renders the counts: it stops before they go
        if (m_eventsFile)
            std::fclose(m_eventsFile);
    }
    HeadlessRun(const HeadlessRun&) = delete;
    HeadlessRun& operator=(const HeadlessRun&) = delete;

    // The process's exit status.
    int Run()
    {
        ApplyCommandLine();
        std::unique_ptr<RemoteTableSource> remote;
        if (const int status = OpenRemote(remote); status >= 0)
            return status;
        if (!Start(std::move(remote)))
            return 1;
        return m_args.once ? ListOnce() : Watch();
    }

private:
    // --once waits for its names with several lookups at once, and ends at its
    // deadline without waiting for lookups still inside the C library.
    static constexpr size_t kOnceLookups = 16;
    enum class End { Done, LogFailed, OutputFailed };

    // Owners are looked up within each reading, which is waited for anyway; the
    // watch of ended sockets starts once the log is open, for this kernel's rows only.
    static ViewerEnv Env(MibAgentApi* agent)
    {
        ViewerEnv env;
        env.agent = agent; // null: the agent module of this computer's tables
        return env;
    }
    static SessionSetup Setup(const Arguments& args)
    {
        SessionSetup setup;
        setup.lookupWorkers = args.once ? kOnceLookups : AsyncHostLookup::kDefaultWorkers;
        setup.lookupShutdownWait = args.once ? 0 : 500;
        setup.parallelNames = args.once ? kOnceLookups : 1;
        setup.names = !args.numeric && !args.openmetrics;
        setup.ownersOffThread = false;
        setup.watchEndedAtStart = false;
        return setup;
    }

    // The settings a watch keeps from the stored ones, and what the command line says.
    void ApplyCommandLine()
    {
        m_engine.Mib().SetPrintStream(stderr); // agent errors stay out of the listing
        bool storedLog = false;
        if (m_args.watch) {
            // The mark times, the interval and the log; what is shown comes from the
            // command line alone.
            SettingsStore store(kViewerApplication);
            SayUnreadSettings("portlume", store);
            m_engine.options = LoadViewOptions(store);
            storedLog = m_engine.options.Log;
        }
        ViewOptions& o = m_engine.options;
        o.Resolve = !m_args.numeric;
        o.TCP = !m_args.noTcp;
        o.UDP = !m_args.noUdp;
        o.Listen = !m_args.noListen;
        o.IPv4 = !m_args.only6;
        o.IPv6 = !m_args.only4;
        if (!m_args.log.empty() && !m_logToStdout)
            o.LogFile = m_args.log;
        m_writeLog = !m_args.log.empty() || storedLog;
        m_logName = m_logToStdout ? std::string("standard output") : o.LogFile;
        m_printer = std::make_unique<ChangePrinter>(m_output, m_args.json, o.Resolve, m_extras);
        m_engine.Extras().processes = m_args.processes;
        m_engine.Extras().figures = m_args.details;
        m_engine.logAs = m_extras.asn;
        m_engine.logCountry = m_extras.country;
        m_printChanges = m_args.watch && !m_args.quiet && !m_logToStdout && m_args.events != "-";
        if (m_printChanges)
            m_changes.Add(m_printer.get());
        if (!m_changes.Empty())
            m_engine.SetChangeObserver(&m_changes);
    }

    // Another host's tables are read ahead of each cycle; a reading that fails keeps
    // the last table. -1 when there is no host or its target is good, else the
    // exit status.
    int OpenRemote(std::unique_ptr<RemoteTableSource>& remote)
    {
        if (m_args.remote.host.empty())
            return -1;
        SettingsStore store(kViewerApplication);
        SayUnreadSettings("portlume", store);
        SnmpTarget target;
        std::string why;
        bool usage = false;
        if (!MakeSnmpTarget(m_args.remote, LoadRemoteSettings(store), target, why, &usage)) {
            if (usage)
                return UsageError("portlume", why);
            std::fprintf(stderr, "portlume: %s\n", why.c_str());
            return 1;
        }
        m_remoteAddress = target.Address();
        // A stop signal ends a reading at once.
        remote = OpenSnmpSource(std::move(target), StopSignalFd(), why);
        if (!remote) {
            std::fprintf(stderr, "portlume: %s\n", why.c_str());
            return 1;
        }
        m_remote = remote.get();
        return -1;
    }

    // The table's agent (another host's, a namespace's /proc tables or this
    // computer's), then the name service.
    bool Start(std::unique_ptr<RemoteTableSource> remote)
    {
        if (!m_session.Start(std::move(remote))) {
            std::fprintf(stderr, "portlume: cannot load the connection table agent %s\n", kMibAgentModuleName);
            return false;
        }
        // A namespace read through a process's /proc tables lives in a kernel namespace
        // this program is not in: its dump and its ended sockets would be this one's.
        if (m_procAgent)
            m_engine.Extras().UseKernel(ConnExtras::Kernel::None);
        return true;
    }

    bool Fetch() { return m_session.ReadHere(); }
    int FetchFailed()
    {
        std::fprintf(stderr, "portlume: %s\n", m_remote->Error().c_str());
        return 1;
    }

    // One reading, listed: a numeric listing (lines or the document's rows) has been
    // written as its rows arrived; with names the rows wait for their names first,
    // with owners and figures for the end of the reading. Either way each row goes
    // out in blocks as it is written.
    int ListOnce()
    {
        const auto start = std::chrono::steady_clock::now();
        if (!Fetch())
            return FetchFailed();
        if (m_args.openmetrics) {
            m_engine.ApplySettings();
            m_metrics.ReadingDone(true, SecondsSince(start));
            m_metrics.Write(m_output.Buffer(), MetricsFormat::OpenMetrics);
            return m_output.Finish() ? 0 : 1;
        }
        if (m_args.json)
            m_onceJson.Begin(m_remote ? &m_remoteAddress : nullptr);
        m_engine.ApplySettings();
        const ViewOptions& o = m_engine.options;
        if (m_args.details)
            ReadRates();
        if (o.Resolve)
            WaitForNames(m_session, m_wake, 5000);
        if (!m_streaming) {
            for (const CConnItem& item : m_engine.List().Items()) {
                if (m_args.json)
                    m_onceJson.Row(item);
                else
                    AppendOnceLine(m_output.Buffer(), o.Resolve, item, m_extras);
                m_output.LineDone();
            }
        }
        if (m_args.json) {
            std::vector<ProgramTotal> totals;
            if (m_args.processes && m_args.details)
                totals = ProgramTotals(m_engine.List());
            m_onceJson.End(o, IsoTimeStamp(m_start).toStdString(),
                           m_args.processes && m_args.details ? &totals : nullptr);
        }
        return m_output.Finish() ? 0 : 1;
    }

    // The figures of this kernel's rows read again after a short wait, so that each
    // connection's rates cover it. A stop signal cuts the wait short.
    void ReadRates()
    {
        if (m_remote || m_procAgent)
            return; // no figures are read for those rows
        pollfd stop{StopSignalFd(), POLLIN, 0};
        if (::poll(&stop, stop.fd >= 0 ? 1 : 0, kRateIntervalMs) > 0 || StopSignalSeen())
            return;
        m_engine.Extras().ReadFigures();
    }
    static constexpr int kRateIntervalMs = 500;

    // The first fill, a reading every interval until the cycles are done or a stop
    // signal, then the names still on their way.
    int Watch()
    {
        if (!OpenWatchLog() || !OpenEvents() || !OpenHistory() || !OpenExporter())
            return 1;
        SayUnseenEnded();
        m_engine.Extras().onNotice = [](const std::string& text) {
            std::fprintf(stderr, "portlume: %s\n", text.c_str());
        };
        const auto start = std::chrono::steady_clock::now();
        if (!Fetch())
            return FetchFailed();
        m_engine.ApplySettings(); // the first fill
        m_metrics.ReadingDone(true, SecondsSince(start));
        if (LogLost())
            return LogFailed(m_logName, m_engine.LogError());
        if (!m_printer->Flush() || (m_eventsPrinter && !m_eventsPrinter->Flush()) || !HistoryWritten())
            return 1;
        if (m_server && !StartServer(*m_server))
            return 1; // scrapes that came during the first fill are answered from here on
        const End end = StopSignalSeen() || m_args.cycles == 0 ? End::Done : RunReadings();
        if (end == End::LogFailed)
            return LogFailed(m_logName, m_engine.LogError());
        if (end == End::OutputFailed)
            return 1;
        // Names still on their way go to the log before it ends, briefly.
        if (m_engine.options.Resolve && !StopSignalSeen())
            WaitForNames(m_session, m_wake, 2000);
        m_engine.CloseLog();
        const bool eventsOk = !m_eventsPrinter || m_eventsPrinter->Flush();
        const bool historyOk = HistoryWritten();
        return m_printer->Flush() && eventsOk && historyOk && !m_readingFailed ? 0 : 1;
    }

    // The history file, opened or made; false when it is refused (said on standard
    // error). Its rows are kept for the stored KeepDays.
    bool OpenHistory()
    {
        if (m_args.history.empty())
            return true;
        const SettingsStore store(kViewerApplication);
        std::string why;
        m_history =
            MakeHistoryRecorder(HistorySystemTime, store.GetInt("History", "KeepDays", kHistoryKeepDaysDefault), why);
        if (!m_history || !m_history->Open(m_args.history, why)) {
            std::fprintf(stderr, "portlume: %s\n", why.c_str());
            return false;
        }
        // Owners are read after the walk: the new rows' ones come from the list.
        m_history->SetRecordLookup([this](const SocketKey& key) { return m_engine.List().FindLiveRecord(key); });
        m_changes.Add(m_history.get());
        m_engine.SetChangeObserver(&m_changes);
        return true;
    }

    // The reading's transaction committed; false when the file could not be
    // written, which ends the watch (said on standard error).
    bool HistoryWritten()
    {
        if (!m_history || m_history->Commit())
            return true;
        std::fprintf(stderr, "portlume: %s; the watch ends\n", m_history->Error().c_str());
        return false;
    }

    // The events file, appended to (or standard output); false when it cannot be
    // opened (said on standard error).
    bool OpenEvents()
    {
        if (m_args.events.empty())
            return true;
        BlockWriter* out = &m_output;
        if (m_args.events != "-") {
            m_eventsFile = std::fopen(m_args.events.c_str(), "ae");
            if (!m_eventsFile) {
                std::fprintf(stderr, "portlume: cannot open the events file %s: %s\n", m_args.events.c_str(),
                             std::strerror(errno));
                return false;
            }
            m_eventsOutput = std::make_unique<BlockWriter>(m_eventsFile, "the events file " + m_args.events);
            out = m_eventsOutput.get();
        }
        // Numeric: a change is written as it happens, before any name is known.
        m_eventsPrinter = std::make_unique<ChangePrinter>(
            *out, true, false, RowExtras{false, false, m_extras.asn, m_extras.country}, true);
        m_changes.Add(m_eventsPrinter.get());
        m_engine.SetChangeObserver(&m_changes);
        return true;
    }

    // The metrics endpoint (bound by BindExporter) with its authentication; false
    // when the authentication file is refused (said on standard error).
    bool OpenExporter()
    {
        if (m_args.exporter.empty())
            return true;
        std::string why;
        if (!m_args.webAuth.empty()) {
            m_webAuth = std::make_unique<WebAuth>();
            if (!m_webAuth->Load(m_args.webAuth, why)) {
                std::fprintf(stderr, "portlume: %s\n", why.c_str());
                return false;
            }
        }
        m_server->SetRender([this](std::string& out, MetricsFormat format) { m_metrics.WritePublished(out, format); });
        m_server->SetAuth(m_webAuth.get());
        std::fprintf(stderr, "portlume: serving metrics on http://%s/metrics\n", m_server->Address().c_str());
        return true;
    }

    // False when the watch cannot start for its log (said on standard error).
    bool OpenWatchLog()
    {
        if (m_logToStdout) {
            const int fd = ::dup(STDOUT_FILENO);
            if (fd < 0 || !m_engine.OpenLogOn(fd)) {
                const int error = errno;
                const std::string why =
                    fd >= 0 && !m_engine.LogError().empty() ? m_engine.LogError() : std::strerror(error);
                std::fprintf(stderr, "portlume: cannot write the log to standard output: %s\n", why.c_str());
                return false;
            }
        }
        // A log named on the command line is what the watch was asked for: losing it
        // ends the watch. The stored log of the window's Logging setting is not: its
        // failure is said once and the watch goes on without it.
        if (m_writeLog && !m_logToStdout && !m_engine.OpenLog()) {
            std::fprintf(stderr, "portlume: cannot open the log file %s: %s%s\n", m_engine.options.LogFile.c_str(),
                         m_engine.LogError().c_str(), m_logAsked ? "" : "; the watch goes on without it");
            if (m_logAsked)
                return false;
            m_logLetGo = true;
        }
        return true;
    }

    // True when a log the watch was asked for was lost; a stored log that fails is
    // said once and let go.
    bool LogLost()
    {
        if (!m_writeLog || m_logLetGo || m_engine.IsLogOpen())
            return false;
        if (m_logAsked)
            return true;
        std::fprintf(stderr, "portlume: writing the log file %s failed: %s; the watch goes on without it\n",
                     m_logName.c_str(), m_engine.LogError().c_str());
        m_logLetGo = true;
        return false;
    }

    // Sockets that open and close between two readings come from the kernel's
    // destroy notifications; without them the watch shows what its readings see
    // and says so in its first line. Only the kernel this program runs in tells them:
    // another host's rows, or a namespace's read from outside it, come from the
    // readings alone.
    void SayUnseenEnded()
    {
        ConnExtras& extras = m_engine.Extras();
        if (extras.KernelOfRows() != ConnExtras::Kernel::Own || extras.WatchEnded())
            return;
        const std::string text =
            extras.EndedError() + "; connections that open and close between two readings are not seen";
        if (m_args.json) {
            JsonWriter line(m_output.Buffer(), true);
            line.BeginObject();
            line.Key("notice");
            line.String(text);
            line.EndObject();
            m_output.Buffer() += '\n';
        } else if (!m_args.quiet) {
            m_output.Buffer() += "# " + text + "\n";
        }
        std::fprintf(stderr, "portlume: %s\n", text.c_str());
    }

    // Sleeps in the event loop between readings; a reading that runs long delays
    // the next one instead of causing a burst of catch-up readings. Sockets that
    // ended are told as they end, between readings too.
    End RunReadings()
    {
        const ViewOptions& o = m_engine.options;
        const long interval = m_args.interval > 0 ? m_args.interval : (o.SecTimer > 0 ? o.SecTimer : 5);
        QEventLoop loop;
        QTimer timer;
        timer.setTimerType(Qt::PreciseTimer);
        End end = End::Done;
        QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
            if (!Reading(end))
                loop.quit();
        });
        timer.start(int(interval * 1000));
        std::unique_ptr<QSocketNotifier> ended;
        if (m_engine.Extras().WatchingEnded()) {
            ended = std::make_unique<QSocketNotifier>(m_engine.Extras().EndedFd(), QSocketNotifier::Read);
            QObject::connect(ended.get(), &QSocketNotifier::activated, &loop, [&] {
                m_engine.Extras().DrainEnded();
                // The ended sockets go into the history with the next reading.
                if ((end = Written(false)) != End::Done)
                    loop.quit();
            });
        }
        m_wake.Watch(&loop);
        loop.exec();
        m_wake.Watch(nullptr);
        timer.stop();
        return end;
    }

    // One reading of the watch and its lines; false when the watch ends (end says
    // why, Done for a stop or the last cycle).
    bool Reading(End& end)
    {
        if (StopSignalSeen())
            return false;
        ++m_cyclesDone;
        const auto start = std::chrono::steady_clock::now();
        if (Fetch()) {
            if (m_stale)
                std::fprintf(stderr, "portlume: %s answers again\n", m_remote->Label().c_str());
            m_stale = false;
            m_engine.UpdateTable(false);
            m_metrics.ReadingDone(true, SecondsSince(start));
            if (m_printChanges)
                m_printer->AddRates(m_engine.List());
        } else if (StopSignalSeen()) {
            return false; // the reading was stopped: the watch ends as a stop ends it
        } else {
            m_metrics.ReadingDone(false, SecondsSince(start));
            // Said once for each stretch without answers, not on every reading.
            if (!m_stale)
                std::fprintf(stderr, "portlume: %s; the last table is kept (stale) until the host answers\n",
                             m_remote->Error().c_str());
            m_stale = true;
            m_readingFailed = true;
        }
        if ((end = Written()) != End::Done)
            return false;
        return m_args.cycles < 0 || m_cyclesDone < m_args.cycles;
    }

    // After lines were made: Done when the log and standard output took them (and
    // at the end of a reading the history its transaction).
    End Written(bool reading = true)
    {
        if (LogLost())
            return End::LogFailed;
        if (!m_printer->Flush() || (m_eventsPrinter && !m_eventsPrinter->Flush()) || (reading && !HistoryWritten()))
            return End::OutputFailed;
        return End::Done;
    }

    std::unique_ptr<MetricsServer> m_server; // bound before the run began (RunHeadless)
    const Arguments& m_args;
    const QDateTime m_start;
    BlockWriter m_output{stdout};
    const RowExtras m_extras;
    OnceJson m_onceJson; // the --once --json document, written into m_output
    StreamRows m_streamRows;
    const bool m_streaming; // the numeric --once listing, written as its rows arrive
    const bool m_logToStdout, m_logAsked;
    bool m_writeLog = false;
    bool m_logLetGo = false; // the stored log failed and the watch goes on without it
    std::string m_logName;
    std::unique_ptr<ChangePrinter> m_printer;
    bool m_printChanges = false;                    // m_printer writes the watch's lines
    ChangeFanout m_changes;                         // the printers the engine tells
    FILE* m_eventsFile = nullptr;                   // closed by the destructor
    std::unique_ptr<BlockWriter> m_eventsOutput;    // on m_eventsFile
    std::unique_ptr<ChangePrinter> m_eventsPrinter; // the --events lines
    std::unique_ptr<HistoryRecorder> m_history;     // the --history file
    ConnMetrics m_metrics;                          // the counts of --exporter and --openmetrics
    std::unique_ptr<WebAuth> m_webAuth;
    std::unique_ptr<SourceAgent> m_procAgent; // outlives the session that reads it
    ConnSession m_session;
    ConnEngine& m_engine;
    RemoteTableSource* m_remote = nullptr; // another host's tables, owned by the session
    std::string m_remoteAddress;           // its "host:port"
    SignalWake m_wake;                     // a stop signal ends the waits
    long m_cyclesDone = 0;
    bool m_stale = false;         // the last reading of another host failed
    bool m_readingFailed = false; // a reading of another host failed during the watch
};

// Several SNMP agents read in turn, every interval, their counts served together
// with a host label; nothing else is written (no change lines, no log).
class HostsWatch {
public:
    HostsWatch(const Arguments& args, std::unique_ptr<MetricsServer> server) : m_args(args), m_server(std::move(server))
    {
    }
    ~HostsWatch() { m_server.reset(); } // its thread renders the hosts' counts: it stops before they go
    HostsWatch(const HostsWatch&) = delete;
    HostsWatch& operator=(const HostsWatch&) = delete;

    int Run()
    {
        std::vector<std::string> names;
        if (!ReadHostsFile(names))
            return 1;
        SettingsStore store(kViewerApplication);
        SayUnreadSettings("portlume", store);
        const RemoteSettings remote = LoadRemoteSettings(store);
        const ViewOptions stored = LoadViewOptions(store);
        for (const std::string& name : names) {
            RemoteRequest request = m_args.remote;
            request.host = name;
            SnmpTarget target;
            std::string why;
            bool usage = false;
            if (!MakeSnmpTarget(request, remote, target, why, &usage)) {
                if (usage)
                    return UsageError("portlume", why);
                std::fprintf(stderr, "portlume: %s: %s\n", m_args.hosts.c_str(), why.c_str());
                return 1;
            }
            std::unique_ptr<RemoteTableSource> source = OpenSnmpSource(std::move(target), StopSignalFd(), why);
            if (!source) {
                std::fprintf(stderr, "portlume: %s\n", why.c_str());
                return 1;
            }
            auto host = std::make_unique<Host>(name);
            SessionSetup setup;
            setup.names = false;
            setup.ownersOffThread = false;
            setup.watchEndedAtStart = false;
            host->session = std::make_unique<ConnSession>(ViewerEnv{}, setup);
            ViewOptions& o = host->session->Options();
            o = stored;
            o.Log = false;
            o.Resolve = false;
            o.TCP = !m_args.noTcp;
            o.UDP = !m_args.noUdp;
            o.Listen = !m_args.noListen;
            o.IPv4 = !m_args.only6;
            o.IPv6 = !m_args.only4;
            host->session->Engine().Mib().SetPrintStream(stderr);
            host->session->SetView(&host->metrics);
            host->source = source.get();
            if (!host->session->Start(std::move(source))) {
                std::fprintf(stderr, "portlume: cannot load the connection table agent %s\n", kMibAgentModuleName);
                return 1;
            }
            m_hosts.push_back(std::move(host));
        }
        if (!OpenExporter())
            return 1;
        Round();
        if (!StartServer(*m_server))
            return 1;
        const long interval = m_args.interval > 0 ? m_args.interval : (stored.SecTimer > 0 ? stored.SecTimer : 5);
        QEventLoop loop;
        QTimer timer;
        timer.setTimerType(Qt::PreciseTimer);
        long cycles = 0;
        QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
            if (StopSignalSeen() || (m_args.cycles >= 0 && cycles >= m_args.cycles)) {
                loop.quit();
                return;
            }
            ++cycles;
            Round();
            if (StopSignalSeen() || (m_args.cycles >= 0 && cycles >= m_args.cycles))
                loop.quit();
        });
        if (!StopSignalSeen() && m_args.cycles != 0) {
            timer.start(int(interval * 1000));
            m_wake.Watch(&loop);
            loop.exec();
            m_wake.Watch(nullptr);
        }
        return m_readingFailed ? 1 : 0;
    }

private:
    struct Host {
        explicit Host(std::string n) : name(std::move(n)) {}
        std::string name;
        ConnMetrics metrics;                  // before the session, which tells it
        std::unique_ptr<ConnSession> session; // owns the source
        RemoteTableSource* source = nullptr;
        bool filled = false; // the first table came
        bool stale = false;  // the last reading failed
    };

    // One host a line (HOST[:PORT], as --host takes it); blank lines and "#"
    // comments are passed over, a host listed twice is refused.
    bool ReadHostsFile(std::vector<std::string>& names)
    {
        FILE* f = std::fopen(m_args.hosts.c_str(), "re");
        if (!f) {
            std::fprintf(stderr, "portlume: cannot read the hosts file %s: %s\n", m_args.hosts.c_str(),
                         std::strerror(errno));
            return false;
        }
        char line[1024];
        int number = 0;
        bool ok = true;
        while (ok && std::fgets(line, sizeof line, f)) {
            ++number;
            std::string text(line);
            if (const size_t hash = text.find('#'); hash != std::string::npos)
                text.erase(hash);
            const size_t first = text.find_first_not_of(" \t\r\n");
            if (first == std::string::npos)
                continue;
            text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
            if (text.find_first_of(" \t") != std::string::npos || std::count(names.begin(), names.end(), text)) {
                std::fprintf(stderr, "portlume: %s line %d: %s\n", m_args.hosts.c_str(), number,
                             text.find_first_of(" \t") != std::string::npos
                                 ? "one host a line, HOST[:PORT]"
                                 : ("the host " + text + " is listed twice").c_str());
                ok = false;
            }
            names.push_back(text);
        }
        std::fclose(f);
        if (ok && names.empty()) {
            std::fprintf(stderr, "portlume: the hosts file %s names no host\n", m_args.hosts.c_str());
            ok = false;
        }
        return ok;
    }

    bool OpenExporter()
    {
        if (!m_args.webAuth.empty()) {
            m_webAuth = std::make_unique<WebAuth>();
            std::string why;
            if (!m_webAuth->Load(m_args.webAuth, why)) {
                std::fprintf(stderr, "portlume: %s\n", why.c_str());
                return false;
            }
        }
        m_server->SetRender([this](std::string& out, MetricsFormat format) {
            std::vector<std::pair<std::string, const ConnMetrics*>> all;
            for (const auto& h : m_hosts)
                all.emplace_back(h->name, &h->metrics);
            ConnMetrics::WriteHosts(out, format, all, true);
        });
        m_server->SetAuth(m_webAuth.get());
        std::fprintf(stderr, "portlume: serving metrics on http://%s/metrics\n", m_server->Address().c_str());
        return true;
    }

    // Each host's reading, one after another; a host that fails keeps its last
    // table (said once for each stretch without answers).
    void Round()
    {
        for (const auto& h : m_hosts) {
            if (StopSignalSeen())
                return;
            const auto start = std::chrono::steady_clock::now();
            const bool ok = h->session->ReadHere();
            if (ok) {
                if (h->stale)
                    std::fprintf(stderr, "portlume: %s answers again\n", h->source->Label().c_str());
                h->stale = false;
                if (h->filled) {
                    h->session->UpdateTable(false);
                } else {
                    h->session->ApplySettings(); // its first fill
                    h->filled = true;
                }
            } else if (!StopSignalSeen()) {
                if (!h->stale)
                    std::fprintf(stderr, "portlume: %s; its last table is kept (stale) until the host answers\n",
                                 h->source->Error().c_str());
                h->stale = true;
                m_readingFailed = true;
            }
            h->metrics.ReadingDone(ok, SecondsSince(start));
        }
    }

    const Arguments& m_args;
    std::unique_ptr<MetricsServer> m_server; // renders the hosts' counts: goes after them
    std::unique_ptr<WebAuth> m_webAuth;
    std::vector<std::unique_ptr<Host>> m_hosts;
    SignalWake m_wake;
    bool m_readingFailed = false;
};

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
    if (args.listHistory) {
        QCoreApplication app(argc, argv);
        return ListHistory(args.listing);
    }
    // A database that cannot be read is said; its fields stay "-".
    if (!args.asnDb.empty() || !args.countryDb.empty())
        NetOwners::Shared().Open({args.asnDb, args.countryDb},
                                 [](const std::string& text) { std::fprintf(stderr, "portlume: %s\n", text.c_str()); });
    // Another namespace is joined before any thread starts, so every socket of the
    // program lives there; where that is not allowed its tables come from /proc.
    // The metrics endpoint is bound before another namespace is joined: its
    // scrapers are where the program was started, whatever table it reads. A port in
    // use ends the watch before its first reading.
    std::unique_ptr<MetricsServer> server;
    if (!args.exporter.empty()) {
        server = std::make_unique<MetricsServer>(nullptr, "portlume");
        std::string why;
        if (!server->Listen(args.exporter, why)) {
            std::fprintf(stderr, "portlume: %s\n", why.c_str());
            return 1;
        }
    }
    NamespaceReading ns;
    if (!args.netns.empty()) {
        std::string why;
        if (!OpenNetNamespace(args.netns, ns, why)) {
            std::fprintf(stderr, "portlume: %s\n", why.c_str());
            return 1;
        }
    }
    // SIGINT, SIGTERM and SIGHUP (the terminal it runs in was closed) end the watch
    // normally. A system call they interrupt returns, so the stop is seen at once,
    // whatever the program was waiting in.
    CatchStopSignals(InterruptedCalls::Return);
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Kelvory"));
    QCoreApplication::setApplicationName(QString::fromUtf8(kViewerApplication));
    if (args.close)
        return RunClose(args.closeFilter, args.yes);
    if (!args.hosts.empty()) {
        HostsWatch hosts(args, std::move(server));
        return hosts.Run();
    }
    HeadlessRun run(args, ns, std::move(server));
    return run.Run();
}

} // namespace kv
