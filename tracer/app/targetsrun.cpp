/*
 * Runs traces to several targets at once without a window, until they all end or a stop signal
 * arrives. The endpoint and the events file are opened first, then the targets are read and handed
 * to one MultiWatch, and a Qt event loop carries the work while a timer polls for the end. Events
 * flow out as JSON lines during the run; afterwards a single report goes to standard output,
 * unless a metrics endpoint was served instead. SIGHUP reaches the loop through a socket pair, so
 * the targets file is reread in ordinary code and not inside the signal handler.
 */
#include "tracer/app/targetsrun.h"
#include "tracer/engine/icmpsocket.h"

#include "common/hostlookup.h"
#include "common/platform/cliusage.h"
#include "common/platform/stopsignals.h"
#include "common/web/metricsserver.h"
#include "common/web/webauth.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kv {

namespace {

constexpr int kNameWaitMs = 3000;
constexpr int kEndCheckMs = 50;

// Global because a signal handler gets no context pointer: the handler writes to [1], the notifier
// reads from [0]. A negative [0] means the pair has not been made yet.
int g_reloadPair[2] = {-1, -1};

// Does nothing but write(), which is async-signal-safe. The socket does not block, so a full
// buffer drops the byte; that loses nothing, since the bytes already waiting will wake the loop.
// errno is restored for the code that was interrupted.
void OnReloadSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_reloadPair[1], &byte, 1);
    errno = saved;
}

// SIGHUP taken from the stop signals: it reads the targets file again.
class ReloadSignal {
public:
    explicit ReloadSignal(std::function<void()> onReload)
    {
        // The pair must exist before the handler is installed, or the handler would write to
        // descriptor -1. If it cannot be made, SIGHUP keeps the action it had.
        if (g_reloadPair[0] < 0 &&
            ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_reloadPair) != 0)
            return;
        struct sigaction sa = {};
        sa.sa_handler = OnReloadSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGHUP, &sa, nullptr);
        m_notifier = std::make_unique<QSocketNotifier>(g_reloadPair[0], QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [onReload] {
            char buffer[16];
            // Empties the socket before reloading, or the notifier would fire again for the same
            // bytes. Three signals arriving close together thus cause one reload.
            while (::read(g_reloadPair[0], buffer, sizeof buffer) > 0) {
            }
            onReload();
        });
    }

private:
    std::unique_ptr<QSocketNotifier> m_notifier;
};

void Say(const std::string& text) { std::fprintf(stderr, "hoplark: %s\n", text.c_str()); }

// The events file: one JSON object a line, each written out at once.
class EventsFile {
public:
    bool Open(const std::string& path)
    {
        m_path = path;
        if (path == "-") {
            m_file = stdout;
            return true;
        }
        // Appends, so earlier runs' events are kept; "e" closes the descriptor on exec.
        m_file = std::fopen(path.c_str(), "ae");
        if (!m_file)
            Say("cannot open the events file " + path + ": " + std::strerror(errno));
        return m_file != nullptr;
    }
    ~EventsFile()
    {
        if (m_file && m_file != stdout)
            std::fclose(m_file);
    }
    // Compact JSON holds no raw line break, so an event stays on one line. After the first failure
    // m_failed turns later calls into no-ops, and the run itself goes on.
    void Write(const QJsonObject& event)
    {
        if (!m_file || m_failed)
            return;
        const QByteArray line = QJsonDocument(event).toJson(QJsonDocument::Compact) + '\n';
        if (std::fwrite(line.constData(), 1, size_t(line.size()), m_file) != size_t(line.size()) ||
            std::fflush(m_file) != 0) {
            m_failed = true; // said once
            Say("cannot write the events file " + m_path + ": " + std::strerror(errno));
        }
    }

private:
    std::string m_path;
    FILE* m_file = nullptr;
    bool m_failed = false;
};

// Each target holds sockets of its own (a UDP target one a flow), so a file of many
// targets outgrows a desktop's soft limit of open files (1024): the run takes what the
// hard limit allows, as a server of many connections does.
void RaiseOpenFileLimit()
{
    // A soft limit of 1024 under a hard limit of 4096 becomes 4096. Failure is ignored and the run
    // continues with the old limit.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

class TargetsRun {
public:
    // The request is kept by reference and must outlive this object. Without name lookups m_lookup
    // stays null, and MultiWatch is given that null pointer.
    explicit TargetsRun(const TargetsRequest& r) : m_request(r)
    {
        if (r.lookupNames)
            m_lookup = std::make_unique<AsyncHostLookup>();
        m_watch = std::make_unique<MultiWatch>(m_lookup.get(), r.configure, r.rounds);
    }

    // Returns 1 when an output or the endpoint cannot be set up, and 2 when the targets cannot be
    // read or none remain. The event callback is set before Apply, so it is in place when the
    // targets are first applied.
    int Run()
    {
        RaiseOpenFileLimit();
        // Each target's raw socket would else read every other target's answers too.
        IcmpSocket::KeepOutForeignAnswers(true);
        if (!OpenExporter() || !OpenEvents())
            return 1;
        std::vector<TargetSpec> targets;
        if (!ReadTargets(targets))
            return 2;
        std::vector<std::string> problems;
        m_watch->Apply(targets, problems);
        // A problem with single targets is only reported; the run is given up only if no target is
        // left.
        for (const std::string& p : problems)
            Say(p);
        if (m_watch->Targets().empty()) {
            Say("no target to watch");
            return 2;
        }
        if (m_server) {
            std::string why;
            if (!m_server->Start(why)) {
                Say(why);
                return 1;
            }
        }
        QEventLoop loop;
        StopSignalNotifier stop([this] {
            // Set before StopAll so that a later reload is refused and ResultOf can tell a stop
            // from an early end.
            m_stopped = true;
            m_watch->StopAll();
        });
        std::unique_ptr<ReloadSignal> reload;
        // Made only for a targets file; destinations from the command line have nothing to read
        // again.
        if (!m_request.targetsFile.empty())
            reload = std::make_unique<ReloadSignal>([this] { Reload(); });
        QTimer ended;
        QObject::connect(&ended, &QTimer::timeout, [&] {
            if (m_watch->AllEnded())
                loop.quit();
        });
        // Polling also covers targets that ended before the loop began: the first tick inside
        // exec() then quits it.
        ended.start(kEndCheckMs);
        if (StopSignalSeen()) { // one that came while the targets were starting
            m_stopped = true;
            m_watch->StopAll();
        }
        loop.exec();
        // The ends' results were posted before the runs' states changed.
        QCoreApplication::sendPostedEvents();
        for (const std::unique_ptr<WatchTarget>& t : m_watch->Targets())
            t->EndOpenEpisodes();
        if (m_server)
            return 0; // the exporter prints no report
        AwaitNames();
        return WriteReport();
    }

private:
    // Only listens; Run calls Start once the targets are applied. An address that cannot be used
    // therefore ends the run before any target is read.
    bool OpenExporter()
    {
        if (m_request.exporter.empty())
            return true;
        std::string why;
        m_server = std::make_unique<MetricsServer>(nullptr, "hoplark");
        if (!m_server->Listen(m_request.exporter, why)) {
            Say(why);
            return false;
        }
        if (!m_request.webAuth.empty()) {
            m_auth = std::make_unique<WebAuth>();
            if (!m_auth->Load(m_request.webAuth, why)) {
                Say(why);
                return false;
            }
            m_server->SetAuth(m_auth.get());
        }
        m_server->SetRender([this](std::string& out, MetricsFormat format) { m_watch->WriteMetrics(out, format); });
        Say("serving metrics on http://" + m_server->Address() + "/metrics");
        return true;
    }

    bool OpenEvents()
    {
        if (m_request.events.empty())
            return true;
        if (!m_events.Open(m_request.events))
            return false;
        m_watch->SetEvents([this](const QJsonObject& e) { m_events.Write(e); });
        return true;
    }

    // Returns false only for a file that cannot be read as a whole; problems within it are printed
    // and the remaining targets used. A command line destination serves as its own name.
    bool ReadTargets(std::vector<TargetSpec>& targets)
    {
        if (m_request.targetsFile.empty()) {
            for (const std::string& d : m_request.destinations) {
                TargetSpec t;
                t.destination = t.name = d;
                targets.push_back(t);
            }
            return true;
        }
        std::vector<std::string> problems;
        std::string why;
        if (!ReadTargetsFile(m_request.targetsFile, targets, problems, why)) {
            Say(why);
            return false;
        }
        for (const std::string& p : problems)
            Say(m_request.targetsFile + ": " + p);
        return true;
    }

    void Reload()
    {
        std::vector<TargetSpec> targets;
        // After a stop, applying the list again could start targets that StopAll has just ended.
        if (m_stopped || !ReadTargets(targets))
            return; // a file that cannot be read leaves the targets as they were
        std::vector<std::string> problems;
        m_watch->Apply(targets, problems);
        for (const std::string& p : problems)
            Say(p);
        Say("targets read again: " + std::to_string(m_watch->Targets().size()) + " watched");
    }

    // One deadline is shared by all targets: if the first takes 2000 ms of the 3000, the second
    // gets at most 1000. Once it has passed, the others still get 1 ms each.
    void AwaitNames()
    {
        const qint64 until = QDateTime::currentMSecsSinceEpoch() + kNameWaitMs;
        for (const std::unique_ptr<WatchTarget>& t : m_watch->Targets()) {
            const qint64 left = until - QDateTime::currentMSecsSinceEpoch();
            t->Session().AwaitNames(int(std::max<qint64>(left, 1)));
        }
    }

    // 0 completed, or stopped after its rounds began; 1 ended early.
    int ResultOf(const WatchTarget& t) const
    {
        const RunState state = t.Session().Engine().State();
        if (state == RunState::Idle)
            return 0;
        // A stopped run with rounds 0 counts as completed once its rounds have begun; with rounds
        // 5, a target stopped before reaching Idle gives 1.
        return m_stopped && m_request.rounds == 0 && t.Session().Session().RoundsBegun() ? 0 : 1;
    }

    // The whole text is built before anything is written. Results are 0 or 1, so OR-ing them gives
    // 1 if one target ended early. OpenMetrics takes precedence when JSON is asked for too.
    int WriteReport()
    {
        std::string out;
        int status = 0;
        if (m_request.openMetrics) {
            m_watch->WriteMetrics(out, MetricsFormat::OpenMetrics);
            for (const std::unique_ptr<WatchTarget>& t : m_watch->Targets())
                status |= ResultOf(*t);
        } else if (m_request.json) {
            QJsonArray targets;
            for (const std::unique_ptr<WatchTarget>& t : m_watch->Targets()) {
                const int result = ResultOf(*t);
                status |= result;
                QJsonObject doc = m_request.document(*t, result);
                doc["name"] = QString::fromStdString(t->Spec().name);
                targets.append(doc);
            }
            const QJsonObject doc{{"schema", 1},
                                  {"program", "hoplark"},
                                  {"version", KELVORY_VERSION},
                                  {"mode", "watch"},
                                  {"targets", targets}};
            const QByteArray text = QJsonDocument(doc).toJson(QJsonDocument::Indented);
            out.assign(text.constData(), size_t(text.size()));
        } else {
            for (const std::unique_ptr<WatchTarget>& t : m_watch->Targets()) {
                const int result = ResultOf(*t);
                status |= result;
                if (!out.empty())
                    out += '\n';
                out += "Target " + t->Spec().name + " (" + AddressText(t->Destination()) + ")\n";
                out += m_request.lines(*t, result);
            }
        }
        // The flush belongs to the check, since buffered output may fail only there. A closed
        // pipe, as when the reader quits early, gets no message but still returns 1.
        if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
            if (errno != EPIPE)
                Say(std::string("cannot write the report: ") + std::strerror(errno));
            return 1;
        }
        // Messages go to standard error, which keeps the JSON or metrics on standard output
        // parseable.
        for (const std::unique_ptr<WatchTarget>& t : m_watch->Targets())
            if (ResultOf(*t) != 0)
                std::fprintf(stderr, "%s: %s\n", t->Spec().name.c_str(), t->Session().Session().MessageText().c_str());
        return status;
    }

    const TargetsRequest& m_request;
    std::unique_ptr<AsyncHostLookup> m_lookup;
    std::unique_ptr<MetricsServer> m_server;
    std::unique_ptr<WebAuth> m_auth;
    // Declared before m_watch, so it is destroyed after it: the watch's event callback writes
    // here.
    EventsFile m_events;
    std::unique_ptr<MultiWatch> m_watch; // its sessions go before the lookups and the endpoint's render
    bool m_stopped = false;
};

} // namespace

int RunTargets(const TargetsRequest& request)
{
    TargetsRun run(request);
    return run.Run();
}

} // namespace kv
