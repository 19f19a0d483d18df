// What more flows cost a Watch: the CPU time of a round at 10 hops with --flows 8
// against one flow, in the same run (the goal is <= 8.5: eight times the probes,
// answers and folds, and little beside). The engine and the run session together,
// on a simulated clock with every probe answered 1 ms after its send by an in-memory
// socket, so only our own work is measured; hop 2 has two routers, taken by the
// flows as a bit of their checksum says, so the responders are kept as in a
// balanced network.
//
// build-rel/bin/bench_flows
#include "bench/ratioreporter.h"
#include "tracer/engine/icmpsocket.h"
#include "tracer/engine/probeengine.h"
#include "tracer/engine/runsession.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <vector>

namespace {

constexpr int kHops = 10;
constexpr int kRounds = 400;
const uint32_t kDestination = inet_addr("198.18.9.9");

// A simulated clock: a wait with nothing due moves it on.
struct SimClock {
    uint64_t us = 1000000;
};

class AnsweringSocket : public kv::IcmpTransport {
public:
    explicit AnsweringSocket(SimClock& clock) : m_clock(clock) {}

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
        Item item{m_clock.us + 1000, {}};
        const uint16_t sequence = kv::Load16(data + 6);
        if (m_ttl >= kHops) {
            item.bytes.assign(20 + 32, 0);
            uint8_t* m = Header(item.bytes, kDestination);
            m[0] = kv::icmp::kEchoReply;
            kv::Store16(m + 4, Identifier());
            kv::Store16(m + 6, sequence);
            std::memcpy(m + 8, data + 8, 4);
        } else {
            // Hop 2 balances by a bit of the checksum, as a router hashing the header.
            const uint32_t path = m_ttl == 2 && (kv::Load16(data + 2) & 0x1000) ? 2u : 1u;
            const uint32_t router = htonl((10u << 24) | (uint32_t(m_ttl) << 8) | path);
            item.bytes.assign(20 + 36, 0);
            uint8_t* m = Header(item.bytes, router);
            m[0] = kv::icmp::kTimeExceeded;
            m[8] = 0x45;
            m[8 + 9] = IPPROTO_ICMP;
            std::memcpy(m + 8 + 16, &kDestination, 4);
            m[28] = kv::icmp::kEchoRequest;
            kv::Store16(m + 32, Identifier());
            kv::Store16(m + 34, sequence);
        }
        m_queue.push_back(std::move(item));
        return ssize_t(length);
    }

    bool WaitReadable(uint32_t ms) override
    {
        const uint64_t until = m_clock.us + uint64_t(ms) * 1000u;
        if (!m_queue.empty() && m_queue.front().at <= until) {
            m_clock.us = std::max(m_clock.us, m_queue.front().at);
            return true;
        }
        m_clock.us = until;
        return false;
    }

    ssize_t Receive(uint8_t* buffer, size_t capacity, int& error) override
    {
        if (m_queue.empty() || m_queue.front().at > m_clock.us) {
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

    SimClock& m_clock;
    std::deque<Item> m_queue;
    int m_ttl = 64;
};

double ThreadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The engine's results folded by a run session, as the window and the report do;
// the CPU time from the end of round 0 to the end of the last round.
class WatchRun : public kv::ProbeEngine {
public:
    explicit WatchRun(int32_t flows) : m_session(nullptr, nullptr)
    {
        SetMicroClock([this] { return m_clock.us; });
        SetSocketFactory([this] { return std::make_unique<AnsweringSocket>(m_clock); });
        Settings().Probes = 3;
        Settings().Timeout = 2000;
        Settings().MaxTTL = 32;
        Watch().Interval = 1000;
        Flows().Flows = flows;
    }
    ~WatchRun() override { Shutdown(); }

    // CPU seconds per round, or -1 when the Watch ended early.
    double Run()
    {
        PrepareRun(kv::HostAddress(kDestination), kv::ModeWatch, m_session.BeginWatch(kDestination), kRounds);
        const int result = RunWatch();
        CloseSocket();
        return result == 0 ? (m_cpuEnd - m_cpuStart) / (kRounds - 1) : -1;
    }
    size_t Responders() const
    {
        size_t n = 0;
        for (const kv::HopRecord& r : m_session.Table())
            n += r.responders.size();
        return n;
    }

protected:
    void OnTraceResult(const kv::TraceResult* r) override
    {
        if (!r)
            return;
        m_session.OnTrace(*r, kv::TraceProbesPerHop(Settings().Probes, Flows().Flows));
        if (r->round >= 0 && r->hop == kHops && r->flow == Flows().Flows - 1) {
            if (r->round == 0)
                m_cpuStart = ThreadCpuSeconds();
            else if (r->round == kRounds - 1)
                m_cpuEnd = ThreadCpuSeconds();
        }
    }
    void OnPingResult(const kv::PingResult*) override {}
    void OnMessage(const char*) override {}

private:
    SimClock m_clock;
    kv::RunSession m_session;
    double m_cpuStart = 0, m_cpuEnd = 0;
};

// The least CPU per round over the iterations: what the work costs, with the least
// of what else the machine did at the time.
void WatchRound(benchmark::State& state, int32_t flows)
{
    double best = -1;
    for (auto _ : state) {
        WatchRun run(flows);
        const double perRound = run.Run();
        if (perRound < 0) {
            state.SkipWithError("the Watch ended early");
            return;
        }
        best = best < 0 ? perRound : std::min(best, perRound);
        state.counters["responders"] = double(run.Responders());
    }
    state.counters["cpu_per_round_us"] = best * 1e6;
}

void BM_WatchRoundOneFlow(benchmark::State& state) { WatchRound(state, 1); }
void BM_WatchRoundEightFlows(benchmark::State& state) { WatchRound(state, 8); }

BENCHMARK(BM_WatchRoundOneFlow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WatchRoundEightFlows)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    kvbench::RatioReporter reporter({
        {"BM_WatchRoundEightFlows", "BM_WatchRoundOneFlow", "cpu_per_round_us", 8.5},
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
