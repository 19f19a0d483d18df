#pragma once
// The one ICMP transport fake of the tests: a socket that plays back datagrams on a
// simulated millisecond clock, so that probe runs can be tested against exact
// traffic, timings and failures, and whose waits can be held at a gate, so that a
// window test keeps a run going for exactly as long as it needs. Also the datagrams
// it plays (echo replies and error reports) and an engine that records a run.
#include "tests/support/helpers.h"
#include "tracer/engine/icmpsocket.h"
#include "tracer/engine/probeengine.h"
#include "tracer/engine/probesettings.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <cerrno>
#include <chrono>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <memory>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvtest {

using Bytes = std::vector<uint8_t>;

inline uint32_t Ip(const char* dotted) { return Addr(dotted); }

// An IP datagram from source carrying icmp, with a 20-byte header.
inline Bytes IpDatagram(uint32_t source, const Bytes& icmp)
{
    // Sized once: growing a 20-byte vector draws a false bounds warning from gcc 12.
    Bytes d(20 + icmp.size(), 0);
    d[0] = 0x45;
    d[9] = 1;
    std::memcpy(d.data() + 12, &source, 4);
    std::copy(icmp.begin(), icmp.end(), d.begin() + 20);
    return d;
}

inline Bytes EchoReply(uint32_t source, uint16_t identifier, uint32_t sendTime, uint16_t sequence = 0)
{
    Bytes m(32, 0x45);
    m[0] = 0;
    m[1] = 0;
    kv::Store16(m.data() + 4, identifier);
    kv::Store16(m.data() + 6, sequence);
    kv::Store32(m.data() + 8, sendTime);
    return IpDatagram(source, m);
}

// The destination the tests probe, and so what their error reports quote.
inline const uint32_t kScriptDestination = inet_addr("198.18.9.9");

// Time exceeded (11) or unreachable (3) quoting an echo request to quotedDestination
// behind a 20-byte header.
inline Bytes IcmpError(uint8_t type, uint32_t source, uint16_t identifier, uint16_t sequence,
                       uint32_t quotedDestination = kScriptDestination)
{
    Bytes m(8 + 20 + 8, 0);
    m[0] = type;
    m[8] = 0x45;
    m[8 + 9] = 1;
    std::memcpy(m.data() + 8 + 16, &quotedDestination, 4);
    m[28] = 8;
    kv::Store16(m.data() + 32, identifier);
    kv::Store16(m.data() + 34, sequence);
    return IpDatagram(source, m);
}

// IPv6: the 16 bytes of an address text.
inline kv::HostAddress Ip6(const char* text)
{
    in6_addr a{};
    EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
    return kv::HostAddress::V6(a);
}

// An IPv6 datagram from source carrying an ICMPv6 message, behind the extension
// headers given (each already laid out, its next-header byte included; the chain
// ends in ICMPv6).
inline Bytes Ip6Datagram(const kv::HostAddress& source, const Bytes& icmp6, const Bytes& extensions = {},
                         uint8_t firstNext = 58)
{
    Bytes d(40 + extensions.size() + icmp6.size(), 0);
    d[0] = 0x60;
    const size_t payload = extensions.size() + icmp6.size();
    d[4] = uint8_t(payload >> 8);
    d[5] = uint8_t(payload);
    d[6] = extensions.empty() ? 58 : firstNext;
    d[7] = 64;
    std::memcpy(d.data() + 8, source.bytes.data(), 16);
    std::copy(extensions.begin(), extensions.end(), d.begin() + 40);
    std::copy(icmp6.begin(), icmp6.end(), d.begin() + 40 + std::ptrdiff_t(extensions.size()));
    return d;
}

inline Bytes EchoReply6(const kv::HostAddress& source, uint16_t identifier, uint32_t sendTime, uint16_t sequence = 0)
{
    Bytes m(32, 0x45);
    m[0] = 129;
    m[1] = 0;
    m[2] = m[3] = 0;
    kv::Store16(m.data() + 4, identifier);
    kv::Store16(m.data() + 6, sequence);
    kv::Store32(m.data() + 8, sendTime);
    return Ip6Datagram(source, m);
}

// An ICMPv6 error (1 unreachable, 2 packet too big, 3 time exceeded) quoting an echo
// request to quotedDestination, with quotedExtensions between the quoted IPv6 header
// and the request (their first next-header value in quotedFirstNext).
inline Bytes Icmp6Error(uint8_t type, const kv::HostAddress& source, uint16_t identifier, uint16_t sequence,
                        const kv::HostAddress& quotedDestination, const Bytes& quotedExtensions = {},
                        uint8_t quotedFirstNext = 58)
{
    Bytes m(8 + 40 + quotedExtensions.size() + 8, 0);
    m[0] = type;
    uint8_t* q = m.data() + 8;
    q[0] = 0x60;
    q[6] = quotedExtensions.empty() ? 58 : quotedFirstNext;
    q[7] = 1;
    std::memcpy(q + 24, quotedDestination.bytes.data(), 16);
    std::copy(quotedExtensions.begin(), quotedExtensions.end(), m.begin() + 8 + 40);
    uint8_t* request = q + 40 + quotedExtensions.size();
    request[0] = 128;
    kv::Store16(request + 4, identifier);
    kv::Store16(request + 6, sequence);
    return Ip6Datagram(source, m);
}

struct Sent {
    int ttl;
    uint16_t identifier;
    uint16_t sequence;
    uint32_t sendTime;
    uint32_t at;
    size_t length;
    uint32_t destination;
    uint8_t type = 8;      // of the request: 8, or 128 for ICMPv6
    kv::HostAddress to{};  // the destination, of either family
    uint16_t checksum = 0; // as sent (0 for ICMPv6: the kernel's)
    int32_t flow = 0;      // the flow the engine selected for it
};

// A simulated monotonic clock in microseconds; Now gives its wrapping millisecond tick.
class SimClock {
public:
    uint32_t Now() const { return uint32_t(m_nowUs.load() / 1000u); }
    uint64_t NowUs() const { return m_nowUs.load(); }
    void Advance(uint32_t ms) { m_nowUs += uint64_t(ms) * 1000u; }
    void AdvanceUs(uint64_t us) { m_nowUs += us; }
    // To the start of tick t, the nearer way round the tick's wrap.
    void Set(uint32_t t)
    {
        int64_t ms = int64_t(m_nowUs.load() / 1000u) + int32_t(t - Now());
        if (ms < 0)
            ms += int64_t(1) << 32;
        m_nowUs = uint64_t(ms) * 1000u;
    }

private:
    std::atomic<uint64_t> m_nowUs{100000u * 1000u};
};

// A gate that a worker's waits pass only while it is open, so that a test holds a run
// in progress for exactly as long as it needs instead of hoping a sleep is long enough.
class WaitGate {
public:
    explicit WaitGate(bool open = false) : m_open(open) {}
    void Open() { Set(true); }
    void Close() { Set(false); }
    // Blocks while closed; gives up after 20 s so that a test that never opens it fails
    // instead of hanging.
    void Pass()
    {
        std::unique_lock<std::mutex> lk(m_lock);
        m_changed.wait_for(lk, std::chrono::seconds(20), [&] { return m_open || m_passes > 0; });
        if (!m_open && m_passes > 0) {
            --m_passes;
            m_changed.notify_all();
        }
    }
    // Lets one wait through a closed gate, once the pass offered before was taken;
    // returns without offering one when quit holds first (call Wake after making it hold).
    void OfferOnePass(const std::function<bool()>& quit)
    {
        std::unique_lock<std::mutex> lk(m_lock);
        m_changed.wait_for(lk, std::chrono::seconds(20), [&] { return m_passes == 0 || quit(); });
        if (!quit()) {
            m_passes = 1;
            m_changed.notify_all();
        }
    }
    void Wake()
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_changed.notify_all();
    }

private:
    void Set(bool open)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_open = open;
        m_changed.notify_all();
    }
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_open;
    int m_passes = 0;
};

class ScriptedSocket : public kv::IcmpTransport {
public:
    // Called after every successful send; pushes the traffic it causes with At().
    using Responder = std::function<void(ScriptedSocket&, const Sent&)>;

    ScriptedSocket(SimClock& clock, Responder responder = {}) : m_clock(clock), m_responder(std::move(responder)) {}
    // A socket on a clock of its own whose waits that find nothing due first pass
    // idle (window tests: the run stays in its wait until the gate opens).
    explicit ScriptedSocket(std::shared_ptr<WaitGate> idle, Responder responder = {})
        : m_ownClock(std::make_unique<SimClock>()), m_clock(*m_ownClock), m_responder(std::move(responder))
    {
        idleGate = std::move(idle);
    }

    // Traffic: a datagram (or a read failing with error, or an empty read) readable
    // delay ms after now.
    void At(uint32_t delay, Bytes datagram) { Push(delay, std::move(datagram), 0, false); }
    void FailReadAt(uint32_t delay, int error) { Push(delay, {}, error, false); }
    void EmptyReadAt(uint32_t delay) { Push(delay, {}, 0, true); }

    // Whether a datagram will be readable within ms from now.
    bool DueWithin(uint32_t ms) const
    {
        return !m_flood.empty() || (!m_queue.empty() && int32_t(m_queue.front().at - m_clock.Now()) <= int32_t(ms));
    }

    // From now on every wait finds a foreign datagram after 1 ms, without end.
    void Flood(Bytes datagram) { m_flood = std::move(datagram); }

    // Knobs for set-up and send failures.
    int openError = 0, sendTimeoutError = 0, receiveTimeoutError = 0, ttlError = 0, failTtlFrom = 1;
    int sendError = 0;                    // every send fails with this
    ssize_t shortWrite = -1;              // every send writes only this many bytes
    uint16_t identifier = 0x2345;         // what the socket carries
    std::shared_ptr<WaitGate> waitGate;   // every wait first passes this gate (worker tests)
    std::shared_ptr<WaitGate> idleGate;   // a wait that finds nothing due first passes this gate
    std::string failureReason;            // why Open failed, as the real sockets say it
    std::function<void()> onQueueEmptied; // after a read took the last queued datagram
    int64_t receiveAgeUs = 0;             // how long each datagram read waited in the "kernel"

    // What happened.
    std::vector<Sent> sent;
    int waits = 0, reads = 0, floodReads = 0;
    std::vector<uint32_t> waitTimes;
    std::atomic<bool> closed{false};

    int Open() override { return openError; }
    // IPv6 is opened like IPv4 unless the socket is made without it.
    int OpenFor(int family) override
    {
        openedFamily = family;
        return family == AF_INET6 && !ipv6 ? EAFNOSUPPORT : openError;
    }
    bool ipv6 = true;
    int openedFamily = AF_INET;
    std::string FailureReason() const override { return failureReason; }
    void Close() override { closed = true; }
    bool IsOpen() const override { return !closed; }
    int64_t ReceiveAgeUs() const override { return receiveAgeUs; }
    uint16_t Identifier() const override { return identifier; }
    int SetNonBlocking() override { return 0; }
    int SetSendTimeout(int) override { return sendTimeoutError; }
    int SetReceiveTimeout(int) override { return receiveTimeoutError; }
    int SetTtl(int ttl) override
    {
        if (ttlError && ttl >= failTtlFrom)
            return ttlError;
        m_ttl = ttl;
        return 0;
    }
    void SelectFlow(int32_t flow) override { m_flow = flow; }
    // The traffic class asked for: -1 until it is set; tosError refuses it.
    int tos = -1;
    int tosError = 0;
    int SetTos(int value) override
    {
        if (tosError)
            return tosError;
        tos = value;
        return 0;
    }
    // Path MTU probing: -1 until don't-fragment is asked for, then 0 or 1;
    // dontFragmentError refuses it. linkMtu: the outgoing link's MTU (0: not known).
    int dontFragment = -1;
    int dontFragmentError = 0;
    int32_t linkMtu = 0;
    int SetDontFragment(bool on) override
    {
        if (dontFragmentError)
            return dontFragmentError;
        dontFragment = on ? 1 : 0;
        return 0;
    }
    int32_t LinkMtu(const kv::HostAddress&) const override { return linkMtu; }

    ssize_t SendTo(const uint8_t* data, size_t length, const kv::HostAddress& destination, int& error) override
    {
        if (destination.IsV6()) // the kernel computes the ICMPv6 checksum; the request leaves it zero
            EXPECT_EQ(kv::Load16(data + 2), 0) << "an ICMPv6 request leaves its checksum to the kernel";
        else
            EXPECT_EQ(kv::Checksum(data, length), 0) << "a request leaves with a valid checksum";
        if (sendError) {
            error = sendError;
            return -1;
        }
        Sent s{m_ttl,
               kv::Load16(data + 4),
               kv::Load16(data + 6),
               kv::Load32(data + 8),
               m_clock.Now(),
               length,
               destination.V4(),
               data[0],
               destination,
               kv::Load16(data + 2),
               m_flow};
        sent.push_back(s);
        if (m_responder)
            m_responder(*this, s);
        error = 0;
        return shortWrite >= 0 ? shortWrite : ssize_t(length);
    }

    bool WaitReadable(uint32_t ms) override
    {
        ++waits;
        waitTimes.push_back(ms);
        if (waitGate)
            waitGate->Pass();
        const uint32_t now = m_clock.Now();
        if (!m_flood.empty() && ms >= 1) {
            m_clock.Advance(1);
            m_floodPending = true;
            return true;
        }
        if (!m_queue.empty() && m_queue.front().at - now <= ms) {
            if (int32_t(m_queue.front().at - now) > 0)
                m_clock.Set(m_queue.front().at);
            return true;
        }
        if (idleGate)
            idleGate->Pass();
        m_clock.Advance(ms);
        return false;
    }

    ssize_t Receive(uint8_t* buffer, size_t capacity, int& error) override
    {
        ++reads;
        if (m_floodPending) {
            m_floodPending = false;
            ++floodReads;
            const size_t n = std::min(capacity, m_flood.size());
            std::memcpy(buffer, m_flood.data(), n);
            return ssize_t(n);
        }
        if (m_queue.empty() || int32_t(m_queue.front().at - m_clock.Now()) > 0) {
            error = EAGAIN;
            return -1;
        }
        Item item = std::move(m_queue.front());
        m_queue.pop_front();
        if (m_queue.empty() && onQueueEmptied)
            onQueueEmptied();
        if (item.error) {
            error = item.error;
            return -1;
        }
        const size_t n = std::min(capacity, item.bytes.size());
        if (n > 0)
            std::memcpy(buffer, item.bytes.data(), n);
        return ssize_t(n);
    }

private:
    struct Item {
        uint32_t at;
        Bytes bytes;
        int error;
        bool empty;
    };
    void Push(uint32_t delay, Bytes bytes, int error, bool empty)
    {
        Item item{m_clock.Now() + delay, std::move(bytes), error, empty};
        // After every item due no later (from the back: traffic mostly comes in order).
        auto it = m_queue.end();
        while (it != m_queue.begin() && int32_t(std::prev(it)->at - item.at) > 0)
            --it;
        m_queue.insert(it, std::move(item));
    }

    std::unique_ptr<SimClock> m_ownClock;
    SimClock& m_clock;
    Responder m_responder;
    std::deque<Item> m_queue;
    Bytes m_flood;
    bool m_floodPending = false;
    int m_ttl = 64;
    int32_t m_flow = 0;
};

// Hands the engine a socket that the test keeps, so it can be inspected after the
// engine has closed and dropped it.
class SocketProxy : public kv::IcmpTransport {
public:
    explicit SocketProxy(ScriptedSocket& s) : m_s(s) {}
    int Open() override { return m_s.Open(); }
    int OpenFor(int family) override { return m_s.OpenFor(family); }
    void Close() override { m_s.Close(); }
    bool IsOpen() const override { return m_s.IsOpen(); }
    uint16_t Identifier() const override { return m_s.Identifier(); }
    int SetNonBlocking() override { return m_s.SetNonBlocking(); }
    int SetSendTimeout(int ms) override { return m_s.SetSendTimeout(ms); }
    int SetReceiveTimeout(int ms) override { return m_s.SetReceiveTimeout(ms); }
    int SetTtl(int ttl) override { return m_s.SetTtl(ttl); }
    int SetTos(int tos) override { return m_s.SetTos(tos); }
    int SetDontFragment(bool on) override { return m_s.SetDontFragment(on); }
    int32_t LinkMtu(const kv::HostAddress& to) const override { return m_s.LinkMtu(to); }
    void SelectFlow(int32_t flow) override { m_s.SelectFlow(flow); }
    ssize_t SendTo(const uint8_t* d, size_t n, const kv::HostAddress& to, int& e) override
    {
        return m_s.SendTo(d, n, to, e);
    }
    bool WaitReadable(uint32_t ms) override { return m_s.WaitReadable(ms); }
    ssize_t Receive(uint8_t* b, size_t c, int& e) override { return m_s.Receive(b, c, e); }
    int64_t ReceiveAgeUs() const override { return m_s.ReceiveAgeUs(); }

private:
    ScriptedSocket& m_s;
};

// An engine that records what the run delivers.
class RecordingEngine : public kv::ProbeEngine {
public:
    struct Trace {
        bool end;
        kv::TraceResult r;
    };
    struct Ping {
        bool end;
        kv::PingResult r;
    };

    RecordingEngine() = default;
    ~RecordingEngine() override { Shutdown(); }

    // Each run gets a fresh scripted socket built by make (kept in `socket`).
    void UseScript(SimClock& clock, std::function<std::unique_ptr<ScriptedSocket>()> make)
    {
        SetMicroClock([&clock] { return clock.NowUs(); });
        SetSocketFactory([this, make] {
            owned.push_back(make());
            socket = owned.back().get();
            return std::unique_ptr<kv::IcmpTransport>(std::make_unique<SocketProxy>(*socket));
        });
    }

    std::vector<Trace> traces;
    std::vector<Ping> pings;
    std::vector<std::string> messages;
    ScriptedSocket* socket = nullptr; // of the last run
    std::vector<std::unique_ptr<ScriptedSocket>> owned;
    std::function<void(const kv::TraceResult*)> onTrace;
    std::function<void(const kv::PingResult*)> onPing;
    std::mutex lock; // worker tests read the records from another thread

    std::vector<kv::TraceResult> TraceResults() const
    {
        std::vector<kv::TraceResult> out;
        for (const Trace& t : traces)
            if (!t.end)
                out.push_back(t.r);
        return out;
    }
    bool TraceEnded() const { return !traces.empty() && traces.back().end; }
    bool PingEnded() const { return !pings.empty() && pings.back().end; }

protected:
    void OnTraceResult(const kv::TraceResult* r) override
    {
        {
            std::lock_guard<std::mutex> g(lock);
            traces.push_back({r == nullptr, r ? *r : kv::TraceResult{}});
        }
        if (onTrace)
            onTrace(r);
    }
    void OnPingResult(const kv::PingResult* r) override
    {
        {
            std::lock_guard<std::mutex> g(lock);
            pings.push_back({r == nullptr, r ? *r : kv::PingResult{}});
        }
        if (onPing)
            onPing(r);
    }
    void OnMessage(const char* text) override
    {
        std::lock_guard<std::mutex> g(lock);
        messages.push_back(text);
    }
};

// An engine on a simulated clock whose every run gets a scripted socket answering
// through respond (tune adjusts each socket before use); probes wait 1000 ms.
struct ScriptedRun {
    SimClock clock;
    RecordingEngine engine;

    explicit ScriptedRun(ScriptedSocket::Responder respond = {}, std::function<void(ScriptedSocket&)> tune = {})
    {
        engine.UseScript(clock, [this, respond, tune] {
            auto s = std::make_unique<ScriptedSocket>(clock, respond);
            if (tune)
                tune(*s);
            return s;
        });
        engine.Settings().Timeout = 1000;
    }
};

} // namespace kvtest
