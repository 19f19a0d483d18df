// portlume --watch --exporter scraped by a real Prometheus server, and the events
// of a watch, inside namespaces the test made. Prometheus runs in a namespace of
// its own joined to the watched one by a veth pair, so that its queries are no rows
// of the table it is asked about; its scrape connection (kept from one scrape to
// the next) is one of them, and ss counts it as the exporter does.
#include "tests/support/helpers.h"
#include "tests/support/netnsenter.h"
#include "tests/support/ssrows.h"
#include "tests/support/testmain.h"
#include "tests/support/viewer/logmessages.h"
#include "tests/support/waits.h"
#include "tests/viewer/loopsockets.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

using namespace kvtest;
using namespace kvtest::loop;

namespace {

using Counts = std::map<std::string, double>;

// ss's TCP rows of the namespace by state, and its UDP sockets as "udp".
Counts SsCounts(const NetNamespace& ns)
{
    Counts counts;
    for (const std::string& row : SsRows(ns, "46")) {
        if (row.rfind("UDP ", 0) == 0)
            counts["udp"] += 1;
        else
            counts[row.substr(row.rfind(' ') + 1)] += 1;
    }
    return counts;
}

// A Prometheus server in a namespace of its own that scrapes target every second.
class Prometheus {
public:
    Prometheus(const NetNamespace& ns, const std::string& target) : m_ns(ns)
    {
        std::filesystem::create_directories(m_dir + "/data");
        std::ofstream(m_dir + "/prometheus.yml") << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                                    "scrape_configs:\n  - job_name: portlume\n    static_configs:\n"
                                                    "      - targets: ['"
                                                 << target << "']\n";
        m_server = std::make_unique<Child>(std::vector<std::string>{
            "/bin/sh", "-c",
            ns.Exec() + "prometheus --config.file=" + m_dir + "/prometheus.yml --storage.tsdb.path=" + m_dir +
                "/data --web.listen-address=127.0.0.1:9090 --log.level=warn 2>" + m_dir + "/log"});
    }
    ~Prometheus()
    {
        m_server.reset();
        std::filesystem::remove_all(m_dir);
    }
    bool Ready()
    {
        return WaitUntil([&] { return m_ns.Run("curl -sf --max-time 2 http://127.0.0.1:9090/-/ready").status == 0; },
                         120000);
    }
    std::string Log() const { return ReadFile(m_dir + "/log"); }

    // The instant vector of expr, each sample by the value of label ("" for none).
    Counts Query(const std::string& expr, const std::string& label)
    {
        const std::string out =
            m_ns.Run("curl -s --max-time 5 -G --data-urlencode 'query=" + expr + "' http://127.0.0.1:9090/api/v1/query")
                .output;
        m_last = out;
        Counts counts;
        const QJsonArray result =
            QJsonDocument::fromJson(QByteArray::fromStdString(out)).object()["data"].toObject()["result"].toArray();
        for (const QJsonValue& v : result) {
            const QJsonObject sample = v.toObject();
            const double value = sample["value"].toArray()[1].toString().toDouble();
            if (value != 0)
                counts[sample["metric"].toObject()[QString::fromStdString(label)].toString().toStdString()] = value;
        }
        return counts;
    }
    const std::string& LastAnswer() const { return m_last; }

private:
    const NetNamespace& m_ns;
    std::string m_dir = ::testing::TempDir() + "/" + UniqueName("prom");
    std::unique_ptr<Child> m_server;
    std::string m_last;
};

bool HaveProgram(const char* name) { return kvtest::Run(std::string("command -v ") + name).status == 0; }

} // namespace

TEST(Exporter, PrometheusScrapesTheCountsThatSsCounts)
{
    KV_REQUIRE_ROOT();
    if (!HaveProgram("prometheus") || !HaveProgram("promtool") || !HaveProgram("curl")) {
        if (InCi())
            FAIL() << "prometheus, promtool and curl are needed (the test packages of scripts/deps.sh)";
        GTEST_SKIP() << "prometheus, promtool or curl is not installed; scripts/deps.sh lists the packages";
    }
    NetNamespace watched("kvexpw"), server("kvexpp");
    const std::string a = UniqueName("kvxa"), b = UniqueName("kvxb");
    RunOk("ip link add " + a + " type veth peer name " + b);
    RunOk("ip link set " + a + " netns " + watched.Name());
    RunOk("ip link set " + b + " netns " + server.Name());
    watched.RunOk("ip addr add 10.231.0.1/30 dev " + a);
    watched.RunOk("ip link set " + a + " up");
    server.RunOk("ip addr add 10.231.0.2/30 dev " + b);
    server.RunOk("ip link set " + b + " up");

    EnterNamespace inside(watched.Name());
    ASSERT_TRUE(inside.Ok());
    Sockets s;
    const int l = Listener(s, "127.0.0.1", 5000);
    std::vector<std::tuple<int, int, uint16_t>> pairs;
    for (int i = 0; i < 3; ++i)
        pairs.push_back(Connect(s, l, 5000));
    Udp(s, "127.0.0.1", 6000);

    Child watch({BuiltProgram("portlume"), "--watch", "--interval", "1", "--numeric", "--quiet", "--processes",
                 "--exporter", "10.231.0.1:9470"});
    ASSERT_TRUE(watch.Started());
    Prometheus prometheus(server, "10.231.0.1:9470");
    ASSERT_TRUE(prometheus.Ready()) << prometheus.Log();

    // What Prometheus holds is what ss counts now: the scrapes and readings go on
    // until both agree, within a bounded time.
    Counts scraped, counted;
    auto agree = [&] {
        counted = SsCounts(watched);
        scraped = prometheus.Query("sum by (state) (portlume_sockets{transport=\"tcp\"})", "state");
        const Counts udp = prometheus.Query("sum(portlume_sockets{transport=\"udp\"})", "");
        if (udp.count(""))
            scraped["udp"] = udp.at("");
        return scraped == counted;
    };
    ASSERT_TRUE(WaitUntil(agree, 60000)) << "ss: " << ::testing::PrintToString(counted)
                                         << "\nPrometheus: " << ::testing::PrintToString(scraped) << "\n"
                                         << prometheus.LastAnswer() << prometheus.Log();
    // The listener, the exporter's own, three pairs, and the scrape connection
    // while it is open.
    const auto established = [&] { return counted["ESTABLISHED"] == 6 || counted["ESTABLISHED"] == 7; };
    EXPECT_TRUE(established()) << ::testing::PrintToString(counted);
    counted.erase("ESTABLISHED");
    EXPECT_EQ(counted, (Counts{{"LISTEN", 2}, {"udp", 1}}));

    // Two pairs close from the client's side (its end waits in TIME_WAIT), two come.
    for (int i = 0; i < 2; ++i) {
        CloseNow(s, std::get<0>(pairs[size_t(i)]));
        CloseNow(s, std::get<1>(pairs[size_t(i)]));
    }
    pairs.push_back(Connect(s, l, 5000));
    pairs.push_back(Connect(s, l, 5000));
    ASSERT_TRUE(WaitUntil([&] { return agree() && counted.count("TIME_WAIT") && counted["TIME_WAIT"] == 2; }, 60000))
        << "ss: " << ::testing::PrintToString(counted) << "\nPrometheus: " << ::testing::PrintToString(scraped);
    EXPECT_TRUE(established()) << ::testing::PrintToString(counted);
    counted.erase("ESTABLISHED");
    EXPECT_EQ(counted, (Counts{{"LISTEN", 2}, {"TIME_WAIT", 2}, {"udp", 1}}));
    std::printf("Prometheus: sum by (state) (portlume_sockets{transport=\"tcp\"}) = %s\n",
                ::testing::PrintToString(scraped).c_str());
    // Port 5000's connections: the three server ends left (the client ends are on
    // ports of their own).
    EXPECT_EQ(prometheus.Query("portlume_listener_connections{port=\"5000\"}", "port"), (Counts{{"5000", 3}}));
    // This program holds the listener, the six ends of its three pairs and the
    // UDP socket (the ends in TIME_WAIT belong to no process).
    const std::string self = Lines(ReadFile("/proc/self/comm")).at(0);
    EXPECT_TRUE(WaitUntil([&] { return prometheus.Query("portlume_process_sockets", "process")[self] == 8; }, 30000))
        << prometheus.LastAnswer();

    // Opened: the two new pairs' four ends and the scrape connection at least;
    // closed: the two server ends that went.
    const Counts opened = prometheus.Query("portlume_connections_opened_total{transport=\"tcp\"}", "family");
    const Counts closed = prometheus.Query("portlume_connections_closed_total{transport=\"tcp\"}", "family");
    ASSERT_TRUE(opened.count("ipv4") && closed.count("ipv4")) << prometheus.LastAnswer();
    EXPECT_GE(opened.at("ipv4"), 5);
    EXPECT_GE(closed.at("ipv4"), 2);

    // The exposition passes Prometheus's own lint, asked from outside the table.
    const CommandResult lint =
        server.Run("sh -c 'curl -sf http://10.231.0.1:9470/metrics | promtool check metrics' 2>&1");
    EXPECT_EQ(lint.status, 0) << lint.output;
    EXPECT_EQ(lint.output, "");
    watch.Signal(SIGTERM);
    EXPECT_EQ(watch.Wait(), 0);
}

// Every "+", "*" and "-" line of the log is an events line, in the same order,
// with its change, row and time; a connection that opens and closes between two
// readings (told by the kernel's notifications) is among them, and the counters of
// connections opened and closed count exactly those lines. The watch reads the
// namespace with --netns from this host, where its endpoint is scraped.
TEST(Exporter, EventsHoldEveryChangeLineOfTheLogAndTheCountersCountThem)
{
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvevents");
    const int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home, 0);
    const std::string atHome =
        "nsenter --net=/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(home) + " ";
    EnterNamespace inside(ns.Name());
    ASSERT_TRUE(inside.Ok());
    const std::string log = ::testing::TempDir() + "/" + UniqueName("evlog") + ".log";
    const std::string events = ::testing::TempDir() + "/" + UniqueName("events") + ".jsonl";
    const std::string said = ::testing::TempDir() + "/" + UniqueName("served");
    Sockets s;
    const int l = Listener(s, "127.0.0.1", 5000);
    Child watch({"/bin/sh", "-c",
                 "exec " + atHome + BuiltProgram("portlume") + " --watch --interval 1 --numeric --quiet --log " + log +
                     " --events " + events + " --netns " + ns.Name() + " --exporter 127.0.0.1:0 2>" + said});
    ASSERT_TRUE(watch.Started());
    ASSERT_TRUE(WaitForFile(log, [&] { return LogHas(log, "  TCP 127.0.0.1:5000 0.0.0.0:0 LISTEN"); }));

    auto [c1, a1, p1] = Connect(s, l, 5000);
    ASSERT_TRUE(WaitForFile(log, [&, p = p1] {
        return LogHas(log, "+ TCP 127.0.0.1:" + std::to_string(p) + " 127.0.0.1:5000 ESTABLISHED");
    }));
    CloseNow(s, c1);
    CloseNow(s, a1);
    // Opened and reset at once: gone before any reading sees it.
    auto [c2, a2, p2] = Connect(s, l, 5000);
    linger hard{1, 0};
    setsockopt(c2, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    CloseNow(s, c2);
    CloseNow(s, a2);
    ASSERT_TRUE(WaitForFile(log, [&, p = p1] {
        return LogHas(log, "* TCP 127.0.0.1:" + std::to_string(p) + " 127.0.0.1:5000 TIME_WAIT") &&
               LogHas(log, "- TCP 127.0.0.1:5000 127.0.0.1:" + std::to_string(p) + " ESTABLISHED");
    })) << ReadFile(log);
    // The kernel tells its ends as they ended, CLOSED.
    const std::string shortLived = "TCP 127.0.0.1:5000 127.0.0.1:" + std::to_string(p2) + " CLOSED";
    ASSERT_TRUE(WaitForFile(log, [&] { return LogHas(log, "- " + shortLived); })) << ReadFile(log);
    const std::string served = ReadFile(said);
    const size_t at = served.find("http://");
    ASSERT_NE(at, std::string::npos) << served;
    const std::string metrics =
        kvtest::Run(atHome + "curl -sf --max-time 5 " + served.substr(at, served.find('\n', at) - at)).output;
    watch.Signal(SIGTERM);
    ASSERT_EQ(watch.Wait(), 0);

    std::vector<std::string> changes;
    for (const std::string& m : LogMessages(log))
        if (m.size() > 2 && (m[0] == '+' || m[0] == '*' || m[0] == '-'))
            changes.push_back(m);
    std::vector<std::string> told;
    const QRegularExpression iso(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)$)");
    QString previous;
    for (const std::string& line : Lines(ReadFile(events))) {
        const QJsonObject e = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        const QString change = e["change"].toString();
        const char mark = change == "new" ? '+' : change == "changed" ? '*' : change == "vanished" ? '-' : '?';
        auto end = [](const QJsonObject& o) {
            const QJsonValue port = o["port"];
            return o["address"].toString().toStdString() + ":" +
                   (port.isNull() ? std::string("*") : std::to_string(port.toInt()));
        };
        told.push_back(std::string(1, mark) + " TCP " + end(e["local"].toObject()) + " " + end(e["remote"].toObject()) +
                       " " + e["state"].toString().toStdString());
        const QString time = e["time"].toString();
        EXPECT_TRUE(iso.match(time).hasMatch()) << line;
        EXPECT_LE(previous, time) << line; // one offset for the whole run: text order is time order
        previous = time;
    }
    EXPECT_EQ(told, changes) << ReadFile(events) << ReadFile(log);
    EXPECT_EQ(std::count(told.begin(), told.end(), "+ " + shortLived), 1);
    EXPECT_EQ(std::count(told.begin(), told.end(), "- " + shortLived), 1);
    const auto lines = [&](char mark) {
        return std::to_string(std::count_if(changes.begin(), changes.end(), [&](const std::string& m) {
            return m[0] == mark && m.find(" LISTEN") == std::string::npos;
        }));
    };
    EXPECT_NE(
        metrics.find("\nportlume_connections_opened_total{transport=\"tcp\",family=\"ipv4\"} " + lines('+') + "\n"),
        std::string::npos)
        << metrics << ReadFile(log);
    EXPECT_NE(
        metrics.find("\nportlume_connections_closed_total{transport=\"tcp\",family=\"ipv4\"} " + lines('-') + "\n"),
        std::string::npos)
        << metrics << ReadFile(log);
    ::close(home);
    std::remove(said.c_str());
    std::remove(log.c_str());
    std::remove(events.c_str());
}

// With --netns the table is the namespace's, and the endpoint stays where the
// program was started (here on this host's loopback): the namespace's one listener
// is all the table holds, the endpoint's own socket none of it.
TEST(Exporter, ANamespacesCountsAreServedWhereTheProgramStarted)
{
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvexpns");
    Sockets s;
    {
        EnterNamespace inside(ns.Name());
        ASSERT_TRUE(inside.Ok());
        Listener(s, "127.0.0.1", 47213);
    }
    const std::string said = ::testing::TempDir() + "/" + UniqueName("served");
    Child watch({"/bin/sh", "-c",
                 "exec " + BuiltProgram("portlume") + " --watch --interval 1 --numeric --quiet --netns " + ns.Name() +
                     " --exporter 127.0.0.1:0 2>" + said});
    std::string address;
    ASSERT_TRUE(WaitForFile(said, [&] {
        const std::string text = ReadFile(said);
        const std::string start = "serving metrics on http://", end = "/metrics\n";
        const size_t at = text.find(start), stop = text.find(end);
        if (at == std::string::npos || stop == std::string::npos)
            return false;
        address = text.substr(at + start.size(), stop - at - start.size());
        return true;
    })) << ReadFile(said);
    std::string metrics;
    ASSERT_TRUE(WaitUntil([&] {
        metrics = kvtest::Run("curl -sf --max-time 5 http://" + address + "/metrics").output;
        return metrics.find("portlume_readings_total") != std::string::npos;
    }));
    EXPECT_NE(metrics.find("\nportlume_sockets{transport=\"tcp\",family=\"ipv4\",state=\"LISTEN\"} 1\n"),
              std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("\nportlume_listener_connections{transport=\"tcp\",family=\"ipv4\",port=\"47213\"} 0\n"),
              std::string::npos)
        << metrics;
    EXPECT_EQ(metrics.find("ESTABLISHED"), std::string::npos) << "the scrape is no connection of the namespace";
    watch.Signal(SIGTERM);
    EXPECT_EQ(watch.Wait(), 0);
    std::remove(said.c_str());
}
