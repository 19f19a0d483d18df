#include "tracer/engine/destinationlookup.h"

#include <QMetaObject>
#include <QObject>

#include <mutex>
#include <system_error>
#include <thread>

namespace kv {

namespace {
std::atomic<int> g_runningThreads{0};
} // namespace

// Shared between the owner and the lookup threads. owner is cleared, under the lock,
// when the DestinationLookup goes, so no thread posts to an object that is being
// destroyed; generation tells a current result from an abandoned one.
struct DestinationLookup::Shared {
    std::mutex lock;
    QObject* owner = nullptr;
    uint64_t generation = 0; // under lock
    // Owner's thread only.
    bool inFlight = false;
    Done done;
};

DestinationLookup::DestinationLookup(QObject* owner) : m_shared(std::make_shared<Shared>())
{
    m_shared->owner = owner;
}

DestinationLookup::~DestinationLookup()
{
    Abandon();
    std::lock_guard<std::mutex> g(m_shared->lock);
    m_shared->owner = nullptr;
}

int DestinationLookup::RunningThreads() { return g_runningThreads.load(); }

bool DestinationLookup::InFlight() const { return m_shared->inFlight; }

void DestinationLookup::Abandon()
{
    {
        std::lock_guard<std::mutex> g(m_shared->lock);
        ++m_shared->generation;
    }
    m_shared->inFlight = false;
    m_shared->done = nullptr;
}

bool DestinationLookup::Start(const std::string& text, Resolve resolve, Done done)
{
    if (m_shared->inFlight || !resolve)
        return false;
    uint64_t generation;
    {
        std::lock_guard<std::mutex> g(m_shared->lock);
        generation = ++m_shared->generation;
    }
    m_shared->inFlight = true;
    m_shared->done = std::move(done);
    ++g_runningThreads;
    try {
        std::thread([shared = m_shared, generation, text, resolve = std::move(resolve)] {
            sockaddr_in destination{};
            const bool ok = resolve(text, destination);
            {
                std::lock_guard<std::mutex> g(shared->lock);
                if (shared->owner && shared->generation == generation) {
                    QMetaObject::invokeMethod(
                        shared->owner,
                        [shared, generation, ok, destination] {
                            {
                                std::lock_guard<std::mutex> g2(shared->lock);
                                if (shared->generation != generation)
                                    return; // abandoned after the result was posted
                            }
                            if (!shared->inFlight)
                                return;
                            shared->inFlight = false;
                            Done finished = std::move(shared->done);
                            shared->done = nullptr;
                            if (finished)
                                finished(ok, destination);
                        },
                        Qt::QueuedConnection);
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
