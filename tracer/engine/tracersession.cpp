/*
 * Carries probe results and texts from the engine into the run session. Trace, Ping and Watch take
 * a run number from the run session and hand it to the engine; what the worker reports comes back
 * through OnTraceResult, OnPingResult and OnMessage, is queued under m_postLock and reaches the
 * run session from event() on the session's thread. RunHere sets m_runningHere, and the same
 * operations then call the run session directly, with no queue. The run session's notices pass
 * through this class to the outside listener.
 */
#include "tracer/engine/tracersession.h"

#include "common/platform/privatemessage.h"
#include "tracer/engine/copyformat.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <utility>

namespace kv {

// A probe result on its way from the worker to the session's thread.
struct TracerSession::Result {
    bool ping = false;
    bool end = false; // the run completed
    uint32_t run = 0;
    TraceResult trace{};
    PingResult echo{};
};

// Results that travel together in one posted event: those the worker adds until the
// session's thread takes them up (a round's results, a trace's answers in a burst).
class TracerSession::Results : public QEvent {
public:
    static QEvent::Type Kind()
    {
        // Registered once, at the first call from either thread; the language makes the
        // initialization of a local static thread-safe.
        static const auto kind = QEvent::Type(QEvent::registerEventType());
        return kind;
    }
    Results() : QEvent(Kind()) {}
    std::vector<Result> items;
};

TracerSession::TracerSession(HostLookupService* lookup, QObject* parent)
    : QObject(parent), m_session(this, lookup), m_copyFormat(kDefaultCopyFormat)
{
    m_session.SetListener(this);
}

TracerSession::~TracerSession()
{
    // No result operation may reach a half-destroyed session.
    if (m_started)
        m_engine.Shutdown();
    // Results still queued are discarded with it.
    QCoreApplication::removePostedEvents(this);
    // The event it pointed to may just have been deleted with the queue.
    m_openResults = nullptr;
    m_session.SetListener(nullptr);
}

bool TracerSession::Start()
{
    // A failed start leaves m_started false, so a later call tries again; after a success the
    // worker is not started twice.
    if (!m_started)
        m_started = m_engine.StartWorker();
    return m_started;
}

void TracerSession::Trace(const HostAddress& destination)
{
    if (IsRunning())
        return;
    // Anything still queued from the last run is dropped from now on.
    m_engine.StartTrace(destination, m_session.BeginTrace(destination));
}

void TracerSession::Ping(const HostAddress& destination)
{
    if (IsRunning())
        return;
    m_engine.StartPing(destination, m_session.BeginPing(destination, Probes()));
}

void TracerSession::Watch(const HostAddress& destination)
{
    if (IsRunning())
        return;
    m_engine.StartWatch(destination, m_session.BeginWatch(destination));
}

void TracerSession::Stop()
{
    m_engine.RequestStop();
    m_session.Stop();
}

int TracerSession::RunHere(const HostAddress& destination, RunMode mode, int32_t rounds)
{
    const uint32_t run = mode == ModePing    ? m_session.BeginPing(destination, Probes())
                         : mode == ModeWatch ? m_session.BeginWatch(destination)
                                             : m_session.BeginTrace(destination);
    m_engine.PrepareRun(destination, mode, run, rounds);
    // Set only around the run itself. It is a plain bool without a lock, which holds because the
    // results then arrive on this same thread.
    m_runningHere = true;
    const int result = mode == ModePing    ? m_engine.RunPing()
                       : mode == ModeWatch ? m_engine.RunWatch()
                                           : m_engine.RunTrace();
    m_runningHere = false;
    return result;
}

void TracerSession::AwaitNames(int waitMs)
{
    NameResolver* resolver = m_session.Resolver();
    if (!resolver)
        return;
    // Issue must precede the count: with nothing pending after it no answer would come to end the
    // loop, and the full waitMs would pass for nothing.
    resolver->Issue();
    if (resolver->PendingCount() == 0)
        return;
    QEventLoop loop;
    // The loop is the timer's context object, so a timer that outlasts the wait dies with the loop
    // instead of calling into it.
    QTimer::singleShot(waitMs, &loop, &QEventLoop::quit);
    m_nameWait = &loop;
    loop.exec();
    // The loop lives on this stack frame; NameAnswered must not find it after the return.
    m_nameWait = nullptr;
}

bool TracerSession::ResolveDestination(const std::string& text, const Resolve& resolve, DestinationLookup::Done done)
{
    const AddressChoice choice = Family();
    if (IsAddressLiteral(text)) {
        HostAddress destination;
        const bool ok = resolve(text, choice, destination);
        // Called before this method returns. A literal that fails to resolve still returns true,
        // as the failure is told through done.
        done(ok, destination);
        return true;
    }
    // The lookup's thread gets its own copy of the hook and the choice.
    DestinationLookup::Resolve lookup = [resolve, choice](const std::string& t, HostAddress& out) {
        return resolve(t, choice, out);
    };
    return m_destinationLookup.Start(text, std::move(lookup), std::move(done));
}

std::string TracerSession::CopyText(const std::vector<const HopRecord*>& records, bool precise) const
{
    const std::string format = precise ? PreciseCopyFormat(m_copyFormat) : m_copyFormat;
    std::string text;
    for (const HopRecord* r : records)
        text += ExpandCopyFormat(format, *r, precise, m_session.LossNotForwarded(*r) != nullptr);
    return text;
}

// ---- results: the thread that carries out the run ----------------------------------

void TracerSession::OnTraceResult(const TraceResult* result, uint32_t run)
{
    if (m_runningHere) {
        // The run's end is RunHere's return.
        if (result)
            m_session.OnTrace(*result, TraceProbes());
        return;
    }
    // A null result becomes an end mark with the caller's run number. A real one is copied whole,
    // so the queued entry does not depend on the engine's memory.
    Result r{false, !result, result ? result->run : run, {}, {}};
    if (result)
        r.trace = *result;
    Post(r);
}

void TracerSession::OnPingResult(const PingResult* result, uint32_t run)
{
    if (m_runningHere) {
        if (result)
            m_session.OnPing(*result, Probes());
        return;
    }
    Result r{true, !result, result ? result->run : run, {}, {}};
    if (result)
        r.echo = *result;
    Post(r);
}

void TracerSession::Post(const Result& r)
{
    std::lock_guard<std::mutex> g(m_postLock);
    // Non-null means event() has not yet taken that event up, so it can still grow. Three results
    // arriving before the session's thread wakes make one event: the first creates and posts it,
    // the other two are appended.
    if (m_openResults) {
        m_openResults->items.push_back(r);
        return;
    }
    m_openResults = new Results;
    m_openResults->items.push_back(r);
    // From here Qt owns the event and deletes it after delivery. The lock is still held, so
    // event() cannot take the items before this call is done.
    QCoreApplication::postEvent(this, m_openResults);
}

void TracerSession::OnMessage(const char* text, uint32_t run)
{
    if (m_runningHere) {
        m_session.OnText(run, text ? text : "");
        return;
    }
    // Only the latest text waits, in one posted message: a flood of ignored
    // datagrams replaces the pending text instead of queueing an event each.
    std::lock_guard<std::mutex> g(m_postLock);
    // Run number and text are replaced together under the lock, so a text is not paired with
    // another run's number.
    m_pendingTextRun = run;
    m_pendingText = text ? text : "";
    if (m_textPosted)
        return;
    m_textPosted = true;
    m_openResults = nullptr; // the results after the text come after it
    PostPrivateMessage(this, msg::WM_PROBE_TEXT);
}

// ---- the session's thread --------------------------------------------------------------

bool TracerSession::event(QEvent* e)
{
    if (e->type() == Results::Kind()) {
        std::vector<Result> items;
        {
            std::lock_guard<std::mutex> g(m_postLock);
            // The event being delivered need not be the open one: after results A, a text and
            // results B, A arrives while B is still being filled, and B must stay open.
            if (m_openResults == e)
                m_openResults = nullptr;
            // Only the swap happens under the lock; delivery follows outside it, so the worker can
            // go on posting while the table is updated.
            items.swap(static_cast<Results*>(e)->items);
        }
        for (const Result& r : items)
            Deliver(r);
        return true;
    }
    if (PrivateMessage::Is(e, msg::WM_PROBE_TEXT)) {
        TakePendingText();
        return true;
    }
    return QObject::event(e);
}

void TracerSession::Deliver(const Result& r)
{
    // Tested before ping, because the end of a ping run has both flags set and carries an empty
    // echo.
    if (r.end)
        m_session.OnEnd(r.run);
    else if (r.ping)
        m_session.OnPing(r.echo, Probes());
    else
        m_session.OnTrace(r.trace, TraceProbes());
}

void TracerSession::TakePendingText()
{
    uint32_t run = 0;
    std::string text;
    {
        std::lock_guard<std::mutex> g(m_postLock);
        run = m_pendingTextRun;
        text = std::move(m_pendingText);
        // Cleared in the same locked step that takes the text, so a text arriving from now on
        // posts a message of its own.
        m_textPosted = false;
    }
    m_session.OnText(run, text);
}

void TracerSession::RowsCleared()
{
    if (m_listener)
        m_listener->RowsCleared();
}

void TracerSession::RowAdded(HopTable::Position record)
{
    if (m_listener)
        m_listener->RowAdded(record);
}

void TracerSession::RowChanged(HopTable::Position record)
{
    if (m_listener)
        m_listener->RowChanged(record);
}

void TracerSession::StateText(const std::string& text)
{
    if (m_listener)
        m_listener->StateText(text);
}

void TracerSession::MessageText(const std::string& text)
{
    if (m_listener)
        m_listener->MessageText(text);
}

void TracerSession::NameAnswered()
{
    // The last answer ends AwaitNames early. quit only marks the loop to end, so the listener
    // below still hears of this answer first.
    if (m_nameWait && m_session.Resolver() && m_session.Resolver()->PendingCount() == 0)
        m_nameWait->quit();
    if (m_listener)
        m_listener->NameAnswered();
}

void TracerSession::PathLoss(const std::string& text)
{
    if (m_listener)
        m_listener->PathLoss(text);
}

void TracerSession::SocketFailed(const std::string& text)
{
    if (m_listener)
        m_listener->SocketFailed(text);
}

} // namespace kv
