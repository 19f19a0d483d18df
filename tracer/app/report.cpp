#include "tracer/app/report.h"

#include "common/hostlookup.h"
#include "common/nameresolver.h"
#include "common/platform/cliusage.h"
#include "common/platform/settingsstore.h"
#include "common/platform/stopsignals.h"
#include "tracer/app/traceroptions.h"
#include "tracer/engine/copyformat.h"
#include "tracer/engine/destination.h"
#include "tracer/engine/hoptable.h"
#include "tracer/engine/probeengine.h"
#include "tracer/engine/runsession.h"
#include "tracer/engine/tracersession.h"
#include "tracer/engine/tracersettings.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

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

constexpr int kMaxRounds = kMaxReportRounds;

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
    const cli::Parsed parser = cli::Parse(TracerOptions(), argc, argv);
    o.help = parser.help;
    o.version = parser.version;
    if (o.help || o.version)
        return {};
    if (!parser.problem.empty()) {
        // A value option at the end of the line.
        for (const NumberOption& n : numbers)
            if (parser.valueMissing && parser.valueMissing->name == n.name)
                return needsNumber(n);
        return parser.problem;
    }
    if (!parser.qtOptions.empty())
        return parser.qtOptions.front() + " goes with the window";
    // The last of -t, -p and -w wins, and the last of -4 and -6.
    for (const cli::Given& g : parser.given) {
        if (g.option->letter == 't')
            o.ping = o.watch = false;
        else if (g.option->letter == 'p')
            o.ping = true, o.watch = false;
        else if (g.option->letter == 'w')
            o.watch = true, o.ping = false;
        else if (g.option->letter == '4')
            o.family = 4;
        else if (g.option->letter == '6')
            o.family = 6;
    }
    o.numeric = parser.IsSet("numeric");
    o.json = parser.IsSet("json");
    o.verbose = parser.IsSet("verbose");
    o.precise = parser.IsSet("precise");
    if (parser.IsSet("format"))
        o.format = parser.Value("format");
    for (const NumberOption& n : numbers) {
        if (!parser.IsSet(n.name))
            continue;
        int v = 0;
        if (!ParseNumber(QString::fromLocal8Bit(parser.Value(n.name).c_str()), n.low, n.high, v))
            return needsNumber(n);
        o.*(n.field) = v;
    }
    if (o.rounds && o.ping)
        return "--rounds needs a trace to watch, not a ping (-p)";
    if (o.interval && !o.rounds && !o.watch)
        return "--interval goes with a Watch (-w or --rounds)";
    if (o.rounds)
        o.watch = true;
    const std::vector<std::string>& positional = parser.free;
    if (positional.empty())
        return "no destination given";
    if (positional.size() > 1)
        return "more than one destination: " + positional.at(1);
    o.destination = positional.front();
    return {};
}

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

// The MTU a router reported for the probes, or null.
QJsonValue PathMtuJson(const RunSession::PathMtu& m)
{
    if (m.mtu <= 0)
        return QJsonValue();
    return QJsonObject{{"bytes", m.mtu}, {"hop", m.hop}, {"address", Text(AddressText(m.router))}};
}

// The whole run as one JSON document: what ran, with which settings, and each hop.
QByteArray ReportJson(TracerSession& run, const Options& o, const QDateTime& start, const HostAddress& destination,
                      int result)
{
    const ProbeSettings& s = run.Engine().Settings();
    QJsonObject settings{{"probes", s.Probes},           {"timeoutMs", s.Timeout}, {"maxTtl", s.MaxTTL},
                         {"packetSize", s.PacketSize},   {"numeric", o.numeric}};
    if (o.watch) {
        settings["rounds"] = o.rounds ? QJsonValue(*o.rounds) : QJsonValue();
        settings["intervalMs"] = run.Engine().Watch().Interval;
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
        {"mtu", PathMtuJson(run.Session().ReportedMtu())},
        {"hops", hops},
    };
    if (o.watch) {
        doc["rounds"] = run.Session().RoundsSeen();
        const RunSession& session = run.Session();
        doc["destinationReached"] =
            session.DestinationReachedHop() > 0
                ? QJsonValue(QJsonObject{{"hop", session.DestinationReachedHop()},
                                         {"round", session.DestinationReachedRound()}})
                : QJsonValue();
    }
    return QJsonDocument(doc).toJson(QJsonDocument::Indented);
}

} // namespace

bool IsReportCommandLine(int argc, char** argv)
{
    return cli::Parse(TracerOptions(), argc, argv).mode == kTracerReport;
}

int AnswerHelpOrVersion(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (IsHelpArgument(argv[i]))
            return WriteStandardOutput("hoplark", TracerHelp()) ? 0 : 1;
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
        return WriteStandardOutput("hoplark", TracerHelp()) ? 0 : 1;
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

    std::unique_ptr<AsyncHostLookup> lookup = o.numeric ? nullptr : std::make_unique<AsyncHostLookup>();
    TracerSession run(lookup.get()); // after the service: cancels the outstanding lookup before it goes
    ProbeEngine& engine = run.Engine();
    std::string& format = run.CopyFormat();
    NetworkSettings network;
    {
        SettingsStore store("Hoplark");
        SayUnreadSettings("hoplark", store);
        LoadTracerSettings(store, engine.Settings(), format);
        LoadNetworkSettings(store, network);
        LoadWatchSettings(store, engine.Watch());
    }
    run.SetOnlyFamily(o.family);
    run.SetPreferIpv6(network.preferIpv6);
    HostAddress destination;
    if (!ResolveDestination(o.destination, run.Family(), destination)) {
        std::fprintf(stderr, "%s\n", CannotResolveText(o.destination).c_str());
        return 2;
    }
    // A stop signal ends any run at its next check, and the report of what was
    // measured so far is printed as usual (a trace or ping cut short as ended early).
    CatchStopSignals(InterruptedCalls::Return);
    engine.SetStopCheck([] { return StopSignalSeen(); });
    ProbeSettings& s = engine.Settings();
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
        engine.Watch().Interval = *o.interval;

    const QDateTime start = QDateTime::currentDateTime();
    int result = run.RunHere(destination, o.ping ? ModePing : o.watch ? ModeWatch : ModeTrace, o.rounds.value_or(0));
    // Without a number of rounds a Watch only ends on a stop signal: that is its
    // normal end, once its trace has found the path and the rounds have begun.
    if (o.watch && !o.rounds && result != 0 && StopSignalSeen() && run.Session().RoundsBegun())
        result = 0;
    const IcmpTransport* socket = engine.Socket();
    if (o.verbose && socket && socket->IsOpen())
        std::fprintf(stderr, "hoplark: probes went through the %s\n", socket->Description().c_str());
    engine.CloseSocket();
    run.AwaitNames(kNameWaitMs);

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
        if (run.Session().ReportedMtu().mtu > 0)
            out += RunSession::PathMtuText(run.Session().ReportedMtu()) + "\n";
        for (const HopRecord& r : run.Session().Table())
            for (const PathChange& c : r.changes)
                out += RunSession::PathChangeText(r.hop, c) + "\n";
        if (run.Session().DestinationReachedHop() > 0)
            out += RunSession::DestinationReachedText(run.Session().DestinationReachedHop()) + "\n";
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
