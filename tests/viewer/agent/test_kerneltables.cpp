// Reading the kernel's tables: /proc text, netlink replies, state numbers.
#include "viewer/agent/kerneltables.h"
#include "tests/support/testmain.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>

#include <cstring>
#include <string>
#include <vector>

using namespace kv;

TEST(KernelTables, LinuxStatesMapToTcpConnState)
{
    // Linux number -> tcpConnState.
    const int expected[][2] = {{1, 5},  {2, 3},  {3, 4}, {4, 6},  {5, 7},  {6, 11}, {7, 1},
                               {8, 8},  {9, 9},  {10, 2}, {11, 10}, {12, 4}, {0, 0}, {13, 0}, {-1, 0}};
    for (const auto& e : expected)
        EXPECT_EQ(MibTcpState(e[0]), uint32_t(e[1])) << "linux state " << e[0];
}

TEST(KernelTables, ProcTextParsesEveryWellFormedLine)
{
    const std::string tcp =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:0277 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
        "   1: 0100007F:9C40 0100007F:0050 01 00000000:00000000 00:00000000 00000000     0        0 2 1\n"
        "   2: garbage\n"
        "   3: 0200000A:0016 0900000A:C738 06 00000000:00000000 03:00000000 00000000     0        0 0 3\n"
        "   4: 0100007F:123456 00000000:0000 0A\n" // port with too many digits
        "   5: 0100007F:0050"; // cut off, no remote, no state
    std::vector<KernelTcpRow> rows;
    ASSERT_TRUE(ParseProcTcp(tcp.data(), tcp.size(), rows));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].state, 2u);
    EXPECT_EQ(rows[0].localAddr, inet_addr("127.0.0.1"));
    EXPECT_EQ(rows[0].localPort, 631u);
    EXPECT_EQ(rows[0].remoteAddr, 0u);
    EXPECT_EQ(rows[1].state, 5u);
    EXPECT_EQ(rows[1].localPort, 40000u);
    EXPECT_EQ(rows[1].remotePort, 80u);
    EXPECT_EQ(rows[2].state, 11u);
    EXPECT_EQ(rows[2].localAddr, inet_addr("10.0.0.2"));
    EXPECT_EQ(rows[2].remoteAddr, inet_addr("10.0.0.9"));
    EXPECT_EQ(rows[2].remotePort, 51000u);

    const std::string udp =
        "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref\n"
        "  12: 00000000:0044 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 9 2\n";
    std::vector<KernelUdpRow> urows;
    ASSERT_TRUE(ParseProcUdp(udp.data(), udp.size(), urows));
    ASSERT_EQ(urows.size(), 1u);
    EXPECT_EQ(urows[0].localPort, 68u);

    // No header: not a table.
    std::vector<KernelTcpRow> none;
    const std::string noHeader = "   0: 0100007F:0277 00000000:0000 0A\n";
    EXPECT_FALSE(ParseProcTcp(noHeader.data(), noHeader.size(), none));
    EXPECT_FALSE(ParseProcTcp("", 0, none));
}

namespace {

void AppendDiag(std::vector<char>& buf, uint8_t family, uint8_t state, const char* src, uint16_t sport,
                const char* dst, uint16_t dport)
{
    const size_t at = buf.size();
    buf.resize(at + NLMSG_SPACE(sizeof(inet_diag_msg)));
    auto* nlh = reinterpret_cast<nlmsghdr*>(buf.data() + at);
    nlh->nlmsg_len = NLMSG_LENGTH(sizeof(inet_diag_msg));
    nlh->nlmsg_type = SOCK_DIAG_BY_FAMILY;
    auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(nlh));
    m->idiag_family = family;
    m->idiag_state = state;
    m->id.idiag_src[0] = inet_addr(src);
    m->id.idiag_dst[0] = inet_addr(dst);
    m->id.idiag_sport = htons(sport);
    m->id.idiag_dport = htons(dport);
}

void AppendControl(std::vector<char>& buf, uint16_t type)
{
    const size_t at = buf.size();
    buf.resize(at + NLMSG_SPACE(sizeof(int)));
    auto* nlh = reinterpret_cast<nlmsghdr*>(buf.data() + at);
    nlh->nlmsg_len = NLMSG_LENGTH(sizeof(int));
    nlh->nlmsg_type = type;
}

} // namespace

TEST(KernelTables, NetlinkRepliesParseAndEndOrFail)
{
    std::vector<char> buf;
    AppendDiag(buf, AF_INET, 1, "127.0.0.1", 40000, "127.0.0.1", 80);
    AppendDiag(buf, AF_INET6, 10, "0.0.0.0", 22, "0.0.0.0", 0); // not IPv4: left out
    AppendDiag(buf, AF_INET, 10, "0.0.0.0", 22, "0.0.0.0", 0);
    std::vector<KernelTcpRow> rows;
    EXPECT_EQ(ParseDiagTcp(buf.data(), buf.size(), rows), 0); // more to come
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].state, 5u);
    EXPECT_EQ(rows[0].localPort, 40000u);
    EXPECT_EQ(rows[0].remotePort, 80u);
    EXPECT_EQ(rows[1].state, 2u);

    AppendControl(buf, NLMSG_DONE);
    rows.clear();
    EXPECT_EQ(ParseDiagTcp(buf.data(), buf.size(), rows), 1);
    EXPECT_EQ(rows.size(), 2u);

    std::vector<char> err;
    AppendControl(err, NLMSG_ERROR);
    EXPECT_EQ(ParseDiagTcp(err.data(), err.size(), rows), -1);

    // A message cut short, and a header claiming more than the bytes there.
    std::vector<char> cut;
    AppendDiag(cut, AF_INET, 1, "1.2.3.4", 1, "5.6.7.8", 2);
    EXPECT_EQ(ParseDiagTcp(cut.data(), cut.size() - 8, rows), -1);
    reinterpret_cast<nlmsghdr*>(cut.data())->nlmsg_len = NLMSG_LENGTH(4);
    EXPECT_EQ(ParseDiagTcp(cut.data(), cut.size(), rows), -1);
    std::vector<KernelUdpRow> urows;
    EXPECT_EQ(ParseDiagUdp(cut.data(), cut.size(), urows), -1);
}

TEST(KernelTables, RecordedProcFilesReplayAndMissingFilesFail)
{
    const std::string dir = ::testing::TempDir();
    const std::string tcpPath = dir + "/kv_tcp_table", udpPath = dir + "/kv_udp_table";
    FILE* f = fopen(tcpPath.c_str(), "w");
    fputs("  sl  local_address rem_address   st\n   0: 0100007F:0050 00000000:0000 0A\n", f);
    fclose(f);
    ProcTableSource source(tcpPath, udpPath); // no UDP file
    std::vector<KernelTcpRow> rows;
    ASSERT_TRUE(source.ReadTcp(rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].localPort, 80u);
    std::vector<KernelUdpRow> urows{{1, 2}};
    EXPECT_FALSE(source.ReadUdp(urows));
    EXPECT_TRUE(urows.empty());
    remove(tcpPath.c_str());
}
