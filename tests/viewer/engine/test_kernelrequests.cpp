// The requests one update cycle sends the kernel through the agent: one dump per
// family and protocol, in the states ss asks for, however many of the tables are
// empty and whichever tables a walk runs into at its end; the owners and figures
// of the rows come from those dumps too.
#include "tests/viewer/engine/enginefixture.h"
#include "viewer/engine/conncolumns.h"
#include "viewer/engine/sourceagent.h"
#include "viewer/engine/socketdiag.h"
#include "viewer/kernel/sockdiag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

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
    uint32_t inode = 0;
    uint32_t rttUs = 0; // its tcp_info's, given when asked for
    uint64_t acked = 0;
    uint64_t received = 0;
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
                const bool info = s.protocol == IPPROTO_TCP && s.state != 10 &&
                                  (request.req.idiag_ext & (1u << (INET_DIAG_INFO - 1)));
                tcp_info figures{};
                figures.tcpi_rtt = s.rttUs;
                figures.tcpi_bytes_acked = s.acked;
                figures.tcpi_bytes_received = s.received;
                rtattr attribute{};
                attribute.rta_type = INET_DIAG_INFO;
                attribute.rta_len = uint16_t(RTA_LENGTH(sizeof figures));
                nlmsghdr nlh{};
                nlh.nlmsg_len = NLMSG_LENGTH(sizeof(inet_diag_msg)) + (info ? RTA_ALIGN(attribute.rta_len) : 0);
                nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
                nlh.nlmsg_seq = request.nlh.nlmsg_seq;
                inet_diag_msg msg{};
                msg.idiag_family = uint8_t(s.family);
                msg.idiag_state = s.state;
                msg.id.idiag_sport = htons(s.localPort);
                msg.id.idiag_dport = htons(s.remotePort);
                msg.idiag_inode = s.inode;
                msg.idiag_uid = 1000;
                EXPECT_EQ(inet_pton(s.family, s.local, msg.id.idiag_src), 1);
                EXPECT_EQ(inet_pton(s.family, s.remote, msg.id.idiag_dst), 1);
                Append(answer, &nlh, sizeof nlh);
                Append(answer, &msg, sizeof msg);
                if (info) {
                    Append(answer, &attribute, sizeof attribute);
                    Append(answer, &figures, sizeof figures);
                    answer.resize(answer.size() + RTA_ALIGN(attribute.rta_len) - attribute.rta_len);
                }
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

// With the Process column or the figures wanted, the rows' inodes, owner uids and
// figures are those of the reading's own dumps (asked with tcp_info when figures
// are wanted): no table is dumped twice, every cycle.
TEST(KernelRequests, OwnersAndFiguresComeFromTheReadingsOwnDumps)
{
    const std::vector<Socket> sockets = {
        {AF_INET, IPPROTO_TCP, "0.0.0.0", 22, "0.0.0.0", 0, 10, 5001, 0},
        {AF_INET, IPPROTO_TCP, "127.0.0.1", 22, "127.0.0.1", 40000, 1, 5002, 250},
        {AF_INET6, IPPROTO_TCP, "::1", 80, "::1", 41000, 1, 5003, 125},
        {AF_INET, IPPROTO_UDP, "0.0.0.0", 53, "0.0.0.0", 0, 7, 5004, 0},
        {AF_INET6, IPPROTO_UDP, "::", 5353, "::", 0, 7, 5005, 0},
    };
    const struct {
        bool processes, figures;
    } cases[] = {{true, false}, {false, true}, {true, true}};
    const std::string noProcesses = ::testing::TempDir() + "/" + UniqueName("noproc");
    ASSERT_EQ(::mkdir(noProcesses.c_str(), 0700), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.processes ? "processes " : "") + (c.figures ? "figures" : ""));
        CountingKernel kernel;
        kernel.sockets = sockets;
        NetlinkTableSource source(kernel.Calls());
        SourceAgent agent(source);
        ManualConnClock clock(1000000);
        ConnEngine engine(clock, nullptr);
        ASSERT_TRUE(engine.Init(agent));
        engine.options.UDP = true;
        ConnExtras& extras = engine.Extras();
        extras.processes = c.processes;
        extras.figures = c.figures;
        extras.ownerSetup.procRoot = noProcesses;                             // no process holds them
        extras.SetReader(std::make_unique<SocketDiagReader>(kernel.Calls())); // a dump of its own is counted too
        for (int cycle = 0; cycle < 3; ++cycle) {
            SCOPED_TRACE("cycle " + std::to_string(cycle));
            clock.Advance(1);
            engine.UpdateTable(false);
            for (const inet_diag_req_v2& r : kernel.requests)
                EXPECT_EQ((r.idiag_ext & (1u << (INET_DIAG_INFO - 1))) != 0,
                          c.figures && r.sdiag_protocol == IPPROTO_TCP);
            EXPECT_EQ(kernel.Take(), kOncePerTable);
            ASSERT_EQ(engine.List().Count(), sockets.size());
            for (const CConnItem& item : engine.List().Items()) {
                const auto s = std::find_if(sockets.begin(), sockets.end(), [&](const Socket& k) {
                    return k.localPort == item.localPort && k.remotePort == item.remotePort &&
                           (k.protocol == IPPROTO_TCP) == item.IsTcp();
                });
                ASSERT_NE(s, sockets.end()) << item.GetLogText();
                const SocketExtra& e = item.extra.Get();
                // UDP sockets are dumped for their owners alone.
                const bool dumped = item.IsTcp() || c.processes;
                EXPECT_EQ(e.dumped, dumped) << item.GetLogText();
                EXPECT_EQ(e.inode, dumped ? s->inode : 0u) << item.GetLogText();
                EXPECT_EQ(e.uid, dumped ? 1000u : 0u) << item.GetLogText();
                EXPECT_EQ(e.Figures().known, c.figures && s->rttUs != 0) << item.GetLogText();
                EXPECT_EQ(e.Figures().rttUs, c.figures ? s->rttUs : 0u) << item.GetLogText();
                if (c.processes) {
                    EXPECT_EQ(e.owner, OwnerState::NotFound) << item.GetLogText();
                }
            }
        }
    }
}

// The rate columns come from the reading's own dumps as well, for the sockets the
// last reading left a row for and for those that are new in this one: a socket
// that appears gets its rates from its second reading on, and no cycle dumps a
// table twice.
TEST(KernelRequests, RatesComeFromTheReadingsOwnDumps)
{
    CountingKernel kernel;
    kernel.sockets = {
        {AF_INET, IPPROTO_TCP, "127.0.0.1", 22, "127.0.0.1", 40000, 1, 5002, 250},
        {AF_INET6, IPPROTO_TCP, "::1", 80, "::1", 41000, 1, 5003, 125},
    };
    NetlinkTableSource source(kernel.Calls());
    SourceAgent agent(source);
    ManualConnClock clock(1000000);
    ConnEngine engine(clock, nullptr);
    ASSERT_TRUE(engine.Init(agent));
    engine.options.UDP = false;
    ConnExtras& extras = engine.Extras();
    extras.figures = true;
    uint64_t nowUs = 1000000;
    extras.clockUs = [&nowUs] { return nowUs; };
    extras.SetReader(std::make_unique<SocketDiagReader>(kernel.Calls())); // a dump of its own is counted too
    const std::multiset<std::tuple<int, int>> tcpOnce = {{AF_INET, IPPROTO_TCP}, {AF_INET6, IPPROTO_TCP}};
    const auto cell = [&](uint16_t localPort, int column) {
        for (const CConnItem& item : engine.List().Items())
            if (item.localPort == localPort)
                return CellText(false, item, column);
        return std::string("no row");
    };
    for (int cycle = 0; cycle < 4; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        if (cycle == 2) // a new connection, between two readings
            kernel.sockets.push_back({AF_INET, IPPROTO_TCP, "127.0.0.1", 8080, "127.0.0.1", 42000, 1, 5006, 90});
        engine.UpdateTable(false);
        std::multiset<std::tuple<int, int>> asked;
        for (const inet_diag_req_v2& r : kernel.requests)
            if (r.sdiag_protocol == IPPROTO_TCP) {
                EXPECT_NE(r.idiag_ext & (1u << (INET_DIAG_INFO - 1)), 0u) << "tcp_info asked for";
                asked.insert({r.sdiag_family, r.sdiag_protocol});
            }
        kernel.requests.clear();
        EXPECT_EQ(asked, tcpOnce);
        EXPECT_EQ(cell(22, COL_SEND_RATE), cycle == 0 ? "" : "2000");
        EXPECT_EQ(cell(22, COL_RECEIVE_RATE), cycle == 0 ? "" : "500");
        EXPECT_EQ(cell(80, COL_SEND_RATE), cycle == 0 ? "" : "4000");
        EXPECT_EQ(cell(8080, COL_SEND_RATE), cycle < 2 ? "no row" : cycle == 2 ? "" : "2000");
        EXPECT_EQ(cell(8080, COL_RECEIVE_RATE), cycle < 2 ? "no row" : cycle == 2 ? "" : "500");
        // A second of traffic before the next reading.
        nowUs += 1000000;
        for (Socket& s : kernel.sockets) {
            s.acked += s.family == AF_INET6 ? 4000 : 2000;
            s.received += 500;
        }
    }
}
