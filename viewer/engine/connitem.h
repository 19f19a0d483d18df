#pragma once
// One shown connection: its endpoints and TCP state as the table walk delivered
// them, its mark with the time the mark was set, and the names found for its two
// addresses.
#include <cstdint>
#include <ctime>
#include <list>
#include <string>

namespace kv {

inline constexpr int PROTO_TCP = 0;
inline constexpr int PROTO_UDP = 1;

// A record's mark; also the index of its row icon.
inline constexpr int MARK_NONE = 0;
inline constexpr int MARK_NEW = 1;
inline constexpr int MARK_STATE = 2;
inline constexpr int MARK_DELETED = 3;

// tcpConnState values.
inline constexpr uint32_t TCP_STATE_LISTEN = 2;

// The text of a tcpConnState value ("ESTABLISHED"); outside 1..12 the value in
// decimal, in a buffer that the next such call overwrites.
const char* TcpStateName(uint32_t state);

class CConnList;

class CConnItem {
public:
    int protocol = PROTO_TCP;
    uint32_t localAddr = 0;  // network byte order
    int localPort = 0;
    uint32_t remoteAddr = 0; // 0 for UDP and for listening sockets
    int remotePort = 0;      // 0 whenever remoteAddr is 0
    int state = 0;           // tcpConnState; TCP only
    int mark = MARK_NONE;
    bool seen = false;
    std::time_t markTime = 0;
    bool localResolved = false;
    bool remoteResolved = false;
    std::string localName;
    std::string remoteName;
    // Free for the list's owner (a view keeps its row bookkeeping here); the engine
    // never reads or writes it.
    intptr_t ownerData = 0;

    bool IsTcp() const { return protocol != PROTO_UDP; }

    // "TCP 192.168.1.5:1042 10.0.0.1:80 ESTABLISHED" or "UDP 0.0.0.0:137": always
    // numeric, whatever names the record holds.
    std::string GetLogText() const;

private:
    friend class CConnList;
    std::list<CConnItem>::iterator m_node; // the record's own node in its list
    bool m_indexed = false;                // the list's key index points at this record
};

// Dotted-decimal form of a network-order address.
std::string DottedAddress(uint32_t networkAddr);

// An address or port as the rows show it. While resolving: the name found, "*" for
// a zero address or port, the service name of a port the service database lists;
// numbers otherwise.
std::string AddressText(bool resolve, uint32_t address, const std::string& name);
std::string PortText(bool resolve, int port);

} // namespace kv
