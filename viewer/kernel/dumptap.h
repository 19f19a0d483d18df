#pragma once
// A look at the table dumps of a reading as they arrive, so that what else a
// reading wants of the same sockets (their inodes for the owner lookups, their
// TCP figures) comes from the one dump per table instead of a second one. Plain
// data, as it crosses the agent module's boundary.
#include <cstddef>

namespace kv {

struct DiagDumpTap {
    // Each buffer a table dump received, as the kernel gave it, and no data (null,
    // 0) as each dump begins; family and protocol are the dump's (AF_INET or
    // AF_INET6, IPPROTO_TCP or IPPROTO_UDP). Called on the thread that reads.
    void (*buffer)(void* context, int family, int protocol, const char* data, size_t size) = nullptr;
    void* context = nullptr;
    // The TCP dumps ask for each socket's tcp_info as well.
    bool figures = false;
};

// The agent module's optional entry that sets the tap of its table dumps (null: none).
inline constexpr const char* kAgentSetDumpTapName = "KvAgentSetDumpTap";
using AgentSetDumpTapFn = bool (*)(const DiagDumpTap* tap);

} // namespace kv
