// The counts of the metrics endpoint, kept as the rows change: after any churn of
// connections (new, changed, vanished, expired, a refresh) they equal what a count
// of the live records from scratch gives; the counters count what opened and
// closed; the programs' series are the busiest twenty and "other"; a scrape
// served on the endpoint's own thread answers while a reading is held, from the
// counts of the reading before.
#include "common/web/metricsserver.h"
#include "viewer/engine/connengine.h"
#include "viewer/engine/connmetrics.h"
#include "tests/support/helpers.h"
#include "tests/support/viewer/memoryagent.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>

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

namespace {

// An agent whose next walk stops at its first request until the gate opens.
class GatedAgent : public kv::MemoryAgent {
public:
    std::function<void()> atGate; // run at the held request, then disarmed
    bool Query(uint8_t pduType, kv::SnmpVarBindList* bindings, int32_t* errorStatus, int32_t* errorIndex) override
    {
        if (auto held = std::exchange(atGate, nullptr))
            held();
        return MemoryAgent::Query(pduType, bindings, errorStatus, errorIndex);
    }
};

// GET /metrics over a blocking socket; every wait bounded. Empty when no whole
// answer came.
std::string Scrape(const std::string& address)
{
    const size_t colon = address.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(std::stoi(address.substr(colon + 1))));
    a.sin_addr.s_addr = inet_addr(address.substr(0, colon).c_str());
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            answer.append(buffer, size_t(n));
    }
    ::close(fd);
    return answer;
}

} // namespace

TEST(Metrics, AScrapeDuringAReadingIsAnsweredFromTheReadingBefore)
{
    kv::ManualConnClock clock{1700000000};
    GatedAgent agent;
    kv::ConnMetrics metrics;
    kv::ConnEngine engine{clock, &metrics};
    ASSERT_TRUE(engine.Init(agent));
    const uint32_t local = Addr("10.0.0.1"), peer = Addr("10.0.0.2");
    agent.tcp = {{kListen, local, 80, 0, 0}, {kEstablished, local, 80, peer, 40000}};
    engine.ApplySettings();
    metrics.ReadingDone(true, 0.5);

    kv::MetricsServer server([&](std::string& out, kv::MetricsFormat format) { metrics.WritePublished(out, format); },
                             "portlume");
    std::string why;
    ASSERT_TRUE(server.Listen("0", why)) << why;
    ASSERT_TRUE(server.StartOwnThread(why)) << why;

    // The next reading gives three more connections; it is held at its first
    // request while a scrape is made.
    agent.tcp.push_back({kEstablished, local, 80, peer, 40001});
    agent.tcp.push_back({kEstablished, local, 80, peer, 40002});
    agent.tcp.push_back({kEstablished, local, 80, peer, 40003});
    std::string during;
    agent.atGate = [&] {
        std::future<std::string> scraped = std::async(std::launch::async, [&] { return Scrape(server.Address()); });
        if (scraped.wait_for(std::chrono::seconds(30)) == std::future_status::ready)
            during = scraped.get();
    };
    clock.Advance(1);
    engine.UpdateTable(false);
    EXPECT_TRUE(agent.atGate == nullptr) << "the reading never reached its gate";
    using M = std::map<std::string, double>;
    ASSERT_EQ(during.rfind("HTTP/1.1 200 OK", 0), 0u) << "no answer while the reading was held: " << during;
    EXPECT_EQ(Samples(during, "portlume_readings_total"), (M{{"", 1}})) << during;
    EXPECT_EQ(Samples(during, "portlume_sockets"), (M{{"{transport=\"tcp\",family=\"ipv4\",state=\"ESTABLISHED\"}", 1},
                                                      {"{transport=\"tcp\",family=\"ipv4\",state=\"LISTEN\"}", 1}}))
        << during;

    // Published when the reading is done, not before.
    EXPECT_EQ(Samples(Scrape(server.Address()), "portlume_readings_total"), (M{{"", 1}}));
    metrics.ReadingDone(true, 0.5);
    const std::string after = Scrape(server.Address());
    EXPECT_EQ(Samples(after, "portlume_readings_total"), (M{{"", 2}})) << after;
    EXPECT_EQ(Samples(after, "portlume_sockets")["{transport=\"tcp\",family=\"ipv4\",state=\"ESTABLISHED\"}"], 4)
        << after;
}
