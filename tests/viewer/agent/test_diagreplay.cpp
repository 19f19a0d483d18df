// The netlink table reader on answers recorded from a kernel (a namespace with a
// listener on 127.0.0.1:5000, one connection to it from port 37500, and a UDP socket
// on 0.0.0.0:6001), replayed through its kernel calls: answers split over several
// receive buffers, and a dump that fails in the middle.
#include "viewer/agent/kerneltables.h"
#include "viewer/kernel/sockdiag.h"
#include "tests/support/helpers.h"
#include "tests/support/testmain.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace kv {

bool operator==(const KernelTcpRow& a, const KernelTcpRow& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::ostream& operator<<(std::ostream& out, const KernelTcpRow& r)
{
    return out << "{" << r.state << " " << r.localAddr << ":" << r.localPort << " " << r.remoteAddr << ":"
               << r.remotePort << "}";
}

} // namespace kv

using namespace kv;

namespace {

using Bytes = std::vector<char>;

Bytes Hex(const std::string& text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(char(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// The TCP dump as the kernel gave it: three messages (with their attributes) in one
// receive buffer, NLMSG_DONE in a second.
const std::string kListener = // 127.0.0.1:5000 LISTEN
    "7c0000001400020001000000ae100000020a0000138800007f00000100000000"
    "000000000000000000000000000000000000000000000000000000009ee00000"
    "00000000000000000000000080000000000000003ae404000500080000000000"
    "08000f00000000000c00150001000000000000000600160052000000";
const std::string kClient = // 127.0.0.1:37500 -> 127.0.0.1:5000 ESTABLISHED
    "7c0000001400020001000000ae10000002010000927c13887f00000100000000"
    "00000000000000007f000001000000000000000000000000000000009fe00000"
    "00000000000000000000000000000000000000003be404000500080000000000"
    "08000f00000000000c00150001000000000000000600160052000000";
const std::string kServer = // 127.0.0.1:5000 -> 127.0.0.1:37500 ESTABLISHED
    "7c0000001400020001000000ae100000020100001388927c7f00000100000000"
    "00000000000000007f00000100000000000000000000000000000000a0e00000"
    "00000000000000000000000000000000000000003ce404000500080000000000"
    "08000f00000000000c00150001000000000000000600160052000000";
const std::string kTcpDone = "140000000300020001000000ae10000000000000";
// The UDP dump: one message, then NLMSG_DONE.
const std::string kUdpSocket = // 0.0.0.0:6001
    "7c0000001400020001000000af10000002070000177100000000000000000000"
    "00000000000000000000000000000000000000000000000000000000a1e00000"
    "00000000000000000000000000000000000000003de404000500080000000000"
    "08000f00000000000c00150001000000000000000600160050000000";
const std::string kUdpDone = "140000000300020001000000af10000000000000";
// A dump interrupted: NLMSG_ERROR with -EINTR, quoting the request's header.
const std::string kError = "24000000020000000100000000000000fcffffff4800000014000300010000000000000000000000";

const std::vector<KernelTcpRow> kTcpRows = {
    {2, kvtest::Addr("127.0.0.1"), 5000, 0, 0},
    {5, kvtest::Addr("127.0.0.1"), 37500, kvtest::Addr("127.0.0.1"), 5000},
    {5, kvtest::Addr("127.0.0.1"), 5000, kvtest::Addr("127.0.0.1"), 37500},
};

// A kernel that answers each dump request with the next scripted answer, queued on
// the socket the request came in on, one receive buffer per part: parts a reader
// leaves unread stay on that socket, as they would in the kernel.
struct ReplayKernel {
    std::deque<std::vector<Bytes>> answers;
    std::map<int, std::deque<Bytes>> queued;
    std::vector<int> requests; // the protocol of each request
    int opened = 0, closed = 0;

    NetlinkTableSource::DiagCalls Calls()
    {
        NetlinkTableSource::DiagCalls calls;
        calls.open = [this] { return 100 + ++opened; };
        calls.send = [this](int fd, const void* request, size_t length) -> ssize_t {
            struct Request {
                nlmsghdr nlh;
                inet_diag_req_v2 req;
            } r{};
            EXPECT_EQ(length, sizeof r);
            std::memcpy(&r, request, std::min(length, sizeof r));
            EXPECT_EQ(r.nlh.nlmsg_type, SOCK_DIAG_BY_FAMILY);
            EXPECT_EQ(r.nlh.nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
            EXPECT_EQ(r.req.sdiag_family, AF_INET);
            EXPECT_EQ(r.req.idiag_states, kConnectionTableStates);
            requests.push_back(r.req.sdiag_protocol);
            if (answers.empty())
                return -1;
            for (Bytes& part : answers.front())
                queued[fd].push_back(std::move(part));
            answers.pop_front();
            return ssize_t(length);
        };
        calls.recv = [this](int fd, void* buffer, size_t length, int) -> ssize_t {
            std::deque<Bytes>& q = queued[fd];
            if (q.empty()) { // a real socket would wait here
                errno = EAGAIN;
                return -1;
            }
            const Bytes part = std::move(q.front());
            q.pop_front();
            EXPECT_LE(part.size(), length);
            std::memcpy(buffer, part.data(), std::min(part.size(), length));
            return ssize_t(part.size());
        };
        calls.close = [this](int fd) {
            ++closed;
            queued.erase(fd);
        };
        return calls;
    }
};

} // namespace

TEST(DiagReplay, RecordedDumpsGiveTheirRowsHoweverTheAnswerIsSplit)
{
    const Bytes all = Hex(kListener + kClient + kServer);
    const Bytes withDone = Hex(kListener + kClient + kServer + kTcpDone);
    struct Case {
        const char* what;
        std::vector<Bytes> parts;
    };
    const Case cases[] = {
        {"as recorded: the messages, then the end", {all, Hex(kTcpDone)}},
        {"one buffer", {withDone}},
        {"a buffer per message", {Hex(kListener), Hex(kClient), Hex(kServer), Hex(kTcpDone)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReplayKernel kernel;
        kernel.answers.push_back(c.parts);
        NetlinkTableSource source(kernel.Calls());
        ASSERT_TRUE(source.Available());
        std::vector<KernelTcpRow> rows{{9, 9, 9, 9, 9}}; // replaced, not appended to
        ASSERT_TRUE(source.Read(&rows));
        EXPECT_EQ(rows, kTcpRows);
        EXPECT_EQ(kernel.requests, std::vector<int>{IPPROTO_TCP});
    }

    ReplayKernel kernel;
    kernel.answers.push_back({Hex(kUdpSocket), Hex(kUdpDone)});
    NetlinkTableSource source(kernel.Calls());
    std::vector<KernelUdpRow> rows;
    ASSERT_TRUE(source.Read(&rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].localAddr, 0u);
    EXPECT_EQ(rows[0].localPort, 6001u);
    EXPECT_EQ(kernel.requests, std::vector<int>{IPPROTO_UDP});
}

// An error in the middle of a dump, or an answer that stops short, fails the read
// with no rows; the rest of the failed answer is left behind with its socket, and
// the next dump, on a new socket, gives the whole table.
TEST(DiagReplay, AFailedDumpLeavesNoRowsAndTheNextStartsClean)
{
    struct Case {
        const char* what;
        std::vector<Bytes> parts;
    };
    const Case cases[] = {
        {"an error after the first part", {Hex(kListener), Hex(kError), Hex(kServer + kTcpDone)}},
        {"an error inside a part", {Hex(kListener + kError + kClient), Hex(kServer + kTcpDone)}},
        {"a message cut short", {Hex(kListener + kClient.substr(0, 100)), Hex(kServer + kTcpDone)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReplayKernel kernel;
        kernel.answers.push_back(c.parts);
        kernel.answers.push_back({Hex(kListener + kClient + kServer), Hex(kTcpDone)});
        NetlinkTableSource source(kernel.Calls());
        std::vector<KernelTcpRow> rows;
        EXPECT_FALSE(source.Read(&rows));
        EXPECT_TRUE(rows.empty()) << rows.size() << " rows of a failed dump";
        EXPECT_EQ(kernel.opened, 2);
        EXPECT_EQ(kernel.closed, 1);
        ASSERT_TRUE(source.Read(&rows));
        EXPECT_EQ(rows, kTcpRows);
    }

    // A socket that gives nothing (a kernel that closed it) fails the read as well,
    // and is replaced: the next dump does not wait on it for the rest of this one.
    ReplayKernel silent;
    silent.answers.push_back({}); // the request is taken, no answer comes
    NetlinkTableSource source(silent.Calls());
    std::vector<KernelUdpRow> rows{{1, 2}};
    EXPECT_FALSE(source.Read(&rows));
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(silent.opened, 2);
    EXPECT_EQ(silent.closed, 1);
}
