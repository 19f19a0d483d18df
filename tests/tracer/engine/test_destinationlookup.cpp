// The destination's lookup thread: results come back on the owner's thread, one lookup
// at a time, and an abandoned or destroyed lookup never calls back, however late its
// resolver answers.
#include "tracer/engine/destinationlookup.h"
#include "tests/support/waits.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kvtest {
namespace {

// Resolver calls block until the test opens their gate; each gate belongs to one text.
struct Gates {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> open;
    std::vector<std::string> entered;
    void Open(const std::string& text)
    {
        std::lock_guard<std::mutex> g(m);
        open.push_back(text);
        cv.notify_all();
    }
    bool Entered(const std::string& text)
    {
        std::lock_guard<std::mutex> g(m);
        return std::find(entered.begin(), entered.end(), text) != entered.end();
    }
};

kv::DestinationLookup::Resolve GatedResolver(std::shared_ptr<Gates> gates)
{
    return [gates](const std::string& text, kv::HostAddress& out) {
        std::unique_lock<std::mutex> lk(gates->m);
        gates->entered.push_back(text);
        gates->cv.wait_for(lk, std::chrono::seconds(20), [&] {
            return std::find(gates->open.begin(), gates->open.end(), text) != gates->open.end();
        });
        if (text.rfind("bad", 0) == 0)
            return false;
        out = kv::HostAddress(inet_addr("10.1.2.3"));
        return true;
    };
}

struct Outcome {
    std::string text;
    bool ok;
    uint32_t address;
    std::thread::id thread;
};

class DestinationLookupTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (const char* t : {"a.test", "b.test", "bad.test", "late.test"})
            gates->Open(t);
        EXPECT_TRUE(kvtest::PumpEventsUntil([] { return kv::DestinationLookup::RunningThreads() == 0; }));
    }
    kv::DestinationLookup::Done Record(const std::string& text)
    {
        return [this, text](bool ok, const kv::HostAddress& d) {
            outcomes.push_back({text, ok, d.V4(), std::this_thread::get_id()});
        };
    }
    bool WaitEntered(const std::string& text)
    {
        return kvtest::PumpEventsUntil([&] { return gates->Entered(text); });
    }
    std::shared_ptr<Gates> gates = std::make_shared<Gates>();
    std::vector<Outcome> outcomes;
};

TEST_F(DestinationLookupTest, ResultsArriveOnTheOwnersThreadOneLookupAtATime)
{
    QObject owner;
    kv::DestinationLookup lookup(&owner);
    ASSERT_TRUE(lookup.Start("a.test", GatedResolver(gates), Record("a.test")));
    EXPECT_TRUE(lookup.InFlight());
    ASSERT_TRUE(WaitEntered("a.test"));
    // A second start while the first is in flight is refused and calls nothing.
    EXPECT_FALSE(lookup.Start("b.test", GatedResolver(gates), Record("b.test")));
    gates->Open("a.test");
    ASSERT_TRUE(kvtest::PumpEventsUntil([&] { return !lookup.InFlight(); }));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].text, "a.test");
    EXPECT_TRUE(outcomes[0].ok);
    EXPECT_EQ(outcomes[0].address, inet_addr("10.1.2.3"));
    EXPECT_EQ(outcomes[0].thread, std::this_thread::get_id());

    // A failure is delivered the same way, and the next lookup may start at once.
    ASSERT_TRUE(lookup.Start("bad.test", GatedResolver(gates), Record("bad.test")));
    gates->Open("bad.test");
    ASSERT_TRUE(kvtest::PumpEventsUntil([&] { return outcomes.size() == 2; }));
    EXPECT_FALSE(outcomes[1].ok);
    EXPECT_FALSE(lookup.InFlight());
    EXPECT_FALSE(gates->Entered("b.test"));
}

TEST_F(DestinationLookupTest, AbandonedLookupNeverCallsBack)
{
    QObject owner;
    kv::DestinationLookup lookup(&owner);
    ASSERT_TRUE(lookup.Start("late.test", GatedResolver(gates), Record("late.test")));
    ASSERT_TRUE(WaitEntered("late.test"));
    lookup.Abandon();
    EXPECT_FALSE(lookup.InFlight());
    // A new lookup may start while the abandoned one still blocks; only its result
    // comes back, also when the abandoned one answers after it.
    ASSERT_TRUE(lookup.Start("a.test", GatedResolver(gates), Record("a.test")));
    gates->Open("a.test");
    ASSERT_TRUE(kvtest::PumpEventsUntil([&] { return outcomes.size() == 1; }));
    gates->Open("late.test");
    ASSERT_TRUE(kvtest::PumpEventsUntil([] { return kv::DestinationLookup::RunningThreads() == 0; }));
    QCoreApplication::processEvents();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].text, "a.test");

    // Abandoned after its answer was already on its way: still nothing.
    ASSERT_TRUE(lookup.Start("b.test", GatedResolver(gates), Record("b.test")));
    gates->Open("b.test");
    // Without running the event loop, so the answer stays queued until after Abandon.
    ASSERT_TRUE(kvtest::WaitUntil([] { return kv::DestinationLookup::RunningThreads() == 0; }));
    lookup.Abandon();
    QCoreApplication::processEvents();
    EXPECT_EQ(outcomes.size(), 1u);
}

TEST_F(DestinationLookupTest, OwnerAndLookupDestroyedWhileTheResolverBlocks)
{
    {
        auto owner = std::make_unique<QObject>();
        auto lookup = std::make_unique<kv::DestinationLookup>(owner.get());
        ASSERT_TRUE(lookup->Start("late.test", GatedResolver(gates), Record("late.test")));
        ASSERT_TRUE(WaitEntered("late.test"));
        lookup.reset(); // returns at once: the resolver still blocks
        owner.reset();
        EXPECT_EQ(kv::DestinationLookup::RunningThreads(), 1);
    }
    gates->Open("late.test");
    ASSERT_TRUE(kvtest::PumpEventsUntil([] { return kv::DestinationLookup::RunningThreads() == 0; }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(outcomes.empty());
}

} // namespace
} // namespace kvtest
