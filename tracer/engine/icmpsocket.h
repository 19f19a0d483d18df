#pragma once
// The socket a run sends its echo requests on and reads ICMP back from.
#include "common/hostaddress.h"
#include "tracer/engine/protocolsettings.h"
#include "tracer/engine/socketcalls.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <functional>
#include <string>

namespace kv {

// What a run needs of its socket. Error results are errno values.
class IcmpTransport {
public:
    virtual ~IcmpTransport() = default;

    // Before Open: the protocol the probes are to go out with. 0, or
    // EPROTONOSUPPORT from a transport that sends ICMP echo requests only.
    virtual int SetProtocol(const ProtocolSettings& protocol)
    {
        return protocol.Protocol == ProbeProtocol::Icmp ? 0 : EPROTONOSUPPORT;
    }

    // Before Open: the probes are to leave unfragmented (path MTU probing), so a
    // transport that can choose among sockets picks one that can send them so.
    virtual void PreferUnfragmented(bool on) { (void)on; }

    // 0 when a socket could be had, else the error code.
    virtual int Open() = 0;
    // The same for destinations of family: AF_INET is Open; a transport without
    // IPv6 answers EAFNOSUPPORT for AF_INET6.
    virtual int OpenFor(int family) { return family == AF_INET ? Open() : EAFNOSUPPORT; }
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;

    // The echo identifier the socket's requests carry on the wire, in the native
    // order in which the request stores it.
    virtual uint16_t Identifier() const = 0;

    virtual int SetNonBlocking() = 0;
    virtual int SetSendTimeout(int milliseconds) = 0;
    virtual int SetReceiveTimeout(int milliseconds) = 0;
    virtual int SetTtl(int ttl) = 0;
    // The TOS byte (IPv4) or traffic class (IPv6) the probes carry, 0-255.
    virtual int SetTos(int tos) { return tos == 0 ? 0 : EOPNOTSUPP; }
    // Path MTU probing (SetSocketDontFragment): the probes leave unfragmented. A
    // transport whose probes have a size of their own refuses it (EOPNOTSUPP).
    virtual int SetDontFragment(bool on) { return on ? EOPNOTSUPP : 0; }
    // The MTU of the link the probes towards destination leave by; 0: not known.
    virtual int32_t LinkMtu(const HostAddress& destination) const
    {
        (void)destination;
        return 0;
    }
    // The flow the next sends belong to (from 0; FlowSettings). An ICMP echo request
    // carries its flow in the checksum the engine holds, so these sockets need
    // nothing; a socket whose probes carry ports maps each flow to a source port of
    // its own, the same for every probe of the flow.
    virtual void SelectFlow(int32_t flow) { (void)flow; }

    // Bytes written, or -1 with error set. An IPv6 destination needs a transport
    // opened for AF_INET6 (else EAFNOSUPPORT).
    virtual ssize_t SendTo(const uint8_t* data, size_t length, const HostAddress& destination, int& error) = 0;

    // Waits up to milliseconds for something to read; true when there may be.
    virtual bool WaitReadable(uint32_t milliseconds) = 0;
    // The same wait, ended early too once wakeFd (-1: none) is readable: a Stop that
    // wakes the waiting worker rather than being polled for. A transport with no
    // descriptor of its own to wait on beside it waits at most kWakeFallbackMs, so
    // that its caller looks at the Stop that often.
    static constexpr uint32_t kWakeFallbackMs = 100;
    virtual bool WaitReadableOrWake(uint32_t milliseconds, int wakeFd)
    {
        return WaitReadable(wakeFd < 0 ? milliseconds : std::min(milliseconds, kWakeFallbackMs));
    }

    // Reads one whole IP datagram (IP header first) without blocking: its length
    // (0 for an empty read), or -1 with error set (EAGAIN when there is nothing).
    // Opened for IPv6, an IPv6 header (40 bytes, source the sender) comes first.
    virtual ssize_t Receive(uint8_t* buffer, size_t capacity, int& error) = 0;
    // How long before the last successful Receive returned the kernel took that
    // datagram in, in microseconds (0: not known). A reply is timed from then, not
    // from when the program got round to reading it.
    virtual int64_t ReceiveAgeUs() const { return 0; }
    // Whether the quoted packet's IP header in the last successful Receive is the one
    // the router sent back, rather than one written in place of a header the socket
    // did not hand over (its TTL and TOS then say nothing).
    virtual bool QuotedHeaderKnown() const { return true; }

    // Which kind of socket the run probes through, for the user ("raw ICMP socket").
    virtual std::string Description() const { return {}; }
    // After Open failed: why the system refused, and what would let it succeed.
    virtual std::string FailureReason() const { return {}; }
    // After a send failed with error: why, in the user's words (the system's text of
    // the error, unless the transport knows better).
    virtual std::string SendFailureReason(int error) const { return std::strerror(error); }
};

// The real socket: a raw ICMP socket, or where the kernel refuses one (EPERM or
// EACCES, the normal case for a desktop user), an ICMP datagram socket as
// net.ipv4.ping_group_range allows. On the datagram socket the kernel picks the echo
// identifier and delivers bare ICMP messages, and ICMP errors come through the error
// queue (IP_RECVERR); both are handed out as the same IP datagrams a raw socket gives.
// Opened for IPv6 it is the same over ICMPv6: a raw ICMPv6 socket, else the ICMPv6
// datagram socket with IPV6_RECVERR; both hand out an IPv6 header and the message.
// With KeepOutForeignAnswers on (many targets watched at once, each its own socket),
// a raw socket's identifier is its own among the process's open raw sockets, and a
// filter (AttachEchoFilter) keeps out the ICMP messages that do not answer it.
class IcmpSocket : public IcmpTransport {
public:
    enum class Kind { None, Raw, Datagram };

    // The calls that read what the kernel received: the system's by default. Tests
    // replay recorded bytes through them.
    struct ReceiveCalls {
        std::function<ssize_t(int fd, void* buffer, size_t length, int flags)> recv = ::recv;
        // The error queue (MSG_ERRQUEUE), and the bare messages of the datagram sockets
        // and the raw ICMPv6 socket, with the TTL (hop limit) they arrived with.
        std::function<ssize_t(int fd, msghdr* message, int flags)> recvmsg = ::recvmsg;
    };

    // What the socket is for: sending echo requests and reading their answers, or
    // (the TCP transport's) reading the reports about probes sent another way, where
    // a raw socket keeps every message for its owner to sort.
    enum class Use { EchoRequests, ReportsOnly };

    // For every raw echo socket the process opens from now on: an identifier of its
    // own and a kernel filter passing only the answers to its requests (off: the
    // process's id, and every ICMP message read and told).
    static void KeepOutForeignAnswers(bool on);

    IcmpSocket() = default;
    explicit IcmpSocket(Use use) : m_use(use) {}
    // A socket taken as open, of kind with identifier, that reads through calls only
    // (for replaying recorded bytes).
    IcmpSocket(Kind kind, uint16_t identifier, ReceiveCalls calls, int family = AF_INET)
        : m_kind(kind), m_family(family), m_identifier(identifier), m_calls(std::move(calls))
    {
    }
    ~IcmpSocket() override;
    IcmpSocket(const IcmpSocket&) = delete;
    IcmpSocket& operator=(const IcmpSocket&) = delete;

    int Open() override;
    int OpenFor(int family) override;
    void Close() override;
    bool IsOpen() const override { return m_fd >= 0; }
    uint16_t Identifier() const override { return m_identifier; }
    Kind SocketKind() const { return m_kind; }
    // The descriptor, for a wait on it beside others (-1 when closed).
    int Fd() const { return m_fd; }
    int Family() const { return m_family; }
    // After Open: the error of the datagram socket, when one was tried (0 otherwise).
    int DatagramError() const { return m_datagramError; }
    std::string Description() const override;

    int SetNonBlocking() override;
    int SetSendTimeout(int milliseconds) override;
    int SetReceiveTimeout(int milliseconds) override;
    int SetTtl(int ttl) override;
    int SetTos(int tos) override;
    int SetDontFragment(bool on) override;
    int32_t LinkMtu(const HostAddress& destination) const override { return OutgoingLinkMtu(destination); }
    ssize_t SendTo(const uint8_t* data, size_t length, const HostAddress& destination, int& error) override;
    bool WaitReadable(uint32_t milliseconds) override { return WaitReadableOrWake(milliseconds, -1); }
    bool WaitReadableOrWake(uint32_t milliseconds, int wakeFd) override;
    ssize_t Receive(uint8_t* buffer, size_t capacity, int& error) override;
    int64_t ReceiveAgeUs() const override { return m_receiveAgeUs; }
    bool QuotedHeaderKnown() const override { return m_quotedHeaderKnown; }

private:
    // One error report as the IP datagram a raw socket would have read.
    ssize_t ReceiveErrorQueue(uint8_t* buffer, size_t capacity, int& error);
    // One bare ICMP message behind the IP header its datagram had.
    ssize_t ReceiveMessage(uint8_t* buffer, size_t capacity, int& error);
    // The kernel's receive stamp of the datagram just read, as an age (0: none).
    void NoteReceiveStamp();
    // Where the socket's family differs: its IP header's length, its socket addresses.
    size_t IpHeaderLength() const;
    HostAddress AddressOf(const sockaddr_storage& address) const;

    int m_fd = -1;
    int64_t m_receiveAgeUs = 0;
    bool m_quotedHeaderKnown = true;
    Kind m_kind = Kind::None;
    int m_family = AF_INET;
    Use m_use = Use::EchoRequests;
    uint16_t m_identifier = 0;
    bool m_holdsRawIdentifier = false; // taken from the process's raw identifiers at Open
    int m_datagramError = 0;
    ReceiveCalls m_calls;
};

} // namespace kv
