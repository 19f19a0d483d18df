#pragma once
// Trace and ping runs over ICMP echo requests, carried out on one worker thread; the
// results go out through three operations that the owner implements.
#include "common/hostaddress.h"
#include "common/platform/event.h"
#include "tracer/engine/datagram.h"
#include "tracer/engine/flowsettings.h"
#include "tracer/engine/icmpsocket.h"
#include "tracer/engine/mtusettings.h"
#include "tracer/engine/parallelsettings.h"
#include "tracer/engine/probesettings.h"
#include "tracer/engine/protocolsettings.h"
#include "tracer/engine/watchsettings.h"

#include <netinet/in.h>

#include <atomic>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kv {

// One trace probe's result, valid only during the call that delivers it.
struct TraceResult {
    int32_t hop;         // TTL of the probe, 1 for the first hop
    HostAddress address; // who answered (IPv4 network order, or IPv6); on a probe without
                         // reply the address that answered an earlier probe of the hop, else 0
    int32_t probe;       // index of the probe within its hop, from 0; in a Watch round, the round
    int32_t time;        // whole milliseconds (timeUs truncated); -1 when no reply came
    uint32_t run = 0;    // the number of the run it belongs to
    int64_t timeUs = -1; // microseconds; -1 when no reply came, or not measured
    int64_t sentUs = 0;  // when the probe went out (monotonic microseconds); 0 = not known
    int32_t round = -1;  // the Watch round it belongs to, from 0; -1 for a probe of the trace
                         // (in a round, address is 0 when no reply came)
    // Not a probe's result but a report that the probes were too big for the link
    // after hop (the router at address said so): the MTU it gave, above 0. The run
    // probes on with echo requests that fit it; probe and time are then -1.
    int32_t mtu = 0;
    // What the answer carried beyond its source (a trace's probes): its own TTL (hop
    // limit) as it arrived, the quoted probe's TTL and TOS as the router got it (-1:
    // not known), the extension objects of a report, and the mark of an unreachable
    // report, which ends the trace at its hop.
    int16_t replyTtl = -1;
    int16_t quotedTtl = -1;
    int16_t quotedTos = -1;
    Unreachable unreachable = Unreachable::None;
    IcmpExtensions extensions{};
    // The flow the probe belonged to, from 0 (FlowSettings): probes of one flow carry
    // one flow identity, so a balancer sends them one way.
    int32_t flow = 0;
    // With path MTU probing (MtuSettings), an answered probe's size, IP header
    // included: the path carries that much up to the answerer. 0: not probed.
    int32_t pathMtu = 0;
};

// One ping result, valid only during the call that delivers it.
struct PingResult {
    HostAddress address; // source of the reply; the destination when no reply came
    int32_t probe;       // index of the echo request, from 0
    int32_t time;        // whole milliseconds (timeUs truncated); -1 when no reply came
    uint32_t run = 0;    // the number of the run it belongs to
    int64_t timeUs = -1; // microseconds; -1 when no reply came, or not measured
    int64_t sentUs = 0;  // when the echo request went out (monotonic microseconds); 0 = not known
};

enum RunState : int32_t { Idle = 0, Aborted = 1, Running = 2 };

// A Watch is a trace followed by rounds: one probe per hop of the path the trace
// found, a round every WatchSettings::Interval, until Stop or a given number of rounds.
enum RunMode : int32_t { ModeTrace = 0, ModePing = 1, ModeWatch = 2 };

class ProbeEngine {
public:
    using SocketFactory = std::function<std::unique_ptr<IcmpTransport>()>;
    using Clock = std::function<uint32_t()>;
    using MicroClock = std::function<uint64_t()>;

    ProbeEngine();
    // The owner must call Shutdown in its own destructor, while the result
    // operations can still be called; this one only ends a worker left running.
    virtual ~ProbeEngine();
    ProbeEngine(const ProbeEngine&) = delete;
    ProbeEngine& operator=(const ProbeEngine&) = delete;

    // The settings the next run uses; edited by the window while no run is going.
    ProbeSettings& Settings() { return m_settings; }
    const ProbeSettings& Settings() const { return m_settings; }
    WatchSettings& Watch() { return m_watch; }
    const WatchSettings& Watch() const { return m_watch; }
    ParallelSettings& Parallel() { return m_parallel; }
    const ParallelSettings& Parallel() const { return m_parallel; }
    ProtocolSettings& Protocol() { return m_protocol; }
    const ProtocolSettings& Protocol() const { return m_protocol; }
    FlowSettings& Flows() { return m_flows; }
    const FlowSettings& Flows() const { return m_flows; }
    MtuSettings& Mtu() { return m_mtu; }
    const MtuSettings& Mtu() const { return m_mtu; }

    // Window thread.
    bool StartWorker();
    // Refused (false, nothing changes) while a run is going. The run's number tags
    // everything it delivers: its results, its end and its texts.
    // The destination is an IPv4 or an IPv6 address; an IPv6 one is probed over ICMPv6
    // with a rising hop limit.
    bool StartTrace(const HostAddress& destination, uint32_t run = 0);
    bool StartPing(const HostAddress& destination, uint32_t run = 0);
    // rounds 0: until Stop.
    bool StartWatch(const HostAddress& destination, uint32_t run = 0, int32_t rounds = 0);
    void RequestStop();
    // Stops a run, ends the worker and waits for it; blocks at most one reply wait.
    void Shutdown();
    // Written only by the worker; read from any thread without a lock.
    RunState State() const { return RunState(m_state.load(std::memory_order_acquire)); }

    // Where runs get their socket (by default a new ProbeSocket) and their clock (by
    // default the monotonic clock); both for tests, set before any run. A millisecond
    // clock times probes in whole milliseconds; a microsecond clock gives both the
    // probes' microseconds and the tick count (its milliseconds, wrapping at 2^32).
    void SetSocketFactory(SocketFactory factory) { m_socketFactory = std::move(factory); }
    void SetClock(Clock clock);
    void SetMicroClock(MicroClock clock);
    // A further reason to stop, asked wherever the run checks for a Stop (a caller
    // running on its own thread: a stop signal); set before any run.
    void SetStopCheck(std::function<bool()> check) { m_stopCheck = std::move(check); }

    // A run on the calling thread, for callers that bring their own thread (the
    // headless report, tests): Prepare takes the current settings and the
    // destination; the run returns 0 when it completed, 1 when it ended early.
    void PrepareRun(const HostAddress& destination, RunMode mode, uint32_t run = 0, int32_t rounds = 0);
    int RunTrace();
    int RunPing();
    // The trace, then the rounds; it completes after the prepared number of rounds
    // (never, with 0) and ends early on Stop. A round's probes all go out at once and
    // wait together for at most the shorter of Timeout and the interval; a reply
    // later than that counts as lost. Each round's results are delivered together,
    // in hop order, when all have answered or the wait is over.
    int RunWatch();
    // Between stop checks in a Watch's waits, milliseconds: how long a stop signal
    // (SetStopCheck) may wait. A Stop (RequestStop) wakes the waiting worker at once
    // through the wake descriptor beside the socket's; a transport with no
    // descriptor to wait on beside it looks at it this often too.
    static constexpr uint32_t kStopCheckMs = IcmpTransport::kWakeFallbackMs;
    // How often a round's send is tried: an ICMP datagram socket hands the error of
    // an answer that came in (time exceeded: EHOSTUNREACH) to the next send, once,
    // and sends nothing; a round's answers arrive while its later probes go out.
    static constexpr int kRoundSendAttempts = 4;
    // With hops probed at once (ParallelSettings above 1), a probe still open once a
    // later hop has answered waits kNearFactor times the longest round trip of those
    // answers, and at least kNearFloorUs (a busy machine may hold a near router's
    // answer back for a scheduler's slice), before it counts as lost; never longer
    // than its timeout.
    static constexpr int kNearFactor = 5;
    static constexpr uint64_t kNearFloorUs = 5000;
    // Datagrams taken between two looks at the waits and the Stop.
    static constexpr int kFlightReadsPerPass = 256;
    // Closes the socket of the last run.
    void CloseSocket();
    // The socket of the current or last run, until CloseSocket; null before the first
    // run. For callers that run on their own thread (which socket the probes went through).
    const IcmpTransport* Socket() const { return m_socket.get(); }

    // The identifier of the current (or last) run.
    uint16_t Identifier() const { return m_identifier; }

protected:
    // Called on the thread that carries out the run. A null result: the run completed.
    virtual void OnTraceResult(const TraceResult* result) = 0;
    virtual void OnPingResult(const PingResult* result) = 0;
    virtual void OnMessage(const char* text) = 0;

    // The number of the run being carried out, for its end and its texts; read on
    // the thread that carries out the run.
    uint32_t RunNumber() const { return m_run.number; }

    // Formats into the message text (at most 511 characters) and calls OnMessage.
    void Report(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    struct ReplyPolicy;
    // What a reply wait accepted: the datagram, its verdict and the tick it came at.
    struct Reply {
        IcmpDatagram datagram;
        Verdict verdict = Verdict::OtherType;
        uint32_t at = 0;   // tick
        uint64_t atUs = 0; // the same moment in microseconds
    };
    // The round trip of a reply in microseconds: a report from fromUs; an echo reply
    // from the current probe's send, or for a late reply to an earlier request, from
    // the tick that request carried.
    int64_t RoundTripUs(const Reply& reply, bool answer, uint64_t fromUs) const;
    // Waits from start for at most the run's timeout for the answer to the probe with
    // the given sequence (low 16 bits); false when none came.
    bool WaitForReply(const ReplyPolicy& policy, uint16_t sequence, uint32_t start, Reply& reply);
    // Says why a trace passes over a datagram that is not its own ("Ignore id ...").
    void ReportIgnored(const IcmpDatagram& d, Verdict verdict, const HostAddress& destination);
    static const ReplyPolicy kTracePolicy;
    static const ReplyPolicy kPingPolicy;

    struct Request {
        HostAddress destination;
        RunMode mode = ModeTrace;
        ProbeSettings settings;
        WatchSettings watch;
        ParallelSettings parallel;
        ProtocolSettings protocol;
        FlowSettings flows;
        MtuSettings mtu;
        int32_t rounds = 0; // a Watch's rounds; 0: until Stop
        uint32_t number = 0;
    };
    // One probe of a Watch round.
    struct RoundProbe {
        bool sent = false;
        bool answered = false;
        bool reached = false; // answered by the destination's own echo reply
        bool tooBig = false;  // a router said it was too big: lost, the next round fits
        int32_t ttl = 0;
        int32_t flow = 0;
        int32_t size = 0; // bytes it was sent with
        uint16_t sequence = 0;
        HostAddress source;
        uint64_t sentUs = 0;
        int64_t rttUs = -1;
        // What its answer carried beyond its source, as a trace probe's result has it.
        int16_t replyTtl = -1;
        int16_t quotedTtl = -1;
        int16_t quotedTos = -1;
        IcmpExtensions extensions{};
    };

    // One probe of a trace with hops probed at once, and one hop of such a trace.
    struct FlightProbe {
        bool sent = false;     // went out (a send that timed out leaves no result)
        bool done = false;     // answered, or no longer awaited
        bool answered = false; // by a router's report or the destination's echo reply
        bool reached = false;  // by the destination's own echo reply
        bool resend = false;   // too big for a link: goes out again, smaller
        int32_t flow = 0;
        uint16_t sequence = 0;
        int32_t size = 0; // bytes it was sent with
        uint64_t sentUs = 0;
        int64_t rttUs = -1;
        HostAddress source;
        std::vector<TraceResult> notices; // the MTU reports it met, delivered before it
        TraceResult facts{};              // what its answer carried beyond its source
    };
    struct FlightHop {
        int32_t ttl = 0;
        std::vector<FlightProbe> probes;
        bool Done() const;
    };

    bool Start(const HostAddress& destination, RunMode mode, uint32_t run, int32_t rounds = 0);
    // The trace's probing, shared by the trace and the Watch; 0 when it went through,
    // and hops then the length of the path it found (the destination's TTL, or every
    // TTL probed when it never answered).
    int TracePath(int32_t& hops);
    // The same with the probes of up to ParallelSettings::Hops hops out at once; the
    // results reach the owner as the one-at-a-time trace gives them: hop by hop, each
    // hop's probes in order, none past the hop where the destination answered.
    int TraceInFlight(int32_t& hops);
    // Sends probe (again, when it was too big) with ttl; 0, or 1 when the run ended.
    int SendFlightProbe(int32_t ttl, FlightProbe& probe);
    // Takes what arrives and lets probes go whose wait is over, until the first hop
    // of flight is done or a probe is to go out again; false on Stop.
    bool AwaitFlight(std::deque<FlightHop>& flight);
    // The probe of flight that d answers (arrived at microseconds) takes it.
    void TakeFlightAnswer(std::deque<FlightHop>& flight, const IcmpDatagram& d, Verdict verdict, uint64_t at);
    // Ends the waits that are over at now; the next moment one will be, in next.
    void ExpireFlight(std::deque<FlightHop>& flight, uint64_t now, uint64_t& next) const;
    // When probe p stops being awaited, given the longest round trip of the answers
    // of the hops after its own (-1: none yet).
    uint64_t FlightDeadline(const FlightProbe& p, int64_t laterRttUs) const;
    static int64_t LongestRoundTrip(const FlightHop& hop);
    static int64_t LongestLaterRoundTrip(const std::deque<FlightHop>& flight, size_t i);
    // Hands a done hop's results to the owner; true when the destination answered it.
    bool DeliverHop(const FlightHop& hop);
    // A report that the probe sent with ttl was too big: when it gives an MTU below
    // what the probes need, the echo request shrinks to fit it and the owner hears
    // of it (a TraceResult with mtu; into notice instead, when given), and true: the
    // probe goes out again. False when the report allows no smaller probe.
    bool FitPathMtu(int32_t ttl, const IcmpDatagram& report, TraceResult* notice = nullptr);
    // With path MTU probing, the path MTU an answer to a probe of size bytes shows
    // (TraceResult::pathMtu); 0 without.
    int32_t AnsweredMtu(int32_t size) const;
    // Path MTU probing's set-up: unfragmented probes as large as the outgoing link
    // carries; 0, or 1 when the run ended (told).
    int StartMtuProbing();
    // What an answer carried beyond its source, into the result that reports it.
    static void TakeReplyFacts(const IcmpDatagram& reply, Verdict verdict, TraceResult& result);
    // The Watch: rounds of one probe per hop, sent together, answered within the
    // round's wait, published at its end.
    int RunRounds(int32_t hops);
    // Sends the round's probes, one per TTL and flow of m_round; open counts those sent.
    int SendRound(int& open);
    // Takes the answers until the deadline or the last open probe's; false on Stop.
    bool CollectRound(uint64_t deadline, int open);
    // The round's probe that d answers takes it; 1 when one did, else 0.
    int TakeRoundAnswer(const IcmpDatagram& d, Verdict verdict, uint64_t at);
    // Hands the round's results to the owner; the path's length after it.
    int32_t PublishRound(int32_t round);
    // Takes and passes over what arrives until the monotonic time untilUs; false when
    // a Stop came first.
    bool PauseUntil(uint64_t untilUs);
    // The run ends on the user's Stop.
    int Stopped();
    void WorkerProc();
    int OpenSocket();
    enum class ProbeSent { Sent, TimedOut, Ended };
    // attempts above 1: a failed send is tried again that many times in all before the
    // run ends (a Watch round's sends meet the pending errors of its earlier probes).
    // flow: the flow the probe belongs to, whose checksum it carries.
    ProbeSent SendProbe(ssize_t& written, int attempts = 1, int32_t flow = 0);
    // The run state becomes the result, and the start event is cleared, before the
    // run's last word reaches the owner: a start asked for as soon as the owner has
    // seen the end is never refused or lost.
    void Publish(int result);
    bool StopRequested();
    // Waits at most leftMs for the socket, ending early on a Stop; true when there may be something to read.
    bool WaitSocket(uint64_t leftMs);
    // The wake descriptor: written by a Stop, emptied when the worker sees it.
    void WakeWorker();
    void DrainWake();
    // The further reason to stop alone: it holds once it came (a stop signal), and
    // asking does not use it up as the Stop event's check does.
    bool StopSignalled() const { return m_stopCheck && m_stopCheck(); }
    uint32_t Now() const { return m_clock(); }
    uint64_t NowUs() const { return m_microClock(); }
    // When the datagram the socket just gave was received: now, less the age the
    // kernel's receive stamp gives it.
    uint64_t ReceivedAtUs() const;

    ProbeSettings m_settings;
    WatchSettings m_watch;
    ParallelSettings m_parallel;
    ProtocolSettings m_protocol;
    FlowSettings m_flows;
    MtuSettings m_mtu;
    Request m_run; // the run being carried out; touched only by the thread running it

    std::mutex m_requestLock; // guards m_request between the window and the worker
    Request m_request;

    std::unique_ptr<IcmpTransport> m_socket;
    SocketFactory m_socketFactory;
    Clock m_clock;
    MicroClock m_microClock;
    std::function<bool()> m_stopCheck;
    int m_wakeFd = -1;       // an eventfd a Stop writes, which the run's waits poll beside the socket (-1: none)
    uint64_t m_sentUs = 0;   // when the current probe went out
    uint32_t m_sentTick = 0; // the tick its request carries
    uint8_t m_packet[icmp::kPacketBufferSize] = {};
    uint8_t m_receive[icmp::kReceiveBufferSize] = {};
    char m_messageText[512] = {};
    uint16_t m_identifier = 0;
    uint32_t m_sequence = 0;
    std::vector<RoundProbe> m_round;       // the current Watch round, one per hop
    std::vector<HostAddress> m_hopSources; // per TTL from 1: who first answered the trace

    Event m_startEvent{true};
    Event m_stopEvent{false};
    Event m_quitEvent{true};
    Event m_exitedEvent{true};
    std::atomic<int32_t> m_state{Idle};
    bool m_inWorker = false; // the run is the worker's, so its end is published
    bool m_published = false;
    std::thread m_worker;
};

} // namespace kv
