#include "common/hostlookup.h"

#include "common/hostsfile.h"
#include "common/platform/threadwake.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QThread>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kv {

bool IsValidHostName(const std::string& name)
{
    if (name.empty() || name.size() > 253)
        return false;
    size_t labelStart = 0;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '.') {
            if (i == labelStart || name[labelStart] == '-')
                return false;
            labelStart = i + 1;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

namespace {

// Lookups that have been started and whose answer has not been handed over yet.
// Workers read only the address; guard catches a context that went without
// cancelling. The handler is called, copied and destroyed on the service's thread only.
struct Lookup {
    QPointer<QObject> guard;
    HostAddress address;
    HostAnswerHandler onAnswer;
};

struct Finished {
    uintptr_t handle;
    int error;
    std::string name;
};

// What the workers and the service's thread share; it outlives the service object
// when a worker is still inside getnameinfo at shutdown. Finished lookups are handed
// back under the lock and announced on a wake-up descriptor that the service's thread
// watches, so no Qt object crosses threads.
struct State {
    std::mutex lock;
    std::condition_variable work;
    std::condition_variable workerGone;
    std::condition_variable finishedMore;       // for tests waiting on finished
    std::deque<uintptr_t> queue;                // started, not yet picked up
    std::unordered_map<uintptr_t, Lookup> live; // removed by Cancel or by delivery
    std::deque<Finished> finished;              // waiting for the service's thread
    uintptr_t lastHandle = 0;
    size_t workers = 0;
    size_t idleWorkers = 0;
    bool stopping = false;
    ThreadWake wake;
};

// A new non-zero handle; the state's lock is held.
uintptr_t NextHandle(State& s)
{
    uintptr_t handle = ++s.lastHandle;
    if (handle == 0)
        handle = ++s.lastHandle;
    return handle;
}

constexpr char kWorkerName[] = "kv-hostlookup"; // seen in ps and /proc/PID/task/*/comm

// A v4-mapped address is the IPv4 address it carries: the C library would ask for
// the mapped form's ip6.arpa name, which no one publishes.
HostAddress LookedUpAs(const HostAddress& asked)
{
    if (!asked.IsV6() || !IsV4Mapped(asked.bytes))
        return asked;
    uint32_t v4 = 0;
    std::memcpy(&v4, asked.bytes.data() + 12, 4);
    return HostAddress(v4);
}

// The error code of a name found: 0, or kLookupBadName (the name is then cleared).
int CheckedName(std::string& name)
{
    if (IsValidHostName(name))
        return 0;
    name.clear();
    return kLookupBadName;
}

// The error code of one finished lookup: 0, -EAI_xxx, or kLookupBadName.
int Resolve(const HostAddress& asked, std::string& name)
{
    sockaddr_in6 to{};
    const socklen_t length = ToSocketAddress(LookedUpAs(asked), to);
    char host[NI_MAXHOST] = {};
    const int rc =
        getnameinfo(reinterpret_cast<const sockaddr*>(&to), length, host, sizeof host, nullptr, 0, NI_NAMEREQD);
    if (rc != 0) {
        // glibc's EAI_ codes are negative; keep the answer's code positive and
        // within 16 bits whatever the C library gives: the log prints it as "(code=N)".
        const int code = rc < 0 ? -rc : rc;
        return code > 0 && code <= 0xFFFF ? code : -EAI_FAIL;
    }
    name.assign(host);
    return CheckedName(name);
}

// Runs on the service's thread: hands the answer to its handler, unless the lookup
// was cancelled or its context destroyed in the meantime.
void Deliver(State& state, Finished& done)
{
    Lookup lookup;
    {
        std::lock_guard<std::mutex> g(state.lock);
        auto it = state.live.find(done.handle);
        if (it == state.live.end())
            return;
        lookup = std::move(it->second);
        state.live.erase(it);
    }
    if (!lookup.guard || !lookup.onAnswer)
        return;
    HostAnswer answer;
    answer.address = lookup.address;
    answer.name = std::move(done.name);
    answer.error = done.error;
    lookup.onAnswer(answer);
}

void WorkerLoop(std::shared_ptr<State> state)
{
    pthread_setname_np(pthread_self(), kWorkerName);
    std::unique_lock<std::mutex> lk(state->lock);
    for (;;) {
        ++state->idleWorkers;
        state->work.wait(lk, [&] { return state->stopping || !state->queue.empty(); });
        --state->idleWorkers;
        if (state->stopping)
            break;
        const uintptr_t handle = state->queue.front();
        state->queue.pop_front();
        auto it = state->live.find(handle);
        if (it == state->live.end())
            continue; // cancelled before it began
        const HostAddress address = it->second.address;
        lk.unlock();

        std::string name;
        const int error = Resolve(address, name);

        lk.lock();
        if (state->stopping)
            break;
        auto live = state->live.find(handle);
        if (live == state->live.end())
            continue;
        state->finished.push_back({handle, error, std::move(name)});
        state->wake.Signal();
        state->finishedMore.notify_all();
    }
    --state->workers;
    state->workerGone.notify_all();
}

} // namespace

struct AsyncHostLookup::Impl {
    std::shared_ptr<State> state = std::make_shared<State>();
    std::unique_ptr<QSocketNotifier> notifier;
    size_t maxWorkers = AsyncHostLookup::kDefaultWorkers;
    int shutdownWait = 500;
    HostsFile hosts; // read on the service's thread only

    explicit Impl(std::string hostsFile) : hosts(std::move(hostsFile)) {}

    // The hosts file's name for the address, looked up as the C library would.
    bool HostsName(const HostAddress& asked, std::string& name) { return hosts.NameOf(LookedUpAs(asked), name); }

    // On the service's thread, when workers have announced finished lookups.
    // A handler may destroy the service; nothing of Impl is used after one runs.
    void DeliverFinished()
    {
        state->wake.Drain();
        // Keep a reference: a completion handler may destroy the service.
        std::shared_ptr<State> keep = state;
        for (;;) {
            Finished done;
            {
                std::lock_guard<std::mutex> g(keep->lock);
                if (keep->finished.empty() || keep->stopping)
                    return;
                done = std::move(keep->finished.front());
                keep->finished.pop_front();
            }
            Deliver(*keep, done);
        }
    }
};

AsyncHostLookup::AsyncHostLookup(size_t workers, int shutdownWait, std::string hostsFile)
    : m_impl(new Impl(std::move(hostsFile)))
{
    m_impl->maxWorkers = workers < 1 ? 1 : workers;
    m_impl->shutdownWait = shutdownWait < 0 ? 0 : shutdownWait;
    if (m_impl->state->wake.Fd() >= 0) {
        m_impl->notifier = std::make_unique<QSocketNotifier>(m_impl->state->wake.Fd(), QSocketNotifier::Read);
        Impl* impl = m_impl;
        QObject::connect(m_impl->notifier.get(), &QSocketNotifier::activated, [impl] { impl->DeliverFinished(); });
    }
}

AsyncHostLookup::~AsyncHostLookup()
{
    std::shared_ptr<State> state = m_impl->state;
    {
        std::unique_lock<std::mutex> lk(state->lock);
        state->stopping = true;
        state->live.clear();
        state->queue.clear();
        state->work.notify_all();
        // A lookup of an unreachable name server can take many seconds; the window
        // must not hang on close for it. Workers still inside getnameinfo after this
        // wait finish on their own (they hold the shared state) and deliver nothing.
        state->workerGone.wait_for(lk, std::chrono::milliseconds(m_impl->shutdownWait),
                                   [&] { return state->workers == 0; });
    }
    delete m_impl;
}

uintptr_t AsyncHostLookup::Start(QObject* context, const HostAddress& address, HostAnswerHandler onAnswer)
{
    if (!context || !onAnswer)
        return 0;
    State& s = *m_impl->state;
    if (!m_impl->notifier || context->thread() != m_impl->notifier->thread())
        return 0; // no way to hand answers back
    std::string hostsName;
    const bool fromHosts = m_impl->HostsName(address, hostsName);
    std::lock_guard<std::mutex> g(s.lock);
    if (s.stopping)
        return 0;
    if (fromHosts) {
        // Answered now, and handed over from the event loop like any other answer.
        const uintptr_t handle = NextHandle(s);
        s.live[handle] = Lookup{context, address, std::move(onAnswer)};
        const int error = CheckedName(hostsName);
        s.finished.push_back({handle, error, std::move(hostsName)});
        s.wake.Signal();
        s.finishedMore.notify_all();
        return handle;
    }
    if (s.idleWorkers <= s.queue.size() && s.workers < m_impl->maxWorkers) {
        try {
            std::thread(WorkerLoop, m_impl->state).detach();
            ++s.workers;
        } catch (const std::system_error&) {
            if (s.workers == 0)
                return 0; // no thread can run the lookup
        }
    }
    const uintptr_t handle = NextHandle(s);
    s.live[handle] = Lookup{context, address, std::move(onAnswer)};
    s.queue.push_back(handle);
    s.work.notify_one();
    return handle;
}

bool AsyncHostLookup::WaitForFinished(size_t count, int milliseconds) const
{
    State& s = *m_impl->state;
    std::unique_lock<std::mutex> lk(s.lock);
    return s.finishedMore.wait_for(lk, std::chrono::milliseconds(milliseconds),
                                   [&] { return s.finished.size() >= count; });
}

bool AsyncHostLookup::AnswersAtOnce(const HostAddress& address)
{
    std::string name;
    return m_impl->HostsName(address, name);
}

void AsyncHostLookup::Cancel(uintptr_t handle)
{
    State& s = *m_impl->state;
    std::lock_guard<std::mutex> g(s.lock);
    s.live.erase(handle);
}

} // namespace kv
