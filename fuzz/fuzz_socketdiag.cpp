// First byte: the protocol the messages are parsed as (TCP or UDP); the rest is one
// receive of netlink messages.
#include "viewer/engine/socketdiag.h"

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int protocol = (data[0] & 1) ? IPPROTO_UDP : IPPROTO_TCP;
    // A copy of its own, aligned as a receive buffer is.
    std::vector<uint32_t> buffer((size - 1 + 3) / 4 + 1);
    __builtin_memcpy(buffer.data(), data + 1, size - 1);
    std::vector<kv::DiagSocket> out;
    kv::ParseDiagSockets(buffer.data(), size - 1, protocol, out);
    return 0;
}
