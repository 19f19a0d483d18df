#include "tests/support/tracetopology.h"
#include "tests/support/waits.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <csignal>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

namespace kvtest {
namespace {

using Topology = TraceTopology;

// A final newline adds no empty entry: "a\nb\n" gives two lines. The route test relies on this
// when it compares the line count with the hop count.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// status is the program's exit code, or -1 when it could not be started or did not exit by itself.
// The two streams stay apart so that out can be compared exactly.
struct Report {
    int status;
    std::string out, err;
};

// Runs hoplark --report inside the client namespace; unprivileged takes the raw-socket
// right away, as for a desktop user.
Report RunReport(Topology& topo, const std::string& args, bool unprivileged)
{
    // popen hands back one stream only, so standard error takes the way through a file.
    const std::string errFile = "/tmp/" + UniqueName("kvrep") + ".err";
    std::string command = BuiltProgram("hoplark") + " --report " + args + " 2>" + errFile;
    // The whole command, its redirection included, goes between single quotes here. With
    // unprivileged set, args must therefore hold no single quote; the verdict test passes %o:%v
    // bare, while the quoted ping format runs with the right kept.
    if (unprivileged)
        command = "capsh --drop=cap_net_raw -- -c '" + command + "'";
    Report r;
    FILE* p = popen(Bounded(topo.Client().Exec() + command).c_str(), "r");
    if (!p)
        return {-1, {}, {}};
    char buf[4096];
    size_t n;
    // Reads to the end before pclose, since closing the pipe early would cut the output and could
    // end the program with SIGPIPE.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    // pclose returns a wait status, not the exit code: on Linux an exit with 1 arrives as 256, and
    // WEXITSTATUS turns it back into 1. The file is read after this, when the program has finished
    // writing it.
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.err = kvtest::Run("cat " + errFile).output;
    std::remove(errFile.c_str());
    return r;
}

TEST(NetReport, PrintsTheRouteWithNamesLossAndTimes)
{
    KV_REQUIRE_ROOT();
    Topology topo;
    ASSERT_TRUE(topo.Ok());
    topo.AllowDatagramSockets(true);
    topo.WriteClientNames();
    const Report r = RunReport(topo, "--probes 3 --timeout 500 --max-ttl 10 " + Topology::DestinationAddress(), true);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), size_t(Topology::kRouters + 1)) << r.out;
    // The default copy format: "%o: %h[%i] Time=%tms (%m/%x) Loss=%l%% (%r/%s)".
    const std::regex row(
        R"((\d+): ([^\[]*)\[([0-9.]+)\] Time=(-?\d+)ms \((-?\d+)/(-?\d+)\) Loss=(\d+)% \((\d+)/(\d+)\))");
    for (int hop = 1; hop <= Topology::kRouters + 1; ++hop) {
        SCOPED_TRACE(lines[size_t(hop - 1)]);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[size_t(hop - 1)], m, row));
        EXPECT_EQ(std::stoi(m[1]), hop);
        EXPECT_EQ(m[9], "3");
        if (hop == topo.SilentHop()) {
            EXPECT_EQ(m[2], "");
            EXPECT_EQ(m[3], "0.0.0.0");
            EXPECT_EQ(m[4], "-1");
            EXPECT_EQ(m[7], "100");
        } else {
            EXPECT_EQ(m[2], Topology::HopName(hop)) << "names come from the client's hosts file";
            EXPECT_EQ(m[3], Topology::HopAddress(hop));
            EXPECT_GE(std::stoi(m[4]), 0);
            EXPECT_EQ(hop == topo.LossyHop(), m[7] != "0");
        }
    }
}

TEST(NetReport, JsonHoldsTheSameRouteAsTheText)
{
    KV_REQUIRE_ROOT();
    Topology topo;
    ASSERT_TRUE(topo.Ok());
    topo.AllowDatagramSockets(true);
    topo.WriteClientNames();
    const Report r =
        RunReport(topo, "--json --probes 2 --timeout 500 --max-ttl 10 " + Topology::DestinationAddress(), true);
    ASSERT_EQ(r.status, 0) << r.err;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(r.out), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString() << "\n" << r.out;
    const QJsonObject top = doc.object();
    EXPECT_EQ(top["schema"].toInt(), 1);
    EXPECT_EQ(top["mode"].toString(), "trace");
    EXPECT_TRUE(top["completed"].toBool());
    EXPECT_TRUE(top["message"].isNull());
    EXPECT_EQ(top["destination"]["address"].toString().toStdString(), Topology::DestinationAddress());
    EXPECT_EQ(top["settings"]["probes"].toInt(), 2);
    const QJsonArray hops = top["hops"].toArray();
    ASSERT_EQ(hops.size(), Topology::kRouters + 1) << r.out;
    for (int hop = 1; hop <= Topology::kRouters + 1; ++hop) {
        SCOPED_TRACE("hop " + std::to_string(hop));
        const QJsonObject h = hops[hop - 1].toObject();
        EXPECT_EQ(h["hop"].toInt(), hop);
        EXPECT_EQ(h["sent"].toInt(), 2);
        EXPECT_EQ(h["probes"].toArray().size(), 2);
        if (hop == topo.SilentHop()) {
            // No answer: no address, no name and no times rather than zeros.
            EXPECT_TRUE(h["address"].isNull());
            EXPECT_TRUE(h["name"].isNull());
            EXPECT_EQ(h["received"].toInt(), 0);
            EXPECT_EQ(h["lossPercent"].toInt(), 100);
            EXPECT_TRUE(h["avgUs"].isNull());
            for (const QJsonValue p : h["probes"].toArray())
                EXPECT_TRUE(p["rttUs"].isNull());
        } else {
            EXPECT_EQ(h["address"].toString().toStdString(), Topology::HopAddress(hop));
            EXPECT_EQ(h["name"].toString().toStdString(), Topology::HopName(hop))
                << "names from the client's hosts file";
            EXPECT_GE(h["received"].toInt(), 1);
            EXPECT_GE(h["avgUs"].toInteger(-1), 0);
            EXPECT_LE(h["minUs"].toInteger(), h["avgUs"].toInteger());
            EXPECT_LE(h["avgUs"].toInteger(), h["maxUs"].toInteger());
        }
    }
}

// A router that holds its time-exceeded replies to a rate, and one that drops half
// of what it forwards: only the first hop's loss is its own, and the text (%v) and
// the JSON carry the same verdict.
TEST(NetReport, RateLimitedHopGetsTheVerdictForwardedLossDoesNot)
{
    KV_REQUIRE_ROOT();
    struct Case {
        const char* name;
        Topology::Options options;
        std::vector<bool> verdict; // hop 1 .. destination
        int pathLoss;
    };
    const Case cases[] = {
        {"time-exceeded limited to 1/s at hop 2", {0, 0, 2, 0}, {false, true, false, false}, 0},
        {"hop 1 drops every second forwarded probe", {0, 0, 0, 1}, {false, false, false, false}, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Topology topo(c.options);
        ASSERT_TRUE(topo.Ok());
        topo.AllowDatagramSockets(true);
        // Enough probes for the rate limit to stand beyond sampling noise.
        const std::string args = "-n --probes 20 --timeout 500 --max-ttl 10 ";
        const Report json = RunReport(topo, args + "--json " + Topology::DestinationAddress(), true);
        ASSERT_EQ(json.status, 0) << json.err;
        const QJsonObject top = QJsonDocument::fromJson(QByteArray::fromStdString(json.out)).object();
        EXPECT_EQ(top["pathLossPercent"].toInt(-1), c.pathLoss) << json.out;
        const QJsonArray hops = top["hops"].toArray();
        ASSERT_EQ(size_t(hops.size()), c.verdict.size()) << json.out;
        for (size_t i = 0; i < c.verdict.size(); ++i) {
            const QJsonObject h = hops[qsizetype(i)].toObject();
            EXPECT_EQ(h["lossNotForwarded"].toBool(), c.verdict[i]) << "hop " << i + 1 << "\n" << json.out;
            if (c.verdict[i]) {
                EXPECT_GT(h["lossPercent"].toInt(), 0) << json.out;
            }
        }
        const Report text = RunReport(topo, args + "--format %o:%v " + Topology::DestinationAddress(), true);
        ASSERT_EQ(text.status, 0) << text.err;
        std::string want;
        for (size_t i = 0; i < c.verdict.size(); ++i)
            want += std::to_string(i + 1) + ":" + (c.verdict[i] ? "rate-limited" : "") + "\n";
        EXPECT_EQ(text.out, want);
    }
}

TEST(NetReport, PingNumericFormatAndEarlyEnd)
{
    KV_REQUIRE_ROOT();
    Topology topo;
    ASSERT_TRUE(topo.Ok());
    topo.AllowDatagramSockets(true);
    topo.WriteClientNames();
    {
        // The destination by name, from the client's hosts file.
        const Report r = RunReport(topo,
                                   "-p --numeric --probes 4 --timeout 500 --format '%o %h%i %r/%s' " +
                                       Topology::HopName(Topology::kRouters + 1),
                                   false);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "-1 " + Topology::DestinationAddress() + " 4/4\n");
    }
    {
        // A ping that never got an answer has no path loss, as a trace that never
        // reached its destination.
        for (const char* mode : {"-p", "-t --max-ttl 2"}) {
            SCOPED_TRACE(mode);
            const Report r =
                RunReport(topo, std::string(mode) + " -n --json --probes 2 --timeout 500 198.18.4.9", false);
            const QJsonObject top = QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).object();
            ASSERT_FALSE(top.isEmpty()) << r.out << r.err;
            EXPECT_TRUE(top["pathLossPercent"].isNull()) << r.out;
        }
    }
    {
        // No socket at all: the run ends early with its message.
        topo.AllowDatagramSockets(false);
        const Report r = RunReport(topo, "--max-ttl 3 " + Topology::DestinationAddress(), true);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // The described text first; the reason and the fix follow it.
        EXPECT_EQ(r.err.rfind("WSASocket() failed: 1 - Operation not permitted", 0), 0u) << r.err;
    }
}

// A name server that never answers: the hop it would name runs out of time, while
// the names the client's hosts file gives come at once and are printed.
TEST(NetReport, HostsFileNamesDoNotWaitForASilentNameServer)
{
    KV_REQUIRE_ROOT();
    Topology::Options options;
    options.lossyHop = 0; // every hop but the silent one answers its one probe
    Topology topo(options);
    ASSERT_TRUE(topo.Ok());
    topo.AllowDatagramSockets(true);
    // r1 takes every query in and answers none.
    topo.Router(1).RunOk("nft add table ip kvdns");
    topo.Router(1).RunOk("nft 'add chain ip kvdns in { type filter hook input priority 0 ; }'");
    topo.Router(1).RunOk("nft add rule ip kvdns in udp dport 53 drop");
    topo.Router(1).RunOk("nft add rule ip kvdns in tcp dport 53 drop");
    // Hop 1 is not in the hosts file: its name is asked of r1 first, and never comes.
    std::string hosts = "127.0.0.1 localhost\n";
    for (int hop = 2; hop <= Topology::kRouters + 1; ++hop)
        hosts += Topology::HopAddress(hop) + " " + Topology::HopName(hop) + "\n";
    topo.Client().WriteEtcFile("hosts", hosts);
    topo.Client().WriteEtcFile("resolv.conf", "nameserver 198.18.1.1\noptions timeout:5 attempts:1\n");
    const Report r = RunReport(
        topo, "--probes 1 --timeout 500 --max-ttl 10 --format '%o %h[%i]' " + Topology::DestinationAddress(), false);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1 [" + Topology::HopAddress(1) + "]\n2 [0.0.0.0]\n3 " + Topology::HopName(3) + "[" +
                         Topology::HopAddress(3) + "]\n4 " + Topology::HopName(4) + "[" + Topology::HopAddress(4) +
                         "]\n");
}

TEST(NetReport, BadUsageAndUnknownNames)
{
    // Inside a namespace of its own, so that the failing name lookup stays there.
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvu");
    ns.WriteEtcFile("hosts", "127.0.0.1 localhost\n");
    // One attempt of one second keeps the lookup that must fail short.
    ns.WriteEtcFile("resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    struct Case {
        const char* args;
        int status;
        const char* err; // expected at the start of standard error
    };
    const Case cases[] = {
        {"", 2, "hoplark: no destination given"},
        {"--probes 0 127.0.0.1", 2, "hoplark: --probes needs a number from 1 to 100"},
        {"--timeout 5x 127.0.0.1", 2, "hoplark: --timeout needs a number from 500 to 10000"},
        {"--size", 2, "hoplark: --size needs a number"},
        {"--bogus 127.0.0.1", 2, "hoplark: unknown option --bogus"},
        {"127.0.0.1 127.0.0.2", 2, "hoplark: more than one destination: 127.0.0.2"},
        {"no-such-host.invalid", 2, "Cannot resolve: no-such-host.invalid\n"},
        {"--help", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // Standard output is dropped, so the captured text is standard error alone.
        const CommandResult r =
            kvtest::Run("(" + ns.Exec() + BuiltProgram("hoplark") + " --report " + c.args + " >/dev/null)");
        EXPECT_EQ(r.status, c.status);
        // Compares only as many characters as the expected text has. Output shorter than that is
        // taken whole by substr and then differs.
        EXPECT_EQ(r.output.substr(0, std::strlen(c.err)), c.err) << r.output;
    }
    // The loop threw standard output away, so the usage text needs a run of its own that captures
    // it.
    const CommandResult help = kvtest::Run(BuiltProgram("hoplark") + " --report --help");
    EXPECT_NE(help.output.find("usage: hoplark --report"), std::string::npos);
}

TEST(NetReport, AReportThatCannotBeWrittenFails)
{
    KV_REQUIRE_ROOT();
    NetNamespace ns("kvw");
    ns.WriteEtcFile("hosts", "127.0.0.1 localhost\n");
    ns.WriteEtcFile("resolv.conf", "nameserver 127.0.0.1\n");
    const std::string report =
        ns.Exec() + BuiltProgram("hoplark") + " --report -p -n --probes 1 --timeout 500 127.0.0.1";
    const CommandResult ok = kvtest::Run("(" + report + " >/dev/null)");
    ASSERT_EQ(ok.status, 0) << ok.output;
    // Standard output on a full device: the run completed, but nobody got the report.
    const CommandResult full = kvtest::Run("(" + report + " >/dev/full)");
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.output, "hoplark: cannot write the report: No space left on device\n");
}

// A namespace's count of one ICMP figure (/proc/net/snmp "Icmp:" line), -1 unknown.
int IcmpCounter(const NetNamespace& ns, const std::string& field)
{
    std::istringstream snmp(Run(ns.Exec() + "grep ^Icmp: /proc/net/snmp").output);
    std::string names, values;
    std::getline(snmp, names);
    std::getline(snmp, values);
    std::istringstream n(names), v(values);
    for (std::string name, value; n >> name && v >> value;)
        if (name == field)
            return std::stoi(value);
    return -1;
}

// SIGINT while a trace, or a Watch's trace, waits on its silent second hop: what it
// found so far is printed, and the run counts as one that did not finish.
TEST(NetReport, AnInterruptedRunPrintsTheHopsFoundSoFar)
{
    KV_REQUIRE_ROOT();
    Topology topo; // r2 is silent: the second hop's probe waits out its long timeout
    ASSERT_TRUE(topo.Ok());
    struct Case {
        const char* args;
        bool json;
    };
    const Case cases[] = {{"--format %o:%i", false}, {"--json", true}, {"-w --json", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string out = "/tmp/" + UniqueName("kvint") + ".out", err = out + ".err";
        const int before = IcmpCounter(topo.Router(1), "OutTimeExcds");
        Child report({"/bin/sh", "-c",
                      "exec " + topo.Client().Exec() + BuiltProgram("hoplark") +
                          " --report -n --probes 1 --timeout 10000 " + "--max-ttl 10 " + c.args + " " +
                          Topology::DestinationAddress() + " >" + out + " 2>" + err});
        ASSERT_TRUE(report.Started());
        // Hop 1 has answered; the probe of hop 2 follows at once and gets no answer.
        ASSERT_TRUE(WaitUntil([&] { return IcmpCounter(topo.Router(1), "OutTimeExcds") > before; }, 20000));
        report.Signal(SIGINT);
        EXPECT_EQ(report.Wait(20000), 1);
        std::ifstream o(out), e(err);
        const std::string text((std::istreambuf_iterator<char>(o)), {}), error((std::istreambuf_iterator<char>(e)), {});
        std::remove(out.c_str());
        std::remove(err.c_str());
        EXPECT_EQ(error, "Stopped\n");
        if (!c.json) {
            EXPECT_EQ(text, "1:" + Topology::HopAddress(1) + "\n");
            continue;
        }
        const QJsonObject doc = QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
        EXPECT_FALSE(doc["completed"].toBool(true)) << text;
        EXPECT_EQ(doc["message"].toString().toStdString(), "Stopped");
        EXPECT_TRUE(doc["pathLossPercent"].isNull());
        const QJsonArray hops = doc["hops"].toArray();
        ASSERT_GE(hops.size(), 1) << text;
        EXPECT_EQ(hops[0].toObject()["address"].toString().toStdString(), Topology::HopAddress(1));
        EXPECT_EQ(hops.size(), 1) << "the probe the signal cut off is no loss\n" << text;
        if (std::string(c.args).find("-w") != std::string::npos) {
            EXPECT_EQ(doc["rounds"].toInt(-1), 0);
        }
    }
}

} // namespace
} // namespace kvtest
