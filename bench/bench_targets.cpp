// What a Watch of many targets costs: 100 targets of 10 hops, each its own session and
// worker (MultiWatch, as hoplark --report -w --targets and --exporter run them), the
// probes answered by an in-memory socket so only our own work is measured:
//  - CPU seconds per wall second over 10 one-second rounds on the real clock; the goal
//    is <= 0.01;
//  - one scrape of their /metrics through the metrics endpoint on 127.0.0.1 (a client
//    thread's GET, answered on the event loop), and the rendering alone; the goal is
//    <= 10 ms;
//  - memory in use after an hour of one-second rounds against after a minute, on
//    simulated clocks held at a gate so that every target stands at the same round;
//    the goal is a growth within 2 MB.
//
// build/bin/bench_targets
#include "common/web/metricsserver.h"
#include "tracer/engine/icmpsocket.h"
#include "tracer/engine/multiwatch.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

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

constexpr int kTargets = 100;
constexpr int kHops = 10;
const uint32_t kDestination = inet_addr("198.18.9.9");

// A clock of one target: the real monotonic one, or a simulated one that a wait with
// nothing due moves on, never past the gate's limit (it waits there until raised).
struct Gate {
    std::mutex lock;
    std::condition_variable raised;
    uint64_t limitUs = 0;
    void Raise(uint64_t us)
    {
        std::lock_guard<std::mutex> g(lock);
        limitUs = us;
        raised.notify_all();
    }
};

struct BenchClock {
    explicit BenchClock(Gate* gate) : gate(gate) {}
    Gate* gate; // null: the real clock
    std::atomic<uint64_t> simUs{1000000};
    uint64_t NowUs() const
    {
        if (gate)
            return simUs.load();
        return uint64_t(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    }
    void MoveTo(uint64_t us)
    {
        std::unique_lock<std::mutex> g(gate->lock);
        gate->raised.wait(g, [&] { return us <= gate->limitUs; });
        if (us > simUs)
            simUs = us;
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
        if (m_clock.gate) {
            const bool due = !m_queue.empty() && m_queue.front().at <= until;
            const uint64_t to = due ? m_queue.front().at : until;
            lk.unlock();
            m_clock.MoveTo(to);
            return due;
        }
        const uint64_t due = m_queue.empty() ? until : std::min(until, m_queue.front().at);
        const uint64_t now = m_clock.NowUs();
        if (due > now)
            m_wake.wait_for(lk, std::chrono::microseconds(due - now));
        return !m_queue.empty() && m_queue.front().at <= m_clock.NowUs();
    }

    // On the real clock a Stop wakes the wait as it wakes a real socket's: the wake
    // descriptor is polled until the next answer is due.
    bool WaitReadableOrWake(uint32_t ms, int wakeFd) override
    {
        if (m_clock.gate || wakeFd < 0)
            return WaitReadable(ms);
        const uint64_t now = m_clock.NowUs();
        uint64_t due = now + uint64_t(ms) * 1000u;
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (!m_queue.empty())
                due = std::min(due, m_queue.front().at);
        }
        pollfd p{wakeFd, POLLIN, 0};
        if (due > now)
            ::poll(&p, 1, int((due - now + 999u) / 1000u));
        std::lock_guard<std::mutex> g(m_lock);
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

// The watch of kTargets targets, each with its own clock (on the gate, or real).
struct Targets {
    explicit Targets(Gate* gate, int32_t rounds)
        : watch(
              nullptr,
              [this, gate](kv::TracerSession& run, const kv::TargetSpec&) {
                  clocks.push_back(std::make_unique<BenchClock>(gate));
                  BenchClock* clock = clocks.back().get();
                  kv::ProbeEngine& e = run.Engine();
                  e.SetMicroClock([clock] { return clock->NowUs(); });
                  e.Settings().Probes = 1;
                  e.Settings().Timeout = 2000;
                  e.Settings().MaxTTL = 30;
                  e.Watch().Interval = 1000;
                  run.SetSocketFactory([clock] { return std::make_unique<AnsweringSocket>(*clock); });
              },
              rounds)
    {
        std::vector<kv::TargetSpec> list;
        for (int i = 0; i < kTargets; ++i) {
            kv::TargetSpec t;
            t.destination = "198.18.9.9";
            t.name = "target-" + std::to_string(i);
            list.push_back(t);
        }
        std::vector<std::string> problems;
        watch.Apply(list, problems);
    }
    ~Targets()
    {
        watch.StopAll();
        while (!watch.AllEnded())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    int32_t LeastRounds() const
    {
        int32_t least = INT32_MAX;
        for (const auto& t : watch.Targets())
            least = std::min(least, t->Session().Session().RoundsSeen());
        return least;
    }
    // Folds the posted results in until every target has seen rounds rounds.
    void PumpUntilRounds(int32_t rounds)
    {
        // As the program's loop: asleep until the workers post.
        while (LeastRounds() < rounds)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents();
    }

    std::vector<std::unique_ptr<BenchClock>> clocks; // outlive the sessions
    kv::MultiWatch watch;
};

double ProcessCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_TargetsCpuPerWallSecond(benchmark::State& state)
{
    constexpr int kRounds = 10;
    for (auto _ : state) {
        Targets targets(nullptr, 0);
        targets.PumpUntilRounds(1);
        const double cpu0 = ProcessCpuSeconds();
        const auto wall0 = std::chrono::steady_clock::now();
        targets.PumpUntilRounds(1 + kRounds);
        const double cpu = ProcessCpuSeconds() - cpu0;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        state.counters["cpu/wall"] = cpu / wall;
        std::printf("Watch of %d targets x %d hops, 1 s rounds: CPU seconds per wall second = %.4f (%.3f s over %.1f "
                    "s; goal <= 0.01: %s)\n",
                    kTargets, kHops, cpu / wall, cpu, wall, cpu / wall <= 0.01 ? "met" : "NOT met");
    }
}

// One GET of /metrics over TCP, in milliseconds; the body's length into bytes.
double Scrape(uint16_t port, size_t& bytes)
{
    const auto t0 = std::chrono::steady_clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    const char request[] = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    [[maybe_unused]] const ssize_t w = ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
    char buffer[65536];
    bytes = 0;
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        bytes += size_t(n);
    ::close(fd);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_TargetsScrape(benchmark::State& state)
{
    for (auto _ : state) {
        Gate gate;
        gate.Raise(uint64_t(60) * 1000000u);
        Targets targets(&gate, 0);
        targets.PumpUntilRounds(50);
        kv::MetricsServer server([&](std::string& out, kv::MetricsFormat f) { targets.watch.WriteMetrics(out, f); },
                                 "hoplark");
        std::string why;
        if (!server.Listen("127.0.0.1:0", why) || !server.Start(why)) {
            state.SkipWithError(why.c_str());
            return;
        }
        const uint16_t port = uint16_t(std::stoi(server.Address().substr(server.Address().rfind(':') + 1)));
        std::vector<double> times;
        size_t bytes = 0;
        for (int i = 0; i < 11; ++i) {
            std::atomic<bool> done{false};
            double ms = 0;
            std::thread client([&] {
                ms = Scrape(port, bytes);
                done = true;
            });
            while (!done)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5); // the endpoint answers here
            client.join();
            times.push_back(ms);
        }
        std::sort(times.begin(), times.end());
        std::string text;
        const auto r0 = std::chrono::steady_clock::now();
        targets.watch.WriteMetrics(text, kv::MetricsFormat::Prometheus);
        const double render = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - r0).count();
        size_t series = 0;
        for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at)
            series += at + 1 < text.size() && text[at + 1] != '#';
        state.counters["scrape_ms"] = times[times.size() / 2];
        state.counters["render_ms"] = render;
        std::printf("%d targets x %d hops: one scrape of /metrics = %.2f ms (median of 11; %zu bytes, %zu series; "
                    "rendering alone %.2f ms; goal <= 10 ms: %s)\n",
                    kTargets, kHops, times[times.size() / 2], bytes, series, render,
                    times[times.size() / 2] <= 10 ? "met" : "NOT met");
        gate.Raise(UINT64_MAX);
    }
}

size_t BytesInUse()
{
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

void BM_TargetsMemoryHourVsMinute(benchmark::State& state)
{
    constexpr int kRounds = 3600;
    for (auto _ : state) {
        Gate gate;
        Targets targets(&gate, kRounds);
        // The gate moves on 10 s at a time once every target's rounds to it are in,
        // so the workers never run far ahead of the thread that folds their results
        // (on the real clock they post one round a second): every target at its
        // 60th round, then at its 3600th.
        auto runTo = [&](int32_t from, int32_t rounds) {
            for (int32_t at = from + 10; at < rounds + 10; at += 10) {
                gate.Raise(uint64_t(std::min(at, rounds) + 2) * 1000000u);
                targets.PumpUntilRounds(std::min(at, rounds));
            }
        };
        runTo(0, 60);
        malloc_trim(0);
        const size_t minute = BytesInUse();
        runTo(60, kRounds);
        malloc_trim(0);
        const size_t hour = BytesInUse();
        const double growth = (double(hour) - double(minute)) / 1024.0;
        state.counters["minute_KB"] = double(minute) / 1024.0;
        state.counters["hour_KB"] = double(hour) / 1024.0;
        state.counters["growth_KB"] = growth;
        std::printf("%d targets x %d hops: memory in use after 1 hour of rounds - after 1 minute = %.1f KB (%.0f KB / "
                    "%.0f KB; goal: growth <= 2048 KB: %s)\n",
                    kTargets, kHops, growth, double(hour) / 1024.0, double(minute) / 1024.0,
                    growth <= 2048.0 ? "met" : "NOT met");
    }
}

BENCHMARK(BM_TargetsCpuPerWallSecond)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TargetsScrape)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TargetsMemoryHourVsMinute)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
