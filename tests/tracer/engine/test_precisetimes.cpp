// Microsecond timing: the probe loop's microsecond round trips, the figures a hop
// record derives from them (whole milliseconds, averages, jitter), their precise text
// and the copy format codes that give them.
#include "tests/support/icmpfake.h"
#include "tracer/engine/copyformat.h"
#include "tracer/engine/hoptable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvtest {
namespace {

const uint32_t kDest = Ip("198.18.9.9");
const uint32_t kR1 = Ip("198.18.1.1");

// Probes in microseconds (-1 no reply) in, every figure out.
TEST(PreciseFigures, DerivedFromMicroseconds)
{
    struct Case {
        const char* name;
        std::vector<int64_t> us;
        int64_t minUs, avgUs, maxUs, jitterUs;
        int minMs, avgMs, maxMs, loss;
    };
    const Case cases[] = {
        // A LAN hop: every whole-millisecond figure is 0, the microseconds are not.
        {"lan", {6, 22, 14}, 6, 14, 22, 7, 0, 0, 0, 0},
        // 20 ms each way: the average is not pulled down by a tick.
        {"20 ms link", {40400, 40600, -1, 40500}, 40400, 40500, 40600, 82, 40, 40, 40, 25},
        // The whole milliseconds are the microseconds truncated, the average too.
        {"truncation", {1999, 2999}, 1999, 2499, 2999, 500, 1, 2, 2, 0},
        {"one reply", {-1, 12345}, 12345, 12345, 12345, 0, 12, 12, 12, 50},
        {"no reply", {-1, -1}, -1, -1, -1, -1, -1, -1, -1, 100},
    };
    for (const Case& c : cases) {
        kv::HopRecord r(1, kDest, 10);
        for (size_t i = 0; i < c.us.size(); ++i)
            r.AddProbeUs(int32_t(i), c.us[i]);
        EXPECT_EQ(r.minUs, c.minUs) << c.name;
        EXPECT_EQ(r.AvgUs(), c.avgUs) << c.name;
        EXPECT_EQ(r.maxUs, c.maxUs) << c.name;
        EXPECT_EQ(r.JitterUs(), c.jitterUs) << c.name;
        EXPECT_EQ(r.minTime, c.minMs) << c.name;
        EXPECT_EQ(r.avgTime, c.avgMs) << c.name;
        EXPECT_EQ(r.maxTime, c.maxMs) << c.name;
        EXPECT_EQ(r.lossPercent, c.loss) << c.name;
    }
}

TEST(PreciseFigures, WholeMillisecondProbesKeepTheirFiguresAndResetClearsTheMicroseconds)
{
    kv::HopRecord r(1, kDest, 3);
    r.AddProbe(0, 1);
    r.AddProbe(1, 2);
    EXPECT_EQ(r.avgTime, 1) << "3 / 2 truncated, as ever";
    EXPECT_EQ(r.timeSum, 3);
    EXPECT_EQ(r.AvgUs(), 1500);
    EXPECT_EQ(r.JitterUs(), 500);
    r.AddProbeUs(3, 100); // outside the slots
    EXPECT_EQ(r.sent, 2);
    r.Reset(3);
    EXPECT_EQ(r.minUs, -1);
    EXPECT_EQ(r.AvgUs(), -1);
    EXPECT_EQ(r.JitterUs(), -1);
    r.AddProbeUs(0, 700);
    EXPECT_EQ(r.JitterUs(), 0) << "nothing of the probes before the reset stays";
}

TEST(PreciseFigures, MillisecondsWithThreeSignificantDigits)
{
    const std::pair<int64_t, const char*> cases[] = {
        {-1, "-1"},      {0, "0.000"},    {42, "0.042"},  {999, "0.999"},  {1000, "1.00"},
        {1270, "1.27"},  {1274, "1.27"},  {1275, "1.28"}, {9994, "9.99"},  {9996, "10.0"},
        {40500, "40.5"}, {99949, "99.9"}, {99960, "100"}, {123456, "123"}, {10000000, "10000"},
    };
    for (const auto& [us, text] : cases)
        EXPECT_EQ(kv::PreciseMilliseconds(us), text) << us;
}

TEST(PreciseFigures, CopyFormatCodes)
{
    kv::HopRecord r(3, kDest, 4);
    r.hostName = "far";
    for (int64_t us : {40400, 40600, -1, 40500})
        r.AddProbeUs(int32_t(r.sent), us);
    kv::HopRecord silent(4, 0, 2);
    silent.AddProbeUs(0, -1);
    struct Case {
        const char* format;
        const kv::HopRecord& record;
        bool precise;
        const char* text;
    };
    const Case cases[] = {
        {"%T %M %X %J %j", r, false, "40500 40400 40600 82 0.082"},
        {"%t %m %x", r, false, "40 40 40"},
        {"%t %m %x", r, true, "40.5 40.4 40.6"},
        {"%T %M %X %J %j %t", silent, true, "-1 -1 -1 -1 -1 -1"},
        {"%%T %Q", r, false, "%T %Q"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kv::ExpandCopyFormat(c.format, c.record, c.precise), c.text) << c.format;
    // The default format gains the jitter with precise times; the user's own stays.
    EXPECT_EQ(kv::ExpandCopyFormat(kv::PreciseCopyFormat(kv::kDefaultCopyFormat), r, true),
              "3: far[198.18.9.9] Time=40.5ms (40.4/40.6) Jitter=0.082ms Loss=25% (3/4)\n");
    EXPECT_EQ(kv::ExpandCopyFormat(kv::kDefaultCopyFormat, r), "3: far[198.18.9.9] Time=40ms (40/40) Loss=25% (3/4)\n");
    EXPECT_EQ(kv::PreciseCopyFormat("%o %t"), "%o %t");
}

// The probe loop on a microsecond clock that stands 0.4 ms into a tick. A reply
// comes at the start of a later tick, so a tick count would give the first probe a
// whole millisecond more; the clock then stands at a tick's start.
struct Fixture {
    SimClock clock;
    RecordingEngine engine;

    explicit Fixture(ScriptedSocket::Responder respond)
    {
        clock.AdvanceUs(400);
        engine.UseScript(clock, [this, respond] { return std::make_unique<ScriptedSocket>(clock, respond); });
        engine.Settings().Timeout = 1000;
        engine.Settings().Probes = 1;
    }
};

TEST(PreciseProbeLoop, TraceAndPingTimeInMicroseconds)
{
    auto respond = [](ScriptedSocket& s, const Sent& p) {
        if (p.ttl == 1)
            s.At(3, IcmpError(11, kR1, p.identifier, p.sequence));
        else
            s.At(20, EchoReply(kDest, p.identifier, p.sendTime, p.sequence));
    };
    {
        Fixture f(respond);
        f.engine.PrepareRun(Destination("198.18.9.9"), kv::ModeTrace);
        ASSERT_EQ(f.engine.RunTrace(), 0);
        const std::vector<kv::TraceResult> got = f.engine.TraceResults();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].timeUs, 2600);
        EXPECT_EQ(got[0].time, 2);
        EXPECT_EQ(got[1].timeUs, 20000);
        EXPECT_EQ(got[1].time, 20);
    }
    {
        Fixture f(respond);
        f.engine.Settings().MaxTTL = 64;
        f.engine.PrepareRun(Destination("198.18.9.9"), kv::ModePing);
        ASSERT_EQ(f.engine.RunPing(), 0);
        ASSERT_EQ(f.engine.pings.size(), 2u);
        EXPECT_EQ(f.engine.pings[0].r.timeUs, 19600);
        EXPECT_EQ(f.engine.pings[0].r.time, 19);
    }
}

TEST(PreciseProbeLoop, LateEchoReplyIsTimedFromTheTickItCarries)
{
    // The reply that arrives quotes a request sent 5 ticks before this one: only its
    // own tick tells its round trip.
    Fixture f(
        [](ScriptedSocket& s, const Sent& p) { s.At(2, EchoReply(kDest, p.identifier, p.sendTime - 5, p.sequence)); });
    f.engine.PrepareRun(Destination("198.18.9.9"), kv::ModePing);
    ASSERT_EQ(f.engine.RunPing(), 0);
    ASSERT_EQ(f.engine.pings.size(), 2u);
    EXPECT_EQ(f.engine.pings[0].r.timeUs, 7000);
    EXPECT_EQ(f.engine.pings[0].r.time, 7);
}

// A datagram that waited in the kernel before it was read is timed from when the
// kernel took it in (the socket's receive age), not from when it was read; never
// from before its probe went out.
TEST(PreciseProbeLoop, RepliesAreTimedFromTheKernelsReceiveStamp)
{
    auto respond = [](ScriptedSocket& s, const Sent& p) {
        if (p.ttl == 1)
            s.At(3, IcmpError(11, kR1, p.identifier, p.sequence));
        else
            s.At(20, EchoReply(kDest, p.identifier, p.sendTime, p.sequence));
    };
    const struct {
        int64_t ageUs;
        int64_t hop1Us, destinationUs;
    } cases[] = {{0, 2600, 20000}, {500, 2100, 19500}, {5000000, 0, 0}};
    for (const auto& c : cases) {
        Fixture f(respond);
        f.engine.UseScript(f.clock, [&f, respond, age = c.ageUs] {
            auto s = std::make_unique<ScriptedSocket>(f.clock, respond);
            s->receiveAgeUs = age;
            return s;
        });
        f.engine.PrepareRun(Destination("198.18.9.9"), kv::ModeTrace);
        ASSERT_EQ(f.engine.RunTrace(), 0);
        const std::vector<kv::TraceResult> got = f.engine.TraceResults();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].timeUs, c.hop1Us) << "age " << c.ageUs;
        EXPECT_EQ(got[1].timeUs, c.destinationUs) << "age " << c.ageUs;
    }
}

} // namespace
} // namespace kvtest
