// Stop signals reach the event loop: kept until a notifier's loop runs, signals that
// come together handled once, and the two ways interrupted calls go.
#include "common/platform/stopsignals.h"
#include "tests/support/testmain.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <csignal>

using namespace kv;

namespace {

// Runs the event loop until the notifier's handler ran or 30 s passed.
bool RunUntilHandled(int& calls, int wanted, QEventLoop& loop)
{
    if (calls >= wanted)
        return true;
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    loop.exec();
    return calls >= wanted;
}

} // namespace

TEST(StopSignals, KeptUntilTheLoopRunsAndHandledOnceForSignalsThatCameTogether)
{
    CatchStopSignals(InterruptedCalls::Return);
    EXPECT_FALSE(StopSignalSeen());
    // Before any notifier exists (a program still starting up).
    std::raise(SIGTERM);
    std::raise(SIGHUP);
    EXPECT_TRUE(StopSignalSeen());

    int calls = 0;
    QEventLoop loop;
    StopSignalNotifier notifier([&] {
        ++calls;
        loop.quit();
    });
    EXPECT_EQ(calls, 0) << "the handler runs from the event loop, not at once";
    ASSERT_TRUE(RunUntilHandled(calls, 1, loop));
    QCoreApplication::processEvents(); // both bytes were read by the first call
    EXPECT_EQ(calls, 1);

    std::raise(SIGINT);
    ASSERT_TRUE(RunUntilHandled(calls, 2, loop));
    EXPECT_EQ(calls, 2);
}

// The window lets interrupted calls start again; the modes without a window have
// them return, so that a stop is seen whatever they were waiting in.
TEST(StopSignals, InterruptedCallsRestartOrReturnAsAsked)
{
    for (InterruptedCalls calls : {InterruptedCalls::Return, InterruptedCalls::Restart, InterruptedCalls::Return}) {
        CatchStopSignals(calls);
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
            SCOPED_TRACE(strsignal(sig));
            struct sigaction now = {};
            ASSERT_EQ(::sigaction(sig, nullptr, &now), 0);
            EXPECT_NE(now.sa_handler, SIG_DFL);
            EXPECT_NE(now.sa_handler, SIG_IGN);
            EXPECT_EQ((now.sa_flags & SA_RESTART) != 0, calls == InterruptedCalls::Restart);
        }
    }
}
