#include "viewer/engine/connsession.h"

#include <QMetaObject>

namespace kv {

namespace {
const ConnClock& ClockOf(const ViewerEnv& env, std::unique_ptr<SystemConnClock>& own)
{
    if (env.clock)
        return *env.clock;
    own = std::make_unique<SystemConnClock>();
    return *own;
}
HostLookupService& LookupOf(const ViewerEnv& env, std::unique_ptr<HostLookupService>& own)
{
    if (env.lookup)
        return *env.lookup;
    own = std::make_unique<AsyncHostLookup>();
    return *own;
}
} // namespace

ConnSession::ConnSession(const ViewerEnv& env, QObject* parent)
    : QObject(parent), m_clock(ClockOf(env, m_ownClock)), m_lookup(LookupOf(env, m_ownLookup)), m_agent(env.agent),
      m_endedWatch(env.endedWatch), m_engine(std::make_unique<ConnEngine>(m_clock, nullptr))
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
    m_engine.reset();   // unloads the agent, destroys the records
    m_resolver.reset(); // cancels a lookup under way
}

bool ConnSession::Start()
{
    const bool agentReady = UseLocalTable();
    m_resolver = std::make_unique<NameResolver>(
        this, [this](const HostAnswer& answer) { m_engine->OnNameAnswer(answer); }, true, m_lookup);
    m_engine->SetResolver(m_resolver.get());
    // Sockets that end between readings, told as they end; owners looked up off
    // this thread, their answers brought back to it.
    ConnExtras& extras = m_engine->Extras();
    if (m_endedWatch)
        extras.WatchEnded(m_endedWatch());
    else if (!m_agent)
        extras.WatchEnded();
    extras.SetOwnerDelivery([this](std::function<void()> apply) {
        QMetaObject::invokeMethod(this, std::move(apply), Qt::QueuedConnection);
    });
    return agentReady;
}

bool ConnSession::UseLocalTable() { return m_agent ? m_engine->Init(*m_agent) : m_engine->Init(); }

} // namespace kv
