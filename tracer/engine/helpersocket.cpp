#include "tracer/engine/helpersocket.h"

#include "common/ipv6text.h"
#include "tracer/engine/datagram.h"
#include "tracer/engine/probesettings.h"
#include "tracer/engine/udpsocket.h"
#include "tracer/helper/ipv6headers.h"
#include "tracer/helper/probeprotocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace kv {

namespace {

constexpr int kStartWaitMs = 5000;
constexpr int kSendWaitMs = 5000;
constexpr size_t kIpHeader = kIpHeaderLength;

// Monotonic, so a change of the wall clock cannot stretch or cut short the deadlines built on it.
uint64_t Microseconds()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1'000'000 + uint64_t(t.tv_nsec) / 1000;
}

bool StartsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

// The value of a " key=" field of a line; empty when it has none.
std::string Field(const std::string& line, const char* key)
{
    const std::string tag = std::string(" ") + key + "=";
    const size_t at = line.find(tag);
    if (at == std::string::npos)
        return {};
    const size_t from = at + tag.size();
    return line.substr(from, line.find(' ', from) - from);
}

// Hex digits into bytes; false for an odd count, another character or more than capacity.
bool FromHex(const std::string& hex, uint8_t* out, size_t capacity, size_t& length)
{
    const auto digit = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    if (hex.size() % 2 != 0 || hex.size() / 2 > capacity)
        return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = digit(hex[i]), low = digit(hex[i + 1]);
        if (high < 0 || low < 0)
            return false;
        out[i / 2] = uint8_t(high << 4 | low);
    }
    length = hex.size() / 2;
    return true;
}

// A report's quote of a UDP datagram or SYN rewritten as the echo request the probe
// loop sent: the quoted header's protocol (IPv6: the next header field that names it,
// behind any extension headers), then the first 8 bytes of what it carried (type,
// code, checksum, identifier, sequence); the rest, and what the router appended behind
// the quote, stay as they came. False when it quotes neither.
bool QuoteAsEchoRequest(bool v6, uint8_t* m, size_t length, uint16_t identifier, uint16_t sequence)
{
    uint8_t* q = m + 8;
    const size_t left = length - 8;
    size_t at = 0;
    uint8_t* protocol = nullptr;
    if (v6) {
        uint8_t upper = 0;
        size_t named = SIZE_MAX;
        if (left < kIp6HeaderLength || (q[0] >> 4) != 6 ||
            !WalkIpv6Headers(q, left, kIp6HeaderLength, q[6], at, upper, &named) || left < at + 8)
            return false;
        protocol = named == SIZE_MAX ? q + 6 : q + named;
    } else {
        at = left >= kIpHeader ? size_t(q[0] & 0x0F) * 4 : 0;
        if (at < kIpHeader || left < at + 8 || (q[0] >> 4) != 4)
            return false;
        protocol = q + 9;
    }
    if (*protocol != IPPROTO_UDP && *protocol != IPPROTO_TCP)
        return false;
    *protocol = v6 ? icmp6::kProtocol : uint8_t(IPPROTO_ICMP);
    uint8_t* echo = q + at;
    std::memset(echo, 0, 8);
    echo[0] = v6 ? icmp6::kEchoRequest : icmp::kEchoRequest;
    Store16(echo + 4, identifier);
    Store16(echo + 6, sequence);
    return true;
}

} // namespace

HelperSocket::HelperSocket(std::string path) : m_path(std::move(path)) {}

HelperSocket::~HelperSocket() { Close(); }

int HelperSocket::OpenFor(int family)
{
    Close();
    if (family != AF_INET && family != AF_INET6)
        return EAFNOSUPPORT;
    m_outcome = Outcome::Failed;
    m_helperText.clear();
    if (::access(m_path.c_str(), X_OK) != 0) {
        const int e = errno;
        m_outcome = Outcome::Missing;
        return e;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return errno;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pair[1], STDOUT_FILENO);
    // The helper gets its standard descriptors and nothing else of ours: whatever
    // this program inherited without close-on-exec stays here.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    char* argv[] = {m_path.data(), nullptr};
    char* envp[] = {nullptr}; // the helper needs nothing of the caller's environment
    const int spawned = posix_spawn(&m_pid, m_path.c_str(), &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pair[1]);
    if (spawned != 0) {
        ::close(pair[0]);
        m_pid = -1;
        m_outcome = spawned == ENOENT ? Outcome::Missing : Outcome::Failed;
        return spawned;
    }
    m_fd = pair[0];
    m_gone = false;
    m_input.clear();
    m_replies.clear();
    for (Sent& s : m_sent)
        s = Sent{};

    const uint64_t deadline = Microseconds() + uint64_t(kStartWaitMs) * 1000;
    std::string line;
    while (!NextLine(line)) {
        const uint64_t now = Microseconds();
        if (m_gone || now >= deadline)
            break;
        Pull(int((deadline - now) / 1000) + 1);
    }
    unsigned identifier = 0;
    int error = 0;
    int textAt = 0;
    int end = 0;
    if (std::sscanf(line.c_str(), "READY %5u%n", &identifier, &end) == 1 && identifier <= 0xFFFF) {
        // "READY <identifier> ipv6": it holds a raw ICMPv6 socket too.
        const bool v6 = line.compare(size_t(end), std::string::npos, " ipv6") == 0;
        if (family == AF_INET || v6) {
            m_identifier = uint16_t(identifier);
            m_outcome = Outcome::Ready;
            return 0;
        }
        m_helperText = "it has no raw ICMPv6 socket";
        EndHelper();
        return EAFNOSUPPORT;
    }
    if (std::sscanf(line.c_str(), "FAILED %d %n", &error, &textAt) == 1 && textAt > 0) {
        m_helperText = line.substr(size_t(textAt));
        // Only a refused raw socket means the helper lacks its right (it may fail on
        // its probe budget's folder with the same codes).
        const bool rawRefused = m_helperText.rfind("cannot open a raw", 0) == 0;
        m_outcome = rawRefused && (error == EPERM || error == EACCES) ? Outcome::NoRight : Outcome::Failed;
    } else {
        m_helperText = line.empty() ? "it did not start" : "it said \"" + line + "\"";
        error = EPROTO;
    }
    EndHelper();
    return error != 0 ? error : EPROTO;
}

void HelperSocket::Close() { EndHelper(); }

void HelperSocket::EndHelper()
{
    if (m_fd >= 0)
        ::close(m_fd); // the helper ends when its input does
    m_fd = -1;
    if (m_pid > 0) {
        // A bounded wait; a helper that does not end is killed.
        bool ended = false;
        // Up to 200 waits of 5 ms, about a second. A waitpid result of -1 also ends the loop, as
        // there is then no child left to wait for.
        for (int i = 0; i < 200 && !ended; ++i) {
            ended = ::waitpid(m_pid, nullptr, WNOHANG) != 0;
            if (!ended)
                ::poll(nullptr, 0, 5);
        }
        if (!ended) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    m_pid = -1;
}

int HelperSocket::SetTtl(int ttl)
{
    if (ttl < probehelper::kMinTtl || ttl > probehelper::kMaxTtl)
        return EINVAL;
    // Only remembered here; each PROBE line carries the value current when it is sent.
    m_ttl = ttl;
    return 0;
}

int HelperSocket::SetTos(int tos)
{
    if (tos < 0 || tos > 255)
        return EINVAL;
    m_tos = tos;
    return 0;
}

bool HelperSocket::Pull(int milliseconds)
{
    if (m_fd < 0 || m_gone)
        return false;
    pollfd p{m_fd, POLLIN, 0};
    // A timeout or a failed poll still returns true: false is kept for a closed or ended
    // connection.
    if (::poll(&p, 1, milliseconds) <= 0)
        return true;
    char buffer[4096];
    // Reads until nothing is left, so one call takes in a whole burst. An interrupted recv only
    // ends this round and does not mark the child as gone.
    for (;;) {
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            m_input.append(buffer, size_t(n));
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            m_gone = true;
        break;
    }
    return !m_gone;
}

bool HelperSocket::NextLine(std::string& line)
{
    const size_t end = m_input.find('\n');
    // An unfinished line stays in m_input until a later Pull brings its newline.
    if (end == std::string::npos)
        return false;
    line = m_input.substr(0, end);
    m_input.erase(0, end + 1);
    return true;
}

// Keeps below the helper's own limit, so that a long fast trace is slowed rather
// than refused.
void HelperSocket::Pace()
{
    constexpr uint64_t kWindow = 1'050'000;
    // m_sendTimes is a ring, so the slot about to be overwritten holds the time of the send 450
    // sends ago; 0 marks a slot not used yet. If that send was 300,000 microseconds ago, the wait
    // is 750,000.
    const uint64_t oldest = m_sendTimes[m_sendNext];
    const uint64_t now = Microseconds();
    if (oldest != 0 && now - oldest < kWindow) {
        const uint64_t wait = kWindow - (now - oldest);
        timespec t{time_t(wait / 1'000'000), long(wait % 1'000'000) * 1000};
        ::nanosleep(&t, nullptr);
    }
    m_sendTimes[m_sendNext] = Microseconds();
    m_sendNext = (m_sendNext + 1) % (sizeof m_sendTimes / sizeof m_sendTimes[0]);
}

ssize_t HelperSocket::SendTo(const uint8_t* data, size_t length, const HostAddress& destination, int& error)
{
    error = 0;
    if (m_fd < 0 || m_gone || length < 12) {
        error = m_fd < 0 || m_gone ? EPIPE : EINVAL;
        return -1;
    }
    const uint64_t asked = Microseconds();
    Pace();
    const uint16_t sequence = Load16(data + 6);
    const uint32_t stamp = Load32(data + 8);
    // The word that holds the flow's checksum, as the request carries it; fill bytes
    // there need no word.
    const uint16_t hold = Load16(data + ChecksumHoldOffset(int(length)));
    constexpr uint16_t kFillWord = uint16_t(icmp::kFillByte | (icmp::kFillByte << 8));
    const std::string address = AddressText(destination), ttl = std::to_string(m_ttl),
                      tos = m_tos ? " tos=" + std::to_string(m_tos) : std::string(),
                      port = std::to_string(m_protocol.DestinationPort()),
                      flow = m_flow > 0 ? " flow=" + std::to_string(m_flow % probehelper::kMaxFlows) : std::string();
    std::string request;
    // A UDP datagram as long as the echo request, carrying it from its identifier on;
    // a SYN carrying its sequence; otherwise the echo request itself.
    if (m_protocol.Protocol == ProbeProtocol::Udp)
        request = "UDP " + address + " " + ttl + " " + std::to_string(length) + " " + std::to_string(sequence) + " " +
                  std::to_string(stamp) + " " + port + flow + tos + "\n";
    else if (m_protocol.Protocol == ProbeProtocol::Tcp)
        request = "SYN " + address + " " + ttl + " " + std::to_string(sequence) + " " + port + flow + tos + "\n";
    else
        request = "PROBE " + address + " " + ttl + " " + std::to_string(length) + " " + std::to_string(sequence) + " " +
                  std::to_string(stamp) + tos + (hold != kFillWord ? " hold=" + std::to_string(hold) : std::string()) +
                  "\n";
    m_sent[sequence % 256] = Sent{true, sequence, stamp, destination, int(length), 0};
    if (::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
        error = EPIPE;
        return -1;
    }
    const uint64_t deadline = Microseconds() + uint64_t(kSendWaitMs) * 1000;
    for (;;) {
        std::string line;
        while (NextLine(line)) {
            unsigned seq = 0;
            long value = 0;
            unsigned long long wentUs = 0;
            int fields = 0;
            if (StartsWith(line, "REPLY ")) {
                m_replies.push_back(line);
            } else if ((fields = std::sscanf(line.c_str(), "SENT %u %ld %llu", &seq, &value, &wentUs)) >= 2 &&
                       seq == sequence) {
                // Only a plausible time counts (an older helper says none).
                const uint64_t now = Microseconds();
                if (fields == 3 && wentUs >= asked && wentUs <= now)
                    m_sent[sequence % 256].waitedUs = wentUs - asked;
                // As the other sockets say: what went out stands for the echo request.
                return m_protocol.Protocol == ProbeProtocol::Icmp ? ssize_t(value) : ssize_t(length);
            } else if (std::sscanf(line.c_str(), "SENDERR %u %ld", &seq, &value) == 2 && seq == sequence) {
                error = int(value);
                return -1;
            } else if (StartsWith(line, "REFUSED ")) {
                m_helperText = line.substr(8);
                m_gone = true;
                error = EPROTO;
                return -1;
            }
        }
        // Its last lines are read before a helper that ended counts as gone.
        if (m_gone || m_fd < 0) {
            error = EPIPE;
            return -1;
        }
        const uint64_t now = Microseconds();
        if (now >= deadline) {
            error = ETIMEDOUT;
            return -1;
        }
        Pull(int((deadline - now) / 1000) + 1);
    }
}

std::string HelperSocket::SendFailureReason(int error) const
{
    if (error == EPROTO && !m_helperText.empty())
        return "the probe helper refused: " + m_helperText;
    // The only broken pipe here is the helper's end of the socket gone.
    if (error == EPIPE)
        return "the probe helper ended";
    return IcmpTransport::SendFailureReason(error);
}

bool HelperSocket::WaitReadableOrWake(uint32_t milliseconds, int wakeFd)
{
    if (!m_replies.empty() || m_input.find('\n') != std::string::npos)
        return true;
    const int timeout = milliseconds > 0x7FFFFFFFu ? 0x7FFFFFFF : int(milliseconds);
    pollfd p[2] = {{wakeFd, POLLIN, 0}, {m_fd, POLLIN, 0}};
    if (m_fd < 0 || m_gone) {
        // Nothing will come: the wait lasts as asked (or until a wake) rather than spinning.
        ::poll(p, 1, timeout);
        return false;
    }
    return ::poll(p, 2, timeout) > 0;
}

ssize_t HelperSocket::Receive(uint8_t* buffer, size_t capacity, int& error)
{
    error = 0;
    m_receiveAgeUs = 0;
    Pull(0);
    std::string line;
    while (NextLine(line))
        if (StartsWith(line, "REPLY "))
            m_replies.push_back(line);
    while (!m_replies.empty()) {
        line = m_replies.front();
        m_replies.pop_front();
        unsigned type = 0, code = 0, sequence = 0;
        unsigned long long receivedUs = 0;
        unsigned mtu = 0; // of a report that the probe was too big
        char source[INET6_ADDRSTRLEN] = {};
        const int fields = std::sscanf(line.c_str(), "REPLY %3u %3u %5u %45s %llu %10u", &type, &code, &sequence,
                                       source, &receivedUs, &mtu);
        if (fields < 4)
            continue;
        HostAddress from;
        in_addr from4{};
        Ipv6Bytes from6{};
        if (inet_pton(AF_INET, source, &from4) == 1)
            from = HostAddress(from4.s_addr);
        else if (ParseIpv6(source, from6))
            from = HostAddress::V6(from6);
        else
            continue;
        const Sent& s = m_sent[sequence % 256];
        if (!s.used || s.sequence != sequence || s.destination.IsV6() != from.IsV6())
            continue;
        // The datagram a raw socket would have read.
        const bool v6 = from.IsV6();
        const size_t header = v6 ? kIp6HeaderLength : kIpHeader;
        uint8_t d[kIp6HeaderLength + probehelper::kMaxForwarded + probehelper::kMaxSize] = {};
        uint8_t* m = d + header;
        size_t total = 0;
        // The answer's own TTL as the helper saw it arrive; 0 (not known) without it.
        unsigned ttl = 0;
        const std::string ttlText = Field(line, "ttl");
        if (std::sscanf(ttlText.c_str(), "%3u", &ttl) != 1 || ttl > 255)
            ttl = 0;
        m[0] = uint8_t(type);
        m[1] = uint8_t(code);
        size_t forwarded = 0;
        const bool destinationsAnswer = m_protocol.Protocol == ProbeProtocol::Udp &&
                                        IsPortUnreachable(v6 ? AF_INET6 : AF_INET, uint8_t(type), uint8_t(code)) &&
                                        from == s.destination;
        if (destinationsAnswer)
            type = v6 ? icmp6::kEchoReply : icmp::kEchoReply, code = 0, m[0] = uint8_t(type), m[1] = 0;
        if (type == (v6 ? icmp6::kEchoReply : icmp::kEchoReply)) {
            total = header + size_t(s.size);
            std::memset(m + 8, icmp::kFillByte, size_t(s.size) - 8);
            Store16(m + 4, m_identifier);
            Store16(m + 6, s.sequence);
            Store32(m + 8, s.stamp);
        } else if (FromHex(Field(line, "icmp"), m, probehelper::kMaxForwarded, forwarded) && forwarded >= 8 &&
                   m[0] == type && m[1] == code) {
            // The router's report as it came: the request it quotes, and what it appended.
            total = header + forwarded;
            if (m_protocol.Protocol != ProbeProtocol::Icmp &&
                !QuoteAsEchoRequest(v6, m, forwarded, m_identifier, s.sequence))
                continue; // it quotes no probe of that protocol: no answer

        } else {
            std::memset(m, 0, probehelper::kMaxForwarded);
            m[0] = uint8_t(type);
            m[1] = uint8_t(code);
            uint8_t* quote = m + 8;
            total = header + 8 + header + 8;
            WriteIpHeaderFor(v6, quote, size_t(s.size), {}, s.destination);
            quote[header] = v6 ? icmp6::kEchoRequest : icmp::kEchoRequest;
            Store16(quote + header + 4, m_identifier);
            Store16(quote + header + 6, s.sequence);
            // The next-hop MTU where the router's report carried it.
            if (fields >= 6 && v6 && type == icmp6::kPacketTooBig)
                for (int i = 0; i < 4; ++i)
                    m[4 + i] = uint8_t(mtu >> (24 - 8 * i));
            else if (fields >= 6 && !v6 && type == icmp::kDestUnreachable && code == 4)
                m[6] = uint8_t(mtu >> 8), m[7] = uint8_t(mtu);
        }
        m_quotedHeaderKnown = forwarded > 0 || type == (v6 ? icmp6::kEchoReply : icmp::kEchoReply);
        WriteIpHeaderFor(v6, d, total - header, from, {}, uint8_t(ttl));
        const size_t n = total < capacity ? total : capacity;
        std::memcpy(buffer, d, n);
        // The helper's stamp is on the same monotonic clock; only a plausible age is
        // taken (an older helper may send none).
        const uint64_t now = Microseconds();
        if (fields >= 5 && receivedUs < now && now - receivedUs < 1000000)
            m_receiveAgeUs = int64_t(now - receivedUs);
        m_receiveAgeUs += int64_t(s.waitedUs);
        return ssize_t(n);
    }
    error = m_gone ? EPIPE : EAGAIN;
    return -1;
}

} // namespace kv
