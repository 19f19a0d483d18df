#pragma once
// The name lookup of a destination text, run on a thread of its own so that a slow or
// dead name server never holds up the thread that asked. The result comes back on the
// owner's thread, through its event loop (a wake-up descriptor watched there).
#include "common/hostaddress.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

class QObject;
class QSocketNotifier;

namespace kv {

class DestinationLookup {
public:
    // Turns a destination text into an address; called on the lookup's thread, so it
    // must not touch the owner's objects.
    using Resolve = std::function<bool(const std::string& text, HostAddress& out)>;
    // Called on the owner's thread with the result of the lookup.
    using Done = std::function<void(bool ok, const HostAddress& destination)>;

    // Results are delivered to owner's thread while owner exists; made on that thread.
    explicit DestinationLookup(QObject* owner);
    // Abandons a lookup in flight (see Abandon) and never waits for it.
    ~DestinationLookup();
    DestinationLookup(const DestinationLookup&) = delete;
    DestinationLookup& operator=(const DestinationLookup&) = delete;

    // Starts resolving text. False, and nothing started, while another lookup is in
    // flight or when no thread can be started.
    bool Start(const std::string& text, Resolve resolve, Done done);
    // True from Start until done has been called or the lookup abandoned.
    bool InFlight() const;
    // Drops the lookup in flight: done is never called for it. The resolver call
    // itself cannot be interrupted; its thread ends on its own when the call returns.
    void Abandon();

    // Lookup threads still running in this process (finished or abandoned ones
    // included until their resolver call has returned).
    static int RunningThreads();

private:
    struct Shared;
    void DeliverAnswer();

    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace kv
