// Both kinds of ICMP socket decoding bytes recorded from real sockets: an echo reply,
// a time-exceeded report and an unreachable report, in the raw form (whole IP
// datagrams) and the datagram-socket form (bare replies from recvmsg, reports from
// the error queue with their control message). The bytes were captured in test
// namespaces: client 10.77.1.2, router 10.77.1.1, destination 10.77.2.2, and
// 10.77.3.0/24 unreachable at the router. Each request carried sequence 1, 2 or 3 and
// send time 0x01020304.
#include "tests/support/helpers.h"
#include "tracer/engine/datagram.h"
#include "tracer/engine/icmpsocket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace kvtest {
namespace {

using Bytes = std::vector<uint8_t>;
using Kind = kv::IcmpSocket::Kind;

void Copy(void* to, const Bytes& from, size_t capacity)
{
    if (!from.empty())
        std::memcpy(to, from.data(), std::min(capacity, from.size()));
}

Bytes Hex(const std::string& text)
{
    Bytes b;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        b.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
    return b;
}

// The raw socket's identifier was 19756 (0x4d2c), the datagram socket's 31153.
constexpr uint16_t kRawId = 19756, kDatagramId = 31153;

const char kRawReply[] = "450000343bfd00003f01282f0a4d02020a4d0102000017fa2c4d010004030201"
                         "4545454545454545454545454545454545454545";
const char kRawExceeded[] = "45c0005077ef00004001eb610a4d01010a4d01020b00f4ff0000000045000034e0584000010181d3"
                            "0a4d01020a4d020208000efa2c4d0200040302014545454545454545454545454545454545454545";
const char kRawUnreachable[] = "45c0005077f000004001eb600a4d01010a4d01020301fcfe0000000045000034c4ef400040015d3b"
                               "0a4d01020a4d030308000dfa2c4d0300040302014545454545454545454545454545454545454545";
// Datagram socket: the ordinary queue's address and bytes for the reply; for each report the
// error queue's target address, its payload (our request) and its control message
// (IP_RECVERR: errno 113, origin ICMP, type and code, offender 10.77.1.1).
const char kDgramReplyFrom[] = "020000000a4d02020000000000000000";
const char kDgramReply[] = "000092cdb1790100040302014545454545454545454545454545454545454545";
const char kDgramExceededTarget[] = "020000000a4d02020000000000000000";
const char kDgramExceededPayload[] = "080089cdb1790200040302014545454545454545454545454545454545454545";
const char kDgramExceededControl[] = "3000000000000000000000000b00000071000000020b00000000000000000000"
                                     "020000000a4d01010000000000000000";
const char kDgramUnreachableTarget[] = "020000000a4d03030000000000000000";
const char kDgramUnreachablePayload[] = "080088cdb1790300040302014545454545454545454545454545454545454545";
const char kDgramUnreachableControl[] = "3000000000000000000000000b000000710000000203010000000000000000000"
                                        "20000000a4d01010000000000000000";

// One recorded read: what the error queue holds (control empty: nothing) and what
// the ordinary queue holds (raw or datagram-socket bytes; empty: nothing). The replayed
// calls refer to it, so it must outlive the socket.
struct Recording {
    Bytes errorName, errorPayload, errorControl;
    Bytes from, bytes;
};

kv::IcmpSocket::ReceiveCalls Replay(const Recording& r)
{
    kv::IcmpSocket::ReceiveCalls calls;
    calls.recv = [&r](int, void* buffer, size_t length, int) -> ssize_t {
        if (r.bytes.empty()) {
            errno = EAGAIN;
            return -1;
        }
        Copy(buffer, r.bytes, length);
        return ssize_t(std::min(length, r.bytes.size()));
    };
    calls.recvmsg = [&r](int, msghdr* m, int flags) -> ssize_t {
        if (!(flags & MSG_ERRQUEUE)) {
            // The ordinary queue of a datagram socket: the sender and the bare message.
            if (r.bytes.empty()) {
                errno = EAGAIN;
                return -1;
            }
            Copy(m->msg_name, r.from, m->msg_namelen);
            m->msg_namelen = socklen_t(r.from.size());
            m->msg_controllen = 0;
            Copy(m->msg_iov[0].iov_base, r.bytes, m->msg_iov[0].iov_len);
            return ssize_t(std::min(m->msg_iov[0].iov_len, r.bytes.size()));
        }
        if (r.errorControl.empty()) {
            errno = EAGAIN;
            return -1;
        }
        Copy(m->msg_name, r.errorName, m->msg_namelen);
        m->msg_namelen = socklen_t(r.errorName.size());
        Copy(m->msg_iov[0].iov_base, r.errorPayload, m->msg_iov[0].iov_len);
        EXPECT_GE(m->msg_controllen, r.errorControl.size());
        Copy(m->msg_control, r.errorControl, m->msg_controllen);
        m->msg_controllen = r.errorControl.size();
        return ssize_t(std::min(m->msg_iov[0].iov_len, r.errorPayload.size()));
    };
    return calls;
}

TEST(RecordedReplies, BothSocketKindsDecodeCapturedAnswersAlike)
{
    const uint32_t router = Addr("10.77.1.1"), destination = Addr("10.77.2.2"), unreachable = Addr("10.77.3.3");
    struct Case {
        const char* name;
        Kind kind;
        uint16_t identifier;
        Recording recording;
        uint32_t probed; // the run's destination
        uint8_t type;
        uint32_t source;
        uint16_t sequence; // quoted sequence of a report (0 for a reply)
        kv::Verdict verdict;
    };
    const Case cases[] = {
        {"raw echo reply",
         Kind::Raw,
         kRawId,
         {{}, {}, {}, {}, Hex(kRawReply)},
         destination,
         0,
         destination,
         0,
         kv::Verdict::Answer},
        {"raw time exceeded",
         Kind::Raw,
         kRawId,
         {{}, {}, {}, {}, Hex(kRawExceeded)},
         destination,
         11,
         router,
         2,
         kv::Verdict::QuotesUs},
        {"raw unreachable",
         Kind::Raw,
         kRawId,
         {{}, {}, {}, {}, Hex(kRawUnreachable)},
         unreachable,
         3,
         router,
         3,
         kv::Verdict::QuotesUs},
        {"datagram echo reply",
         Kind::Datagram,
         kDatagramId,
         {{}, {}, {}, Hex(kDgramReplyFrom), Hex(kDgramReply)},
         destination,
         0,
         destination,
         0,
         kv::Verdict::Answer},
        {"datagram time exceeded",
         Kind::Datagram,
         kDatagramId,
         {Hex(kDgramExceededTarget), Hex(kDgramExceededPayload), Hex(kDgramExceededControl), {}, {}},
         destination,
         11,
         router,
         2,
         kv::Verdict::QuotesUs},
        {"datagram unreachable",
         Kind::Datagram,
         kDatagramId,
         {Hex(kDgramUnreachableTarget), Hex(kDgramUnreachablePayload), Hex(kDgramUnreachableControl), {}, {}},
         unreachable,
         3,
         router,
         3,
         kv::Verdict::QuotesUs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kv::IcmpSocket socket(c.kind, c.identifier, Replay(c.recording));
        uint8_t buffer[1500];
        int error = -1;
        const ssize_t n = socket.Receive(buffer, sizeof buffer, error);
        ASSERT_GT(n, 0) << "error " << error;
        kv::IcmpDatagram d;
        ASSERT_TRUE(kv::ParseIcmpDatagram(buffer, size_t(n), d));
        EXPECT_EQ(d.type, c.type);
        EXPECT_EQ(d.from, c.source);
        if (c.type == 0) {
            EXPECT_EQ(d.echoIdentifier, c.identifier);
            EXPECT_EQ(d.echoSendTime, 0x01020304u);
        } else {
            EXPECT_EQ(d.quotedIdentifier, c.identifier);
            EXPECT_EQ(d.quotedSequence, c.sequence);
            EXPECT_EQ(d.quotedTo, c.probed);
            EXPECT_EQ(d.quotedProtocol, 1);
            EXPECT_EQ(d.quotedType, 8);
        }
        EXPECT_EQ(kv::Classify(d, kv::RunKey{c.identifier, c.probed}), c.verdict);
        // Another run (another identifier) takes none of them.
        EXPECT_EQ(kv::Classify(d, kv::RunKey{uint16_t(c.identifier + 1), c.probed}), kv::Verdict::ForeignId);
    }
}

// What is received but is no answer: the raw socket's own request over the loopback,
// and an error-queue entry of local origin (nothing came from the network).
TEST(RecordedReplies, NothingToHandOut)
{
    Bytes ownRequest = Hex(kRawReply);
    ownRequest[20] = 8; // the request as it left, read back
    Bytes localControl = Hex(kDgramExceededControl);
    localControl[20] = 1; // SO_EE_ORIGIN_LOCAL
    const struct {
        const char* name;
        Kind kind;
        uint16_t identifier;
        Recording recording;
    } cases[] = {
        {"raw: own request", Kind::Raw, kRawId, {{}, {}, {}, {}, ownRequest}},
        {"datagram: local error",
         Kind::Datagram,
         kDatagramId,
         {Hex(kDgramExceededTarget), Hex(kDgramExceededPayload), localControl, {}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kv::IcmpSocket socket(c.kind, c.identifier, Replay(c.recording));
        uint8_t buffer[1500];
        int error = 0;
        EXPECT_EQ(socket.Receive(buffer, sizeof buffer, error), -1);
        EXPECT_EQ(error, EAGAIN);
    }
    // A request of someone else (another identifier) is handed out, to be ignored by
    // the run's rules.
    Bytes foreign = ownRequest;
    foreign[24] ^= 0xFF;
    const Recording recording{{}, {}, {}, {}, foreign};
    kv::IcmpSocket socket(Kind::Raw, kRawId, Replay(recording));
    uint8_t buffer[1500];
    int error = 0;
    EXPECT_EQ(socket.Receive(buffer, sizeof buffer, error), ssize_t(foreign.size()));
}

// One send and one receive serve both families; what they refuse stays refused.
TEST(RecordedReplies, ASocketRefusesWhatItsStateOrFamilyCannotServe)
{
    uint8_t buffer[1500] = {};
    int error = 0;
    kv::IcmpSocket closed;
    EXPECT_EQ(closed.Receive(buffer, sizeof buffer, error), -1);
    EXPECT_EQ(error, EBADF) << "an unopened socket says so, it does not look empty";

    for (const Kind kind : {Kind::Raw, Kind::Datagram}) {
        SCOPED_TRACE(kind == Kind::Raw ? "raw" : "datagram");
        kv::IcmpSocket v4(kind, kRawId, Replay({}), AF_INET);
        kv::HostAddress six;
        ASSERT_TRUE(kv::ParseAddress("2001:db8::1", six));
        EXPECT_EQ(v4.SendTo(buffer, 40, six, error), -1);
        EXPECT_EQ(error, EAFNOSUPPORT) << "an IPv6 destination needs a socket opened for IPv6";
        // A replayed socket has no descriptor: the send reaches the kernel, which refuses it.
        EXPECT_EQ(v4.SendTo(buffer, 40, kv::HostAddress(Addr("10.77.2.2")), error), -1);
        EXPECT_EQ(error, EBADF);
    }
}

// IPv6, captured the same way: client 2001:db8:77:1::2, router 2001:db8:77:1::1,
// destination 2001:db8:77:2::2, 2001:db8:77:3::/64 unreachable at the router. The raw
// ICMPv6 socket and the ICMPv6 datagram socket both read the bare message; the
// sender comes with it as a socket address.
constexpr uint16_t kRaw6Id = 0x4d2c, kDatagram6Id = 0x7c94;
const char kRouter6[] = "0a000000000000002001"
                        "0db8007700010000000000000001"
                        "00000000";
const char kDest6[] = "0a000000000000002001"
                      "0db8007700020000000000000002"
                      "00000000";
const char kUnreachable6[] = "0a000000000000002001"
                             "0db8007700030000000000000003"
                             "00000000";
const char kRaw6Reply[] = "81003a382c4d0100040302014545454545454545454545454545454545454545";
const char kRaw6Exceeded[] = "030069b90000000060009c8f00203a0120010db800770001000000000000000220010db8007700020000"
                             "00000000000280003a382c4d0200040302014545454545454545454545454545454545454545";
const char kRaw6Unreachable[] = "01009e5d00000000600769a500203a4020010db800770001000000000000000220010db8007700030000"
                                "00000000000380003936"
                                "2c4d0300040302014545454545454545454545454545454545454545";
const char kDgram6Reply[] = "8100d208947c0100040302014545454545454545454545454545454545454545";
const char kDgram6ExceededPayload[] = "8000d208947c0200040302014545454545454545454545454545454545454545";
// The control message: length 60, level IPPROTO_IPV6, type IPV6_RECVERR, then errno
// 113 (or 101), origin ICMP6, type and code, and the offender 2001:db8:77:1::1.
const char kDgram6ExceededControl[] = "3c0000000000000029000000190000007100000003030000000000000000000"
                                      "00a0000000000000020010db800770001000000000000000100000000";
const char kDgram6UnreachablePayload[] = "8000d106947c0300040302014545454545454545454545454545454545454545";
const char kDgram6UnreachableControl[] = "3c0000000000000029000000190000006500000003010000000000000000000"
                                         "00a0000000000000020010db800770001000000000000000100000000";

kv::HostAddress Six(const char* sockaddrHex)
{
    const Bytes b = Hex(sockaddrHex);
    return kv::HostAddress::V6(b.data() + 8);
}

TEST(RecordedReplies, Ipv6AnswersDecodeAlikeThroughBothSocketKinds)
{
    const kv::HostAddress router = Six(kRouter6), destination = Six(kDest6), unreachable = Six(kUnreachable6);
    struct Case {
        const char* name;
        Kind kind;
        uint16_t identifier;
        Recording recording;
        kv::HostAddress probed;
        uint8_t type;
        kv::HostAddress source;
        uint16_t sequence;
    };
    const Case cases[] = {
        {"raw echo reply",
         Kind::Raw,
         kRaw6Id,
         {{}, {}, {}, Hex(kDest6), Hex(kRaw6Reply)},
         destination,
         129,
         destination,
         1},
        {"raw time exceeded",
         Kind::Raw,
         kRaw6Id,
         {{}, {}, {}, Hex(kRouter6), Hex(kRaw6Exceeded)},
         destination,
         3,
         router,
         2},
        {"raw unreachable",
         Kind::Raw,
         kRaw6Id,
         {{}, {}, {}, Hex(kRouter6), Hex(kRaw6Unreachable)},
         unreachable,
         1,
         router,
         3},
        {"datagram echo reply",
         Kind::Datagram,
         kDatagram6Id,
         {{}, {}, {}, Hex(kDest6), Hex(kDgram6Reply)},
         destination,
         129,
         destination,
         1},
        {"datagram time exceeded",
         Kind::Datagram,
         kDatagram6Id,
         {Hex(kDest6), Hex(kDgram6ExceededPayload), Hex(kDgram6ExceededControl), {}, {}},
         destination,
         3,
         router,
         2},
        {"datagram unreachable",
         Kind::Datagram,
         kDatagram6Id,
         {Hex(kUnreachable6), Hex(kDgram6UnreachablePayload), Hex(kDgram6UnreachableControl), {}, {}},
         unreachable,
         1,
         router,
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kv::IcmpSocket socket(c.kind, c.identifier, Replay(c.recording), AF_INET6);
        uint8_t buffer[1500];
        int error = -1;
        const ssize_t n = socket.Receive(buffer, sizeof buffer, error);
        ASSERT_GT(n, 0) << "error " << error;
        kv::IcmpDatagram d;
        ASSERT_TRUE(kv::ParseIcmpDatagram(buffer, size_t(n), d));
        EXPECT_TRUE(d.IsV6());
        EXPECT_EQ(d.type, c.type);
        EXPECT_EQ(kv::AddressText(d.from), kv::AddressText(c.source));
        if (c.type == 129) {
            EXPECT_EQ(d.echoIdentifier, c.identifier);
            EXPECT_EQ(d.echoSendTime, 0x01020304u);
            EXPECT_EQ(kv::Classify(d, kv::RunKey{c.identifier, c.probed}), kv::Verdict::Answer);
        } else {
            EXPECT_EQ(d.quotedIdentifier, c.identifier);
            EXPECT_EQ(d.quotedSequence, c.sequence);
            EXPECT_EQ(kv::AddressText(d.quotedTo), kv::AddressText(c.probed));
            EXPECT_EQ(d.quotedProtocol, 58);
            EXPECT_EQ(d.quotedType, 128);
            EXPECT_EQ(kv::Classify(d, kv::RunKey{c.identifier, c.probed}), kv::Verdict::QuotesUs);
        }
        EXPECT_EQ(kv::Classify(d, kv::RunKey{uint16_t(c.identifier + 1), c.probed}), kv::Verdict::ForeignId);
        // An IPv4 run with the same identifier takes none of them.
        EXPECT_NE(kv::Classify(d, kv::RunKey{c.identifier, Addr("10.77.2.2")}), kv::Verdict::Answer);
        EXPECT_NE(kv::Classify(d, kv::RunKey{c.identifier, Addr("10.77.2.2")}), kv::Verdict::QuotesUs);
    }
}

// "Fragmentation needed" and packet too big, made from the recorded reports: the
// next-hop MTU reaches the parser through every socket kind, from the report's
// bytes (raw) or from the error queue's info (datagram), and the report is still
// taken as quoting our request.
TEST(RecordedReplies, TooBigReportsCarryTheirMtuThroughEverySocketKind)
{
    Bytes raw = Hex(kRawUnreachable);
    raw[21] = 4;                    // code: fragmentation needed
    raw[26] = 0x02, raw[27] = 0x40; // 576
    Bytes control = Hex(kDgramUnreachableControl);
    control[16] = 90; // EMSGSIZE
    control[22] = 4;
    control[24] = 0x40, control[25] = 0x02; // ee_info 576, native order
    Bytes raw6 = Hex(kRaw6Exceeded);
    raw6[0] = 2;                                              // packet too big
    raw6[4] = 0, raw6[5] = 0, raw6[6] = 0x05, raw6[7] = 0x00; // 1280
    Bytes control6 = Hex(kDgram6ExceededControl);
    control6[16] = 90;
    control6[21] = 2;
    control6[24] = 0x00, control6[25] = 0x05; // 1280
    // A plain unreachable report is no such report.
    const struct {
        const char* name;
        Kind kind;
        uint16_t identifier;
        int family;
        Recording recording;
        kv::HostAddress probed;
        uint32_t mtu;
    } cases[] = {
        {"raw", Kind::Raw, kRawId, AF_INET, {{}, {}, {}, {}, raw}, Addr("10.77.3.3"), 576},
        {"datagram",
         Kind::Datagram,
         kDatagramId,
         AF_INET,
         {Hex(kDgramUnreachableTarget), Hex(kDgramUnreachablePayload), control, {}, {}},
         Addr("10.77.3.3"),
         576},
        {"raw ICMPv6", Kind::Raw, kRaw6Id, AF_INET6, {{}, {}, {}, Hex(kRouter6), raw6}, Six(kDest6), 1280},
        {"ICMPv6 datagram",
         Kind::Datagram,
         kDatagram6Id,
         AF_INET6,
         {Hex(kDest6), Hex(kDgram6ExceededPayload), control6, {}, {}},
         Six(kDest6),
         1280},
        {"plain unreachable",
         Kind::Datagram,
         kDatagramId,
         AF_INET,
         {Hex(kDgramUnreachableTarget), Hex(kDgramUnreachablePayload), Hex(kDgramUnreachableControl), {}, {}},
         Addr("10.77.3.3"),
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kv::IcmpSocket socket(c.kind, c.identifier, Replay(c.recording), c.family);
        uint8_t buffer[1500];
        int error = -1;
        const ssize_t n = socket.Receive(buffer, sizeof buffer, error);
        ASSERT_GT(n, 0) << "error " << error;
        kv::IcmpDatagram d;
        ASSERT_TRUE(kv::ParseIcmpDatagram(buffer, size_t(n), d));
        EXPECT_EQ(kv::IsPacketTooBig(d), c.mtu != 0);
        EXPECT_EQ(d.nextHopMtu, c.mtu);
        EXPECT_EQ(kv::Classify(d, kv::RunKey{c.identifier, c.probed}), kv::Verdict::QuotesUs);
    }
}

// The recorded time-exceeded report as the raw socket hands it out (IPv6 header
// first), with extension headers put between the quoted IPv6 header and the quoted
// request; quotedNext is the next-header value of the quoted IPv6 header then.
Bytes ExceededQuoting(uint8_t quotedNext, const Bytes& extensions, size_t cut = 0)
{
    const Recording r{{}, {}, {}, Hex(kRouter6), Hex(kRaw6Exceeded)};
    kv::IcmpSocket socket(Kind::Raw, kRaw6Id, Replay(r), AF_INET6);
    uint8_t buffer[1500];
    int error = 0;
    const ssize_t n = socket.Receive(buffer, sizeof buffer, error);
    EXPECT_GT(n, 0);
    Bytes d(buffer, buffer + (n > 0 ? n : 0));
    constexpr size_t kQuoted = 40 + 8;
    if (d.size() < kQuoted + 40)
        return d;
    d[kQuoted + 6] = quotedNext;
    d.insert(d.begin() + kQuoted + 40, extensions.begin(), extensions.end());
    d.resize(d.size() - cut);
    return d;
}

// An extension header of 8 bytes: next header, its length field (0), then padding.
Bytes Extension(uint8_t next, uint8_t lengthField = 0)
{
    Bytes e(8, 0);
    e[0] = next;
    e[1] = lengthField;
    return e;
}

Bytes Fragment(uint8_t next, uint16_t offset, bool more)
{
    Bytes f{next, 0, uint8_t(offset >> 5), uint8_t(((offset << 3) & 0xF8) | (more ? 1 : 0)), 0, 0, 0, 42};
    return f;
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(RecordedReplies, TheQuotedPacketsExtensionHeadersAreWalked)
{
    const kv::HostAddress destination = Six(kDest6);
    Bytes longOptions = Extension(58, 1); // 16 bytes of options
    longOptions.resize(16, 0);
    struct Case {
        const char* name;
        Bytes datagram;
        bool parses;
        kv::Verdict verdict; // when it parses
    };
    const Case cases[] = {
        {"no extension header", ExceededQuoting(58, {}), true, kv::Verdict::QuotesUs},
        {"hop-by-hop options", ExceededQuoting(0, Extension(58)), true, kv::Verdict::QuotesUs},
        {"16 bytes of destination options", ExceededQuoting(60, longOptions), true, kv::Verdict::QuotesUs},
        {"hop-by-hop, routing, destination options",
         ExceededQuoting(0, Join({Extension(43), Extension(60), Extension(58)})), true, kv::Verdict::QuotesUs},
        {"authentication header", ExceededQuoting(51, Join({Extension(58, 1), Bytes(4, 0)})), true,
         kv::Verdict::QuotesUs},
        {"first fragment", ExceededQuoting(44, Fragment(58, 0, true)), true, kv::Verdict::QuotesUs},
        {"later fragment", ExceededQuoting(44, Fragment(58, 185, false)), false, {}},
        {"encrypted payload", ExceededQuoting(50, Extension(58)), false, {}},
        {"no next header", ExceededQuoting(59, {}), false, {}},
        {"a header running past the end", ExceededQuoting(0, Extension(58, 200)), false, {}},
        {"the request cut to 4 bytes", ExceededQuoting(0, Extension(58), 28), false, {}},
        {"headers that never end",
         ExceededQuoting(0, Join({Extension(0), Extension(0), Extension(0), Extension(0), Extension(0), Extension(0),
                                  Extension(0), Extension(0), Extension(0), Extension(0), Extension(0), Extension(0),
                                  Extension(0), Extension(0), Extension(0), Extension(0), Extension(58)})),
         false,
         {}},
        {"quoting UDP", ExceededQuoting(17, {}), true, kv::Verdict::NotEchoQuoted},
        {"quoting UDP behind options", ExceededQuoting(0, Extension(17)), true, kv::Verdict::NotEchoQuoted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kv::IcmpDatagram d;
        ASSERT_EQ(kv::ParseIcmpDatagram(c.datagram.data(), c.datagram.size(), d), c.parses);
        if (!c.parses)
            continue;
        EXPECT_EQ(kv::Classify(d, kv::RunKey{kRaw6Id, destination}), c.verdict);
        if (c.verdict == kv::Verdict::QuotesUs) {
            EXPECT_EQ(d.quotedSequence, 2);
        }
    }
}

// The outer packet may carry extension headers too; a datagram that ends inside them,
// or inside the fixed header, is no datagram.
TEST(RecordedReplies, Ipv6DatagramsThatEndEarlyAreIgnored)
{
    const Recording r{{}, {}, {}, Hex(kDest6), Hex(kRaw6Reply)};
    kv::IcmpSocket socket(Kind::Raw, kRaw6Id, Replay(r), AF_INET6);
    uint8_t buffer[1500];
    int error = 0;
    const ssize_t n = socket.Receive(buffer, sizeof buffer, error);
    ASSERT_GT(n, 40);
    const Bytes reply(buffer, buffer + n);
    Bytes withOptions = reply;
    withOptions[6] = 0;
    const Bytes options = Extension(58);
    withOptions.insert(withOptions.begin() + 40, options.begin(), options.end());
    kv::IcmpDatagram d;
    EXPECT_TRUE(kv::ParseIcmpDatagram(withOptions.data(), withOptions.size(), d));
    EXPECT_EQ(kv::Classify(d, kv::RunKey{kRaw6Id, Six(kDest6)}), kv::Verdict::Answer);
    for (size_t length : {size_t(1), size_t(39), size_t(40), size_t(44), size_t(51)}) {
        SCOPED_TRACE("length " + std::to_string(length));
        EXPECT_FALSE(kv::ParseIcmpDatagram(reply.data(), length, d));
    }
    EXPECT_FALSE(kv::ParseIcmpDatagram(withOptions.data(), 45, d)) << "ends inside the options";
}

} // namespace
} // namespace kvtest
