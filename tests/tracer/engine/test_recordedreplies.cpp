// Both kinds of ICMP socket decoding bytes recorded from real sockets: an echo reply,
// a time-exceeded report and an unreachable report, in the raw form (whole IP
// datagrams) and the datagram-socket form (bare replies from recvfrom, reports from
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
// Datagram socket: recvfrom's address and bytes for the reply; for each report the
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
// the ordinary queue holds (raw or recvfrom bytes; empty: nothing). The replayed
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
    calls.recvfrom = [&r](int, void* buffer, size_t length, int, sockaddr* from, socklen_t* fromLength) -> ssize_t {
        if (r.bytes.empty()) {
            errno = EAGAIN;
            return -1;
        }
        Copy(from, r.from, *fromLength);
        *fromLength = socklen_t(r.from.size());
        Copy(buffer, r.bytes, length);
        return ssize_t(std::min(length, r.bytes.size()));
    };
    calls.recvmsg = [&r](int, msghdr* m, int flags) -> ssize_t {
        EXPECT_TRUE(flags & MSG_ERRQUEUE);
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
        uint32_t probed;  // the run's destination
        uint8_t type;
        uint32_t source;
        uint16_t sequence; // quoted sequence of a report (0 for a reply)
        kv::Verdict verdict;
    };
    const Case cases[] = {
        {"raw echo reply", Kind::Raw, kRawId, {{}, {}, {}, {}, Hex(kRawReply)}, destination, 0, destination, 0,
         kv::Verdict::Answer},
        {"raw time exceeded", Kind::Raw, kRawId, {{}, {}, {}, {}, Hex(kRawExceeded)}, destination, 11, router, 2,
         kv::Verdict::QuotesUs},
        {"raw unreachable", Kind::Raw, kRawId, {{}, {}, {}, {}, Hex(kRawUnreachable)}, unreachable, 3, router, 3,
         kv::Verdict::QuotesUs},
        {"datagram echo reply", Kind::Datagram, kDatagramId, {{}, {}, {}, Hex(kDgramReplyFrom), Hex(kDgramReply)},
         destination, 0, destination, 0, kv::Verdict::Answer},
        {"datagram time exceeded", Kind::Datagram, kDatagramId,
         {Hex(kDgramExceededTarget), Hex(kDgramExceededPayload), Hex(kDgramExceededControl), {}, {}}, destination, 11,
         router, 2, kv::Verdict::QuotesUs},
        {"datagram unreachable", Kind::Datagram, kDatagramId,
         {Hex(kDgramUnreachableTarget), Hex(kDgramUnreachablePayload), Hex(kDgramUnreachableControl), {}, {}},
         unreachable, 3, router, 3, kv::Verdict::QuotesUs},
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
        EXPECT_EQ(d.source, c.source);
        if (c.type == 0) {
            EXPECT_EQ(d.echoIdentifier, c.identifier);
            EXPECT_EQ(d.echoSendTime, 0x01020304u);
        } else {
            EXPECT_EQ(d.quotedIdentifier, c.identifier);
            EXPECT_EQ(d.quotedSequence, c.sequence);
            EXPECT_EQ(d.quotedDestination, c.probed);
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
        {"datagram: local error", Kind::Datagram, kDatagramId,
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

} // namespace
} // namespace kvtest
