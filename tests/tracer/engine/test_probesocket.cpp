// Choosing the socket and explaining why none could be had; the helper's side of
// the conversation played by small scripts.
#include "tests/support/helpers.h"
#include "tests/support/icmpfake.h"
#include "tests/support/testmain.h"
#include "tracer/engine/helpersocket.h"
#include "tracer/engine/probesocket.h"
#include "tracer/engine/probesettings.h"
#include "tracer/engine/datagram.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using kv::HelperSocket;
using kv::SocketFailure;
using Outcome = HelperSocket::Outcome;

// Checks the text that explains a refused socket, and a HelperSocket that leaves the probing to a
// separate program and talks to it in lines of text. A FakeHelper script plays that program:
// opening the socket starts it and reads its greeting, each send writes one request and reads on
// until its SENT or REFUSED line, and REPLY lines come out of Receive as whole IP datagrams. The
// scripts answer in a fixed order, so the sends must follow it.
TEST(SocketFailureText, NamesEachCauseAndItsFix)
{
    struct Case {
        const char* what;
        SocketFailure failure;
        std::string text;
    };
    const std::string helper = "/usr/libexec/kelvory/hoplark-probe";
    // The expected texts are joined from these pieces in a fixed order: the raw socket's cause,
    // the datagram socket's, the helper's, then the fix.
    const std::string noRaw = "Operation not permitted: raw ICMP sockets need the raw-socket right (CAP_NET_RAW)";
    const std::string noGroup = "; ICMP datagram sockets are not allowed for group 1000 "
                                "(net.ipv4.ping_group_range is \"1 0\")";
    const std::string sysctlFix = "sudo sysctl -w net.ipv4.ping_group_range=\"0 2147483647\"";
    // A failure holds the raw errno, the datagram errno, the group range, the group, the helper's
    // outcome, its path and its words. In these cases the sysctl fix goes with EACCES and the
    // setcap fix with NoRight, so EACCES with NoRight offers both, while EMFILE with NoRight
    // offers setcap alone.
    const Case cases[] = {
        {"datagram sockets disallowed, no helper installed",
         {EPERM, EACCES, "1 0", 1000, Outcome::Missing, helper, ""},
         noRaw + noGroup + "; no probe helper at " + helper + ". Fix: " + sysctlFix},
        {"datagram sockets disallowed, a helper without its right",
         {EPERM, EACCES, "1 0", 1000, Outcome::NoRight, helper, ""},
         noRaw + noGroup + "; the probe helper " + helper + " has no raw-socket right. Fix: " + sysctlFix +
             ", or sudo setcap cap_net_raw+ep " + helper},
        {"no raw right, the datagram socket failed otherwise, a helper without its right",
         {EPERM, EMFILE, "0 2147483647", 1000, Outcome::NoRight, helper, ""},
         noRaw + "; ICMP datagram socket: Too many open files; the probe helper " + helper +
             " has no raw-socket right. Fix: sudo setcap cap_net_raw+ep " + helper},
        {"a helper that failed for another reason",
         {EPERM, EACCES, "", 1000, Outcome::Failed, helper, "it did not start"},
         noRaw + "; ICMP datagram sockets are not allowed for group 1000; the probe helper " + helper +
             " failed: it did not start. Fix: " + sysctlFix},
        {"a raw socket refused for a reason no right cures",
         {EAFNOSUPPORT, 0, "", 0, Outcome::NotTried, "", ""},
         "Address family not supported by protocol (raw ICMP socket)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(kv::ExplainSocketFailure(c.failure), c.text);
    }
}

// A stand-in helper: a shell script in a scratch folder.
class FakeHelper {
public:
    explicit FakeHelper(const std::string& script)
    {
        // mkdtemp overwrites the six X in place, so this has to be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/kvhelperXXXXXX";
        if (!mkdtemp(dir))
            ADD_FAILURE() << "no scratch folder: " << std::strerror(errno);
        m_dir = dir;
        m_path = m_dir + "/hoplark-probe";
        // The unnamed stream closes at the end of this statement. That matters because Linux
        // refuses to execute a file that is still open for writing.
        std::ofstream(m_path) << "#!/bin/sh\n" << script;
        ::chmod(m_path.c_str(), 0755);
    }
    ~FakeHelper()
    {
        // With an error code remove_all reports a file system error instead of throwing it, and an
        // exception leaving a destructor would end the test program.
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_dir, m_path;
};

TEST(HelperSocket, HowAStartThatGoesWrongIsTold)
{
    struct Case {
        const char* script;
        int error;
        Outcome outcome;
        const char* text;
    };
    const Case cases[] = {
        {"echo 'FAILED 1 cannot open a raw ICMP socket: Operation not permitted'; exit 1\n", EPERM, Outcome::NoRight,
         "cannot open a raw ICMP socket: Operation not permitted"},
        {"echo 'FAILED 24 out of files'; exit 1\n", 24, Outcome::Failed, "out of files"},
        // Refused its probe budget's folder: no missing right, whatever the code.
        {"echo 'FAILED 1 cannot keep the user'\\''s probe budget in /tmp/x: it belongs to another user'; exit 1\n",
         EPERM, Outcome::Failed, "cannot keep the user's probe budget in /tmp/x: it belongs to another user"},
        {"echo 'HELLO THERE'\n", EPROTO, Outcome::Failed, "it said \"HELLO THERE\""},
        {"exit 0\n", EPROTO, Outcome::Failed, "it did not start"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        FakeHelper fake(c.script);
        HelperSocket s(fake.Path());
        EXPECT_EQ(s.Open(), c.error);
        EXPECT_EQ(s.Result(), c.outcome);
        EXPECT_EQ(s.HelperText(), c.text);
        EXPECT_FALSE(s.IsOpen());
    }
    HelperSocket missing("/nonexistent/hoplark-probe");
    EXPECT_EQ(missing.Open(), ENOENT);
    EXPECT_EQ(missing.Result(), Outcome::Missing);
}

TEST(HelperSocket, TheHelperGetsNoDescriptorOfOurs)
{
    // A descriptor this program inherited without close-on-exec, as "hoplark 7<file"
    // leaves one: the helper (here a script that says whether it has it) must not.
    const int stray = ::fcntl(STDERR_FILENO, F_DUPFD, 50);
    ASSERT_GE(stray, 50);
    const std::string fd = "/proc/$$/fd/" + std::to_string(stray);
    FakeHelper fake("if [ -e " + fd + " ]; then echo 'FAILED 9 it has descriptor " + std::to_string(stray) +
                    "'; exit 1; fi\necho 'READY 4660'; read a\n");
    HelperSocket s(fake.Path());
    EXPECT_EQ(s.Open(), 0) << s.HelperText();
    s.Close();
    ::close(stray);
}

// A flow's request: the helper is handed the word that holds the flow's checksum,
// and builds the same request (its own tests show it).
TEST(HelperSocket, AFlowsRequestCarriesTheWordThatHoldsItsChecksum)
{
    const std::string requests = "/tmp/" + kvtest::UniqueName("kvhold");
    FakeHelper fake("echo 'READY 4660'\n"
                    "read a; echo \"$a\" >" +
                    requests + "; echo 'SENT 1 40'; read a\n");
    HelperSocket s(fake.Path());
    ASSERT_EQ(s.Open(), 0);
    uint8_t packet[kv::icmp::kPacketBufferSize];
    kv::Fill(packet, 40, s.Identifier());
    uint32_t sequence = 0;
    kv::Stamp(packet, 40, sequence, 777);
    kv::HoldChecksum(packet, 40, kv::FlowChecksum(4660, 3));
    ASSERT_EQ(s.SetTtl(2), 0);
    int error = 0;
    ASSERT_EQ(s.SendTo(packet, 40, kv::HostAddress(inet_addr("198.18.4.2")), error), 40);
    EXPECT_EQ(kvtest::ReadFile(requests),
              "PROBE 198.18.4.2 2 40 1 777 hold=" + std::to_string(kv::Load16(packet + 38)) + "\n");
    std::remove(requests.c_str());
}

TEST(HelperSocket, ReportsBecomeTheDatagramsARawSocketReads)
{
    // A helper that answers the first probe with time exceeded from 198.18.2.2, the
    // second with an echo reply, and refuses the third.
    FakeHelper fake("echo 'READY 4660'\n"
                    "read a; echo 'SENT 1 40'; echo 'REPLY 11 0 1 198.18.2.2 10'\n"
                    "read a; echo 'REPLY 0 0 2 198.18.4.2 20'; echo 'SENT 2 40'\n"
                    "read a; echo 'REFUSED ttl out of range'\n");
    HelperSocket s(fake.Path());
    ASSERT_EQ(s.Open(), 0);
    EXPECT_EQ(s.Identifier(), 4660);
    uint8_t packet[kv::icmp::kPacketBufferSize];
    kv::Fill(packet, 40, s.Identifier());
    uint32_t sequence = 0;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = inet_addr("198.18.4.2");
    int error = 0;
    uint8_t buffer[kv::icmp::kReceiveBufferSize];
    kv::IcmpDatagram d;

    ASSERT_EQ(s.SetTtl(2), 0);
    kv::Stamp(packet, 40, sequence, 777);
    ASSERT_EQ(s.SendTo(packet, 40, kv::HostAddress(to.sin_addr.s_addr), error), 40);
    ASSERT_TRUE(s.WaitReadable(5000));
    ssize_t n = s.Receive(buffer, sizeof buffer, error);
    ASSERT_GT(n, 0);
    ASSERT_TRUE(kv::ParseIcmpDatagram(buffer, size_t(n), d));
    EXPECT_EQ(d.type, kv::icmp::kTimeExceeded);
    EXPECT_EQ(d.from, inet_addr("198.18.2.2"));
    EXPECT_EQ(d.quotedIdentifier, 4660);
    EXPECT_EQ(d.quotedSequence, 1);
    uint32_t quotedDestination = 0;
    std::memcpy(&quotedDestination, buffer + 20 + 8 + 16, 4);
    EXPECT_EQ(quotedDestination, to.sin_addr.s_addr) << "the quote names the probed address";

    // The reply that came before its SENT line waits its turn.
    kv::Stamp(packet, 40, sequence, 888);
    ASSERT_EQ(s.SendTo(packet, 40, kv::HostAddress(to.sin_addr.s_addr), error), 40);
    n = s.Receive(buffer, sizeof buffer, error);
    ASSERT_EQ(n, 60);
    ASSERT_TRUE(kv::ParseIcmpDatagram(buffer, size_t(n), d));
    EXPECT_EQ(d.type, kv::icmp::kEchoReply);
    EXPECT_EQ(d.echoIdentifier, 4660);
    EXPECT_EQ(d.echoSendTime, 888u) << "the stamp the request carried";
    EXPECT_EQ(d.from, to.sin_addr.s_addr);
    EXPECT_EQ(s.Receive(buffer, sizeof buffer, error), -1);
    EXPECT_EQ(error, EAGAIN);

    kv::Stamp(packet, 40, sequence, 999);
    EXPECT_EQ(s.SendTo(packet, 40, kv::HostAddress(to.sin_addr.s_addr), error), -1);
    EXPECT_EQ(error, EPROTO);
    EXPECT_EQ(s.HelperText(), "ttl out of range");
    EXPECT_EQ(s.SetTtl(0), EINVAL) << "a TTL the helper would refuse is refused here first";
    s.Close();
}

// A helper's "fragmentation needed" line with its MTU becomes the report a raw
// socket reads, the MTU where the router put it.
TEST(HelperSocket, AFragmentationNeededLineKeepsItsMtu)
{
    FakeHelper fake("echo 'READY 4660'\n"
                    "read a; echo 'SENT 1 1024'; echo 'REPLY 3 4 1 198.18.3.2 10 576'\n");
    HelperSocket s(fake.Path());
    ASSERT_EQ(s.Open(), 0);
    uint8_t packet[kv::icmp::kPacketBufferSize];
    kv::Fill(packet, 1024, s.Identifier());
    uint32_t sequence = 0;
    kv::Stamp(packet, 1024, sequence, 777);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = inet_addr("198.18.4.2");
    int error = 0;
    ASSERT_EQ(s.SetTtl(4), 0);
    ASSERT_EQ(s.SendTo(packet, 1024, kv::HostAddress(to.sin_addr.s_addr), error), 1024);
    ASSERT_TRUE(s.WaitReadable(5000));
    uint8_t buffer[kv::icmp::kReceiveBufferSize];
    const ssize_t n = s.Receive(buffer, sizeof buffer, error);
    ASSERT_GT(n, 0);
    kv::IcmpDatagram d;
    ASSERT_TRUE(kv::ParseIcmpDatagram(buffer, size_t(n), d));
    EXPECT_TRUE(kv::IsPacketTooBig(d));
    EXPECT_EQ(d.nextHopMtu, 576u);
    EXPECT_EQ(kv::Classify(d, kv::RunKey{4660, kv::HostAddress(to.sin_addr.s_addr)}), kv::Verdict::QuotesUs);
    s.Close();
}

// A helper that ends in the middle of a trace: the run ends saying so, not with a
// bare "Broken pipe" number; a helper that refuses a probe is quoted.
// A helper's answer with the report's own TTL and the router's whole message becomes
// that message behind the header, so its quote and its extensions are read as a raw
// socket reads them; a probe with a traffic class asks the helper for it.
TEST(HelperSocket, AnAnswerWithTheRoutersMessageKeepsItsQuoteAndExtensions)
{
    FakeHelper fake(
        "echo 'READY 4660'\n"
        "read a; case \"$a\" in *' tos=32') echo 'SENT 1 40';; *) echo 'SENDERR 1 22';; esac\n"
        "echo 'REPLY 11 0 1 198.18.2.2 10 ttl=61 "
        "icmp="
        "0b00000000200000452000280000000001010000c6120102c6120402080000003412010009030000000000000000000000000000000000"
        "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "00000000000000000000000000000000000000000000000000002000ca0d0008010103e81101'\n"
        "read a; echo 'SENT 2 40'; echo 'REPLY 11 0 2 198.18.2.2 10 ttl=61 icmp=0b00zz'; read a\n");
    HelperSocket s(fake.Path());
    ASSERT_EQ(s.Open(), 0);
    uint8_t packet[kv::icmp::kPacketBufferSize];
    kv::Fill(packet, 40, s.Identifier());
    uint32_t sequence = 0;
    const kv::HostAddress to(inet_addr("198.18.4.2"));
    int error = 0;
    uint8_t buffer[kv::icmp::kReceiveBufferSize];
    kv::IcmpDatagram d;
    ASSERT_EQ(s.SetTtl(1), 0);
    ASSERT_EQ(s.SetTos(32), 0);
    EXPECT_EQ(s.SetTos(256), EINVAL);
    kv::Stamp(packet, 40, sequence, 777);
    ASSERT_EQ(s.SendTo(packet, 40, to, error), 40) << "the request carries tos=32";
    ASSERT_TRUE(s.WaitReadable(5000));
    ssize_t n = s.Receive(buffer, sizeof buffer, error);
    ASSERT_EQ(n, 20 + 8 + 128 + 12);
    ASSERT_TRUE(kv::ParseIcmpDatagram(buffer, size_t(n), d));
    EXPECT_TRUE(s.QuotedHeaderKnown());
    EXPECT_EQ(d.from, inet_addr("198.18.2.2"));
    EXPECT_EQ(d.quotedSequence, 1);
    EXPECT_EQ(d.replyTtl, 61);
    EXPECT_EQ(d.quotedTtl, 1);
    EXPECT_EQ(d.quotedTos, 0x20);
    EXPECT_EQ(kv::MplsText(d.extensions), "L=16001 TC=0 S=1 TTL=1");

    // A message that cannot be read is not taken: the datagram is built from the
    // line as before, and its quoted header says nothing.
    kv::Stamp(packet, 40, sequence, 888);
    ASSERT_EQ(s.SendTo(packet, 40, to, error), 40);
    ASSERT_TRUE(s.WaitReadable(5000)); // the helper's answer may still be on its way
    n = s.Receive(buffer, sizeof buffer, error);
    ASSERT_GT(n, 0);
    ASSERT_TRUE(kv::ParseIcmpDatagram(buffer, size_t(n), d));
    EXPECT_FALSE(s.QuotedHeaderKnown());
    EXPECT_EQ(d.quotedSequence, 2);
    EXPECT_EQ(d.replyTtl, 61);
    EXPECT_FALSE(d.extensions.present);
    s.Close();
}

// An ICMP report (type, code) quoting a probe to 198.18.4.2 with ttl 1 carrying
// protocol, then the transport bytes given, in the hex of a helper's icmp= field.
std::string ReportHex(uint8_t type, uint8_t code, uint8_t protocol, const std::vector<uint8_t>& transport)
{
    std::vector<uint8_t> m(8 + 20, 0);
    m[0] = type;
    m[1] = code;
    m[8] = 0x45;
    m[8 + 8] = 1;
    m[8 + 9] = protocol;
    const uint32_t destination = inet_addr("198.18.4.2");
    std::memcpy(m.data() + 8 + 16, &destination, 4);
    m.insert(m.end(), transport.begin(), transport.end());
    std::string hex;
    for (const uint8_t b : m) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

// UDP and TCP probes through the helper: the request names the protocol's port and the
// flow, and the routers' reports quoting the datagram or SYN, and the destination's
// port unreachable or SYN-ACK, come back as the datagrams a raw ICMP socket reads for
// echo requests with those numbers; a report quoting something else is passed over.
TEST(HelperSocket, UdpAndSynProbesAskForTheirPortAndFlowAndTheirAnswersReadAsEcho)
{
    // The UDP datagram from port 40000 to 33434 as the router quotes it: its header,
    // then the payload's identifier (4660), sequence and send time.
    const std::vector<uint8_t> udp1{0x9c, 0x40, 0x82, 0x9a, 0, 40, 0, 0, 0x34, 0x12, 1, 0, 0x09, 0x03, 0, 0};
    std::vector<uint8_t> udp2 = udp1;
    udp2[10] = 2;
    const std::vector<uint8_t> syn{0x9c, 0x41, 0x01, 0xbb, 0x12, 0x34, 0, 1};
    const std::vector<uint8_t> icmp{8, 0, 0, 0, 0x34, 0x12, 3, 0};
    struct Case {
        const char* what;
        kv::ProbeProtocol protocol;
        int32_t flow;
        std::string request; // the first request line
        std::string reply;   // the helper's answer to it
        int type;            // what the probe loop reads: -1 nothing
        bool quotedHeaderKnown;
    };
    const std::string at = " 198.18.2.2 10 ttl=62 icmp=";
    const Case cases[] = {
        {"UDP, time exceeded", kv::ProbeProtocol::Udp, 3, "UDP 198.18.4.2 2 40 1 777 33434 flow=3",
         "REPLY 11 0 1" + at + ReportHex(11, 0, 17, udp1), kv::icmp::kTimeExceeded, true},
        {"UDP, the destination's port unreachable", kv::ProbeProtocol::Udp, 0, "UDP 198.18.4.2 2 40 1 777 33434",
         "REPLY 3 3 1 198.18.4.2 10 ttl=60 icmp=" + ReportHex(3, 3, 17, udp1), kv::icmp::kEchoReply, true},
        {"UDP, a router's port unreachable is no echo reply", kv::ProbeProtocol::Udp, 0,
         "UDP 198.18.4.2 2 40 1 777 33434", "REPLY 3 3 1" + at + ReportHex(3, 3, 17, udp1), kv::icmp::kDestUnreachable,
         true},
        {"TCP, time exceeded quoting the SYN", kv::ProbeProtocol::Tcp, 1, "SYN 198.18.4.2 2 1 80 flow=1",
         "REPLY 11 0 1" + at + ReportHex(11, 0, 6, syn), kv::icmp::kTimeExceeded, true},
        {"TCP, the destination's SYN-ACK", kv::ProbeProtocol::Tcp, 0, "SYN 198.18.4.2 2 1 80",
         "REPLY 0 0 1 198.18.4.2 10 ttl=60", kv::icmp::kEchoReply, true},
        {"TCP, a report quoting ICMP is none of a SYN's", kv::ProbeProtocol::Tcp, 0, "SYN 198.18.4.2 2 1 80",
         "REPLY 11 0 1" + at + ReportHex(11, 0, 1, icmp), -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string requests = "/tmp/" + kvtest::UniqueName("kvports");
        FakeHelper fake("echo 'READY 4660'\n"
                        "read a; echo \"$a\" >" +
                        requests + "; echo 'SENT 1 40'; echo '" + c.reply + "'; read a\n");
        HelperSocket s(fake.Path());
        kv::ProtocolSettings protocol;
        protocol.Protocol = c.protocol;
        ASSERT_EQ(s.SetProtocol(protocol), 0);
        ASSERT_EQ(s.Open(), 0);
        s.SelectFlow(c.flow);
        uint8_t packet[kv::icmp::kPacketBufferSize];
        kv::Fill(packet, 40, s.Identifier());
        uint32_t sequence = 0;
        kv::Stamp(packet, 40, sequence, 777);
        ASSERT_EQ(s.SetTtl(2), 0);
        int error = 0;
        const kv::HostAddress to(inet_addr("198.18.4.2"));
        ASSERT_EQ(s.SendTo(packet, 40, to, error), 40);
        EXPECT_EQ(kvtest::ReadFile(requests), c.request + "\n");
        std::remove(requests.c_str());
        ASSERT_TRUE(s.WaitReadable(5000));
        uint8_t buffer[kv::icmp::kReceiveBufferSize];
        const ssize_t n = s.Receive(buffer, sizeof buffer, error);
        if (c.type < 0) {
            EXPECT_EQ(n, -1);
            continue;
        }
        ASSERT_GT(n, 0);
        kv::IcmpDatagram d;
        ASSERT_TRUE(kv::ParseIcmpDatagram(buffer, size_t(n), d));
        EXPECT_EQ(d.type, c.type);
        EXPECT_EQ(s.QuotedHeaderKnown(), c.quotedHeaderKnown);
        EXPECT_EQ(kv::Classify(d, kv::RunKey{4660, to}),
                  c.type == kv::icmp::kEchoReply ? kv::Verdict::Answer : kv::Verdict::QuotesUs);
        if (c.type == kv::icmp::kEchoReply) {
            EXPECT_EQ(d.echoSendTime, 777u) << "the stamp the probe carried";
            EXPECT_EQ(d.from, to.V4());
        } else {
            EXPECT_EQ(d.quotedSequence, 1);
            EXPECT_EQ(d.quotedTtl, 1) << "the quoted header as the router sent it";
        }
    }
}

TEST(HelperSocket, ASendThatFailsSaysWhatBecameOfTheHelper)
{
    FakeHelper fake("echo 'READY 4660'\n"
                    "read a; echo 'SENT 1 32'; echo 'REPLY 11 0 1 198.18.2.2 10'\n"
                    "exit 0\n");
    kvtest::RecordingEngine engine;
    engine.SetSocketFactory([&fake] { return std::make_unique<HelperSocket>(fake.Path()); });
    engine.Settings().Probes = 3;
    engine.Settings().Timeout = 5000;
    engine.PrepareRun(kv::HostAddress(inet_addr("198.18.4.2")), kv::ModeTrace);
    EXPECT_EQ(engine.RunTrace(), 1);
    ASSERT_FALSE(engine.messages.empty());
    EXPECT_EQ(engine.messages.back(), "sendto failed: 32 - the probe helper ended");
    ASSERT_EQ(engine.traces.size(), 1u) << "the answered probe, then the end of the run";

    FakeHelper refusing("echo 'READY 4660'\nread a; echo 'REFUSED ttl out of range'\nread a\n");
    HelperSocket s(refusing.Path());
    ASSERT_EQ(s.Open(), 0);
    uint8_t packet[kv::icmp::kPacketBufferSize];
    kv::Fill(packet, 32, s.Identifier());
    uint32_t sequence = 0;
    kv::Stamp(packet, 32, sequence, 1);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = inet_addr("198.18.4.2");
    int error = 0;
    EXPECT_EQ(s.SendTo(packet, 32, kv::HostAddress(to.sin_addr.s_addr), error), -1);
    EXPECT_EQ(s.SendFailureReason(error), "the probe helper refused: ttl out of range");
    EXPECT_EQ(s.SendFailureReason(ENETUNREACH), "Network is unreachable");
    s.Close();
}

TEST(HelperSocket, Ipv6NeedsAHelperThatSaysItHasIpv6)
{
    // An older helper (no "ipv6" in its READY line) still serves IPv4; an IPv6 run
    // is told why it cannot use it.
    {
        FakeHelper old("echo 'READY 4660'; read a\n");
        HelperSocket s(old.Path());
        EXPECT_EQ(s.OpenFor(AF_INET6), EAFNOSUPPORT);
        EXPECT_EQ(s.HelperText(), "it has no raw ICMPv6 socket");
        EXPECT_FALSE(s.IsOpen());
        EXPECT_EQ(s.OpenFor(AF_INET), 0);
        s.Close();
    }
    // A helper with IPv6: the request names the IPv6 destination, and its reports
    // become the IPv6 datagrams a raw ICMPv6 socket would have read.
    const std::string requests = "/tmp/" + kvtest::UniqueName("kvreq");
    FakeHelper fake("echo 'READY 4660 ipv6'\n"
                    "read a; echo \"$a\" >" +
                    requests +
                    "; echo 'SENT 1 40'; echo 'REPLY 3 0 1 2001:db8:2::2 10'\n"
                    "read a; echo 'SENT 2 40'; echo 'REPLY 129 0 2 2001:db8:4::2 20'\n"
                    "read a; echo 'REPLY 129 0 3 198.18.4.2 20'; echo 'SENT 3 40'; read a\n");
    HelperSocket s(fake.Path());
    ASSERT_EQ(s.OpenFor(AF_INET6), 0);
    uint8_t packet[kv::icmp::kPacketBufferSize];
    kv::Fill(packet, 40, s.Identifier());
    packet[0] = kv::icmp6::kEchoRequest;
    uint32_t sequence = 0;
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8:4::2", &to.sin6_addr), 1);
    const kv::HostAddress destination = kv::HostAddress::V6(to.sin6_addr);
    int error = 0;
    uint8_t buffer[kv::icmp::kReceiveBufferSize];
    kv::IcmpDatagram d;

    ASSERT_EQ(s.SetTtl(2), 0);
    kv::Stamp(packet, 40, sequence, 777);
    ASSERT_EQ(s.SendTo(packet, 40, kv::HostAddress::V6(to.sin6_addr), error), 40);
    EXPECT_EQ(kvtest::ReadFile(requests), "PROBE 2001:db8:4::2 2 40 1 777\n");
    std::remove(requests.c_str());
    ASSERT_TRUE(s.WaitReadable(5000));
    ssize_t n = s.Receive(buffer, sizeof buffer, error);
    ASSERT_GT(n, 0);
    ASSERT_TRUE(kv::ParseIcmpDatagram(buffer, size_t(n), d));
    EXPECT_TRUE(d.IsV6());
    EXPECT_EQ(d.type, kv::icmp6::kTimeExceeded);
    EXPECT_EQ(kv::AddressText(d.from), "2001:db8:2::2");
    EXPECT_EQ(kv::Classify(d, kv::RunKey{4660, destination}), kv::Verdict::QuotesUs);
    EXPECT_EQ(d.quotedSequence, 1);

    kv::Stamp(packet, 40, sequence, 888);
    ASSERT_EQ(s.SendTo(packet, 40, kv::HostAddress::V6(to.sin6_addr), error), 40);
    ASSERT_TRUE(s.WaitReadable(5000));
    n = s.Receive(buffer, sizeof buffer, error);
    ASSERT_EQ(n, 80);
    ASSERT_TRUE(kv::ParseIcmpDatagram(buffer, size_t(n), d));
    EXPECT_EQ(kv::Classify(d, kv::RunKey{4660, destination}), kv::Verdict::Answer);
    EXPECT_EQ(d.echoSendTime, 888u);

    // A report whose family is not the probe's is no answer to it (it came before
    // its SENT line, so it is there to be read).
    kv::Stamp(packet, 40, sequence, 999);
    ASSERT_EQ(s.SendTo(packet, 40, kv::HostAddress::V6(to.sin6_addr), error), 40);
    EXPECT_TRUE(s.WaitReadable(0));
    EXPECT_EQ(s.Receive(buffer, sizeof buffer, error), -1);
    EXPECT_EQ(error, EAGAIN);
    s.Close();
}

// An ICMPv6 time exceeded quoting an IPv6 probe to 2001:db8:4::2 with hop limit 1,
// its extension headers (the first named by first) and then the transport bytes, in
// the hex of a helper's icmp= field.
std::string Report6Hex(uint8_t first, const std::vector<uint8_t>& extensions, const std::vector<uint8_t>& transport)
{
    std::vector<uint8_t> m(8 + 40, 0);
    m[0] = kv::icmp6::kTimeExceeded;
    m[8] = 0x60;
    m[8 + 6] = first;
    m[8 + 7] = 1;
    EXPECT_EQ(inet_pton(AF_INET6, "2001:db8:4::2", m.data() + 8 + 24), 1);
    m.insert(m.end(), extensions.begin(), extensions.end());
    m.insert(m.end(), transport.begin(), transport.end());
    std::string hex;
    for (const uint8_t b : m) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

// IPv6 UDP and TCP probes through the helper: a router's report whose quote carries
// extension headers before the UDP or TCP header (hop-by-hop options a router added,
// destination options, the first fragment) reads as the report of an echo request as
// one without them does; a quote of a later fragment or one cut inside its headers
// shows no probe and is no answer.
TEST(HelperSocket, Ipv6ReportsQuotingExtensionHeadersBeforeTheProbeAreAnswers)
{
    const std::vector<uint8_t> udp{0x9c, 0x40, 0x82, 0x9a, 0, 40, 0, 0, 0x34, 0x12, 1, 0, 0x09, 0x03, 0, 0};
    const std::vector<uint8_t> syn{0x9c, 0x41, 0x01, 0xbb, 0x12, 0x34, 0, 1};
    // Each 8 bytes: next header, length, then padding (PadN) or the fragment fields.
    const auto options = [](uint8_t next) { return std::vector<uint8_t>{next, 0, 1, 4, 0, 0, 0, 0}; };
    const auto fragment = [](uint8_t next, uint8_t offset) {
        return std::vector<uint8_t>{next, 0, 0, uint8_t(offset << 3), 0, 0, 0, 1};
    };
    const auto join = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* what;
        kv::ProbeProtocol protocol;
        uint8_t first;
        std::vector<uint8_t> extensions;
        std::vector<uint8_t> transport;
        bool answer;
    };
    const Case cases[] = {
        {"UDP, no extension header", kv::ProbeProtocol::Udp, IPPROTO_UDP, {}, udp, true},
        {"UDP behind hop-by-hop options", kv::ProbeProtocol::Udp, 0, options(IPPROTO_UDP), udp, true},
        {"UDP behind hop-by-hop and destination options", kv::ProbeProtocol::Udp, 0,
         join(options(60), options(IPPROTO_UDP)), udp, true},
        {"UDP in a first fragment", kv::ProbeProtocol::Udp, 44, fragment(IPPROTO_UDP, 0), udp, true},
        {"TCP behind destination options", kv::ProbeProtocol::Tcp, 60, options(IPPROTO_TCP), syn, true},
        {"UDP in a later fragment", kv::ProbeProtocol::Udp, 44, fragment(IPPROTO_UDP, 1), udp, false},
        {"UDP, the quote cut inside its options",
         kv::ProbeProtocol::Udp,
         0,
         {IPPROTO_UDP, 3, 1, 4, 0, 0, 0, 0},
         udp,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeHelper fake("echo 'READY 4660 ipv6'\n"
                        "read a; echo 'SENT 1 40'; echo 'REPLY 3 0 1 2001:db8:2::2 10 ttl=62 icmp=" +
                        Report6Hex(c.first, c.extensions, c.transport) + "'; read a\n");
        HelperSocket s(fake.Path());
        kv::ProtocolSettings protocol;
        protocol.Protocol = c.protocol;
        ASSERT_EQ(s.SetProtocol(protocol), 0);
        ASSERT_EQ(s.OpenFor(AF_INET6), 0);
        uint8_t packet[kv::icmp::kPacketBufferSize];
        kv::Fill(packet, 40, s.Identifier());
        packet[0] = kv::icmp6::kEchoRequest;
        uint32_t sequence = 0;
        kv::Stamp(packet, 40, sequence, 777);
        ASSERT_EQ(s.SetTtl(1), 0);
        int error = 0;
        const kv::HostAddress to = kvtest::Ip6("2001:db8:4::2");
        ASSERT_EQ(s.SendTo(packet, 40, to, error), 40);
        ASSERT_TRUE(s.WaitReadable(5000));
        uint8_t buffer[kv::icmp::kReceiveBufferSize];
        const ssize_t n = s.Receive(buffer, sizeof buffer, error);
        if (!c.answer) {
            EXPECT_EQ(n, -1);
            continue;
        }
        ASSERT_GT(n, 0);
        kv::IcmpDatagram d;
        ASSERT_TRUE(kv::ParseIcmpDatagram(buffer, size_t(n), d));
        EXPECT_EQ(d.type, kv::icmp6::kTimeExceeded);
        EXPECT_EQ(kv::Classify(d, kv::RunKey{4660, to}), kv::Verdict::QuotesUs);
        EXPECT_EQ(d.quotedSequence, 1);
        EXPECT_EQ(d.quotedTtl, 1) << "the quoted header as the router sent it";
        EXPECT_EQ(d.replyTtl, 62);
    }
}

TEST(ProbeSocket, AHelperIsLookedForBesideTheProgramThenInItsInstallFolder)
{
    const std::string path = kv::ProbeHelperPath();
    // The test programs sit next to the built helper.
    EXPECT_EQ(path.substr(path.rfind('/') + 1), "hoplark-probe");
    // Needs the helper to be built already, and executable by the user running the tests.
    EXPECT_EQ(::access(path.c_str(), X_OK), 0) << path;
}

} // namespace
