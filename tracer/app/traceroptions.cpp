/*
 * Builds the table of command-line options for the window and the report, and derives from it the
 * help text and the check of a window's command line. MakeProgram fills the table in a fixed
 * order: the options of both modes, the report's own, then help and version. Each entry carries a
 * mask of the modes it belongs to, and the ranges in the help texts are put together from named
 * constants. The table is made on the first call of TracerOptions and stays unchanged from then
 * on; TracerHelp and WindowCommandLineProblem both read that one copy.
 */
#include "tracer/app/traceroptions.h"

#include "tracer/engine/copyformat.h"
#include "tracer/engine/flowsettings.h"
#include "tracer/engine/parallelsettings.h"
#include "tracer/engine/probesettings.h"
#include "tracer/engine/protocolsettings.h"
#include "tracer/engine/watchsettings.h"

#include <initializer_list>
#include <string_view>

namespace kv {

namespace {

// The modes are bits, window 1 and report 2, so an option of both carries the mask 3. A further
// mode would need a bit of its own, 4, to combine in the same way.
constexpr cli::Modes kBoth = kTracerWindow | kTracerReport;

// Written by hand and printed as it stands at the head of the help. An option added to the table
// shows up in the option list by itself, but in these forms only when it is typed in here too.
const char kForms[] = "usage: hoplark [-t|-p|-w] [-4|-6] [DEST]\n"
                      "usage: hoplark --report [-t|-p|-w] [-4|-6] [--rounds K] [--interval MS]\n"
                      "                         [--probes N] [--timeout MS] [--max-ttl N] [--size N]\n"
                      "                         [--parallel N] [--tos N] [--protocol icmp|udp|tcp] [--port N]\n"
                      "                         [--flows N] [--mtu]\n"
                      "                         [--format FMT] [--precise] [--numeric] [--verbose]\n"
                      "                         [--json] [--asn-db FILE] [--country-db FILE] DEST\n"
                      "usage: hoplark --report (-w|--rounds K) [--json|--openmetrics] [--events FILE|-]\n"
                      "                         (--targets FILE | DEST...)\n"
                      "usage: hoplark --exporter [ADDR:]PORT [--web-auth FILE] [--events FILE|-]\n"
                      "                         (--targets FILE | DEST...)\n"
                      "usage: hoplark --help | --version\n"
                      "\n"
                      "Hoplark traces the route to DEST, a host name or dotted address, or pings it.\n"
                      "DEST may also be an IPv6 address. Without --report it opens its window, with DEST\n"
                      "at once (Qt's window options, such as -platform, -display, -style or -geometry,\n"
                      "go to the window).\n";

// The pieces joined (appended one by one: gcc 12 warns falsely on a literal added
// before a string).
std::string Cat(std::initializer_list<std::string_view> parts)
{
    // The parts are views, not copies. Callers may still pass temporaries such as the result of
    // std::to_string, because those live until the whole call expression ends, and by then the
    // text has been copied.
    std::string text;
    for (std::string_view p : parts)
        text.append(p);
    return text;
}

// Both ends belong to the range, and no space is put around it, so callers end the text before it
// with one. Range(1, kMaxReportRounds) gives "(1-100000)".
std::string Range(int low, int high) { return Cat({"(", std::to_string(low), "-", std::to_string(high), ")"}); }

// The options of both the window and the report: the mode and the family.
void AddRunOptions(cli::Program& p)
{
    // Takes the option by value so that an entry can be written as a braced list and then moved
    // into the table. The designated initializers must keep the order in which cli::Option
    // declares its members, or the entry does not compile; members left out keep their defaults.
    auto add = [&p](cli::Option o) { p.options.push_back(std::move(o)); };
    add({.letter = 't',
         .modes = kBoth,
         .help = "trace DEST (the default); in the window at once (also /t)",
         .oldForm = true});
    add({.letter = 'p', .modes = kBoth, .help = "ping DEST; in the window at once (also /p)", .oldForm = true});
    add({.letter = 'w',
         .modes = kBoth,
         .help = "watch DEST: the trace, then one probe per hop every round until Stop; in the window at once "
                 "(also /w)",
         .oldForm = true});
    // This text speaks for both families, which is why the entry for 6 below has no help of its
    // own. Whoever rewords or moves one of the two has to keep them side by side.
    add({.letter = '4',
         .modes = kBoth,
         .help = "trace, ping or watch a name over IPv4 only, or IPv6 only (without them: IPv4 where the name "
                 "has an IPv4 address, unless the stored Prefer IPv6 setting is on)",
         .oldForm = true});
    add({.letter = '6', .modes = kBoth, .oldForm = true});
}

// The report's own options: the run's settings and what is printed.
void AddReportOptions(cli::Program& p)
{
    auto add = [&p](cli::Option o) { p.options.push_back(std::move(o)); };
    // Being a report option and choosing the report are two things: modes says where the option
    // may stand, selects that giving it makes the line a report. Only this entry and exporter set
    // selects.
    add({.name = "report",
         .modes = kTracerReport,
         .help = "one trace (-t, the default), ping (-p) or Watch (-w) without a window, one line per hop "
                 "through the copy format",
         .selects = kTracerReport});
    // The heading belongs to this entry because it is the first of the report's settings. An
    // option put in front of it would stand outside the heading, and moving this entry takes the
    // heading along.
    add({.name = "rounds",
         .argument = "K",
         .modes = kTracerReport,
         .help = Cat({"a Watch of K rounds after the trace ", Range(1, kMaxReportRounds),
                      "; -w without it watches until SIGINT, SIGTERM or SIGHUP. Path changes follow the hop "
                      "lines, one line each"}),
         .heading = "Options of --report; the stored settings apply unless overridden:"});
    // The limits are read from the settings class, so a changed limit reaches the help without an
    // edit here. The same holds for the ranges of the entries that follow.
    add({.name = "interval",
         .argument = "MS",
         .modes = kTracerReport,
         .help = Cat({"milliseconds from one round to the next ",
                      Range(WatchSettings::kMinInterval, WatchSettings::kMaxInterval),
                      "; by default the stored [Watch] Interval"})});
    add({.name = "probes",
         .argument = "N",
         .modes = kTracerReport,
         .help = Cat({"echo requests per hop, or in all for a ping ",
                      Range(ProbeSettings::kMinProbes, ProbeSettings::kMaxProbes)})});
    add({.name = "timeout",
         .argument = "MS",
         .modes = kTracerReport,
         .help = Cat({"how long each probe waits for its reply ",
                      Range(ProbeSettings::kMinTimeout, ProbeSettings::kMaxTimeout)})});
    // N itself is not probed: with 30 the trace goes up to TTL 29. The range printed is that of N,
    // not of the highest TTL.
    add({.name = "max-ttl",
         .argument = "N",
         .modes = kTracerReport,
         .help = Cat({"the trace probes TTL 1 to N-1 ", Range(ProbeSettings::kMinMaxTTL, ProbeSettings::kMaxMaxTTL)})});
    add({.name = "size",
         .argument = "N",
         .modes = kTracerReport,
         .help = Cat({"bytes of each echo request, header included ",
                      Range(ProbeSettings::kMinPacketSize, ProbeSettings::kMaxPacketSize)})});
    add({.name = "parallel",
         .argument = "N",
         .modes = kTracerReport,
         .help = Cat({"hops the trace probes at once ", Range(ParallelSettings::kMinHops, ParallelSettings::kMaxHops),
                      "; a probe still unanswered once a later hop has answered waits only a few of that "
                      "answer's round trips. By default the stored [Parallel] Hops, 1: one probe at a time"})});
    add({.name = "tos",
         .argument = "N",
         .modes = kTracerReport,
         .help =
             Cat({"the TOS byte (IPv4) or traffic class (IPv6) of the probes ",
                  Range(ProbeSettings::kMinTos, ProbeSettings::kMaxTos), "; by default the stored [Probe] Tos, 0"})});
    // The argument shows the choices to the reader, split by bars, while values lists the same
    // words split by spaces. A new protocol has to be added to both, and to the help text.
    add({.name = "protocol",
         .argument = "icmp|udp|tcp",
         .modes = kTracerReport,
         .help = "what the probes are: ICMP echo requests (the default), UDP datagrams to a port (as an "
                 "ordinary user too: their answers come through the socket's error queue) or TCP SYNs to a "
                 "port (needs the raw-socket right, or the probe helper holding it). The destination's port "
                 "unreachable, SYN-ACK or RST answers "
                 "as its echo reply does. By default the stored [Protocol] Protocol",
         .values = "icmp udp tcp"});
    // The two default ports are converted from their constants, so the sentence stays true when
    // one changes. Only UDP and TCP are named, as ICMP has no ports.
    add({.name = "port",
         .argument = "N",
         .modes = kTracerReport,
         .help = Cat({"the destination port of UDP and TCP probes ",
                      Range(ProtocolSettings::kMinPort, ProtocolSettings::kMaxPort), "; by default ",
                      std::to_string(ProtocolSettings::kDefaultUdpPort), " for UDP, ",
                      std::to_string(ProtocolSettings::kDefaultTcpPort),
                      " for TCP, or the stored [Protocol] Port when --protocol is not given"})});
    add({.name = "flows",
         .argument = "N",
         .modes = kTracerReport,
         .help = Cat({"flows each hop is probed with ", Range(FlowSettings::kMinFlows, FlowSettings::kMaxFlows),
                      "; every probe of a flow carries one flow identity (the ICMP checksum), so a balancer "
                      "keeps it on one path, and every router that answers a hop is listed. By default the "
                      "stored [Flows] Flows, 1"})});
    // No argument is declared, so this is a plain switch, as are precise, numeric, json,
    // openmetrics and verbose.
    add({.name = "mtu",
         .modes = kTracerReport,
         .help = "probe the path MTU: the probes leave unfragmented, as large as the outgoing link carries, and "
                 "shrink to what each router's \"fragmentation needed\" or packet-too-big report gives; each hop "
                 "gets its path MTU (JSON pathMtu) and the report ends with \"Path MTU to DEST: N\". ICMP and UDP "
                 "probes, not through the probe helper. By default the stored [PathMtu] Probe, 0"});
    // The list of codes is made from the copy format's own table, so a code added there appears
    // here without a change to this entry.
    add({.name = "format",
         .argument = "FMT",
         .modes = kTracerReport,
         .help = Cat({"copy format: ", CopyFormatHelp()})});
    add({.name = "precise",
         .modes = kTracerReport,
         .help = "times in milliseconds with decimals (%t, %m, %x), and the default format shows the jitter"});
    // A name and a letter in one entry are two spellings of one option, so --numeric and -n share
    // their mode and help. The help, version and verbose entries follow the same pattern where
    // they have a letter.
    add({.name = "numeric",
         .letter = 'n',
         .modes = kTracerReport,
         .help = "print addresses only; do not look up host names"});
    // Two texts describe the same document, a short one for the help and a fuller one for the
    // manual page. A field added to the JSON has to be entered in both, or the two drift apart.
    add({.name = "json",
         .modes = kTracerReport,
         .help = "one JSON document instead of the lines: the settings used, and per hop its address, name, "
                 "statistics, each probe's round-trip time in microseconds and what its router wrote in its answer "
                 "(mpls, replyTtl, quotedTtl, quotedTos, interfaces, unreachable; --format does not apply); a "
                 "Watch adds each hop's rounds and path changes",
         .manual = "print one JSON document instead of the lines: schema, program, version, mode, start time, "
                   "destination, the settings used, and per hop its address, name, statistics, each probe's "
                   "round-trip time in microseconds and what its router wrote in its answer: mpls (the label "
                   "stack entries, each label, tc, s, ttl), replyTtl, quotedTtl, quotedTos, interfaces (where "
                   "given: role, ifIndex, address, name, mtu) and unreachable (!H, !N, !P or !X) (--format does "
                   "not apply); a Watch adds each hop's rounds and path changes"});
    // The value "@file" is not a word to choose but a mark that the argument is a file name; the
    // other entries that take a file carry it too. The usage forms offer either this option or
    // destinations typed on the line.
    add({.name = "targets",
         .argument = "FILE",
         .modes = kTracerReport,
         .help = "watch every target of FILE at once, each its own Watch: one a line, the destination and the "
                 "optional words protocol=icmp|udp|tcp, port=N, flows=N, name=TEXT; # starts a comment. SIGHUP "
                 "reads the file again (names resolved again); the report covers every target",
         .values = "@file"});
    // Selects the report mode by itself, so the exporter's form of the command line does without
    // --report.
    add({.name = "exporter",
         .argument = "[ADDR:]PORT",
         .modes = kTracerReport,
         .help = "watch the targets (--targets or the destinations) and serve their figures on "
                 "http://ADDR:PORT/metrics for Prometheus (ADDR 127.0.0.1 unless given), until SIGINT or SIGTERM",
         .selects = kTracerReport});
    add({.name = "web-auth",
         .argument = "FILE",
         .modes = kTracerReport,
         .help = "ask the exporter's scrapers for basic authentication: FILE holds USER:HASH (a crypt hash: "
                 "yescrypt, bcrypt or SHA-crypt) and only its owner may read it",
         .values = "@file"});
    add({.name = "openmetrics",
         .modes = kTracerReport,
         .help = "write a Watch's figures as the exporter serves them, in OpenMetrics text, instead of the report "
                 "(for a textfile collector)"});
    // A lone "-" stands for standard output here, although the argument is otherwise marked as a
    // file name.
    add({.name = "events",
         .argument = "FILE|-",
         .modes = kTracerReport,
         .help = "append a JSON line to FILE (- standard output) for each loss episode of a hop (start, end, "
                 "probes lost, whether it carried on to the destination) and each path change",
         .values = "@file"});
    // The fallback path is spelled out in the text, not taken from a constant, so a change of the
    // default database must be repeated here. The country entry below does the same.
    add({.name = "asn-db",
         .argument = "FILE",
         .modes = kTracerReport,
         .help = "the AS database (MaxMind form: GeoLite2-ASN, DB-IP, IPinfo lite) for %a, %A and the JSON "
                 "asn, asName and network (default: [Lookup] AsnDatabase, else /usr/share/GeoIP/GeoLite2-ASN.mmdb "
                 "when present)",
         .values = "@file"});
    add({.name = "country-db",
         .argument = "FILE",
         .modes = kTracerReport,
         .help = "the country database for the JSON country (default: [Lookup] CountryDatabase, else "
                 "/usr/share/GeoIP/GeoLite2-Country.mmdb when present)",
         .values = "@file"});
    add({.name = "verbose",
         .letter = 'v',
         .modes = kTracerReport,
         .help = "say on standard error which socket the probes went through"});
}

// Puts the whole table together. The order of the calls is the order of the entries, and the
// headings rely on it: each stands on the first entry of its group.
cli::Program MakeProgram()
{
    cli::Program p;
    p.name = "hoplark";
    p.windowMode = kTracerWindow;
    p.positional = "DEST";
    p.completesHostNames = true;
    AddRunOptions(p);
    AddReportOptions(p);
    auto add = [&p](cli::Option o) { p.options.push_back(std::move(o)); };
    // Help and version carry both modes, so neither counts as misplaced, with or without --report.
    // The heading on this entry covers version as well, which therefore has to stay behind it.
    add({.name = "help",
         .letter = 'h',
         .modes = kBoth,
         .help = "this help",
         .manual = "print every form of the command line and exit, without a window or a display",
         .heading = "Wherever they stand:"});
    add({.name = "version", .modes = kBoth, .help = "the program's version", .manual = "print the version and exit"});
    return p;
}

} // namespace

// A local static is built once, on the first call, even when several threads call at the same
// time. The reference stays valid until the program ends, so callers may keep pointers into the
// table.
const cli::Program& TracerOptions()
{
    static const cli::Program program = MakeProgram();
    return program;
}

// Joins the forms, an empty line, the option list and the closing words on the exit status. The
// forms already end in a line feed, so the single "\n" between them and the list makes the empty
// line.
std::string TracerHelp()
{
    // Here the literal is added behind a finished string, not before one, so a plain + does and
    // Cat is needed only for the first three pieces.
    return Cat({kForms, "\n", cli::HelpOptions(TracerOptions())}) +
           "Host names are awaited for at most a few seconds. Exit status: 0 the run\n"
           "completed, 1 it ended early or the report could not be written (the reason on\n"
           "standard error), 2 bad usage or a destination that does not resolve.\n";
}

// Parses the line against the shared table and returns the first complaint, in the order of the
// checks below. It prints nothing and opens nothing, so it can run before any window library is
// loaded.
std::string WindowCommandLineProblem(int argc, char** argv)
{
    const cli::Program& program = TracerOptions();
    const cli::Parsed parsed = cli::Parse(program, argc, argv);
    // This test comes first on purpose: a report line with a mistake in it also returns empty
    // here, since its complaint is not the window's to make. Help and version likewise win over a
    // mistake elsewhere on the line.
    if (parsed.mode != kTracerWindow || parsed.help || parsed.version)
        return {};
    // An error in parsing goes before the checks on what was parsed, which would otherwise judge a
    // line that was not understood.
    if (!parsed.problem.empty())
        return parsed.problem;
    // Catches an option that exists but belongs to another mode, such as --json without --report.
    // The pointer leads into parsed and is used only while that is alive.
    if (const cli::Given* misplaced = parsed.FirstMisplaced())
        return cli::GoesWith(program, *misplaced);
    // One destination may stand on the line, and the first one too many is named: "hoplark a b c"
    // complains about b. No destination at all is fine, as the window can open without one.
    if (parsed.free.size() > 1)
        return "unexpected argument " + parsed.free[1];
    return {};
}

} // namespace kv
