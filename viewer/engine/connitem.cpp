#include "viewer/engine/connitem.h"

#include <arpa/inet.h>

#include <cstdio>

namespace kv {

const char* TcpStateName(uint32_t state)
{
    static const char* const names[] = {"CLOSED",    "LISTEN",   "SYN_SENT",   "SYN_RECEIVED",
                                        "ESTABLISHED", "FIN_WAIT1", "FIN_WAIT2", "CLOSE_WAIT",
                                        "LAST_ACK",  "CLOSING",  "TIME_WAIT",  "DELETE_TCB"};
    if (state >= 1 && state <= 12)
        return names[state - 1];
    static char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%u", state);
    return buffer;
}

std::string DottedAddress(uint32_t networkAddr)
{
    char text[INET_ADDRSTRLEN];
    in_addr a;
    a.s_addr = networkAddr;
    return inet_ntop(AF_INET, &a, text, sizeof text) ? std::string(text) : std::string();
}

std::string CConnItem::GetLogText() const
{
    char line[128];
    if (!IsTcp()) {
        std::snprintf(line, sizeof line, "UDP %s:%d", DottedAddress(localAddr).c_str(), localPort);
    } else {
        std::snprintf(line, sizeof line, "TCP %s:%d %s:%d %s", DottedAddress(localAddr).c_str(), localPort,
                      DottedAddress(remoteAddr).c_str(), remotePort, TcpStateName(uint32_t(state)));
    }
    return line;
}

} // namespace kv
