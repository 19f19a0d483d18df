/*
 * Runs the tracer without a window: it parses a report command line, measures one destination and
 * prints text lines or one JSON object, or hands the work to RunTargets. RunReport drives it:
 * ParseOptions fills an Options, the stored settings go into a TracerSession, ApplyOptions lays
 * the command line over them, Measure probes, and WriteReport turns output and result into the
 * exit status. Loading must come before applying, or stored values would overwrite the given ones.
 * ReportObject and ReportLines serve the single run and, as callbacks, the run over many targets.
 */
#include "tracer/app/report.h"

#include "common/hostlookup.h"
#include "common/netowner/netowner.h"
#include "common/nameresolver.h"
#include "common/platform/cliusage.h"
#include "common/platform/settingsstore.h"
#include "common/platform/stopsignals.h"
#include "tracer/app/targetsrun.h"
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

// Limit in milliseconds on the wait for host names once probing is over. Measure hands it to
// AwaitNames after the socket is closed, so it delays the report but not the measured times.
constexpr int kNameWaitMs = 3000;

// Upper end of the range for --rounds in kNumberOptions; the lower end is 1, so 0 stays free to
// mean that no number was given.
constexpr int kMaxRounds = kMaxReportRounds;

// What the command line said, before any stored setting is looked at. An optional without a value
// means the option was not given, and ApplyOptions then leaves the stored value alone; for the
// file names and the exporter an empty string means the same, which is why ParseOptions refuses
// empty values for them.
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
    bool mtu = false; // --mtu: the path MTU is probed, whatever the stored setting says
    int family = 0;   // 4 or 6 with -4 or -6
    std::optional<int> probes, timeout, maxTtl, size, parallel, tos, port, flows;
    std::optional<ProbeProtocol> protocol;
    // Optional rather than a plain string, so that an empty format given on purpose still replaces
    // the stored one.
    std::optional<std::string> format;
    std::string asnDb, countryDb; // empty: the stored paths, else a distribution's files
    std::string destination;
    // Many targets: the targets file, or every destination given.
    std::string targetsFile;
    // All destinations in the order given; destination above is the first of them. Both stay empty
    // when a targets file is used.
    std::vector<std::string> destinations;
    std::string exporter, webAuth, events;
    bool openMetrics = false;
    // True for a targets file, for the exporter even with a single destination, and for two or
    // more destinations. RunReport also sends --openmetrics and --events down that path.
    bool ManyTargets() const { return !targetsFile.empty() || !exporter.empty() || destinations.size() > 1; }
};

// A whole decimal number within [low, high].
bool ParseNumber(const QString& text, int low, int high, int& out)
{
    // toLongLong skips blanks around the digits, so " 5" would pass it; the pattern refuses that.
    // It is static so that it is compiled only once.
    static const QRegularExpression whole("^[+-]?[0-9]+$");
    bool ok = false;
    // Read as 64 bits and compared with the range before the cast to int: 4294967297 is refused
    // here instead of wrapping round to 1. Digits too many even for 64 bits clear ok.
    const long long v = text.toLongLong(&ok, 10);
    if (!ok || !whole.match(text).hasMatch() || v < low || v > high)
        return false;
    // Written only on success; a refused text leaves the caller's variable as it was.
    out = int(v);
    return true;
}

// The options that take a number, and its range.
struct NumberOption {
    const char* name;
    // Pointer to the member of Options that takes the value, so one loop in TakeNumbers can fill
    // every row's field.
    std::optional<int> Options::*field;
    int low, high;
};

// Drives both the parsing in TakeNumbers and the messages of NeedsNumber, so the accepted range
// and the range told to the user cannot drift apart. The names must be those the option table
// uses, since they are looked up in the parsed line. Both ends of a range are included.
constexpr NumberOption kNumberOptions[] = {
    {"rounds", &Options::rounds, 1, kMaxRounds},
    {"interval", &Options::interval, WatchSettings::kMinInterval, WatchSettings::kMaxInterval},
    {"probes", &Options::probes, ProbeSettings::kMinProbes, ProbeSettings::kMaxProbes},
    {"timeout", &Options::timeout, ProbeSettings::kMinTimeout, ProbeSettings::kMaxTimeout},
    {"max-ttl", &Options::maxTtl, ProbeSettings::kMinMaxTTL, ProbeSettings::kMaxMaxTTL},
    {"size", &Options::size, ProbeSettings::kMinPacketSize, ProbeSettings::kMaxPacketSize},
    {"parallel", &Options::parallel, ParallelSettings::kMinHops, ParallelSettings::kMaxHops},
    {"tos", &Options::tos, ProbeSettings::kMinTos, ProbeSettings::kMaxTos},
    {"port", &Options::port, ProtocolSettings::kMinPort, ProtocolSettings::kMaxPort},
    {"flows", &Options::flows, FlowSettings::kMinFlows, FlowSettings::kMaxFlows},
};

// Shared by two cases: --protocol at the end of the line without a value, and a value that
// ParseProtocolName does not know.
const char kNeedsProtocol[] = "--protocol needs icmp, udp or tcp";

std::string NeedsNumber(const NumberOption& n)
{
    // With the row for rounds this begins "--rounds needs a number from 1 to". The same text
    // serves a missing value, a malformed one and one out of range.
    return "--" + std::string(n.name) + " needs a number from " + std::to_string(n.low) + " to " +
           std::to_string(n.high);
}

// Why the line could not be parsed: a value option at its end needs a number.
std::string ParseProblem(const cli::Parsed& parser)
{
    // A missing value gets the same wording as a bad one, range included; other problems keep the
    // parser's own text.
    for (const NumberOption& n : kNumberOptions)
        if (parser.valueMissing && parser.valueMissing->name == n.name)
            return NeedsNumber(n);
    if (parser.valueMissing && parser.valueMissing->name == "protocol")
        return kNeedsProtocol;
    return parser.problem;
}

// The last of -t, -p and -w wins, and the last of -4 and -6.
void TakeModeAndFamily(const cli::Parsed& parser, Options& o)
{
    // Goes through the options in the order given. Each mode letter sets both flags, so ping and
    // watch are never true together: "-p -w" ends as a Watch, and "-w -p -t" as a plain trace with
    // both false.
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
}

// Empty on success, else the reason.
std::string TakeNumbers(const cli::Parsed& parser, Options& o)
{
    for (const NumberOption& n : kNumberOptions) {
        // An option that was not given keeps its optional empty, which later tells ApplyOptions to
        // keep the stored value.
        if (!parser.IsSet(n.name))
            continue;
        int v = 0;
        if (!ParseNumber(QString::fromLocal8Bit(parser.Value(n.name).c_str()), n.low, n.high, v))
            return NeedsNumber(n);
        // Stores through the row's member pointer; for the row "timeout" this is o.timeout = v.
        o.*(n.field) = v;
    }
    return {};
}

// The options that only go together, and the one destination; empty when they fit.
std::string TakeWatchAndDestination(const std::vector<std::string>& positional, Options& o)
{
    // Checked before rounds turns the Watch on below: otherwise "-p --rounds 5" would leave ping
    // and watch both set. "-p -w --rounds 5" passes, because the last mode letter has already
    // cleared ping.
    if (o.rounds && o.ping)
        return "--rounds needs a trace to watch, not a ping (-p)";
    if (!o.exporter.empty() && o.ping)
        return "--exporter watches, it does not ping (-p)";
    // The exporter's Watch takes the interval between its rounds too.
    if (o.interval && !o.rounds && !o.watch && o.exporter.empty())
        return "--interval goes with a Watch (-w or --rounds)";
    // A number of rounds or the exporter implies a Watch, so "--rounds 5" works without -w. The
    // checks below test only o.watch and therefore have to follow this line.
    if (o.rounds || !o.exporter.empty())
        o.watch = true;
    if (!o.watch && !o.targetsFile.empty())
        return "--targets goes with a Watch (-w or --rounds) or --exporter";
    if (!o.watch && !o.events.empty())
        return "--events goes with a Watch (-w or --rounds) or --exporter";
    if (!o.watch && o.openMetrics)
        return "--openmetrics goes with a Watch (-w or --rounds)";
    if (!o.webAuth.empty() && o.exporter.empty())
        return "--web-auth goes with --exporter";
    if (!o.exporter.empty() && (o.json || o.openMetrics))
        return std::string(o.json ? "--json" : "--openmetrics") + " goes with --report, not --exporter";
    // A targets file replaces destinations on the line; the two are not merged. Returning here
    // also skips the demand for a destination.
    if (!o.targetsFile.empty()) {
        if (!positional.empty())
            return "a destination beside --targets: " + positional.front();
        return {};
    }
    if (positional.empty())
        return "no destination given";
    // Several destinations are accepted only for a Watch. The message names the second one, the
    // first that is too many.
    if (positional.size() > 1 && !o.watch)
        return "more than one destination: " + positional.at(1);
    // Both are filled: the single run reads destination, while ManyTargets and RunManyTargets read
    // the whole list.
    o.destination = positional.front();
    o.destinations = positional;
    return {};
}

// Empty on success, else the reason.
std::string ParseOptions(int argc, char** argv, Options& o)
{
    const cli::Parsed parser = cli::Parse(TracerOptions(), argc, argv);
    // Help and version are taken first and end the parsing with no problem, so a line that asks
    // for help is not refused for something else on it. RunReport tests these two flags before the
    // problem text.
    o.help = parser.help;
    o.version = parser.version;
    if (o.help || o.version)
        return {};
    if (!parser.problem.empty())
        return ParseProblem(parser);
    // Qt's own options concern a window, and a report has none; the first of them is named in the
    // refusal.
    if (!parser.qtOptions.empty())
        return parser.qtOptions.front() + " goes with the window";
    TakeModeAndFamily(parser, o);
    o.numeric = parser.IsSet("numeric");
    o.json = parser.IsSet("json");
    o.verbose = parser.IsSet("verbose");
    o.precise = parser.IsSet("precise");
    o.mtu = parser.IsSet("mtu");
    o.openMetrics = parser.IsSet("openmetrics");
    // One loop for the four options whose value is plain text. The condition stores the value and
    // tests it for emptiness in one go; an empty one has to be refused, as the later checks would
    // take it for an option not given.
    for (auto [name, field] : {std::pair{"targets", &Options::targetsFile}, std::pair{"exporter", &Options::exporter},
                               std::pair{"web-auth", &Options::webAuth}, std::pair{"events", &Options::events}})
        if (parser.IsSet(name) && (o.*field = parser.Value(name)).empty())
            return "--" + std::string(name) +
                   (std::string(name) == "exporter" ? " needs [ADDR:]PORT" : " needs a file name");
    // No test for emptiness here, unlike the file names: an empty format is a value of its own.
    if (parser.IsSet("format"))
        o.format = parser.Value("format");
    if (parser.IsSet("asn-db") && (o.asnDb = parser.Value("asn-db")).empty())
        return "--asn-db needs a file name";
    if (parser.IsSet("country-db") && (o.countryDb = parser.Value("country-db")).empty())
        return "--country-db needs a file name";
    // Mode and numbers have to be in place before TakeWatchAndDestination, which weighs rounds and
    // interval against ping and watch.
    const std::string problem = TakeNumbers(parser, o);
    if (!problem.empty())
        return problem;
    if (parser.IsSet("protocol")) {
        ProbeProtocol p = ProbeProtocol::Icmp;
        if (!ParseProtocolName(parser.Value("protocol"), p))
            return kNeedsProtocol;
        o.protocol = p;
    }
    // Looks only at a protocol given on this line. An empty optional equals no value, so --port
    // without --protocol passes and is applied to the stored protocol.
    if (o.port && o.protocol == ProbeProtocol::Icmp)
        return "--port goes with --protocol udp or tcp";
    return TakeWatchAndDestination(parser.free, o);
}

// Message texts may end in line breaks; they are cut so that JSON holds the bare text and stderr
// gets exactly one newline. A text of nothing but line breaks becomes empty.
std::string WithoutTrailingNewlines(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// Microseconds; null for no value.
QJsonValue Microseconds(int64_t us) { return us < 0 ? QJsonValue() : QJsonValue(qint64(us)); }

// Reads the bytes as UTF-8 with an explicit length, so a zero byte inside the string does not cut
// it short.
QJsonValue Text(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// A path change's moment on the wall clock, as the other times of the document.
QJsonValue ChangeTime(const PathChange& c) { return IsoTimeStamp(QDateTime::fromMSecsSinceEpoch(c.wallMs)); }

// The MTU a router reported for the probes, or null.
QJsonValue PathMtuJson(const RunSession::PathMtu& m)
{
    // Zero or less means that no router reported an MTU; the document then has null instead of an
    // object with empty fields.
    if (m.mtu <= 0)
        return QJsonValue();
    return QJsonObject{{"bytes", m.mtu}, {"hop", m.hop}, {"address", Text(AddressText(m.router))}};
}

// The settings the run used.
QJsonObject SettingsJson(const TracerSession& run, const Options& o)
{
    // Read from the engine rather than from Options, so the document shows the values in force,
    // stored ones included. Only numeric and rounds come from the command line.
    const ProbeSettings& s = run.Engine().Settings();
    const ProtocolSettings& protocol = run.Engine().Protocol();
    QJsonObject settings{
        {"probes", s.Probes},
        {"timeoutMs", s.Timeout},
        {"maxTtl", s.MaxTTL},
        {"packetSize", s.PacketSize},
        {"parallel", run.Engine().Parallel().Hops},
        {"flows", run.Engine().Flows().Flows},
        {"mtu", run.Engine().Mtu().Probe},
        {"tos", s.Tos},
        {"protocol", ProtocolName(protocol.Protocol)},
        {"port", protocol.Protocol == ProbeProtocol::Icmp ? QJsonValue() : QJsonValue(protocol.DestinationPort())},
        {"numeric", o.numeric}};
    if (o.watch) {
        // Null stands for a Watch without a number of rounds, one that goes on until a stop
        // signal.
        settings["rounds"] = o.rounds ? QJsonValue(*o.rounds) : QJsonValue();
        settings["intervalMs"] = run.Engine().Watch().Interval;
    }
    return settings;
}

// A Watch's rounds and path changes of one hop, added to its object.
void AddWatchJson(const HopRecord& r, QJsonObject& hop)
{
    QJsonArray rounds, changes;
    // Samples with a negative round belong to no round and are left out. A sample without a time
    // stays in, with rttUs null, so a reader can see the lost round.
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

// -1 (not known) as null.
QJsonValue Known(int32_t v) { return v < 0 ? QJsonValue() : QJsonValue(v); }

// What the hop's router wrote in its answer, added to its object.
void AddReplyJson(const HopRecord& r, QJsonObject& hop)
{
    // The mpls array is written even when empty, while the interfaces key appears only if the
    // router sent interface data. The two counts, not the arrays' sizes, tell how many entries are
    // filled.
    QJsonArray mpls;
    for (size_t i = 0; i < r.extensions.labelCount; ++i) {
        const MplsLabel& l = r.extensions.labels[i];
        mpls.append(QJsonObject{{"label", qint64(l.label)}, {"tc", l.tc}, {"s", l.s}, {"ttl", l.ttl}});
    }
    hop["mpls"] = mpls;
    hop["replyTtl"] = Known(r.replyTtl);
    hop["quotedTtl"] = Known(r.quotedTtl);
    hop["quotedTos"] = Known(r.quotedTos);
    hop["unreachable"] = r.unreachable == Unreachable::None ? QJsonValue() : QJsonValue(UnreachableMark(r.unreachable));
    if (r.extensions.interfaceCount == 0)
        return;
    QJsonArray interfaces;
    for (size_t i = 0; i < r.extensions.interfaceCount; ++i) {
        const InterfaceInfo& x = r.extensions.interfaces[i];
        interfaces.append(QJsonObject{{"role", InterfaceRoleName(x.role)},
                                      {"ifIndex", x.ifIndex < 0 ? QJsonValue() : QJsonValue(qint64(x.ifIndex))},
                                      {"address", x.hasAddress ? Text(AddressText(x.address)) : QJsonValue()},
                                      {"name", x.name[0] ? Text(x.Name()) : QJsonValue()},
                                      {"mtu", x.mtu ? QJsonValue(qint64(x.mtu)) : QJsonValue()}});
    }
    hop["interfaces"] = interfaces;
}

// Every router that answered the hop, each with its own figures.
void AddRespondersJson(const HopRecord& r, QJsonObject& hop)
{
    QJsonArray responders;
    for (const HopResponder& x : r.responders) {
        QJsonArray flows;
        // Turns the bit mask into a list of flow numbers: a mask of 5, binary 101, becomes [0, 2].
        // The shifted 1 is unsigned, so the top bit of the 32 can be reached without overflow.
        for (int f = 0; f < HopRecord::kMaxFlows; ++f)
            if (x.flows & (uint32_t(1) << f))
                flows.append(f);
        // A lookup may finish without finding a name; both conditions are needed so that the
        // document says null and not an empty string.
        const bool named = x.resolved && !x.hostName.empty();
        responders.append(QJsonObject{{"address", Text(AddressText(x.address))},
                                      {"name", named ? Text(x.hostName) : QJsonValue()},
                                      {"flows", flows},
                                      {"sent", x.sent},
                                      {"received", x.received},
                                      {"minUs", Microseconds(x.minUs)},
                                      {"avgUs", Microseconds(x.AvgUs())},
                                      {"maxUs", Microseconds(x.maxUs)}});
    }
    hop["responders"] = responders;
    hop["balanced"] = r.balanced;
}

// Builds the object of one table row. Figures that are not known become null rather than a number
// such as -1, so a reader need not know the internal markers. Some keys depend on the run: the
// owner keys on an open database, responders on a real hop number, rounds and changes on a Watch.
QJsonObject HopJson(const RunSession& session, const HopRecord& r, bool watch)
{
    QJsonArray probes;
    for (const auto& [index, time] : session.Probes(r))
        probes.append(QJsonObject{{"probe", index}, {"rttUs", Microseconds(time)}});
    const bool named = r.resolved && !r.hostName.empty();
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
        {"lossNotForwarded", session.LossNotForwarded(r) != nullptr},
        {"probes", probes},
        {"pathMtu", r.pathMtu > 0 ? QJsonValue(r.pathMtu) : QJsonValue()},
    };
    AddReplyJson(r, hop);
    const NetOwners& owners = NetOwners::Shared();
    if (owners.Any()) {
        // The four keys are written for every hop once a database is open. A hop without an
        // address is not looked up; its empty owner makes the values null.
        const NetOwner owner = r.address.IsZero() ? NetOwner{} : owners.Lookup(r.address);
        auto text = [](const std::string& s) { return s.empty() ? QJsonValue() : Text(s); };
        hop["asn"] = owner.HasAs() ? QJsonValue(qint64(owner.asn)) : QJsonValue();
        hop["asName"] = text(owner.HasAs() ? owner.asName : std::string());
        hop["network"] = text(owner.network);
        hop["country"] = text(owner.country);
    }
    // A row with a negative hop has null as its hop number above and gets no responders or
    // balanced key.
    if (r.hop >= 0)
        AddRespondersJson(r, hop);
    if (watch)
        AddWatchJson(r, hop);
    return hop;
}

// The whole run as one JSON object: what ran, with which settings, and each hop.
QJsonObject ReportObject(const TracerSession& run, const Options& o, const std::string& destinationText,
                         const QDateTime& start, const HostAddress& destination, int result)
{
    const RunSession& session = run.Session();
    // Null when the session has no record for the destination; pathLossPercent is then null, which
    // differs from a loss of 0.
    const HopRecord* destinationRecord = session.DestinationRecord();
    QJsonArray hops;
    for (const HopRecord& r : session.Table())
        hops.append(HopJson(session, r, o.watch));
    // The destination's text comes in as a parameter because runs over many targets share one
    // Options, whose own destination is only the first of the list or empty. A result other than 0
    // sets completed to false and adds the session's message; the hops measured up to then are
    // still listed.
    QJsonObject doc{
        {"schema", 1},
        {"program", "hoplark"},
        {"version", KELVORY_VERSION},
        {"mode", o.ping    ? "ping"
                 : o.watch ? "watch"
                           : "trace"},
        {"start", IsoTimeStamp(start)},
        {"destination", QJsonObject{{"text", Text(destinationText)}, {"address", Text(AddressText(destination))}}},
        {"settings", SettingsJson(run, o)},
        {"completed", result == 0},
        {"message", result == 0 ? QJsonValue() : Text(WithoutTrailingNewlines(session.MessageText()))},
        {"pathLossPercent", destinationRecord ? QJsonValue(destinationRecord->lossPercent) : QJsonValue()},
        {"mtu", PathMtuJson(session.ReportedMtu())},
        {"pathMtu", session.PathMtuTo() > 0 ? QJsonValue(session.PathMtuTo()) : QJsonValue()},
        {"hops", hops},
    };
    if (o.watch) {
        // These keys exist only for a Watch. A reached hop of 0 or less means no such event was
        // recorded and gives null.
        doc["rounds"] = session.RoundsSeen();
        doc["destinationReached"] = session.DestinationReachedHop() > 0
                                        ? QJsonValue(QJsonObject{{"hop", session.DestinationReachedHop()},
                                                                 {"round", session.DestinationReachedRound()}})
                                        : QJsonValue();
    }
    return doc;
}

// The single run's form of the document, as indented text. Runs over many targets hand out the
// object itself through their document callback.
QByteArray ReportJson(const TracerSession& run, const Options& o, const QDateTime& start,
                      const HostAddress& destination, int result)
{
    return QJsonDocument(ReportObject(run, o, o.destination, start, destination, result))
        .toJson(QJsonDocument::Indented);
}

// The hop lines through the copy format, then the MTU, unreachable, path change,
// destination-reached and path MTU lines.
std::string ReportLines(const TracerSession& run, const Options& o, const std::string& destination)
{
    const RunSession& session = run.Session();
    // With --precise the format in force, stored or given, is rewritten first, and the flag is
    // passed on to the expansion as well.
    const std::string format = o.precise ? PreciseCopyFormat(run.CopyFormat()) : run.CopyFormat();
    std::string out;
    for (const HopRecord& r : session.Table()) {
        std::string line = ExpandCopyFormat(format, r, o.precise, session.LossNotForwarded(r) != nullptr);
        // A format need not end in a newline, so one is added where it is missing; an empty
        // expansion still yields a blank line for its hop.
        if (line.empty() || line.back() != '\n')
            line += '\n';
        out += line;
    }
    if (session.ReportedMtu().mtu > 0)
        out += RunSession::PathMtuText(session.ReportedMtu()) + "\n";
    // Separate passes over the table keep lines of one kind together after the hop lines, instead
    // of mixing them in below each hop.
    for (const HopRecord& r : session.Table())
        if (const std::string routers = RunSession::RespondersText(r); !routers.empty())
            out += routers + "\n";
    for (const HopRecord& r : session.Table())
        if (r.unreachable != Unreachable::None)
            out += RunSession::UnreachableText(r) + "\n";
    for (const HopRecord& r : session.Table())
        for (const PathChange& c : r.changes)
            out += RunSession::PathChangeText(r.hop, c) + "\n";
    if (session.DestinationReachedHop() > 0)
        out += RunSession::DestinationReachedText(session.DestinationReachedHop()) + "\n";
    // Last: what the path MTU probing found, towards the destination as given.
    if (session.PathMtuTo() > 0)
        out += RunSession::PathMtuToText(destination, session.PathMtuTo()) + "\n";
    return out;
}

// The stored settings and the family choice; a problem reading them is said.
void LoadStoredSettings(TracerSession& run, int onlyFamily)
{
    // Opened here only for reading the settings into the session. This has to run before
    // ResolveDestination, which asks the session for its family, and before ApplyOptions, whose
    // values must win.
    SettingsStore store("Hoplark");
    SayUnreadSettings("hoplark", store);
    NetworkSettings network;
    LoadTracerSettings(store, run.Engine().Settings(), run.CopyFormat());
    LoadNetworkSettings(store, network);
    LoadWatchSettings(store, run.Engine().Watch());
    LoadParallelSettings(store, run.Engine().Parallel());
    LoadProtocolSettings(store, run.Engine().Protocol());
    LoadFlowSettings(store, run.Engine().Flows());
    LoadMtuSettings(store, run.Engine().Mtu());
    LoadProbeMarking(store, run.Engine().Settings());
    run.SetOnlyFamily(onlyFamily);
    run.SetPreferIpv6(network.preferIpv6);
}

// The AS and country databases: the command line's, else the stored or a
// distribution's; one that cannot be read is said once.
void OpenNetOwners(const Options& o)
{
    // Fills the shared NetOwners that HopJson consults, so it has to be called before a report is
    // built. Each path is replaced on its own: with --asn-db alone the country database still
    // comes from the stored path.
    SettingsStore store("Hoplark");
    NetOwnerPaths paths = StoredNetOwnerPaths(store);
    if (!o.asnDb.empty())
        paths.as = o.asnDb;
    if (!o.countryDb.empty())
        paths.country = o.countryDb;
    NetOwners::Shared().Open(paths,
                             [](const std::string& text) { std::fprintf(stderr, "hoplark: %s\n", text.c_str()); });
}

// The command line's values over the stored ones.
void ApplyOptions(const Options& o, TracerSession& run)
{
    // Each assignment stands behind a test for a given value, so the session keeps what
    // LoadStoredSettings put there for all other settings.
    ProbeSettings& s = run.Engine().Settings();
    if (o.probes)
        s.Probes = *o.probes;
    if (o.timeout)
        s.Timeout = *o.timeout;
    if (o.maxTtl)
        s.MaxTTL = *o.maxTtl;
    if (o.size)
        s.PacketSize = *o.size;
    if (o.tos)
        s.Tos = *o.tos;
    if (o.format)
        run.CopyFormat() = *o.format;
    if (o.interval)
        run.Engine().Watch().Interval = *o.interval;
    if (o.parallel)
        run.Engine().Parallel().Hops = *o.parallel;
    // A protocol given alone goes to its own default port, not to one stored for another.
    ProtocolSettings& protocol = run.Engine().Protocol();
    // The port is reset before --port is looked at. With tcp and 8443 stored, "--protocol udp"
    // leaves port 0, the protocol's default, and "--protocol udp --port 53" ends at 53; in the
    // other order the reset would wipe out the 53.
    if (o.protocol) {
        protocol.Protocol = *o.protocol;
        protocol.Port = 0;
    }
    if (o.port)
        protocol.Port = *o.port;
    if (o.flows)
        run.Engine().Flows().Flows = *o.flows;
    // Can only switch the probing on; without --mtu the stored choice stands.
    if (o.mtu)
        run.Engine().Mtu().Probe = true;
}

// A target of many: the settings of the template (the stored ones and the command
// line's), then the target's own words.
void ConfigureTarget(const TracerSession& from, int family, TracerSession& run, const TargetSpec& spec)
{
    // Copies setting by setting, so a group of settings added to the engine has to be added here
    // too, or targets would run with its default. The family is handed in separately.
    run.Engine().Settings() = from.Engine().Settings();
    run.Engine().Watch() = from.Engine().Watch();
    run.Engine().Parallel() = from.Engine().Parallel();
    run.Engine().Protocol() = from.Engine().Protocol();
    run.Engine().Flows() = from.Engine().Flows();
    run.Engine().Mtu() = from.Engine().Mtu();
    run.CopyFormat() = from.CopyFormat();
    run.SetPreferIpv6(from.PreferIpv6());
    run.SetOnlyFamily(family);
    // Same rule as in ApplyOptions: a protocol named for the target drops the template's port,
    // then the target's own port is set. A target that names only a port keeps the template's
    // protocol.
    if (spec.protocol) {
        run.Engine().Protocol().Protocol = *spec.protocol;
        run.Engine().Protocol().Port = 0;
    }
    if (spec.port)
        run.Engine().Protocol().Port = *spec.port;
    if (spec.flows)
        run.Engine().Flows().Flows = *spec.flows;
}

// Many targets at once, each its own Watch.
int RunManyTargets(const Options& o)
{
    AsyncHostLookup* none = nullptr;
    // This session never probes. It only carries the merged settings that ConfigureTarget copies
    // into each target's session, and so it needs no lookup service.
    TracerSession settings(none);
    LoadStoredSettings(settings, o.family);
    ApplyOptions(o, settings);
    OpenNetOwners(o); // the hops' AS numbers in the metrics and the reports
    // Taken once and captured by value below, so the documents of all targets carry the same start
    // time.
    const QDateTime start = QDateTime::currentDateTime();
    TargetsRequest r;
    r.targetsFile = o.targetsFile;
    r.destinations = o.destinations;
    // 0 stands for no limit on the rounds, as in Measure.
    r.rounds = o.rounds.value_or(0);
    r.json = o.json;
    r.openMetrics = o.openMetrics;
    r.exporter = o.exporter;
    r.webAuth = o.webAuth;
    r.events = o.events;
    r.lookupNames = !o.numeric;
    // The callbacks hold references to settings and o, which live in this call and its caller.
    // They are valid while RunTargets runs and must not be kept beyond it.
    r.configure = [&settings, &o](TracerSession& run, const TargetSpec& spec) {
        ConfigureTarget(settings, o.family, run, spec);
    };
    r.lines = [&o](const WatchTarget& t, int) { return ReportLines(t.Session(), o, t.Spec().destination); };
    r.document = [&o, start](const WatchTarget& t, int result) {
        return ReportObject(t.Session(), o, t.Spec().destination, start, t.Destination(), result);
    };
    return RunTargets(r);
}

// Carries out the run and waits for the names; 0 when it completed, 1 when it ended early.
int Measure(TracerSession& run, const Options& o, const HostAddress& destination)
{
    // A stop signal ends any run at its next check, and the report of what was
    // measured so far is printed as usual (a trace or ping cut short as ended early).
    CatchStopSignals(InterruptedCalls::Return);
    // The engine asks the stop check while it runs. Signals are caught before this point, so one
    // that arrives early is already noted when the run begins.
    ProbeEngine& engine = run.Engine();
    engine.SetStopCheck([] { return StopSignalSeen(); });
    int result = run.RunHere(destination, o.ping ? ModePing : o.watch ? ModeWatch : ModeTrace, o.rounds.value_or(0));
    // Without a number of rounds a Watch only ends on a stop signal: that is its
    // normal end, once its trace has found the path and the rounds have begun.
    if (o.watch && !o.rounds && result != 0 && StopSignalSeen() && run.Session().RoundsBegun())
        result = 0;
    // The socket belongs to the engine, so its description has to be read before CloseSocket
    // below. The test for null covers a run that ended before it had one.
    const IcmpTransport* socket = engine.Socket();
    if (o.verbose && socket && socket->IsOpen())
        std::fprintf(stderr, "hoplark: probes went through the %s\n", socket->Description().c_str());
    engine.CloseSocket();
    run.AwaitNames(kNameWaitMs);
    return result;
}

// Writes the report; the exit status of the whole run.
int WriteReport(const std::string& out, int result, const TracerSession& run)
{
    // The flush is part of the test: output is buffered, so an error such as a full disk may show
    // only when the buffer is written out.
    const bool written = std::fwrite(out.data(), 1, out.size(), stdout) == out.size() && std::fflush(stdout) == 0;
    if (!written) {
        // A report that did not reach its reader is no success (a full disk). A
        // reader that went away ends the program silently, as for other tools.
        if (errno == EPIPE)
            return 1;
        std::fprintf(stderr, "hoplark: cannot write the report: %s\n", std::strerror(errno));
        return 1;
    }
    // The report has already gone to stdout at this point, so a run that ended early still
    // delivers what it measured; the reason goes to stderr and the status is 1.
    if (result != 0) {
        std::fprintf(stderr, "%s\n", WithoutTrailingNewlines(run.Session().MessageText()).c_str());
        return 1;
    }
    return 0;
}

} // namespace

// Parses the whole line but looks only at the mode. Problems on the line are not judged here;
// RunReport parses it again and reports them.
bool IsReportCommandLine(int argc, char** argv)
{
    return cli::Parse(TracerOptions(), argc, argv).mode == kTracerReport;
}

// Looks at the words in order, and the first help or version word decides. The result is an exit
// status, 0 or 1 depending on whether the text could be written, or -1 when there was nothing to
// answer, on which main carries on.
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

// Status 0 means a completed run and a written report, 1 a run that ended early or output that
// failed, and 2 a destination that could not be resolved. Usage errors return what UsageError
// gives.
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

    // Declared before the sessions below, so it is destroyed after them. It stays empty when the
    // process already has an application object, as Qt allows only one.
    std::unique_ptr<QCoreApplication> app;
    if (!QCoreApplication::instance()) {
        // Qt keeps references to both for as long as the application object lives, hence static.
        // Only the program name is passed, so Qt sees none of the report's options.
        static int qtArgc = 1;
        static char* qtArgv[] = {argv[0], nullptr};
        app = std::make_unique<QCoreApplication>(qtArgc, qtArgv);
    }
    if (o.ManyTargets() || o.openMetrics || !o.events.empty())
        return RunManyTargets(o);
    // With --numeric there is no service at all and the session gets a null pointer.
    std::unique_ptr<AsyncHostLookup> lookup = o.numeric ? nullptr : std::make_unique<AsyncHostLookup>();
    TracerSession run(lookup.get()); // after the service: cancels the outstanding lookup before it goes
    LoadStoredSettings(run, o.family);
    OpenNetOwners(o);
    HostAddress destination;
    // Uses the family that LoadStoredSettings has just set from -4 or -6. A failure ends the
    // program before any probe is sent and before a report is begun.
    if (!ResolveDestination(o.destination, run.Family(), destination)) {
        std::fprintf(stderr, "%s\n", CannotResolveText(o.destination).c_str());
        return 2;
    }
    ApplyOptions(o, run);
    // Taken after the destination is resolved, so a slow name lookup does not count as part of the
    // run.
    const QDateTime start = QDateTime::currentDateTime();
    const int result = Measure(run, o, destination);
    std::string out;
    if (o.json) {
        const QByteArray doc = ReportJson(run, o, start, destination, result);
        out.assign(doc.constData(), size_t(doc.size()));
    } else {
        out = ReportLines(run, o, o.destination);
    }
    return WriteReport(out, result, run);
}

} // namespace kv
