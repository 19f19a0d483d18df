#include "tracer/engine/probeengine.h"

#include "common/platform/tick.h"
#include "tracer/engine/datagram.h"
#include "tracer/engine/probesocket.h"

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace kv {

namespace {
uint64_t MonotonicMicroseconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

// Whole milliseconds of a round trip, truncated as the tick count would give them.
int32_t WholeMilliseconds(int64_t us) { return us < 0 ? -1 : int32_t(us / 1000); }
} // namespace

ProbeEngine::ProbeEngine()
    : m_socketFactory([] { return std::make_unique<ProbeSocket>(); }),
      m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    SetMicroClock(MonotonicMicroseconds);
}

void ProbeEngine::SetClock(Clock clock)
{
    m_clock = std::move(clock);
    m_microClock = [this] { return uint64_t(m_clock()) * 1000u; };
}

void ProbeEngine::SetMicroClock(MicroClock clock)
{
    m_microClock = std::move(clock);
    m_clock = [this] { return uint32_t(m_microClock() / 1000u); };
}

int64_t ProbeEngine::RoundTripUs(const Reply& reply, bool answer, uint64_t fromUs) const
{
    if (!answer)
        return reply.atUs > fromUs ? int64_t(reply.atUs - fromUs) : 0;
    // An echo reply may answer an earlier request of the run (one that came late);
    // only the tick it carries tells when that one went out.
    if (reply.datagram.echoSendTime != m_sentTick)
        return int64_t(int32_t(reply.at - reply.datagram.echoSendTime)) * 1000;
    return int64_t(reply.atUs - m_sentUs);
}

ProbeEngine::~ProbeEngine()
{
    Shutdown();
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

void ProbeEngine::WakeWorker()
{
    if (m_wakeFd < 0)
        return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wakeFd, &one, sizeof one); // a full counter is awake already
}

void ProbeEngine::DrainWake()
{
    uint64_t count = 0;
    if (m_wakeFd >= 0) [[maybe_unused]]
        const ssize_t n = ::read(m_wakeFd, &count, sizeof count);
}

bool ProbeEngine::WaitSocket(uint64_t leftMs)
{
    // The caller's own reason to stop (a stop signal) cannot wake the wait, nor can
    // a Stop without the wake descriptor: those are looked at every kStopCheckMs.
    if (m_stopCheck || m_wakeFd < 0)
        leftMs = std::min<uint64_t>(leftMs, kStopCheckMs);
    return m_socket->WaitReadableOrWake(uint32_t(std::min<uint64_t>(leftMs, 0x7FFFFFFFu)), m_wakeFd);
}

bool ProbeEngine::StartWorker()
{
    if (m_worker.joinable())
        return true;
    m_worker = std::thread([this] { WorkerProc(); });
    return true;
}

bool ProbeEngine::StartTrace(const HostAddress& destination, uint32_t run)
{
    return Start(destination, ModeTrace, run);
}

bool ProbeEngine::StartPing(const HostAddress& destination, uint32_t run) { return Start(destination, ModePing, run); }

bool ProbeEngine::StartWatch(const HostAddress& destination, uint32_t run, int32_t rounds)
{
    return Start(destination, ModeWatch, run, rounds);
}

bool ProbeEngine::Start(const HostAddress& destination, RunMode mode, uint32_t run, int32_t rounds)
{
    // The check and the request are one step under the request lock, and the worker
    // takes the request and turns Running under the same lock: a start accepted here
    // is either the request the worker takes next, or refused.
    std::lock_guard<std::mutex> g(m_requestLock);
    if (State() == Running)
        return false;
    m_request.destination = destination;
    m_request.mode = mode;
    m_request.settings = m_settings;
    m_request.watch = m_watch;
    m_request.parallel = m_parallel;
    m_request.protocol = m_protocol;
    m_request.flows = m_flows;
    m_request.mtu = m_mtu;
    m_request.rounds = rounds;
    m_request.number = run;
    m_startEvent.Set();
    return true;
}

void ProbeEngine::RequestStop()
{
    if (State() == Running) {
        m_stopEvent.Set();
        WakeWorker();
    }
}

void ProbeEngine::Shutdown()
{
    if (!m_worker.joinable())
        return;
    m_stopEvent.Set();
    WakeWorker();
    m_quitEvent.Set();
    m_exitedEvent.Wait();
    m_worker.join();
}

void ProbeEngine::WorkerProc()
{
    for (;;) {
        if (WaitAny({&m_quitEvent, &m_startEvent}) != 1) {
            m_exitedEvent.Set();
            return;
        }
        m_stopEvent.Reset();
        DrainWake();
        {
            std::lock_guard<std::mutex> g(m_requestLock);
            m_run = m_request;
            m_state.store(Running, std::memory_order_release);
        }
        m_inWorker = true;
        m_published = false;
        const int result = m_run.mode == ModePing ? RunPing() : m_run.mode == ModeWatch ? RunWatch() : RunTrace();
        if (!m_published)
            Publish(result);
        m_inWorker = false;
        CloseSocket();
    }
}

void ProbeEngine::Publish(int result)
{
    if (!m_inWorker || m_published)
        return;
    m_published = true;
    m_startEvent.Reset();
    m_state.store(result, std::memory_order_release);
}

void ProbeEngine::PrepareRun(const HostAddress& destination, RunMode mode, uint32_t run, int32_t rounds)
{
    m_run.destination = destination;
    m_run.mode = mode;
    m_run.settings = m_settings;
    m_run.watch = m_watch;
    m_run.parallel = m_parallel;
    m_run.protocol = m_protocol;
    m_run.flows = m_flows;
    m_run.mtu = m_mtu;
    m_run.rounds = rounds;
    m_run.number = run;
    DrainWake(); // a Stop of an earlier run does not cut this one's waits short
}

void ProbeEngine::CloseSocket()
{
    if (m_socket) {
        m_socket->Close();
        m_socket.reset();
    }
}

bool ProbeEngine::StopRequested()
{
    if (m_stopEvent.TryWait()) {
        DrainWake(); // the later waits of the run ending do not return at once
        return true;
    }
    return m_stopCheck && m_stopCheck();
}

void ProbeEngine::Report(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(m_messageText, sizeof m_messageText, format, args);
    va_end(args);
    OnMessage(m_messageText);
}

// Socket set-up shared by both runs, and the echo request they send filled in with
// the socket's identifier; 0 when the run may go on. The errors are reported with the
// texts the window shows.
int ProbeEngine::OpenSocket()
{
    CloseSocket();
    m_socket = m_socketFactory();
    const bool v6 = m_run.destination.IsV6();
    int error = m_socket ? m_socket->SetProtocol(m_run.protocol) : ENOMEM;
    if (m_socket)
        m_socket->PreferUnfragmented(m_run.mtu.Probe && m_run.mode != ModePing);
    if (error == EPROTONOSUPPORT) {
        Publish(Aborted);
        Report("WSASocket() failed: %d - %s probes cannot be sent through this socket\n", error,
               ProtocolName(m_run.protocol.Protocol));
        return 1;
    }
    if (error == 0)
        error = v6 ? m_socket->OpenFor(AF_INET6) : m_socket->Open();
    if (error != 0) {
        Publish(Aborted);
        // The described text, then why the system refused and how to allow it.
        const std::string reason = m_socket ? m_socket->FailureReason() : std::string();
        if (reason.empty())
            Report("WSASocket() failed: %d\n", error);
        else
            Report("WSASocket() failed: %d - %s\n", error, reason.c_str());
        return 1;
    }
    m_socket->SetNonBlocking(); // its result does not matter: every wait polls
    if (const int e = m_socket->SetSendTimeout(m_run.settings.Timeout)) {
        Publish(Aborted);
        Report("failed to set send timeout: %d\n", e);
        return 1;
    }
    if (const int e = m_socket->SetReceiveTimeout(m_run.settings.Timeout)) {
        Publish(Aborted);
        Report("failed to set recv timeout: %d", e);
        return 1;
    }
    if (m_run.settings.Tos != 0)
        if (const int e = m_socket->SetTos(m_run.settings.Tos)) {
            Publish(Aborted);
            Report("failed to set tos: %d - %s\n", e, std::strerror(e));
            return 1;
        }
    if (m_run.mtu.Probe && m_run.mode != ModePing)
        if (StartMtuProbing() != 0)
            return 1;
    m_identifier = m_socket->Identifier();
    Fill(m_packet, m_run.settings.PacketSize, m_identifier);
    if (v6)
        m_packet[0] = icmp6::kEchoRequest;
    m_sequence = 0;
    return 0;
}

int ProbeEngine::StartMtuProbing()
{
    if (const int e = m_socket->SetDontFragment(true)) {
        Publish(Aborted);
        Report("failed to set don't fragment: %d - %s: the path MTU is probed with ICMP echo requests or UDP "
               "probes, through a raw or datagram socket\n",
               e, std::strerror(e));
        return 1;
    }
    int32_t link = m_socket->LinkMtu(m_run.destination);
    if (link <= 0)
        link = MtuSettings::kFallbackMtu;
    const int32_t header = int32_t(m_run.destination.IsV6() ? kIp6HeaderLength : kIpHeaderLength);
    link = std::min(link, MtuSettings::kMaxProbeMtu);
    m_run.settings.PacketSize = std::max(link - header, int32_t(ProbeSettings::kMinPacketSize));
    return 0;
}

int32_t ProbeEngine::AnsweredMtu(int32_t size) const
{
    if (!m_run.mtu.Probe)
        return 0;
    return size + int32_t(m_run.destination.IsV6() ? kIp6HeaderLength : kIpHeaderLength);
}

// One probe out, the same for both runs: the stop check, the time stamp and the echo
// request. Ended (already reported) when the run must end; TimedOut when the send
// timed out, and the run goes on with its next probe.
ProbeEngine::ProbeSent ProbeEngine::SendProbe(ssize_t& written, int attempts, int32_t flow)
{
    if (StopRequested()) {
        Publish(Aborted);
        Report("Stopped");
        return ProbeSent::Ended;
    }
    const ProbeSettings& s = m_run.settings;
    m_sentUs = NowUs();
    m_sentTick = uint32_t(m_sentUs / 1000u);
    Stamp(m_packet, s.PacketSize, m_sequence, m_sentTick);
    // Every probe of a flow carries the same checksum: a balancer hashing on the
    // ICMP header keeps the flow on one path.
    HoldChecksum(m_packet, s.PacketSize, FlowChecksum(m_identifier, flow));
    m_socket->SelectFlow(flow);
    int error = 0;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // The kernel fills in the ICMPv6 checksum, over a pseudo-header of its own.
        if (m_run.destination.IsV6())
            Store16(m_packet + 2, 0);
        written = m_socket->SendTo(m_packet, size_t(s.PacketSize), m_run.destination, error);
        if (written >= 0)
            return ProbeSent::Sent;
        if (error == ETIMEDOUT)
            return ProbeSent::TimedOut;
    }
    Publish(Aborted);
    // The described text, then why in words: the system's reason, or that the helper ended.
    Report("sendto failed: %d - %s", error, m_socket->SendFailureReason(error).c_str());
    return ProbeSent::Ended;
}

int ProbeEngine::RunTrace()
{
    int32_t hops = 0;
    if (TracePath(hops) != 0)
        return 1;
    Publish(Idle);
    OnTraceResult(nullptr);
    return 0;
}

int ProbeEngine::TracePath(int32_t& hops)
{
    hops = 0;
    if (OpenSocket() != 0)
        return 1;
    const ProbeSettings& s = m_run.settings;
    const HostAddress destination = m_run.destination;
    bool reached = false;
    m_hopSources.assign(size_t(std::max(s.MaxTTL, 1)), HostAddress());
    if (m_run.parallel.Hops > 1)
        return TraceInFlight(hops);
    for (int32_t ttl = 1; ttl < s.MaxTTL; ++ttl) {
        hops = ttl;
        if (const int e = m_socket->SetTtl(ttl)) {
            Publish(Aborted);
            Report("failed to set ttl: %d\n", e);
            return 1;
        }
        HostAddress lastSource;
        bool gotReply = false;
        const int32_t flows = m_run.flows.Flows;
        for (int32_t probe = 0; probe < TraceProbesPerHop(s.Probes, flows); ++probe) {
            const int32_t flow = probe % flows;
            ssize_t written = 0;
            const ProbeSent sent = SendProbe(written, 1, flow);
            if (sent == ProbeSent::Ended)
                return 1;
            if (sent == ProbeSent::TimedOut)
                continue;
            if (written < s.PacketSize)
                Report("Wrote %d bytes only \n", int(written));
            TraceResult result{ttl, HostAddress(), probe, -1, m_run.number};
            result.sentUs = int64_t(m_sentUs);
            result.flow = flow;
            const uint64_t startUs = NowUs();
            const uint32_t start = uint32_t(startUs / 1000u);
            Reply reply;
            if (WaitForReply(kTracePolicy, uint16_t(m_sequence), start, reply)) {
                // Too big for the link after the router that says so: that is no
                // answer for this TTL, whose probe goes out again smaller.
                if (reply.verdict == Verdict::QuotesUs && IsPacketTooBig(reply.datagram)) {
                    if (FitPathMtu(ttl, reply.datagram))
                        --probe;
                    else {
                        result.address = lastSource;
                        OnTraceResult(&result);
                    }
                    continue;
                }
                const bool answer = reply.verdict == Verdict::Answer;
                TakeReplyFacts(reply.datagram, reply.verdict, result);
                result.pathMtu = AnsweredMtu(s.PacketSize);
                // A router that cannot deliver the probe at all ends the trace there.
                reached = reached || answer || result.unreachable != Unreachable::None;
                lastSource = reply.datagram.from;
                if (m_hopSources[size_t(ttl - 1)].IsZero())
                    m_hopSources[size_t(ttl - 1)] = lastSource;
                result.address = reply.datagram.from;
                // From the stamp taken before the send, as an echo answer is timed: the
                // kernel may take a near hop's report in while the send is still returning.
                result.timeUs = RoundTripUs(reply, answer, m_sentUs);
                result.time = WholeMilliseconds(result.timeUs);
                OnTraceResult(&result);
                gotReply = true;
            } else {
                if (StopSignalled())
                    return Stopped();
                result.address = lastSource;
                OnTraceResult(&result);
            }
        }
        if (gotReply && lastSource == destination)
            reached = true;
        if (reached)
            break;
    }
    return 0;
}

void ProbeEngine::TakeReplyFacts(const IcmpDatagram& d, Verdict verdict, TraceResult& result)
{
    result.replyTtl = d.replyTtl;
    if (verdict != Verdict::QuotesUs)
        return;
    result.quotedTtl = d.quotedTtl;
    result.quotedTos = d.quotedTos;
    result.extensions = d.extensions;
    result.unreachable = UnreachableKind(d);
}

bool ProbeEngine::FitPathMtu(int32_t ttl, const IcmpDatagram& report, TraceResult* notice)
{
    ProbeSettings& s = m_run.settings;
    const int32_t header = int32_t(m_run.destination.IsV6() ? kIp6HeaderLength : kIpHeaderLength);
    const int32_t mtu = int32_t(std::min<uint32_t>(report.nextHopMtu, 65535u));
    const int32_t fits = std::max(mtu - header, int32_t(ProbeSettings::kMinPacketSize));
    if (mtu <= 0 || fits >= s.PacketSize)
        return false;
    s.PacketSize = fits;
    Fill(m_packet, s.PacketSize, m_identifier);
    if (m_run.destination.IsV6())
        m_packet[0] = icmp6::kEchoRequest;
    // The router that sent it answered the trace before, normally at the TTL below
    // (it forwards what reaches it with TTL 2 or more); one that checks the size
    // before the TTL, or that was silent until now, stands at this TTL.
    int32_t hop = ttl;
    for (int32_t h = ttl - 1; h >= 1; --h)
        if (size_t(h - 1) < m_hopSources.size() && m_hopSources[size_t(h - 1)] == report.from) {
            hop = h;
            break;
        }
    TraceResult result{hop, report.from, -1, -1, m_run.number};
    result.mtu = mtu;
    if (notice)
        *notice = result;
    else
        OnTraceResult(&result);
    return true;
}

bool ProbeEngine::FlightHop::Done() const
{
    return std::all_of(probes.begin(), probes.end(), [](const FlightProbe& p) { return p.done; });
}

int ProbeEngine::TraceInFlight(int32_t& hops)
{
    const ProbeSettings& s = m_run.settings;
    const size_t window = size_t(m_run.parallel.Hops);
    std::deque<FlightHop> flight; // the hops out, from the lowest TTL not yet delivered
    int32_t nextTtl = 1;
    for (;;) {
        while (flight.size() < window && nextTtl < s.MaxTTL) {
            FlightHop& hop = flight.emplace_back();
            hop.ttl = nextTtl++;
            hop.probes.resize(size_t(TraceProbesPerHop(s.Probes, m_run.flows.Flows)));
            for (size_t i = 0; i < hop.probes.size(); ++i) {
                hop.probes[i].flow = int32_t(i) % m_run.flows.Flows;
                if (const int ended = SendFlightProbe(hop.ttl, hop.probes[i]))
                    return ended;
            }
        }
        for (FlightHop& hop : flight)
            for (FlightProbe& p : hop.probes)
                if (p.resend)
                    if (const int ended = SendFlightProbe(hop.ttl, p))
                        return ended;
        bool delivered = false;
        while (!flight.empty() && flight.front().Done()) {
            hops = flight.front().ttl;
            const bool reached = DeliverHop(flight.front());
            flight.pop_front();
            if (reached)
                return 0;
            delivered = true;
        }
        if (delivered)
            continue; // the window moves on: the next hops go out
        if (flight.empty())
            return 0; // every TTL probed
        if (!AwaitFlight(flight))
            return Stopped();
    }
}

int ProbeEngine::SendFlightProbe(int32_t ttl, FlightProbe& p)
{
    p.resend = false;
    if (const int e = m_socket->SetTtl(ttl)) {
        Publish(Aborted);
        Report("failed to set ttl: %d\n", e);
        return 1;
    }
    ssize_t written = 0;
    // Answers to the probes before come in while these go out: a datagram socket
    // hands their errors to the next send.
    const ProbeSent sent = SendProbe(written, kRoundSendAttempts, p.flow);
    if (sent == ProbeSent::Ended)
        return 1;
    if (sent == ProbeSent::TimedOut) {
        p.sent = false;
        p.done = true;
        return 0;
    }
    if (written < m_run.settings.PacketSize)
        Report("Wrote %d bytes only \n", int(written));
    p.sent = true;
    p.done = p.answered = p.reached = false;
    p.sequence = uint16_t(m_sequence);
    p.size = m_run.settings.PacketSize;
    p.sentUs = m_sentUs;
    p.rttUs = -1;
    p.facts = TraceResult{};
    return 0;
}

bool ProbeEngine::AwaitFlight(std::deque<FlightHop>& flight)
{
    const RunKey key{m_identifier, m_run.destination};
    IcmpDatagram d;
    for (;;) {
        if (StopRequested())
            return false;
        // What came in first, so that no answer already there counts as lost; then
        // the waits that are over. A flood of datagrams does not hold them off.
        for (int reads = 0; reads < kFlightReadsPerPass; ++reads) {
            int error = 0;
            const ssize_t n = m_socket->Receive(m_receive, sizeof m_receive, error);
            if (n < 0)
                break;
            if (n == 0 || !ParseIcmpDatagram(m_receive, size_t(n), d))
                continue;
            const Verdict verdict = Classify(d, key);
            if (verdict == Verdict::QuotesUs || verdict == Verdict::Answer)
                TakeFlightAnswer(flight, d, verdict, ReceivedAtUs());
            else
                ReportIgnored(d, verdict, key.destination);
        }
        const uint64_t now = NowUs();
        uint64_t next = UINT64_MAX;
        ExpireFlight(flight, now, next);
        const bool resend = std::any_of(flight.begin(), flight.end(), [](const FlightHop& h) {
            return std::any_of(h.probes.begin(), h.probes.end(), [](const FlightProbe& p) { return p.resend; });
        });
        if (resend || flight.front().Done())
            return true;
        const uint64_t leftMs = next > now ? (next - now + 999u) / 1000u : 1u;
        WaitSocket(leftMs);
    }
}

void ProbeEngine::TakeFlightAnswer(std::deque<FlightHop>& flight, const IcmpDatagram& d, Verdict verdict, uint64_t at)
{
    const uint16_t sequence = verdict == Verdict::Answer ? d.echoSequence : d.quotedSequence;
    for (size_t i = 0; i < flight.size(); ++i) {
        FlightHop& hop = flight[i];
        for (FlightProbe& p : hop.probes) {
            if (!p.sent || p.done || p.resend || p.sequence != sequence)
                continue;
            // An answer that came after the probe's wait was over is a late one.
            if (at > FlightDeadline(p, LongestLaterRoundTrip(flight, i)))
                return;
            if (verdict == Verdict::QuotesUs && IsPacketTooBig(d)) {
                // No answer for this TTL: the probe goes out again, fitting the link,
                // unless the report allows no smaller one.
                TraceResult notice;
                const bool shrank = FitPathMtu(hop.ttl, d, &notice);
                if (shrank)
                    p.notices.push_back(notice);
                if (shrank || p.size > m_run.settings.PacketSize)
                    p.resend = true;
                else
                    p.done = true;
                return;
            }
            p.done = p.answered = true;
            TakeReplyFacts(d, verdict, p.facts);
            // A router that cannot deliver the probe at all ends the trace there.
            p.reached = verdict == Verdict::Answer || p.facts.unreachable != Unreachable::None;
            p.source = d.from;
            p.rttUs = at > p.sentUs ? int64_t(at - p.sentUs) : 0;
            if (m_hopSources[size_t(hop.ttl - 1)].IsZero())
                m_hopSources[size_t(hop.ttl - 1)] = d.from;
            return;
        }
    }
}

int64_t ProbeEngine::LongestRoundTrip(const FlightHop& hop)
{
    int64_t longest = -1;
    for (const FlightProbe& q : hop.probes)
        if (q.answered)
            longest = std::max(longest, q.rttUs);
    return longest;
}

int64_t ProbeEngine::LongestLaterRoundTrip(const std::deque<FlightHop>& flight, size_t i)
{
    int64_t longest = -1;
    for (size_t j = i + 1; j < flight.size(); ++j)
        longest = std::max(longest, LongestRoundTrip(flight[j]));
    return longest;
}

uint64_t ProbeEngine::FlightDeadline(const FlightProbe& p, int64_t laterRttUs) const
{
    const uint64_t timeout = p.sentUs + uint64_t(m_run.settings.Timeout) * 1000u;
    if (laterRttUs < 0)
        return timeout;
    const uint64_t near = std::max(uint64_t(laterRttUs) * uint64_t(kNearFactor), kNearFloorUs);
    return std::min(timeout, p.sentUs + near);
}

void ProbeEngine::ExpireFlight(std::deque<FlightHop>& flight, uint64_t now, uint64_t& next) const
{
    // From the last hop down, carrying the longest round trip of the hops after each.
    int64_t later = -1;
    for (size_t i = flight.size(); i-- > 0;) {
        for (FlightProbe& p : flight[i].probes) {
            if (p.done || p.resend)
                continue;
            const uint64_t deadline = FlightDeadline(p, later);
            if (deadline <= now)
                p.done = true;
            else
                next = std::min(next, deadline);
        }
        later = std::max(later, LongestRoundTrip(flight[i]));
    }
}

bool ProbeEngine::DeliverHop(const FlightHop& hop)
{
    // As the one-at-a-time trace: a probe without reply carries the address that
    // answered an earlier probe of the hop.
    HostAddress lastSource;
    bool gotReply = false, reached = false;
    for (size_t probe = 0; probe < hop.probes.size(); ++probe) {
        const FlightProbe& p = hop.probes[probe];
        for (const TraceResult& notice : p.notices)
            OnTraceResult(&notice);
        if (!p.sent)
            continue;
        TraceResult result = p.answered ? p.facts : TraceResult{};
        result.hop = hop.ttl;
        result.address = lastSource;
        result.probe = int32_t(probe);
        result.time = -1;
        result.run = m_run.number;
        result.sentUs = int64_t(p.sentUs);
        result.flow = p.flow;
        if (p.answered) {
            reached = reached || p.reached;
            lastSource = p.source;
            result.address = p.source;
            result.timeUs = p.rttUs;
            result.time = WholeMilliseconds(p.rttUs);
            result.pathMtu = AnsweredMtu(p.size);
            gotReply = true;
        }
        OnTraceResult(&result);
    }
    return reached || (gotReply && lastSource == m_run.destination);
}

int ProbeEngine::Stopped()
{
    Publish(Aborted);
    Report("Stopped");
    return 1;
}

int ProbeEngine::RunWatch()
{
    int32_t hops = 0;
    if (TracePath(hops) != 0)
        return 1;
    if (hops > 0 && RunRounds(hops) != 0)
        return 1;
    Publish(Idle);
    OnTraceResult(nullptr);
    return 0;
}

bool ProbeEngine::PauseUntil(uint64_t untilUs)
{
    for (;;) {
        if (StopRequested())
            return false;
        const uint64_t now = NowUs();
        if (now >= untilUs)
            return true;
        const uint64_t leftMs = (untilUs - now + 999u) / 1000u;
        if (!WaitSocket(leftMs))
            continue;
        // Late answers of the round before, and other traffic: read and passed over.
        int error = 0;
        m_socket->Receive(m_receive, sizeof m_receive, error);
    }
}

int ProbeEngine::RunRounds(int32_t hops)
{
    const uint64_t intervalUs = uint64_t(m_run.watch.Interval) * 1000u;
    const uint64_t waitUs = uint64_t(std::min(m_run.settings.Timeout, m_run.watch.Interval)) * 1000u;
    const int32_t flows = m_run.flows.Flows;
    m_round.assign(size_t(hops) * size_t(flows), RoundProbe{});
    for (size_t i = 0; i < m_round.size(); ++i) {
        m_round[i].ttl = int32_t(i / size_t(flows)) + 1;
        m_round[i].flow = int32_t(i % size_t(flows));
    }
    uint64_t roundStart = NowUs();
    for (int32_t round = 0; m_run.rounds <= 0 || round < m_run.rounds; ++round) {
        if (round > 0) {
            roundStart += intervalUs;
            // Rounds that fell behind (a machine that slept) are not made up in a burst.
            const uint64_t now = NowUs();
            if (now > roundStart + intervalUs)
                roundStart = now;
            if (!PauseUntil(roundStart))
                return Stopped();
        }
        int open = 0;
        if (const int failed = SendRound(open))
            return failed;
        if (!CollectRound(roundStart + waitUs, open))
            return Stopped();
        PublishRound(round);
    }
    return 0;
}

int ProbeEngine::SendRound(int& open)
{
    int32_t ttl = 0;
    for (RoundProbe& p : m_round) {
        const int32_t probeTtl = p.ttl, flow = p.flow;
        p = RoundProbe{};
        p.ttl = probeTtl;
        p.flow = flow;
        if (p.ttl != ttl) {
            ttl = p.ttl;
            if (const int e = m_socket->SetTtl(ttl)) {
                Publish(Aborted);
                Report("failed to set ttl: %d\n", e);
                return 1;
            }
        }
        ssize_t written = 0;
        const ProbeSent sent = SendProbe(written, kRoundSendAttempts, p.flow);
        if (sent == ProbeSent::Ended)
            return 1;
        if (sent == ProbeSent::TimedOut)
            continue;
        p.sent = true;
        p.sequence = uint16_t(m_sequence);
        p.sentUs = m_sentUs;
        p.size = m_run.settings.PacketSize;
        ++open;
    }
    return 0;
}

bool ProbeEngine::CollectRound(uint64_t deadline, int open)
{
    const RunKey key{m_identifier, m_run.destination};
    IcmpDatagram d;
    while (open > 0) {
        if (StopRequested())
            return false;
        const uint64_t now = NowUs();
        if (now >= deadline)
            break;
        const uint64_t leftMs = (deadline - now + 999u) / 1000u;
        if (!WaitSocket(leftMs))
            continue;
        int error = 0;
        const ssize_t n = m_socket->Receive(m_receive, sizeof m_receive, error);
        if (n <= 0 || !ParseIcmpDatagram(m_receive, size_t(n), d))
            continue;
        if (!m_socket->QuotedHeaderKnown())
            d.quotedTtl = d.quotedTos = -1;
        const uint64_t at = ReceivedAtUs();
        if (at >= deadline)
            break;
        // Only the round's own probes count: by the sequence the report quotes, or
        // that the destination's echo reply carries.
        const Verdict verdict = Classify(d, key);
        if (verdict == Verdict::QuotesUs || verdict == Verdict::Answer)
            open -= TakeRoundAnswer(d, verdict, at);
    }
    return true;
}

int ProbeEngine::TakeRoundAnswer(const IcmpDatagram& d, Verdict verdict, uint64_t at)
{
    const uint16_t sequence = verdict == Verdict::Answer ? d.echoSequence : d.quotedSequence;
    for (size_t i = 0; i < m_round.size(); ++i) {
        RoundProbe& p = m_round[i];
        if (!p.sent || p.answered || p.tooBig || p.sequence != sequence)
            continue;
        if (verdict == Verdict::QuotesUs && IsPacketTooBig(d)) {
            // Not the router's answer for this TTL; the rounds after it fit.
            p.tooBig = true;
            FitPathMtu(p.ttl, d);
            return 1;
        }
        p.answered = true;
        p.reached = verdict == Verdict::Answer;
        p.source = d.from;
        p.rttUs = at > p.sentUs ? int64_t(at - p.sentUs) : 0;
        p.replyTtl = d.replyTtl;
        if (verdict == Verdict::QuotesUs) {
            p.quotedTtl = d.quotedTtl;
            p.quotedTos = d.quotedTos;
            p.extensions = d.extensions;
        }
        return 1;
    }
    return 0;
}

int32_t ProbeEngine::PublishRound(int32_t round)
{
    // A destination that did not answer the trace makes it probe every TTL; once
    // a round's answer comes from the destination itself, the path ends there:
    // the probes past it are only the destination again, and are no longer sent.
    const int32_t hops = m_round.empty() ? 0 : m_round.back().ttl;
    int32_t delivered = hops;
    for (const RoundProbe& p : m_round)
        if (p.reached && p.ttl < hops) {
            delivered = p.ttl;
            break;
        }
    for (const RoundProbe& p : m_round) {
        if (p.ttl > delivered)
            break;
        if (!p.sent)
            continue;
        TraceResult result{p.ttl,
                           p.answered ? p.source : HostAddress(),
                           round,
                           WholeMilliseconds(p.rttUs),
                           m_run.number,
                           p.rttUs,
                           int64_t(p.sentUs),
                           round};
        result.flow = p.flow;
        if (p.answered) {
            result.pathMtu = AnsweredMtu(p.size);
            result.replyTtl = p.replyTtl;
            result.quotedTtl = p.quotedTtl;
            result.quotedTos = p.quotedTos;
            result.extensions = p.extensions;
        }
        OnTraceResult(&result);
    }
    m_round.resize(size_t(delivered) * size_t(m_run.flows.Flows));
    return delivered;
}

// How a wait treats what it receives. A trace says why it passes over each datagram
// and takes a report only when it quotes the probe's own sequence; a ping passes
// over in silence, and an empty read or any failure but "try again" ends its wait.
struct ProbeEngine::ReplyPolicy {
    bool reportIgnored;
    bool matchSequence;
    bool emptyEndsWait;
    bool (*failureEndsWait)(int error);
};

const ProbeEngine::ReplyPolicy ProbeEngine::kTracePolicy{true, true, false, [](int e) { return e == ETIMEDOUT; }};
const ProbeEngine::ReplyPolicy ProbeEngine::kPingPolicy{false, false, true,
                                                        [](int e) { return e != EAGAIN && e != EWOULDBLOCK; }};

uint64_t ProbeEngine::ReceivedAtUs() const
{
    const uint64_t now = NowUs();
    const int64_t age = m_socket ? m_socket->ReceiveAgeUs() : 0;
    return age > 0 && uint64_t(age) < now ? now - uint64_t(age) : now;
}

bool ProbeEngine::WaitForReply(const ReplyPolicy& policy, uint16_t sequence, uint32_t start, Reply& reply)
{
    const uint32_t timeout = uint32_t(m_run.settings.Timeout);
    const RunKey run{m_identifier, m_run.destination};
    IcmpDatagram& d = reply.datagram;
    for (;;) {
        // The deadline holds however much other traffic arrives in the meantime.
        const uint32_t elapsed = Now() - start;
        if (elapsed >= timeout)
            return false;
        if (!m_socket->WaitReadable(timeout - elapsed)) {
            // A stop signal cuts the wait short (its interrupted poll lands here);
            // the probe it cut off is no loss.
            if (StopSignalled())
                return false;
            continue;
        }
        int error = 0;
        const ssize_t n = m_socket->Receive(m_receive, sizeof m_receive, error);
        const uint64_t receivedUs = std::max(ReceivedAtUs(), m_sentUs);
        if (n < 0) {
            if (policy.failureEndsWait(error))
                return false;
            continue;
        }
        if (n == 0 && policy.emptyEndsWait)
            return false;
        if (n == 0 || !ParseIcmpDatagram(m_receive, size_t(n), d))
            continue; // too short or malformed: not an answer, keep waiting
        if (!m_socket->QuotedHeaderKnown())
            d.quotedTtl = d.quotedTos = -1;
        // Only our own traffic is an answer; anything else on the socket (another
        // program's echo traffic, requests that reach this machine, reports about
        // someone else's packets) is passed over and the wait goes on.
        reply.verdict = Classify(d, run);
        switch (reply.verdict) {
        case Verdict::QuotesUs:
            reply.atUs = receivedUs;
            reply.at = uint32_t(reply.atUs / 1000u);
            if (policy.matchSequence && d.quotedSequence != sequence) {
                Report("Ignore seq %d != %d", int(d.quotedSequence), int(sequence));
                continue;
            }
            return true;
        case Verdict::Answer:
            reply.atUs = receivedUs;
            reply.at = uint32_t(reply.atUs / 1000u);
            return true;
        default: break;
        }
        if (policy.reportIgnored)
            ReportIgnored(d, reply.verdict, run.destination);
    }
}

void ProbeEngine::ReportIgnored(const IcmpDatagram& d, Verdict verdict, const HostAddress& destination)
{
    switch (verdict) {
    case Verdict::ForeignId:
        Report("Ignore id %d != %d", int(IsEchoReply(d) ? d.echoIdentifier : d.quotedIdentifier), int(m_identifier));
        break;
    case Verdict::ForeignSource:
        Report("Ignore src %s != %s", AddressText(d.from).c_str(), AddressText(destination).c_str());
        break;
    case Verdict::ForeignDestination:
        Report("Ignore dst %s != %s", AddressText(d.quotedTo).c_str(), AddressText(destination).c_str());
        break;
    case Verdict::NotEchoQuoted:
        Report("Ignore quoted proto %d type %d", int(d.quotedProtocol), int(d.quotedType));
        break;
    case Verdict::OtherType: Report("non-echo type %d recvd", int(d.type)); break;
    case Verdict::Answer:
    case Verdict::QuotesUs: break;
    }
}

int ProbeEngine::RunPing()
{
    if (OpenSocket() != 0)
        return 1;
    const ProbeSettings& s = m_run.settings;
    const HostAddress destination = m_run.destination;
    for (int32_t probe = 0; probe < s.Probes; ++probe) {
        ssize_t written = 0;
        const ProbeSent outcome = SendProbe(written);
        if (outcome == ProbeSent::Ended)
            return 1;
        if (outcome == ProbeSent::TimedOut)
            continue;
        Reply reply;
        if (!WaitForReply(kPingPolicy, uint16_t(m_sequence), Now(), reply)) {
            if (StopSignalled())
                return Stopped();
            const PingResult result{destination, probe, -1, m_run.number, -1, int64_t(m_sentUs)};
            OnPingResult(&result);
            continue;
        }
        const IcmpDatagram& d = reply.datagram;
        if (!IsEchoReply(d)) {
            Publish(Aborted);
            Report("non-echo type %d recvd", int(d.type));
            return 1;
        }
        const int64_t us = RoundTripUs(reply, true, m_sentUs);
        const PingResult result{d.from, probe, WholeMilliseconds(us), m_run.number, us, int64_t(m_sentUs)};
        OnPingResult(&result);
    }
    Publish(Idle);
    OnPingResult(nullptr);
    return 0;
}

} // namespace kv
