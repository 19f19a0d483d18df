/*
 * Runs one trace or ping from the command line and prints a line per hop. RunReport parses the
 * options, resolves the destination, lays the options over the stored settings and then runs the
 * engine, which hands its results back through the overrides in ReportRun while the run call is
 * still going on. Those build the hop table and queue reverse lookups. Only after the run does
 * ResolveNames start the lookups and wait for them in a local event loop, so the table must not be
 * printed before it returns.
 */
#include "tracer/engine/report.h"

#include "common/hostlookup.h"
#include "common/nameresolver.h"
#include "common/platform/privatemessage.h"
#include "common/platform/settingsstore.h"
#include "tracer/engine/copyformat.h"
#include "tracer/engine/destination.h"
#include "tracer/engine/hoptable.h"
#include "tracer/engine/probeengine.h"
#include "tracer/engine/probesocket.h"
#include "tracer/engine/tracersettings.h"

#include <QCoreApplication>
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

namespace kv {

namespace {

// Upper limit for the whole wait after the run, not for each name.
constexpr int kNameWaitMs = 3000;

// Printed by fputs or as a %s argument, so its percent signs come out as written. The ranges are
// typed in by hand, while ParseOptions checks against the ProbeSettings constants: change both
// together.
const char kUsage[] =
    "usage: hoplark --report [-t|-p] [--probes N] [--timeout MS] [--max-ttl N] [--size N]\n"
    "                        [--format FMT] [--numeric] [--verbose] DEST\n"
    "\n"
    "Runs one trace (-t, the default) or ping (-p) towards DEST, a host name or dotted\n"
    "address, without a window, and prints one line per hop through the copy format.\n"
    "The stored settings apply unless overridden:\n"
    "  --probes N     echo requests per hop, or in all for a ping (1-100)\n"
    "  --timeout MS   how long each probe waits for its reply (500-10000)\n"
    "  --max-ttl N    the trace probes TTL 1 to N-1 (1-128)\n"
    "  --size N       bytes of each echo request, header included (32-1024)\n"
    "  --format FMT   copy format: %o hop, %h host, %i address, %t average, %m min,\n"
    "                 %x max, %l loss, %r received, %s sent, %% percent, \\n new line\n"
    "  --numeric      print addresses only; do not look up host names\n"
    "  --verbose      say on standard error which socket the probes went through\n"
    "Host names are awaited for at most a few seconds. Exit status: 0 the run\n"
    "completed, 1 it ended early or the report could not be written (the reason on\n"
    "standard error), 2 bad usage or a destination that does not resolve.\n";

struct Options {
    bool ping = false;
    bool numeric = false;
    bool help = false;
    bool verbose = false;
    // Empty means the option was not given and the stored setting stands. The format is optional
    // for the same reason: an empty string given on the command line still overrides the stored
    // one.
    std::optional<int> probes, timeout, maxTtl, size;
    std::optional<std::string> format;
    std::string destination;
};

// A whole decimal number within [low, high].
bool ParseNumber(const char* text, int low, int high, int& out)
{
    // Without this test an empty string would convert to 0 with nothing left over, and pass
    // wherever the range includes 0.
    if (!text || !*text)
        return false;
    // strtol sets errno only on failure, so a value left from an earlier call would reject a good
    // number.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    // The end pointer catches trailing characters: "12x" stops at the x and fails. The range is
    // checked while the value is still a long, so the conversion to int below loses nothing.
    if (errno != 0 || *end != '\0' || v < low || v > high)
        return false;
    out = int(v);
    return true;
}

// Empty on success, else the reason.
std::string ParseOptions(int argc, char** argv, Options& o)
{
    // Pairs an option with the member it fills, so one loop serves all the numeric options. For
    // "--size 64" the value is checked against the size limits, i moves past "64" and o.size
    // becomes 64.
    struct NumberOption {
        const char* name;
        std::optional<int> Options::*field;
        int low, high;
    };
    const NumberOption numbers[] = {
        {"--probes", &Options::probes, ProbeSettings::kMinProbes, ProbeSettings::kMaxProbes},
        {"--timeout", &Options::timeout, ProbeSettings::kMinTimeout, ProbeSettings::kMaxTimeout},
        {"--max-ttl", &Options::maxTtl, ProbeSettings::kMinMaxTTL, ProbeSettings::kMaxMaxTTL},
        {"--size", &Options::size, ProbeSettings::kMinPacketSize, ProbeSettings::kMaxPacketSize},
    };
    bool haveDestination = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--report")
            continue;
        if (a == "--help" || a == "-h") {
            o.help = true;
            continue;
        }
        // -t and -p overwrite the same flag, so the last one given wins.
        if (a == "-t") {
            o.ping = false;
            continue;
        }
        if (a == "-p") {
            o.ping = true;
            continue;
        }
        if (a == "--numeric" || a == "-n") {
            o.numeric = true;
            continue;
        }
        if (a == "--verbose" || a == "-v") {
            o.verbose = true;
            continue;
        }
        if (a == "--format") {
            if (i + 1 >= argc)
                return "--format needs a value";
            // Takes the next argument whatever it looks like, so a format may begin with a dash.
            o.format = argv[++i];
            continue;
        }
        bool matched = false;
        for (const NumberOption& n : numbers) {
            if (a != n.name)
                continue;
            matched = true;
            int v = 0;
            // The bounds test comes first, so an option at the end of the line gets the same
            // message as one with a bad number.
            if (i + 1 >= argc || !ParseNumber(argv[i + 1], n.low, n.high, v))
                return std::string(n.name) + " needs a number from " + std::to_string(n.low) + " to " +
                       std::to_string(n.high);
            ++i;
            o.*(n.field) = v;
        }
        if (matched)
            continue;
        // A single "-" is not an option and falls through to be the destination.
        if (a.size() > 1 && a[0] == '-')
            return "unknown option " + a;
        if (haveDestination)
            return "more than one destination: " + a;
        o.destination = a;
        haveDestination = true;
    }
    if (!haveDestination && !o.help)
        return "no destination given";
    return {};
}

// Receives the results and the name lookups, and keeps the hop records the way the
// hop list does.
class ReportRun : public QObject, public ProbeEngine {
public:
    // With numeric set both pointers stay null, and the other methods take a null resolver to mean
    // that no names are wanted. Otherwise the service is made first, because the resolver is
    // constructed on a reference to it.
    explicit ReportRun(bool numeric)
    {
        if (!numeric) {
            m_lookup = std::make_unique<AsyncHostLookup>();
            m_resolver = std::make_unique<NameResolver>(this, msg::WM_TRACER_NAME_RESOLVED, false, *m_lookup);
        }
    }
    ~ReportRun() override
    {
        m_resolver.reset(); // cancels the outstanding lookup before the service goes
        m_lookup.reset();
    }

    HopTable& Table() { return m_table; }
    const std::string& LastMessage() const { return m_lastMessage; }

    // Starts the queued lookups and waits for them, at most waitMs.
    void ResolveNames(int waitMs)
    {
        if (!m_resolver)
            return;
        m_resolver->Issue();
        // With nothing pending no answer would come to end the loop, and the caller would sit out
        // the full wait.
        if (m_resolver->PendingCount() == 0)
            return;
        QEventLoop loop;
        // The loop is the timer's receiver, so if the names come early and the loop is destroyed,
        // the timer's call goes with it.
        QTimer::singleShot(waitMs, &loop, &QEventLoop::quit);
        // Lets event() end the wait as soon as the last answer is in. It is cleared again before
        // the loop leaves scope, so a later answer finds null.
        m_loop = &loop;
        loop.exec();
        m_loop = nullptr;
    }

protected:
    // Lookup answers arrive here as private messages. A name found goes into the table, a failure
    // is passed on as nullopt, and an unsuccessful completion with error 0 leaves the table alone.
    bool event(QEvent* e) override
    {
        if (!PrivateMessage::Is(e, msg::WM_TRACER_NAME_RESOLVED))
            return QObject::event(e);
        const auto* m = static_cast<PrivateMessage*>(e);
        uint32_t address = 0;
        std::string name;
        int error = 0;
        if (m_resolver) {
            if (m_resolver->Complete(m->WParam(), m->LParam(), address, name, error))
                m_table.SetHostName(address, name);
            else if (error != 0)
                m_table.SetHostName(address, std::nullopt);
            if (m_loop && m_resolver->PendingCount() == 0)
                m_loop->quit();
        }
        return true;
    }

    // A new record starts with address 0, so the block at the end serves new and existing records
    // alike. If probe 0 of hop 3 gets no reply and probe 1 does, the record is made by the first
    // and gets its address and lookup from the second. A later, different address does not replace
    // it.
    void OnTraceResult(const TraceResult* r) override
    {
        if (!r)
            return;
        HopRecord* rec = m_table.FindByHop(r->hop);
        if (!rec)
            rec = m_table.Append(HopRecord(r->hop, 0, Settings().Probes));
        rec->AddProbe(r->probe, r->time);
        if (rec->address == 0 && r->address != 0) {
            rec->address = r->address;
            Lookup(*rec);
        }
    }

    // Records are keyed by the answering address and carry hop -1. A zero address gets a record
    // too, but no lookup.
    void OnPingResult(const PingResult* r) override
    {
        if (!r)
            return;
        HopRecord* rec = m_table.FindByAddress(r->address);
        if (!rec) {
            rec = m_table.Append(HopRecord(-1, r->address, Settings().Probes));
            if (r->address != 0)
                Lookup(*rec);
        }
        rec->AddProbe(r->probe, r->time);
    }

    // Only the latest text is kept; RunReport prints it if the run fails.
    void OnMessage(const char* text) override { m_lastMessage = text; }

private:
    void Lookup(HopRecord& rec)
    {
        // True means the name was available at once and is already in the record; otherwise the
        // answer comes later through event().
        if (m_resolver && m_resolver->Lookup(rec.address, rec.hostName))
            rec.resolved = true;
    }

    HopTable m_table;
    std::unique_ptr<AsyncHostLookup> m_lookup;
    std::unique_ptr<NameResolver> m_resolver;
    std::string m_lastMessage;
    QEventLoop* m_loop = nullptr; // while ResolveNames waits
};

// RunReport adds its own line end, so a message ending in "\r\n" would otherwise leave a blank
// line.
std::string WithoutTrailingNewlines(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

} // namespace

bool IsReportCommandLine(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (argv[i] && std::strcmp(argv[i], "--report") == 0)
            return true;
    return false;
}

int RunReport(int argc, char** argv)
{
    Options o;
    const std::string problem = ParseOptions(argc, argv, o);
    // Help is tested before the problem: "--help --bogus" prints the usage and returns 0, whereas
    // "--bogus --help" stops at the first argument and returns 2.
    if (o.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!problem.empty()) {
        std::fprintf(stderr, "hoplark: %s\n%s", problem.c_str(), kUsage);
        return 2;
    }

    std::unique_ptr<QCoreApplication> app;
    // ResolveNames needs an application object for its event loop; one that already exists is used
    // as it is.
    if (!QCoreApplication::instance()) {
        // QCoreApplication keeps references to these, so they must outlive it. Only the program
        // name is passed, which keeps Qt from interpreting the report's options.
        static int qtArgc = 1;
        static char* qtArgv[] = {argv[0], nullptr};
        app = std::make_unique<QCoreApplication>(qtArgc, qtArgv);
    }

    sockaddr_in destination{};
    if (!ResolveDestination(o.destination, destination)) {
        std::fprintf(stderr, "Cannot resolve: %s\n", o.destination.c_str());
        return 2;
    }

    ReportRun run(o.numeric);
    std::string format;
    {
        SettingsStore store("Hoplark");
        LoadTracerSettings(store, run.Settings(), format);
    }
    // The overrides change this run only and are not written back. ParseOptions has already held
    // the numbers to their ranges.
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

    // A view of the transport the engine owns, kept for the verbose line. It stays null if the
    // factory is not called, and is read before CloseSocket.
    IcmpTransport* socket = nullptr;
    run.SetSocketFactory([&socket] {
        auto s = std::make_unique<ProbeSocket>();
        socket = s.get();
        return std::unique_ptr<IcmpTransport>(std::move(s));
    });
    run.PrepareRun(destination, o.ping ? ModePing : ModeTrace);
    const int result = o.ping ? run.RunPing() : run.RunTrace();
    if (o.verbose && socket && socket->IsOpen())
        std::fprintf(stderr, "hoplark: probes went through the %s\n", socket->Description().c_str());
    run.CloseSocket();
    run.ResolveNames(kNameWaitMs);

    bool written = true;
    for (const HopRecord& r : run.Table()) {
        std::string line = ExpandCopyFormat(format, r);
        // Ends each record with a line break without doubling one that the format already
        // supplies. The empty test must come first, as back() needs a character.
        if (line.empty() || line.back() != '\n')
            line += '\n';
        written = written && std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
    }
    // Buffered output may fail only at this point. The flush stands left of &&, so it runs even
    // after a failed write.
    written = std::fflush(stdout) == 0 && written;
    if (!written) {
        // A report that did not reach its reader is no success (a full disk, a
        // closed pipe).
        std::fprintf(stderr, "hoplark: cannot write the report: %s\n", std::strerror(errno));
        return 1;
    }
    // The rows gathered before an early end have been printed by now; the status and the reason
    // tell that they are incomplete.
    if (result != 0) {
        std::fprintf(stderr, "%s\n", WithoutTrailingNewlines(run.LastMessage()).c_str());
        return 1;
    }
    return 0;
}

} // namespace kv
