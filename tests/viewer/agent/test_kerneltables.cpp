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

// Linux numbers 1 to 12 each have a tcpConnState value, and the numbers tried outside that range,
// 0, 13 and -1, give 0. The mapping is not one to one: 3 and 12 both become 4.
TEST(KernelTables, LinuxStatesMapToTcpConnState)
{
    // Linux number -> tcpConnState.
    const int expected[][2] = {{1, 5}, {2, 3},  {3, 4},   {4, 6},  {5, 7}, {6, 11}, {7, 1}, {8, 8},
                               {9, 9}, {10, 2}, {11, 10}, {12, 4}, {0, 0}, {13, 0}, {-1, 0}};
    for (const auto& e : expected)
        EXPECT_EQ(MibTcpState(e[0]), uint32_t(e[1])) << "linux state " << e[0];
}

TEST(KernelTables, ProcTextParsesEveryWellFormedLine)
{
    // An address is its 32-bit word printed in hex on a little-endian machine, so 0100007F stands
    // for the bytes 7F 00 00 01, which is 127.0.0.1. Ports are plain hex numbers: 0277 is 631,
    // 9C40 is 40000 and C738 is 51000.
    const std::string tcp =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:0277 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
        "   1: 0100007F:9C40 0100007F:0050 01 00000000:00000000 00:00000000 00000000     0        0 2 1\n"
        "   2: garbage\n"
        "   3: 0200000A:0016 0900000A:C738 06 00000000:00000000 03:00000000 00000000     0        0 0 3\n"
        "   4: 0100007F:123456 00000000:0000 0A\n" // port with too many digits
        "   5: 0100007F:0050";                     // cut off, no remote, no state
    std::vector<KernelTcpRow> rows;
    ASSERT_TRUE(ParseProcTcp(tcp.data(), tcp.size(), rows));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].state, 2u);
    // Rows keep the address in network byte order, as inet_addr gives it, but the port in host
    // byte order, so it compares with a plain 631.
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

// Appends one socket message at the end of buf, so several calls build a dump as one receive
// buffer would hold it. The resize fills the new bytes with zero, which leaves the fields not set
// here at 0. It may also move the buffer, so a pointer into buf must not be kept across a call.
void AppendDiag(std::vector<char>& buf, uint8_t family, uint8_t state, const char* src, uint16_t sport, const char* dst,
                uint16_t dport)
{
    const size_t at = buf.size();
    buf.resize(at + NLMSG_SPACE(sizeof(inet_diag_msg)));
    auto* nlh = reinterpret_cast<nlmsghdr*>(buf.data() + at);
    // NLMSG_LENGTH counts the header and payload without trailing padding, while NLMSG_SPACE, used
    // for the resize, includes the padding up to the next message. Sizing the buffer with the
    // first would misplace the next message whenever a payload is not a multiple of 4.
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

// The payload is one int that stays 0. An NLMSG_ERROR built here therefore carries error number 0
// and no quoted request header, and the parser is still expected to answer -1.
void AppendControl(std::vector<char>& buf, uint16_t type)
{
    const size_t at = buf.size();
    buf.resize(at + NLMSG_SPACE(sizeof(int)));
    auto* nlh = reinterpret_cast<nlmsghdr*>(buf.data() + at);
    nlh->nlmsg_len = NLMSG_LENGTH(sizeof(int));
    nlh->nlmsg_type = type;
}

} // namespace

// The parser's result tells its caller how to go on: 0 means the buffer was used up without an end
// marker, 1 that NLMSG_DONE was met, and -1 that the dump failed.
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
    // Here the whole message is present, but its length now says 20 bytes: 16 of header and 4 of
    // payload, where an inet_diag_msg needs 72. Going by the message type alone would read fields
    // beyond the stated length.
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
    ASSERT_TRUE(source.Read(&rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].localPort, 80u);
    // The row put in beforehand shows that a failed read empties the vector, so a caller cannot
    // take old rows for current ones.
    std::vector<KernelUdpRow> urows{{1, 2}};
    EXPECT_FALSE(source.Read(&urows));
    EXPECT_TRUE(urows.empty());
    remove(tcpPath.c_str());
}

namespace {

Ipv6Bytes V6(const char* text)
{
    Ipv6Bytes a{};
    EXPECT_EQ(inet_pton(AF_INET6, text, a.data()), 1) << text;
    return a;
}

void AppendDiag6(std::vector<char>& buf, uint8_t family, uint8_t state, const char* src, uint16_t sport,
                 const char* dst, uint16_t dport)
{
    AppendDiag(buf, family, state, "0.0.0.0", sport, "0.0.0.0", dport);
    // The new message is the last in the buffer, so it starts one NLMSG_SPACE before the end. It
    // has to be looked up after the append, which may have moved the buffer.
    auto* m = static_cast<inet_diag_msg*>(
        NLMSG_DATA(reinterpret_cast<nlmsghdr*>(buf.data() + buf.size() - NLMSG_SPACE(sizeof(inet_diag_msg)))));
    std::memcpy(m->id.idiag_src, V6(src).data(), 16);
    std::memcpy(m->id.idiag_dst, V6(dst).data(), 16);
}

} // namespace

// /proc/net/tcp6 as a namespace with a dual-stack listener, an IPv6-only one, an
// IPv4 client of the dual-stack one and a ::1 pair gave it, with broken lines beside.
TEST(KernelTables, Ipv6ProcTextAndNetlinkRepliesGiveTheirSockets)
{
    const std::string tcp6 =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue\n"
        "   0: 00000000000000000000000000000000:1B63 00000000000000000000000000000000:0000 0A 00000000:00000000\n"
        "   1: 0000000000000000FFFF00000100007F:1B62 0000000000000000FFFF00000100007F:B202 01 00000000:00000000\n"
        "   2: 00000000000000000000000001000000:A38A 00000000000000000000000001000000:1B62 06 00000000:00000000\n"
        "   3: B80D0120000000000000000005000000:0016 B80D0120000000000000000009000000:C350 01\n"
        "   4: 0000000000000000000000000100000:1B62 00000000000000000000000001000000:A38A 01\n" // 31 digits
        "   5: 0100007F:0050 00000000:0000 0A\n";                                               // an IPv4 line
    std::vector<KernelTcp6Row> rows;
    ASSERT_TRUE(ParseProcTcp(tcp6.data(), tcp6.size(), rows));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].state, 2u);
    EXPECT_EQ(rows[0].localAddr, Ipv6Bytes{});
    EXPECT_EQ(rows[0].localPort, 7011u);
    EXPECT_EQ(rows[1].localAddr, V6("::ffff:127.0.0.1"));
    EXPECT_EQ(rows[1].remotePort, 45570u);
    EXPECT_EQ(rows[2].state, 11u);
    EXPECT_EQ(rows[2].localAddr, V6("::1"));
    EXPECT_EQ(rows[2].remoteAddr, V6("::1"));
    EXPECT_EQ(rows[3].localAddr, V6("2001:db8::5"));
    EXPECT_EQ(rows[3].remoteAddr, V6("2001:db8::9"));
    EXPECT_EQ(rows[3].remotePort, 50000u);

    const std::string udp6 = "  sl  local_address                         remote_address                        st\n"
                             "  10: 00000000000000000000000001000000:E69F 00000000000000000000000001000000:1B6C 01\n";
    std::vector<KernelUdp6Row> urows;
    ASSERT_TRUE(ParseProcUdp(udp6.data(), udp6.size(), urows));
    ASSERT_EQ(urows.size(), 1u);
    EXPECT_EQ(urows[0].localAddr, V6("::1"));
    EXPECT_EQ(urows[0].localPort, 59039u);
    EXPECT_EQ(urows[0].remotePort, 7020u);

    // Netlink: the IPv6 messages of a dump, the others left out.
    std::vector<char> buf;
    // The family of the message decides, not the kind of address: an IPv4-mapped address in an
    // AF_INET6 message counts as an IPv6 row. The AF_INET listener on port 22 appears only when
    // the same buffer is parsed into IPv4 rows further down.
    AppendDiag6(buf, AF_INET6, 1, "::ffff:10.0.0.5", 443, "::ffff:10.0.0.9", 50000);
    AppendDiag(buf, AF_INET, 10, "0.0.0.0", 22, "0.0.0.0", 0);
    AppendDiag6(buf, AF_INET6, 10, "::", 22, "::", 0);
    AppendControl(buf, NLMSG_DONE);
    rows.clear();
    EXPECT_EQ(ParseDiagTcp(buf.data(), buf.size(), rows), 1);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].state, 5u);
    EXPECT_EQ(rows[0].localAddr, V6("::ffff:10.0.0.5"));
    EXPECT_EQ(rows[0].localPort, 443u);
    EXPECT_EQ(rows[0].remoteAddr, V6("::ffff:10.0.0.9"));
    EXPECT_EQ(rows[1].state, 2u);
    std::vector<KernelTcpRow> v4;
    EXPECT_EQ(ParseDiagTcp(buf.data(), buf.size(), v4), 1);
    EXPECT_EQ(v4.size(), 1u);
    urows.clear();
    // The end marker and the last 8 bytes before it are held back, so the third message breaks off
    // inside its payload.
    EXPECT_EQ(ParseDiagUdp(buf.data(), buf.size() - NLMSG_SPACE(sizeof(int)) - 8, urows), -1) << "cut short";

    // A kernel without IPv6 has no tcp6 file: no rows, no failure; a file that is
    // there but not a table is one.
    const std::string dir = ::testing::TempDir();
    // The paths are the IPv4 TCP and UDP files, then the IPv6 TCP and UDP files. None of them
    // exists here, and the row assigned to the vector shows that a read which succeeds without a
    // file still clears what was there.
    ProcTableSource none(dir + "/kv_no_tcp", dir + "/kv_no_udp", dir + "/kv_no_tcp6", dir + "/kv_no_udp6");
    rows.assign(1, KernelTcp6Row{});
    EXPECT_TRUE(none.Read(&rows));
    EXPECT_TRUE(rows.empty());
    EXPECT_TRUE(none.Read(&urows));
    const std::string path = dir + "/kv_tcp6_table";
    FILE* f = fopen(path.c_str(), "w");
    fputs(tcp6.c_str(), f);
    fclose(f);
    const std::string garbage = dir + "/kv_udp6_garbage";
    f = fopen(garbage.c_str(), "w");
    fputs("garbage\n", f);
    fclose(f);
    ProcTableSource recorded(dir + "/kv_no_tcp", dir + "/kv_no_udp", path, garbage);
    ASSERT_TRUE(recorded.Read(&rows));
    ASSERT_EQ(rows.size(), 4u) << "every socket, the listener among them";
    EXPECT_EQ(rows[0].state, 2u);
    EXPECT_EQ(rows[0].localPort, 7011u);
    EXPECT_FALSE(recorded.Read(&urows)) << "a file that is no table";
    remove(path.c_str());
    remove(garbage.c_str());
}
