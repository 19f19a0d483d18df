// Traces and pings of an IPv6 destination on a scripted socket: ICMPv6 echo requests
// with a rising hop limit, answers matched by the same rules as over IPv4, and the
// same failures.
#include "tests/support/icmpfake.h"
#include "tracer/engine/datagram.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kvtest {
namespace {

const kv::HostAddress kDest6 = Ip6("2001:db8:9::9");
const kv::HostAddress kR1 = Ip6("2001:db8:1::1");
const kv::HostAddress kR2 = Ip6("2001:db8:2::1");

// Test bodies may still change Settings() after construction, because the engine is prepared only
// inside Run; the constructor's two probes per hop are just the starting value.
struct Fixture6 : ScriptedRun {
    explicit Fixture6(ScriptedSocket::Responder respond = {}, std::function<void(ScriptedSocket&)> tune = {})
        : ScriptedRun(std::move(respond), std::move(tune))
    {
        engine.Settings().Probes = 2;
    }
    // Returns the engine's own result, which the tests read as 0 for a completed run and 1 for a
    // failed one. Any mode other than ModePing runs as a trace.
    int Run(kv::RunMode mode)
    {
        engine.PrepareRun(kDest6, mode);
        return mode == kv::ModePing ? engine.RunPing() : engine.RunTrace();
    }
};

// r1 answers at hop limit 1, hop 2 is silent, the destination answers from hop 3.
void Route6(ScriptedSocket& s, const Sent& p)
{
    // Type 3 is ICMPv6 time exceeded, where IPv4 uses 11. A hop limit of 2 matches neither branch,
    // so its probes get no answer. The delays of 7 and 5 ms differ so that the recorded times show
    // which answer was matched.
    if (p.ttl == 1)
        s.At(7, Icmp6Error(3, kR1, p.identifier, p.sequence, kDest6));
    else if (p.ttl >= 3)
        s.At(5, EchoReply6(kDest6, p.identifier, p.sendTime, p.sequence));
}

TEST(Trace6Run, ProbesWithRisingHopLimitAndFindsEveryHop)
{
    Fixture6 f(Route6);
    ASSERT_EQ(f.Run(kv::ModeTrace), 0);
    ScriptedSocket& s = *f.engine.socket;
    EXPECT_EQ(s.openedFamily, AF_INET6);
    // Two probes for each of hops 1 to 3, and nothing sent past the destination's hop. Being an
    // ASSERT, it also keeps a wrong count out of the loop below.
    ASSERT_EQ(s.sent.size(), 6u);
    for (size_t i = 0; i < s.sent.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        EXPECT_EQ(s.sent[i].type, 128);
        // Both probes of a hop go out before the limit rises: requests 0 and 1 carry 1, 2 and 3
        // carry 2, 4 and 5 carry 3. The sequence keeps counting across hops, from 1 to 6.
        EXPECT_EQ(s.sent[i].ttl, int(i / 2 + 1));
        EXPECT_EQ(s.sent[i].identifier, 0x2345);
        EXPECT_EQ(s.sent[i].sequence, i + 1);
        EXPECT_EQ(s.sent[i].to, kDest6);
    }
    const std::vector<kv::TraceResult> got = f.engine.TraceResults();
    ASSERT_EQ(got.size(), 6u);
    // A default-constructed address stands for a lost probe, paired with the time -1.
    const kv::HostAddress none;
    const kv::HostAddress want[] = {kR1, kR1, none, none, kDest6, kDest6};
    const int32_t times[] = {7, 7, -1, -1, 5, 5};
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(kv::AddressText(got[i].address), kv::AddressText(want[i])) << "result " << i;
        EXPECT_EQ(got[i].time, times[i]) << "result " << i;
    }
    EXPECT_TRUE(f.engine.TraceEnded());
    EXPECT_TRUE(f.engine.messages.empty());
}

TEST(Trace6Run, PingCountsOnlyEchoRepliesFromTheDestination)
{
    Fixture6 f([](ScriptedSocket& s, const Sent& p) {
        // An IPv4 reply with our identifier, and one from another IPv6 address, come first.
        s.At(1, EchoReply(Ip("198.18.9.9"), p.identifier, p.sendTime, p.sequence));
        s.At(2, EchoReply6(kR2, p.identifier, p.sendTime, p.sequence));
        s.At(4, EchoReply6(kDest6, p.identifier, p.sendTime, p.sequence));
    });
    ASSERT_EQ(f.Run(kv::ModePing), 0);
    ASSERT_EQ(f.engine.pings.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(f.engine.pings[size_t(i)].r.address, kDest6);
        // The replies at 1 and 2 ms carry the right identifier and sequence, so only their source
        // rules them out; accepting either would give 1 or 2 here.
        EXPECT_EQ(f.engine.pings[size_t(i)].r.time, 4);
    }
}

TEST(Trace6Run, ReportsForeignTrafficWithIpv6Texts)
{
    Fixture6 f([](ScriptedSocket& s, const Sent& p) {
        if (p.sequence != 1)
            return;
        s.At(1, Icmp6Error(3, kR1, p.identifier, p.sequence, kR2));                  // quoting a request elsewhere
        s.At(2, EchoReply6(kR2, p.identifier, p.sendTime, p.sequence));              // a reply from elsewhere
        s.At(3, Icmp6Error(3, kR1, p.identifier, uint16_t(p.sequence + 7), kDest6)); // another probe's
    });
    f.engine.Settings().Probes = 1;
    // The limit is exclusive, so with one probe only hop 1 is tried and a single request goes out.
    f.engine.Settings().MaxTTL = 2;
    // Ignored answers leave the probe lost, which is still a completed run.
    ASSERT_EQ(f.Run(kv::ModeTrace), 0);
    EXPECT_EQ(f.engine.messages,
              (std::vector<std::string>{"Ignore dst 2001:db8:2::1 != 2001:db8:9::9",
                                        "Ignore src 2001:db8:2::1 != 2001:db8:9::9", "Ignore seq 8 != 1"}));
}

TEST(Trace6Run, SocketsWithoutIpv6FailAsAnIpv4SocketWouldAndSendFailuresEndTheRun)
{
    {
        Fixture6 f({}, [](ScriptedSocket& s) { s.ipv6 = false; });
        EXPECT_EQ(f.Run(kv::ModeTrace), 1);
        // 97 is EAFNOSUPPORT on Linux. The whole list is compared, so the failure must be told
        // exactly once.
        EXPECT_EQ(f.engine.messages, std::vector<std::string>{"WSASocket() failed: 97\n"});
    }
    {
        Fixture6 f({}, [](ScriptedSocket& s) { s.sendError = ENETUNREACH; });
        EXPECT_EQ(f.Run(kv::ModePing), 1);
        EXPECT_EQ(f.engine.messages, std::vector<std::string>{"sendto failed: 101 - Network is unreachable"});
    }
}

} // namespace
} // namespace kvtest
