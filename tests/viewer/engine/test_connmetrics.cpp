// The counts of the metrics endpoint, kept as the rows change: after any churn of
// connections (new, changed, vanished, expired, a refresh) they equal what a count
// of the live records from scratch gives; the counters count what opened and
// closed; the programs' series are the busiest twenty and "other".
#include "viewer/engine/connengine.h"
#include "viewer/engine/connmetrics.h"
#include "tests/support/helpers.h"
#include "tests/support/viewer/memoryagent.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <string>

using namespace kvtest;

namespace {

constexpr uint32_t kEstablished = 5, kTimeWait = 11, kCloseWait = 8, kListen = 2;

// The samples of one family: "labels" -> value, zero values left out.
std::map<std::string, double> Samples(const std::string& text, const std::string& name)
{
    std::map<std::string, double> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name + "{", 0) != 0 && line.rfind(name + " ", 0) != 0)
            continue;
        const size_t space = line.rfind(' ');
        const double value = std::stod(line.substr(space + 1));
        const size_t open = line.find('{');
        const std::string labels = open == std::string::npos ? "" : line.substr(open, space - open);
        if (value != 0)
            out[labels] = value;
    }
    return out;
}

std::string Text(const kv::ConnMetrics& m)
{
    std::string out;
    m.Write(out, kv::MetricsFormat::Prometheus);
    return out;
}

// The same two families counted from the live records, from scratch.
void ExpectCountsOfTheRecords(const kv::ConnEngine& engine, const kv::ConnMetrics& metrics)
{
    std::map<std::string, double> sockets, listeners;
    std::map<uint16_t, double> onPort;
    for (const kv::CConnItem& i : engine.List().Items()) {
        if (i.mark == kv::MARK_DELETED)
            continue;
        const std::string transport = i.IsTcp() ? "tcp" : "udp";
        const std::string state = i.IsTcp() ? kv::TcpStateName(uint32_t(i.state)) : "LISTEN";
        sockets["{transport=\"" + transport + "\",family=\"ipv4\",state=\"" + state + "\"}"] += 1;
        if (i.IsTcp() && i.state != int(kListen))
            onPort[i.localPort] += 1;
    }
    for (const kv::CConnItem& i : engine.List().Items())
        if (i.mark != kv::MARK_DELETED && i.IsTcp() && i.state == int(kListen) && onPort[i.localPort] > 0)
            listeners["{transport=\"tcp\",family=\"ipv4\",port=\"" + std::to_string(i.localPort) + "\"}"] =
                onPort[i.localPort];
    const std::string text = Text(metrics);
    EXPECT_EQ(Samples(text, "portlume_sockets"), sockets) << text;
    EXPECT_EQ(Samples(text, "portlume_listener_connections"), listeners) << text;
}

struct MetricsFixture {
    kv::ManualConnClock clock{1700000000};
    kv::MemoryAgent agent;
    kv::ConnMetrics metrics;
    kv::ConnEngine engine{clock, &metrics};
    MetricsFixture()
    {
        EXPECT_TRUE(engine.Init(agent));
        engine.options.SecNew = engine.options.SecSta = engine.options.SecDel = 3;
        engine.options.UDP = true;
    }
};

} // namespace

TEST(Metrics, CountsKeptAsRowsChangeEqualACountOfTheRecords)
{
    MetricsFixture f;
    std::mt19937 random(7);
    const uint32_t local = Addr("10.0.0.1"), peer = Addr("10.0.0.2");
    const uint32_t states[] = {kEstablished, kTimeWait, kCloseWait};
    // Two listeners, their connections and some of this host's own as a client;
    // every cycle some go, some change state and some come.
    f.agent.tcp = {{kListen, local, 80, 0, 0}, {kListen, local, 443, 0, 0}};
    f.agent.udp = {{local, 53}};
    f.engine.ApplySettings();
    for (int cycle = 0; cycle < 200; ++cycle) {
        std::vector<kv::KernelTcpRow> next;
        for (const kv::KernelTcpRow& r : f.agent.tcp) {
            if (r.state == kListen) {
                if (random() % 50 != 0) // a listener closes now and then, and comes back
                    next.push_back(r);
                continue;
            }
            const uint32_t roll = random() % 10;
            if (roll < 2)
                continue; // vanished
            kv::KernelTcpRow kept = r;
            if (roll == 2)
                kept.state = states[random() % 3];
            next.push_back(kept);
        }
        for (uint16_t port : {80, 443})
            if (std::none_of(next.begin(), next.end(),
                             [&](const kv::KernelTcpRow& r) { return r.state == kListen && r.localPort == port; }) &&
                random() % 3 == 0)
                next.push_back({kListen, local, port, 0, 0});
        for (int n = int(random() % 4); n > 0; --n) {
            const uint32_t port = 20000 + random() % 200;
            const bool server = random() % 2 == 0;
            next.push_back(
                {states[random() % 3], local, server ? (random() % 2 ? 80u : 443u) : port, peer, server ? port : 8080});
        }
        f.agent.tcp = next;
        f.agent.udp = random() % 5 == 0 ? std::vector<kv::KernelUdpRow>{} : std::vector<kv::KernelUdpRow>{{local, 53}};
        f.clock.Advance(1);
        f.engine.UpdateTable(cycle % 37 == 36); // now and then an Update command
        ExpectCountsOfTheRecords(f.engine, f.metrics);
        if (::testing::Test::HasFailure())
            FAIL() << "after cycle " << cycle;
    }
}

TEST(Metrics, CountersCountWhatOpenedAndClosedNotTheFirstFillNorListeners)
{
    MetricsFixture f;
    const uint32_t local = Addr("10.0.0.1"), peer = Addr("10.0.0.2");
    f.agent.tcp = {{kListen, local, 80, 0, 0}, {kEstablished, local, 80, peer, 40000}};
    f.engine.ApplySettings(); // the first fill: nothing opened
    f.agent.tcp = {{kListen, local, 80, 0, 0},
                   {kEstablished, local, 80, peer, 40000},
                   {kListen, local, 81, 0, 0},
                   {kEstablished, local, 80, peer, 40001}};
    f.agent.udp = {{local, 5353}};
    f.clock.Advance(1);
    f.engine.UpdateTable(false); // one connection and one UDP socket opened, a listener is none
    f.agent.tcp = {{kListen, local, 80, 0, 0}, {kTimeWait, local, 80, peer, 40001}};
    f.clock.Advance(1);
    f.engine.UpdateTable(false); // a state change; two closed, the listener gone is none
    f.clock.Advance(10);
    f.engine.UpdateTable(false); // the deleted rows expire: nothing more
    f.metrics.ReadingDone(true, 0.25);
    f.metrics.ReadingDone(false, 3);
    const std::string text = Text(f.metrics);
    using M = std::map<std::string, double>;
    EXPECT_EQ(Samples(text, "portlume_connections_opened_total"),
              (M{{"{transport=\"tcp\",family=\"ipv4\"}", 1}, {"{transport=\"udp\",family=\"ipv4\"}", 1}}))
        << text;
    EXPECT_EQ(Samples(text, "portlume_connections_closed_total"), (M{{"{transport=\"tcp\",family=\"ipv4\"}", 1}}))
        << text;
    EXPECT_EQ(Samples(text, "portlume_readings_total"), (M{{"", 1}})) << text;
    EXPECT_EQ(Samples(text, "portlume_reading_errors_total"), (M{{"", 1}})) << text;
    EXPECT_EQ(Samples(text, "portlume_reading_seconds"), (M{{"", 0.25}})) << text;
    // A state whose last socket went keeps its series at 0.
    EXPECT_NE(text.find("portlume_sockets{transport=\"tcp\",family=\"ipv4\",state=\"ESTABLISHED\"} 0\n"),
              std::string::npos)
        << text;
    ExpectCountsOfTheRecords(f.engine, f.metrics);
}

TEST(Metrics, ProgramsAreTheBusiestTwentyAndOther)
{
    kv::ConnMetrics metrics;
    metrics.processes = true;
    std::vector<std::unique_ptr<kv::CConnItem>> items;
    // Program pN holds N + 1 sockets; "other" itself holds 2, and an owner not
    // known counts for none.
    auto add = [&](const std::string& program, kv::OwnerState owner) {
        auto item = std::make_unique<kv::CConnItem>();
        item->state = int(kEstablished);
        item->localPort = uint16_t(1000 + items.size());
        kv::SocketExtra& extra = item->extra.Make();
        extra.owner = owner;
        extra.program = program;
        metrics.ItemAdded(*item);
        items.push_back(std::move(item));
    };
    for (int p = 0; p < 25; ++p)
        for (int n = 0; n <= p; ++n)
            add("p" + std::to_string(p), kv::OwnerState::Found);
    add("other", kv::OwnerState::Found);
    add("other", kv::OwnerState::Found);
    add("ghost", kv::OwnerState::NotFound);
    std::map<std::string, double> expected;
    for (int p = 5; p < 25; ++p)
        expected["{process=\"p" + std::to_string(p) + "\"}"] = p + 1;
    expected["{process=\"other\"}"] = 1 + 2 + 3 + 4 + 5 + 2;
    EXPECT_EQ(Samples(Text(metrics), "portlume_process_sockets"), expected) << Text(metrics);
    // A program's socket that closes leaves its count at once.
    items.back()->mark = kv::MARK_DELETED;
    metrics.ItemChanged(*items.back());
    items[0]->mark = kv::MARK_DELETED; // p0's only socket: p0 leaves "other"
    metrics.ItemChanged(*items[0]);
    expected["{process=\"other\"}"] -= 1;
    EXPECT_EQ(Samples(Text(metrics), "portlume_process_sockets"), expected) << Text(metrics);
}
