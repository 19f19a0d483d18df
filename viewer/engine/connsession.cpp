#include "viewer/engine/connsession.h"

#include "viewer/engine/launchprogram.h"
#include "viewer/engine/netnslist.h"

#include <QMetaObject>
#include <QTimer>

#include <cstring>

namespace kv {

namespace {
const ConnClock& ClockOf(const ViewerEnv& env, std::unique_ptr<SystemConnClock>& own)
{
    if (env.clock)
        return *env.clock;
    own = std::make_unique<SystemConnClock>();
    return *own;
}
HostLookupService& LookupOf(const ViewerEnv& env, const SessionSetup& setup, std::unique_ptr<HostLookupService>& own)
{
    if (env.lookup)
        return *env.lookup;
    own = std::make_unique<AsyncHostLookup>(setup.lookupWorkers, setup.lookupShutdownWait);
    return *own;
}
} // namespace

ConnSession::ConnSession(const ViewerEnv& env, const SessionSetup& setup, QObject* parent)
    : QObject(parent), m_clock(ClockOf(env, m_ownClock)), m_lookup(LookupOf(env, setup, m_ownLookup)), m_setup(setup),
      m_agent(env.agent), m_endedWatch(env.endedWatch), m_engine(std::make_unique<ConnEngine>(m_clock, nullptr))
{
    // Until the settings are loaded: everything shown, no log, no strings.
    ViewOptions& o = m_engine->options;
    o.TCP = o.UDP = o.Resolve = o.Listen = true;
    o.Log = false;
}

ConnSession::~ConnSession()
{
    m_engine->CloseLog();
    m_engine->SetView(nullptr);
    m_engine->SetResolver(nullptr);
    m_engine.reset();  // unloads the agent, destroys the records
    m_retired.clear(); // readings under way end
    m_remote.reset();
    m_here.reset();
    m_resolver.reset(); // cancels a lookup under way
}

bool ConnSession::Start() { return Start(nullptr); }

bool ConnSession::Start(std::unique_ptr<RemoteTableSource> source)
{
    m_here = std::move(source);
    const bool agentReady = m_here ? m_engine->Init(*m_here) : UseLocalTable();
    // The resolver starts once the rows' source is set.
    m_resolver = std::make_unique<NameResolver>(
        this,
        [this](const HostAnswer& answer) {
            m_engine->OnNameAnswer(answer);
            emit NameAnswered();
        },
        true, m_lookup, m_setup.parallelNames);
    m_engine->SetResolver(m_setup.names ? m_resolver.get() : nullptr);
    // Sockets that end between readings, told as they end; owners looked up off
    // this thread, their answers brought back to it.
    ConnExtras& extras = m_engine->Extras();
    if (m_setup.watchEndedAtStart) {
        if (m_endedWatch)
            extras.WatchEnded(m_endedWatch());
        else if (!m_agent)
            extras.WatchEnded();
    }
    if (m_setup.ownersOffThread) {
        extras.SetOwnerDelivery([this](std::function<void()> apply) {
            QMetaObject::invokeMethod(this, std::move(apply), Qt::QueuedConnection);
        });
    }
    return agentReady;
}

bool ConnSession::ReadHere()
{
    const ViewOptions& o = m_engine->options;
    return !m_here || m_here->Fetch(o.TCP, o.UDP, o.IPv4, o.IPv6);
}

bool ConnSession::UseLocalTable() { return m_agent ? m_engine->Init(*m_agent) : m_engine->Init(); }

void ConnSession::UseSource(std::unique_ptr<RemoteTableSource> source)
{
    std::unique_ptr<RemoteReader> previous = std::move(m_remote);
    // Trace and Ping run in the namespace shown; for another host, on this computer.
    if (const auto* ns = dynamic_cast<const NamespaceTableSource*>(source.get()))
        SetToolNamespace(ns->NamespaceFile(), ns->Label());
    else
        SetToolNamespace({}, {});
    if (source) {
        m_remote = std::make_unique<RemoteReader>(std::move(source));
        connect(m_remote.get(), &RemoteReader::Done, this,
                [this](bool ok, const QString& error) { emit ReadingDone(ok, error); });
        m_engine->Init(m_remote->Source());
    } else {
        UseLocalTable();
    }
    Retire(std::move(previous)); // the engine no longer reads through it
}

ConnSession::ToolStart ConnSession::StartTool(const std::string& program, const std::string& parameters) const
{
    ToolStart start;
    if (const std::string problem = ToolProgramProblem(program); !problem.empty()) {
        // Root runs only root's programs, whatever the settings name.
        start.problem = true;
        start.text = "Cannot run " + ProgramFile(program) + ": " + problem;
        return start;
    }
    bool refused = false;
    const int code = SpawnProgramIn(m_toolNamespace, program, parameters, &refused);
    if (code == 0) {
        start.started = true;
        return start;
    }
    if (refused) {
        // Not a fault of the program, and nothing runs in the wrong namespace instead.
        const std::string name = program.substr(program.find_last_of('/') + 1);
        start.problem = true;
        start.text = "Cannot run " + name + " in the " + m_toolNamespaceLabel + ": entering it was refused (" +
                     std::strerror(code) + ")";
        return start;
    }
    start.text = "Can't execute program(" + std::to_string(code) + "): " + program + " " + parameters;
    return start;
}

void ConnSession::Retire(std::unique_ptr<RemoteReader> reader)
{
    if (!reader)
        return;
    disconnect(reader.get(), nullptr, this, nullptr);
    if (!reader->Busy())
        return; // nothing under way: it ends at once
    reader->Source().Cancel();
    RemoteReader* ending = reader.get();
    connect(ending, &RemoteReader::Done, this, [this, ending] {
        // Not inside its own signal: it goes once the signal has returned.
        QTimer::singleShot(0, this, [this, ending] {
            std::erase_if(m_retired, [ending](const std::unique_ptr<RemoteReader>& r) { return r.get() == ending; });
        });
    });
    m_retired.push_back(std::move(reader));
}

} // namespace kv
