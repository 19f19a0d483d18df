#pragma once
// One shown connection: its endpoints and TCP state as the table walk delivered
// them, its mark with the time the mark was set, and the names found for its two
// addresses.
#include "common/dottedaddress.h"
#include "viewer/engine/tcpfigures.h"

#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <memory>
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
// (socketextra.h has their texts).
struct SocketExtra {
    uint32_t inode = 0;
    uint32_t uid = 0;
    int32_t pid = 0;
    OwnerState owner = OwnerState::Unknown;
    bool dumped = false; // inode and uid come from a socket dump
    HostName program;    // the process's name, its text shared by every socket of that name
    TcpFigures figures;
};

// A record's SocketExtra, made only when something asks for it (the Process
// column, the figures, a socket that ended): a table read without them pays one
// pointer per row.
class SocketExtraBox {
public:
    SocketExtraBox() = default;
    SocketExtraBox(const SocketExtraBox& other) : m_extra(other.m_extra ? new SocketExtra(*other.m_extra) : nullptr) {}
    SocketExtraBox& operator=(const SocketExtraBox& other)
    {
        if (this != &other)
            m_extra.reset(other.m_extra ? new SocketExtra(*other.m_extra) : nullptr);
        return *this;
    }
    SocketExtraBox(SocketExtraBox&&) noexcept = default;
    SocketExtraBox& operator=(SocketExtraBox&&) noexcept = default;
    // The record's, or an empty one when none was made.
    const SocketExtra& Get() const
    {
        static const SocketExtra none;
        return m_extra ? *m_extra : none;
    }
    SocketExtra& Make()
    {
        if (!m_extra)
            m_extra = std::make_unique<SocketExtra>();
        return *m_extra;
    }

private:
    std::unique_ptr<SocketExtra> m_extra;
};

class CConnList;

class CConnItem {
public:
    uint32_t localAddr = 0;  // network byte order
    int localPort = 0;
    uint32_t remoteAddr = 0; // 0 for UDP and for listening sockets
    int remotePort = 0;      // 0 whenever remoteAddr is 0
    int state = 0;           // tcpConnState; TCP only
    uint8_t protocol = PROTO_TCP;
    uint8_t mark = MARK_NONE;
    bool seen = false;
    bool localResolved = false;
    bool remoteResolved = false;

private:
    // In the room the fields above leave before the time.
    friend class CConnList;
    friend class ConnItems;
    bool m_indexed = false; // the list's key index points at this record
    bool m_alive = false;   // in its list (a free slot of the list's store otherwise)
    uint32_t m_sequence = 0; // order of addition to the list

public:
    std::time_t markTime = 0;
    HostName localName;
    HostName remoteName;
    // Free for the list's owner (a view keeps its row bookkeeping here); the engine
    // never reads or writes it.
    intptr_t ownerData = 0;
    // Inode, owning process and TCP figures, filled while something shown needs
    // them (socketextra.h).
    SocketExtraBox extra;

    bool IsTcp() const { return protocol != PROTO_UDP; }

    // "TCP 192.168.1.5:1042 10.0.0.1:80 ESTABLISHED" or "UDP 0.0.0.0:137": the row
    // text (conncolumns.h) always numeric, whatever names the record holds.
    std::string GetLogText() const;

private:
    CConnItem* m_next = nullptr; // the next record in the list, or the next free slot
};

// The service name the platform gives for a port (the first entry for either
// protocol, as the service database lists it), or null. Asked once per port for the
// life of the program; every later call answers from memory.
const std::string* ServiceName(int port);

// An address or port as the rows show it, appended to out. While resolving: the
// name found, "*" for a zero address or port, the service name of a port the
// service database lists; numbers otherwise.
void AppendAddressText(std::string& out, bool resolve, uint32_t address, const HostName& name);
void AppendPortText(std::string& out, bool resolve, int port);

} // namespace kv
