// Stable flows: every probe of a flow carries one checksum whatever its sequence and
// send time, flows differ by it, and the trace and the Watch rounds probe each hop
// with every flow.
#include "tests/support/icmpfake.h"
#include "tracer/engine/datagram.h"
#include "tracer/engine/probesettings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace kvtest {
namespace {

TEST(FlowChecksum, HeldOverEverySequenceAndSendTimeAndTheReplyStillMatches)
{
    const uint16_t identifier = 0x2345;
    const uint32_t destination = Ip("198.18.9.9");
    // Odd sizes stand beside even ones because the checksum adds 16-bit words, and an odd message
    // leaves its last byte without a partner.
    const struct {
        int size;
        bool v6;
    } sizes[] = {{32, false}, {33, false}, {64, false}, {1023, false}, {1024, false}, {32, true}, {57, true}};
    for (const auto& c : sizes)
        for (int32_t flow : {0, 1, 7, 15}) {
            uint8_t packet[kv::icmp::kPacketBufferSize];
            // The buffer is filled once for each size and flow and then restamped for 71
            // sequences, so HoldChecksum has to give the right word whatever the probe before it
            // left in the buffer.
            kv::Fill(packet, c.size, identifier);
            // 128 is the ICMPv6 echo request type. It changes the sum of the header, and the held
            // word must make up for that too.
            if (c.v6)
                packet[0] = 128;
            const uint16_t target = kv::FlowChecksum(identifier, flow);
            const size_t hold = kv::ChecksumHoldOffset(c.size);
            // Bytes 0 to 7 are the ICMP header and 8 to 11 the send time, so 12 is the first
            // offset the held word may take.
            ASSERT_GE(hold, 12u) << "the send time stays whole";
            ASSERT_LE(hold + 2, size_t(c.size));
            uint32_t sequence = 0;
            // Sequences across the 16-bit wrap, with send times of every shape.
            for (uint32_t n = 0; n < 70000; n += 997) {
                // The step passes 65536 at n = 66 * 997 = 65802, whose 16-bit sequence is 266.
                sequence = n;
                const uint32_t tick = n * 2654435761u;
                // The order matters: the held word balances the sequence and send time that Stamp
                // writes, so stamping afterwards would move the checksum off its target.
                kv::Stamp(packet, c.size, sequence, tick);
                kv::HoldChecksum(packet, c.size, target);
                SCOPED_TRACE(testing::Message() << "size " << c.size << " flow " << flow << " seq " << sequence);
                ASSERT_EQ(kv::Load16(packet + 2), target);
                // Summing a message together with its own checksum field gives 0 when that field
                // is right.
                ASSERT_EQ(kv::Checksum(packet, size_t(c.size)), 0) << "the message's checksum is valid";
                ASSERT_EQ(kv::Load16(packet + 6), uint16_t(sequence));
                ASSERT_EQ(kv::Load32(packet + 8), tick);
                // Only the two held bytes may differ from the fill; a change anywhere else in the
                // payload fails here.
                for (size_t i = 12; i < size_t(c.size); ++i)
                    if (i != hold && i != hold + 1)
                        ASSERT_EQ(packet[i], kv::icmp::kFillByte) << "byte " << i;
                if (c.v6)
                    continue;
                // The destination echoes the request back; it is the run's answer.
                Bytes reply(packet, packet + c.size);
                reply[0] = 0;
                kv::IcmpDatagram d;
                const Bytes datagram = IpDatagram(destination, reply);
                ASSERT_TRUE(kv::ParseIcmpDatagram(datagram.data(), datagram.size(), d));
                EXPECT_EQ(kv::Classify(d, kv::RunKey{identifier, kv::HostAddress(destination)}), kv::Verdict::Answer);
                EXPECT_EQ(d.echoSequence, uint16_t(sequence));
                EXPECT_EQ(d.echoSendTime, tick);
            }
        }
    std::set<uint16_t> checksums;
    for (uint16_t identifier : {uint16_t(0x2345), uint16_t(0xFFFF), uint16_t(0x0FFF), uint16_t(0)}) {
        checksums.clear();
        for (int32_t flow = 0; flow < 16; ++flow) {
            // A one's complement checksum comes out as 0xFFFF only when all the summed data is
            // zero. An echo request has a nonzero type, so no probe could ever hold that value.
            EXPECT_NE(kv::FlowChecksum(identifier, flow), 0xFFFF);
            checksums.insert(kv::FlowChecksum(identifier, flow));
        }
        EXPECT_EQ(checksums.size(), 16u) << "16 flows, 16 checksums, identifier " << identifier;
    }
}

const uint32_t kDest = Ip("198.18.9.9");

// Hops 1 and 2 answer with time exceeded (type 11) and everything from TTL 3 up reaches the
// destination, so the path is three hops long.
ScriptedSocket::Responder TwoRouters()
{
    return [](ScriptedSocket& s, const Sent& p) {
        if (p.ttl <= 2)
            s.At(7, IcmpError(11, Ip(p.ttl == 1 ? "198.18.1.1" : "198.18.2.1"), p.identifier, p.sequence));
        else
            s.At(5, EchoReply(kDest, p.identifier, p.sendTime, p.sequence));
    };
}

TEST(Flows, TheTraceAndTheRoundsProbeEveryHopWithEveryFlowAndKeepEachFlowsChecksum)
{
    // perHop is the larger of flows and probes: 3 flows with 2 probes still send 3 per hop, and 4
    // flows with 6 probes use flows 0, 1, 2, 3, 0, 1.
    const struct {
        int32_t flows, probes, perHop;
        bool parallel;
    } cases[] = {{1, 3, 3, false}, {3, 2, 3, false}, {4, 6, 6, false}, {3, 2, 3, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "flows " << c.flows << " probes " << c.probes);
        ScriptedRun run(TwoRouters());
        run.engine.Settings().Probes = c.probes;
        run.engine.Flows().Flows = c.flows;
        run.engine.Parallel().Hops = c.parallel ? 4 : 1;
        run.engine.Watch().Interval = 1000;
        run.engine.PrepareRun(Destination("198.18.9.9"), kv::ModeWatch, 0, 2);
        ASSERT_EQ(run.engine.RunWatch(), 0);
        const std::vector<Sent>& sent = run.engine.socket->sent;
        // Probes in flight also try the hop past the destination.
        const size_t traced = size_t((c.parallel ? 4 : 3) * c.perHop), rounds = size_t(2 * 3 * c.flows);
        // In the parallel case 4 * 3 = 12 trace probes and 2 * 3 * 3 = 18 round probes make 30.
        ASSERT_EQ(sent.size(), traced + rounds);
        for (size_t i = 0; i < sent.size(); ++i) {
            // The trace: probe i of a hop is flow i mod flows; a round: one per flow.
            const size_t flow = i < traced ? (i % size_t(c.perHop)) % size_t(c.flows) : (i - traced) % size_t(c.flows);
            EXPECT_EQ(sent[i].checksum, kv::FlowChecksum(0x2345, int32_t(flow))) << "probe " << i;
            EXPECT_EQ(sent[i].identifier, 0x2345) << "one identifier for every flow";
            EXPECT_EQ(sent[i].flow, int32_t(flow)) << "the socket hears of each probe's flow";
        }
        const std::vector<kv::TraceResult> results = run.engine.TraceResults();
        // Probes sent past the destination give no results, so the trace part counts three hops
        // even in the parallel case: 9 results there for 12 probes sent.
        const size_t delivered = size_t(3 * c.perHop);
        ASSERT_EQ(results.size(), delivered + rounds);
        for (size_t i = 0; i < results.size(); ++i) {
            const kv::TraceResult& r = results[i];
            // For a trace result the unsigned subtraction wraps round; j is read only where
            // r.round is not negative.
            const size_t j = i - delivered; // in the rounds
            EXPECT_EQ(r.flow, r.round < 0 ? r.probe % c.flows : int32_t(j % size_t(c.flows))) << "result " << i;
            // With 3 flows, j = 10 gives 10 / 3 = 3 and 3 % 3 + 1 = hop 1, the start of the second
            // round.
            EXPECT_EQ(r.hop, r.round < 0 ? int32_t(i / size_t(c.perHop)) + 1 : int32_t(j / size_t(c.flows)) % 3 + 1);
            EXPECT_GE(r.time, 0) << "every flow's probe was answered";
        }
    }
}

} // namespace
} // namespace kvtest
