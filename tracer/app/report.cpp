#include "tracer/app/report.h"

#include "common/hostlookup.h"
#include "common/nameresolver.h"
#include "common/platform/cliusage.h"
#include "common/platform/settingsstore.h"
#include "common/platform/stopsignals.h"
#include "tracer/engine/copyformat.h"
#include "tracer/engine/destination.h"
#include "tracer/engine/hoptable.h"
#include "tracer/engine/probeengine.h"
#include "tracer/engine/runsession.h"
#include "tracer/engine/tracersettings.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QEventLoop>
#include <QTimer>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kv {

namespace {

constexpr int kNameWaitMs = 3000;

const char kHelp[] =
    "usage: hoplark [-t|-p|-w] [-4|-6] [DEST]\n"
    "usage: hoplark --report [-t|-p|-w] [-4|-6] [--rounds K] [--interval MS]\n"
    "                         [--probes N] [--timeout MS] [--max-ttl N] [--size N]\n"
    "                         [--format FMT] [--precise] [--numeric] [--verbose]\n"
    "                         [--json] DEST\n"
    "usage: hoplark --help | --version\n"
    "\n"
    "Hoplark traces the route to DEST, a host name or dotted address, or pings it.\n"
    "DEST may also be an IPv6 address; -4 or -6 before it (in the window and with\n"
    "--report) traces, pings or watches a name over IPv4 only, or IPv6 only.\n"
    "  hoplark             the window\n"
    "  hoplark -t DEST     the window, tracing DEST at once (also /t)\n"
    "  hoplark -p DEST     the window, pinging DEST at once (also /p)\n"
    "  hoplark -w DEST     the window, watching DEST at once: the trace, then one probe\n"
    "                      per hop every round until Stop (also /w)\n"
    "  hoplark --report    one trace (-t, the default), ping (-p) or Watch (-w) without a\n"
    "                      window, one line per hop through the copy format\n"
    "\n"
    "Options of --report; the stored settings apply unless overridden:\n"
    "  --rounds K     a Watch of K rounds after the trace (1-100000); -w without it\n"
    "                 watches until SIGINT, SIGTERM or SIGHUP. Path changes follow\n"
    "                 the hop lines, one line each\n"
    "  --interval MS  milliseconds from one round to the next (1000-60000; by\n"
    "                 default the stored [Watch] Interval)\n"
    "  --probes N     echo requests per hop, or in all for a ping (1-100)\n"
    "  --timeout MS   how long each probe waits for its reply (500-10000)\n"
    "  --max-ttl N    the trace probes TTL 1 to N-1 (1-128)\n"
    "  --size N       bytes of each echo request, header included (32-1024)\n"
    "  --format FMT   copy format: %o hop, %h host, %i address, %t average, %m min,\n"
    "                 %x max, %l loss, %r received, %s sent, %% percent, \\n new line;\n"
    "                 %T average, %M min, %X max, %J jitter in microseconds,\n"
    "                 %j jitter in milliseconds; %v \"rate-limited\" for a hop whose\n"
    "                 loss does not carry on to the hops after it\n"
    "  --precise      times in milliseconds with decimals (%t, %m, %x), and the\n"
    "                 default format shows the jitter\n"
    "  -4, -6         trace, ping or watch a name over IPv4 only, or IPv6 only\n"
    "                 (without them: IPv4 where the name has an IPv4 address,\n"
    "                 unless the stored Prefer IPv6 setting is on)\n"
    "  -n, --numeric  print addresses only; do not look up host names\n"
    "  --json         one JSON document instead of the lines: the settings used, and\n"
    "                 per hop its address, name, statistics and each probe's\n"
    "                 round-trip time in microseconds (--format does not apply);\n"
    "                 a Watch adds each hop's rounds and path changes\n"
    "  -v, --verbose  say on standard error which socket the probes went through\n"
    "  -h, --help     this help;  --version  the program's version\n"
    "Host names are awaited for at most a few seconds. Exit status: 0 the run\n"
    "completed, 1 it ended early or the report could not be written (the reason on\n"
    "standard error), 2 bad usage or a destination that does not resolve.\n";

constexpr int kMaxRounds = 100000;

struct Options {
    bool ping = false;
    bool watch = false;
    std::optional<int> rounds, interval;
    bool numeric = false;
    bool json = false;
    bool help = false;
    bool version = false;
    bool verbose = false;
    bool precise = false;
    int family = 0; // 4 or 6 with -4 or -6
    std::optional<int> probes, timeout, maxTtl, size;
    std::optional<std::string> format;
    std::string destination;
};

// A whole decimal number within [low, high].
bool ParseNumber(const QString& text, int low, int high, int& out)
{
    static const QRegularExpression whole("^[+-]?[0-9]+$");
    bool ok = false;
    const long long v = text.toLongLong(&ok, 10);
    if (!ok || !whole.match(text).hasMatch() || v < low || v > high)
        return false;
    out = int(v);
    return true;
}

// Empty on success, else the reason.
std::string ParseOptions(int argc, char** argv, Options& o)
{
    struct NumberOption {
        const char* name;
        std::optional<int> Options::*field;
        int low, high;
    };
    const NumberOption numbers[] = {
        {"rounds", &Options::rounds, 1, kMaxRounds},
        {"interval", &Options::interval, WatchSettings::kMinInterval, WatchSettings::kMaxInterval},
        {"probes", &Options::probes, ProbeSettings::kMinProbes, ProbeSettings::kMaxProbes},
        {"timeout", &Options::timeout, ProbeSettings::kMinTimeout, ProbeSettings::kMaxTimeout},
        {"max-ttl", &Options::maxTtl, ProbeSettings::kMinMaxTTL, ProbeSettings::kMaxMaxTTL},
        {"size", &Options::size, ProbeSettings::kMinPacketSize, ProbeSettings::kMaxPacketSize},
    };
    auto needsNumber = [](const NumberOption& n) {
        return "--" + std::string(n.name) + " needs a number from " + std::to_string(n.low) + " to " +
               std::to_string(n.high);
    };
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    parser.addOptions({
        {"report", ""}, {"t", ""}, {"p", ""}, {"w", ""}, {{"n", "numeric"}, ""}, {"json", ""},
        {{"h", "help"}, ""}, {"version", ""}, {{"v", "verbose"}, ""}, {"format", "", "FMT"}, {"precise", ""},
        {"4", ""}, {"6", ""},
    });
    for (const NumberOption& n : numbers)
        parser.addOption({n.name, "", "N"});
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const bool parsed = parser.parse(args);
    o.help = parser.isSet("help");
    o.version = parser.isSet("version");
    if (o.help || o.version)
        return {};
    if (!parsed) {
        const QStringList unknown = parser.unknownOptionNames();
        if (!unknown.isEmpty())
            return "unknown option " + std::string(unknown.front().size() == 1 ? "-" : "--") +
                   unknown.front().toStdString();
        // A value option at the end of the line.
        const std::string last = argv[argc - 1];
        for (const NumberOption& n : numbers)
            if (last == "--" + std::string(n.name))
                return needsNumber(n);
        if (last == "--format")
            return "--format needs a value";
        return ParserComplaint(parser.errorText());
    }
    // The last of -t, -p and -w wins, and the last of -4 and -6.
    for (const QString& name : parser.optionNames()) {
        if (name == "t")
            o.ping = o.watch = false;
        else if (name == "p")
            o.ping = true, o.watch = false;
        else if (name == "w")
            o.watch = true, o.ping = false;
        else if (name == "4")
            o.family = 4;
        else if (name == "6")
            o.family = 6;
    }
    o.numeric = parser.isSet("numeric");
    o.json = parser.isSet("json");
    o.verbose = parser.isSet("verbose");
    o.precise = parser.isSet("precise");
    if (parser.isSet("format"))
        o.format = parser.value("format").toLocal8Bit().toStdString();
    for (const NumberOption& n : numbers) {
        if (!parser.isSet(n.name))
            continue;
        int v = 0;
        if (!ParseNumber(parser.value(n.name), n.low, n.high, v))
            return needsNumber(n);
        o.*(n.field) = v;
    }
    if (o.rounds && o.ping)
        return "--rounds needs a trace to watch, not a ping (-p)";
    if (o.interval && !o.rounds && !o.watch)
        return "--interval goes with a Watch (-w or --rounds)";
    if (o.rounds)
        o.watch = true;
    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty())
        return "no destination given";
    if (positional.size() > 1)
        return "more than one destination: " + positional.at(1).toLocal8Bit().toStdString();
    o.destination = positional.front().toLocal8Bit().toStdString();
    return {};
}

// Carries out one run on the calling thread and hands its results to a run session,
// the one the window uses, and the name answers too.
class ReportRun : public QObject, public ProbeEngine, private RunSessionListener {
public:
    explicit ReportRun(bool numeric)
        : m_lookup(numeric ? nullptr : std::make_unique<AsyncHostLookup>()), m_session(this, m_lookup.get())
    {
        m_session.SetListener(this); // to end the wait for names with the last answer
    }

    RunSession& Session() { return m_session; }

    // Carries out the run; 0 when it completed, 1 when it ended early.
    int Run(const HostAddress& destination, RunMode mode, int32_t rounds)
    {
        const uint32_t run = mode == ModePing    ? m_session.BeginPing(destination, Settings().Probes)
                             : mode == ModeWatch ? m_session.BeginWatch(destination)
                                                 : m_session.BeginTrace(destination);
        PrepareRun(destination, mode, run, rounds);
        return mode == ModePing ? RunPing() : mode == ModeWatch ? RunWatch() : RunTrace();
    }

    // Starts the queued lookups and waits for them, at most waitMs.
    void ResolveNames(int waitMs)
    {
        NameResolver* resolver = m_session.Resolver();
        if (!resolver)
            return;
        resolver->Issue();
        if (resolver->PendingCount() == 0)
            return;
        QEventLoop loop;
        QTimer::singleShot(waitMs, &loop, &QEventLoop::quit);
        m_loop = &loop;
        loop.exec();
        m_loop = nullptr;
    }

protected:
    void NameAnswered() override
    {
        if (m_loop && m_session.Resolver()->PendingCount() == 0)
            m_loop->quit();
    }

    // The run's end is its return; only its results and texts go to the session.
    void OnTraceResult(const TraceResult* r) override
    {
        if (r)
            m_session.OnTrace(*r, Settings().Probes);
    }
    void OnPingResult(const PingResult* r) override
    {
        if (r)
            m_session.OnPing(*r, Settings().Probes);
    }
    void OnMessage(const char* text) override { m_session.OnText(RunNumber(), text); }

private:
    std::unique_ptr<AsyncHostLookup> m_lookup;
    RunSession m_session; // after the service: cancels the outstanding lookup before it goes
    QEventLoop* m_loop = nullptr; // while ResolveNames waits
};

std::string WithoutTrailingNewlines(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// Microseconds; null for no value.
QJsonValue Microseconds(int64_t us)
{
    return us < 0 ? QJsonValue() : QJsonValue(qint64(us));
}

QJsonValue Text(const std::string& s)
{
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// A path change's moment on the wall clock, as the other times of the document.
QJsonValue ChangeTime(const PathChange& c)
{
    return IsoTimeStamp(QDateTime::fromMSecsSinceEpoch(c.wallMs));
}

// The whole run as one JSON document: what ran, with which settings, and each hop.
QByteArray ReportJson(ReportRun& run, const Options& o, const QDateTime& start, const HostAddress& destination,
                      int result)
{
    const ProbeSettings& s = run.Settings();
    QJsonObject settings{{"probes", s.Probes},           {"timeoutMs", s.Timeout}, {"maxTtl", s.MaxTTL},
                         {"packetSize", s.PacketSize},   {"numeric", o.numeric}};
    if (o.watch) {
        settings["rounds"] = o.rounds ? QJsonValue(*o.rounds) : QJsonValue();
        settings["intervalMs"] = run.Watch().Interval;
    }
    const HopRecord* destinationRecord = run.Session().DestinationRecord();
    QJsonArray hops;
    for (const HopRecord& r : run.Session().Table()) {
        QJsonArray probes;
        for (const auto& [index, time] : run.Session().Probes(r))
            probes.append(QJsonObject{{"probe", index}, {"rttUs", Microseconds(time)}});
        const bool named = r.resolved && !r.hostName.empty();
        const HopRecord* further = run.Session().LossNotForwarded(r);
        QJsonObject hop{
            {"hop", r.hop < 0 ? QJsonValue() : QJsonValue(r.hop)},
            {"address", r.address.IsZero() ? QJsonValue() : Text(AddressText(r.address))},
            {"name", named ? Text(r.hostName) : QJsonValue()},
            {"sent", r.sent},
            {"received", r.received},
            {"lossPercent", r.lossPercent},
            {"minUs", Microseconds(r.minUs)},
            {"avgUs", Microseconds(r.AvgUs())},
            {"maxUs", Microseconds(r.maxUs)},
            {"jitterUs", Microseconds(r.JitterUs())},
            {"lossNotForwarded", further != nullptr},
            {"probes", probes},
        };
        if (o.watch) {
            QJsonArray rounds, changes;
            r.samples.ForEach([&rounds](const HopSample& x) {
                if (x.round >= 0)
                    rounds.append(QJsonObject{{"round", x.round}, {"rttUs", Microseconds(x.rttUs)}});
            });
            for (const PathChange& c : r.changes)
                changes.append(QJsonObject{{"round", c.round},
                                           {"time", ChangeTime(c)},
                                           {"from", Text(AddressText(c.from))},
                                           {"to", Text(AddressText(c.to))}});
            hop["rounds"] = rounds;
            hop["changes"] = changes;
        }
        hops.append(hop);
    }
    QJsonObject doc{
        {"schema", 1},
        {"program", "hoplark"},
        {"version", KELVORY_VERSION},
        {"mode", o.ping ? "ping" : o.watch ? "watch" : "trace"},
        {"start", IsoTimeStamp(start)},
        {"destination", QJsonObject{{"text", Text(o.destination)},
                                    {"address", Text(AddressText(destination))}}},
        {"settings", settings},
        {"completed", result == 0},
        {"message", result == 0 ? QJsonValue() : Text(WithoutTrailingNewlines(run.Session().MessageText()))},
        {"pathLossPercent", destinationRecord ? QJsonValue(destinationRecord->lossPercent) : QJsonValue()},
        {"hops", hops},
    };
    if (o.watch)
        doc["rounds"] = run.Session().RoundsSeen();
    return QJsonDocument(doc).toJson(QJsonDocument::Indented);
}

} // namespace

bool IsReportCommandLine(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (argv[i] && std::strcmp(argv[i], "--report") == 0)
            return true;
    return false;
}

int AnswerHelpOrVersion(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (IsHelpArgument(argv[i]))
            return WriteStandardOutput("hoplark", kHelp) ? 0 : 1;
        if (IsVersionArgument(argv[i]))
            return WriteStandardOutput("hoplark", VersionText("hoplark")) ? 0 : 1;
    }
    return -1;
}

int RunReport(int argc, char** argv)
{
    EndQuietlyOnClosedPipe();
    Options o;
    const std::string problem = ParseOptions(argc, argv, o);
    if (o.help)
        return WriteStandardOutput("hoplark", kHelp) ? 0 : 1;
    if (o.version)
        return WriteStandardOutput("hoplark", VersionText("hoplark")) ? 0 : 1;
    if (!problem.empty())
        return UsageError("hoplark", problem);

    std::unique_ptr<QCoreApplication> app;
    if (!QCoreApplication::instance()) {
        static int qtArgc = 1;
        static char* qtArgv[] = {argv[0], nullptr};
        app = std::make_unique<QCoreApplication>(qtArgc, qtArgv);
    }

    ReportRun run(o.numeric);
    std::string format;
    NetworkSettings network;
    {
        SettingsStore store("Hoplark");
        SayUnreadSettings("hoplark", store);
        LoadTracerSettings(store, run.Settings(), format);
        LoadNetworkSettings(store, network);
        LoadWatchSettings(store, run.Watch());
    }
    const AddressChoice choice = o.family == 4   ? AddressChoice::OnlyV4
                                 : o.family == 6 ? AddressChoice::OnlyV6
                                 : network.preferIpv6 ? AddressChoice::PreferV6
                                                      : AddressChoice::Auto;
    HostAddress destination;
    if (!ResolveDestination(o.destination, choice, destination)) {
        std::fprintf(stderr, "Cannot resolve: %s\n", o.destination.c_str());
        return 2;
    }
    if (o.watch) {
        // A stop signal ends the rounds at the next check, and the report of what
        // was measured is printed as usual.
        CatchStopSignals(InterruptedCalls::Return);
        run.SetStopCheck([] { return StopSignalSeen(); });
    }
    ProbeSettings& s = run.Settings();
    if (o.probes)
        s.Probes = *o.probes;
    if (o.timeout)
        s.Timeout = *o.timeout;
    if (o.maxTtl)
        s.MaxTTL = *o.maxTtl;
    if (o.size)
        s.PacketSize = *o.size;
    if (o.format)
        format = *o.format;
    if (o.interval)
        run.Watch().Interval = *o.interval;

    const QDateTime start = QDateTime::currentDateTime();
    int result = run.Run(destination, o.ping ? ModePing : o.watch ? ModeWatch : ModeTrace, o.rounds.value_or(0));
    // Without a number of rounds a Watch only ends on a stop signal: that is its
    // normal end.
    if (o.watch && !o.rounds && result != 0 && StopSignalSeen())
        result = 0;
    const IcmpTransport* socket = run.Socket();
    if (o.verbose && socket && socket->IsOpen())
        std::fprintf(stderr, "hoplark: probes went through the %s\n", socket->Description().c_str());
    run.CloseSocket();
    run.ResolveNames(kNameWaitMs);

    std::string out;
    if (o.json) {
        const QByteArray doc = ReportJson(run, o, start, destination, result);
        out.assign(doc.constData(), size_t(doc.size()));
    } else {
        if (o.precise)
            format = PreciseCopyFormat(format);
        for (const HopRecord& r : run.Session().Table()) {
            const bool notForwarded = run.Session().LossNotForwarded(r) != nullptr;
            std::string line = ExpandCopyFormat(format, r, o.precise, notForwarded);
            if (line.empty() || line.back() != '\n')
                line += '\n';
            out += line;
        }
        for (const HopRecord& r : run.Session().Table())
            for (const PathChange& c : r.changes)
                out += RunSession::PathChangeText(r.hop, c) + "\n";
    }
    const bool written = std::fwrite(out.data(), 1, out.size(), stdout) == out.size() && std::fflush(stdout) == 0;
    if (!written) {
        // A report that did not reach its reader is no success (a full disk). A
        // reader that went away ends the program silently, as for other tools.
        if (errno == EPIPE)
            return 1;
        std::fprintf(stderr, "hoplark: cannot write the report: %s\n", std::strerror(errno));
        return 1;
    }
    if (result != 0) {
        std::fprintf(stderr, "%s\n", WithoutTrailingNewlines(run.Session().MessageText()).c_str());
        return 1;
    }
    return 0;
}

} // namespace kv
