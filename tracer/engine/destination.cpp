#include "tracer/engine/destination.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

namespace kv {

bool ResolveDestination(const std::string& text, sockaddr_in& out)
{
    std::memset(&out, 0, sizeof out);
    const in_addr_t parsed = inet_addr(text.c_str());
    if (parsed != INADDR_NONE) {
        out.sin_family = AF_INET;
        out.sin_addr.s_addr = parsed;
        return true;
    }
    if (text.empty())
        return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_RAW;
    addrinfo* result = nullptr;
    if (getaddrinfo(text.c_str(), nullptr, &hints, &result) != 0 || !result)
        return false;
    bool ok = false;
    for (addrinfo* ai = result; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            out.sin_family = AF_INET;
            out.sin_addr = sin->sin_addr;
            ok = true;
            break;
        }
    }
    freeaddrinfo(result);
    return ok;
}

} // namespace kv
