#pragma once
// A tracer session: the probe engine and its worker thread, the run session (hop
// table, resolver, state and message texts), the copy format, the choice of family
// and the destination's name lookup, driven alike by the window, the headless report and tests. The window
// only draws what the session's listener hears.
//
// Runs on the worker: the engine's results are copied into posted events, each
// carrying the number of its run, and folded into the run session on the thread the
// session lives on, so the table and the resolver are only ever touched there. The
// results posted before the session's thread takes them up travel in one event (a
// round's results together), and a flood of texts leaves at most one of them waiting. Runs on the calling thread (the
// report) fold their results in at once.
#include "common/nameresolver.h"
#include "tracer/engine/destination.h"
#include "tracer/engine/destinationlookup.h"
#include "tracer/engine/hoptable.h"
#include "tracer/engine/probeengine.h"
#include "tracer/engine/runsession.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class QEventLoop;

namespace kv {

class TracerSession : public QObject, private RunSessionListener {
public:
    // Without a lookup service no names are looked up. The default copy format
    // until the stored one is loaded.
    explicit TracerSession(HostLookupService* lookup, QObject* parent = nullptr);
    ~TracerSession() override; // ends the worker before the run session and the resolver go

    // What the session tells: rows added and changed, texts (null: nobody listens).
    void SetListener(RunSessionListener* listener) { m_listener = listener; }

    // Starts the engine's worker once; false when it cannot start.
    bool Start();
    // Where runs get their socket (by default a ProbeSocket: raw, datagram or helper); for tests.
    void SetSocketFactory(ProbeEngine::SocketFactory factory) { m_engine.SetSocketFactory(std::move(factory)); }

    ProbeEngine& Engine() { return m_engine; }
    const ProbeEngine& Engine() const { return m_engine; }
    RunSession& Session() { return m_session; }
    const RunSession& Session() const { return m_session; }
    bool IsRunning() const { return m_engine.State() == RunState::Running; }

    // Runs on the worker; ignored while one is going.
    void Trace(const HostAddress& destination);
    void Ping(const HostAddress& destination);
    // A trace and then its rounds until Stop (the engine's WatchSettings).
    void Watch(const HostAddress& destination);
    void Stop();

    // A run on the calling thread (the report: no worker); rounds of a Watch, 0 until
    // a stop. 0 when it completed, 1 when it ended early.
    int RunHere(const HostAddress& destination, RunMode mode, int32_t rounds = 0);
    // Starts the queued name lookups and waits for their answers, at most waitMs.
    void AwaitNames(int waitMs);

    // The family destinations are resolved to: the command line's -4 or -6 (4, 6;
    // 0 for neither), else the Prefer IPv6 setting.
    void SetOnlyFamily(int family) { m_onlyFamily = family; }
    void SetPreferIpv6(bool prefer) { m_preferIpv6 = prefer; }
    bool PreferIpv6() const { return m_preferIpv6; }
    AddressChoice Family() const { return ChooseFamily(m_onlyFamily, m_preferIpv6); }

    // Turns a destination text into an address of the family in force now. An address
    // literal (or the empty text) is resolved at once on this thread; a name on a
    // thread of its own, so resolve must not touch the caller's objects, and done is
    // called on the session's thread. False, with done never called, when the name's
    // lookup could not start; one lookup at a time.
    using Resolve = std::function<bool(const std::string& text, AddressChoice choice, HostAddress& out)>;
    bool ResolveDestination(const std::string& text, const Resolve& resolve, DestinationLookup::Done done);
    // True while a name's lookup runs.
    bool ResolvingDestination() const { return m_destinationLookup.InFlight(); }
    // Drops the lookup in flight: its done is never called.
    void AbandonDestination() { m_destinationLookup.Abandon(); }

    std::string& CopyFormat() { return m_copyFormat; }
    const std::string& CopyFormat() const { return m_copyFormat; }
    // The records' lines through the copy format, with precise times or not.
    std::string CopyText(const std::vector<const HopRecord*>& records, bool precise) const;

    // The engine's result operations (worker thread): they only post. A result
    // carries its run's number; a null result (the end) and a text belong to run.
    void OnTraceResult(const TraceResult* result, uint32_t run = 0);
    void OnPingResult(const PingResult* result, uint32_t run = 0);
    void OnMessage(const char* text, uint32_t run = 0);

protected:
    bool event(QEvent* e) override;

private:
    struct Result; // a probe result copied for the session's thread
    class Results; // the results that travel in one posted event
    void Deliver(const Result& r);
    // Adds the result to the event posted last, or posts a new one once that was taken up.
    void Post(const Result& r);
    void TakePendingText();
    int32_t Probes() const { return m_engine.Settings().Probes; }
    // A trace's probes of each hop: at least one of every flow.
    int32_t TraceProbes() const { return TraceProbesPerHop(Probes(), m_engine.Flows().Flows); }

    // The run session's notices, handed on to the listener.
    void RowsCleared() override;
    void RowAdded(HopTable::Position record) override;
    void RowChanged(HopTable::Position record) override;
    void StateText(const std::string& text) override;
    void MessageText(const std::string& text) override;
    void NameAnswered() override;
    void PathLoss(const std::string& text) override;
    void SocketFailed(const std::string& text) override;

    // The engine, with its result operations handed to the session.
    class SessionEngine : public ProbeEngine {
    public:
        explicit SessionEngine(TracerSession& session) : m_session(session) {}

    protected:
        void OnTraceResult(const TraceResult* r) override { m_session.OnTraceResult(r, RunNumber()); }
        void OnPingResult(const PingResult* r) override { m_session.OnPingResult(r, RunNumber()); }
        void OnMessage(const char* text) override { m_session.OnMessage(text, RunNumber()); }

    private:
        TracerSession& m_session;
    };

    RunSessionListener* m_listener = nullptr;
    SessionEngine m_engine{*this};
    RunSession m_session;
    std::string m_copyFormat;
    int m_onlyFamily = 0;
    bool m_preferIpv6 = false;
    bool m_started = false;
    bool m_runningHere = false;       // a run on the calling thread: results fold in at once
    QEventLoop* m_nameWait = nullptr; // while AwaitNames waits
    DestinationLookup m_destinationLookup{this};
    // The worker's latest text, waiting in at most one posted message, and the
    // posted results the worker still adds to (null: none).
    std::mutex m_postLock;
    Results* m_openResults = nullptr;
    std::string m_pendingText;
    uint32_t m_pendingTextRun = 0;
    bool m_textPosted = false;
};

} // namespace kv
