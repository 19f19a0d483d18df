/*
 * Runs a resolver on a detached thread and hands its result back through the owner's event loop.
 * Start takes a new generation number; the thread stores its answer in Shared only if that number
 * is still current, then signals the wake descriptor, and the notifier has DeliverAnswer call
 * done. Thread and owner meet only in Shared, which the shared_ptr keeps alive for whichever lasts
 * longer.
 */
#include "tracer/engine/destinationlookup.h"

#include "common/platform/threadwake.h"

#include <QObject>
#include <QSocketNotifier>

#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace kv {

namespace {
std::atomic<int> g_runningThreads{0};
} // namespace

// Shared between the owner and the lookup threads; a lookup thread may outlive the
// DestinationLookup. The answer waits here, under the lock, and the wake-up tells the
// owner's thread to collect it; generation tells a current answer from an abandoned one.
struct DestinationLookup::Shared {
    struct Answer {
        uint64_t generation;
        bool ok;
        HostAddress destination;
    };

    std::mutex lock;
    bool ownerAlive = true;       // under lock
    uint64_t generation = 0;      // under lock
    std::optional<Answer> answer; // under lock
    ThreadWake wake;
    // Owner's thread only.
    bool inFlight = false;
    Done done;
};

DestinationLookup::DestinationLookup(QObject* owner) : m_shared(std::make_shared<Shared>())
{
    // Without an owner or a wake descriptor there is no notifier, and Start then refuses, since no
    // answer could be delivered.
    if (owner && m_shared->wake.Fd() >= 0) {
        m_notifier = std::make_unique<QSocketNotifier>(m_shared->wake.Fd(), QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, owner, [this] { DeliverAnswer(); });
    }
}

DestinationLookup::~DestinationLookup()
{
    Abandon();
    m_notifier.reset();
    std::lock_guard<std::mutex> g(m_shared->lock);
    m_shared->ownerAlive = false;
}

int DestinationLookup::RunningThreads() { return g_runningThreads.load(); }

bool DestinationLookup::InFlight() const { return m_shared->inFlight; }

void DestinationLookup::Abandon()
{
    {
        // The new number makes a running thread's answer stale: a thread started as 1 finds 2 and
        // stores nothing.
        std::lock_guard<std::mutex> g(m_shared->lock);
        ++m_shared->generation;
        m_shared->answer.reset();
    }
    m_shared->inFlight = false;
    m_shared->done = nullptr;
}

void DestinationLookup::DeliverAnswer()
{
    // Drained before the answer is read, so an answer stored in between still leaves its wake-up
    // pending.
    m_shared->wake.Drain();
    std::optional<Shared::Answer> answer;
    {
        std::lock_guard<std::mutex> g(m_shared->lock);
        if (m_shared->answer && m_shared->answer->generation == m_shared->generation)
            answer = m_shared->answer;
        m_shared->answer.reset();
    }
    if (!answer || !m_shared->inFlight)
        return;
    // The state is cleared before the call, so finished may itself call Start.
    m_shared->inFlight = false;
    Done finished = std::move(m_shared->done);
    m_shared->done = nullptr;
    // finished may destroy this object; nothing of it is touched afterwards.
    if (finished)
        finished(answer->ok, answer->destination);
}

bool DestinationLookup::Start(const std::string& text, Resolve resolve, Done done)
{
    if (m_shared->inFlight || !resolve || !m_notifier)
        return false;
    uint64_t generation;
    {
        std::lock_guard<std::mutex> g(m_shared->lock);
        generation = ++m_shared->generation;
        m_shared->answer.reset();
    }
    m_shared->inFlight = true;
    m_shared->done = std::move(done);
    // Counted before the thread exists, so its own decrement cannot come first; the catch below
    // takes it back when no thread started.
    ++g_runningThreads;
    try {
        std::thread([shared = m_shared, generation, text, resolve = std::move(resolve)] {
            HostAddress destination;
            const bool ok = resolve(text, destination);
            {
                // Check, store and signal happen under the lock that Abandon and the destructor
                // take, so an abandonment falls wholly before or after them.
                std::lock_guard<std::mutex> g(shared->lock);
                if (shared->ownerAlive && shared->generation == generation) {
                    shared->answer = Shared::Answer{generation, ok, destination};
                    shared->wake.Signal();
                }
            }
            --g_runningThreads;
        }).detach();
    } catch (const std::system_error&) {
        --g_runningThreads;
        m_shared->inFlight = false;
        m_shared->done = nullptr;
        return false;
    }
    return true;
}

} // namespace kv
