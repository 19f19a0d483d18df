#pragma once
// A tracer run session: folds the probe engine's results into the hop table, one
// record per hop of a trace or per answering address of a ping, keeps which records
// still need a reverse name, and tells its listener which rows were added or
// changed and which state and message texts to show. Everything the engine delivers
// carries the number of its run; what belongs to an older run is dropped, so a
// result still on its way when a new run clears the table never lands in it.
// The window and the headless report both run their traces through one session;
// it is used on one thread only.
#include "common/nameresolver.h"
#include "tracer/engine/hoptable.h"
#include "tracer/engine/probeengine.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kv {

class RunSessionListener {
public:
    virtual ~RunSessionListener() = default;
    virtual void RowsCleared() {}
    virtual void RowAdded(HopTable::Position) {}
    virtual void RowChanged(HopTable::Position) {}
    virtual void StateText(const std::string&) {}
    virtual void MessageText(const std::string&) {}
    // A name answer of the session's resolver was folded in.
    virtual void NameAnswered() {}
    // The path's loss at the end of a run (RunSession::PathLossText); empty when a
    // run begins.
    virtual void PathLoss(const std::string&) {}
    // The run could get no socket and has ended: the text (also the message text)
    // says why and how to allow it, and the state text is "STOP".
    virtual void SocketFailed(const std::string&) {}
};

class RunSession {
public:
    // One probe of a record as it was folded in: its index and microseconds (-1: no reply).
    using Probe = std::pair<int32_t, int64_t>;

    // Name answers arrive on context's thread and are folded in through OnName.
    // Without a lookup service no names are looked up.
    RunSession(QObject* context, HostLookupService* lookup);
    ~RunSession(); // cancels the outstanding lookup
    RunSession(const RunSession&) = delete;
    RunSession& operator=(const RunSession&) = delete;

    void SetListener(RunSessionListener* listener) { m_listener = listener; }
    // Where the times of path changes come from (milliseconds since 1970; by default
    // the system's clock); for tests.
    using WallClock = std::function<int64_t()>;
    void SetWallClock(WallClock clock) { m_wallClock = std::move(clock); }

    // A new trace: the table is emptied. The new run's number is returned, for the engine.
    // With the destination's address the end of the run tells the path's loss.
    uint32_t BeginTrace(const HostAddress& destination = HostAddress());
    // A new ping of address: a record that already has the address starts its
    // statistics again with probes slots and keeps its row; otherwise the table is
    // emptied.
    uint32_t BeginPing(const HostAddress& address, int32_t probes);
    // A new Watch: a trace, then its rounds. The state text is "TRACE" until the first
    // round arrives, then "WATCH"; the first round also starts the lookups. In a
    // round, the destination's figures tell the path's loss at once (a Watch ends
    // only when stopped), and a hop that answers from another address than before is
    // a path change:
    // the record keeps it (both addresses and the time), its name is looked up again
    // and the message text tells it (PathChangeText).
    uint32_t BeginWatch(const HostAddress& destination);
    // The user stopped the run: the lookups start.
    void Stop();

    // The engine's deliveries; anything of another run than the current one is dropped.
    // probes: the probe slots of a record the result creates.
    void OnTrace(const TraceResult& result, int32_t probes);
    void OnPing(const PingResult& result, int32_t probes);
    // The run completed: the lookups start.
    void OnEnd(uint32_t run);
    // A text of the run becomes the message text, except that a note about one
    // datagram or probe ("Ignore id 1 != 2", "Wrote 20 bytes only") never replaces a
    // text that tells how the run ended or that its path changed. A socket failure
    // ("WSASocket() failed: ...") also ends the run's state text.
    void OnText(uint32_t run, const std::string& text);
    // A name answer (the resolver's, or a test's): error 0 with the name found, else the lookup failed; either way
    // the first record with the address is resolved.
    void OnName(const HostAddress& address, const std::string& name, int error);
    // A text not tied to a run (the window's own).
    void SetMessage(const std::string& text);

    uint32_t Run() const { return m_run; }
    HopTable& Table() { return m_table; }
    const HopTable& Table() const { return m_table; }
    NameResolver* Resolver() { return m_resolver.get(); }
    const std::string& StateText() const { return m_stateText; }
    const std::string& MessageText() const { return m_messageText; }
    // The probes of a record in the order they were folded in.
    const std::vector<Probe>& Probes(const HopRecord& record) const;

    // Whether a hop's loss does not carry on: a later hop of the trace answered a
    // larger share of its probes, by more than sampling noise explains (a one-sided
    // Fisher's exact test at kLossVerdictConfidence over all later hops), so the
    // probes this hop did not answer were forwarded and only its own replies were
    // dropped or rate-limited. The later hop that shows it best is returned (null:
    // the verdict does not hold).
    const HopRecord* LossNotForwarded(const HopRecord& record) const;
    // The record of the run's destination (null: it has not answered a single probe,
    // or the run was begun without it); its loss is the path's loss.
    const HopRecord* DestinationRecord() const;
    // "Path loss to ADDRESS: L% (R/S)", or empty without a destination record.
    std::string PathLossText() const;
    // Whether the current run is a Watch, and whether its rounds have begun.
    bool Watching() const { return m_watching; }
    bool RoundsBegun() const { return m_roundsBegun; }
    // How many rounds have delivered a result.
    int32_t RoundsSeen() const { return m_roundsSeen; }
    // "Path change at hop H, HH:MM:SS: FROM → TO".
    static std::string PathChangeText(int32_t hop, const PathChange& change);
    // A Watch whose destination did not answer the trace, so that the trace probed
    // every TTL, and then answered a round at hop N: hop N is the destination and
    // the rows after it are removed (the listener sees the rows cleared and the
    // remaining ones added again), with DestinationReachedText as the message text.
    // The hop and the round, 0 and -1 while that has not happened.
    int32_t DestinationReachedHop() const { return m_reachedHop; }
    int32_t DestinationReachedRound() const { return m_reachedRound; }
    // "Destination reached at hop N: rows after it removed".
    static std::string DestinationReachedText(int32_t hop);

    // The smallest MTU a router reported for the run's probes ("fragmentation needed",
    // packet too big): the run probed on with echo requests that fit it. The
    // message text tells it (PathMtuText).
    struct PathMtu {
        int32_t mtu = 0; // 0: none reported
        int32_t hop = 0; // the reporting router's hop
        HostAddress router;
    };
    const PathMtu& ReportedMtu() const { return m_mtu; }
    // "MTU 576 at hop 3".
    static std::string PathMtuText(const PathMtu& mtu);
    // With path MTU probing: the destination's path MTU, or where the destination did
    // not answer the deepest hop's; 0 when no hop has one.
    int32_t PathMtuTo() const;
    // "Path MTU to HOST: 1300".
    static std::string PathMtuToText(const std::string& host, int32_t mtu);
    // A hop whose router answered that it cannot deliver the probes (the trace ended
    // there): "Unreachable at hop 3: !H (host unreachable) from 10.0.2.1".
    static std::string UnreachableText(const HopRecord& record);
    // A hop with several paths (HopRecord::PathCount): "+N paths" for the Host cell
    // (N: the paths beyond the first); empty with one.
    static std::string MorePathsText(const HopRecord& record);
    // The hop's routers, a heading and one line each, for the tool tip and the report:
    //   "Hop 2: 2 routers, balanced (one flow answered by them in turn)"
    //   "10.0.2.1 (r2a.test): flows 1, sent 6, received 6, min/avg/max 0.051/0.062/0.080 ms"
    // Empty for a hop with one path (a route that changed has one, and its change).
    static std::string RespondersText(const HopRecord& record);
    static std::string ResponderText(const HopResponder& responder);

private:
    void Clear();
    void SetState(const std::string& text);
    // Whether a text of the run is a note about one datagram or probe passed over.
    bool PassingText(const std::string& text) const;
    // facts: a trace probe's answer, whose reply facts the record takes.
    void Fold(HopTable::Position record, const HopRecord& created, int32_t probe, int64_t timeUs, int64_t sentUs,
              const TraceResult* facts = nullptr);
    void OnRound(const TraceResult& result, int32_t probes);
    // The address of a hop that has not answered: 0.0.0.0, or :: in an IPv6 run.
    HostAddress NoAddress() const;
    void Name(HopRecord& record);
    // Looks up the names of the hop's routers that have none yet (after an answer
    // that may have added one).
    void NameResponders(HopRecord& record, HopRecord::FlowAnswer answer);
    void NameAllResponders();
    void Changed(HopTable::Position record);
    // The rows past hop go: the destination answered there.
    void EndPathAt(int32_t hop, int32_t round);

    HopTable m_table;
    std::unique_ptr<NameResolver> m_resolver;
    RunSessionListener* m_listener = nullptr;
    uint32_t m_run = 0;
    HostAddress m_destination;
    bool m_watching = false;
    bool m_pinging = false;
    bool m_textStands = false; // the message text tells the run's end or a path change
    bool m_roundsBegun = false;
    int32_t m_roundsSeen = 0;
    PathMtu m_mtu;
    int32_t m_reachedHop = 0;
    int32_t m_reachedRound = -1;
    WallClock m_wallClock;
    std::string m_stateText;
    std::string m_messageText;
    std::map<const HopRecord*, std::vector<Probe>> m_probes;
};

} // namespace kv
