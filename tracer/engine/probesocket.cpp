/*
 * Picks one of four member sockets to carry a run's probes and forwards the transport calls to it.
 * OpenFor tries the candidates for the stored protocol and points m_active at the first that
 * opens; sending, waiting and receiving then go through that pointer. When none opens, m_active
 * stays null and m_failure holds the explanation. The protocol and the unfragmented preference are
 * read only while opening, so they must be set before OpenFor.
 */
#include "tracer/engine/probesocket.h"

#include "common/platform/exepath.h"
#include "tracer/helper/probeprotocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kv {

namespace {

// Gives an empty string when the file cannot be read or does not start with two numbers;
// ExplainSocketFailure then leaves the range out of its text.
std::string ReadPingGroupRange()
{
    std::ifstream in("/proc/sys/net/ipv4/ping_group_range");
    long low = 0, high = 0;
    if (!(in >> low >> high))
        return {};
    return std::to_string(low) + " " + std::to_string(high);
}

// Only these two errors count as a missing right. Any other error from a raw socket is reported as
// it is, without trying the helper.
bool Refused(int error) { return error == EPERM || error == EACCES; }

} // namespace

// Collects the reasons in why and the commands in fix, and joins them at the end. An error other
// than a refusal returns early with the system's text alone, as no right would cure it.
std::string ExplainSocketFailure(const SocketFailure& f)
{
    std::string why = std::strerror(f.rawError);
    if (!Refused(f.rawError))
        return why + " (raw ICMP socket)";
    why += ": raw ICMP sockets need the raw-socket right (CAP_NET_RAW)";
    bool groupFix = false;
    // Only EACCES is put down to the group range and earns the sysctl advice; another datagram
    // error is just quoted.
    if (f.datagramError == EACCES) {
        why += "; ICMP datagram sockets are not allowed for group " + std::to_string(f.group);
        if (!f.pingGroupRange.empty())
            why += " (net.ipv4.ping_group_range is \"" + f.pingGroupRange + "\")";
        groupFix = true;
    } else if (f.datagramError != 0) {
        why += std::string("; ICMP datagram socket: ") + std::strerror(f.datagramError);
    }
    std::string fix;
    switch (f.helper) {
    case HelperSocket::Outcome::Missing: why += "; no probe helper at " + f.helperPath; break;
    case HelperSocket::Outcome::NoRight:
        why += "; the probe helper " + f.helperPath + " has no raw-socket right";
        fix = "sudo setcap cap_net_raw+ep " + f.helperPath;
        break;
    case HelperSocket::Outcome::Failed: why += "; the probe helper " + f.helperPath + " failed: " + f.helperText; break;
    default: break;
    }
    // The group command goes first, and a setcap command found above follows it after ", or ".
    if (groupFix)
        fix = "sudo sysctl -w net.ipv4.ping_group_range=\"0 2147483647\"" + (fix.empty() ? "" : ", or " + fix);
    return fix.empty() ? why : why + ". Fix: " + fix;
}

std::string ProbeHelperPath()
{
    const std::string beside = ExeDirPath(probehelper::kProgramName);
    if (::access(beside.c_str(), F_OK) == 0)
        return beside;
    // The path is normalised as text only, so it also works for a file that does not exist and can
    // still be named in the failure message.
    const std::filesystem::path installed = ExeDirPath(std::string(KV_HELPER_FROM_BIN) + probehelper::kProgramName);
    return installed.lexically_normal().string();
}

ProbeSocket::ProbeSocket(std::string helperPath) : m_helper(std::move(helperPath)) {}

// Only stores the choice; a socket that is already open keeps its protocol until the next OpenFor.
int ProbeSocket::SetProtocol(const ProtocolSettings& protocol)
{
    m_protocol = protocol;
    return 0;
}

int ProbeSocket::OpenFor(int family)
{
    // Drops the socket of an earlier run first, so that a failed attempt below leaves m_active
    // null and not pointing at the old choice.
    Close();
    m_failure.clear();
    if (m_protocol.Protocol == ProbeProtocol::Udp) {
        // Without the raw-socket right, the probe helper when it holds it: it reads
        // the routers' whole reports (what they append, the quoted header), where the
        // error queue gives less. Otherwise the UDP socket, which needs no right; it
        // is also the one that sends a path MTU probe's datagrams unfragmented.
        if (!m_unfragmented && !HasRawRight(family) && OpenHelper(family) == 0)
            return 0;
        m_udp.SetPort(uint16_t(m_protocol.DestinationPort()));
        const int error = m_udp.OpenFor(family);
        if (error == 0)
            m_active = &m_udp;
        else
            m_failure = std::string(std::strerror(error)) + " (UDP socket)";
        // A helper that failed before this leaves no trace in the result: only the UDP socket's
        // own error counts.
        return error;
    }
    if (m_protocol.Protocol == ProbeProtocol::Tcp) {
        m_tcp.SetPort(uint16_t(m_protocol.DestinationPort()));
        const int error = m_tcp.OpenFor(family);
        if (error == 0) {
            m_active = &m_tcp;
            return 0;
        }
        if (!Refused(error)) {
            m_failure = std::string(std::strerror(error)) + " (raw TCP socket)";
            return error;
        }
        // Without the right: the probe helper sends the SYNs when it holds it.
        if (OpenHelper(family) == 0)
            return 0;
        std::string helper, fix = "run the trace as root, or probe with UDP (--protocol udp), which needs no right";
        if (m_helper.Result() == HelperSocket::Outcome::NoRight) {
            helper = "; the probe helper " + m_helper.Path() + " has no raw-socket right";
            fix = "run the trace as root, sudo setcap cap_net_raw+ep " + m_helper.Path() +
                  ", or probe with UDP (--protocol udp), which needs no right";
        } else if (m_helper.Result() == HelperSocket::Outcome::Failed) {
            helper = "; the probe helper " + m_helper.Path() + " failed: " + m_helper.HelperText();
        }
        m_failure = std::string(std::strerror(error)) +
                    ": TCP SYN probes need raw TCP and ICMP sockets, which need the raw-socket right "
                    "(CAP_NET_RAW)" +
                    helper + ". Fix: " + fix;
        // The caller gets the raw socket's errno even though the helper was tried last; the
        // helper's part is in the text only.
        return error;
    }
    const int error = m_socket.OpenFor(family);
    if (error == 0) {
        m_active = &m_socket;
        return 0;
    }
    SocketFailure f;
    f.rawError = error;
    f.datagramError = m_socket.DatagramError();
    // For other errors the helper is not tried, and f.helper keeps NotTried, which adds nothing to
    // the explanation.
    if (Refused(error)) {
        if (OpenHelper(family) == 0)
            return 0;
        f.helper = m_helper.Result();
        f.helperPath = m_helper.Path();
        f.helperText = m_helper.HelperText();
    }
    f.pingGroupRange = ReadPingGroupRange();
    f.group = unsigned(::getegid());
    m_failure = ExplainSocketFailure(f);
    return error;
}

// Hands the protocol over before opening, and sets m_active only on success. After a failure the
// callers read Result(), Path() and HelperText() from m_helper to word the reason.
int ProbeSocket::OpenHelper(int family)
{
    m_helper.SetProtocol(m_protocol);
    const int error = m_helper.OpenFor(family);
    if (error == 0)
        m_active = &m_helper;
    return error;
}

// Finds out by opening a raw ICMP socket and closing it at once. Any failure counts as no right,
// so running out of descriptors gives false too.
bool ProbeSocket::HasRawRight(int family)
{
    const int fd =
        ::socket(family, SOCK_RAW | SOCK_CLOEXEC, family == AF_INET6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP));
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// Closes all four sockets, whichever was active, and clears m_active so that later calls report
// EBADF or a neutral value. m_failure is kept, so the reason can still be read after closing.
void ProbeSocket::Close()
{
    m_socket.Close();
    m_helper.Close();
    m_udp.Close();
    m_tcp.Close();
    m_active = nullptr;
}

ssize_t ProbeSocket::SendTo(const uint8_t* data, size_t length, const HostAddress& destination, int& error)
{
    if (!m_active) {
        error = EBADF;
        return -1;
    }
    return m_active->SendTo(data, length, destination, error);
}

// Without an active socket this returns false at once, without waiting out the time.
bool ProbeSocket::WaitReadableOrWake(uint32_t milliseconds, int wakeFd)
{
    return m_active && m_active->WaitReadableOrWake(milliseconds, wakeFd);
}

ssize_t ProbeSocket::Receive(uint8_t* buffer, size_t capacity, int& error)
{
    if (!m_active) {
        error = EBADF;
        return -1;
    }
    return m_active->Receive(buffer, capacity, error);
}

// Goes through the same SetProtocol and OpenFor steps as a run, so the answer reflects the rights
// and the helper found at this moment.
std::string DescribeProbeSocket(int family, const ProtocolSettings& protocol)
{
    ProbeSocket s;
    if (const int error = s.SetProtocol(protocol))
        return "none: " + std::string(std::strerror(error));
    if (s.OpenFor(family) == 0)
        return s.Description();
    return "none: " + s.FailureReason();
}

} // namespace kv
