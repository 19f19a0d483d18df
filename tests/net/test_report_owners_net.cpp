// hoplark --report with the AS and country databases over the five-hop topology:
// the hops in the databases' networks get their AS (%a, %A, JSON asn, asName,
// network) and country, the others none, in both families; a database that cannot
// be read is said once and the report goes on.
#include "tests/support/netownerdb.h"
#include "tests/support/tracetopology.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace kvtest {
namespace {

using Topology = TraceTopology;

// A status of -1 stands for a pipe that could not be opened or a program that did not exit by
// itself, so a check for 0 catches both.
struct Report {
    int status;
    std::string out, err;
};

// Standard output comes through the pipe and standard error through a file, so that a test can
// compare each on its own. The shell parses args, so a format with spaces or a bar needs its own
// quotes. Hop names are off in each run through -n.
Report RunReport(Topology& topo, const std::string& args)
{
    const std::string errFile = "/tmp/" + UniqueName("kvasn") + ".err";
    Report r;
    FILE* p = popen(
        Bounded(topo.Client().Exec() + BuiltProgram("hoplark") + " --report -n " + args + " 2>" + errFile).c_str(),
        "r");
    if (!p)
        return {-1, {}, {}};
    char buf[4096];
    size_t n;
    // Reading to the end of the pipe comes before pclose, which waits for the program: one with
    // more output than the pipe holds would otherwise never finish writing.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.err = kvtest::Run("cat " + errFile).output;
    std::remove(errFile.c_str());
    return r;
}

// Each test gets a topology and a directory of its own. The database paths start empty, and a test
// sets both before it calls Databases().
class ReportOwners : public ::testing::Test {
protected:
    void SetUp() override
    {
        KV_REQUIRE_ROOT();
        dir = "/tmp/" + UniqueName("kvasndb");
        RunOk("mkdir -p " + dir);
        Topology::Options options;
        // Zero means no such hop. With every hop answering, an empty AS field can only come from
        // the databases and not from a missing address.
        options.silentHop = 0;
        options.lossyHop = 0;
        options.ipv6 = true;
        topo = std::make_unique<Topology>(options);
        ASSERT_TRUE(topo->Ok());
    }
    void TearDown() override
    {
        topo.reset();
        // TearDown also runs after a SetUp that ended early. The directory name is then still
        // empty and there is nothing to remove.
        if (!dir.empty())
            kvtest::Run("rm -rf " + dir);
    }
    // The trailing space lets a caller append its own options directly. An empty path would vanish
    // in the shell, and the option would lose its value.
    std::string Databases() const { return "--asn-db " + asDb + " --country-db " + countryDb + " "; }

    std::string dir, asDb, countryDb;
    std::unique_ptr<Topology> topo;
};

// The AS networks cover hops 2 and 4 only, so hops 1 and 3 test the case without an owner, while
// the country networks cover all four.
TEST_F(ReportOwners, HopsInTheDatabasesNetworksGetTheirAsAndCountry)
{
    asDb = dir + "/as.mmdb";
    countryDb = dir + "/country.mmdb";
    WriteAsDatabase(asDb, {{"198.18.2.0/24", 64512, "Test Core"},
                           {"198.18.4.0/24", 64513, "Test Edge"},
                           {"2001:db8:2::/48", 64512, "Test Core"},
                           {"2001:db8:4::/48", 64513, "Test Edge"}});
    WriteCountryDatabase(countryDb, {{"198.18.0.0/16", "ZZ", "Nowhere"}, {"2001:db8::/32", "XA", "Testland"}});
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        const std::string dest = v6 ? Topology::DestinationAddress6() : Topology::DestinationAddress();
        // The closing bar makes empty fields visible: hop 1 prints its number, a space, an empty
        // %a, a space and an empty %A, which gives "1  |".
        const Report text = RunReport(*topo, Databases() + "--probes 1 --timeout 500 --format '%o %a %A|' " + dest);
        ASSERT_EQ(text.status, 0) << text.err;
        EXPECT_EQ(text.err, "");
        EXPECT_EQ(text.out, "1  |\n2 64512 Test Core|\n3  |\n4 64513 Test Edge|\n");

        const Report json = RunReport(*topo, Databases() + "--probes 1 --timeout 500 --json " + dest);
        ASSERT_EQ(json.status, 0) << json.err;
        const QJsonArray hops = QJsonDocument::fromJson(QByteArray::fromStdString(json.out)).object()["hops"].toArray();
        ASSERT_EQ(hops.size(), 4) << json.out;
        const struct {
            int asn;
            const char* name;
            const char* network;
        } want[] = {{0, nullptr, nullptr},
                    {64512, "Test Core", v6 ? "2001:db8:2::/48" : "198.18.2.0/24"},
                    {0, nullptr, nullptr},
                    {64513, "Test Edge", v6 ? "2001:db8:4::/48" : "198.18.4.0/24"}};
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE("hop " + std::to_string(i + 1));
            const QJsonObject h = hops[i].toObject();
            ASSERT_TRUE(h.contains("asn") && h.contains("asName") && h.contains("network") && h.contains("country"));
            // An asn of 0 in the table marks a hop whose three AS fields must be null.
            if (want[i].asn) {
                EXPECT_EQ(h["asn"].toInt(), want[i].asn);
                EXPECT_EQ(h["asName"].toString().toStdString(), want[i].name);
                EXPECT_EQ(h["network"].toString().toStdString(), want[i].network);
            } else {
                EXPECT_TRUE(h["asn"].isNull() && h["asName"].isNull() && h["network"].isNull());
            }
            EXPECT_EQ(h["country"].toString().toStdString(), v6 ? "XA" : "ZZ");
        }

        // The Watch's metrics name each router's AS in hoplark_hop_info.
        const Report metrics =
            RunReport(*topo, Databases() + "--probes 1 --timeout 500 --rounds 1 --openmetrics " + dest);
        ASSERT_EQ(metrics.status, 0) << metrics.err;
        std::vector<std::string> asns;
        // The "re" delimiter is needed because the pattern itself holds a parenthesis followed by
        // a quote, which would end a plain raw string. Excluding the closing brace keeps a match
        // within one label set, and \d* accepts the empty asn of hops 1 and 3.
        const std::regex info(R"re(hoplark_hop_info\{[^}]*ttl="(\d+)"[^}]*asn="(\d*)"\} 1)re");
        for (std::sregex_iterator m(metrics.out.begin(), metrics.out.end(), info), end; m != end; ++m)
            asns.push_back((*m)[1].str() + ":" + (*m)[2].str());
        EXPECT_EQ(asns, (std::vector<std::string>{"1:", "2:64512", "3:", "4:64513"})) << metrics.out;
    }
}

TEST_F(ReportOwners, ADatabaseThatCannotBeReadIsSaidOnceAndTheReportGoesOn)
{
    countryDb = dir + "/country.mmdb";
    WriteCountryDatabase(countryDb, {{"198.18.0.0/16", "ZZ", "Nowhere"}});
    asDb = dir + "/truncated.mmdb";
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the program opens it.
    std::ofstream(asDb) << "not a database";
    const Report r =
        RunReport(*topo, Databases() + "--probes 1 --timeout 500 --format '%o %a|' " + Topology::DestinationAddress());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1 |\n2 |\n3 |\n4 |\n");
    // rfind with position 0 only matches at the start of the text.
    EXPECT_EQ(r.err.rfind("hoplark: the AS database " + asDb + " could not be read: not a database file", 0), 0u)
        << r.err;
    // Four hops are looked up, yet a single newline means a single message.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

} // namespace
} // namespace kvtest
