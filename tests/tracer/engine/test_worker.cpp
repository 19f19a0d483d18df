#include "tests/support/waits.h"
#include "tests/support/icmpfake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>

namespace kvtest {
namespace {

const uint32_t kDest = Ip("198.18.9.9");
const uint32_t kR1 = Ip("198.18.1.1");

// A route of one router before the destination.
ScriptedSocket::Responder OneRouter()
{
    return [](ScriptedSocket& s, const Sent& p) {
        if (p.ttl == 1)
            s.At(7, IcmpError(11, kR1, p.identifier, p.sequence));
        else
            s.At(5, EchoReply(kDest, p.identifier, p.sendTime));
    };
}

struct WorkerFixture {
    SimClock clock;
    RecordingEngine engine;
    std::mutex m;
    std::condition_variable cv;
    int ends = 0;

    // Every wait of the run passes gate: a closed gate holds the run in progress.
    std::shared_ptr<WaitGate> gate = std::make_shared<WaitGate>(true);

    explicit WorkerFixture(ScriptedSocket::Responder respond = OneRouter())
    {
        engine.UseScript(clock, [this, respond] {
            auto s = std::make_unique<ScriptedSocket>(clock, respond);
            s->waitGate = gate;
            return s;
        });
        engine.Settings().Probes = 2;
        engine.Settings().Timeout = 500;
        auto ended = [this](bool end) {
            if (end) {
                std::lock_guard<std::mutex> g(m);
                ++ends;
                cv.notify_all();
            }
        };
        engine.onTrace = [ended](const kv::TraceResult* r) { ended(r == nullptr); };
        engine.onPing = [ended](const kv::PingResult* r) { ended(r == nullptr); };
        EXPECT_TRUE(engine.StartWorker());
    }
    // The worker ends before the members its callbacks use, also after a failed check.
    ~WorkerFixture()
    {
        gate->Open();
        engine.Shutdown();
    }
    bool WaitEnds(int n)
    {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::seconds(20), [&] { return ends >= n; });
    }
    bool WaitState(kv::RunState s)
    {
        return kvtest::WaitUntil([&] { return engine.State() == s; }, 20000);
    }
    size_t MessageCount()
    {
        std::lock_guard<std::mutex> g(engine.lock);
        return engine.messages.size();
    }
};

TEST(Worker, RunsTraceAndPingAndRefusesAStartWhileRunning)
{
    WorkerFixture f;
    EXPECT_EQ(f.engine.State(), kv::Idle);
    f.gate->Close(); // the run stays in its first wait until the refusal has been tried
    ASSERT_TRUE(f.engine.StartTrace(Destination("198.18.9.9")));
    ASSERT_TRUE(f.WaitState(kv::Running));
    EXPECT_FALSE(f.engine.StartPing(Destination("198.18.9.9"))) << "refused while running";
    f.gate->Open();
    ASSERT_TRUE(f.WaitEnds(1));
    ASSERT_TRUE(f.WaitState(kv::Idle));
    {
        std::lock_guard<std::mutex> g(f.engine.lock);
        EXPECT_EQ(f.engine.TraceResults().size(), 4u);
        EXPECT_TRUE(f.engine.pings.empty()) << "the refused ping never ran";
    }
    ASSERT_TRUE(f.engine.StartPing(Destination("198.18.9.9")));
    ASSERT_TRUE(f.WaitEnds(2));
    ScriptedSocket* last = f.engine.owned.back().get();
    EXPECT_TRUE(kvtest::WaitUntil([&] { return last->closed.load(); })) << "the worker closes the socket after the run";
    std::lock_guard<std::mutex> g(f.engine.lock);
    EXPECT_EQ(f.engine.pings.size(), 3u);
    EXPECT_TRUE(f.engine.PingEnded());
}

TEST(Worker, AStartAskedForOnTheEndMarkerIsNeitherRefusedNorLost)
{
    WorkerFixture f;
    std::atomic<int> accepted{0};
    // The owner starts the next run the moment it learns that one has ended, here
    // on the worker's own call; ten runs follow one another.
    f.engine.onTrace = [&](const kv::TraceResult* r) {
        if (r)
            return;
        {
            std::lock_guard<std::mutex> g(f.m);
            ++f.ends;
            f.cv.notify_all();
        }
        if (accepted < 9 && f.engine.StartTrace(Destination("198.18.9.9")))
            ++accepted;
    };
    ASSERT_TRUE(f.engine.StartTrace(Destination("198.18.9.9")));
    ASSERT_TRUE(f.WaitEnds(10));
    EXPECT_EQ(accepted.load(), 9);
    ASSERT_TRUE(f.WaitState(kv::Idle));
}

TEST(Worker, StopEndsTheRunAndTheNextRunStartsNormally)
{
    WorkerFixture f;
    f.engine.Settings().Probes = 50;
    std::atomic<bool> firstResult{false};
    bool held = false; // worker thread only
    f.engine.onTrace = [&](const kv::TraceResult* r) {
        if (r) {
            if (!held) {
                held = true;
                f.gate->Close(); // the first run waits until the stop has been asked for
            }
            firstResult = true;
        } else {
            std::lock_guard<std::mutex> g(f.m);
            ++f.ends;
            f.cv.notify_all();
        }
    };
    // A stop asked for while idle does not touch the next run.
    f.engine.RequestStop();
    ASSERT_TRUE(f.engine.StartTrace(Destination("198.18.9.9")));
    ASSERT_TRUE(kvtest::WaitUntil([&] { return firstResult.load(); }, 20000));
    f.engine.RequestStop();
    f.gate->Open();
    ASSERT_TRUE(f.WaitState(kv::Aborted));
    {
        std::lock_guard<std::mutex> g(f.engine.lock);
        ASSERT_FALSE(f.engine.messages.empty());
        EXPECT_EQ(f.engine.messages.back(), "Stopped");
        EXPECT_FALSE(f.engine.TraceEnded()) << "a stopped run delivers no end marker";
        EXPECT_LT(f.engine.TraceResults().size(), 100u);
        f.engine.traces.clear();
    }
    f.engine.Settings().Probes = 2;
    ASSERT_TRUE(f.engine.StartTrace(Destination("198.18.9.9")));
    ASSERT_TRUE(f.WaitEnds(1));
    ASSERT_TRUE(f.WaitState(kv::Idle));
    std::lock_guard<std::mutex> g(f.engine.lock);
    EXPECT_EQ(f.engine.TraceResults().size(), 4u);
}

TEST(Worker, ShutdownEndsARunningProbeAndAnIdleWorker)
{
    {
        WorkerFixture f([](ScriptedSocket&, const Sent&) {}); // silent: every probe waits out its time
        f.engine.Settings().Probes = 100;
        f.engine.Settings().MaxTTL = 128; // 12 700 probes: far more than a stop takes to be seen
        f.gate->Close();
        ASSERT_TRUE(f.engine.StartTrace(Destination("198.18.9.9")));
        ASSERT_TRUE(f.WaitState(kv::Running)); // and held in its first wait
        // Shutdown on a thread of its own; the run goes on one wait at a time meanwhile,
        // so it can only end by the stop that Shutdown asks for.
        std::atomic<bool> returned{false};
        std::thread shutdown([&] {
            f.engine.Shutdown();
            returned = true;
            f.gate->Wake();
        });
        while (!returned)
            f.gate->OfferOnePass([&] { return returned.load(); });
        shutdown.join();
        EXPECT_EQ(f.engine.State(), kv::Aborted);
        EXPECT_FALSE(f.engine.TraceEnded()) << "the run was stopped, it did not complete";
        std::lock_guard<std::mutex> g(f.engine.lock);
        EXPECT_EQ(f.engine.messages.back(), "Stopped");
    }
    {
        WorkerFixture f;
        f.engine.Shutdown();
        f.engine.Shutdown(); // a second call is harmless
        EXPECT_EQ(f.engine.State(), kv::Idle);
    }
}

TEST(Worker, ErrorRunsLeaveTheStateAborted)
{
    WorkerFixture f;
    f.engine.UseScript(f.clock, [&f] {
        auto s = std::make_unique<ScriptedSocket>(f.clock);
        s->openError = EACCES;
        return s;
    });
    ASSERT_TRUE(f.engine.StartPing(Destination("198.18.9.9")));
    ASSERT_TRUE(f.WaitState(kv::Aborted));
    EXPECT_TRUE(kvtest::WaitUntil([&] { return f.MessageCount() != 0; }));
    std::lock_guard<std::mutex> g(f.engine.lock);
    EXPECT_EQ(f.engine.messages, std::vector<std::string>{"WSASocket() failed: 13\n"});
}

// A Watch on the worker: rounds go on until the window's Stop, which ends it with
// "Stopped" between rounds, and the next run starts as usual.
TEST(Worker, AWatchRunsRoundsUntilStopAndTheNextRunStartsNormally)
{
    WorkerFixture f([](ScriptedSocket& s, const Sent& p) {
        if (p.ttl == 1)
            s.At(7, IcmpError(11, kR1, p.identifier, p.sequence));
        else
            s.At(5, EchoReply(kDest, p.identifier, p.sendTime, p.sequence));
    });
    std::atomic<int> rounds{0};
    f.engine.onTrace = [&](const kv::TraceResult* r) {
        if (r && r->round >= 0 && r->hop == 2)
            rounds = r->round + 1;
        if (!r) {
            std::lock_guard<std::mutex> g(f.m);
            ++f.ends;
            f.cv.notify_all();
        }
    };
    ASSERT_TRUE(f.engine.StartWatch(Destination("198.18.9.9"), 5));
    ASSERT_TRUE(kvtest::WaitUntil([&] { return rounds.load() >= 3; }, 20000));
    EXPECT_FALSE(f.engine.StartTrace(Destination("198.18.9.9"))) << "refused while watching";
    f.engine.RequestStop();
    ASSERT_TRUE(f.WaitState(kv::Aborted));
    // The state turns before the run's last word is said.
    ASSERT_TRUE(kvtest::WaitUntil([&] { return f.MessageCount() > 0; }, 20000));
    {
        std::lock_guard<std::mutex> g(f.engine.lock);
        EXPECT_EQ(f.engine.messages.back(), "Stopped");
        EXPECT_FALSE(f.engine.TraceEnded()) << "a stopped Watch has no end marker";
        // Every round whole and in order: hop 1 then hop 2, round after round.
        int next[3] = {0, 0, 0};
        for (const kv::TraceResult& r : f.engine.TraceResults()) {
            EXPECT_EQ(r.run, 5u);
            if (r.round < 0)
                continue;
            ASSERT_TRUE(r.hop == 1 || r.hop == 2) << r.hop;
            EXPECT_EQ(r.round, next[r.hop]++) << "hop " << r.hop;
            EXPECT_EQ(r.address, r.hop == 1 ? kR1 : kDest);
            EXPECT_EQ(r.timeUs, r.hop == 1 ? 7000 : 5000);
        }
        EXPECT_GE(next[2], 3);
        EXPECT_EQ(next[1], next[2]);
    }
    ASSERT_TRUE(f.engine.StartTrace(Destination("198.18.9.9"), 6));
    ASSERT_TRUE(f.WaitEnds(1));
    ASSERT_TRUE(f.WaitState(kv::Idle));
}

} // namespace
} // namespace kvtest
