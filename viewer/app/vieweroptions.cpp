/*
 * Builds the one table of command line options and derives two answers from it: the help text, and
 * whether a command line is for the window. Each group function appends its entries to the Program
 * that MakeProgram hands along, so the order of those calls is the order of the table.
 * ViewerOptions makes the table at its first call and keeps it for the rest of the process;
 * ViewerHelp and IsViewerWindowCommandLine both read that copy. An entry's modes are bits that can
 * be joined, so one option can serve several forms of the command line.
 */
#include "viewer/app/vieweroptions.h"

namespace kv {

namespace {

// The mode bits 2 | 4 = 6: an entry with this mask serves --once and --watch alike.
constexpr cli::Modes kHeadless = kViewerOnce | kViewerWatch;
// 1 | 6 | 8 = 15. The history bit, 16, is not in it, so an entry that also serves the listing
// names kViewerHistory itself.
constexpr cli::Modes kAll = kViewerWindow | kHeadless | kViewerClose;

// Written by hand, not made from the table: an option added below shows up in the option list by
// itself, but in these usage forms only when it is added here too. The text ends with a newline,
// which ViewerHelp counts on for its blank line.
const char kForms[] = "usage: portlume [Qt options]\n"
                      "usage: portlume --once [-4|-6] [--numeric] [--no-tcp] [--no-udp] [--no-listen] [--json]\n"
                      "                        [--processes] [--details] [--openmetrics]\n"
                      "                        [--asn-db FILE] [--country-db FILE]\n"
                      "usage: portlume --watch [--interval S] [--cycles K] [--log FILE] [--quiet] [--numeric]\n"
                      "                         [-4|-6] [--no-tcp] [--no-udp] [--no-listen] [--json]\n"
                      "                         [--processes] [--details] [--events FILE|-]\n"
                      "                         [--asn-db FILE] [--country-db FILE]\n"
                      "                         [--exporter [ADDR:]PORT [--web-auth FILE] [--hosts FILE]]\n"
                      "usage: portlume --once|--watch ... --host HOST[:PORT] [--snmp-version 1|2c|3]\n"
                      "                         [--community-file FILE | --user NAME --auth-file FILE\n"
                      "                          [--security-level L] [--auth-protocol P] [--priv-protocol P]]\n"
                      "usage: portlume --once|--watch ... --netns NAME|PID\n"
                      "usage: portlume --close FILTER [--yes]\n"
                      "usage: portlume --watch ... --history FILE\n"
                      "usage: portlume --history FILE [FILTER...] [--since TIME] [--until TIME] [--json]\n"
                      "usage: portlume --help | --version\n"
                      "\n"
                      "Portlume shows the TCP connections and UDP listeners of this machine; without\n"
                      "options it opens its window (Qt's window options, such as -platform, -display,\n"
                      "-style or -geometry, go to the window).\n";

// The table is written in the order of the help, one group of options at a time.
void Add(cli::Program& p, cli::Option o) { p.options.push_back(std::move(o)); }

// The two forms without a window, then the rows they show.
void AddModesAndRows(cli::Program& p)
{
    // The parameter type lets each call pass a bare braced list. Designated initializers must
    // follow the order in which Option declares its fields (name, letter, argument, modes, help,
    // manual, heading, values, selects, as far as they are used here), or the code does not
    // compile; fields left out keep their defaults.
    auto add = [&p](cli::Option o) { Add(p, std::move(o)); };
    // modes says where the option may stand, selects which mode it switches on. Only --once,
    // --watch and --close have a selects; the others just go along with a mode chosen elsewhere.
    add({.name = "once",
         .modes = kViewerOnce,
         .help = "one reading of the tables, one line per row: \"TCP local:port remote:port STATE\" or "
                 "\"UDP local:port\", an IPv6 end as [address]:port",
         .manual = "one reading of the tables, one line per row (\"TCP local:port remote:port STATE\", "
                   "\"UDP local:port\"); an IPv6 end is written [address]:port, the address in its compressed "
                   "form (\"[::1]:7010\", \"[::ffff:127.0.0.1]:45570\")",
         .selects = kViewerOnce});
    add({.name = "watch",
         .modes = kViewerWatch,
         .help = "the first fill, then a reading every S seconds; each change line (\"+\" new, \"*\" changed, "
                 "\"-\" vanished, blank for the first fill) goes to standard output as it happens, until K "
                 "readings have run or SIGINT, SIGTERM or SIGHUP arrives",
         .selects = kViewerWatch});
    // The heading belongs to the first entry of a group and is printed text, not a field of the
    // entries after it. An option put in front of this one would fall outside the group unless the
    // heading moves with it.
    add({.name = "no-tcp",
         .modes = kHeadless,
         .help = "no TCP connections",
         .heading = "Without a window, the rows shown come from these options alone, never from the window's "
                    "stored toggles:"});
    add({.name = "no-udp", .modes = kHeadless, .help = "no UDP listeners"});
    add({.name = "no-listen", .modes = kHeadless, .help = "no listening TCP ports"});
    // This entry and the next have a letter and no long name. The help here speaks for both, which
    // is why -6 carries no text of its own.
    add({.letter = '4', .modes = kHeadless, .help = "IPv4 or IPv6 sockets only (default: both)"});
    add({.letter = '6', .modes = kHeadless});
    add({.name = "numeric", .modes = kHeadless, .help = "addresses and ports as numbers (no name lookups)"});
    // The mask is 6 | 16 = 22, since the history listing can be written as JSON too, unlike the
    // row options around it, which stop at 6.
    add({.name = "json",
         .modes = kHeadless | kViewerHistory,
         .help = "--once and --history FILE: one JSON document; --watch: one JSON object per change and line "
                 "(JSON Lines)",
         .manual = "--once: one JSON document (schema, program, version, start time, settings, rows with their "
                   "family, numeric addresses and names apart); --watch: JSON Lines, one object per change with "
                   "an ISO 8601 time stamp and the change kind"});
    add({.name = "processes",
         .modes = kHeadless,
         .help = "--once and JSON: the process holding each socket, \"name (pid)\", or \"-\" when it cannot be "
                 "read",
         .manual = "after each row of --once, and in JSON, the program and process id that hold the socket, or "
                   "\"-\" when that cannot be read (another user's process, a process that ended or runs in "
                   "another namespace)"});
    add({.name = "details",
         .modes = kHeadless,
         .help = "--once and JSON: the TCP figures (round-trip time and its variation in ms, retransmissions, "
                 "bytes sent and received, and the bytes per second each way: --once over half a second, "
                 "--watch between readings)"});
    // values describes what the argument can be: \"@file\" stands on the entries that take a file,
    // while others list their accepted words separated by blanks. The shell completion is made
    // from this same table, so a new option with a file argument wants the mark too.
    add({.name = "asn-db",
         .argument = "FILE",
         .modes = kHeadless,
         .help = "the peer's autonomous system from FILE, an AS database of the MaxMind form (GeoLite2-ASN, "
                 "DB-IP or IPinfo lite): each line ends in \"as=N\" (\"as=-\" when not known), JSON rows carry "
                 "asn and asName",
         .values = "@file"});
    add({.name = "country-db",
         .argument = "FILE",
         .modes = kHeadless,
         .help = "the peer's country from FILE, a country or city database of the MaxMind form: each line ends "
                 "in \"country=CC\" (\"country=-\" when not known), JSON rows carry country",
         .values = "@file"});
    // For --once alone, mask 2: a watch offers the same counts over HTTP through --exporter.
    add({.name = "openmetrics",
         .modes = kViewerOnce,
         .help = "--once: the counts of --exporter in OpenMetrics text instead of the rows (for node_exporter's "
                 "textfile collector)"});
}

void AddWatchOptions(cli::Program& p)
{
    // Every entry of this group has the watch bit alone, mask 4. Conditions between options, such
    // as --hosts needing --exporter, are told only in the help texts; no field of an entry
    // expresses them.
    auto add = [&p](cli::Option o) { Add(p, std::move(o)); };
    add({.name = "interval",
         .argument = "S",
         .modes = kViewerWatch,
         .help = "seconds between readings (default: the stored update interval)",
         .heading = "Only with --watch:"});
    // K leaves out the first fill: by this text, --cycles 3 means the first fill and then three
    // more readings.
    add({.name = "cycles",
         .argument = "K",
         .modes = kViewerWatch,
         .help = "end after K readings after the first fill"});
    add({.name = "log",
         .argument = "FILE",
         .modes = kViewerWatch,
         .help = "also append the change log to FILE (\"-\": the log on standard output instead of the change "
                 "lines); without --log the stored log file is written only when logging is switched on in the "
                 "window",
         .values = "@file"});
    add({.name = "quiet", .modes = kViewerWatch, .help = "no change lines on standard output"});
    add({.name = "events",
         .argument = "FILE|-",
         .modes = kViewerWatch,
         .help = "append each change (\"+\", \"*\", \"-\") to FILE as a JSON line with its time, the objects of "
                 "--watch --json (\"-\": on standard output instead of the change lines)",
         .values = "@file"});
    // The argument is an address and port rather than a file or a fixed set of words, so the entry
    // has no values.
    add({.name = "exporter",
         .argument = "[ADDR:]PORT",
         .modes = kViewerWatch,
         .help = "serve the counts on http://ADDR:PORT/metrics for Prometheus (ADDR 127.0.0.1 unless given; "
                 "[ADDR] for IPv6)",
         .manual = "serve the table's counts on http://ADDR:PORT/metrics for Prometheus to scrape: sockets by "
                   "transport, family and state, connections per listening port, sockets per program (with "
                   "--processes), connections opened and closed, readings; the address is 127.0.0.1 unless "
                   "given (a numeric one, [ADDR] for IPv6), port 0 lets the system choose, and the address "
                   "served is said on standard error"});
    // The agents are read with the options of --host, such as --user or --community-file. Those
    // carry the mask 6, which includes the watch bit, so they can stand beside this one.
    add({.name = "hosts",
         .argument = "FILE",
         .modes = kViewerWatch,
         .help = "with --exporter: read the SNMP agents FILE lists (one HOST[:PORT] a line, # comments) in turn "
                 "each interval, with the options of --host, their counts labelled host=\"HOST[:PORT]\"; no "
                 "change lines",
         .values = "@file"});
    add({.name = "web-auth",
         .argument = "FILE",
         .modes = kViewerWatch,
         .help = "ask scrapers for basic authentication: FILE holds USER:HASH, the password's crypt(3) hash "
                 "(mkpasswd -m yescrypt); a file others may read is refused",
         .values = "@file"});
}

// The history: written by a watch, listed without one.
void AddHistoryOptions(cli::Program& p)
{
    auto add = [&p](cli::Option o) { Add(p, std::move(o)); };
    // The mask is 4 | 16 = 20 because the option has two meanings: with --watch it names the file
    // to write, alone the file to list. It therefore has no selects; its presence by itself does
    // not tell which of the two is wanted, and a selects here would clash with the one of --watch.
    add({.name = "history",
         .argument = "FILE",
         .modes = kViewerWatch | kViewerHistory,
         .help = "--watch: also keep each change in the SQLite database FILE (made when missing), one transaction "
                 "per reading, rows older than [History] KeepDays days (7) pruned; alone: list the past "
                 "connections FILE holds (first seen, last seen, protocol, ends, states, \"open\" for one still "
                 "open at the last reading, owner), the free words a filter as the window's filter box takes it",
         .manual = "with --watch, every change line (and the rows of the first fill) also goes into the SQLite "
                   "database FILE, made when missing: one transaction per reading in write-ahead-log mode, so "
                   "listings can read it while the watch writes and a killed watch loses only the reading in "
                   "progress; connections last seen more than [History] KeepDays days ago (default 7, 0 keeps "
                   "everything) are pruned as it goes; owners are kept with --processes. Without --once or "
                   "--watch, the past connections FILE holds are listed oldest first, one a line: first seen, "
                   "last seen (local time), protocol, ends, the states it went through, \"open\" when it was "
                   "still open at the watch's last reading, and its owner (\"name (pid)\", \"uid N\" or "
                   "\"-\"); free words filter them as the window's filter box does (\"port 22\", \"host "
                   "10.0.0.0/8\", \"sshd\"). A file that is not such a history, or a damaged one, is refused "
                   "and left as it is.",
         .heading = "The connection history:",
         .values = "@file"});
    // Both limits carry the history bit alone, 16. By their texts, --since looks at when a
    // connection was last seen and --until at when it was first seen, so together they pick those
    // whose life overlaps the span: one seen from 10:00 to 12:00 is listed for --since 11:00
    // --until 11:30, although it began before and ended after.
    add({.name = "since",
         .argument = "TIME",
         .modes = kViewerHistory,
         .help = "only connections seen at TIME or later: \"2026-12-30 22:05\" (local, or ISO 8601 with Z or an "
                 "offset), \"@SECONDS\" since 1970, or N with s, m, h or d for that long ago (\"2h\")"});
    add({.name = "until", .argument = "TIME", .modes = kViewerHistory, .help = "only connections first seen by TIME"});
}

void AddRemoteOptions(cli::Program& p)
{
    // These entries share the mask 6, which ties them to --once and --watch but not to --host;
    // that they go with it is told by the heading and the usage forms alone.
    auto add = [&p](cli::Option o) { Add(p, std::move(o)); };
    add({.name = "host",
         .argument = "HOST[:PORT]",
         .modes = kHeadless,
         .help = "the agent's host (port 161 unless given)",
         .manual = "read another host's tables from its SNMP agent (port 161 unless given), with GETBULK "
                   "(GETNEXT for version 1), its IPv6 sockets from the version-neutral tables where the agent "
                   "serves them; a reading that fails is said on standard error, and a watch keeps the last "
                   "table (stale) until the host answers again",
         .heading = "Another host, read from its SNMP agent (tcpConnTable and udpTable); secrets are read only "
                    "from files that nobody else may read (chmod 600):"});
    // The defaults named in this group are words in the help, as an entry sets no default here. If
    // a default changes in the code that reads these options, the text has to be changed by hand,
    // and a newly supported word goes into both help and values.
    add({.name = "snmp-version",
         .argument = "V",
         .modes = kHeadless,
         .help = "1, 2c (the default) or 3 (the default with --user)",
         .values = "1 2c 3"});
    add({.name = "community-file",
         .argument = "FILE",
         .modes = kHeadless,
         .help = "v1/v2c: the community, the file's first line",
         .values = "@file"});
    add({.name = "user", .argument = "NAME", .modes = kHeadless, .help = "v3: the user"});
    // The two passphrases come from a file rather than from arguments, so they do not appear in
    // the process list or the shell's history. The same holds for the community of
    // --community-file.
    add({.name = "auth-file",
         .argument = "FILE",
         .modes = kHeadless,
         .help = "v3: the authentication passphrase on the first line, the privacy passphrase on the second "
                 "(else the same)",
         .manual = "version 3: a file with the authentication passphrase on its first line and the privacy "
                   "passphrase on its second (else the same). A secret file that group or others may read, or "
                   "that belongs to another user, is refused.",
         .values = "@file"});
    add({.name = "security-level",
         .argument = "L",
         .modes = kHeadless,
         .help = "v3: authPriv (the default), authNoPriv or noAuthNoPriv",
         .values = "authPriv authNoPriv noAuthNoPriv"});
    add({.name = "auth-protocol",
         .argument = "P",
         .modes = kHeadless,
         .help = "v3: MD5, SHA (the default), SHA-224, SHA-256, SHA-384, SHA-512",
         .values = "MD5 SHA SHA-224 SHA-256 SHA-384 SHA-512"});
    add({.name = "priv-protocol",
         .argument = "P",
         .modes = kHeadless,
         .help = "v3: DES, AES (the default), AES-192, AES-256",
         .values = "DES AES AES-192 AES-256"});
}

// Closing connections.
void AddCloseOptions(cli::Program& p)
{
    auto add = [&p](cli::Option o) { Add(p, std::move(o)); };
    // The filter is the option's one argument, so a filter with blanks, such as \"port 8080\", has
    // to be quoted in the shell; the listing of --history takes its filter as free words instead.
    add({.name = "close",
         .argument = "FILTER",
         .modes = kViewerClose,
         .help = "close the TCP sockets the filter matches (the window's filter language); without --yes list "
                 "them and exit 1",
         .manual = "close the TCP sockets of this machine that FILTER matches, in the filter language of the "
                   "window (\"port 8080\", \"host 10.0.0.5 state established\"), through the kernel's "
                   "socket-destroy request: directly as root, else through the close helper portlume-close, which "
                   "closes only the caller's own sockets and says why it refuses any other. Each closed one is "
                   "said as \"x TCP a:p b:q closed by the user\"; without --yes the sockets are listed and "
                   "nothing is closed (exit status 1)",
         .heading = "Closing connections:",
         .selects = kViewerClose});
    // Mask 8 only. It is an entry of its own so that --close without it stays a mere listing with
    // exit status 1.
    add({.name = "yes", .modes = kViewerClose, .help = "with --close: close them, without asking"});
}

// Another namespace, then the options answered wherever they stand.
void AddNamespaceAndAnswers(cli::Program& p)
{
    auto add = [&p](cli::Option o) { Add(p, std::move(o)); };
    // Mask 6, like the remote options: the window form has no way to name another namespace here.
    add({.name = "netns",
         .argument = "NAME|PID",
         .modes = kHeadless,
         .help = "the namespace of that name (/run/netns) or of that process",
         .manual = "the tables of another network namespace: one in /run/netns or a process's (by its process "
                   "id), read from inside it where the program may enter it, else from that process's "
                   "/proc/PID/net tables",
         .heading = "Another network namespace of this machine (a container, an `ip netns` one):"});
    // The one entry with both a long name and a letter, so --help and -h are the same option.
    // Parse reports it, like --version, in a field of its own beside the options given.
    add({.name = "help",
         .letter = 'h',
         .modes = kAll,
         .help = "this help",
         .manual = "print the forms of the command line and exit, without a window or a display",
         .heading = "Wherever they stand:"});
    add({.name = "version", .modes = kAll, .help = "the program's version", .manual = "print the version and exit"});
}

// Fills the Program in one go, before anyone else sees it. The calls follow the order of the help,
// so moving one moves its whole group there.
cli::Program MakeProgram()
{
    cli::Program p;
    p.name = "portlume";
    // The window has no option that selects it, so its bit is named to the shared option code
    // here.
    p.windowMode = kViewerWindow;
    // Qt's window options are words behind a single dash, such as -platform or -geometry, and the
    // window form has to let them through.
    p.singleDashWords = true;
    AddModesAndRows(p);
    AddWatchOptions(p);
    AddHistoryOptions(p);
    AddRemoteOptions(p);
    AddCloseOptions(p);
    AddNamespaceAndAnswers(p);
    return p;
}

} // namespace

// The local static is built at the first call, so no other file's start-up order matters, and C++
// guarantees that it is built once even if threads race for it. The reference stays good until the
// process ends, and callers cannot change the table through it.
const cli::Program& ViewerOptions()
{
    static const cli::Program program = MakeProgram();
    return program;
}

// Joins three parts: the handwritten forms, the option list made from the table, and the exit
// statuses. The std::string around the newline is needed, because two plain character arrays
// cannot be joined with +; the newline itself gives the blank line between forms and options.
std::string ViewerHelp()
{
    return kForms + std::string("\n") + cli::HelpOptions(ViewerOptions()) +
           "Exit status: 0 done, 1 failure (the reason on standard error), 2 bad usage.\n";
}

// Parses the whole line against the table and asks that nothing at all was found. With no
// arguments each test passes and the answer is true; with --once the list of given options is not
// empty, so it is false.
bool IsViewerWindowCommandLine(int argc, char** argv)
{
    const cli::Parsed parsed = cli::Parse(ViewerOptions(), argc, argv);
    // help and version are tested apart from given because Parse reports them in their own fields.
    // A parse problem also gives false rather than an error here, which leaves the message to the
    // headless part.
    return parsed.problem.empty() && parsed.given.empty() && parsed.free.empty() && !parsed.help && !parsed.version;
}

} // namespace kv
