// What a Watch costs at 32 hops:
//  - CPU per round / wall per round, over 10 one-second rounds on the real clock,
//    for the engine and the run session together (the probes answered at once by an
//    in-memory socket, so only our own work is measured); the goal is <= 0.005.
//  - memory in use after an hour of one-second rounds against after a minute, on a
//    simulated clock (the same socket answering 1 ms after each send); the goal is a
//    growth within 1 MB.
//
// build-rel/bin/bench_watch
#include "tracer/engine/icmpsocket.h"
#include "tracer/engine/probeengine.h"
#include "tracer/engine/runsession.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kHops = 32;
const uint32_t kDestination = inet_addr("198.18.9.9");

// The clock the socket and the engine share: the real monotonic one, or a simulated
// one that a wait with nothing due moves on.
struct BenchClock {
    bool simulated = false;
    std::atomic<uint64_t> simUs{1000000};
    uint64_t NowUs() const
    {
        if (simulated)
            return simUs.load();
        return uint64_t(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    }
};

// Answers a probe with TTL below kHops with a time-exceeded report from router
// 10.0.TTL.1, and one with TTL kHops with the destination's echo reply, 1 ms later.
class AnsweringSocket : public kv::IcmpTransport {
public:
    explicit AnsweringSocket(BenchClock& clock) : m_clock(clock) {}

    int Open() override { return 0; }
    void Close() override {}
    bool IsOpen() const override { return true; }
    uint16_t Identifier() const override { return 0x4242; }
    int SetNonBlocking() override { return 0; }
    int SetSendTimeout(int) override { return 0; }
    int SetReceiveTimeout(int) override { return 0; }
    int SetTtl(int ttl) override
    {
        m_ttl = ttl;
        return 0;
    }

    ssize_t SendTo(const uint8_t* data, size_t length, const kv::HostAddress&, int& error) override
    {
        error = 0;
        Item item{m_clock.NowUs() + 1000, {}};
        const uint16_t sequence = kv::Load16(data + 6);
        if (m_ttl >= kHops) {
            item.bytes.assign(20 + 32, 0);
            uint8_t* m = Header(item.bytes, kDestination);
            m[0] = kv::icmp::kEchoReply;
            kv::Store16(m + 4, Identifier());
            kv::Store16(m + 6, sequence);
            std::memcpy(m + 8, data + 8, 4);
        } else {
            item.bytes.assign(20 + 36, 0);
            const uint32_t router = htonl((10u << 24) | (uint32_t(m_ttl) << 8) | 1u);
            uint8_t* m = Header(item.bytes, router);
            m[0] = kv::icmp::kTimeExceeded;
            m[8] = 0x45;
            m[8 + 9] = IPPROTO_ICMP;
            std::memcpy(m + 8 + 16, &kDestination, 4);
            m[28] = kv::icmp::kEchoRequest;
            kv::Store16(m + 32, Identifier());
            kv::Store16(m + 34, sequence);
        }
        std::lock_guard<std::mutex> g(m_lock);
        m_queue.push_back(std::move(item));
        return ssize_t(length);
    }

    bool WaitReadable(uint32_t ms) override
    {
        const uint64_t until = m_clock.NowUs() + uint64_t(ms) * 1000u;
        std::unique_lock<std::mutex> lk(m_lock);
        if (m_clock.simulated) {
            if (!m_queue.empty() && m_queue.front().at <= until) {
                if (m_queue.front().at > m_clock.simUs)
                    m_clock.simUs = m_queue.front().at;
                return true;
            }
            m_clock.simUs = until;
            return false;
        }
        // Real time: sleep until the first answer is due or the wait is over.
        const uint64_t due = m_queue.empty() ? until : std::min(until, m_queue.front().at);
        const uint64_t now = m_clock.NowUs();
        if (due > now)
            m_wake.wait_for(lk, std::chrono::microseconds(due - now));
        return !m_queue.empty() && m_queue.front().at <= m_clock.NowUs();
    }

    ssize_t Receive(uint8_t* buffer, size_t capacity, int& error) override
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_queue.empty() || m_queue.front().at > m_clock.NowUs()) {
            error = EAGAIN;
            return -1;
        }
        const size_t n = std::min(capacity, m_queue.front().bytes.size());
        std::memcpy(buffer, m_queue.front().bytes.data(), n);
        m_queue.pop_front();
        return ssize_t(n);
    }

private:
    struct Item {
        uint64_t at;
        std::vector<uint8_t> bytes;
    };
    static uint8_t* Header(std::vector<uint8_t>& d, uint32_t source)
    {
        d[0] = 0x45;
        d[9] = IPPROTO_ICMP;
        std::memcpy(d.data() + 12, &source, 4);
        return d.data() + 20;
    }

    BenchClock& m_clock;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Item> m_queue;
    int m_ttl = 64;
};

// The engine's results folded by a run session, as the window and the report do.
class WatchRun : public kv::ProbeEngine {
public:
    explicit WatchRun(BenchClock& clock) : m_session(nullptr, nullptr)
    {
        SetMicroClock([&clock] { return clock.NowUs(); });
        SetSocketFactory([&clock] { return std::make_unique<AnsweringSocket>(clock); });
        Settings().Probes = 3;
        Settings().Timeout = 2000;
        Settings().MaxTTL = 64;
        Watch().Interval = 1000;
    }
    ~WatchRun() override { Shutdown(); }

    int Run(int32_t rounds)
    {
        PrepareRun(kv::HostAddress(kDestination), kv::ModeWatch, m_session.BeginWatch(kDestination), rounds);
        const int result = RunWatch();
        CloseSocket();
        return result;
    }
    // A hook that runs after each delivered round (the last hop's result).
    std::function<void(int32_t round)> afterRound;
    kv::RunSession& Session() { return m_session; }

protected:
    void OnTraceResult(const kv::TraceResult* r) override
    {
        if (!r)
            return;
        m_session.OnTrace(*r, Settings().Probes);
        if (r->round >= 0 && r->hop == kHops && afterRound)
            afterRound(r->round);
    }
    void OnPingResult(const kv::PingResult*) override {}
    void OnMessage(const char*) override {}

private:
    kv::RunSession m_session;
};

double ThreadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void BM_WatchCpuPerRound(benchmark::State& state)
{
    constexpr int kRounds = 10;
    for (auto _ : state) {
        BenchClock clock;
        WatchRun run(clock);
        double cpu0 = 0, cpu1 = 0;
        std::chrono::steady_clock::time_point wall0, wall1;
        // From the end of round 0 to the end of the last: whole rounds only, the
        // trace left out.
        run.afterRound = [&](int32_t round) {
            if (round == 0) {
                cpu0 = ThreadCpuSeconds();
                wall0 = std::chrono::steady_clock::now();
            } else if (round == kRounds - 1) {
                cpu1 = ThreadCpuSeconds();
                wall1 = std::chrono::steady_clock::now();
            }
        };
        if (run.Run(kRounds) != 0) {
            state.SkipWithError("the Watch ended early");
            return;
        }
        const double wall = std::chrono::duration<double>(wall1 - wall0).count();
        const double cpu = cpu1 - cpu0;
        const int measured = kRounds - 1;
        state.counters["rounds"] = measured;
        state.counters["cpu_per_round_us"] = cpu / measured * 1e6;
        state.counters["wall_per_round_ms"] = wall / measured * 1e3;
        state.counters["cpu/wall"] = cpu / wall;
        std::printf("Watch, %d hops, 1 s rounds: CPU per round / wall per round = %.6f (%.1f us / %.1f ms; goal <= "
                    "0.005: %s)\n",
                    kHops, cpu / wall, cpu / measured * 1e6, wall / measured * 1e3,
                    cpu / wall <= 0.005 ? "met" : "NOT met");
    }
}

size_t BytesInUse()
{
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

void BM_WatchMemoryHourVsMinute(benchmark::State& state)
{
    constexpr int kRounds = 3600;
    for (auto _ : state) {
        BenchClock clock;
        clock.simulated = true;
        WatchRun run(clock);
        size_t minute = 0, hour = 0;
        run.afterRound = [&](int32_t round) {
            if (round == 59) {
                malloc_trim(0);
                minute = BytesInUse();
            } else if (round == kRounds - 1) {
                malloc_trim(0);
                hour = BytesInUse();
            }
        };
        if (run.Run(kRounds) != 0) {
            state.SkipWithError("the Watch ended early");
            return;
        }
        size_t ring = 0;
        for (const kv::HopRecord& r : run.Session().Table())
            ring += r.samples.CapacityBytes();
        const double growth = (double(hour) - double(minute)) / 1024.0;
        state.counters["minute_KB"] = double(minute) / 1024.0;
        state.counters["hour_KB"] = double(hour) / 1024.0;
        state.counters["growth_KB"] = growth;
        std::printf("Watch, %d hops: memory in use after 1 hour of rounds / after 1 minute = %.4f (%.0f KB / %.0f KB, "
                    "growth %.1f KB; goal: growth <= 1024 KB: %s); the sample rings hold %.0f KB\n",
                    kHops, double(hour) / double(minute), double(hour) / 1024.0, double(minute) / 1024.0, growth,
                    growth <= 1024.0 ? "met" : "NOT met", double(ring) / 1024.0);
    }
}

BENCHMARK(BM_WatchCpuPerRound)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WatchMemoryHourVsMinute)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
