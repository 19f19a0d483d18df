// hoplark-probe: the one program that may hold the raw-socket right. It opens its raw
// ICMP socket (and a raw ICMPv6 socket where it can), gives up every capability, and only then serves Hoplark's probe
// requests on its standard input and output (the conversation is described in
// probeprotocol.h), within the probe budget its user's helpers share
// (probebudget.h). No Qt, no configuration, nothing read from the environment.
#include "tracer/helper/ipv6headers.h"
#include "tracer/helper/probebudget.h"
#include "tracer/helper/probeprotocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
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

// The whole line or nothing: a caller that went away ends the helper.
void Say(const std::string& line)
{
    size_t done = 0;
    while (done < line.size()) {
        const char* p = line.data() + done;
        const size_t left = line.size() - done;
        ssize_t n = ::send(STDOUT_FILENO, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) // started by hand: a terminal or a file
            n = ::write(STDOUT_FILENO, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            _exit(0);
        done += size_t(n);
    }
}

// Started by hand rather than by Hoplark (its output is no socket): the person at
// the terminal gets the words too.
bool StartedByHand()
{
    struct stat st {};
    return ::fstat(STDOUT_FILENO, &st) != 0 || !S_ISSOCK(st.st_mode);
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

// Descriptors its starter left open (a file Hoplark inherited, say) have no business
// in a program holding a right: only 0-2 stay.
void CloseStrayDescriptors()
{
    if (::close_range(3, ~0U, 0) == 0)
        return;
    rlimit limit{};
    const rlim_t last =
        ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
    for (rlim_t fd = 3; fd < last; ++fd)
        ::close(int(fd));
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

// Reads what a raw socket holds, for the book to match. The raw ICMP socket reads
// whole IP datagrams; the raw ICMPv6 socket the bare message, which goes behind the
// IPv6 header its sender would have put.
void ReadIcmp(int fd, bool v6, ProbeBook& book, uint8_t* received, size_t capacity)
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

// Waits for the raw sockets (at most until deadline, in microseconds) and
// hands on the answers they hold.
void AnswerUntil(int raw, int raw6, ProbeBook& book, uint8_t* received, size_t capacity, uint64_t deadline)
{
    pollfd fds[2] = {{raw, POLLIN, 0}, {raw6, POLLIN, 0}};
    const uint64_t now = Microseconds();
    const uint64_t wait = deadline > now ? deadline - now : 0;
    timespec t{time_t(wait / 1'000'000), long(wait % 1'000'000) * 1000};
    if (::ppoll(fds, raw6 >= 0 ? 2 : 1, &t, nullptr) <= 0)
        return;
    if (fds[0].revents & POLLIN)
        ReadIcmp(raw, false, book, received, capacity);
    if (raw6 >= 0 && (fds[1].revents & POLLIN))
        ReadIcmp(raw6, true, book, received, capacity);
}

void Serve(int raw, int raw6, uint16_t identifier, ProbeBudget& budget)
{
    RequestReader reader;
    RateLimit rate;
    ProbeBook book(identifier);
    uint8_t packet[kMaxSize];
    uint8_t received[65536];
    char input[4096];
    for (;;) {
        pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {raw, POLLIN, 0}, {raw6, POLLIN, 0}};
        if (::poll(fds, raw6 >= 0 ? 3 : 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            _exit(1);
        }
        if (fds[1].revents & POLLIN)
            ReadIcmp(raw, false, book, received, sizeof received);
        if (raw6 >= 0 && (fds[2].revents & POLLIN))
            ReadIcmp(raw6, true, book, received, sizeof received);
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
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
            const RequestReader::Status s = reader.Next(p, why);
            if (s == RequestReader::Status::NeedMore)
                break;
            if (s == RequestReader::Status::Refused)
                Refuse(why);
            // What came in meanwhile is read before the next probe goes: one read of
            // requests can be a burst of many probes, and the raw socket gets a copy of
            // every ICMP message of the namespace (another program's pings too), so
            // its queue must not fill up while this helper's answers wait unread.
            ReadIcmp(raw, false, book, received, sizeof received);
            if (raw6 >= 0)
                ReadIcmp(raw6, true, book, received, sizeof received);
            uint64_t now = Microseconds();
            if (!rate.Admit(now))
                Refuse("more than " + std::to_string(kMaxProbesPerSecond) + " probes per second");
            const bool v6 = p.destination.IsV6();
            if (v6 && raw6 < 0) {
                Say("SENDERR " + std::to_string(p.sequence) + " " + std::to_string(EAFNOSUPPORT) + "\n");
                continue;
            }
            // This user's turn: until then the answers still come in as they arrive.
            const uint64_t turn = budget.Take(now);
            while ((now = Microseconds()) < turn)
                AnswerUntil(raw, raw6, book, received, sizeof received, turn);
            const int fd = v6 ? raw6 : raw;
            const bool limited = v6 ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &p.ttl, sizeof p.ttl) == 0 &&
                                          ::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &p.tos, sizeof p.tos) == 0
                                    : ::setsockopt(fd, IPPROTO_IP, IP_TTL, &p.ttl, sizeof p.ttl) == 0 &&
                                          ::setsockopt(fd, IPPROTO_IP, IP_TOS, &p.tos, sizeof p.tos) == 0;
            if (!limited) {
                Say("SENDERR " + std::to_string(p.sequence) + " " + std::to_string(errno) + "\n");
                continue;
            }
            const size_t length = BuildEchoRequest(p, identifier, packet);
            sockaddr_in6 to{};
            const socklen_t toLength = ToSocketAddress(p.destination, to);
            book.Add(p, now);
            const ssize_t sent = ::sendto(fd, packet, length, 0, reinterpret_cast<sockaddr*>(&to), toLength);
            if (sent < 0)
                Say("SENDERR " + std::to_string(p.sequence) + " " + std::to_string(errno) + "\n");
            else
                Say("SENT " + std::to_string(p.sequence) + " " + std::to_string(sent) + " " + std::to_string(now) +
                    "\n");
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    CloseStrayDescriptors();
    std::signal(SIGPIPE, SIG_IGN);
    const int raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    const int rawError = errno;
    // IPv6 is served where the machine has it; without it the helper serves IPv4.
    const int raw6 = raw >= 0 ? ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6) : -1;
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
    ReceivedAt(raw);
    if (raw6 >= 0)
        ReceivedAt(raw6);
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
    Serve(raw, raw6, identifier, budget);
}
