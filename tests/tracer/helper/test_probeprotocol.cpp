// The probe helper's request reader, rate limit and answer filter, without sockets.
#include "tests/support/icmpfake.h"
#include "common/hostaddress.h"
#include "tracer/engine/probesettings.h"
#include "tracer/engine/tcpsocket.h"
#include "tracer/helper/ipv6headers.h"
#include "tracer/helper/probeprotocol.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

namespace kvtest {
namespace {

using namespace kv::probehelper;

// Runs whole request lines through ParseRequestLine, which returns an empty string for a served
// line and the reason for a refused one. The table pins the verdicts, the block after it checks
// the fields a served line fills in, and a second table feeds lines with control bytes inside
// them.
TEST(ProbeRequest, EachLineIsServedOrRefusedWithItsReason)
{
    struct Case {
        const char* line;
        const char* refusal; // "" when served
    };
    // Most limits sit here as a served and a refused neighbour: size 32 to 1024, ttl 1 to 255,
    // port 1 to 65535, flow up to 15, tos up to 255, hold up to 65535. A sequence of 65536 or a
    // stamp of 4294967296 has no reason of its own and counts as malformed, as do signs, tabs,
    // doubled blanks and a blank at the end. Options have a fixed order: tos before hold on PROBE,
    // flow before tos on UDP and SYN.
    const Case cases[] = {
        {"PROBE 127.0.0.1 64 32 1 99", ""},
        {"PROBE 198.18.4.2 1 1024 65535 4294967295", ""},
        {"PROBE 10.1.2.3 255 32 0 0", ""},
        {"PROBE 127.0.0.1 64 31 1 0", "size out of range"},
        {"PROBE 127.0.0.1 64 1025 1 0", "size out of range"},
        {"PROBE 127.0.0.1 64 99999 1 0", "size out of range"},
        {"PROBE 127.0.0.1 0 32 1 0", "ttl out of range"},
        {"PROBE 127.0.0.1 256 32 1 0", "ttl out of range"},
        {"PROBE 127.0.0.1 64 32 65536 0", "malformed request"},
        {"PROBE 127.0.0.1 64 32 1 4294967296", "malformed request"},
        {"PROBE 127.0.0.1 64 32 1 12345678901", "malformed request"},
        {"PROBE 127.0.0.1 -1 32 1 0", "malformed request"},
        {"PROBE 127.0.0.1 +64 32 1 0", "malformed request"},
        {"PROBE 127.0.0.1 64 32 1", "malformed request"},
        {"PROBE 127.0.0.1 64 32 1 0 7", "malformed request"},
        {"PROBE 127.0.0.1  64 32 1 0", "malformed request"},
        {"PROBE 127.0.0.1 64 32 1 0 ", "malformed request"},
        {"PROBE 127.0.0.1 64\t32 1 0", "malformed request"},
        {"PROBE 127.1 64 32 1 0", "malformed address"},
        {"PROBE host.test 64 32 1 0", "malformed address"},
        {"PROBE 0.0.0.0 64 32 1 0", "address not allowed"},
        {"PROBE 224.0.0.1 64 32 1 0", "address not allowed"},
        {"PROBE 240.0.0.1 64 32 1 0", "address not allowed"},
        {"PROBE 255.255.255.255 64 32 1 0", "address not allowed"},
        {"PROBE ::1 64 32 1 0", ""},
        {"PROBE 2001:db8:ffff:ffff:ffff:ffff:ffff:ffff 255 1024 65535 4294967295", ""},
        {"PROBE fe80::1 1 32 1 0", ""},
        {"PROBE :: 64 32 1 0", "address not allowed"},
        {"PROBE ff02::1 64 32 1 0", "address not allowed"},
        {"PROBE ::ffff:127.0.0.1 64 32 1 0", "address not allowed"},
        {"PROBE 2001:db8::g 64 32 1 0", "malformed address"},
        {"PROBE [::1] 64 32 1 0", "malformed address"},
        {"PROBE fe80::1%eth0 64 32 1 0", "malformed address"},
        {"PROBE ::1 0 32 1 0", "ttl out of range"},
        {"PROBE 127.0.0.1 64 32 1 0 tos=0", ""},
        {"PROBE 2001:db8:ffff:ffff:ffff:ffff:ffff:ffff 255 1024 65535 4294967295 tos=255", ""},
        {"PROBE 127.0.0.1 64 32 1 0 tos=256", "tos out of range"},
        {"PROBE 127.0.0.1 64 32 1 0 tos=", "malformed request"},
        {"PROBE 127.0.0.1 64 32 1 0 tos=-1", "malformed request"},
        {"PROBE 127.0.0.1 64 32 1 0 tos=0x20", "malformed request"},
        {"PROBE 127.0.0.1 64 32 1 0 ttl=3", "malformed request"},
        {"PROBE 127.0.0.1 64 32 1 0 tos=1 tos=2", "malformed request"},
        {"PROBE 127.0.0.1 64 32 1 0 hold=0", ""},
        {"PROBE 2001:db8:ffff:ffff:ffff:ffff:ffff:ffff 255 1024 65535 4294967295 tos=255 hold=65535", ""},
        {"PROBE 127.0.0.1 64 32 1 0 hold=65536", "hold out of range"},
        {"PROBE 127.0.0.1 64 32 1 0 hold=", "malformed request"},
        {"PROBE 127.0.0.1 64 32 1 0 hold=-1", "malformed request"},
        {"PROBE 127.0.0.1 64 32 1 0 hold=1 hold=2", "malformed request"},
        {"PROBE 127.0.0.1 64 32 1 0 hold=1 tos=2", "malformed request"},
        {"PROBE 127.0.0.1 64 32 1 0 tos=2 hold=1 x", "malformed request"},
        // UDP and SYN probes: the same limits, a port, a flow; nothing else is theirs.
        {"UDP 127.0.0.1 64 40 1 99 33434", ""},
        {"UDP 2001:db8:ffff:ffff:ffff:ffff:ffff:ffff 255 1024 65535 4294967295 65535 flow=15 tos=255", ""},
        {"UDP 127.0.0.1 64 40 1 99 33434 tos=4", ""},
        {"UDP 127.0.0.1 64 31 1 99 33434", "size out of range"},
        {"UDP 127.0.0.1 64 1025 1 99 33434", "size out of range"},
        {"UDP 127.0.0.1 0 40 1 99 33434", "ttl out of range"},
        {"UDP 224.0.0.1 64 40 1 99 33434", "address not allowed"},
        {"UDP ff02::1 64 40 1 99 33434", "address not allowed"},
        {"UDP 127.0.0.1 64 40 1 99 0", "port out of range"},
        {"UDP 127.0.0.1 64 40 1 99 65536", "port out of range"},
        {"UDP 127.0.0.1 64 40 1 99", "malformed request"},
        {"UDP 127.0.0.1 64 40 1 99 33434 flow=16", "flow out of range"},
        {"UDP 127.0.0.1 64 40 1 99 33434 flow=", "malformed request"},
        {"UDP 127.0.0.1 64 40 1 99 33434 tos=1 flow=1", "malformed request"},
        {"UDP 127.0.0.1 64 40 1 99 33434 flow=1 flow=2", "malformed request"},
        {"UDP 127.0.0.1 64 40 1 99 33434 hold=1", "malformed request"},
        {"UDP 127.0.0.1 64 40 1 99 33434 payload=00", "malformed request"},
        {"SYN 127.0.0.1 64 1 80", ""},
        {"SYN 2001:db8:ffff:ffff:ffff:ffff:ffff:ffff 255 65535 65535 flow=15 tos=255", ""},
        {"SYN 127.0.0.1 64 1 0", "port out of range"},
        {"SYN 127.0.0.1 256 1 80", "ttl out of range"},
        {"SYN 255.255.255.255 64 1 80", "address not allowed"},
        {"SYN 127.0.0.1 64 65536 80", "malformed request"},
        {"SYN 127.0.0.1 64 1", "malformed request"},
        {"SYN 127.0.0.1 64 40 1 80", "malformed request"},
        {"SYN 127.0.0.1 64 1 80 flow=99", "flow out of range"},
        {"SYN 127.0.0.1 64 1 80 hold=1", "malformed request"},
        {"PROBE 127.0.0.1 64 32 1 0 flow=1", "malformed request"},
        {"syn 127.0.0.1 64 1 80", "unknown request"},
        {"probe 127.0.0.1 64 32 1 0", "unknown request"},
        {"HELLO", "unknown request"},
        {"", "unknown request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // A new Probe for each line, so that no case can lean on fields an earlier line filled in.
        Probe p;
        EXPECT_EQ(ParseRequestLine(c.line, p), c.refusal);
    }
    // One Probe is parsed into again and again from here on, so these checks also show that a
    // served line puts back the options it does not name.
    Probe p;
    ASSERT_EQ(ParseRequestLine("PROBE 198.18.4.2 7 100 513 4000000000 tos=184", p), "");
    EXPECT_EQ(p.tos, 184);
    // No hold is written as -1 and not 0, because hold=0 is itself a request the reader serves.
    EXPECT_EQ(p.hold, -1);
    ASSERT_EQ(ParseRequestLine("PROBE 198.18.4.2 7 100 513 4000000000 tos=184 hold=4660", p), "");
    // 4660 is 0x1234, so the option is read as a decimal number and kept as the plain 16-bit word.
    EXPECT_EQ(p.hold, 0x1234);
    // The line before left tos 184 and hold 0x1234 in p. This one names neither, and both must be
    // back at 0 and -1, or one request's options would leak into the next.
    ASSERT_EQ(ParseRequestLine("PROBE 198.18.4.2 7 100 513 4000000000", p), "");
    EXPECT_EQ(p.tos, 0);
    EXPECT_EQ(p.hold, -1);
    // inet_addr gives the address in network byte order, so the destination is held in that order
    // too.
    EXPECT_EQ(p.destination, inet_addr("198.18.4.2"));
    EXPECT_EQ(p.ttl, 7);
    EXPECT_EQ(p.size, 100);
    EXPECT_EQ(p.sequence, 513);
    // 4000000000 does not fit a signed 32-bit integer (at most 2147483647), so this also catches a
    // stamp that went through an int.
    EXPECT_EQ(p.stamp, 4000000000u);
    // A NUL byte or other bytes a C string would hide, in any field.
    struct Hidden {
        // A std::string and not a const char*, because the length has to count the NUL bytes and
        // what follows them.
        std::string line;
        const char* refusal;
    };
    using namespace std::string_literals;
    // The s suffix keeps each literal's full length. In "6\0004" the octal escape takes three
    // digits, so the text is a 6, a NUL and a 4; a reader working on C strings would stop at the
    // 6. The reason follows the field that holds the byte: the address gives "malformed address",
    // a number "malformed request", the keyword "unknown request".
    const Hidden hidden[] = {
        {"PROBE 198.18.2.2\0zz 64 64 1 1"s, "malformed address"},
        {"PROBE 198.18.2.2\0 64 64 1 1"s, "malformed address"},
        {"PROBE 2001:db8::7\0:1 64 64 1 1"s, "malformed address"},
        {"PROBE 127.0.0.1\x01 64 64 1 1"s, "malformed address"},
        {"PROBE 127.0.0.1 6\0004 64 1 1"s, "malformed request"},
        {"PROBE 127.0.0.1 64 32 1 0\0"s, "malformed request"},
        {"PROBE\0 127.0.0.1 64 32 1 0"s, "unknown request"},
    };
    for (const Hidden& h : hidden) {
        // PrintToString shows the control bytes as escapes; a trace made from the C string would
        // end at the first NUL and several cases would look alike.
        SCOPED_TRACE(::testing::PrintToString(h.line));
        EXPECT_EQ(ParseRequestLine(h.line, p), h.refusal);
    }
    // A UDP line has the echo line's fields, then the port, then its options: size 60, sequence 9,
    // stamp 77, port 33435.
    ASSERT_EQ(ParseRequestLine("UDP 198.18.4.2 3 60 9 77 33435 flow=4 tos=8", p), "");
    EXPECT_EQ(p.kind, Probe::Kind::Udp);
    EXPECT_EQ(p.size, 60);
    EXPECT_EQ(p.stamp, 77u);
    EXPECT_EQ(p.port, 33435);
    EXPECT_EQ(p.flow, 4);
    EXPECT_EQ(p.tos, 8);
    // A SYN line has no size and no stamp: after the ttl come the sequence and the port. The
    // parser sets the size to kSynLength itself, and flow and tos must drop from the UDP line's 4
    // and 8 to 0.
    ASSERT_EQ(ParseRequestLine("SYN 198.18.4.2 3 9 443", p), "");
    EXPECT_EQ(p.kind, Probe::Kind::Syn);
    EXPECT_EQ(p.size, kSynLength);
    EXPECT_EQ(p.sequence, 9);
    EXPECT_EQ(p.port, 443);
    EXPECT_EQ(p.flow, 0);
    EXPECT_EQ(p.tos, 0);
    // The kind has to return to Echo after the SYN line, and the destination has to change family
    // in the same Probe.
    ASSERT_EQ(ParseRequestLine("PROBE 2001:db8::7 9 64 3 5", p), "");
    EXPECT_EQ(p.kind, Probe::Kind::Echo);
    EXPECT_TRUE(p.destination.IsV6());
    // An IPv6 destination reads as 0 through V4(), so nothing of the IPv4 address parsed before
    // may show there.
    EXPECT_EQ(p.destination.V4(), 0u);
    const uint8_t want[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    EXPECT_EQ(std::memcmp(p.destination.bytes.data(), want, 16), 0);
    EXPECT_EQ(p.ttl, 9);
}

// Feeds the pieces in order and collects what the reader makes of them.
std::vector<std::string> Read(const std::vector<std::string>& pieces, bool finish = true)
{
    RequestReader r;
    std::vector<std::string> out;
    for (const std::string& piece : pieces) {
        r.Feed(piece.data(), piece.size());
        // One piece may complete several requests or none, so Next is called until it asks for
        // more. Feeding the next piece after a single call would leave finished requests waiting
        // in the reader.
        for (;;) {
            Probe p;
            std::string why;
            const RequestReader::Status s = r.Next(p, why);
            if (s == RequestReader::Status::NeedMore)
                break;
            // The reason ends the list: the remaining pieces are not fed and Finish is not called,
            // so a refused conversation yields exactly one REFUSED entry, its last.
            if (s == RequestReader::Status::Refused) {
                out.push_back("REFUSED " + why);
                return out;
            }
            // The sequence stands for the request it came with, so the lists below show which
            // lines were served and in what order.
            out.push_back(std::to_string(p.sequence));
        }
    }
    std::string why;
    // Finish fails when the input stops inside a request, which NeedMore alone cannot tell from a
    // request whose rest is still to come.
    if (finish && !r.Finish(why))
        out.push_back("REFUSED " + why);
    return out;
}

// Read feeds the reader in pieces, as a stream would arrive, and lists the sequences served and
// the refusal if there was one. The last part drives a RequestReader directly, because Read stops
// at the first refusal and could not show what the reader does afterwards.
TEST(ProbeRequest, FramingRefusesTruncatedLongAndAnythingAfterARefusal)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(Read({"PROBE 127.0.0.1 64 32 1 0\nPROBE 127.0.0.1 64 32 2 0\n"}), (V{"1", "2"}));
    // The first piece completes nothing, the second completes request 3 and begins another, and
    // the third completes request 4. The reader has to keep the unfinished tail between calls to
    // Feed.
    EXPECT_EQ(Read({"PROBE 127.0.0.1 6", "4 32 3 0\nPRO", "BE 127.0.0.1 64 32 4 0\n"}), (V{"3", "4"}))
        << "a request split across reads is one request";
    // The second request has all its fields and lacks only the line break. It is still not served,
    // since its last number might have had more digits to come.
    EXPECT_EQ(Read({"PROBE 127.0.0.1 64 32 1 0\nPROBE 127.0.0.1 64 32 2"}), (V{"1", "REFUSED truncated request"}));
    EXPECT_EQ(Read({std::string(kMaxLine + 1, '7')}), (V{"REFUSED request too long"}))
        << "no line break within the limit: refused before the line ends";
    // This line does have its line break, so the length limit must also hold for a line that
    // arrives complete in one piece.
    EXPECT_EQ(Read({"PROBE 127.0.0.1 64 32 1 " + std::string(kMaxLine, '0') + "\n"}), (V{"REFUSED request too long"}));
    // The request before the bad line is still served; the good one after it is not.
    EXPECT_EQ(Read({"PROBE 127.0.0.1 64 32 1 0\nGARBAGE\nPROBE 127.0.0.1 64 32 2 0\n"}),
              (V{"1", "REFUSED unknown request"}));
    // The length is given because the text holds a NUL: it is four bytes, the last of them the
    // line break.
    EXPECT_EQ(Read({std::string("\x01\xff\x00\n", 4)}), (V{"REFUSED unknown request"}));
    // An empty line is a request like any other and is refused, not skipped.
    EXPECT_EQ(Read({"\n"}), (V{"REFUSED unknown request"}));
    EXPECT_EQ(Read({}), V{}) << "an empty conversation ends normally";

    // Once refused, always refused, whatever follows.
    RequestReader r;
    r.Feed("BAD\n", 4);
    Probe p;
    std::string why;
    EXPECT_EQ(r.Next(p, why), RequestReader::Status::Refused);
    // The 26 bytes are one complete, valid request with its line break, so only the earlier
    // refusal can be what stops it. Finish must fail as well, or the conversation would seem to
    // have ended normally.
    r.Feed("PROBE 127.0.0.1 64 32 1 0\n", 26);
    EXPECT_EQ(r.Next(p, why), RequestReader::Status::Refused);
    EXPECT_FALSE(r.Finish(why));
}

// Admit is handed the time in microseconds, so the test moves the clock itself and needs no
// waiting. It tries the two extremes: the whole allowance in one instant, and the same rate spread
// evenly over ten seconds.
TEST(ProbeRateLimit, AtMostTheLimitWithinAnyOneSecond)
{
    RateLimit rate;
    const uint64_t t0 = 5'000'000;
    // A burst of the whole allowance in one instant, then nothing more that second.
    for (int i = 0; i < kMaxProbesPerSecond; ++i)
        ASSERT_TRUE(rate.Admit(t0)) << i;
    // The two refused calls must not count against the limit. If they did, the one at t0 + 999'999
    // would still lie within the last second at t0 + 1'000'000, and the loop that follows could
    // not get its whole allowance.
    EXPECT_FALSE(rate.Admit(t0));
    EXPECT_FALSE(rate.Admit(t0 + 999'999));
    // One second after the burst the whole allowance is back.
    for (int i = 0; i < kMaxProbesPerSecond; ++i)
        ASSERT_TRUE(rate.Admit(t0 + 1'000'000)) << i;
    // One microsecond into the second burst: the first burst has aged out, but the second fills
    // the allowance again.
    EXPECT_FALSE(rate.Admit(t0 + 1'000'001));

    // Spread evenly below the limit, a long run is never refused.
    RateLimit steady;
    // If the limit divides a second evenly, the probe kMaxProbesPerSecond places back is exactly
    // 1'000'000 old when the next one asks, which is just old enough to have left the count. The
    // run starts at time 0, so that time must work like any other.
    const uint64_t step = 1'000'000 / kMaxProbesPerSecond;
    for (int i = 0; i < 10 * kMaxProbesPerSecond; ++i)
        ASSERT_TRUE(steady.Admit(uint64_t(i) * step)) << i;
}

// The same request is built twice, by the engine's Fill and Stamp and by the helper's
// BuildEchoRequest, and the bytes are compared, so a change to the layout on one side alone fails
// here. Each size is done twice, without a held word and with one.
TEST(ProbeEchoRequest, IsByteForByteTheRequestHoplarkBuilds)
{
    // The smallest and the largest size a request line may ask for, and two between. 33 is odd, so
    // the checksum has to deal with a last byte that has no partner.
    for (int size : {32, 33, 100, 1024}) {
        SCOPED_TRACE(size);
        uint8_t ours[kv::icmp::kPacketBufferSize];
        kv::Fill(ours, size, 0xBEEF);
        // Stamp moves the counter on before writing it, so starting at 0x1233 puts 0x1234 into the
        // packet, the sequence the helper's probe is given below.
        uint32_t sequence = 0x1233;
        kv::Stamp(ours, size, sequence, 0xCAFEF00D);
        Probe p;
        p.size = size;
        p.sequence = 0x1234;
        p.stamp = 0xCAFEF00D;
        uint8_t helpers[kMaxSize];
        ASSERT_EQ(BuildEchoRequest(p, 0xBEEF, helpers), size_t(size));
        EXPECT_EQ(std::memcmp(ours, helpers, size_t(size)), 0);
        EXPECT_EQ(kv::Checksum(helpers, size_t(size)), 0) << "a correct checksum sums to zero";
        // A flow's request: the held word makes the helper's checksum the flow's.
        kv::HoldChecksum(ours, size, kv::FlowChecksum(0xBEEF, 5));
        // Both sides must agree where the held word lies, as the next step reads it at the
        // helper's offset out of a packet the engine wrote.
        ASSERT_EQ(kv::ChecksumHoldOffset(size), HoldOffset(size));
        // An Internet checksum is a ones' complement sum, so one free word is enough to bring it
        // to a chosen value. The word that does so is taken from the engine's packet and handed
        // over as the hold option would be.
        p.hold = kv::Load16(ours + HoldOffset(size));
        BuildEchoRequest(p, 0xBEEF, helpers);
        EXPECT_EQ(std::memcmp(ours, helpers, size_t(size)), 0);
        // Bytes 2 and 3 of an ICMP message are its checksum. The helper was given only the held
        // word, and computing the checksum over it has to come out at flow 5's value.
        EXPECT_EQ(kv::Load16(helpers + 2), kv::FlowChecksum(0xBEEF, 5));
    }
}

// A received datagram with a header of ipHeader bytes from source carrying message.
// The bytes as an answer line's icmp= field writes them.
std::string HexOf(const uint8_t* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    // High half first and always two digits, so 0xd7 becomes d7 and 0x08 becomes 08, and the text
    // is twice as long as the data.
    for (size_t i = 0; i < n; ++i)
        s += {digits[p[i] >> 4], digits[p[i] & 15]};
    return s;
}

// Builds an IPv4 datagram around an ICMP message with only the version and header length, the
// protocol and the source filled in; the rest of the header stays zero. The source is expected in
// network byte order, as inet_addr gives it, and is copied as it is.
Bytes Received(uint32_t source, const Bytes& message, size_t ipHeader = 20)
{
    Bytes d(ipHeader, 0);
    // Version 4 in the high half, the header length in 32-bit words in the low half: 20 bytes give
    // 0x45 and 24 give 0x46. The length must therefore be a multiple of 4 and at most 60.
    d[0] = uint8_t(0x40 | (ipHeader / 4));
    d[9] = 1;
    std::memcpy(d.data() + 12, &source, 4);
    d.insert(d.end(), message.begin(), message.end());
    return d;
}

// Time exceeded or unreachable quoting request (the request's IP header to destination
// with protocol, then the first quotedBytes of the ICMP message).
Bytes ErrorQuoting(uint8_t type, uint32_t destination, const uint8_t* request, size_t quotedBytes, uint8_t protocol = 1)
{
    // The eight bytes of an ICMP error's own header. Only the type is set; tests that need a code,
    // a quote length or an MTU write bytes 1, 5 or 6 and 7 of the result themselves.
    Bytes m(8, 0);
    m[0] = type;
    Bytes ip(20, 0);
    ip[0] = 0x45;
    ip[9] = protocol;
    // The quoted header's destination says where the probe was going. It is a parameter of its own
    // so that a test can quote the right request with the wrong address.
    std::memcpy(ip.data() + 16, &destination, 4);
    m.insert(m.end(), ip.begin(), ip.end());
    m.insert(m.end(), request, request + quotedBytes);
    return m;
}

// Most cases differ from a true answer in a single respect, so each shows one check that Match has
// to make. The smaller books after the table cover long and short quotes, IP options, a reply
// older than its probe and a probe that has expired.
TEST(ProbeBook, OnlyAnswersToOurOwnOutstandingProbesAreReported)
{
    const uint16_t us = 0x1111, them = 0x2222;
    const uint32_t target = inet_addr("198.18.4.2"), router = inet_addr("198.18.2.2"),
                   elsewhere = inet_addr("198.18.4.3");
    Probe probe;
    probe.destination = target;
    probe.ttl = 2;
    probe.size = 40;
    probe.sequence = 7;
    probe.stamp = 123456;
    uint8_t ours[kMaxSize], theirs[kMaxSize];
    BuildEchoRequest(probe, us, ours);
    BuildEchoRequest(probe, them, theirs); // another program's probe, same everything else
    // Turns a request into its echo reply by changing the type from 8 to 0. The checksum stays the
    // request's, yet such replies are accepted below, so matching does not depend on it.
    auto reply = [](const uint8_t* request, size_t n) {
        Bytes m(request, request + n);
        m[0] = 0;
        return m;
    };
    Probe other = probe;
    other.sequence = 8;
    uint8_t notBooked[kMaxSize];
    BuildEchoRequest(other, us, notBooked);
    // Byte 20 lies behind the 8-byte header and the 4-byte stamp, so identifier, sequence and
    // stamp are still right and only a comparison of the whole payload notices.
    Bytes alteredPayload = reply(ours, 40);
    alteredPayload[20] ^= 1;
    Bytes codeOne = reply(ours, 40);
    codeOne[1] = 1;
    // The quoted bytes are exactly our request's; only the quoted IP header's protocol says 17
    // (UDP), and that alone must rule the match out.
    Bytes udp = ErrorQuoting(11, target, ours, 8, 17);
    // Another program's request with our identifier and sequence but its own stamp
    // (identifiers collide): a quote that reaches the stamp tells them apart.
    Probe collider = probe;
    collider.stamp = 654321;
    uint8_t colliding[kMaxSize];
    BuildEchoRequest(collider, us, colliding);
    Bytes otherFill(ours, ours + 40);
    // Byte 30 is a fill byte. The case depends on the fill there not being zero already, or the
    // quote would be a true one.
    otherFill[30] = 0;

    struct Case {
        const char* what;
        Bytes datagram;
        bool answers;
    };
    // The order matters, as all cases go to one book. The first sixteen must leave the probe
    // outstanding, or the true answer in the seventeenth would find nothing to match; the last
    // repeats that answer and must fail because the probe is no longer outstanding.
    const Case cases[] = {
        {"another program's echo reply", Received(target, reply(theirs, 40)), false},
        {"our identifier, a sequence never sent", Received(target, reply(notBooked, 40)), false},
        {"our echo reply from another address", Received(elsewhere, reply(ours, 40)), false},
        {"our echo reply with its payload changed", Received(target, alteredPayload), false},
        {"our echo reply cut short", Received(target, reply(ours, 36)), false},
        {"an echo reply with a code", Received(target, codeOne), false},
        {"time exceeded quoting another program's request", Received(router, ErrorQuoting(11, target, theirs, 8)),
         false},
        {"time exceeded quoting our request to another address", Received(router, ErrorQuoting(11, elsewhere, ours, 8)),
         false},
        {"time exceeded quoting a UDP datagram", Received(router, udp), false},
        {"time exceeded quoting only 4 bytes of our request", Received(router, ErrorQuoting(11, target, ours, 4)),
         false},
        {"time exceeded quoting a request with our numbers and another stamp, in full",
         Received(router, ErrorQuoting(11, target, colliding, 40)), false},
        {"the same, quoting 12 bytes", Received(router, ErrorQuoting(11, target, colliding, 12)), false},
        {"unreachable quoting our numbers with other fill bytes",
         Received(router, ErrorQuoting(3, target, otherFill.data(), 40)), false},
        {"a redirect quoting our request", Received(router, ErrorQuoting(5, target, ours, 8)), false},
        {"an echo request of ours seen on the way out", Received(target, Bytes(ours, ours + 40)), false},
        {"a datagram shorter than its header", Received(router, {}, 20), false},
        {"time exceeded quoting our request, from a router", Received(router, ErrorQuoting(11, target, ours, 8)), true},
        {"the same answer again", Received(router, ErrorQuoting(11, target, ours, 8)), false},
    };
    ProbeBook book(us);
    // The third argument is missing because an echo probe has no local port. The time, 1000, is on
    // the same clock as the 2000 given to Match, so the age of these answers plays no part.
    book.Add(probe, 1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Answer a;
        ASSERT_EQ(book.Match(c.datagram.data(), c.datagram.size(), 2000, a), c.answers);
        if (c.answers) {
            EXPECT_EQ(a.type, 11);
            EXPECT_EQ(a.sequence, 7);
            EXPECT_EQ(a.source, router);
        }
    }

    // A quote of our request in full (and beyond it: the padding and extensions a
    // router may add) answers it; so does one that stops inside the stamp.
    for (size_t quoted : {size_t(40), size_t(10)}) {
        SCOPED_TRACE(quoted);
        ProbeBook full(us);
        full.Add(probe, 1000);
        Bytes message = ErrorQuoting(11, target, ours, quoted);
        // For the full quote this adds 100 zero bytes, making 8 + 20 + 40 + 100 = 168. They lie
        // beyond the probe's own 40 bytes, so they must not be compared with it. The 10-byte quote
        // ends two bytes into the stamp and is left as it is.
        message.resize(message.size() + (quoted == 40 ? 100 : 0), 0);
        const Bytes d = Received(router, message);
        Answer answer;
        EXPECT_TRUE(full.Match(d.data(), d.size(), 2000, answer));
    }

    // An echo reply in full, behind an IP header with options.
    ProbeBook second(us);
    second.Add(probe, 1000);
    Answer a;
    // With a 24-byte header the message begins at byte 24. Code that assumed 20 would read the
    // zero option bytes as the start of the ICMP message.
    const Bytes withOptions = Received(target, reply(ours, 40), 24);
    ASSERT_TRUE(second.Match(withOptions.data(), withOptions.size(), 2000, a));
    EXPECT_EQ(a.type, 0);
    EXPECT_EQ(a.source, target);
    // Type, code, sequence, source, then the number passed to FormatAnswer. An echo reply has no
    // icmp= field, unlike the error reports further down.
    EXPECT_EQ(FormatAnswer(a, 42), "REPLY 0 0 7 198.18.4.2 42\n");

    // A reply the kernel took in before the probe went out (another program's echo
    // traffic with the same numbers, read late) neither answers it nor ends it.
    ProbeBook early(us);
    early.Add(probe, 5000);
    const Bytes before = Received(target, reply(ours, 40));
    EXPECT_FALSE(early.Match(before.data(), before.size(), 4000, a));
    EXPECT_TRUE(early.Match(before.data(), before.size(), 6000, a)) << "the probe still waits for its answer";

    // A probe left unanswered longer than any timeout is forgotten.
    ProbeBook stale(us);
    stale.Add(probe, 1000);
    const Bytes late = Received(target, reply(ours, 40));
    // One past the lifetime, counted from the 1000 given to Add. The reply is right in every other
    // way, so only the age can refuse it.
    EXPECT_FALSE(stale.Match(late.data(), late.size(), 1000 + ProbeBook::kLifetime + 1, a));
}

// "Fragmentation needed" answers the probe like any unreachable report, and the
// answer line carries the next-hop MTU the router gave; one without it has none.
TEST(ProbeBook, AFragmentationNeededAnswerCarriesItsMtu)
{
    const uint16_t us = 0x1111;
    const uint32_t target = inet_addr("198.18.4.2"), router = inet_addr("198.18.3.2");
    Probe probe;
    probe.destination = target;
    probe.ttl = 4;
    probe.size = 1024;
    probe.sequence = 7;
    uint8_t ours[kMaxSize];
    BuildEchoRequest(probe, us, ours);
    // 576 is a real MTU; 0 is what the same field holds when a router gives none.
    for (uint16_t mtu : {uint16_t(576), uint16_t(0)}) {
        SCOPED_TRACE(mtu);
        Bytes m = ErrorQuoting(3, target, ours, 8);
        m[1] = 4;
        // The next-hop MTU is in bytes 6 and 7, high byte first: 576 is 0x0240, so 0x02 and 0x40.
        m[6] = uint8_t(mtu >> 8), m[7] = uint8_t(mtu);
        ProbeBook book(us);
        book.Add(probe, 1000);
        const Bytes d = Received(router, m);
        Answer a;
        ASSERT_TRUE(book.Match(d.data(), d.size(), 2000, a));
        EXPECT_EQ(a.mtu, mtu);
        // The router's whole report follows, for what it appended behind the quote.
        const std::string report = " icmp=" + HexOf(m.data(), m.size()) + "\n";
        // An MTU of 0 leaves its field out altogether, so icmp= then follows the 42 directly; a
        // reader of the line cannot rely on counting fields.
        EXPECT_EQ(FormatAnswer(a, 42),
                  mtu ? "REPLY 3 4 7 198.18.3.2 42 576" + report : "REPLY 3 4 7 198.18.3.2 42" + report);
    }
}

// A router that appends extensions behind a quote of 128 bytes (with the length
// field, or in the older form without it) answers a probe larger than its quote;
// what it appended is no part of the request and goes out with the answer.
TEST(ProbeBook, AReportWithExtensionsBehindItsQuoteAnswersALargeProbe)
{
    const uint16_t us = 0x1111;
    const uint32_t target = inet_addr("198.18.4.2"), router = inet_addr("198.18.3.2");
    Probe probe;
    probe.destination = target;
    probe.ttl = 4;
    probe.size = 1024;
    probe.sequence = 7;
    uint8_t ours[kMaxSize];
    BuildEchoRequest(probe, us, ours);
    // The length field counts 32-bit words, so 32 of them are the 128 bytes of the quote. With 0
    // the report does not say where the quote ends, and Match has to stop at 128 without being
    // told.
    for (uint8_t words : {uint8_t(32), uint8_t(0)}) {
        SCOPED_TRACE(int(words));
        // The quote's own 20-byte IP header is part of the 128 bytes, which leaves 108 for the
        // ICMP message.
        Bytes m = ErrorQuoting(11, target, ours, 128 - 20);
        m[5] = words;
        // These bytes lie where bytes 108 to 119 of the 1024-byte probe would continue. A
        // comparison running on to the end of the report would meet them instead of the probe's
        // fill and reject a true answer.
        const Bytes extension{0x20, 0, 0xd7, 0xfb, 0, 8, 1, 1, 0x03, 0xe8, 0x11, 0x01};
        m.insert(m.end(), extension.begin(), extension.end());
        ProbeBook book(us);
        book.Add(probe, 1000);
        const Bytes d = Received(router, m);
        Answer a;
        ASSERT_TRUE(book.Match(d.data(), d.size(), 2000, a));
        // 8 + 128 + 12 = 148 bytes: the recorded length covers the whole report, extension
        // included, because the answer line sends it all on.
        EXPECT_EQ(a.messageLength, m.size());
        EXPECT_EQ(FormatAnswer(a, 42), "REPLY 11 0 7 198.18.3.2 42 icmp=" + HexOf(m.data(), m.size()) + "\n");
    }
}

// The helper's SYN is byte for byte the one Hoplark writes on its own raw socket
// (checksum included), for both families.
TEST(ProbeSyn, IsTheSynHoplarkWrites)
{
    const char* pairs[][2] = {{"198.18.1.2", "198.18.4.2"}, {"2001:db8:1::2", "2001:db8:4::2"}};
    for (const auto& pair : pairs) {
        SCOPED_TRACE(pair[1]);
        kv::HostAddress source, destination;
        ASSERT_TRUE(kv::ParseAddress(pair[0], source));
        ASSERT_TRUE(kv::ParseAddress(pair[1], destination));
        Probe probe;
        probe.kind = Probe::Kind::Syn;
        probe.destination = destination;
        probe.sequence = 0x0102;
        probe.port = 443;
        uint8_t ours[kSynLength], engine[kSynLength];
        // The source address is needed although a TCP header does not hold it: the TCP checksum
        // also covers both IP addresses, so a SYN built for another source would differ.
        BuildSyn(probe, 0x1111, 40001, source, ours);
        // The TCP sequence number joins the identifier and the probe's sequence: 0x1111 in the
        // high half and 0x0102 in the low half give 0x11110102.
        kv::TcpProbeSocket::WriteSyn(engine, 40001, 443, 0x11110102u, source, destination);
        // Compared as text, so that a failure shows both segments and where they part.
        EXPECT_EQ(HexOf(ours, kSynLength), HexOf(engine, kSynLength));
    }
}

// A TCP segment from source, behind an IPv4 header.
Bytes Segment(uint32_t source, uint16_t from, uint16_t to, uint32_t acknowledged, uint8_t flags)
{
    Bytes tcp(20, 0);
    tcp[0] = uint8_t(from >> 8), tcp[1] = uint8_t(from);
    tcp[2] = uint8_t(to >> 8), tcp[3] = uint8_t(to);
    // The acknowledgment number, high byte first, in bytes 8 to 11: 0x11110009 is written as 11 11
    // 00 09.
    for (int i = 0; i < 4; ++i)
        tcp[8 + i] = uint8_t(acknowledged >> (24 - 8 * i));
    // A header of five 32-bit words, so 20 bytes without options.
    tcp[12] = 0x50;
    tcp[13] = flags;
    Bytes d = Received(source, tcp);
    // Received marks its datagrams as ICMP; 6 makes this one TCP, which is what has Match read it
    // as a segment.
    d[9] = 6;
    return d;
}

// UDP and SYN probes are answered by reports that quote them as they went out (their
// ports, and of a UDP datagram the payload as far as the quote goes), and a SYN also
// by the destination's SYN-ACK or RST to its local port; nothing else of that kind
// answers them, nor does anything answer a probe of another kind.
TEST(ProbeBook, UdpAndSynProbesAreAnsweredByWhatQuotesOrAnswersThem)
{
    const uint16_t us = 0x1111, udpPort = 40000, synPort = 40001;
    const uint32_t target = inet_addr("198.18.4.2"), router = inet_addr("198.18.2.2"),
                   elsewhere = inet_addr("198.18.4.3");
    Probe udp;
    udp.kind = Probe::Kind::Udp;
    udp.destination = target;
    udp.ttl = 2;
    udp.size = 40;
    udp.sequence = 7;
    udp.stamp = 123456;
    udp.port = 33434;
    // The three probes share target and stamp but have sequences 7, 8 and 9, so the sequence in an
    // answer tells which of them was matched.
    Probe syn = udp;
    syn.kind = Probe::Kind::Syn;
    syn.size = kSynLength;
    syn.sequence = 8;
    syn.port = 443;
    Probe echo = udp;
    echo.kind = Probe::Kind::Echo;
    echo.sequence = 9;

    // The UDP datagram as it went out: its header, then the payload.
    auto datagram = [&](uint16_t from, uint16_t to, const Probe& p) {
        // The UDP length field counts its own header, and so does the probe's size, which is why
        // the size goes in unchanged. Only the low byte is written, which holds for sizes below
        // 256. The checksum is left at zero.
        Bytes d{uint8_t(from >> 8), uint8_t(from), uint8_t(to >> 8), uint8_t(to), 0, uint8_t(p.size), 0, 0};
        uint8_t payload[kMaxSize];
        d.insert(d.end(), payload, payload + BuildUdpPayload(p, us, payload));
        return d;
    };
    const Bytes ours = datagram(udpPort, 33434, udp);
    Bytes otherStamp = ours;
    // Byte 13 is the sixth byte of the payload, behind the four that hold the probe's numbers.
    // Identifier and sequence still fit, and only the stamp is wrong.
    otherStamp[13] ^= 1;
    Probe asEcho = udp; // an echo probe's sequence in a UDP quote
    asEcho.sequence = 9;
    // Sequence 9 is outstanding in the book, but as an echo probe. A lookup by number alone would
    // end the wrong probe here.
    const Bytes echoNumbers = datagram(udpPort, 33434, asEcho);
    uint8_t synBytes[kSynLength];
    BuildSyn(syn, us, synPort, kv::HostAddress(inet_addr("198.18.1.2")), synBytes);
    uint8_t otherPortSyn[kSynLength];
    BuildSyn(syn, us, synPort + 1, kv::HostAddress(inet_addr("198.18.1.2")), otherPortSyn);
    uint8_t theirSyn[kSynLength];
    BuildSyn(syn, 0x2222, synPort, kv::HostAddress(inet_addr("198.18.1.2")), theirSyn);
    // 0x1111 << 16 | 8 is 0x11110008. A SYN uses up one sequence number, so the destination
    // acknowledges 0x11110009; that is why the true answers carry synNumber + 1 and the plain
    // number is refused.
    const uint32_t synNumber = uint32_t(us) << 16 | 8;
    // TCP flag bits added together: FIN 0x01, SYN 0x02, RST 0x04, ACK 0x10. A RST without ACK has
    // no valid acknowledgment number to tie it to our SYN.
    constexpr uint8_t kSynAck = 0x12, kRstAck = 0x14, kRst = 0x04, kFinAck = 0x11, kAck = 0x10;

    struct Case {
        const char* what;
        Bytes datagram;
        int answers; // the sequence answered, -1: none
        uint8_t type;
    };
    // Eight quoted bytes are too few for a UDP probe, as they hold only the ports, length and
    // checksum, while the first eight of a SYN hold the ports and the sequence number that
    // identifies it. The UDP probe is answered midway and the SYN last, so the refused TCP cases
    // all run while the SYN is still outstanding.
    const Case cases[] = {
        {"time exceeded quoting the UDP header only", Received(router, ErrorQuoting(11, target, ours.data(), 8, 17)),
         -1, 0},
        {"quoting a datagram from another local port",
         Received(router, ErrorQuoting(11, target, datagram(udpPort + 1, 33434, udp).data(), 40, 17)), -1, 0},
        {"quoting a datagram to another port",
         Received(router, ErrorQuoting(11, target, datagram(udpPort, 33435, udp).data(), 40, 17)), -1, 0},
        {"quoting our datagram to another address", Received(router, ErrorQuoting(11, elsewhere, ours.data(), 40, 17)),
         -1, 0},
        {"quoting our numbers with another stamp",
         Received(router, ErrorQuoting(11, target, otherStamp.data(), 40, 17)), -1, 0},
        {"quoting an echo probe's numbers in UDP",
         Received(router, ErrorQuoting(11, target, echoNumbers.data(), 40, 17)), -1, 0},
        {"quoting our datagram as ICMP", Received(router, ErrorQuoting(11, target, ours.data(), 40, 1)), -1, 0},
        {"time exceeded quoting our datagram's numbers",
         Received(router, ErrorQuoting(11, target, ours.data(), 12, 17)), 7, 11},
        {"quoting a SYN from another local port", Received(router, ErrorQuoting(11, target, otherPortSyn, 8, 6)), -1,
         0},
        {"quoting another helper's SYN", Received(router, ErrorQuoting(11, target, theirSyn, 8, 6)), -1, 0},
        {"a RST without ACK", Segment(target, 443, synPort, synNumber + 1, kRst), -1, 0},
        {"a FIN", Segment(target, 443, synPort, synNumber + 1, kFinAck), -1, 0},
        {"a bare ACK", Segment(target, 443, synPort, synNumber + 1, kAck), -1, 0},
        {"a SYN-ACK from another address", Segment(elsewhere, 443, synPort, synNumber + 1, kSynAck), -1, 0},
        {"a SYN-ACK from another port", Segment(target, 444, synPort, synNumber + 1, kSynAck), -1, 0},
        {"a SYN-ACK to another port", Segment(target, 443, synPort + 1, synNumber + 1, kSynAck), -1, 0},
        {"a SYN-ACK acknowledging the SYN itself", Segment(target, 443, synPort, synNumber, kSynAck), -1, 0},
        {"a RST acknowledging our SYN", Segment(target, 443, synPort, synNumber + 1, kRstAck), 8, 0},
    };
    ProbeBook book(us);
    // The local port is booked with the probe, since a UDP quote or a TCP answer has to name it.
    // All three probes are in one book so that an answer could go to the wrong kind.
    book.Add(udp, 1000, udpPort);
    book.Add(syn, 1000, synPort);
    book.Add(echo, 1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Answer a;
        ASSERT_EQ(book.Match(c.datagram.data(), c.datagram.size(), 2000, a), c.answers >= 0);
        if (c.answers >= 0) {
            EXPECT_EQ(a.sequence, c.answers);
            EXPECT_EQ(a.type, c.type);
        }
    }
    // A quote of the SYN, of the datagram in full, the destination's port unreachable
    // and its SYN-ACK: each answers its probe once.
    struct Answered {
        const char* what;
        Probe probe;
        uint16_t sourcePort;
        Bytes datagram;
        const char* line;
    };
    const Answered answered[] = {
        {"time exceeded quoting the SYN", syn, synPort, Received(router, ErrorQuoting(11, target, synBytes, 8, 6)),
         "REPLY 11 0 8 198.18.2.2 42 icmp="},
        {"port unreachable quoting the whole datagram", udp, udpPort,
         Received(target,
                  [&] {
                      // The lambda sets code 3, port unreachable, which ErrorQuoting leaves at 0.
                      // The report comes from the target itself, as only the destination knows its
                      // ports.
                      Bytes m = ErrorQuoting(3, target, ours.data(), ours.size(), 17);
                      m[1] = 3;
                      return m;
                  }()),
         "REPLY 3 3 7 198.18.4.2 42 icmp="},
        {"the destination's SYN-ACK", syn, synPort, Segment(target, 443, synPort, synNumber + 1, kSynAck),
         "REPLY 0 0 8 198.18.4.2 42\n"},
    };
    for (const Answered& c : answered) {
        SCOPED_TRACE(c.what);
        // A new book for each case: the SYN is used twice, and its first answer would leave the
        // second nothing to match.
        ProbeBook once(us);
        once.Add(c.probe, 1000, c.sourcePort);
        Answer a;
        ASSERT_TRUE(once.Match(c.datagram.data(), c.datagram.size(), 2000, a));
        // rfind from position 0 tests a prefix, as the hex of the report follows icmp=. The
        // SYN-ACK's expected text ends with the line break, so for that case the whole line is
        // checked, and it has no icmp= field.
        EXPECT_EQ(FormatAnswer(a, 42).rfind(c.line, 0), 0u) << FormatAnswer(a, 42);
        EXPECT_FALSE(once.Match(c.datagram.data(), c.datagram.size(), 2000, a)) << "answered once";
    }
}

// IPv6: the helper's raw ICMPv6 socket reads the bare message, and the helper puts
// the sender's IPv6 header before it; the quote may carry extension headers.
Bytes Received6(const uint8_t* source, const Bytes& icmp6)
{
    Bytes d(kv::kIp6HeaderLength + icmp6.size(), 0);
    // Only the source is given here. The header's hop limit is where the ttl=64 in the answer
    // lines below comes from.
    kv::WriteIp6Header(d.data(), icmp6.size(), source, nullptr);
    std::copy(icmp6.begin(), icmp6.end(), d.begin() + kv::kIp6HeaderLength);
    return d;
}

// An ICMPv6 error: eight bytes of its own header, the quoted 40-byte IPv6 header, the extension
// headers if there are any, then the request. firstNext names the kind of the first extension
// header and is ignored when there is none; the quoted header then says 58, ICMPv6. In the quoted
// header the next-header byte is at 6 and the destination at 24.
Bytes Error6Quoting(uint8_t type, const uint8_t* quotedDestination, const uint8_t* request, size_t requestBytes,
                    const Bytes& extensions = {}, uint8_t firstNext = 58)
{
    Bytes m(8 + 40, 0);
    m[0] = type;
    m[8] = 0x60;
    m[8 + 6] = extensions.empty() ? 58 : firstNext;
    std::memcpy(m.data() + 8 + 24, quotedDestination, 16);
    m.insert(m.end(), extensions.begin(), extensions.end());
    m.insert(m.end(), request, request + requestBytes);
    return m;
}

// Repeats the IPv4 checks with ICMPv6's own numbers: 128 and 129 for the echo request and reply, 3
// for time exceeded. New here are the walk through extension headers and an IPv4 probe in the same
// book, which no IPv6 answer may end.
TEST(ProbeBook, Ipv6AnswersFollowTheSameRules)
{
    const uint16_t us = 0x1111, them = 0x2222;
    const uint8_t target[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    const uint8_t router[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    const uint8_t elsewhere[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};
    Probe probe;
    ASSERT_EQ(ParseRequestLine("PROBE 2001:db8:4::2 2 40 7 123456", probe), "");
    uint8_t ours[kMaxSize], theirs[kMaxSize];
    ASSERT_EQ(BuildEchoRequest(probe, us, ours), 40u);
    EXPECT_EQ(ours[0], 128);
    EXPECT_EQ(ours[2] | ours[3], 0) << "the kernel fills in the ICMPv6 checksum";
    BuildEchoRequest(probe, them, theirs);
    auto reply = [](const uint8_t* request, size_t n) {
        Bytes m(request, request + n);
        m[0] = 129;
        return m;
    };
    // The same probe over IPv4 (same sequence) answers nothing of IPv6.
    Probe v4probe;
    // Its sequence is 8 and the IPv6 probe's is 7, so a quote that names 8 could only be matched
    // by taking this IPv4 probe for it.
    ASSERT_EQ(ParseRequestLine("PROBE 198.18.4.2 2 40 8 123456", v4probe), "");
    // The first byte of an extension header names what follows it, here 58 for ICMPv6, and a
    // length byte of 0 means eight bytes in all. Match has to step over these to find the request.
    const Bytes options{58, 0, 1, 4, 0, 0, 0, 0};
    // A fragment header with an offset other than zero: what follows it is not the start of a
    // message, so the bytes there must not be read as an ICMPv6 header, even though this case puts
    // our request's first bytes there.
    const Bytes laterFragment{58, 0, 0, 0xb8, 0, 0, 0, 1};
    Probe collider = probe;
    collider.stamp = 654321;
    uint8_t colliding[kMaxSize];
    BuildEchoRequest(collider, us, colliding);
    struct Case {
        const char* what;
        Bytes datagram;
        bool answers;
    };
    const Case cases[] = {
        {"another program's echo reply", Received6(target, reply(theirs, 40)), false},
        {"our echo reply from another address", Received6(elsewhere, reply(ours, 40)), false},
        {"our echo reply cut short", Received6(target, reply(ours, 36)), false},
        {"an IPv4 echo reply type",
         Received6(target,
                   [&] {
                       Bytes m = reply(ours, 40);
                       m[0] = 0;
                       return m;
                   }()),
         false},
        {"time exceeded quoting another program's request", Received6(router, Error6Quoting(3, target, theirs, 8)),
         false},
        {"time exceeded quoting our request to another address",
         Received6(router, Error6Quoting(3, elsewhere, ours, 8)), false},
        {"time exceeded quoting 4 bytes of our request", Received6(router, Error6Quoting(3, target, ours, 4)), false},
        {"time exceeded quoting a request with our numbers and another stamp",
         Received6(router, Error6Quoting(3, target, colliding, 40)), false},
        {"time exceeded quoting a later fragment",
         Received6(router, Error6Quoting(3, target, ours, 8, laterFragment, 44)), false},
        {"an IPv4 sequence booked under IPv4",
         Received6(router,
                   [&] {
                       // Builds the IPv4 probe's request and changes its type to ICMPv6's 128, so
                       // that only the address family it was booked under speaks against it.
                       uint8_t v4request[kMaxSize];
                       BuildEchoRequest(v4probe, us, v4request);
                       v4request[0] = 128;
                       return Error6Quoting(3, target, v4request, 8);
                   }()),
         false},
        {"time exceeded quoting our request in full behind options, from a router",
         Received6(router, Error6Quoting(3, target, ours, 40, options, 0)), true},
        {"the same answer again", Received6(router, Error6Quoting(3, target, ours, 8)), false},
    };
    ProbeBook book(us);
    book.Add(probe, 1000);
    book.Add(v4probe, 1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Answer a;
        ASSERT_EQ(book.Match(c.datagram.data(), c.datagram.size(), 2000, a), c.answers);
        if (c.answers) {
            EXPECT_EQ(a.type, 3);
            EXPECT_EQ(a.sequence, 7);
            EXPECT_TRUE(a.source.IsV6());
            // The hop limit it came with, and the router's whole report.
            EXPECT_EQ(FormatAnswer(a, 42), "REPLY 3 0 7 2001:db8:2::2 42 ttl=64 icmp=" +
                                               HexOf(c.datagram.data() + 40, c.datagram.size() - 40) + "\n");
        }
    }
    // The first book's probe has been answered, so the echo reply needs a book in which it is
    // still outstanding.
    ProbeBook second(us);
    second.Add(probe, 1000);
    Answer a;
    const Bytes echo = Received6(target, reply(ours, 40));
    ASSERT_TRUE(second.Match(echo.data(), echo.size(), 2000, a));
    // As over IPv4, an echo reply carries no icmp= field, but the hop limit is still given.
    EXPECT_EQ(FormatAnswer(a, 9), "REPLY 129 0 7 2001:db8:4::2 9 ttl=64\n");
}

} // namespace
} // namespace kvtest
