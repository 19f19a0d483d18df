// The requests one update cycle sends the kernel through the agent: one dump per
// family and protocol, in the states ss asks for, however many of the tables are
// empty and whichever tables a walk runs into at its end.
#include "tests/viewer/engine/enginefixture.h"
#include "viewer/engine/sourceagent.h"
#include "viewer/kernel/sockdiag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using namespace kv;
using namespace kvtest;

namespace {

using Bytes = std::vector<char>;

// A socket as a dump gives it (addresses in the family's text form).
struct Socket {
    int family;
    int protocol;
    const char* local;
    uint16_t localPort;
    const char* remote;
    uint16_t remotePort;
    uint8_t state; // Linux number
};

void Append(Bytes& out, const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    out.insert(out.end(), p, p + size);
}

// A kernel that answers each dump with its sockets of the family and protocol asked
// for, in the states asked for, and keeps every request.
struct CountingKernel {
    std::vector<Socket> sockets;
    std::vector<inet_diag_req_v2> requests;
    std::deque<Bytes> queued;

    DiagCalls Calls()
    {
        DiagCalls calls;
        calls.open = [] { return 100; };
        calls.close = [](int) {};
        calls.send = [this](int, const void* data, size_t length) -> ssize_t {
            SockDiagRequest request{};
            std::memcpy(&request, data, std::min(length, sizeof request));
            requests.push_back(request.req);
            Bytes answer;
            for (const Socket& s : sockets) {
                if (s.family != request.req.sdiag_family || s.protocol != request.req.sdiag_protocol ||
                    !(request.req.idiag_states & (1u << s.state)))
                    continue;
                nlmsghdr nlh{};
                nlh.nlmsg_len = NLMSG_LENGTH(sizeof(inet_diag_msg));
                nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
                nlh.nlmsg_seq = request.nlh.nlmsg_seq;
                inet_diag_msg msg{};
                msg.idiag_family = uint8_t(s.family);
                msg.idiag_state = s.state;
                msg.id.idiag_sport = htons(s.localPort);
                msg.id.idiag_dport = htons(s.remotePort);
                EXPECT_EQ(inet_pton(s.family, s.local, msg.id.idiag_src), 1);
                EXPECT_EQ(inet_pton(s.family, s.remote, msg.id.idiag_dst), 1);
                Append(answer, &nlh, sizeof nlh);
                Append(answer, &msg, sizeof msg);
            }
            nlmsghdr done{};
            done.nlmsg_len = NLMSG_LENGTH(sizeof(int));
            done.nlmsg_type = NLMSG_DONE;
            done.nlmsg_seq = request.nlh.nlmsg_seq;
            const int zero = 0;
            Append(answer, &done, sizeof done);
            Append(answer, &zero, sizeof zero);
            queued.push_back(std::move(answer));
            return ssize_t(length);
        };
        calls.recv = [this](int, void* buffer, size_t length, int) -> ssize_t {
            if (queued.empty()) {
                errno = EAGAIN;
                return -1;
            }
            const Bytes part = std::move(queued.front());
            queued.pop_front();
            EXPECT_LE(part.size(), length);
            std::memcpy(buffer, part.data(), std::min(part.size(), length));
            return ssize_t(part.size());
        };
        return calls;
    }

    // The (family, protocol) of each request since the last call; each must ask
    // for the states of a connection table.
    std::multiset<std::tuple<int, int>> Take()
    {
        std::multiset<std::tuple<int, int>> asked;
        for (const inet_diag_req_v2& r : requests) {
            EXPECT_EQ(r.idiag_states, kConnectionTableStates) << "the states ss asks for";
            asked.insert({r.sdiag_family, r.sdiag_protocol});
        }
        requests.clear();
        return asked;
    }
};

const std::multiset<std::tuple<int, int>> kOncePerTable = {
    {AF_INET, IPPROTO_TCP}, {AF_INET, IPPROTO_UDP}, {AF_INET6, IPPROTO_TCP}, {AF_INET6, IPPROTO_UDP}};

} // namespace

TEST(KernelRequests, EachCycleDumpsEachFamilyAndProtocolOnceWhateverTheTablesHold)
{
    struct Case {
        const char* what;
        std::vector<Socket> sockets;
        size_t rows; // shown after a cycle
    };
    const std::vector<Case> cases = {
        {"an empty namespace", {}, 0},
        {"IPv4 TCP alone",
         {{AF_INET, IPPROTO_TCP, "0.0.0.0", 22, "0.0.0.0", 0, 10},
          {AF_INET, IPPROTO_TCP, "127.0.0.1", 22, "127.0.0.1", 40000, 1}},
         2},
        {"every table",
         {{AF_INET, IPPROTO_TCP, "127.0.0.1", 22, "127.0.0.1", 40000, 1},
          {AF_INET6, IPPROTO_TCP, "::", 80, "::", 0, 10},
          {AF_INET6, IPPROTO_TCP, "::1", 80, "::1", 41000, 1},
          {AF_INET, IPPROTO_UDP, "0.0.0.0", 53, "0.0.0.0", 0, 7},
          {AF_INET6, IPPROTO_UDP, "::", 5353, "::", 0, 7}},
         5},
        {"IPv6 listeners alone", {{AF_INET6, IPPROTO_TCP, "::", 80, "::", 0, 10}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CountingKernel kernel;
        kernel.sockets = c.sockets;
        NetlinkTableSource source(kernel.Calls());
        SourceAgent agent(source);
        ManualConnClock clock(1000000);
        ConnEngine engine(clock, nullptr);
        ASSERT_TRUE(engine.Init(agent));
        for (int cycle = 0; cycle < 3; ++cycle) {
            SCOPED_TRACE("cycle " + std::to_string(cycle));
            engine.UpdateTable(false);
            EXPECT_EQ(kernel.Take(), kOncePerTable);
            EXPECT_EQ(engine.List().Count(), c.rows);
        }
    }
}
