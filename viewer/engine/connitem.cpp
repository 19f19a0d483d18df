#include "viewer/engine/connitem.h"

#include "common/hostlookup.h"

#include <arpa/inet.h>
#include <netdb.h>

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

std::string AddressText(bool resolve, uint32_t address, const std::string& name)
{
    if (resolve && !name.empty())
        return name;
    if (resolve && address == 0)
        return "*";
    return DottedAddress(address);
}

std::string PortText(bool resolve, int port)
{
    if (resolve && port == 0)
        return "*";
    if (resolve) {
        // The first entry for either protocol, as the service database lists it; a
        // name that would not pass as a host name (control characters, an endless
        // entry) shows the number instead.
        servent entry{};
        servent* found = nullptr;
        char buffer[1024];
        if (getservbyport_r(htons(uint16_t(port)), nullptr, &entry, buffer, sizeof buffer, &found) == 0 && found &&
            found->s_name && IsValidHostName(found->s_name))
            return found->s_name;
    }
    return std::to_string(unsigned(port));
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
