// The AS and country databases: answers for the networks a file holds and none
// for others, in both families, and every kind of file that cannot serve said once
// without touching the other database.
#include "common/netowner/netowner.h"
#include "tests/support/netownerdb.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace {

using kv::NetOwner;
using kv::NetOwnerFile;
using kv::NetOwners;

kv::HostAddress Address(const std::string& text)
{
    kv::HostAddress a;
    EXPECT_TRUE(kv::ParseAddress(text, a)) << text;
    return a;
}

class NetOwnerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        kvtest::WriteAsDatabase(asPath, {{"10.0.0.0/16", 64513, "Example Access"},
                                         {"10.0.1.0/24", 64512, "Example Transit"},
                                         {"fd00:1::/48", 64514, "Example Six"}});
        kvtest::WriteCountryDatabase(countryPath, {{"10.0.0.0/16", "ZZ", "Nowhere"}, {"fd00::/16", "XA", "Testland"}});
    }
    std::string Path(const char* name) const { return m_dir.filePath(name).toStdString(); }

    QTemporaryDir m_dir;
    const std::string asPath = Path("as.mmdb"), countryPath = Path("country.mmdb");
};

TEST_F(NetOwnerTest, EachAddressGetsTheMostSpecificNetworkOfEachDatabase)
{
    NetOwners owners;
    std::vector<std::string> said;
    owners.Open({asPath, countryPath}, [&](const std::string& s) { said.push_back(s); });
    ASSERT_TRUE(said.empty()) << said.front();
    ASSERT_TRUE(owners.HasAs() && owners.HasCountry());
    EXPECT_EQ(owners.AsFile().Type(), "GeoLite2-ASN");

    struct Case {
        const char* address;
        uint32_t asn;
        const char* name;
        const char* network;
        const char* country;
    } cases[] = {
        {"10.0.1.7", 64512, "Example Transit", "10.0.1.0/24", "ZZ"}, // the /24 inside the /16
        // In turn, as a listing asks: the neighbour just outside the network last
        // answered is looked up anew.
        {"10.0.0.255", 64513, "Example Access", "10.0.0.0/24", "ZZ"},
        {"10.0.2.1", 64513, "Example Access", "10.0.2.0/23", "ZZ"},         // the /16 split around the /24
        {"::ffff:10.0.1.9", 64512, "Example Transit", "10.0.1.0/24", "ZZ"}, // a v4-mapped row
        {"fd00:1::5", 64514, "Example Six", "fd00:1::/48", "XA"},
        {"fd00:2::5", 0, "", "", "XA"}, // the country database alone knows it
        {"10.1.0.1", 0, "", "", ""},
        {"10.1.0.2", 0, "", "", ""},                                   // the same empty network
        {"10.0.1.255", 64512, "Example Transit", "10.0.1.0/24", "ZZ"}, // and out of it again
        {"127.0.0.1", 0, "", "", ""},
        {"2001:db8::1", 0, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const NetOwner o = owners.Lookup(Address(c.address));
        EXPECT_EQ(o.asn, c.asn);
        EXPECT_EQ(o.asName, c.name);
        EXPECT_EQ(o.network, c.network);
        EXPECT_EQ(o.country, c.country);
        EXPECT_EQ(owners.AsNumber(Address(c.address)), c.asn);
        EXPECT_EQ(owners.Country(Address(c.address)), c.country);
    }
    EXPECT_EQ(owners.Lookup(Address("10.0.2.1")).countryName, "Nowhere");
    EXPECT_EQ(kv::AsText(owners.Lookup(Address("10.0.2.1"))), "AS64513 Example Access");
    EXPECT_EQ(kv::AsText(NetOwner{}), "");
}

TEST_F(NetOwnerTest, AFileThatCannotServeIsSaidOnceAndTheOtherStillOpens)
{
    const std::string empty = Path("empty.mmdb"), truncated = Path("truncated.mmdb"), image = Path("image.png");
    std::ofstream(empty).flush();
    {
        std::ifstream in(asPath, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    }
    // The start of a PNG file: signature and a header chunk.
    static const char png[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10\0\0\0\x10\x08\x06\0\0\0";
    std::ofstream(image, std::ios::binary) << std::string(png, sizeof png - 1);
    struct Case {
        std::string path;
        const char* reason;
    } cases[] = {
        {Path("missing.mmdb"), "No such file or directory"},
        {m_dir.path().toStdString(), "not a regular file"},
        {empty, "the file is empty"},
        {truncated, "not a database file"},
        {image, "not a database file"},
        {countryPath, "it is a GeoLite2-Country database, not an AS database"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        NetOwners owners;
        std::vector<std::string> said;
        owners.Open({c.path, countryPath}, [&](const std::string& s) { said.push_back(s); });
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said[0].rfind("the AS database " + c.path + " could not be read: ", 0), 0u) << said[0];
        EXPECT_NE(said[0].find(c.reason), std::string::npos) << said[0];
        EXPECT_FALSE(owners.HasAs());
        EXPECT_TRUE(owners.HasCountry());
        const NetOwner o = owners.Lookup(Address("10.0.1.7"));
        EXPECT_EQ(o.asn, 0u);
        EXPECT_EQ(o.network, "");
        EXPECT_EQ(o.country, "ZZ");
    }
    // And the other way round: an AS file given as the country database.
    NetOwners owners;
    std::vector<std::string> said;
    owners.Open({"", asPath}, [&](const std::string& s) { said.push_back(s); });
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], "the country database " + asPath +
                           " could not be read: it is a GeoLite2-ASN database, not a country database");
    EXPECT_FALSE(owners.Any());
}

TEST_F(NetOwnerTest, OpeningAgainReplacesTheFilesAndAnEmptyPathCloses)
{
    NetOwners owners;
    owners.Open({asPath, countryPath}, nullptr);
    const std::string other = Path("other.mmdb");
    kvtest::WriteAsDatabase(other, {{"10.0.0.0/8", 65001, "Other"}}, "DBIP-ASN-Lite (compat=Lite)");
    owners.Open({other, ""}, nullptr);
    EXPECT_EQ(owners.AsNumber(Address("10.0.1.7")), 65001u);
    EXPECT_FALSE(owners.HasCountry());
    owners.Close();
    EXPECT_FALSE(owners.Any());
    EXPECT_EQ(owners.Lookup(Address("10.0.1.7")).asn, 0u);
}

// The window draws while a report or a filter looks up: lookups from several
// threads at once each get their own address's answer (the decoded records and
// the last network are shared).
TEST_F(NetOwnerTest, LookupsFromSeveralThreadsGetTheirOwnAnswers)
{
    NetOwners owners;
    owners.Open({asPath, countryPath}, nullptr);
    ASSERT_TRUE(owners.Any());
    const kv::HostAddress a = Address("10.0.1.7"), b = Address("10.0.2.1"), c = Address("fd00:1::5");
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                const int k = (i + t) % 3;
                const NetOwner o = owners.Lookup(k == 0 ? a : k == 1 ? b : c);
                const uint32_t want = k == 0 ? 64512 : k == 1 ? 64513 : 64514;
                if (o.asn != want || o.country != (k == 2 ? "XA" : "ZZ"))
                    ++wrong[size_t(t)];
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

} // namespace
