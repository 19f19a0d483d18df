#include "tests/support/waits.h"
#include "tests/support/tracetopology.h"
#include "tests/support/icmpfake.h"
#include "tests/support/testmain.h"
#include "tracer/engine/hoptable.h"
#include "tracer/engine/icmpsocket.h"
#include "tracer/engine/probesettings.h"
#include "tracer/engine/probesocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <netinet/ip_icmp.h>
#include <thread>

namespace kvtest {
namespace {

using Topology = TraceTopology;

// An engine on real sockets that remembers which kind of socket its runs had.
class NetEngine : public RecordingEngine {
public:
    NetEngine()
    {
        SetSocketFactory([this] {
            auto s = std::make_unique<kv::IcmpSocket>();
            last = s.get();
            return std::unique_ptr<kv::IcmpTransport>(std::move(s));
        });
        Settings().Timeout = 500;
        Settings().Probes = 3;
        Settings().MaxTTL = 10;
    }
    kv::IcmpSocket::Kind Kind() const { return last ? last->SocketKind() : kv::IcmpSocket::Kind::None; }
    kv::IcmpSocket* last = nullptr;
};

// Folds trace results into hop records, as the hop list does.
void FoldTrace(const std::vector<kv::TraceResult>& results, kv::HopTable& table, int probes)
{
    for (const kv::TraceResult& r : results) {
        kv::HopRecord* rec = table.FindByHop(r.hop);
        if (!rec)
            rec = table.Append(kv::HopRecord(r.hop, r.address, probes));
        rec->AddProbe(r.probe, r.time);
        if (rec->address == 0)
            rec->address = r.address;
    }
}

// The route as the topology builds it: every hop found in order, the silent hop
// without an address, the lossy hop answering part of its probes.
void ExpectRoute(const Topology& topo, const std::vector<kv::TraceResult>& results)
{
    kv::HopTable table;
    FoldTrace(results, table, 3);
    ASSERT_EQ(table.Count(), size_t(Topology::kRouters + 1));
    int hop = 1;
    for (const kv::HopRecord& r : table) {
        SCOPED_TRACE("hop " + std::to_string(hop));
        EXPECT_EQ(r.hop, hop);
        EXPECT_EQ(r.sent, 3);
        if (hop == topo.SilentHop()) {
            EXPECT_EQ(r.address, 0u);
            EXPECT_EQ(r.received, 0);
            EXPECT_EQ(r.lossPercent, 100);
        } else {
            EXPECT_EQ(kv::AddressText(r.address), Topology::HopAddress(hop));
            if (hop == topo.LossyHop()) {
                EXPECT_GE(r.received, 1);
                EXPECT_LE(r.received, 2);
            } else {
                EXPECT_EQ(r.received, 3);
            }
            EXPECT_GE(r.minTime, 0);
            EXPECT_LT(r.maxTime, 500);
        }
        ++hop;
    }
}

void TraceAndPing(bool datagram)
{
    KV_REQUIRE_ROOT();
    Topology topo;
    ASSERT_TRUE(topo.Ok());
    topo.AllowDatagramSockets(datagram);
    const auto kind = datagram ? kv::IcmpSocket::Kind::Datagram : kv::IcmpSocket::Kind::Raw;

    NetEngine engine;
    int traceResult = -1, pingResult = -1;
    kv::IcmpSocket::Kind traceKind{}, pingKind{};
    ASSERT_TRUE(RunInNamespace(
        topo.Client().Name(),
        [&] {
            engine.PrepareRun(Destination(Topology::DestinationAddress().c_str()), kv::ModeTrace);
            traceResult = engine.RunTrace();
            traceKind = engine.Kind();
            engine.CloseSocket();
            engine.PrepareRun(Destination(Topology::DestinationAddress().c_str()), kv::ModePing);
            pingResult = engine.RunPing();
            pingKind = engine.Kind();
            engine.CloseSocket();
        },
        datagram));
    EXPECT_EQ(traceKind, kind);
    EXPECT_EQ(pingKind, kind);
    ASSERT_EQ(traceResult, 0) << (engine.messages.empty() ? "" : engine.messages.back());
    EXPECT_TRUE(engine.TraceEnded());
    ExpectRoute(topo, engine.TraceResults());

    ASSERT_EQ(pingResult, 0) << (engine.messages.empty() ? "" : engine.messages.back());
    ASSERT_EQ(engine.pings.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(kv::AddressText(engine.pings[size_t(i)].r.address), Topology::DestinationAddress());
        EXPECT_GE(engine.pings[size_t(i)].r.time, 0);
        EXPECT_LT(engine.pings[size_t(i)].r.time, 500);
    }
    EXPECT_TRUE(engine.PingEnded());
}

TEST(NetTrace, RawSocketFindsEveryHopAndPings) { TraceAndPing(false); }

TEST(NetTrace, DatagramSocketWithoutTheRawRightFindsEveryHopAndPings) { TraceAndPing(true); }

TEST(NetTrace, PingAndTraceOfTheOwnLoopback)
{
    // The raw socket also reads its own requests to a local address; they must not
    // end the ping as a "non-echo" answer.
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvl");
    for (bool datagram : {false, true}) {
        SCOPED_TRACE(datagram ? "datagram socket" : "raw socket");
        ns.RunOk("sysctl -qw net.ipv4.ping_group_range='" + std::string(datagram ? "0 2147483647" : "1 0") + "'");
        NetEngine engine;
        int ping = -1, trace = -1;
        ASSERT_TRUE(RunInNamespace(
            ns.Name(),
            [&] {
                engine.PrepareRun(Destination("127.0.0.1"), kv::ModePing);
                ping = engine.RunPing();
                engine.CloseSocket();
                engine.PrepareRun(Destination("127.0.0.1"), kv::ModeTrace);
                trace = engine.RunTrace();
                engine.CloseSocket();
            },
            datagram));
        ASSERT_EQ(ping, 0) << (engine.messages.empty() ? "" : engine.messages.back());
        ASSERT_EQ(engine.pings.size(), 4u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(kv::AddressText(engine.pings[size_t(i)].r.address), "127.0.0.1");
            EXPECT_GE(engine.pings[size_t(i)].r.time, 0);
        }
        ASSERT_EQ(trace, 0);
        ASSERT_EQ(engine.TraceResults().size(), 3u);
        EXPECT_EQ(kv::AddressText(engine.TraceResults()[0].address), "127.0.0.1");
        EXPECT_TRUE(engine.messages.empty()) << engine.messages.front();
    }
}

// A reply is timed from the kernel's receive stamp: read 2 ms after it arrived, the
// socket says it is at least that old, for both kinds of socket. (The kernel turns its
// stamps on a moment after a socket first asks, so the first replies may come
// without one and are then timed when read; a few requests are allowed for that.)
TEST(NetTrace, EverySocketARunUsesGivesEachDatagramItsAge)
{
    // Through the socket a run really probes with (the choice of raw or datagram
    // socket, and the helper), not the bare socket: a reply read 2 ms after it came
    // must be at least 2 ms old.
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvl");
    struct Case {
        const char* kind;
        const char* pingGroupRange;
        bool dropRawRight;
        std::function<std::unique_ptr<kv::IcmpTransport>()> make;
    };
    const std::string helper = BuiltProgram("hoplark-probe");
    const Case cases[] = {
        {"raw ICMP socket", "1 0", false, [] { return std::make_unique<kv::ProbeSocket>(); }},
        {"ICMP datagram socket", "0 2147483647", true, [] { return std::make_unique<kv::ProbeSocket>(); }},
        {"probe helper", "1 0", false, [&] { return std::make_unique<kv::HelperSocket>(helper); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        ns.RunOk(std::string("sysctl -qw net.ipv4.ping_group_range='") + c.pingGroupRange + "'");
        ASSERT_TRUE(RunInNamespace(
            ns.Name(),
            [&] {
                const std::unique_ptr<kv::IcmpTransport> socket = c.make();
                ASSERT_EQ(socket->Open(), 0) << socket->FailureReason();
                EXPECT_NE(socket->Description().find(c.kind), std::string::npos) << socket->Description();
                ASSERT_EQ(socket->SetTtl(64), 0);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_addr.s_addr = Addr("127.0.0.1");
                uint8_t request[kv::icmp::kPacketBufferSize];
                kv::Fill(request, 64, socket->Identifier());
                uint32_t sequence = 0;
                int stamped = 0;
                for (int probe = 0; probe < 5 && stamped == 0; ++probe) {
                    kv::Stamp(request, 64, sequence, 0);
                    int error = 0;
                    ASSERT_GT(socket->SendTo(request, 64, kv::HostAddress(to.sin_addr.s_addr), error), 0) << error;
                    uint8_t buffer[2048];
                    kv::IcmpDatagram d;
                    for (int reads = 0; reads < 4; ++reads) {
                        ASSERT_TRUE(socket->WaitReadable(10000));
                        // The datagram waits in the socket while the clock moves on 2 ms.
                        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
                        while (std::chrono::steady_clock::now() < until) {
                        }
                        const ssize_t n = socket->Receive(buffer, sizeof buffer, error);
                        if (n <= 0 || !kv::ParseIcmpDatagram(buffer, size_t(n), d) || d.type != 0)
                            continue; // the raw socket's own request
                        EXPECT_LT(socket->ReceiveAgeUs(), 1000000);
                        if (socket->ReceiveAgeUs() >= 2000)
                            ++stamped;
                        break;
                    }
                }
                EXPECT_EQ(stamped, 1) << socket->Description() << ": no reply was older than its 2 ms wait";
            },
            c.dropRawRight));
    }
}

TEST(NetTrace, WithoutAnySocketTheRunReportsTheError)
{
    KV_REQUIRE_ROOT();
    Topology topo;
    ASSERT_TRUE(topo.Ok());
    topo.AllowDatagramSockets(false);
    NetEngine engine;
    int result = -1;
    ASSERT_TRUE(RunInNamespace(
        topo.Client().Name(),
        [&] {
            engine.PrepareRun(Destination(Topology::DestinationAddress().c_str()), kv::ModeTrace);
            result = engine.RunTrace();
        },
        true));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(engine.messages, std::vector<std::string>{"WSASocket() failed: 1\n"});
    EXPECT_TRUE(engine.traces.empty());
}

// Sends echo requests at the client as fast as it can until told to stop.
void Flood(const std::string& fromNamespace, const std::atomic<bool>& stop, std::atomic<long>& sent)
{
    RunInNamespace(fromNamespace, [&] {
        const int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        ASSERT_GE(fd, 0);
        uint8_t packet[kv::icmp::kPacketBufferSize];
        kv::Fill(packet, 64, 0x4242);
        uint32_t seq = 0;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = Addr(Topology::ClientAddress().c_str());
        while (!stop) {
            kv::Stamp(packet, 64, seq, seq);
            if (::sendto(fd, packet, 64, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) {
                ++sent;
            } else if (errno != EAGAIN && errno != ENOBUFS) {
                ADD_FAILURE() << "flood send failed: " << errno;
                break;
            }
        }
        ::close(fd);
    });
}

TEST(NetTrace, FloodedClientStillEndsEachProbeAtItsTimeout)
{
    KV_REQUIRE_ROOT();
    Topology topo({/*silentHop*/ 1, /*lossyHop*/ 0});
    ASSERT_TRUE(topo.Ok());
    std::atomic<bool> stop{false};
    std::atomic<long> flooded{0};
    std::thread flooder([&] { Flood(topo.Router(1).Name(), stop, flooded); });
    if (!kvtest::WaitUntil([&] { return flooded >= 1000; }, 5000)) {
        stop = true;
        flooder.join();
        FAIL() << "the flood did not start";
    }

    NetEngine engine;
    engine.Settings().MaxTTL = 2; // only the silent hop
    int result = -1;
    ASSERT_TRUE(RunInNamespace(topo.Client().Name(), [&] {
        engine.PrepareRun(Destination(Topology::DestinationAddress().c_str()), kv::ModeTrace);
        result = engine.RunTrace();
    }));
    stop = true;
    flooder.join();
    // The run ends: each probe's wait ends at its timeout, however much arrives (how
    // long that takes is the engine tests' business, on a simulated clock).
    EXPECT_EQ(result, 0);
    ASSERT_EQ(engine.TraceResults().size(), 3u);
    for (const kv::TraceResult& r : engine.TraceResults())
        EXPECT_EQ(r.time, -1);
    // The raw socket saw the flood: the foreign requests were read and ignored.
    EXPECT_FALSE(engine.messages.empty());
    EXPECT_GT(flooded.load(), 1000);
}

} // namespace
} // namespace kvtest
