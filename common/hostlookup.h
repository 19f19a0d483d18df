#pragma once
// Asynchronous reverse lookup of IPv4 and IPv6 addresses, off the window thread.
#include "common/hostaddress.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <string>

namespace kv {

// Error codes of an answer: 0 is success; a getnameinfo failure gives -EAI_xxx (a small positive number, for
// example 2 for EAI_NONAME); a name that is not a valid host name gives
// kLookupBadName, so hostile names never reach cells, the clipboard or a log.
inline constexpr int kLookupBadName = 1001;

// True for dot-separated labels of letters, digits, '-' and '_', none empty, none
// starting with '-', at most 253 characters in all.
bool IsValidHostName(const std::string& name);

// The outcome of one reverse lookup, handed over as a value.
struct HostAnswer {
    HostAddress address; // as asked
    std::string name;    // the official host name; empty unless error is 0
    int error = 0;       // 0, a getnameinfo code or kLookupBadName
};
using HostAnswerHandler = std::function<void(const HostAnswer&)>;

// The service the name resolver starts lookups on. An interface so that tests can
// script answers.
class HostLookupService {
public:
    virtual ~HostLookupService() = default;

    // Starts a reverse lookup of address, of either family. Returns a non-zero
    // handle, or 0 when the lookup cannot start. When it finishes, onAnswer is called
    // once with the answer on context's thread, from its event loop. It is never
    // called once context is destroyed, nor after Cancel(handle), even when the
    // lookup had already finished.
    virtual uintptr_t Start(QObject* context, const HostAddress& address, HostAnswerHandler onAnswer) = 0;

    // Cancels a started lookup; unknown or finished handles are ignored.
    virtual void Cancel(uintptr_t handle) = 0;

    // Whether a lookup of the address would be answered at once, without asking the
    // network: the resolver then need not keep it behind lookups that do. False
    // unless the service knows.
    virtual bool AnswersAtOnce(const HostAddress& address)
    {
        (void)address;
        return false;
    }
};

// The real service: getnameinfo(NI_NAMEREQD) on a small fixed pool of threads, so
// many lookups in flight never create unbounded threads. It serves contexts that
// live on the thread it was made on; Start refuses any other context. The hosts file
// is asked first: an address it lists is answered from it at once, without a name
// server. A v4-mapped IPv6 address (::ffff:a.b.c.d) is looked up as its IPv4 address;
// its answer still carries the address as asked.
class AsyncHostLookup : public HostLookupService {
public:
    static constexpr size_t kDefaultWorkers = 4;
    // At most `workers` lookups run at once. Destruction waits up to shutdownWait
    // milliseconds for lookups still inside the C library (none are delivered).
    explicit AsyncHostLookup(size_t workers = kDefaultWorkers, int shutdownWait = 500,
                             std::string hostsFile = "/etc/hosts");
    ~AsyncHostLookup() override;
    uintptr_t Start(QObject* context, const HostAddress& address, HostAnswerHandler onAnswer) override;
    void Cancel(uintptr_t handle) override;
    bool AnswersAtOnce(const HostAddress& address) override;

    // For tests: waits up to milliseconds until at least count finished lookups are
    // waiting for this thread's event loop. False on timeout.
    bool WaitForFinished(size_t count, int milliseconds) const;

private:
    struct Impl;
    Impl* m_impl;
};

} // namespace kv
