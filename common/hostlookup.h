#pragma once
// Asynchronous reverse lookup of IPv4 addresses, off the window thread.
#include <QObject>

#include <cstdint>
#include <string>

namespace kv {

// Error codes delivered in a completion (high 16 bits of its lParam).
// 0 is success; a getnameinfo failure gives -EAI_xxx (a small positive number, for
// example 2 for EAI_NONAME); a name that is not a valid host name gives
// kLookupBadName, so hostile names never reach cells, the clipboard or a log.
inline constexpr int kLookupBadName = 1001;

// True for dot-separated labels of letters, digits, '-' and '_', none empty, none
// starting with '-', at most 253 characters in all.
bool IsValidHostName(const std::string& name);

// The service the name resolver starts lookups on. An interface so that tests can
// script completions.
class HostLookupService {
public:
    virtual ~HostLookupService() = default;

    // Starts a reverse lookup of address (4 bytes, network order, as stored in
    // memory). Returns a non-zero handle, or 0 when the lookup cannot start. When it
    // finishes, the official host name is written into *resultBuffer and then a
    // PrivateMessage(message, wParam = handle, lParam = error << 16) is delivered
    // to owner, both on owner's thread. After Cancel(handle) neither happens, even
    // when the lookup had already finished.
    virtual uintptr_t Start(QObject* owner, int message, uint32_t address, std::string* resultBuffer) = 0;

    // Cancels a started lookup; unknown or finished handles are ignored.
    virtual void Cancel(uintptr_t handle) = 0;
};

// The real service: getnameinfo(NI_NAMEREQD) on a small fixed pool of threads, so
// many lookups in flight never create unbounded threads. It serves owners that live
// on the thread it was made on; Start refuses any other owner.
class AsyncHostLookup : public HostLookupService {
public:
    static constexpr size_t kDefaultWorkers = 4;
    // At most `workers` lookups run at once. Destruction waits up to shutdownWait
    // milliseconds for lookups still inside the C library (none are delivered).
    explicit AsyncHostLookup(size_t workers = kDefaultWorkers, int shutdownWait = 500);
    ~AsyncHostLookup() override;
    uintptr_t Start(QObject* owner, int message, uint32_t address, std::string* resultBuffer) override;
    void Cancel(uintptr_t handle) override;

private:
    struct Impl;
    Impl* m_impl;
};

} // namespace kv
