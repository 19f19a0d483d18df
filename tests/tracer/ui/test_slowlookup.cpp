// The destination's name lookup when the name server takes its time: the window goes
// on while "Resolving..." is shown, a second Trace or Ping waits for nothing, the run
// starts only after the lookup succeeds, and closing or destroying the window during
// the lookup neither waits for it nor lets it start anything afterwards.
#include "tests/tracer/ui/framefixture.h"
#include "tracer/engine/destinationlookup.h"
#include "tracer/app/app.h"

#include <QAction>
#include <QPushButton>
#include <QTimer>

#include <fstream>
#include <sstream>

namespace kvtest {
namespace {

using namespace kv::tracer;

// A resolver hook that blocks until the test answers. It owns its state (shared with
// the lookup thread), so a thread still blocked when a window goes touches nothing
// that has gone.
struct SlowResolver {
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool answered = false;
        uint32_t address = 0; // 0: the name does not resolve
        std::atomic<int> calls{0};
        std::atomic<int> waiting{0};
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    std::function<bool(const std::string&, kv::AddressChoice, kv::HostAddress&)> Hook() const
    {
        return [s = state](const std::string& text, kv::AddressChoice, kv::HostAddress& out) {
            ++s->calls;
            const uint32_t dotted = inet_addr(text.c_str());
            uint32_t a = dotted;
            if (dotted == INADDR_NONE) {
                std::unique_lock<std::mutex> lk(s->m);
                ++s->waiting;
                s->cv.wait_for(lk, std::chrono::seconds(30), [&] { return s->answered; });
                --s->waiting;
                a = s->address;
            }
            out = kv::HostAddress();
            if (a == 0 || a == INADDR_NONE)
                return false;
            out = kv::HostAddress(a);
            return true;
        };
    }
    void Answer(const char* dotted)
    {
        std::lock_guard<std::mutex> g(state->m);
        state->address = dotted ? inet_addr(dotted) : 0;
        state->answered = true;
        state->cv.notify_all();
    }
};

class SlowLookupTest : public FrameTest {
protected:
    void MakeSlowFrame()
    {
        MakeFrame();
        frame->resolveDestination = slow.Hook();
    }
    // Starts the lookup of name and waits until the hook is blocked in it.
    void StartLookup(const char* name, int command = ID_TRACE)
    {
        frame->SetDestination(name);
        ASSERT_TRUE(frame->Router().Execute(command));
        ASSERT_TRUE(WaitFor([this] { return slow.state->waiting.load() == 1; }));
    }
    void TearDown() override
    {
        slow.Answer(nullptr);
        FrameTest::TearDown();
    }
    bool Enabled(int id)
    {
        frame->Router().UpdateAll();
        return frame->Router().IsEnabled(id);
    }
    SlowResolver slow;
};

TEST_F(SlowLookupTest, WindowGoesOnDuringTheLookupAndTheRunStartsAfterIt)
{
    std::ofstream(m_historyPath, std::ios::binary) << "old\r\n";
    MakeSlowFrame();
    StartLookup("slow.test");
    EXPECT_EQ(Pane0(), "Resolving...");
    EXPECT_TRUE(frame->ResolvingDestination());
    EXPECT_FALSE(Running());
    EXPECT_EQ(frame->Bar()->Entries(), std::vector<std::string>{"old"}); // history waits for the answer

    // The window thread is free: a timer fires while the lookup is blocked.
    bool fired = false;
    QTimer::singleShot(0, frame.get(), [&] { fired = true; });
    EXPECT_TRUE(WaitFor([&] { return fired; }));

    // Trace, Ping and Option wait; Stop has no run to stop.
    for (int id : {ID_TRACE, ID_PING, ID_OPTION, ID_STOP})
        EXPECT_FALSE(Enabled(id)) << id;
    EXPECT_FALSE(frame->Bar()->Button(ID_TRACE)->isEnabled());

    // Second requests by every way in start neither a lookup nor a run.
    QTest::keyClick(Edit(), Qt::Key_Return);
    EXPECT_FALSE(frame->Router().Execute(ID_PING));
    kv::ProcessCommandLine(*frame, "-p slow.test");
    Pump();
    EXPECT_EQ(slow.state->calls.load(), 1);
    EXPECT_EQ(Pane0(), "Resolving...");

    // What the user types meanwhile stays in the box; the resolved text enters the
    // history, and the run is the first request's.
    frame->SetDestination("typed.meanwhile");
    slow.Answer("10.0.0.7");
    ASSERT_TRUE(WaitFor([this] { return Running(); }));
    EXPECT_EQ(Pane0(), "Destination: 10.0.0.7");
    EXPECT_EQ(Pane1(), "TRACE");
    EXPECT_FALSE(frame->ResolvingDestination());
    EXPECT_EQ(frame->Bar()->Entries(), (std::vector<std::string>{"slow.test", "old"}));
    EXPECT_EQ(BoxText(), "typed.meanwhile");
    EXPECT_EQ(slow.state->calls.load(), 1);
    EXPECT_TRUE(Enabled(ID_STOP));
    EXPECT_FALSE(Enabled(ID_TRACE));
    StopBlockedRun();
}

TEST_F(SlowLookupTest, FailedLookupShowsTheTextAndStartsNothing)
{
    MakeSlowFrame();
    StartLookup("dead.test", ID_PING);
    slow.Answer(nullptr);
    ASSERT_TRUE(WaitFor([this] { return !frame->ResolvingDestination(); }));
    EXPECT_EQ(Pane0(), "Cannot resolve: dead.test");
    EXPECT_EQ(Pane1(), "");
    EXPECT_FALSE(Running());
    EXPECT_TRUE(frame->Bar()->Entries().empty());
    EXPECT_TRUE(Enabled(ID_PING));
    EXPECT_TRUE(Enabled(ID_TRACE));

    // Dotted addresses never wait for a lookup thread: the run is there at once.
    frame->SetDestination("10.0.0.8");
    ASSERT_TRUE(frame->Router().Execute(ID_PING));
    EXPECT_EQ(Pane0(), "Destination: 10.0.0.8");
    EXPECT_FALSE(frame->ResolvingDestination());
    EXPECT_EQ(frame->Bar()->Entries(), std::vector<std::string>{"10.0.0.8"});
    ASSERT_TRUE(WaitFor([this] { return Running(); }));
    StopBlockedRun();
}

TEST_F(SlowLookupTest, ClosingOrDestroyingTheWindowDuringALookup)
{
    std::ofstream(m_historyPath, std::ios::binary) << "old\r\n";
    MakeSlowFrame();
    StartLookup("slow.test");
    // The close sequence runs at once and saves the history without the name.
    EXPECT_TRUE(frame->close());
    EXPECT_EQ(ReadFile(m_historyPath), "old\r\n");
    // The answer that comes later starts nothing in the closed window.
    slow.Answer("10.0.0.7");
    ASSERT_TRUE(WaitFor([] { return kv::DestinationLookup::RunningThreads() == 0; }));
    Pump();
    EXPECT_FALSE(Running());
    EXPECT_EQ(Pane1(), "");
    EXPECT_EQ(Pane0(), "Resolving...");
    frame.reset();

    // A window destroyed while its lookup is blocked goes at once; the answer that
    // arrives afterwards finds no window to post to.
    slow = SlowResolver{};
    MakeSlowFrame();
    StartLookup("slow.test");
    frame.reset();
    EXPECT_EQ(kv::DestinationLookup::RunningThreads(), 1);
    slow.Answer("10.0.0.7");
    ASSERT_TRUE(WaitFor([] { return kv::DestinationLookup::RunningThreads() == 0; }));
    Pump();
}

} // namespace
} // namespace kvtest
