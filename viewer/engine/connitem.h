#pragma once
// One shown connection: its endpoints and TCP state as the table walk delivered
// them, its mark with the time the mark was set, and the names found for its two
// addresses.
#include "common/dottedaddress.h"
#include "common/hostaddress.h"
#include "common/ipv6text.h"
#include "viewer/engine/tcpfigures.h"

#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>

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

// A host name held by records: every record with the same name shares one copy of
// its text (thousands of rows name a handful of hosts), so a record pays one
// pointer per side. Reads like a std::string.
class HostName {
public:
    HostName() = default;
    HostName(const std::string& text) { Set(text.data(), text.size()); }
    HostName(const char* text);
    HostName(const HostName& other);
    HostName(HostName&& other) noexcept : m_shared(other.m_shared) { other.m_shared = nullptr; }
    HostName& operator=(const HostName& other);
    HostName& operator=(HostName&& other) noexcept;
    HostName& operator=(const std::string& text)
    {
        Set(text.data(), text.size());
        return *this;
    }
    HostName& operator=(const char* text);
    ~HostName() { Release(); }

    const std::string& str() const;
    operator const std::string&() const { return str(); }
    const char* c_str() const { return str().c_str(); }
    bool empty() const { return m_shared == nullptr; }
    size_t size() const { return str().size(); }
    void clear() { Release(); }

    friend bool operator==(const HostName& a, const HostName& b) { return a.m_shared == b.m_shared; }
    friend bool operator==(const HostName& a, const std::string& b) { return a.str() == b; }
    friend bool operator==(const HostName& a, const char* b) { return a.str() == b; }
    friend std::string operator+(const HostName& a, const char* b) { return a.str() + b; }
    friend std::string operator+(const HostName& a, const std::string& b) { return a.str() + b; }
    friend std::string operator+(const std::string& a, const HostName& b) { return a + b.str(); }
    friend std::string operator+(const char* a, const HostName& b) { return a + b.str(); }
    friend std::ostream& operator<<(std::ostream& out, const HostName& name);

    // Distinct names held at present (for tests and benchmarks).
    static size_t SharedCount();

    struct Shared; // the text and the number of names holding it

private:
    void Set(const char* text, size_t length);
    void Release();
    Shared* m_shared = nullptr; // null: empty
};

// Who holds a socket, as far as the owner lookup found out.
enum class OwnerState : uint8_t {
    Unknown,   // not looked up (yet)
    Found,     // pid and program hold the owner
    OtherUser, // held by another user's process, whose descriptors cannot be read
    NotFound,  // no process visible here holds it: it ended, or runs in another namespace
    NoFile,    // only the kernel holds it (TIME_WAIT, a half-open request)
    Ended,     // it ended before a reading saw it
};

// What a record holds beyond its row: the socket's inode and owner uid from the
// kernel's socket dump, the process found behind it, and its TCP figures
// (socketextra.h has their texts). The figures take room only in a record that
// has them (SocketExtraBox::MakeFigures): a table of 40 000 rows with the Process
// column pays 32 bytes a row.
struct SocketExtra {
    uint32_t inode = 0;
    uint32_t uid = 0;
    int32_t pid = 0;
    OwnerState owner = OwnerState::Unknown;
    bool dumped : 1 = false;     // inode and uid come from a socket dump
    bool hasFigures : 1 = false; // made by MakeFigures
    uint16_t dumpRound = 0;      // the last dump that gave them
    HostName program;            // the process's name, its text shared by every socket of that name
    HostName container;          // its container or service ("web-1", "nginx.service"), shared likewise
    // The figures, or unknown ones when none were made.
    const TcpFigures& Figures() const;
};

// The IPv6 addresses of a record (the remote one all zero for UDP and for
// listening sockets).
struct Ipv6Ends {
    Ipv6Bytes local, remote;
};

// A record's SocketExtra, made only when something asks for it (the Process
// column, the figures, a socket that ended), and an IPv6 record's addresses: one
// pointer per row holds both, so that a table read without them pays that
// pointer alone. It names the extra itself, or (its low bit set) a block of the
// IPv6 ends that names the extra in turn; an IPv4 record with an extra thus pays
// no more than before, and an IPv6 one its one block of ends.
class SocketExtraBox {
public:
    SocketExtraBox() = default;
    SocketExtraBox(const SocketExtraBox& other);
    SocketExtraBox& operator=(const SocketExtraBox& other)
    {
        if (this != &other)
            *this = SocketExtraBox(other);
        return *this;
    }
    SocketExtraBox(SocketExtraBox&& other) noexcept : m_bits(other.m_bits) { other.m_bits = 0; }
    SocketExtraBox& operator=(SocketExtraBox&& other) noexcept
    {
        if (this != &other) {
            Release();
            m_bits = other.m_bits;
            other.m_bits = 0;
        }
        return *this;
    }
    ~SocketExtraBox() { Release(); }
    // Starts bringing the extra (an IPv6 record's block of ends) into the cache: a
    // batch of records found in no order of the list's.
    void Prefetch() const { __builtin_prefetch(reinterpret_cast<const void*>(m_bits & ~kEndsBit)); }
    // The record's, or an empty one when none was made.
    const SocketExtra& Get() const
    {
        static const SocketExtra none;
        const SocketExtra* extra = Extra();
        return extra ? *extra : none;
    }
    SocketExtra& Make();
    // The figures, to be written: the extra grows room for them the first time.
    TcpFigures& MakeFigures();
    // The IPv6 ends, or null for an IPv4 record.
    const Ipv6Ends* Ends() const { return (m_bits & kEndsBit) ? &AsEnds()->ends : nullptr; }
    void SetEnds(const Ipv6Bytes& local, const Ipv6Bytes& remote);

private:
    struct EndsBlock {
        Ipv6Ends ends;
        SocketExtra* extra = nullptr;
    };
    static constexpr uintptr_t kEndsBit = 1; // both pointees are aligned to at least 4
    EndsBlock* AsEnds() const { return reinterpret_cast<EndsBlock*>(m_bits & ~kEndsBit); }
    SocketExtra* Extra() const
    {
        return (m_bits & kEndsBit) ? AsEnds()->extra : reinterpret_cast<SocketExtra*>(m_bits);
    }
    void SetExtra(SocketExtra* extra); // the one held goes
    static SocketExtra* Copy(const SocketExtra* extra);
    static void Delete(SocketExtra* extra);
    void Release();
    uintptr_t m_bits = 0;
};

class CConnList;

class CConnItem {
public:
    uint32_t localAddr = 0;  // network byte order
    uint32_t remoteAddr = 0; // 0 for UDP and for listening sockets
    uint16_t localPort = 0;
    uint16_t remotePort = 0; // 0 whenever remoteAddr is 0
    int state = 0;           // tcpConnState; TCP only
    uint8_t protocol = PROTO_TCP;
    uint8_t mark = MARK_NONE;
    // The flags share one byte (a table of 200 000 rows holds 200 000 records).
    bool seen : 1 = false;
    bool localResolved : 1 = false;
    bool remoteResolved : 1 = false;
    // An IPv6 socket: its addresses are LocalAddr6() and RemoteAddr6() (a v4-mapped
    // one for IPv4 traffic through it), and localAddr and remoteAddr are 0. Set by
    // SetIpv6.
    bool v6 : 1 = false;
    // A connection its own side reset, as the kernel's notification of its end
    // tells it: without the peer's port, which shows as "*" (remotePort is 0). Set
    // by CConnList::AddEnded.
    bool peerPortUnknown : 1 = false;

private:
    // In the room the fields above leave before the time.
    friend class CConnList;
    friend class ConnItems;
    bool m_indexed : 1 = false; // the list's key index points at this record
    bool m_alive : 1 = false;   // in its list (a free slot of the list's store otherwise)
    uint32_t m_slot = 0;        // its place in the list's store, for good (indexes hold it in 4 bytes)
    uint32_t m_sequence = 0;    // order of addition to the list
    // The next record in the list, or the next free slot, as its slot + 1 (0: none).
    uint32_t m_next = 0;

public:
    std::time_t markTime = 0;
    HostName localName;
    HostName remoteName;
    // Inode, owning process and TCP figures, filled while something shown needs
    // them (socketextra.h); and the IPv6 ends of an IPv6 record.
    SocketExtraBox extra;

    // The IPv6 addresses (all zero for an IPv4 record); the remote one is all zero
    // for UDP and for listening sockets.
    const Ipv6Bytes& LocalAddr6() const
    {
        const Ipv6Ends* ends = extra.Ends();
        return ends ? ends->local : NoIpv6();
    }
    const Ipv6Bytes& RemoteAddr6() const
    {
        const Ipv6Ends* ends = extra.Ends();
        return ends ? ends->remote : NoIpv6();
    }
    // Makes this an IPv6 record with these addresses.
    void SetIpv6(const Ipv6Bytes& local, const Ipv6Bytes& remote);
    // The addresses of either family, built on demand: the record keeps IPv4 ones
    // inline and IPv6 ones apart, so that it stays small.
    HostAddress LocalAddress() const { return v6 ? HostAddress::V6(LocalAddr6()) : HostAddress(localAddr); }
    HostAddress RemoteAddress() const { return v6 ? HostAddress::V6(RemoteAddr6()) : HostAddress(remoteAddr); }
    // Protocol (IPPROTO_TCP or IPPROTO_UDP) and endpoints; a UDP record's remote
    // endpoint is left empty, as the kernel's sock_diag readings give it.
    SocketKey Key() const;

    bool IsTcp() const { return protocol != PROTO_UDP; }
    // The side has an address to look up (not 0.0.0.0 or ::).
    bool HasLocalAddress() const { return v6 ? !IsUnspecified(LocalAddr6()) : localAddr != 0; }
    bool HasRemoteAddress() const { return v6 ? !IsUnspecified(RemoteAddr6()) : remoteAddr != 0; }

    // "TCP 192.168.1.5:1042 10.0.0.1:80 ESTABLISHED", "UDP 0.0.0.0:137" or
    // "TCP [::1]:7010 [::1]:41866 ESTABLISHED": the row text (conncolumns.h) always
    // numeric, whatever names the record holds.
    std::string GetLogText() const;

private:
    static const Ipv6Bytes& NoIpv6();
};

// The service name the platform gives for a port (the first entry for either
// protocol, as the service database lists it), or null. Asked once per port for the
// life of the program; every later call answers from memory.
const std::string* ServiceName(int port);

// An address or port as the rows show it, appended to out. While resolving: the
// name found, "*" for a zero address or port, the service name of a port the
// service database lists; numbers otherwise. An IPv6 address in its compressed form
// ("::1", "::ffff:10.0.0.5").
void AppendAddressText(std::string& out, bool resolve, const HostAddress& address, const HostName& name);
void AppendPortText(std::string& out, bool resolve, int port);

} // namespace kv
