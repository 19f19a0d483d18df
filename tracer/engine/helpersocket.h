#pragma once
// Probing through the probe helper (hoplark-probe): for a user who may open neither
// a raw nor a datagram ICMP socket, a small program that alone holds the raw-socket
// right sends the echo requests and hands back only the answers to them. This side
// starts it, speaks its line protocol (tracer/helper/probeprotocol.h) and turns its
// reports into the IP datagrams a raw socket would have read, so the probe loop
// cannot tell the difference. For UDP and TCP probes the helper sends the datagram or
// SYN itself and hands back the routers' reports as they came; this side rewrites
// what they quote as the echo request the loop sent (as the UDP and TCP sockets do),
// and the destination's port unreachable, SYN-ACK or RST as its echo reply.
#include "common/hostaddress.h"
#include "tracer/engine/icmpsocket.h"

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <string>

namespace kv {

class HelperSocket : public IcmpTransport {
public:
    // How Open ended, for the explanation of a failure.
    enum class Outcome { NotTried, Ready, Missing, NoRight, Failed };

    explicit HelperSocket(std::string path);
    ~HelperSocket() override;
    HelperSocket(const HelperSocket&) = delete;
    HelperSocket& operator=(const HelperSocket&) = delete;

    const std::string& Path() const { return m_path; }
    Outcome Result() const { return m_outcome; }
    // The helper's own words when it failed (its FAILED or REFUSED text).
    const std::string& HelperText() const { return m_helperText; }

    // ICMP echo, UDP and TCP SYN probes alike; before Open.
    int SetProtocol(const ProtocolSettings& protocol) override
    {
        m_protocol = protocol;
        return 0;
    }
    // Each flow's probes go from a local port of the helper's, its own for the run.
    void SelectFlow(int32_t flow) override { m_flow = flow; }
    int Open() override { return OpenFor(AF_INET); }
    // For IPv6, a helper that has no raw ICMPv6 socket (its READY line says) is
    // refused with EAFNOSUPPORT.
    int OpenFor(int family) override;
    void Close() override;
    bool IsOpen() const override { return m_fd >= 0; }
    uint16_t Identifier() const override { return m_identifier; }
    int SetNonBlocking() override { return 0; }
    int SetSendTimeout(int) override { return 0; }
    int SetReceiveTimeout(int) override { return 0; }
    int SetTtl(int ttl) override;
    int SetTos(int tos) override;
    ssize_t SendTo(const uint8_t* data, size_t length, const HostAddress& destination, int& error) override;
    bool WaitReadable(uint32_t milliseconds) override { return WaitReadableOrWake(milliseconds, -1); }
    bool WaitReadableOrWake(uint32_t milliseconds, int wakeFd) override;
    ssize_t Receive(uint8_t* buffer, size_t capacity, int& error) override;
    // From the time the helper says it took the answer in (its REPLY line), less the
    // time its probe waited before it went out (this side's pacing, the helper's turn
    // in its user's budget: its SENT line says when it went), so that the probe loop
    // times the answer from when the probe really left.
    int64_t ReceiveAgeUs() const override { return m_receiveAgeUs; }
    bool QuotedHeaderKnown() const override { return m_quotedHeaderKnown; }
    std::string Description() const override
    {
        return "probe helper " + m_path +
               (m_protocol.Protocol == ProbeProtocol::Icmp
                    ? std::string()
                    : std::string(" (") + ProtocolName(m_protocol.Protocol) + ")");
    }
    // A send to a helper that has ended (or refused the probe) says so, not "Broken pipe".
    std::string SendFailureReason(int error) const override;

private:
    struct Sent {
        bool used = false;
        uint16_t sequence = 0;
        uint32_t stamp = 0;
        HostAddress destination;
        int size = 0;
        uint64_t waitedUs = 0; // from the request to the moment it went out
    };

    // Reads what the helper has written (waiting at most milliseconds for the first
    // bytes) and queues its complete lines; false once it has gone.
    bool Pull(int milliseconds);
    bool NextLine(std::string& line);
    void Pace();
    void EndHelper();

    std::string m_path;
    Outcome m_outcome = Outcome::NotTried;
    std::string m_helperText;
    int m_fd = -1;
    pid_t m_pid = -1;
    bool m_gone = false;
    uint16_t m_identifier = 0;
    int m_ttl = 64;
    int m_tos = 0;
    ProtocolSettings m_protocol;
    int32_t m_flow = 0;
    std::string m_input;
    std::deque<std::string> m_replies;
    int64_t m_receiveAgeUs = 0;
    bool m_quotedHeaderKnown = true;
    Sent m_sent[256];
    uint64_t m_sendTimes[450] = {};
    size_t m_sendNext = 0;
};

} // namespace kv
