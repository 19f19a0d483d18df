// hoplark-probe: the one program that may hold the raw-socket right. It opens its raw
// ICMP socket (and a raw ICMPv6 socket where it can, and raw TCP sockets for SYN
// probes), gives up every capability, and only then serves Hoplark's probe
// requests on its standard input and output (the conversation is described in
// probeprotocol.h), within the probe budget its user's helpers share
// (probebudget.h). No Qt, no configuration, nothing read from the environment.
#include "common/platform/helperline.h"
#include "tracer/helper/ipv6headers.h"
#include "tracer/helper/probebudget.h"
#include "tracer/helper/probeprotocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/filter.h>
#include <linux/icmp.h>
#include <linux/sockios.h>
#include <netinet/icmp6.h>
#include <poll.h>
#include <sys/capability.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

using namespace kv::probehelper;

namespace {

using kv::helper::CloseStrayDescriptors;
using kv::helper::Say;
using kv::helper::StartedByHand;

uint64_t Microseconds()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1'000'000 + uint64_t(t.tv_nsec) / 1000;
}

// When the kernel took the socket's last datagram in, on the monotonic clock: its
// receive stamp (wall clock) carried over by the stamp's age; the time of reading
// when no plausible stamp is there (the wall clock may be set meanwhile). Asking once
// right after the socket opens turns the stamps on for what comes next.
uint64_t ReceivedAt(int fd)
{
    // The wall clock first: a pause between the two readings then makes the time
    // found later, never earlier, than the real one (an answer is never taken for
    // one that came before its probe went out).
    timespec stamp{}, wall{};
    const bool stamped = ::ioctl(fd, SIOCGSTAMPNS, &stamp) == 0 && clock_gettime(CLOCK_REALTIME, &wall) == 0;
    const uint64_t now = Microseconds();
    if (!stamped)
        return now;
    const int64_t age = (int64_t(wall.tv_sec) - int64_t(stamp.tv_sec)) * 1000000 +
                        (int64_t(wall.tv_nsec) - int64_t(stamp.tv_nsec)) / 1000;
    return age > 0 && age < 1000000 && uint64_t(age) < now ? now - uint64_t(age) : now;
}

[[noreturn]] void Refuse(const std::string& why)
{
    Say("REFUSED " + why + "\n");
    if (StartedByHand())
        std::fprintf(stderr, "%s: refused: %s\n", kProgramName, why.c_str());
    _exit(2);
}

// Permitted, effective, inheritable and ambient sets emptied; no exec can bring a
// right back.
bool DropEveryCapability()
{
    cap_t none = cap_init();
    if (!none)
        return false;
    const bool cleared = cap_set_proc(none) == 0;
    cap_free(none);
    return cleared && cap_reset_ambient() == 0 && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

// A random identifier: a process id would be the identifier of some other user's
// ping, whose answers and errors this helper would then see as its own.
uint16_t RandomIdentifier()
{
    uint16_t identifier = 0;
    if (::getrandom(&identifier, sizeof identifier, 0) == ssize_t(sizeof identifier))
        return identifier;
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint16_t(uint32_t(::getpid()) * 2654435761u ^ uint32_t(t.tv_nsec));
}

// The budget of this user's helpers in this network namespace: the namespace's
// inode number names its file (helpers elsewhere probe through another stack).
std::string BudgetName()
{
    struct stat st {};
    if (::stat("/proc/self/ns/net", &st) != 0)
        return "rate";
    return "rate-" + std::to_string(st.st_ino);
}

// Reads what a raw socket holds, for the book to match. The raw IPv4 sockets read
// whole IP datagrams; the raw IPv6 ones the bare message (ICMPv6, or a TCP segment
// for protocol 6), which goes behind the IPv6 header its sender would have put.
void ReadRaw(int fd, bool v6, ProbeBook& book, uint8_t* received, size_t capacity, uint8_t protocol6 = IPPROTO_ICMPV6)
{
    const size_t header = v6 ? kv::kIp6HeaderLength : 0;
    for (;;) {
        sockaddr_in6 from{};
        iovec iov{received + header, capacity - header};
        alignas(cmsghdr) char control[64];
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n < 0)
            break;
        if (v6) {
            kv::WriteIp6Header(received, size_t(n), from.sin6_addr.s6_addr, nullptr);
            received[6] = protocol6;
            // The hop limit it arrived with (0: not known).
            received[7] = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
                if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT &&
                    c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                    int hops = 0;
                    std::memcpy(&hops, CMSG_DATA(c), sizeof hops);
                    received[7] = hops > 0 && hops < 256 ? uint8_t(hops) : 0;
                }
        }
        const uint64_t now = ReceivedAt(fd);
        Answer a;
        if (book.Match(received, header + size_t(n), now, a))
            Say(FormatAnswer(a, now));
    }
}

// The sockets opened while the right was held, and the local ports of the flows.
struct Sockets {
    int raw = -1, raw6 = -1; // raw ICMP and ICMPv6: every probe's answers and reports
    int tcp = -1, tcp6 = -1; // raw TCP: sends the SYNs, reads the destinations' answers
    // Per kind (UDP, SYN), family and flow: the ordinary socket holding its local port.
    struct Flow {
        int fd = -1;
        uint16_t port = 0;
    };
    Flow flows[2][2][kMaxFlows];
};

// Reads every raw socket that has something.
void ReadAll(const Sockets& s, ProbeBook& book, uint8_t* received, size_t capacity)
{
    ReadRaw(s.raw, false, book, received, capacity);
    if (s.raw6 >= 0)
        ReadRaw(s.raw6, true, book, received, capacity);
    if (s.tcp >= 0)
        ReadRaw(s.tcp, false, book, received, capacity);
    if (s.tcp6 >= 0)
        ReadRaw(s.tcp6, true, book, received, capacity, IPPROTO_TCP);
}

// Waits for the raw sockets (at most until deadline, in microseconds, or for ever
// with none) and for the caller's input when asked; true when the input has
// something (or ended).
bool WaitFor(const Sockets& s, ProbeBook& book, uint8_t* received, size_t capacity, bool input, uint64_t deadline)
{
    pollfd fds[5] = {{s.raw, POLLIN, 0},
                     {s.raw6, POLLIN, 0},
                     {s.tcp, POLLIN, 0},
                     {s.tcp6, POLLIN, 0},
                     {input ? STDIN_FILENO : -1, POLLIN, 0}};
    timespec t{};
    if (deadline) {
        const uint64_t now = Microseconds();
        const uint64_t wait = deadline > now ? deadline - now : 0;
        t = timespec{time_t(wait / 1'000'000), long(wait % 1'000'000) * 1000};
    }
    if (::ppoll(fds, 5, deadline ? &t : nullptr, nullptr) <= 0)
        return false;
    bool any = false;
    for (int i = 0; i < 4; ++i)
        any = any || (fds[i].revents & POLLIN);
    if (any)
        ReadAll(s, book, received, capacity);
    return fds[4].revents & (POLLIN | POLLHUP | POLLERR);
}

// The local port of a UDP or SYN flow: an ordinary socket bound to a port of the
// kernel's choice holds it for the whole conversation (a TCP one never listens, so the
// kernel resets what a destination's SYN-ACK would open). 0 when none can be had.
uint16_t FlowPort(Sockets& s, const Probe& p, int& fd)
{
    const bool v6 = p.destination.IsV6();
    const bool udp = p.kind == Probe::Kind::Udp;
    Sockets::Flow& f = s.flows[udp ? 0 : 1][v6 ? 1 : 0][p.flow];
    if (f.fd < 0) {
        const int family = v6 ? AF_INET6 : AF_INET;
        const int opened = ::socket(family, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
        sockaddr_in6 local{};
        local.sin6_family = sa_family_t(family); // sockaddr_in keeps its family there too
        socklen_t length = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (opened < 0 || ::bind(opened, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
            ::getsockname(opened, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
            const int e = errno;
            if (opened >= 0)
                ::close(opened);
            errno = e;
            return 0;
        }
        // Nothing is read from it: what comes to the port is no answer.
        const int small = 1;
        ::setsockopt(opened, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        f.fd = opened;
        f.port = ntohs(local.sin6_port); // where sockaddr_in keeps its port too
    }
    fd = f.fd;
    return f.port;
}

// The address the route to destination leaves from: a UDP socket connected to it
// says (nothing is sent).
bool SourceFor(const kv::HostAddress& destination, kv::HostAddress& source)
{
    const bool v6 = destination.IsV6();
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 to{};
    const socklen_t toLength = ToSocketAddress(destination, to);
    to.sin6_port = htons(9); // any port: connecting only picks the route
    sockaddr_in6 local{};
    socklen_t length = sizeof local;
    const bool found = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), toLength) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0;
    const int e = errno;
    ::close(fd);
    errno = e;
    if (found)
        source = v6 ? kv::HostAddress::V6(local.sin6_addr)
                    : kv::HostAddress(reinterpret_cast<const sockaddr_in&>(local).sin_addr.s_addr);
    return found;
}

bool SetTtlAndTos(int fd, bool v6, const Probe& p)
{
    return v6 ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &p.ttl, sizeof p.ttl) == 0 &&
                    ::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &p.tos, sizeof p.tos) == 0
              : ::setsockopt(fd, IPPROTO_IP, IP_TTL, &p.ttl, sizeof p.ttl) == 0 &&
                    ::setsockopt(fd, IPPROTO_IP, IP_TOS, &p.tos, sizeof p.tos) == 0;
}

// Sends one probe: its bytes on the wire, or -1 with errno set. What it went from
// (a UDP or SYN probe's local port) goes into the book with it.
ssize_t Send(Sockets& s, const Probe& p, uint16_t identifier, ProbeBook& book, uint64_t now)
{
    const bool v6 = p.destination.IsV6();
    uint8_t packet[kMaxSize];
    size_t length = 0;
    int fd = v6 ? s.raw6 : s.raw;
    uint16_t sourcePort = 0;
    sockaddr_in6 to{};
    const socklen_t toLength = ToSocketAddress(p.destination, to);
    if (v6 && s.raw6 < 0) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    if (p.kind == Probe::Kind::Echo) {
        length = BuildEchoRequest(p, identifier, packet);
    } else if (p.kind == Probe::Kind::Udp) {
        if (!(sourcePort = FlowPort(s, p, fd)))
            return -1;
        length = BuildUdpPayload(p, identifier, packet);
        to.sin6_port = htons(p.port); // where sockaddr_in keeps its port too
    } else {
        int reserved = -1;
        fd = v6 ? s.tcp6 : s.tcp;
        if (fd < 0) {
            errno = EPROTONOSUPPORT;
            return -1;
        }
        kv::HostAddress source;
        if (!(sourcePort = FlowPort(s, p, reserved)) || !SourceFor(p.destination, source))
            return -1;
        BuildSyn(p, identifier, sourcePort, source, packet);
        length = kSynLength;
    }
    if (!SetTtlAndTos(fd, v6, p))
        return -1;
    book.Add(p, now, sourcePort);
    const ssize_t sent = ::sendto(fd, packet, length, 0, reinterpret_cast<sockaddr*>(&to), toLength);
    // A UDP probe's bytes on the wire: its header and payload.
    return sent >= 0 && p.kind == Probe::Kind::Udp ? ssize_t(p.size) : sent;
}

void Serve(Sockets& s, uint16_t identifier, ProbeBudget& budget)
{
    RequestReader reader;
    RateLimit rate;
    ProbeBook book(identifier);
    uint8_t received[65536];
    char input[4096];
    for (;;) {
        if (!WaitFor(s, book, received, sizeof received, true, 0))
            continue;
        const ssize_t n = ::read(STDIN_FILENO, input, sizeof input);
        if (n < 0 && errno == EINTR)
            continue;
        std::string why;
        if (n <= 0) {
            if (!reader.Finish(why))
                Refuse(why);
            _exit(0);
        }
        reader.Feed(input, size_t(n));
        Probe p;
        for (;;) {
            const RequestReader::Status status = reader.Next(p, why);
            if (status == RequestReader::Status::NeedMore)
                break;
            if (status == RequestReader::Status::Refused)
                Refuse(why);
            // What came in meanwhile is read before the next probe goes: one read of
            // requests can be a burst of many probes, and the raw sockets get a copy of
            // every ICMP message of the namespace (another program's pings too), so
            // their queues must not fill up while this helper's answers wait unread.
            ReadAll(s, book, received, sizeof received);
            uint64_t now = Microseconds();
            if (!rate.Admit(now))
                Refuse("more than " + std::to_string(kMaxProbesPerSecond) + " probes per second");
            // This user's turn: until then the answers still come in as they arrive.
            const uint64_t turn = budget.Take(now);
            while ((now = Microseconds()) < turn)
                WaitFor(s, book, received, sizeof received, false, turn);
            const ssize_t sent = Send(s, p, identifier, book, now);
            if (sent < 0)
                Say("SENDERR " + std::to_string(p.sequence) + " " + std::to_string(errno) + "\n");
            else
                Say("SENT " + std::to_string(p.sequence) + " " + std::to_string(sent) + " " + std::to_string(now) +
                    "\n");
        }
    }
}

// Lets through a raw TCP socket only what may answer a SYN: a segment with ACK and
// SYN or RST set (every other segment of the namespace would reach it too).
void FilterTcp(int fd, bool v6)
{
    // An IPv4 raw socket's datagram starts at the IP header; an IPv6 one's at TCP.
    sock_filter v4[] = {
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),           // X = the IP header's length
        BPF_STMT(BPF_LD | BPF_B | BPF_IND, 13),           // A = the TCP flags
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x10, 0, 2), // ACK
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x06, 0, 1), // SYN or RST
        BPF_STMT(BPF_RET | BPF_K, 0xFFFF),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    sock_filter v6code[] = {
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 13),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x10, 0, 2),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x06, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xFFFF),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    sock_fprog program{};
    if (v6)
        program = sock_fprog{uint16_t(sizeof v6code / sizeof v6code[0]), v6code};
    else
        program = sock_fprog{uint16_t(sizeof v4 / sizeof v4[0]), v4};
    ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
}

} // namespace

int main(int argc, char** argv)
{
    CloseStrayDescriptors();
    std::signal(SIGPIPE, SIG_IGN);
    Sockets s;
    const int raw = s.raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    const int rawError = errno;
    // IPv6 is served where the machine has it; without it the helper serves IPv4.
    const int raw6 = s.raw6 = raw >= 0 ? ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6) : -1;
    // SYN probes where the raw TCP sockets open; echo and UDP probes need none.
    if (raw >= 0)
        s.tcp = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_TCP);
    if (raw6 >= 0)
        s.tcp6 = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_TCP);
    if (!DropEveryCapability()) {
        Say("FAILED " + std::to_string(errno) + " cannot give up its capabilities\n");
        return 1;
    }
    if (raw < 0) {
        const std::string self = argc > 0 && argv[0] && argv[0][0] == '/' ? argv[0] : kProgramName;
        Say("FAILED " + std::to_string(rawError) + " cannot open a raw ICMP socket: " + std::strerror(rawError) + "\n");
        if (StartedByHand())
            std::fprintf(stderr,
                         "%s: cannot open a raw ICMP socket: %s\n"
                         "It needs the raw-socket right: sudo setcap cap_net_raw+ep %s\n",
                         kProgramName, std::strerror(rawError), self.c_str());
        return 1;
    }
    // Only the kinds of message a probe can be answered with reach the helper.
    icmp_filter filter{};
    filter.data = ~((1u << ICMP_ECHOREPLY) | (1u << ICMP_DEST_UNREACH) | (1u << ICMP_TIME_EXCEEDED));
    ::setsockopt(raw, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    if (raw6 >= 0) {
        icmp6_filter filter6;
        ICMP6_FILTER_SETBLOCKALL(&filter6);
        ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter6);
        ICMP6_FILTER_SETPASS(ICMP6_DST_UNREACH, &filter6);
        ICMP6_FILTER_SETPASS(ICMP6_PACKET_TOO_BIG, &filter6);
        ICMP6_FILTER_SETPASS(ICMP6_TIME_EXCEEDED, &filter6);
        ::setsockopt(raw6, IPPROTO_ICMPV6, ICMP6_FILTER, &filter6, sizeof filter6);
        const int on = 1;
        ::setsockopt(raw6, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on);
    }
    if (s.tcp >= 0)
        FilterTcp(s.tcp, false);
    if (s.tcp6 >= 0) {
        FilterTcp(s.tcp6, true);
        const int on = 1;
        ::setsockopt(s.tcp6, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on);
    }
    for (const int fd : {s.raw, s.raw6, s.tcp, s.tcp6})
        if (fd >= 0)
            ReceivedAt(fd);
    ProbeBudget budget;
    int budgetError = 0;
    const std::string budgetFailure = budget.Open(ProbeBudget::FolderFor(::getuid()), BudgetName(), budgetError);
    if (!budgetFailure.empty()) {
        Say("FAILED " + std::to_string(budgetError) + " " + budgetFailure + "\n");
        if (StartedByHand())
            std::fprintf(stderr, "%s: %s\n", kProgramName, budgetFailure.c_str());
        return 1;
    }
    const uint16_t identifier = RandomIdentifier();
    Say("READY " + std::to_string(identifier) + (raw6 >= 0 ? " ipv6" : "") + "\n");
    Serve(s, identifier, budget);
}
