// portlume --once and --watch with the AS and country databases, inside a namespace
// the test made with addresses in a few networks of databases the test wrote: each
// line ends in the peer's AS and country (JSON rows carry them), peers outside the
// databases' networks get "-", and a file that cannot be read is said once while
// the listing goes on.
#include "tests/support/helpers.h"
#include "tests/support/netnsenter.h"
#include "tests/support/netownerdb.h"
#include "tests/support/testmain.h"
#include "tests/viewer/loopsockets.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <fstream>
#include <set>

using namespace kvtest;
using namespace kvtest::loop;

namespace {

// Runs portlume inside a private network namespace with two small owner databases and checks the
// AS and country it gives for each peer. SetUp writes the databases, adds the addresses and opens
// three TCP connections and one UDP socket, whose client ports it keeps for the expected rows. The
// tests build their command with Portlume and compare text output with the rows from Expected, or
// read the log or the JSON themselves. The databases overlap only in part, so the sockets cover a
// peer with both fields, one with a country alone and one with neither.
class HeadlessOwners : public ::testing::Test {
protected:
    void SetUp() override
    {
        KV_REQUIRE_ROOT();
        dir = ::testing::TempDir() + "/" + UniqueName("owners");
        RunOk("mkdir -p " + dir);
        asDb = dir + "/as.mmdb";
        countryDb = dir + "/country.mmdb";
        WriteAsDatabase(asDb, {{"10.0.1.0/24", 64512, "Test Transit"}, {"fd00:1::/64", 64513, "Test Six"}});
        WriteCountryDatabase(countryDb, {{"10.0.0.0/16", "ZZ", "Nowhere"}, {"fd00::/16", "XA", "Testland"}});
        ns = std::make_unique<NetNamespace>("kvasn");
        // One shell inside the namespace runs the whole chain.
        ns->RunOk("sh -c 'ip addr add 10.0.1.1/24 dev lo && ip addr add 10.0.2.1/24 dev lo && "
                  "ip -6 addr add fd00:1::1/64 dev lo nodad'");
        // Entered before any socket is made, since a socket belongs to the namespace its thread is
        // in when it is created.
        inside = std::make_unique<EnterNamespace>(ns->Name());
        ASSERT_TRUE(inside->Ok());
        const int l1 = Listener(s, "10.0.1.1", 5000);
        const int l2 = Listener(s, "10.0.2.1", 5001);
        const int l6 = Listener6(s, "fd00:1::1", 5002, true);
        ASSERT_FALSE(HasFailure()); // a listener missing would leave the accepts waiting
        p1 = std::get<2>(ConnectTo(s, l1, "10.0.1.1", 5000));
        p2 = std::get<2>(ConnectTo(s, l2, "10.0.2.1", 5001));
        p6 = std::get<2>(ConnectTo(s, l6, "fd00:1::1", 5002));
        Udp(s, "10.0.1.1", 6000);
    }
    void TearDown() override
    {
        // Given up before the namespace it was made from. Both resets do nothing if SetUp ended
        // before filling the pointers, as TearDown runs then too.
        inside.reset();
        ns.reset();
        // An empty dir means SetUp ended before naming it, so there is no folder to remove.
        if (!dir.empty())
            kvtest::Run("rm -rf " + dir);
    }
    std::string Portlume(const std::string& options) const
    {
        // --no-listen keeps the three listening sockets out of the output, which is why Expected
        // has no LISTEN rows.
        return BuiltProgram("portlume") + " " + options + " --no-listen --asn-db " + asDb + " --country-db " +
               countryDb;
    }
    // Both ends of each connection, with what the databases say of the peer.
    std::set<std::string> Expected(const std::string& fields4, const std::string& fields2, const std::string& fields6,
                                   const std::string& udp) const
    {
        auto pair = [](const std::string& a, uint16_t port, uint16_t client, const std::string& f) {
            const std::string server = a + ":" + std::to_string(port), peer = a + ":" + std::to_string(client);
            return std::vector<std::string>{"TCP " + server + " " + peer + " ESTABLISHED" + f,
                                            "TCP " + peer + " " + server + " ESTABLISHED" + f};
        };
        std::set<std::string> rows;
        for (const auto& v : {pair("10.0.1.1", 5000, p1, fields4), pair("10.0.2.1", 5001, p2, fields2),
                              pair("[fd00:1::1]", 5002, p6, fields6)})
            rows.insert(v.begin(), v.end());
        rows.insert("UDP 10.0.1.1:6000" + udp);
        return rows;
    }

    std::string dir, asDb, countryDb;
    std::unique_ptr<NetNamespace> ns;
    std::unique_ptr<EnterNamespace> inside;
    Sockets s;
    uint16_t p1 = 0, p2 = 0, p6 = 0;
};

TEST_F(HeadlessOwners, OnceAndWatchLinesEndInThePeersAsAndCountry)
{
    const std::set<std::string> want =
        Expected(" as=64512 country=ZZ", " as=- country=ZZ", " as=64513 country=XA", " as=- country=-");
    const std::vector<std::string> once = Lines(ns->RunOk(Portlume("--once --numeric")));
    EXPECT_EQ(std::set<std::string>(once.begin(), once.end()), want);
    // The set above hides repeats, so the count is compared too: two rows for each of three
    // connections and one for UDP make 7.
    EXPECT_EQ(once.size(), want.size());

    // With names and owners too: the fields come after the process.
    const std::vector<std::string> processes = Lines(ns->RunOk(Portlume("--once --numeric --processes")));
    ASSERT_FALSE(processes.empty());
    for (const std::string& line : processes)
        if (line.find("10.0.1.1:5000 ") != std::string::npos && line.rfind("TCP", 0) == 0)
            EXPECT_NE(line.find(") as=64512 country=ZZ"), std::string::npos) << line;

    // A watch's first fill: "<time>   TCP ... as=64512 country=ZZ".
    std::set<std::string> watched;
    for (const std::string& line : Lines(ns->RunOk(Portlume("--watch --cycles 0 --numeric")))) {
        // Only one of the two is normally found, and npos is the largest size_t, so std::min picks
        // the one that was. Adding 2 skips the blanks and leaves the row starting at its protocol,
        // as --once prints it.
        const size_t row = line.find("  TCP "), udp = line.find("  UDP ");
        ASSERT_TRUE(row != std::string::npos || udp != std::string::npos) << line;
        watched.insert(line.substr(std::min(row, udp) + 2));
    }
    EXPECT_EQ(watched, want);

    // Only the AS database given: no country field.
    const std::vector<std::string> asOnly =
        Lines(ns->RunOk(BuiltProgram("portlume") + " --once --numeric --no-listen --asn-db " + asDb));
    EXPECT_EQ(std::set<std::string>(asOnly.begin(), asOnly.end()),
              Expected(" as=64512", " as=-", " as=64513", " as=-"));
}

TEST_F(HeadlessOwners, TheLogsNameLinesEndInTheOwner)
{
    ns->WriteEtcFile("hosts", "10.0.1.1 core.test\n10.0.2.1 access.test\n");
    // Names come from the hosts file. An address not listed there, such as fd00:1::1, may go to
    // this nameserver, and one attempt of one second keeps that wait short.
    ns->WriteEtcFile("resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    const std::string log = dir + "/watch.log";
    ns->RunOk(Portlume("--watch --cycles 0 --quiet --log " + log));
    const std::vector<std::string> lines = Lines(ReadFile(log));
    // Compares only the end of a line, so whatever the log puts before the text does not matter.
    auto has = [&lines](const std::string& text) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(text); });
    };
    EXPECT_TRUE(has("# 10.0.1.1 = core.test as=64512 country=ZZ")) << ReadFile(log);
    EXPECT_TRUE(has("# 10.0.2.1 = access.test as=- country=ZZ")) << ReadFile(log);
}

TEST_F(HeadlessOwners, JsonRowsCarryAsnAsNameAndCountry)
{
    const QJsonObject doc =
        QJsonDocument::fromJson(QByteArray::fromStdString(ns->RunOk(Portlume("--once --numeric --json")))).object();
    const QJsonArray rows = doc["rows"].toArray();
    ASSERT_EQ(rows.size(), 7);
    // Both ends of a connection give the same text, so the 7 rows fold into 4 entries.
    std::set<std::string> seen;
    for (const QJsonValue& v : rows) {
        const QJsonObject row = v.toObject();
        // The members must be there even when nothing is known; null is the value turned into "-"
        // below.
        ASSERT_TRUE(row.contains("asn") && row.contains("asName") && row.contains("country"));
        // The UDP row has no peer, so the address reads as an empty string and its entry becomes "
        // - - -", with a leading blank.
        const QString peer = row["remote"].toObject()["address"].toString();
        std::string got = peer.toStdString() + " " + (row["asn"].isNull() ? "-" : std::to_string(row["asn"].toInt())) +
                          " " + (row["asName"].isNull() ? "-" : row["asName"].toString().toStdString()) + " " +
                          (row["country"].isNull() ? "-" : row["country"].toString().toStdString());
        seen.insert(got);
    }
    EXPECT_EQ(seen, (std::set<std::string>{"10.0.1.1 64512 Test Transit ZZ", "10.0.2.1 - - ZZ",
                                           "fd00:1::1 64513 Test Six XA", " - - -"}));

    // --watch --json: the same members on each change line.
    for (const std::string& line : Lines(ns->RunOk(Portlume("--watch --cycles 0 --numeric --json")))) {
        // Each line of a watch is a JSON document of its own, so it is parsed alone.
        const QJsonObject change = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        EXPECT_TRUE(change.contains("asn") && change.contains("country")) << line;
        if (change["remote"].toObject()["address"].toString() == "10.0.1.1")
            EXPECT_EQ(change["asn"].toInt(), 64512) << line;
    }
}

TEST_F(HeadlessOwners, AFileThatCannotBeReadIsSaidOnceAndTheListingGoesOn)
{
    const std::string empty = dir + "/empty.mmdb";
    // Opening the stream creates the file, and nothing is written to it, which gives the "file is
    // empty" reason expected below.
    std::ofstream(empty).flush();
    // --cycles 0 stops after the first fill, so --cycles 1 carries the watch past it, where a
    // repeated message would show up in the count.
    for (const char* mode : {"--once --numeric", "--watch --cycles 1 --interval 1 --numeric"}) {
        SCOPED_TRACE(mode);
        const CommandResult r = ns->Run(BuiltProgram("portlume") + " " + mode + " --no-listen --asn-db " + empty +
                                        " --country-db " + countryDb);
        EXPECT_EQ(r.status, 0) << r.output;
        const std::vector<std::string> lines = Lines(r.output);
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             "portlume: the AS database " + empty + " could not be read: the file is empty"),
                  1)
            << r.output;
        // Without the AS database every AS is "-", yet the countries still come: two rows for each
        // of the two IPv4 connections make 4. The IPv6 rows say XA and the UDP row has no country.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.find("as=- country=ZZ") != std::string::npos; }),
                  4)
            << r.output;
    }
}

} // namespace
