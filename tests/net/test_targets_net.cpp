// Many targets watched at once in the test topology: the report and events of
// hoplark --report with a targets file, and hoplark --exporter scraped by curl (with
// and without its password, a SIGHUP that changes the targets) and by a real
// Prometheus server in the client's namespace.
#include "tests/support/helpers.h"
#include "tests/support/tracetopology.h"
#include "tests/support/waits.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace kvtest {
namespace {

using Topology = TraceTopology;

std::string TempPath(const std::string& prefix) { return ::testing::TempDir() + "/" + UniqueName(prefix); }

std::vector<std::string> TextLines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// This looks in the test's own environment; "command -v" exits with 0 only when the shell finds
// the name.
bool HaveProgram(const char* name) { return kvtest::Run(std::string("command -v ") + name).status == 0; }

// An exporter started in the client's namespace on a port of the system's choice.
class Exporter {
public:
    // The exec replaces the shell, so a signal sent through Process() does not end at a shell
    // waiting for its command. Port 0 lets the system choose, and Address() learns the choice from
    // the standard error kept in m_said.
    Exporter(Topology& topo, const std::string& args) : m_topo(topo)
    {
        m_child = std::make_unique<Child>(
            std::vector<std::string>{"/bin/sh", "-c",
                                     "exec " + topo.Client().Exec() + BuiltProgram("hoplark") +
                                         " --exporter 127.0.0.1:0 -n " + args + " 2>" + m_said});
    }
    ~Exporter() { std::remove(m_said.c_str()); }
    // The address it said it serves on; empty when it never did.
    std::string Address()
    {
        const std::string start = "serving metrics on http://", end = "/metrics\n";
        WaitForFile(m_said, [&] {
            const std::string text = ReadFile(m_said);
            const size_t at = text.find(start), stop = text.find(end, at == std::string::npos ? 0 : at);
            if (at == std::string::npos || stop == std::string::npos)
                return false;
            m_address = text.substr(at + start.size(), stop - at - start.size());
            return true;
        });
        return m_address;
    }
    // curl's status line code and the body, with curl's extra arguments.
    std::pair<std::string, std::string> Get(const std::string& curlArgs = "")
    {
        // The doubled backslash leaves \n for curl to expand, which puts the status code on a line
        // of its own after the body.
        const std::string out =
            m_topo.Client()
                .Run("curl -s --max-time 5 -w '\\n%{http_code}' " + curlArgs + " http://" + m_address + "/metrics")
                .output;
        // The last newline is the one added by -w: a body "x\n" arrives as "x\n\n200" and is split
        // into "200" and "x\n", with its own final newline kept.
        const size_t cut = out.rfind('\n');
        return {out.substr(cut + 1), out.substr(0, cut)};
    }
    std::string Said() const { return ReadFile(m_said); }
    Child& Process() { return *m_child; }

private:
    Topology& m_topo;
    // Initialised before the constructor's body runs, which needs the name for the redirection.
    std::string m_said = TempPath("hexp") + ".err";
    std::string m_address;
    std::unique_ptr<Child> m_child;
};

// The value of the sample line that begins with prefix, or -1.
double SampleValue(const std::string& metrics, const std::string& prefix)
{
    // The added space means prefix has to be the full name with its whole label set. The line
    // hoplark_rounds_total{target="gw"} 7 gives 7 for everything before that space.
    for (const std::string& line : TextLines(metrics))
        if (line.rfind(prefix + " ", 0) == 0)
            return std::stod(line.substr(prefix.size() + 1));
    // A counter is never negative, so -1 tells a missing series from one that stands at 0, and a
    // wait for at least 1 goes on.
    return -1;
}

// Two good targets and a bad line share one file: the bad line costs a message, and the others are
// watched to the end with status 0.
TEST(NetTargets, TheReportAndTheEventsCoverEveryTarget)
{
    KV_REQUIRE_ROOT();
    Topology topo; // r2 silent, r3 answers every second probe
    ASSERT_TRUE(topo.Ok());
    const std::string targets = TempPath("targets"), events = TempPath("events"), out = TempPath("rep"),
                      err = out + ".err";
    std::ofstream(targets) << "# the far end and the gateway\n"
                           << Topology::DestinationAddress() << " name=far\n"
                           << Topology::HopAddress(1) << " name=gw flows=2\n"
                           << "198.18.9.1 port=80\n";
    const int status = kvtest::Run(Bounded(topo.Client().Exec() + BuiltProgram("hoplark") +
                                           " --report --rounds 4 --probes 1 --timeout 500 --max-ttl 10 -n --json "
                                           "--targets " +
                                           targets + " --events " + events + " >" + out + " 2>" + err))
                           .status;
    EXPECT_EQ(status, 0) << ReadFile(err);
    // The whole of standard error is compared, so any further message fails the test.
    EXPECT_EQ(ReadFile(err), "hoplark: " + targets + ": line 4: port= goes with protocol=udp or protocol=tcp\n");
    const QJsonObject doc = QJsonDocument::fromJson(QByteArray::fromStdString(ReadFile(out))).object();
    const QJsonArray list = doc["targets"].toArray();
    ASSERT_EQ(list.size(), 2) << ReadFile(out);
    const QJsonObject far = list[0].toObject(), gw = list[1].toObject();
    EXPECT_EQ(far["name"].toString(), "far");
    EXPECT_EQ(gw["name"].toString(), "gw");
    EXPECT_EQ(gw["settings"].toObject()["flows"].toInt(), 2);
    EXPECT_EQ(far["settings"].toObject()["flows"].toInt(), 1);
    // Each target's own Watch: the trace's probe and four rounds per hop.
    const QJsonArray farHops = far["hops"].toArray();
    ASSERT_EQ(farHops.size(), Topology::kRouters + 1);
    for (const QJsonValue& h : farHops) {
        const QJsonObject hop = h.toObject();
        SCOPED_TRACE(hop["hop"].toInt());
        EXPECT_EQ(hop["sent"].toInt(), 5);
        const int received = hop["received"].toInt();
        // Five probes at a hop that answers every second one give two or three answers, depending
        // on whether the first is answered.
        if (hop["hop"].toInt() == topo.LossyHop()) {
            EXPECT_TRUE(received == 2 || received == 3) << "r3 answers every second probe";
        } else {
            EXPECT_EQ(received, hop["hop"].toInt() == topo.SilentHop() ? 0 : 5);
        }
    }
    EXPECT_EQ(far["rounds"].toInt(), 4);
    // The gateway is the first router, so its own trace ends after one hop.
    EXPECT_EQ(gw["hops"].toArray().size(), 1);

    // The silent hop's loss lasts the whole Watch, and none of it reached the destination.
    bool silentEpisode = false;
    // The events file holds one JSON object a line. The gateway answers everything, so each event
    // must belong to the far target.
    for (const std::string& line : TextLines(ReadFile(events))) {
        const QJsonObject e = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        ASSERT_FALSE(e.isEmpty()) << line;
        EXPECT_EQ(e["target"].toString(), "far") << line;
        EXPECT_EQ(e["event"].toString(), "loss") << line;
        EXPECT_FALSE(e["toDestination"].toBool(true)) << line;
        EXPECT_LE(e["start"].toString(), e["end"].toString()) << line;
        // An episode is written when it ends, so its end and the time of the event are the same.
        EXPECT_EQ(e["end"].toString(), e["time"].toString()) << line;
        if (e["hop"].toInt() == topo.SilentHop()) {
            silentEpisode = true;
            // Four lost although five were sent: the count covers the four rounds, numbered from
            // 0, and not the probe of the trace before them.
            EXPECT_EQ(e["lost"].toInt(), 4) << line;
            EXPECT_EQ(e["firstRound"].toInt(), 0) << line;
        }
    }
    // Without this flag an empty events file would pass, since the loop would check nothing.
    EXPECT_TRUE(silentEpisode) << ReadFile(events);
    for (const std::string& f : {targets, events, out, err})
        std::remove(f.c_str());
}

// One Watch's figures written once in OpenMetrics text, as the exporter serves them.
// Each target holds sockets of its own (a UDP target one a flow): a file of many
// targets needs more open files than a desktop's soft limit of 1024 allows, so the
// run takes what the hard limit gives. Here the soft limit is 64 and 20 UDP targets
// of 4 flows each need about 100.
TEST(NetTargets, ManyTargetsRunPastASmallSoftLimitOfOpenFiles)
{
    KV_REQUIRE_ROOT();
    TraceTopology::Options options;
    options.silentHop = 0;
    options.lossyHop = 0;
    Topology topo(options);
    ASSERT_TRUE(topo.Ok());
    const std::string targets = TempPath("targets"), out = TempPath("rep");
    {
        // The inner block closes the file before the program reads it.
        std::ofstream file(targets);
        for (int i = 0; i < 20; ++i)
            file << Topology::DestinationAddress() << " protocol=udp flows=4 name=t" << i << "\n";
    }
    // Only the soft limit is lowered, so the program can still raise it up to the hard one. The
    // sockets alone, 20 times 4, are 80 and exceed 64. The JSON goes to the file, while messages
    // on standard error end up in r.output.
    const auto r =
        kvtest::Run(Bounded(topo.Client().Exec() + "sh -c 'ulimit -S -n 64 && exec " + BuiltProgram("hoplark") +
                            " --report --rounds 1 --probes 1 --timeout 500 --max-ttl 10 -n --json "
                            "--targets " +
                            targets + " >" + out + "' 2>&1"));
    EXPECT_EQ(r.status, 0) << r.output;
    const QJsonArray list =
        QJsonDocument::fromJson(QByteArray::fromStdString(ReadFile(out))).object()["targets"].toArray();
    ASSERT_EQ(list.size(), 20) << r.output;
    for (const QJsonValue& t : list) {
        const QJsonArray hops = t.toObject()["hops"].toArray();
        ASSERT_FALSE(hops.isEmpty()) << r.output;
        // The last hop must be the destination with at least one answer, which shows that this
        // target's sockets were opened and used.
        const QJsonObject last = hops.last().toObject();
        EXPECT_EQ(last["address"].toString().toStdString(), Topology::DestinationAddress())
            << t.toObject()["name"].toString().toStdString();
        EXPECT_GT(last["received"].toInt(), 0) << t.toObject()["name"].toString().toStdString();
    }
    for (const std::string& f : {targets, out})
        std::remove(f.c_str());
}

// Standard error is merged into the output here, so a stray message after the metrics would also
// break the check of the last line.
TEST(NetTargets, OpenMetricsOfAWatchHoldsItsFigures)
{
    KV_REQUIRE_ROOT();
    Topology topo; // r2 silent
    ASSERT_TRUE(topo.Ok());
    const auto r = kvtest::Run(Bounded(topo.Client().Exec() + BuiltProgram("hoplark") +
                                       " --report --rounds 2 --probes 1 --timeout 500 --max-ttl 10 -n --openmetrics " +
                                       Topology::DestinationAddress() + " 2>&1"));
    EXPECT_EQ(r.status, 0) << r.output;
    // This is left open after ttl=" so that each expected line adds its own hop number, closing
    // brace and value.
    const std::string target = "{target=\"" + Topology::DestinationAddress() + "\",ttl=\"";
    // Guards the subtraction below, which would wrap around on a shorter output.
    ASSERT_GE(r.output.size(), 6u);
    EXPECT_EQ(r.output.substr(r.output.size() - 6), "# EOF\n") << r.output;
    // Sent and received count three probes a hop, the trace's one and two rounds, while the round
    // trip histogram counts only the two rounds. The silent hop 2 still has its received series,
    // at 0.
    const std::vector<std::string> expected = {std::string("# TYPE hoplark_hop_sent counter"),
                                               "hoplark_hop_sent_total" + target + "1\"} 3",
                                               "hoplark_hop_sent_total" + target + "2\"} 3",
                                               "hoplark_hop_received_total" + target + "2\"} 0",
                                               "hoplark_hop_received_total" + target + "4\"} 3",
                                               "# TYPE hoplark_hop_rtt_seconds histogram",
                                               "# UNIT hoplark_hop_rtt_seconds seconds",
                                               "hoplark_hop_rtt_seconds_count" + target + "4\"} 2",
                                               "hoplark_hop_rtt_seconds_bucket" + target + "4\",le=\"+Inf\"} 2",
                                               "hoplark_rounds_total{target=\"" + Topology::DestinationAddress() +
                                                   "\"} 2"};
    // The newlines on both sides force a match of the whole line, so a value of 3 is not found in
    // 30.
    for (const std::string& line : expected)
        EXPECT_NE(r.output.find("\n" + line + "\n"), std::string::npos) << line << "\n" << r.output;
}

TEST(NetTargets, TheExporterAsksForItsPasswordAndSighupChangesItsTargets)
{
    KV_REQUIRE_ROOT();
    // A missing tool only skips the test on a developer's machine; in CI it fails, so that the
    // test cannot drop out unnoticed.
    if (!HaveProgram("curl") || !HaveProgram("openssl") || !HaveProgram("promtool")) {
        if (InCi())
            FAIL() << "curl, openssl and promtool are needed (the test packages of scripts/deps.sh)";
        GTEST_SKIP() << "curl, openssl or promtool is not installed";
    }
    Topology topo;
    ASSERT_TRUE(topo.Ok());
    const std::string targets = TempPath("targets"), auth = TempPath("auth");
    std::ofstream(targets) << Topology::DestinationAddress() << " name=far\n"
                           << Topology::HopAddress(1) << " name=gw\n";
    // The output ends with a newline, which also ends the single line written to the password
    // file.
    const std::string hash = kvtest::Run("openssl passwd -6 -salt kvsalt s3cret").output;
    std::ofstream(auth) << "scraper:" << hash;
    ::chmod(auth.c_str(), 0600);
    Exporter exporter(topo, "--probes 1 --timeout 500 --max-ttl 10 --interval 1000 --web-auth " + auth + " --targets " +
                                targets);
    // Besides checking the start, this call stores the address that each Get() below uses.
    ASSERT_FALSE(exporter.Address().empty()) << exporter.Said();

    struct Case {
        const char* credentials;
        const char* code;
    };
    // A wrong password and an unknown user get the same code as no credentials at all.
    for (const Case& c : {Case{"", "401"}, Case{"-u scraper:wrong", "401"}, Case{"-u other:s3cret", "401"},
                          Case{"-u scraper:s3cret", "200"}}) {
        SCOPED_TRACE(c.credentials);
        EXPECT_EQ(exporter.Get(c.credentials).first, c.code);
    }
    std::string metrics;
    // Both targets need a finished round before their figures are compared. The last scrape stays
    // in metrics for the checks below and for the message on a timeout.
    ASSERT_TRUE(WaitUntil(
        [&] {
            metrics = exporter.Get("-u scraper:s3cret").second;
            return SampleValue(metrics, "hoplark_rounds_total{target=\"gw\"}") >= 1 &&
                   SampleValue(metrics, "hoplark_rounds_total{target=\"far\"}") >= 1;
        },
        20000))
        << metrics;
    const std::string checked = TempPath("scrape");
    std::ofstream(checked) << metrics;
    const auto check = kvtest::Run("promtool check metrics <" + checked + " 2>&1");
    EXPECT_EQ(check.status, 0) << check.output;
    // promtool also prints remarks on style, so the output has to be empty as well as the status
    // 0.
    EXPECT_EQ(check.output, "") << check.output;
    EXPECT_EQ(SampleValue(metrics, "hoplark_hop_sent_total{target=\"far\",ttl=\"2\"}") > 0, true) << metrics;
    // Equal to 0, not -1: the silent hop's series must exist.
    EXPECT_EQ(SampleValue(metrics, "hoplark_hop_received_total{target=\"far\",ttl=\"2\"}"), 0) << metrics;

    // The gateway goes, r3 comes; the far end watches on.
    const double farRounds = SampleValue(metrics, "hoplark_rounds_total{target=\"far\"}");
    // Opening the stream truncates the old list, and the statement's end closes the new one, so
    // the signal below finds the file complete.
    std::ofstream(targets) << Topology::DestinationAddress() << " name=far\n"
                           << Topology::HopAddress(3) << " name=r3\n";
    exporter.Process().Signal(SIGHUP);
    ASSERT_TRUE(WaitUntil(
        [&] {
            metrics = exporter.Get("-u scraper:s3cret").second;
            // A finished round of r3 proves that the new list is in use; the same scrape then has
            // to be without the gateway.
            return SampleValue(metrics, "hoplark_rounds_total{target=\"r3\"}") >= 1;
        },
        20000))
        << metrics << exporter.Said();
    EXPECT_EQ(metrics.find("target=\"gw\""), std::string::npos) << "its series go with it\n" << metrics;
    EXPECT_GE(SampleValue(metrics, "hoplark_rounds_total{target=\"far\"}"), farRounds) << metrics;
    exporter.Process().Signal(SIGTERM);
    // SIGTERM is the regular way to stop the exporter, so the status must be 0 and not that of a
    // killed process.
    EXPECT_EQ(exporter.Process().Wait(), 0) << exporter.Said();
    for (const std::string& f : {targets, auth, checked})
        std::remove(f.c_str());
}

// A Prometheus server in the client's namespace that scrapes target every second.
class Prometheus {
public:
    // The directory has to exist before the configuration is written into it. The fixed port 9090
    // is on the namespace's own loopback, so it does not collide with a server on the host. ns is
    // kept by reference and must outlive this object.
    Prometheus(const NetNamespace& ns, const std::string& target) : m_ns(ns)
    {
        std::filesystem::create_directories(m_dir + "/data");
        std::ofstream(m_dir + "/prometheus.yml") << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                                    "scrape_configs:\n  - job_name: hoplark\n    static_configs:\n"
                                                    "      - targets: ['"
                                                 << target << "']\n";
        m_server = std::make_unique<Child>(std::vector<std::string>{
            "/bin/sh", "-c",
            "exec " + ns.Exec() + "prometheus --config.file=" + m_dir + "/prometheus.yml --storage.tsdb.path=" + m_dir +
                "/data --web.listen-address=127.0.0.1:9090 --log.level=warn 2>" + m_dir + "/log"});
    }
    ~Prometheus()
    {
        // The server's Child goes first, as its data and its log lie in the directory removed
        // next.
        m_server.reset();
        std::filesystem::remove_all(m_dir);
    }
    bool Ready()
    {
        // With -f curl turns an HTTP error into a non-zero status, so a server that listens but is
        // not ready yet counts as not ready.
        return WaitUntil([&] { return m_ns.Run("curl -sf --max-time 2 http://127.0.0.1:9090/-/ready").status == 0; },
                         120000);
    }
    std::string Log() const { return ReadFile(m_dir + "/log"); }

    // The instant vector of expr, each sample by the value of label ("" for none).
    std::map<std::string, double> Query(const std::string& expr, const std::string& label)
    {
        // -G moves the encoded expression into the URL, so braces and double quotes may appear in
        // it. It stands between single quotes in the shell and must not contain one itself.
        const std::string out =
            m_ns.Run("curl -s --max-time 5 -G --data-urlencode 'query=" + expr + "' http://127.0.0.1:9090/api/v1/query")
                .output;
        m_last = out;
        std::map<std::string, double> values;
        const QJsonArray result =
            QJsonDocument::fromJson(QByteArray::fromStdString(out)).object()["data"].toObject()["result"].toArray();
        for (const QJsonValue& v : result) {
            const QJsonObject sample = v.toObject();
            // A sample's value is a pair of time and number, the number as a string, hence element
            // 1 and the conversion. A label the sample lacks gives the key "", so a query for one
            // figure is read with [""]. Samples that share a label value overwrite each other, and
            // an empty result reads as 0.
            values[sample["metric"].toObject()[QString::fromStdString(label)].toString().toStdString()] =
                sample["value"].toArray()[1].toString().toDouble();
        }
        return values;
    }
    const std::string& LastAnswer() const { return m_last; }

private:
    const NetNamespace& m_ns;
    std::string m_dir = ::testing::TempDir() + "/" + UniqueName("prom");
    std::unique_ptr<Child> m_server;
    // The raw answer of the latest query, kept for failure messages.
    std::string m_last;
};

TEST(NetTargets, PrometheusScrapesHopFiguresAndAPathChange)
{
    KV_REQUIRE_ROOT();
    if (!HaveProgram("prometheus") || !HaveProgram("curl")) {
        if (InCi())
            FAIL() << "prometheus and curl are needed (the test packages of scripts/deps.sh)";
        GTEST_SKIP() << "prometheus or curl is not installed; scripts/deps.sh lists the packages";
    }
    Topology::Options options;
    options.lossyHop = 0;
    options.silentHop = 3; // the detour replaces r2, which answers
    options.detour = true;
    Topology topo(options);
    ASSERT_TRUE(topo.Ok());
    Exporter exporter(topo, "--probes 1 --timeout 500 --max-ttl 10 " + Topology::DestinationAddress());
    const std::string address = exporter.Address();
    ASSERT_FALSE(address.empty()) << exporter.Said();
    Prometheus prometheus(topo.Client(), address);
    ASSERT_TRUE(prometheus.Ready()) << prometheus.Log();
    const std::string target = "{target=\"" + Topology::DestinationAddress() + "\"}";
    // An empty answer reads as 0, so the wait also covers the time before the first scrape. Five
    // rounds give the histogram some samples.
    ASSERT_TRUE(WaitUntil([&] { return prometheus.Query("hoplark_rounds_total" + target, "")[""] >= 5; }, 60000))
        << prometheus.LastAnswer() << prometheus.Log();

    // One scrape's figures: every hop sent alike, the silent one never answered.
    const auto sent = prometheus.Query("hoplark_hop_sent_total", "ttl");
    const auto received = prometheus.Query("hoplark_hop_received_total", "ttl");
    ASSERT_EQ(sent.size(), size_t(Topology::kRouters + 1)) << prometheus.LastAnswer();
    for (int hop = 1; hop <= Topology::kRouters + 1; ++hop) {
        SCOPED_TRACE(hop);
        const std::string ttl = std::to_string(hop);
        // at() throws on a missing key, so both series are asserted first.
        ASSERT_TRUE(sent.count(ttl) && received.count(ttl));
        EXPECT_EQ(sent.at(ttl), sent.at("1"));
        EXPECT_EQ(received.at(ttl), hop == topo.SilentHop() ? 0 : sent.at(ttl));
    }
    // The histogram's median lies near the mean round trip (within the doubling buckets).
    const double median =
        prometheus.Query("histogram_quantile(0.5, sum by (le) (hoplark_hop_rtt_seconds_bucket{ttl=\"4\"}))", "")[""];
    const double mean =
        prometheus.Query("hoplark_hop_rtt_seconds_sum{ttl=\"4\"} / hoplark_hop_rtt_seconds_count{ttl=\"4\"}", "")[""];
    EXPECT_GT(mean, 0) << prometheus.LastAnswer();
    // The quantile is interpolated inside a bucket whose upper bound is twice its lower one, so it
    // can only be near the mean. With a mean of 0.4 ms, a median between 0.1 and 1.6 ms passes.
    EXPECT_GT(median, mean / 4) << median << " " << mean;
    EXPECT_LT(median, mean * 4) << median << " " << mean;
    EXPECT_EQ(prometheus.Query("hoplark_path_changes_total", "")[""], 0);
    // Taken before the route is swapped, for the comparison afterwards.
    const double hash = prometheus.Query("hoplark_path_hash", "")[""];
    EXPECT_EQ(prometheus.Query("hoplark_target_reachable", "")[""], 1);

    // The route swaps: hop 2 answers from the detour router, the hash moves and the
    // changes count rises by one.
    ASSERT_TRUE(topo.TakeDetour());
    // The change is seen only after a later round has met the new router and Prometheus has
    // scraped it, hence the wait.
    ASSERT_TRUE(WaitUntil([&] { return prometheus.Query("hoplark_path_changes_total", "")[""] == 1; }, 60000))
        << prometheus.LastAnswer();
    EXPECT_NE(prometheus.Query("hoplark_path_hash", "")[""], hash);
    // The samples are keyed by address, so this passes once the detour router is among those
    // reported for hop 2.
    const auto info = prometheus.Query("hoplark_hop_info{ttl=\"2\"}", "address");
    EXPECT_EQ(info.count(Topology::DetourAddress()), 1u) << prometheus.LastAnswer();
    exporter.Process().Signal(SIGTERM);
    EXPECT_EQ(exporter.Process().Wait(), 0) << exporter.Said();
}

} // namespace
} // namespace kvtest
