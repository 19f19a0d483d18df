// A Watch of many targets: the targets file's lines, and the driver that watches
// each target in its own session on scripted sockets and simulated clocks: what
// its metrics and events say, and what a new list keeps, starts and drops.
#include "common/netowner/netowner.h"
#include "tests/support/icmpfake.h"
#include "tests/support/netownerdb.h"
#include "tests/support/testmain.h"
#include "tests/support/waits.h"
#include "tracer/engine/multiwatch.h"
#include "tracer/engine/targetlist.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <QCoreApplication>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace kvtest {
namespace {

TEST(TargetsFile, LinesAreReadOrRefusedWithTheirNumber)
{
    struct Case {
        const char* text;
        std::vector<std::string> targets; // "name destination protocol port flows"
        std::vector<std::string> problems;
    };
    const Case cases[] = {
        {"198.18.4.2\n", {"198.18.4.2 198.18.4.2 - - -"}, {}},
        {"  # only a comment\n\n\t\n", {}, {}},
        {"gw.example name=gw protocol=tcp port=443 flows=4 # the gateway\n", {"gw gw.example tcp 443 4"}, {}},
        {"a protocol=udp\nb protocol=icmp\n", {"a a udp - -", "b b icmp - -"}, {}},
        {"a colour=red\n", {}, {"line 1: unknown word colour= (words are protocol=, port=, flows=, name=)"}},
        {"a fast\n", {}, {"line 1: unexpected word fast (words are protocol=, port=, flows=, name=)"}},
        {"a protocol=sctp\n", {}, {"line 1: protocol= needs icmp, udp or tcp"}},
        {"a protocol=udp port=0\na protocol=udp port=65536\na protocol=udp port=1x\n",
         {},
         {"line 1: port= needs a number from 1 to 65535", "line 2: port= needs a number from 1 to 65535",
          "line 3: port= needs a number from 1 to 65535"}},
        {"a flows=0\nb flows=17\nc flows=16\n",
         {"c c - - 16"},
         {"line 1: flows= needs a number from 1 to 16", "line 2: flows= needs a number from 1 to 16"}},
        {"a port=80\n", {}, {"line 1: port= goes with protocol=udp or protocol=tcp"}},
        {"a name=\n", {}, {"line 1: name= needs a text"}},
        {"a\n# b\na\nb name=a\nc name=x\n",
         {"a a - - -", "x c - - -"},
         {"line 3: target a is named twice", "line 4: target a is named twice"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> problems;
        std::vector<std::string> targets;
        for (const kv::TargetSpec& t : kv::ParseTargets(c.text, problems))
            targets.push_back(t.name + " " + t.destination + " " + (t.protocol ? kv::ProtocolName(*t.protocol) : "-") +
                              " " + (t.port ? std::to_string(*t.port) : "-") + " " +
                              (t.flows ? std::to_string(*t.flows) : "-"));
        EXPECT_EQ(targets, c.targets);
        EXPECT_EQ(problems, c.problems);
    }
    std::vector<kv::TargetSpec> targets;
    std::vector<std::string> problems;
    std::string why;
    EXPECT_FALSE(kv::ReadTargetsFile("/nonexistent/targets", targets, problems, why));
    EXPECT_EQ(why, "cannot read the targets file /nonexistent/targets: No such file or directory");
}

// Hop 2 answers the trace and rounds 0 and 1, loses 2 and 3, answers round 4 from its old router
// and rounds 5 to 7 from the new one. Round 4 ends the loss before the router changes; with
// kChangeRound at 4 the two events would run together.
constexpr int kRounds = 8;
constexpr int kLostFrom = 2, kLostTo = 3; // hop 2's router drops its answers in these rounds
constexpr int kChangeRound = 5;           // and hop 2 answers from another router from this one on

// Each target's own simulated clock and scripted sockets: hop 1 and 2 are routers,
// hop 3 the destination; one probe a hop.
class Scripts {
public:
    // Gives one target's session its own clock and probe counts, held by the closures it installs,
    // so targets that run side by side do not advance each other's script. The TargetSpec is
    // ignored: every target plays the same path.
    void Configure(kv::TracerSession& run, const kv::TargetSpec&)
    {
        auto clock = std::make_shared<SimClock>();
        // Shared by every socket the factory makes for this target: a fresh count for a second
        // socket would take its first probe for the trace's again.
        auto probes = std::make_shared<std::map<int, int>>();
        kv::ProbeEngine& e = run.Engine();
        // With one probe a hop, the count of probes at a TTL is also the round number; more would
        // break the arithmetic in the responder below.
        e.Settings().Probes = 1;
        e.Settings().Timeout = 1000;
        e.Settings().MaxTTL = 10;
        e.Watch().Interval = 1000;
        e.SetMicroClock([clock] { return clock->NowUs(); });
        run.SetSocketFactory([this, clock, probes] {
            // The socket stays in m_sockets and the session gets only a proxy to it, so the proxy
            // must not outlive this object.
            m_sockets.push_back(std::make_unique<ScriptedSocket>(*clock, [probes](ScriptedSocket& s, const Sent& p) {
                // A new TTL's count starts at 0, so its first probe gives -1, which passes as a
                // round before kLostFrom and is answered. TTL 2's fourth probe finds 3 and gives
                // round 2, the first one lost.
                const int round = (*probes)[p.ttl]++ - 1; // the trace's probe first
                // Probes sent past hop 3 are answered by the destination too. In the lost rounds
                // no branch is taken for TTL 2, and the missing answer is the loss.
                if (p.ttl >= 3)
                    s.At(5, EchoReply(kScriptDestination, p.identifier, p.sendTime, p.sequence));
                else if (p.ttl == 1)
                    s.At(1, IcmpError(11, Ip("198.18.1.1"), p.identifier, p.sequence));
                else if (round < kLostFrom || round > kLostTo)
                    s.At(2, IcmpError(11, Ip(round >= kChangeRound ? "198.18.2.2" : "198.18.1.2"), p.identifier,
                                      p.sequence));
            }));
            return std::unique_ptr<kv::IcmpTransport>(std::make_unique<SocketProxy>(*m_sockets.back()));
        });
        m_clocks.push_back(clock);
    }

private:
    // Sockets are built with a bare reference to their clock. Being declared first, the clocks are
    // destroyed after the sockets.
    std::vector<std::shared_ptr<SimClock>> m_clocks;
    // Held by pointer because proxies refer to the sockets: the vector may move its elements when
    // it grows, but not the sockets themselves.
    std::vector<std::unique_ptr<ScriptedSocket>> m_sockets;
};

// Targets made here share one destination and differ in name alone, so it is the name that has to
// tell them apart. Protocol, port and flows stay unset.
kv::TargetSpec Target(const std::string& name)
{
    kv::TargetSpec t;
    t.destination = "198.18.9.9";
    t.name = name;
    return t;
}

// The sample lines of the metrics whose name and labels begin with prefix.
std::vector<std::string> Samples(const std::string& metrics, const std::string& prefix)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < metrics.size()) {
        const size_t end = metrics.find('\n', at);
        const std::string line = metrics.substr(at, end - at);
        // A prefix match: leaving out the closing brace takes the series of every ttl, while a
        // prefix that ends in } names a single label set.
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line);
        at = end == std::string::npos ? metrics.size() : end + 1;
    }
    return out;
}

// The Watch of each target runs on its session's worker; Qt's event queue is not
// instrumented for ThreadSanitizer, so this runs in the other builds.
TEST(MultiWatch, MetricsEventsAndANewListOfTargets)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "Qt's event queue is not instrumented for ThreadSanitizer";
#endif
    Scripts scripts; // outlives the sessions
    // Declared before watch, like scripts, because the callback below holds a reference to it and
    // must find it alive as long as the watch runs.
    std::vector<QJsonObject> events;
    // The last argument ends each Watch after kRounds rounds, which is what lets the wait for
    // AllEnded finish.
    kv::MultiWatch watch(
        nullptr, [&scripts](kv::TracerSession& run, const kv::TargetSpec& t) { scripts.Configure(run, t); }, kRounds);
    watch.SetEvents([&events](const QJsonObject& e) { events.push_back(e); });
    watch.SetWallClock([] { return int64_t(1700000000000); });
    std::vector<std::string> problems;
    watch.Apply({Target("a"), Target("b")}, problems);
    EXPECT_TRUE(problems.empty());
    ASSERT_EQ(watch.Targets().size(), 2u);
    ASSERT_TRUE(PumpEventsUntil([&] { return watch.AllEnded(); }, 20000));
    QCoreApplication::sendPostedEvents();

    std::string metrics;
    watch.WriteMetrics(metrics, kv::MetricsFormat::Prometheus);
    // The trace's probe and every round's, per hop; hop 2 lost two rounds.
    const std::string all = std::to_string(kRounds + 1), hop2 = std::to_string(kRounds + 1 - 2);
    EXPECT_EQ(Samples(metrics, "hoplark_hop_sent_total{target=\"a\""),
              (std::vector<std::string>{"hoplark_hop_sent_total{target=\"a\",ttl=\"1\"} " + all,
                                        "hoplark_hop_sent_total{target=\"a\",ttl=\"2\"} " + all,
                                        "hoplark_hop_sent_total{target=\"a\",ttl=\"3\"} " + all}));
    EXPECT_EQ(Samples(metrics, "hoplark_hop_received_total{target=\"b\",ttl=\"2\"}"),
              (std::vector<std::string>{"hoplark_hop_received_total{target=\"b\",ttl=\"2\"} " + hop2}));
    // The histogram counts the rounds' answers: cumulative buckets ending at the count.
    const std::vector<std::string> buckets = Samples(metrics, "hoplark_hop_rtt_seconds_bucket{target=\"a\",ttl=\"2\"");
    // An assert, since front and back need a non-empty list. The extra bucket is +Inf, behind the
    // kRttBuckets finite ones.
    ASSERT_EQ(buckets.size(), kv::kRttBuckets + 1);
    EXPECT_EQ(buckets.front(), "hoplark_hop_rtt_seconds_bucket{target=\"a\",ttl=\"2\",le=\"5e-05\"} 0");
    // 8 rounds less the 2 lost ones leave 6 answers. The trace's own answer is counted in hop 2's
    // received total of 7 but not here.
    EXPECT_EQ(buckets.back(),
              "hoplark_hop_rtt_seconds_bucket{target=\"a\",ttl=\"2\",le=\"+Inf\"} " + std::to_string(kRounds - 2));
    EXPECT_EQ(Samples(metrics, "hoplark_hop_rtt_seconds_count{target=\"a\",ttl=\"2\"}"),
              (std::vector<std::string>{"hoplark_hop_rtt_seconds_count{target=\"a\",ttl=\"2\"} " +
                                        std::to_string(kRounds - 2)}));
    // The address only in the info metric: the router that answers now.
    EXPECT_EQ(Samples(metrics, "hoplark_hop_info{target=\"a\",ttl=\"2\""),
              (std::vector<std::string>{
                  "hoplark_hop_info{target=\"a\",ttl=\"2\",address=\"198.18.2.2\",name=\"\",asn=\"\"} 1"}));
    // The two silent rounds are no change of path; only the switch of router in round 5 counts.
    EXPECT_EQ(Samples(metrics, "hoplark_path_changes_total"),
              (std::vector<std::string>{"hoplark_path_changes_total{target=\"a\"} 1",
                                        "hoplark_path_changes_total{target=\"b\"} 1"}));
    EXPECT_EQ(Samples(metrics, "hoplark_rounds_total{target=\"a\"}"),
              (std::vector<std::string>{"hoplark_rounds_total{target=\"a\"} " + std::to_string(kRounds)}));
    EXPECT_EQ(Samples(metrics, "hoplark_target_reachable{target=\"b\"}"),
              (std::vector<std::string>{"hoplark_target_reachable{target=\"b\"} 1"}));
    // Two targets on the same path hash alike.
    const std::vector<std::string> hashes = Samples(metrics, "hoplark_path_hash");
    ASSERT_EQ(hashes.size(), 2u);
    // Cutting at the first space drops the name and labels, which differ by target, and leaves the
    // values to compare.
    EXPECT_EQ(hashes[0].substr(hashes[0].find(' ')), hashes[1].substr(hashes[1].find(' ')));

    // Per target: hop 2's loss episode, which the destination did not share, and its path change.
    std::vector<std::string> told;
    for (const QJsonObject& e : events) {
        const std::string kind = e["event"].toString().toStdString();
        // Any kind other than loss is written out with its name, so an unexpected event shows up
        // as an extra line and fails the comparison.
        if (kind == "loss")
            told.push_back(e["target"].toString().toStdString() + " loss hop " + std::to_string(e["hop"].toInt()) +
                           " rounds " + std::to_string(e["firstRound"].toInt()) + "-" +
                           std::to_string(e["lastRound"].toInt()) + " lost " + std::to_string(e["lost"].toInt()) +
                           (e["toDestination"].toBool() ? " to the destination" : " not forwarded"));
        else
            told.push_back(e["target"].toString().toStdString() + " " + kind + " hop " +
                           std::to_string(e["hop"].toInt()) + " " + e["from"].toString().toStdString() + ">" +
                           e["to"].toString().toStdString() + " round " + std::to_string(e["round"].toInt()));
    }
    // Each target's events come from its own worker, so their order across targets is not fixed.
    std::sort(told.begin(), told.end());
    EXPECT_EQ(told, (std::vector<std::string>{"a loss hop 2 rounds 2-3 lost 2 not forwarded",
                                              "a pathChange hop 2 198.18.1.2>198.18.2.2 round 5",
                                              "b loss hop 2 rounds 2-3 lost 2 not forwarded",
                                              "b pathChange hop 2 198.18.1.2>198.18.2.2 round 5"}));

    // A new list: a stays as it is, b goes with its series, c starts.
    const kv::WatchTarget* a = watch.Targets().front().get();
    // a is compared by address below: had Apply restarted it, another object would stand in its
    // place.
    watch.Apply({Target("a"), Target("c")}, problems);
    EXPECT_TRUE(problems.empty());
    ASSERT_EQ(watch.Targets().size(), 2u);
    EXPECT_EQ(watch.Targets().front().get(), a) << "an unchanged target watches on";
    EXPECT_EQ(watch.Targets().back()->Spec().name, "c");
    ASSERT_TRUE(PumpEventsUntil([&] { return watch.AllEnded(); }, 20000));
    QCoreApplication::sendPostedEvents();
    metrics.clear();
    watch.WriteMetrics(metrics, kv::MetricsFormat::Prometheus);
    EXPECT_EQ(metrics.find("target=\"b\""), std::string::npos) << metrics;
    EXPECT_EQ(Samples(metrics, "hoplark_rounds_total"),
              (std::vector<std::string>{"hoplark_rounds_total{target=\"a\"} " + std::to_string(kRounds),
                                        "hoplark_rounds_total{target=\"c\"} " + std::to_string(kRounds)}));

    // A name that does not resolve is said, and leaves the others.
    kv::TargetSpec bad = Target("bad");
    bad.destination = "no such host";
    // Refuses one fixed text and passes the rest to the real resolver, so the failure does not
    // hang on a name server's answer.
    watch.SetResolve([](const std::string& text, kv::AddressChoice choice, kv::HostAddress& out) {
        return text != "no such host" && kv::ResolveDestination(text, choice, out);
    });
    watch.Apply({Target("a"), bad}, problems);
    // c is gone because the list no longer names it, bad because it did not resolve; only a is
    // left.
    EXPECT_EQ(watch.Targets().size(), 1u);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("no such host"), std::string::npos) << problems[0];
}

// The info metric's asn label comes from the AS database at the time of the scrape,
// as the copy format's %a: empty for an address it does not know and without one.
TEST(MultiWatch, HopInfoNamesTheAsOfEachRouter)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "Qt's event queue is not instrumented for ThreadSanitizer";
#endif
    Scripts scripts;
    kv::MultiWatch watch(
        nullptr, [&scripts](kv::TracerSession& run, const kv::TargetSpec& t) { scripts.Configure(run, t); }, 1);
    std::vector<std::string> problems;
    watch.Apply({Target("a")}, problems);
    ASSERT_TRUE(PumpEventsUntil([&] { return watch.AllEnded(); }, 20000));
    QCoreApplication::sendPostedEvents();
    auto infos = [&watch] {
        std::string metrics;
        watch.WriteMetrics(metrics, kv::MetricsFormat::Prometheus);
        return Samples(metrics, "hoplark_hop_info{");
    };
    auto line = [](int ttl, const char* address, const char* asn) {
        return "hoplark_hop_info{target=\"a\",ttl=\"" + std::to_string(ttl) + "\",address=\"" + address +
               "\",name=\"\",asn=\"" + asn + "\"} 1";
    };
    EXPECT_EQ(infos(), (std::vector<std::string>{line(1, "198.18.1.1", ""), line(2, "198.18.1.2", ""),
                                                 line(3, "198.18.9.9", "")}))
        << "no database: no AS";

    const std::string path =
        (std::filesystem::temp_directory_path() / ("multiwatch-as-" + std::to_string(::getpid()) + ".mmdb")).string();
    WriteAsDatabase(path, {{"198.18.1.0/24", 64512, "Example Transit"}, {"198.18.9.0/24", 64513, "Example Edge"}});
    std::vector<std::string> said;
    // The shared database serves the whole process, so it must be closed again before other tests
    // run.
    kv::NetOwners::Shared().Open({path, ""}, [&said](const std::string& text) { said.push_back(text); });
    // gtest evaluates the streamed text only on a failure, so front is not called on an empty
    // list.
    EXPECT_TRUE(said.empty()) << said.front();
    EXPECT_EQ(infos(), (std::vector<std::string>{line(1, "198.18.1.1", "64512"), line(2, "198.18.1.2", "64512"),
                                                 line(3, "198.18.9.9", "64513")}));
    // The checks since Open are EXPECTs, which carry on after a failure, so this clean-up is still
    // reached.
    kv::NetOwners::Shared().Close();
    std::remove(path.c_str());
}

} // namespace
} // namespace kvtest
