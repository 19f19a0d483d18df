// The engine's side of the Process column and the figures: after a reading, the
// socket dump gives each row its inode, uid and figures, the owner lookup names
// the process, and a key that another socket took over is looked up again. The
// dump is a recorded answer replayed through the reader's calls; the owners are
// this test's own sockets in /proc.
#include "tests/viewer/engine/enginefixture.h"
#include "viewer/engine/conncolumns.h"
#include "viewer/engine/socketdiag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstring>

using namespace kvtest;

namespace {

struct Dumped {
    int protocol;
    const char* local;
    uint16_t localPort;
    const char* remote;
    uint16_t remotePort;
    uint32_t inode;
    uint32_t rttUs = 0;
};

void Append(std::vector<char>& out, const Dumped& d)
{
    std::vector<char> body(NLMSG_ALIGN(sizeof(inet_diag_msg)));
    inet_diag_msg m{};
    m.idiag_family = AF_INET;
    m.idiag_state = d.protocol == IPPROTO_TCP ? 1 : 7;
    m.id.idiag_src[0] = Ip(d.local);
    m.id.idiag_sport = htons(d.localPort);
    m.id.idiag_dst[0] = Ip(d.remote);
    m.id.idiag_dport = htons(d.remotePort);
    m.idiag_inode = d.inode;
    m.idiag_uid = uint32_t(::geteuid());
    std::memcpy(body.data(), &m, sizeof m);
    if (d.rttUs) {
        tcp_info info{};
        info.tcpi_rtt = d.rttUs;
        rtattr a{};
        a.rta_type = INET_DIAG_INFO;
        a.rta_len = uint16_t(RTA_LENGTH(sizeof info));
        const size_t at = body.size();
        body.resize(at + RTA_SPACE(sizeof info));
        std::memcpy(body.data() + at, &a, sizeof a);
        std::memcpy(body.data() + at + RTA_LENGTH(0), &info, sizeof info);
    }
    nlmsghdr h{};
    h.nlmsg_len = uint32_t(NLMSG_LENGTH(body.size()));
    h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    const size_t at = out.size();
    out.resize(at + NLMSG_HDRLEN);
    std::memcpy(out.data() + at, &h, sizeof h);
    out.insert(out.end(), body.begin(), body.end());
}

// The kernel's answers to the engine's dumps, by protocol.
struct FakeDump {
    std::vector<Dumped> sockets;
    int lastProtocol = 0;
    bool figuresAsked = false; // by the last TCP dump
    int dumps = 0;
    kv::SocketDiagReader::Calls Calls()
    {
        kv::SocketDiagReader::Calls c;
        c.open = [] { return 7; };
        c.send = [this](int, const void* request, size_t length) -> ssize_t {
            const auto* r = reinterpret_cast<const inet_diag_req_v2*>(static_cast<const char*>(request) + NLMSG_HDRLEN);
            lastProtocol = r->sdiag_protocol;
            if (r->sdiag_protocol == IPPROTO_TCP)
                figuresAsked = r->idiag_ext != 0;
            ++dumps;
            return ssize_t(length);
        };
        c.recv = [this](int, void* buffer, size_t length, int) -> ssize_t {
            std::vector<char> out;
            for (const Dumped& d : sockets)
                if (d.protocol == lastProtocol)
                    Append(out, d);
            nlmsghdr done{};
            done.nlmsg_len = NLMSG_LENGTH(4);
            done.nlmsg_type = NLMSG_DONE;
            const size_t at = out.size();
            out.resize(at + NLMSG_LENGTH(4));
            std::memcpy(out.data() + at, &done, sizeof done);
            std::memcpy(buffer, out.data(), std::min(length, out.size()));
            return ssize_t(out.size());
        };
        c.close = [](int) {};
        return c;
    }
};

uint32_t InodeOf(int fd)
{
    struct stat st{};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return uint32_t(st.st_ino);
}

std::string Owner(const kv::CConnItem& item)
{
    std::string out;
    kv::AppendOwnerText(out, item.extra.Get());
    return out;
}

} // namespace

TEST(RowOwners, ADumpAfterTheReadingNamesEachRowsProcess)
{
    EngineFixture f;
    FakeDump dump;
    const int held = ::socket(AF_INET, SOCK_STREAM, 0);
    const int other = ::socket(AF_INET, SOCK_STREAM, 0);
    dump.sockets = {{IPPROTO_TCP, "10.0.0.5", 1042, "10.0.0.1", 80, InodeOf(held), 21000},
                    {IPPROTO_UDP, "0.0.0.0", 5353, "0.0.0.0", 0, 0}};
    f.engine.Extras().SetReader(std::make_unique<kv::SocketDiagReader>(dump.Calls()));
    f.engine.Extras().processes = true;
    f.agent.tcp = {{5, Ip("10.0.0.5"), 1042, Ip("10.0.0.1"), 80}};
    f.agent.udp = {{0, 5353}};
    f.engine.ApplySettings();

    const std::string me = std::to_string(::getpid()) + ")";
    ASSERT_EQ(f.engine.List().Count(), 2u);
    const kv::CConnItem& tcp = f.engine.List().Items().front();
    const kv::CConnItem& udp = f.engine.List().Items().back();
    EXPECT_EQ(Owner(tcp).substr(Owner(tcp).size() - me.size()), me) << Owner(tcp);
    EXPECT_EQ(Owner(udp), "-");
    EXPECT_EQ(kv::OwnerReason(udp.extra.Get()), "Only the kernel holds this socket (TIME_WAIT or a half-open connection)");
    EXPECT_FALSE(tcp.extra.Get().figures.known) << "figures only when asked for";
    EXPECT_FALSE(dump.figuresAsked);
    EXPECT_EQ(dump.dumps, 2);

    // Nothing new: the next reading needs no dump.
    f.engine.UpdateTable(false);
    EXPECT_EQ(dump.dumps, 2);

    // The same key, now another socket (the first closed, the port reused): its
    // owner is looked up again; and with figures wanted, every reading dumps TCP
    // with them.
    dump.sockets[0].inode = InodeOf(other);
    f.engine.Extras().figures = true;
    f.engine.UpdateTable(false);
    EXPECT_TRUE(dump.figuresAsked);
    EXPECT_EQ(tcp.extra.Get().inode, InodeOf(other));
    EXPECT_EQ(Owner(tcp).substr(Owner(tcp).size() - me.size()), me);
    EXPECT_TRUE(tcp.extra.Get().figures.known);
    EXPECT_EQ(tcp.extra.Get().figures.rttUs, 21000u);
    // The Process column and figures are never part of the row text or the log.
    EXPECT_EQ(kv::RowText(false, tcp), "TCP 10.0.0.5:1042 10.0.0.1:80 ESTABLISHED");
    ::close(held);
    ::close(other);
}
